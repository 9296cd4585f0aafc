// Secondary indexes in a booted machine: CREATE INDEX builds the machine's index of a character
// column from the table's rows and names it in the file-defining item, where the binder finds it; a
// SELECT on an indexed table then reads through the index (its plan says so) and gives the same rows
// as the same SELECT on a copy of the table without one, for equalities, strict and non-strict
// ranges, IN lists and AND/OR of indexed conditions; writes, updates and deletes through SQL and a
// client's items (WRITE, WRITEV, DELETE, CLEARFILE) keep the index exactly what a fresh build gives;
// DROP INDEX and DROP TABLE take it away.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/machine_suite.h"
#include "progrun_run.h"
#include "sql_compare.h"

using q4test::client;

namespace {

void replace_all(std::string* s, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = s->find(from, at)) != std::string::npos; at += to.size()) s->replace(at, from.size(), to);
}

class Index : public q4test::machine_suite<Index> {
protected:
    // The first user is the administrator too: only a session of SYSTEM writes the SQL catalog by hand.
    static void SetUpTestSuite() { boot({"--system"}); }
    // Runs statements through sqlshell; its exit status, its output in *out.
    int shell(const std::string& sql, std::string* out) const {
        return m->run_logged_on("sqlshell", {"--flags", "2", sql}, out);
    }
    // The rows of one SELECT fetched through a cursor, sorted (duplicates kept), or an error line.
    std::vector<std::string> rows(const std::string& sql) const {
        std::string out;
        std::vector<std::string> r;
        if (m->run_logged_on("sqlshell", {"--cursor", sql}, &out) != 0) return {"failed: " + out};
        size_t start = 0;
        while (start < out.size()) {
            size_t e = out.find('\n', start);
            std::string l = out.substr(start, e == std::string::npos ? std::string::npos : e - start);
            if (l.compare(0, 5, "row: ") == 0) r.push_back(l);
            if (e == std::string::npos) break;
            start = e + 1;
        }
        std::sort(r.begin(), r.end());
        return r;
    }
    std::string plan(const std::string& sql) const {
        std::string out;
        m->run_logged_on("sqlplan", {sql}, &out);
        return out;
    }
    // Each query (T stands for the table) gives the same rows on the indexed table and on its copy,
    // and none twice (every row holds the item id).
    void same_rows(const std::string& indexed, const std::string& copy, const std::vector<std::string>& queries,
                   const std::string& when) const {
        for (const std::string& q : queries) {
            std::string a = q, b = q;
            replace_all(&a, "T", indexed);
            replace_all(&b, "T", copy);
            const std::vector<std::string> ra = rows(a), rb = rows(b);
            EXPECT_EQ(rb, ra) << when << ": " << a;
            EXPECT_EQ(ra.end(), std::adjacent_find(ra.begin(), ra.end())) << when << ": a row twice: " << a;
        }
    }
    // The whole index of attribute attr of a table's file as a program walks it: ROOT, then KEY "X"
    // from the empty key and from just past each key found. Written as a client shows an item: key,
    // attribute mark, the key's ids between value marks, attribute mark, the next key ...; "(none)"
    // when ROOT finds no index, "(unusable)" when KEY cannot answer.
    std::string index_item(client&, const std::string& file, int attr) const {
        constexpr int kSteps = 12;
        std::string consts = ".str \"" + file + "\"\n.str \"\"\n.str \"A" + std::to_string(attr) +
                             "\"\n.str \"X\"\n.str \"\\x01\"\n";
        std::string body = " load_rootfid_34 x0 s2 s0 d0\n cvt_id_1391 d1 x0\n cat_1121 d2 s1 s1\n";
        for (int j = 0; j < kSteps; ++j) {
            const std::string k = "d" + std::to_string(2 + 3 * j), ids = "d" + std::to_string(3 + 3 * j),
                              code = "d" + std::to_string(4 + 3 * j);
            if (j) body += " cat_1119 " + k + " d" + std::to_string(3 * j - 1) + " s4\n";
            body += " key_184 x1 s3 d0 " + k + " " + ids + "\n cvt_id_1391 " + code + " x1\n";
        }
        int status = -1;
        const std::string out = q4test::run_program(*m, consts, body, &status);
        auto value = [&](int d) {  // the text or number of one variable in the printout
            const size_t at = ("\n" + out).find("\nd" + std::to_string(d) + " f=");
            if (at == std::string::npos) return std::string("?");
            const size_t e = out.find('\n', at);
            std::string v = out.substr(at, e == std::string::npos ? std::string::npos : e - at);
            const size_t q = v.find('"');
            v = q != std::string::npos ? v.substr(q + 1, v.size() - q - 2) : v.substr(v.rfind(' ') + 1);
            replace_all(&v, "\\xFD", "\\V");
            return v;
        };
        // KEY stops the program when the index cannot answer (it is broken, or being changed).
        if (value(1) == "?") return out == "logon 0\n" ? "(unusable)" : "(no answer) " + out;
        if (value(1) != "1") return "(none)";
        std::string t;
        for (int j = 0; j < kSteps; ++j) {
            if (value(4 + 3 * j) != "1") {
                if (value(4 + 3 * j) != "0") return "(unusable)";
                return t;
            }
            t += (j ? "\\F" : "") + value(2 + 3 * j) + "\\F" + value(3 + 3 * j);
        }
        return t + "(more)";
    }
};

// Lower-case T stands for the table in the queries (the tables' names hold no capital T).
const std::vector<std::string> kQueries = {
    "select id, code from T where code = 'b'",
    "select id from T where code = 'zz'",
    "select id, code from T where code > 'b'",
    "select id, code from T where code >= 'b'",
    "select id, code from T where code < 'c'",
    "select id, code from T where code <= 'c'",
    "select id, code from T where code > 'a' and code <= 'c'",
    "select id, code from T where code >= 'b' and code < 'd'",
    "select id, code from T where code between 'b' and 'd'",
    "select id, code from T where code in ('a', 'c', 'zz')",
    "select id, code from T where code = 'a' or code = 'c'",
    "select id, code, tag from T where code = 'b' and tag = 'x'",
    "select id, code, tag from T where code = 'b' or tag = 'y'",
    "select id, code, tag from T where code >= 'b' and tag = 'x'",
    "select id, code from T where code = 'b' and code = 'c'",
    "select id, n from T where code = 'd' and n > 2",
};

std::string inserts(const std::string& table) {
    const char* codes[] = {"a", "b", "c", "d", "e", "b", "c", "a", "b", "d"};
    const char* tags[] = {"x", "y", "x", "z", "y", "x", "x", "y", "z", "x"};
    std::string s;
    for (int i = 0; i < 30; ++i) {
        const std::string code = i % 7 == 6 ? "null" : std::string("'") + codes[i % 10] + "'";
        s += "insert into " + table + " values ('r" + std::to_string(i) + "', " + code + ", '" + tags[i % 10] +
             "', " + std::to_string(i % 5) + "); ";
    }
    return s;
}

TEST_F(Index, QueriesThroughTheIndexMatchAFullReadAndWritesKeepItRight) {
    std::string out;
    const std::string cols = " (id varchar(8) not null primary key, code char(2), tag varchar(4), n int)";
    ASSERT_EQ(0, shell("create table ixa" + cols + "; create table ixf" + cols, &out)) << out;
    ASSERT_EQ(0, shell(inserts("ixa") + inserts("ixf"), &out)) << out;
    ASSERT_EQ(0, shell("create index ixa_code on ixa (code); create index ixa_tag on ixa (tag); "
                       "create index ixa_n on ixa (n)",
                       &out))
        << out;

    // The binder finds the character columns' indexes; a number column gets none (an index walks
    // its keys as text).
    EXPECT_NE(std::string::npos, plan("select code from ixa where code = 'b'").find("read index ixa.code"))
        << plan("select code from ixa where code = 'b'");
    EXPECT_EQ(std::string::npos, plan("select code from ixf where code = 'b'").find("read index"));
    EXPECT_EQ(std::string::npos, plan("select code from ixa where n = 2").find("read index"));

    client c;
    ASSERT_EQ(0, c.start(*m)) << c.log();
    const std::string built = index_item(c, "IXA", 1);
    EXPECT_EQ(0u, built.find("a\\Fr0\\Vr10\\Vr17\\Vr7\\Fb\\F")) << built;
    EXPECT_EQ("(none)", index_item(c, "IXA", 3));

    same_rows("ixa", "ixf", kQueries, "as built");

    // Changes through SQL, the same on both tables.
    for (const char* t : {"ixa", "ixf"}) {
        const std::string tb = t;
        ASSERT_EQ(0, shell("update " + tb + " set code = 'c' where id = 'r1'; update " + tb +
                               " set code = null where id = 'r2'; update " + tb +
                               " set tag = 'w' where code = 'a'; delete from " + tb + " where code = 'e'; insert into " +
                               tb + " values ('r99', 'b', 'y', 1)",
                           &out))
            << out;
    }
    same_rows("ixa", "ixf", kQueries, "after SQL changes");

    // Changes as a client's items: WRITE, WRITEV, DELETE.
    for (const char* t : {"IXA", "IXF"}) {
        const int f = c.open_file(t);
        ASSERT_GE(f, 0);
        ASSERT_EQ(0, c.write_item(f, "r50", "d\\Fx\\F4"));
        ASSERT_EQ(0, c.write_item(f, "r3", "a\\Fz\\F1"));
        EXPECT_EQ(0, c.req("65 " + std::to_string(f) + " 0 1 s:r4 s:c").code);
        EXPECT_EQ(0, c.req("14 " + std::to_string(f) + " 0 s:r8").code);
    }
    same_rows("ixa", "ixf", kQueries, "after a client's writes");

    // The index kept up is the index a fresh build gives.
    const std::string kept = index_item(c, "IXA", 1), kept_tag = index_item(c, "IXA", 2);
    ASSERT_EQ(0, shell("drop index ixa_code from ixa; drop index ixa_tag from ixa", &out)) << out;
    EXPECT_EQ("(none)", index_item(c, "IXA", 1));
    EXPECT_EQ(std::string::npos, plan("select code from ixa where code = 'b'").find("read index"));
    same_rows("ixa", "ixf", kQueries, "without the index");
    ASSERT_EQ(0, shell("create index ixa_code on ixa (code); create index ixa_tag on ixa (tag)", &out)) << out;
    EXPECT_EQ(kept, index_item(c, "IXA", 1));
    EXPECT_EQ(kept_tag, index_item(c, "IXA", 2));

    // CLEARFILE empties it; rows written afterwards are found through it.
    for (const char* t : {"IXA", "IXF"}) {
        const int f = c.open_file(t);
        ASSERT_EQ(0, c.req("3 " + std::to_string(f)).code);
        ASSERT_EQ(0, c.write_item(f, "k1", "b\\Fx\\F1"));
        ASSERT_EQ(0, c.write_item(f, "k2", "c\\Fy\\F2"));
    }
    EXPECT_EQ("b\\Fk1\\Fc\\Fk2", index_item(c, "IXA", 1));
    same_rows("ixa", "ixf", kQueries, "after CLEARFILE");
    EXPECT_EQ(0, c.finish());

    ASSERT_EQ(0, shell("drop table ixa; drop table ixf", &out)) << out;
}

// ORed ranges of an indexed column are read through the index, each branch its own range or keys,
// and give the rows of a read of the whole file; an OR that also names another column, or holds a
// branch the index cannot find, reads the whole file. A key read by the constants of an OR reads
// only that OR's keys, whatever another condition on the key asks.
TEST_F(Index, OredRangesReadTheirRangesAndGiveTheRowsOfAWholeRead) {
    std::string out;
    const std::string cols = " (id varchar(8) not null primary key, code char(2), tag varchar(4), n int)";
    ASSERT_EQ(0, shell("create table ixr" + cols + "; create table ixs" + cols, &out)) << out;
    ASSERT_EQ(0, shell(inserts("ixr") + inserts("ixs") + "create index ixr_code on ixr (code)", &out)) << out;
    const std::vector<std::string> through_index = {
        "select id, code from T where code > 'd' or code < 'b'",
        "select id, code from T where code = 'a' or code > 'c'",
        "select id, code from T where (code > 'a' and code < 'c') or (code >= 'd' and code <= 'e')",
        "select id, code from T where (code >= 'b' and code < 'c') or code = 'e' or code < 'a'",
        "select id, code from T where code between 'a' and 'b' or code between 'd' and 'd'",
        "select id, code from T where (code > 'c' and code < 'b') or code = 'a'",
        "select id, code from T where code = 'zz' or code >= 'e'",
    };
    for (const std::string& q : through_index) {
        std::string indexed = q;
        replace_all(&indexed, "T", "ixr");
        EXPECT_NE(std::string::npos, plan(indexed).find("read index ixr.code")) << plan(indexed);
    }
    same_rows("ixr", "ixs", through_index, "ORed ranges");
    same_rows("ixr", "ixs",
              {"select id, code, tag from T where code > 'b' and (code < 'd' or tag = 'y')",
               "select id, code, tag from T where (code > 'c' and tag = 'x') or code = 'a'",
               "select id, code, tag from T where (code > 'c' and tag <> 'q') or code < 'b'"},
              "ORs that name another column");
    EXPECT_EQ(std::vector<std::string>{}, rows("select id from ixr where (id = 'r1' or id = 'r2') and id = 'r3'"));
    EXPECT_EQ((std::vector<std::string>{"row: r2"}), rows("select id from ixr where (id = 'r1' or id = 'r2') and id = 'r2'"));
    ASSERT_EQ(0, shell("drop table ixr; drop table ixs", &out)) << out;
}

// Two processes writing the same indexed file at once lose no change of the index: what they leave
// is what a fresh build of the index gives.
TEST_F(Index, TwoWritersAtOnceLeaveTheIndexAFreshBuildGives) {
    std::string out;
    ASSERT_EQ(0, shell("create table ixc (id varchar(8) not null primary key, code varchar(4)); "
                       "create index ixc_code on ixc (code)",
                       &out))
        << out;
    auto writer = [this](int who, int* failures) {
        client c;
        if (c.start(*m) != 0) {
            ++*failures;
            return;
        }
        const int f = c.open_file("IXC");
        for (int i = 0; i < 80; ++i) {
            // Both write the shared ids s0..s9 and ids of their own; every fifth is deleted again.
            const std::string id = i % 2 ? "s" + std::to_string(i % 10) : "w" + std::to_string(who) + "_" + std::to_string(i);
            if (c.write_item(f, id, std::string(1, char('a' + (i * 7 + who) % 6))) != 0) ++*failures;
            // The other writer may have deleted a shared id just before (30001, no such item).
            const bool shared = id[0] == 's';
            if (i % 5 == 4) {
                const int code = c.req("14 " + std::to_string(f) + " 0 s:" + id).code;
                if (code != 0 && !(shared && code == 30001)) ++*failures;
            }
        }
        c.finish();
    };
    int failures1 = 0, failures2 = 0;
    std::thread a(writer, 1, &failures1), b(writer, 2, &failures2);
    a.join();
    b.join();
    EXPECT_EQ(0, failures1 + failures2);
    client c;
    ASSERT_EQ(0, c.start(*m)) << c.log();
    const std::string kept = index_item(c, "IXC", 1);
    EXPECT_NE("(none)", kept);
    ASSERT_EQ(0, shell("drop index ixc_code from ixc; create index ixc_code on ixc (code)", &out)) << out;
    EXPECT_EQ(index_item(c, "IXC", 1), kept);
    EXPECT_EQ(0, c.finish());
    ASSERT_EQ(0, shell("drop table ixc", &out)) << out;
}

// Enough rows with long keys that the index grows several levels deep, each key held by several
// rows: written, rewritten and deleted while indexed, the rows a query finds through the index are
// the rows it finds in a copy without one, KEY walks the keys in order with every id of each, and
// what the writes kept is what a fresh build gives.
TEST_F(Index, ADeepIndexStaysRightThroughWritesRewritesAndDeletes) {
    std::string out;
    const std::string cols = " (id varchar(8) not null primary key, code varchar(250))";
    ASSERT_EQ(0, shell("create table ixg" + cols + " modulo 31; create table ixh" + cols +
                           " modulo 31; create index ixg_code on ixg (code)",
                       &out))
        << out;
    auto code = [](int k) { return std::string(200, char('a' + k % 26)) + std::to_string(1000 + k); };
    std::map<std::string, std::set<std::string>> model;  // what the index must hold
    std::map<std::string, std::string> rows_now;          // id -> code
    client c;
    ASSERT_EQ(0, c.start(*m)) << c.log();
    const int g = c.open_file("IXG"), h = c.open_file("IXH");
    ASSERT_GE(g, 0);
    ASSERT_GE(h, 0);
    auto put = [&](const std::string& id, const std::string& cd) {
        for (int f : {g, h}) ASSERT_EQ(0, c.write_item(f, id, cd));
        if (rows_now.count(id)) model[rows_now[id]].erase(id);
        if (rows_now.count(id) && model[rows_now[id]].empty()) model.erase(rows_now[id]);
        rows_now[id] = cd;
        model[cd].insert(id);
    };
    auto drop = [&](const std::string& id) {
        for (int f : {g, h}) ASSERT_EQ(0, c.req("14 " + std::to_string(f) + " 0 s:" + id).code);
        model[rows_now[id]].erase(id);
        if (model[rows_now[id]].empty()) model.erase(rows_now[id]);
        rows_now.erase(id);
    };
    // The first twelve keys as index_item writes them.
    auto expected = [&]() {
        std::string t;
        int n = 0;
        for (auto& [k, ids] : model) {
            if (n++ == 12) return t + "(more)";
            t += (t.empty() ? "" : "\\F") + k + "\\F";
            bool first = true;
            for (auto& id : ids) {
                t += (first ? "" : "\\V") + id;
                first = false;
            }
        }
        return t;
    };
    const std::vector<std::string> queries = {
        "select id from T where code = '" + code(7) + "'",
        "select id from T where code = '" + code(333) + "'",
        "select id, code from T where code >= '" + code(26 * 3 + 1) + "' and code < '" + code(26 * 9 + 2) + "'",
        "select id from T where code in ('" + code(0) + "', '" + code(259) + "', '" + code(499) + "')",
    };
    for (int i = 0; i < 1500; ++i) put("g" + std::to_string(i), code((i * 37) % 500));
    EXPECT_EQ(expected(), index_item(c, "IXG", 1));
    same_rows("ixg", "ixh", queries, "as written");
    for (int i = 0; i < 1500; i += 3) drop("g" + std::to_string(i));
    for (int i = 1; i < 1500; i += 3) put("g" + std::to_string(i), code((i * 11) % 500));
    EXPECT_EQ(expected(), index_item(c, "IXG", 1));
    same_rows("ixg", "ixh", queries, "after rewrites and deletes");
    const std::string kept = index_item(c, "IXG", 1);
    ASSERT_EQ(0, shell("drop index ixg_code from ixg; create index ixg_code on ixg (code)", &out)) << out;
    EXPECT_EQ(kept, index_item(c, "IXG", 1));
    same_rows("ixg", "ixh", queries, "built anew");
    EXPECT_EQ(0, c.finish());
    ASSERT_EQ(0, shell("drop table ixg; drop table ixh", &out)) << out;
}

// A pair the index cannot keep (a key of 1,400 bytes) leaves it broken at that write: it is never
// used again (the SELECTs read the whole file and still give every row), even once the row is gone,
// until it is made anew.
TEST_F(Index, ABrokenIndexIsReadAroundUntilMadeAnew) {
    std::string out;
    const std::string cols = " (id varchar(8) not null primary key, code char(2), tag varchar(4), n int)";
    ASSERT_EQ(0, shell("create table ixd" + cols + "; create table ixe" + cols, &out)) << out;
    ASSERT_EQ(0, shell(inserts("ixd") + inserts("ixe") + "create index ixd_code on ixd (code)", &out)) << out;
    client c;
    ASSERT_EQ(0, c.start(*m)) << c.log();
    EXPECT_NE(std::string::npos, index_item(c, "IXD", 1).find("\\Fb\\Fr1\\V")) << index_item(c, "IXD", 1);
    const std::string too_long(1400, 'b');
    for (const char* t : {"IXD", "IXE"}) ASSERT_EQ(0, c.write_item(c.open_file(t), "r50", too_long + "\\Fx\\F4"));
    EXPECT_EQ("(unusable)", index_item(c, "IXD", 1));
    same_rows("ixd", "ixe", {kQueries[0], kQueries[6], kQueries[9]}, "broken");
    for (const char* t : {"IXD", "IXE"}) ASSERT_EQ(0, c.req("14 " + std::to_string(c.open_file(t)) + " 0 s:r50").code);
    EXPECT_EQ("(unusable)", index_item(c, "IXD", 1));
    same_rows("ixd", "ixe", {kQueries[0], kQueries[6], kQueries[9]}, "broken, the long row gone");
    ASSERT_EQ(0, shell("drop index ixd_code from ixd; create index ixd_code on ixd (code)", &out)) << out;
    EXPECT_NE(std::string::npos, index_item(c, "IXD", 1).find("\\Fb\\Fr1\\V")) << index_item(c, "IXD", 1);
    same_rows("ixd", "ixe", {kQueries[0], kQueries[6], kQueries[9]}, "made anew");
    EXPECT_EQ(0, c.finish());
    ASSERT_EQ(0, shell("drop table ixd; drop table ixe", &out)) << out;
}

// An index dropped and made again between the statements of one process: the root a statement
// read it by, which the process keeps for its next statements on the index (and a prepared
// statement for its next run), names no index any more. The statements after read around it and
// give every row, and the ones after them read the new index.
TEST_F(Index, StatementsAfterTheirIndexWasMadeAgainGiveEveryRow) {
    std::string out;
    const std::string cols = " (id varchar(8) not null primary key, code char(2), tag varchar(4), n int)";
    ASSERT_EQ(0, shell("create table ixk" + cols + "; " + inserts("ixk") + "create index ixk_code on ixk (code)", &out))
        << out;
    const std::string q = "select id from ixk where code = 'b'";
    ASSERT_NE(std::string::npos, plan(q).find("read index ixk.code")) << plan(q);
    const std::vector<std::string> b = rows(q);
    ASSERT_EQ(9u, b.size());
    std::vector<std::string> ran = {"done"}, selected = {"ok"};
    ran.insert(ran.end(), b.begin(), b.end());
    selected.insert(selected.end(), b.begin(), b.end());
    const std::vector<std::string> again = {"sql DROP INDEX ixk_code FROM ixk", "sql CREATE INDEX ixk_code ON ixk (code)"};
    // statements prepared and run at once, then a statement prepared once and run again
    std::vector<std::string> c = {"sql " + q, "sql " + q};
    c.insert(c.end(), again.begin(), again.end());
    c.insert(c.end(), {"sql " + q, "sql " + q, "prepare P " + q, "run P"});
    c.insert(c.end(), again.begin(), again.end());
    c.insert(c.end(), {"run P", "run P"});
    const std::vector<std::vector<std::string>> a = q4test::script_answers(*m, Q4_SQLRERUN, "index_again", c);
    ASSERT_EQ(c.size(), a.size());
    const std::vector<std::vector<std::string>> want = {selected, selected, {"ok"}, {"ok"}, selected, selected,
                                                        {"ok"},   ran,      {"ok"}, {"ok"}, ran,      ran};
    for (size_t i = 0; i < c.size(); i++) EXPECT_EQ(want[i], a[i]) << i << ": " << c[i];
    ASSERT_EQ(0, shell("drop table ixk", &out)) << out;
}

// A multivalued column: the rows of a nested table are the values of its items' attributes, and
// each value is a key of the index. CREATE TABLE cannot declare a nested key here, so the nested
// tables' catalog entries are written as the catalog program would (as the SQL suite does): columns
// id (the item id), line (the level's key, attribute 2) and qty (attribute 3).
TEST_F(Index, AMultivaluedColumnsValuesAreKeysEach) {
    std::string out;
    ASSERT_EQ(0, shell("create table ordm (id int not null primary key, note varchar(10), line varchar(10), qty int); "
                       "create table ordf (id int not null primary key, note varchar(10), line varchar(10), qty int)",
                       &out))
        << out;
    client c;
    ASSERT_EQ(0, c.start(*m)) << c.log();
    // The catalog is no file of an ordinary account's: the administrator writes the entry.
    EXPECT_LT(c.open_file("SQL,TABLES,"), 0);
    client admin;
    ASSERT_EQ(0, admin.start(*m, m->user, m->password, "SYSTEM")) << admin.log();
    const int catalog = admin.open_file("SQL,TABLES,");
    ASSERT_GE(catalog, 0);
    for (const char* t : {"m", "f"}) {
        const std::string entry = std::string("ol") + t + "\\F" + m->account + "\\Ford" + t +
                                  "\\F1\\F\\Fid\\Vline\\Vqty\\F1\\V1\\V2\\F0\\V2\\V3\\F\\V\\V\\F\\V\\V"
                                  "\\F0\\V0\\V1\\F8\\V15\\V8\\F0\\V10\\V0\\F0\\V0\\V0\\F0\\V0\\V0\\F\\V\\V\\F\\V\\V"
                                  "\\F\\F\\F\\F0\\V3\\Fid\\Sline\\Vid\\F\\F\\F0\\F\\F\\V";
        ASSERT_EQ(0, admin.write_item(catalog, std::string("OL") + (t[0] == 'm' ? "M" : "F") + ";" + m->account, entry));
        const int f = c.open_file(std::string("ORD") + (t[0] == 'm' ? "M" : "F"));
        ASSERT_GE(f, 0);
        ASSERT_EQ(0, c.write_item(f, "1", "first\\FL1\\VL2\\F5\\V7"));
        ASSERT_EQ(0, c.write_item(f, "2", "second\\FL2\\VL3\\VL2\\F1\\V2\\V3"));
        ASSERT_EQ(0, c.write_item(f, "3", "third\\FL4\\F9"));
    }
    ASSERT_EQ(0, shell("create index olm_line on olm (line)", &out)) << out;
    EXPECT_EQ("L1\\F1\\FL2\\F1\\V2\\FL3\\F2\\FL4\\F3", index_item(c, "ORDM", 2));
    const std::vector<std::string> queries = {
        "select id, line, qty from olT where line = 'L2'",
        "select id, line, qty from olT where line > 'L1' and line <= 'L3'",
        "select id, line from olT where line in ('L1', 'L4')",
        "select id, line from olT where line = 'L9'",
    };
    for (const std::string& q : queries) {
        std::string a = q, b = q;
        replace_all(&a, "T", "m");
        replace_all(&b, "T", "f");
        EXPECT_EQ(rows(b), rows(a)) << a;
    }
    // A value added to an item's attribute is a key of it at once.
    ASSERT_EQ(0, shell("insert into olm values (3, 'L9', 1); insert into olf values (3, 'L9', 1)", &out)) << out;
    EXPECT_EQ(std::vector<std::string>{"row: 3|L9"}, rows("select id, line from olm where line = 'L9'"));
    EXPECT_EQ(0, c.finish());
    ASSERT_EQ(0, shell("drop table ordm; drop table ordf", &out)) << out;
}

// A program walks the index: ROOT of the file's index "A1", KEY "X" from the empty key (the first
// key, its ids and the mark of several), from a key that is there and from one past the last (ELSE);
// "N" gives a key's first id; ROOT of an attribute without an index takes ELSE.
TEST_F(Index, AProgramWalksTheIndexWithRootAndKey) {
    std::string out;
    ASSERT_EQ(0, shell("create table ixb (id varchar(8) not null primary key, code varchar(4)); "
                       "insert into ixb values ('p1', 'b'); insert into ixb values ('p2', 'a'); "
                       "insert into ixb values ('p3', 'a'); create index ixb_code on ixb (code)",
                       &out))
        << out;
    const char* consts =
        ".str \"IXB\"\n.str \"\"\n.str \"A1\"\n.str \"X\"\n.str \"b\"\n.str \"zz\"\n.str \"N\"\n"
        ".str \"A9\"\n";
    const char* body =
        " load_rootfid_34 x0 s2 s0 d0\n cvt_id_1391 d1 x0\n"
        " key_vc_40 x1 s3 d0 d2 d3 d4\n cvt_id_1391 d5 x1\n"
        " cat_1121 d6 s4 s1\n key_184 x2 s3 d0 d6 d7\n cvt_id_1391 d8 x2\n"
        " cat_1121 d9 s5 s1\n key_184 x3 s3 d0 d9 d10\n cvt_id_1391 d11 x3\n"
        " cat_1121 d12 s1 s1\n key_184 x4 s6 d0 d12 d13\n cvt_id_1391 d14 x4\n"
        " load_rootfid_34 x5 s7 s0 d15\n cvt_id_1391 d16 x5\n";
    int status = -1;
    out = q4test::run_program(*m, consts, body, &status);
    q4test::expect_lines(out,
                         "logon 0\n"
                         "d1 f=0x101 int 1\n"
                         "d2 f=0x404 str \"a\"\n"
                         "d4 f=0x101 int 1\n"
                         "d5 f=0x101 int 1\n"
                         "d6 f=0x404 str \"b\"\n"
                         "d7 f=0x404 str \"p1\"\n"
                         "d8 f=0x101 int 1\n"
                         "d9 f=0x404 str \"zz\"\n"
                         "d11 f=0x101 int 0\n"
                         "d12 f=0x404 str \"a\"\n"
                         "d13 f=0x404 str \"p2\"\n"
                         "d14 f=0x101 int 1\n"
                         "d15 f=0x101 int -19\n"
                         "d16 f=0x101 int 0");
    EXPECT_NE(std::string::npos, out.find("d3 f=0x404 str \"p2")) << out;
    ASSERT_EQ(0, shell("drop table ixb", &out)) << out;
}

}  // namespace

namespace {

// A parent table and the table nested in it share one file, and each keeps its own indexes: making,
// dropping or re-making one table's index leaves the other's as it was, a table never reads through
// an index of the other (the parent's multivalued column is not the nested table's column), and
// dropping the nested table leaves the parent's.
TEST_F(Index, EachTableOfAFileKeepsItsOwnIndex) {
    std::string out;
    ASSERT_EQ(0, shell("create table ixp (id varchar(10) primary key, title varchar(20), tag varchar(10));"
                       "create table ixp_tags (id varchar(10), tag varchar(10), nested key (id) references ixp,"
                       " primary key (id, tag));"
                       "insert into ixp (id, title) values ('1', 'Alpha');"
                       "insert into ixp (id, title) values ('2', 'Beta');"
                       "insert into ixp_tags values ('1', 'x');"
                       "insert into ixp_tags values ('2', 'y')",
                       &out))
        << out;
    const std::string by_title = "select id from ixp where title = 'Beta'", by_tag = "select id from ixp_tags where tag = 'y'",
                      parent_tag = "select id from ixp where tag = 'y'";
    struct step {
        const char* sql;
        bool title, tag;  // whether each table reads through its index after the step
    } steps[] = {
        {"create index ixp_title on ixp (title)", true, false},
        {"create index ixp_tag on ixp_tags (tag)", true, true},
        {"drop index ixp_title from ixp", false, true},
        {"create index ixp_title on ixp (title)", true, true},
        {"drop index ixp_tag from ixp_tags", true, false},
        {"create index ixp_tag on ixp_tags (tag)", true, true},
        {"drop table ixp_tags", true, false},
    };
    for (const step& s : steps) {
        ASSERT_EQ(0, shell(s.sql, &out)) << s.sql << "\n" << out;
        EXPECT_EQ(s.title, plan(by_title).find("read index ixp.title") != std::string::npos) << s.sql << "\n"
                                                                                            << plan(by_title);
        EXPECT_EQ(std::vector<std::string>{"row: 2"}, rows(by_title)) << s.sql;
        EXPECT_EQ(std::string::npos, plan(parent_tag).find("read index")) << s.sql << "\n" << plan(parent_tag);
        if (std::string(s.sql) == "drop table ixp_tags") continue;
        EXPECT_EQ(s.tag, plan(by_tag).find("read index ixp_tags.tag") != std::string::npos) << s.sql << "\n"
                                                                                             << plan(by_tag);
        EXPECT_EQ(std::vector<std::string>{"row: 2"}, rows(by_tag)) << s.sql;
    }
}

}  // namespace
