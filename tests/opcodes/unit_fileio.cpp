// The file, lock and index statements run as assembled programs against a small file store that
// answers the gate's file codes in the test: items written and read back, the READ target's flag
// word after a failed read, READV's missing attribute, MATREAD's overflow into the last element, the
// update permission and the ON ERROR marker, DELETE and CLEARFILE, CLOSE, the numbered and file
// locks, ROOT, KEY and ACCESS, and the transaction boundary.
#include <gtest/gtest.h>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include "monitor/gate/gate_codes.h"
#include "prog_table.h"
#include "q4/file_ref.h"
#include "runtime/files.h"
#include "runtime/level.h"
#include "runtime/value.h"

using prog_table::prog;

namespace {

// ---- the file store the gate answers from

struct fake_files {
    std::map<std::string, std::string> items;   // the one file DATA (RO reads the same items)
    std::set<std::string> locked;                // ids another process holds
    std::map<uint32_t, int> answer;              // fixed answers for codes (locks, ROOT, ACCESS ...)
    std::vector<std::string> access_set;         // the value ACCESS(n) = v passed: number or text
    std::vector<std::string> key_texts;          // the key text KEY passed
    std::vector<int32_t> key_positions;          // and its position
};
fake_files g;

std::string str_of(int64_t pp) {
    sdata_t* s = *reinterpret_cast<sdata_t**>(pp);
    return s ? std::string(s->s, size_t(s->l)) : std::string();
}

void give(int64_t pp, const std::string& t) {
    sdata_t** v = reinterpret_cast<sdata_t**>(pp);
    if (*v && !sd_static(*v)) str_free(v);   // the variable owns what it held, as in the image
    sdata_t* s = t.empty() ? _str_null : str_alloc(int(t.size()), sd::VAR);
    if (!t.empty()) std::memcpy(s->s, t.data(), t.size()), s->l = int(t.size());
    *v = s;
}

// Attribute n (from 1) of an item, or false when it has fewer.
bool attribute(const std::string& item, int64_t n, std::string* out) {
    size_t b = 0;
    for (int64_t k = 1; k < n; ++k) {
        b = item.find('\xFE', b);
        if (b == std::string::npos) return false;
        ++b;
    }
    size_t e = item.find('\xFE', b);
    *out = item.substr(b, e == std::string::npos ? std::string::npos : e - b);
    return true;
}

int read_item(const int64_t* a, bool locks, int64_t attr, int64_t target) {
    const std::string id = str_of(a[0]);
    if (locks && g.locked.count(id)) return fres::LOCKED;
    auto it = g.items.find(id);
    if (it == g.items.end()) return attr ? -1 : fres::BAD_REQUEST;
    std::string t = it->second;
    if (attr && !attribute(it->second, attr, &t)) return fres::NO_ATTR;
    give(target, t);
    return 0;
}

bool answer(uint32_t code, const int64_t* a, int* r) {
    auto fixed = g.answer.find(code);
    switch (code) {
    case gate::OPEN: {
        const std::string name = str_of(a[2]);
        if (name != "DATA" && name != "RO") return *r = -1, true;
        file_ref* fr = reinterpret_cast<file_ref*>(a[0]);
        *fr = file_ref{0, 1u | (name == "DATA" ? fr_mod::UPDATES : 0u), -1};
        return *r = 0, true;
    }
    case gate::READ: *r = read_item(a, false, 0, a[2]); return true;
    case gate::READU: case gate::READU_STATUS: *r = read_item(a, true, 0, a[2]); return true;
    case gate::READV: *r = read_item(a + 1, false, a[0], a[3]); return true;
    case gate::READVU: case gate::READVU_STATUS: *r = read_item(a + 1, true, a[0], a[3]); return true;
    case gate::WRITE: case gate::WRITEU: case gate::WRITE_ONERR: case gate::WRITEU_ONERR: {
        file_ref* fr = reinterpret_cast<file_ref*>(a[1]);
        if (!(fr->mod & fr_mod::UPDATES)) return *r = fres::REFUSED, true;
        g.items[str_of(a[0])] = str_of(a[2]);
        return *r = 0, true;
    }
    case gate::WRITEV: case gate::WRITEVU: case gate::WRITEV_ONERR: case gate::WRITEVU_ONERR: {
        std::string& item = g.items[str_of(a[1])];
        item += (item.empty() ? "" : "\xFE") + str_of(a[3]);   // enough for the attribute asked for
        return *r = 0, true;
    }
    case gate::DELETE: case gate::DELETE_ONERR: *r = g.items.erase(str_of(a[0])) ? 0 : -2; return true;
    case gate::CLEARFILE: case gate::CLEARFILE_ONERR: g.items.clear(); return *r = 0, true;
    case gate::KEY_POS: case gate::KEY_NOPOS:
        g.key_texts.push_back(str_of(a[2]));
        g.key_positions.push_back(*reinterpret_cast<int32_t*>(a[4]));
        if (code == gate::KEY_POS) *reinterpret_cast<int32_t*>(a[4]) = 9;
        give(a[2], "next");
        give(a[3], "id9");
        return *r = 0, true;
    case gate::ACCESS_SET:
        g.access_set.push_back(a[0] == 20 ? "#" + std::to_string(a[1]) : str_of(a[1]));
        return *r = 0, true;
    case gate::ACCESS_GET:
        if (a[0] == 50) *reinterpret_cast<int32_t*>(a[1]) = 77;
        if (a[0] == 3) give(a[1], "qp");
        return *r = fixed == g.answer.end() ? 0 : fixed->second, true;
    default:
        if (fixed == g.answer.end()) return false;
        *r = fixed->second;
        return true;
    }
}

struct FileStatements : ::testing::Test {
    void SetUp() override {
        g = fake_files{};
        run_gate_extra = answer;
        __tbon = __tbcache = 0;
    }
    void TearDown() override { run_gate_extra = nullptr; }
};

// The codes a run passed, in order, of the codes in the list.
std::vector<uint32_t> codes_of(const run_result& r, std::initializer_list<uint32_t> which) {
    std::vector<uint32_t> out;
    for (const auto& c : r.calls)
        for (uint32_t w : which)
            if (c.code == w) out.push_back(c.code);
    return out;
}

// The run-time error that ended a program (the abort's own report follows it).
int64_t first_error(const run_result& r) { return r.errors.empty() ? 0 : r.errors[0]; }

// s0 "DATA", s1 "", s2 "item", s3 "body", s4 "RO"; d0 the file.
const char* kConsts = ".str \"DATA\"\n.str \"\"\n.str \"item\"\n.str \"body\"\n.str \"RO\"\n";
// The same with i0 = 4.
const char* kConstsInt = ".int 4\n.str \"DATA\"\n.str \"\"\n.str \"item\"\n.str \"body\"\n.str \"RO\"\n";

TEST_F(FileStatements, HundredItemsWrittenAndReadBack) {
    // d9 counts the items read back equal to what was written; d8 the OPEN's THEN flag.
    prog p{"write and read 100", kConsts,
           " open_48 x0 d0 s1 s0\n cvt_id_1391 d8 x0\n let_di_2074 d1 #0\n let_di_2074 d2 #100\n"
           "wr:\n inc_i_2078 d1 #1\n cat_1121 d3 s2 d1\n cat_1121 d4 s3 d1\n write_57 d4 d0 d3\n"
           " lt_60 x1 d1 d2\n b_true_1002 @wr x1\n"
           " let_di_2074 d1 #0\n let_di_2074 d9 #0\n"
           "rd:\n inc_i_2078 d1 #1\n cat_1121 d3 s2 d1\n cat_1121 d4 s3 d1\n read_56 x2 - d5 d0 d3\n"
           " b_false_1007 @nx x2\n eq_61 x3 d5 d4\n b_false_1007 @nx x3\n inc_i_2078 d9 #1\n"
           "nx:\n lt_60 x1 d1 d2\n b_true_1002 @rd x1\n",
           "d8 f=0x101 int 1\nd9 f=0x101 int 100\nd0 f=0x8 file\n", {}};
    prog_table::check(&p, 1);
    EXPECT_EQ(100u, g.items.size());
    EXPECT_EQ("body42", g.items["item42"]);
}

TEST_F(FileStatements, ReadOutcomes) {
    g.items = {{"a", "one\xFEtwo"}, {"b", "x"}};
    g.locked = {"b"};
    prog cases[] = {
        // A failed READ leaves a number a number and an unassigned variable unassigned.
        {"failed read into a number", ".str \"DATA\"\n.str \"\"\n.str \"nope\"\n",
         " open_48 x0 d0 s1 s0\n let_di_2074 d1 #5\n read_56 x1 - d1 d0 s2\n cvt_id_1391 d2 x1\n"
         " read_56 x2 - d3 d0 s2\n cvt_id_1391 d4 x2\n",
         "d1 f=0x101 int 5\nd2 f=0x101 int 0\nd3 f=0x0 unassigned\nd4 f=0x101 int 0\n", {}},
        // A READ into a string reuses nothing it must not: the item replaces the text.
        {"read into a string and a number", ".str \"DATA\"\n.str \"\"\n.str \"b\"\n.str \"old text\"\n",
         " open_48 x0 d0 s1 s0\n let_ds_1426 d1 s3\n read_56 x1 - d1 d0 s2\n let_di_2074 d2 #7\n"
         " read_56 x2 - d2 d0 s2\n cvt_id_1391 d3 x2\n",
         "d1 f=0x404 str \"x\"\nd2 f=0x404 str \"x\"\nd3 f=0x101 int 1\n", {}},
        // READV of a missing attribute succeeds; of an existing one gives it.
        {"readv", ".int 2\n.int 5\n.str \"DATA\"\n.str \"\"\n.str \"a\"\n",
         " open_48 x0 d0 s1 s0\n readv_53 x1 x2 d1 d0 s2 i0\n cvt_id_1391 d2 x1\n cvt_id_1391 d3 x2\n"
         " readv_53 x3 - d4 d0 s2 i1\n cvt_id_1391 d5 x3\n",
         "d1 f=0x404 str \"two\"\nd2 f=0x101 int 1\nd3 f=0x101 int 1\nd5 f=0x101 int 1\n", {}},
        // READU of an item another process holds: ELSE, and the found flag 0 (the LOCKED test).
        {"readu locked", ".str \"DATA\"\n.str \"\"\n.str \"b\"\n.str \"a\"\n",
         " open_48 x0 d0 s1 s0\n let_di_2074 d9 #3\n readu_52 x1 x2 d9 d0 s2\n cvt_id_1391 d1 x1\n"
         " cvt_id_1391 d2 x2\n readu_52 x3 x4 d5 d0 s3\n cvt_id_1391 d3 x3\n cvt_id_1391 d4 x4\n",
         "d1 f=0x101 int 0\nd2 f=0x101 int 0\nd9 f=0x101 int 3\nd3 f=0x101 int 1\nd4 f=0x101 int 1\n"
         "d5 f=0x404 str \"one\\xFEtwo\"\n", {}},
        // OPEN of a file that is not there: ELSE, and the variable keeps the file it held.
        {"open fails", ".str \"DATA\"\n.str \"\"\n.str \"NOSUCH\"\n.str \"b\"\n",
         " open_48 x0 d0 s1 s0\n open_48 x1 d0 s1 s2\n cvt_id_1391 d1 x1\n read_56 x2 - d2 d0 s3\n"
         " cvt_id_1391 d3 x2\n",
         "d0 f=0x8 file\nd1 f=0x101 int 0\nd2 f=0x404 str \"x\"\nd3 f=0x101 int 1\n", {}},
        // CLOSE of a file leaves the variable unassigned; of a string, nothing happens.
        {"close", ".str \"DATA\"\n.str \"\"\n.str \"keep\"\n",
         " open_48 x0 d0 s1 s0\n close_17 d0\n let_ds_1426 d1 s2\n close_17 d1\n",
         "d0 f=0x0 unassigned\nd1 f=0x404 str \"keep\"\n", {}},
    };
    prog_table::check(cases, std::size(cases));
}

TEST_F(FileStatements, CodesOfTheReadForms) {
    g.items = {{"a", "v"}};
    prog p{"read forms", ".int 1\n.str \"DATA\"\n.str \"\"\n.str \"a\"\n",
           " open_48 x0 d0 s1 s0\n read_56 x1 x2 d1 d0 s2\n read_56 x1 - d1 d0 s2\n readu_52 x1 x2 d1 d0 s2\n"
           " readu_52 x1 - d1 d0 s2\n readvu_41 x1 x2 d1 d0 s2 i0\n readvu_41 x1 - d1 d0 s2 i0\n",
           "", {}};
    run_result r = prog_table::run(p);
    EXPECT_EQ((std::vector<uint32_t>{gate::READ, gate::READ, gate::READU_STATUS, gate::READU, gate::READVU_STATUS,
                                     gate::READVU}),
              codes_of(r, {gate::READ, gate::READU, gate::READU_STATUS, gate::READVU, gate::READVU_STATUS}));
}

TEST_F(FileStatements, MatreadSpreadsTheItemOverTheArray) {
    g.items = {{"m", "a\xFE" "b\xFE" "c"}, {"s", "only"}};
    prog p{"matread", ".str \"DATA\"\n.str \"\"\n.str \"m\"\n.str \"s\"\n.array 2 1 local:20\n",
           " open_48 x0 d0 s1 s0\n matread_62 x1 - A0 d0 s2 d5\n cvt_id_1391 d1 x1\n"
           " matreadu_44 x2 x3 A0 d0 s3 d6\n cvt_id_1391 d2 x2\n matread_62 x4 - A0 d0 s1 d7\n"
           " cvt_id_1391 d3 x4\n",
           "d1 f=0x101 int 1\nd5 f=0x404 str \"a\\xFEb\\xFEc\"\nd2 f=0x101 int 1\n"
           "d20 f=0x404 str \"only\"\nd21 f=0x404 str \"\"\nd3 f=0x101 int 0\nd7 f=0x404 str \"\"\n", {}};
    // The first MATREAD put the rest of the item into the last element: b and c with their mark.
    run_result r = prog_table::run(p);
    prog_table::expect_lines(r.dump, p.expect, p.name);
    prog q{"matread overflow", p.consts,
           " open_48 x0 d0 s1 s0\n matread_62 x1 - A0 d0 s2 d5\n",
           "d20 f=0x404 str \"a\"\nd21 f=0x404 str \"b\\xFEc\"\n", {}};
    prog_table::check(&q, 1);
    EXPECT_EQ(-1, __inmat[__level & 15]);
}

TEST_F(FileStatements, UpdatePermissionAndOnError) {
    // Without ON ERROR a file opened without update permission ends the program (209) before the
    // monitor sees the write.
    prog ro{"write refused", kConsts, " open_48 x0 d0 s1 s4\n write_57 s3 d0 s2\n", "", {}};
    run_result r = prog_table::run(ro);
    EXPECT_EQ(209, first_error(r));
    EXPECT_TRUE(codes_of(r, {gate::WRITE, gate::WRITE_ONERR}).empty());
    // With ON ERROR the request goes with the second code, the refusal is not fatal and the marker
    // is consumed by that one statement: the next DELETE uses the plain code.
    prog on{"write under on error", kConstsInt,
            " open_48 x0 d0 s1 s4\n onerror_30\n write_57 s3 d0 s2\n onerror_30\n delete_item_49 d0 s2\n"
            " delete_item_49 d0 s2\n onerror_30\n writev_54 s3 d0 s2 i0\n onerror_30\n clearfile_50 d0\n"
            " let_di_2074 d1 #1\n",
            "d1 f=0x101 int 1\n", {}};
    r = prog_table::run(on);
    EXPECT_TRUE(r.hook);
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ((std::vector<uint32_t>{gate::WRITE_ONERR, gate::DELETE_ONERR, gate::DELETE, gate::WRITEV_ONERR,
                                     gate::CLEARFILE_ONERR}),
              codes_of(r, {gate::WRITE, gate::WRITE_ONERR, gate::DELETE, gate::DELETE_ONERR, gate::WRITEV,
                           gate::WRITEV_ONERR, gate::CLEARFILE, gate::CLEARFILE_ONERR}));
}

TEST_F(FileStatements, DeleteClearfileAndWritev) {
    g.items = {{"a", "1"}, {"b", "2"}};
    prog p{"delete and clear", ".int 1\n.str \"DATA\"\n.str \"\"\n.str \"a\"\n.str \"b\"\n.str \"v\"\n",
           " open_48 x0 d0 s1 s0\n delete_item_49 d0 s2\n read_56 x1 - d1 d0 s2\n cvt_id_1391 d2 x1\n"
           " writevu_155 s4 d0 s2 i0\n read_56 x2 - d3 d0 s2\n clearfile_50 d0\n read_56 x3 - d4 d0 s3\n"
           " cvt_id_1391 d5 x3\n",
           "d2 f=0x101 int 0\nd3 f=0x404 str \"v\"\nd5 f=0x101 int 0\n", {}};
    prog_table::check(&p, 1);
}

TEST_F(FileStatements, NotAFileEndsTheProgram) {
    struct { const char* name; const char* body; } cases[] = {
        {"read", " let_di_2074 d0 #1\n read_56 x0 - d1 d0 s0\n"},
        {"write", " let_di_2074 d0 #1\n write_57 s0 d0 s0\n"},
        {"release", " let_ds_1426 d0 s0\n release_170 d0 s0\n"},
        {"filelock", " filelk_1357 d0\n"},
        {"clearfile", " clearfile_50 d0\n"},
    };
    for (auto& k : cases) {
        prog p{k.name, ".str \"x\"\n", k.body, "", {}};
        run_result r = prog_table::run(p);
        EXPECT_EQ(12, first_error(r)) << k.name;
    }
}

TEST_F(FileStatements, NumberedAndFileLocks) {
    struct { int answer; const char* body; const char* expect; } cases[] = {
        // LOCK n ELSE: 0 exactly when another process holds it (-5).
        {-5, " lock_else_162 x0 i0\n cvt_id_1391 d1 x0\n", "d1 f=0x101 int 0\n"},
        {-1, " lock_else_162 x0 i0\n cvt_id_1391 d1 x0\n", "d1 f=0x101 int 1\n"},
        {0, " lock_else_162 x0 i0\n cvt_id_1391 d1 x0\n", "d1 f=0x101 int 1\n"},
    };
    for (auto& k : cases) {
        g.answer = {{gate::LOCK_ELSE, k.answer}};
        prog p{"lock else", ".int 3\n", k.body, k.expect, {}};
        prog_table::check(&p, 1);
    }
    // FILELOCK with a result: 1 (LOCKED) for any negative answer, 0 otherwise.
    for (int a : {-5, -1, 0, 3}) {
        g.answer = {{gate::FILELOCK, a}};
        prog p{"filelock", kConsts, " open_48 x0 d0 s1 s0\n filelk_342 d1 d0\n", a < 0 ? "d1 f=0x101 int 1\n" : "d1 f=0x101 int 0\n", {}};
        prog_table::check(&p, 1);
    }
    prog all{"every lock statement", kConstsInt,
             " open_48 x0 d0 s1 s0\n lock_num_161 i0\n unlock_166 i0\n unlock_all_164\n release_170 d0 s2\n"
             " release_all_139\n filelk_1357 d0\n fileunlk_343 d0\n",
             "", {}};
    run_result r = prog_table::run(all);
    EXPECT_EQ((std::vector<uint32_t>{gate::LOCK, gate::UNLOCK, gate::UNLOCK_ALL, gate::RELEASE, gate::RELEASE_ALL,
                                     gate::FILELOCK_WAIT, gate::FILEUNLOCK}),
              codes_of(r, {gate::LOCK, gate::UNLOCK, gate::UNLOCK_ALL, gate::RELEASE, gate::RELEASE_ALL,
                           gate::FILELOCK_WAIT, gate::FILELOCK, gate::FILEUNLOCK}));
}

TEST_F(FileStatements, RootAndKey) {
    // ROOT answered -19: the root variable holds -19, the result is 0, and KEY with that root
    // returns 0 without asking the monitor (its variables already strings).
    g.answer = {{gate::ROOT, -19}};
    prog failed{"root fails", ".str \"F\"\n.str \"IX\"\n.str \"N\"\n",
                " load_rootfid_34 x0 s0 s1 d0\n cvt_id_1391 d1 x0\n let_di_2074 d2 #12\n"
                " key_184 x1 s2 d0 d2 d3\n cvt_id_1391 d4 x1\n",
                "d0 f=0x101 int -19\nd1 f=0x101 int 0\nd2 f=0x404 str \"12\"\nd3 f=0x404 str \"\"\nd4 f=0x101 int 0\n",
                {}};
    run_result r = prog_table::run(failed);
    prog_table::expect_lines(r.dump, failed.expect, failed.name);
    EXPECT_TRUE(codes_of(r, {gate::KEY_POS, gate::KEY_NOPOS}).empty());
    // A root found: KEY passes the integer key as its text and the position truncated, and the
    // variables hold what the monitor left.
    g.answer = {{gate::ROOT, 5}};
    prog found{"root and key", ".real 2.7\n.str \"F\"\n.str \"IX\"\n.str \"N\"\n.str \"\"\n",
               " load_rootfid_34 x0 s0 s1 d0\n let_di_2074 d2 #12\n let_dr_1421 d5 r0\n"
               " key_vc_40 x1 s2 d0 d2 d3 d5\n cvt_id_1391 d4 x1\n key_202 s3 d0 d2 d3\n",
               "d0 f=0x101 int 5\nd2 f=0x404 str \"next\"\nd3 f=0x404 str \"id9\"\nd4 f=0x101 int 1\nd5 f=0x101 int 9\n",
               {}};
    r = prog_table::run(found);
    EXPECT_TRUE(r.errors.empty()) << r.errors[0];
    prog_table::expect_lines(r.dump, found.expect, found.name);
    ASSERT_EQ(1u, g.key_texts.size());   // the empty operation asked nothing
    EXPECT_EQ("12", g.key_texts[0]);
    EXPECT_EQ(2, g.key_positions[0]);
    // ROOT without a file (-8) ends the program with 12.
    g.answer = {{gate::ROOT, -8}};
    r = prog_table::run(prog{"root no file", ".str \"F\"\n.str \"IX\"\n", " load_rootfid_36 s0 s1 d0\n", "", {}});
    EXPECT_EQ(12, first_error(r));
}

TEST_F(FileStatements, AccessItems) {
    for (int n : {0, 18, 49, 51, -1}) {
        std::string consts = ".int " + std::to_string(n) + "\n";
        run_result r = prog_table::run(prog{"access not offered", consts.c_str(), " access_188 d0 i0\n", "", {}});
        EXPECT_EQ(200, first_error(r)) << n;
    }
    prog ok{"access kinds", ".int 50\n.int 3\n.int 20\n.str \"7\"\n.str \"abc\"\n",
            " let_di_2074 d0 #1\n access_188 d0 i0\n access_188 d1 i1\n store_access_25 i2 s0\n"
            " store_access_25 i1 s1\n",
            "d0 f=0x101 int 77\nd1 f=0x404 str \"qp\"\n", {}};
    prog_table::check(&ok, 1);
    ASSERT_EQ(2u, g.access_set.size());
    EXPECT_EQ("#7", g.access_set[0]);   // item 20 takes a number
    EXPECT_EQ("abc", g.access_set[1]);
    // A negative answer ends the program with its magnitude.
    g.answer = {{gate::ACCESS_GET, -44}};
    run_result r = prog_table::run(prog{"access refused", ".int 4\n", " access_188 d0 i0\n", "", {}});
    EXPECT_EQ(44, first_error(r));
}

TEST_F(FileStatements, TransactionBoundary) {
    // Operation 1 answered 1 opens a boundary at this level; answered 0 it changes nothing. A
    // boundary opened on the level ends with the level's wrap-up.
    g.answer = {{gate::TRANS, 1}};
    prog open{"begin", ".int 1\n.int 0\n.str \"\"\n", " trans_344 x0 i0 i1 s0\n cvt_id_1391 d0 x0\n writex_258\n",
              "d0 f=0x101 int 1\n", {}};
    prog_table::check(&open, 1);
    EXPECT_EQ(0, __tbon);
    EXPECT_EQ(0, __tbcache);

    g.answer = {{gate::TRANS, 0}};
    prog refused{"begin refused", ".int 1\n.int 0\n.int 6\n.str \"\"\n",
                 " trans_344 x0 i0 i1 s0\n cvt_id_1391 d0 x0\n trans_1358 i1 i2 s0\n",
                 "d0 f=0x101 int 0\n", {}};
    prog_table::check(&refused, 1);
    EXPECT_EQ(0, __tbon);
    EXPECT_EQ(0, __tbcache);
}

}  // namespace
