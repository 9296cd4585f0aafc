// The engine's file layer and item cache over the stand-in database: shared open files, run-time
// file names, reads that wait for locks, write-back that never counts a refused write, select
// lists that skip deleted items, the catalog lookup, command names, and the cache's keys, bounds
// and bypass for locking reads.
#include <cstring>
#include <algorithm>
#include <initializer_list>
#include <set>
#include <string>

#include "fakes/sql_files_fake.h"
#include "sql/files/itemcache.h"
#include "sql/files/sqlfile.h"
#include "sql/sql_fixture.h"

namespace {

int waits = 0;
std::string unlock_after_key;
int unlock_after = -1;
void counting_wait() {
    if (++waits == unlock_after) sql_fake::locked.erase(unlock_after_key);
}

std::string text(CPSTR s) { return std::string(CPTEXT(s), (size_t)CPLEN(s)); }

class FileLayer : public SqlTest {
protected:
    void SetUp() override {
        SqlTest::SetUp();
        sql_files_fake::reset();
        waits = 0;
        unlock_after = -1;
        TF_Layer()->LockWait = counting_wait;
        TESK_md = strdup("HOME");
        trans_lvl = 0;
        f = (TTeskFile*)calloc(1, sizeof(TTeskFile));
        f->DataHandle = f->DictHandle = f->select_list = -1;
        f->ItemId = f->ItemBody = f->TeskFileName = _CP_str_null;
        f->ItemIdIndexInWhereTable = f->ItemIndexInWhereTable = -1;
    }
    void TearDown() override {
        TF_ForgetWalk(f);
        _CP_str_full_free(&f->ItemId);
        _CP_str_full_free(&f->ItemBody);
        _CP_str_full_free(&f->TeskFileName);
        if (f->NewBody) _CP_str_full_free(&f->NewBody);
        free(f->name);
        free(f->account);
        free(f->SQLname);
        free(f);
        TF_CloseFiles(1);
        _CP_cache_deactivate();
        free(TESK_md);
        TESK_md = nullptr;
        SqlTest::TearDown();
    }
    // A file of the stand-in database opened by its run-time name into f.
    void open_into(const char* rt) {
        sql_fake::files[std::string(rt) + ",dict"];
        sql_fake::files[std::string(rt) + ",data"];
        char* name = nullptr;
        TFileId* fid = TF_Open(&name, nullptr, rt, nullptr, &f->TeskFileName);
        ASSERT_NE(nullptr, fid);
        f->name = name;
        f->DataHandle = fid->DataHandle;
        f->DictHandle = fid->DictHandle;
    }
    std::map<std::string, std::string>& data(const char* rt) { return sql_fake::files[std::string(rt) + ",data"]; }
    TTeskFile* f = nullptr;
};

TEST_F(FileLayer, FilesOfOneNameAndAccountInAnyCaseShareOneEntry) {
    sql_fake::files["ACC,ORDERS,,dict"];
    sql_fake::files["ACC,ORDERS,,data"];
    char* n1 = strdup("ORDERS");
    char* n2 = strdup("orders");
    CPSTR rt1 = _CP_str_null, rt2 = _CP_str_null;
    TFileId* a = TF_Open(&n1, "ACC", "T", nullptr, &rt1);
    TFileId* b = TF_Open(&n2, "acc", "T", nullptr, &rt2);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(a, b);
    EXPECT_EQ(2, a->Counter);
    EXPECT_EQ("ACC,ORDERS,", text(rt1));
    EXPECT_EQ(1, sql_fake::opens / 2);
    TF_Close("ORDERS", "ACC");
    EXPECT_EQ(1, TF_Layer()->RealFileNumber);
    EXPECT_EQ(2, sql_fake::open_handles);
    TF_Close("orders", "Acc");
    EXPECT_EQ(0, TF_Layer()->RealFileNumber);
    // the last user's close keeps the file open for the next statement that names it
    EXPECT_EQ(2, sql_fake::open_handles);
    const int dict = a->DictHandle, data = a->DataHandle;
    const int opens = sql_fake::opens;
    TFileId* again = TF_Open(&n1, "ACC", "T", nullptr, &rt1);
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(dict, again->DictHandle);
    EXPECT_EQ(data, again->DataHandle);
    EXPECT_EQ(opens + 2, sql_fake::opens) << "one open of each level shows it is still the file";
    EXPECT_EQ(2, sql_fake::open_handles);
    TF_Close("ORDERS", "ACC");
    // a name that no longer opens (the file deleted) closes the kept file and fails as before
    sql_fake::files.erase("ACC,ORDERS,,dict");
    sql_fake::files.erase("ACC,ORDERS,,data");
    EXPECT_EQ(nullptr, TF_Open(&n1, "ACC", "T", nullptr, &rt1));
    EXPECT_EQ(0, sql_fake::open_handles);
    EXPECT_EQ(0, TF_Layer()->RealFileNumber);
    free(n1);
    free(n2);
    _CP_str_full_free(&rt1);
}

TEST_F(FileLayer, RunTimeNamesAndTheirQualifyingAccount) {
    sql_fake::files["DATA,,dict"];
    sql_fake::files["DATA,,data"];
    sql_fake::files["/base/path,dict"];
    sql_fake::files["/base/path,data"];
    char* n = strdup("DATA,");
    char* path = strdup("/base/path");
    char* none = nullptr;
    CPSTR rt = _CP_str_null, rt2 = _CP_str_null;
    ASSERT_NE(nullptr, TF_Open(&n, "OTHER", "T", nullptr, &rt));
    EXPECT_EQ("DATA,", text(rt));
    EXPECT_STREQ("HOME", TF_Layer()->FileId[0]->Account) << "a name ending with a comma belongs to the current account";
    ASSERT_NE(nullptr, TF_Open(&none, "ACC", "SQLT", &path, &rt2));
    EXPECT_STREQ("SQLT", none);
    EXPECT_EQ("/base/path", text(rt2));
    free(n);
    free(path);
    free(none);
    _CP_str_full_free(&rt);
    _CP_str_full_free(&rt2);
}

TEST_F(FileLayer, AFileThatDoesNotOpenLeavesNoEntryAndNoName) {
    sql_fake::files["ACC,HALF,,dict"];  // a dictionary without a data level
    char* n = strdup("HALF");
    CPSTR rt = _CP_mkstr("old");
    EXPECT_EQ(nullptr, TF_Open(&n, "ACC", "T", nullptr, &rt));
    EXPECT_EQ(3, errorc);
    EXPECT_EQ(_CP_str_null, rt);
    EXPECT_EQ(0, TF_Layer()->RealFileNumber);
    EXPECT_EQ(0, sql_fake::open_handles);
    // A name longer than a run-time name may be is refused the same way, before any open.
    errorc = 0;
    std::string longname(TF_NAME_MAX, 'X');
    char* ln = strdup(longname.c_str());
    int opens = sql_fake::opens;
    EXPECT_EQ(nullptr, TF_Open(&ln, "ACC", "T", nullptr, &rt));
    EXPECT_EQ(3, errorc);
    EXPECT_EQ(opens, sql_fake::opens);
    free(n);
    free(ln);
}

TEST_F(FileLayer, LockingReadsWaitForTheItemAndGiveUpAfterTwentyTwoRefusals) {
    open_into("F");
    data("F")["K"] = "body";
    sql_fake::trans_level = 1;
    trans_lvl = 2;
    sql_fake::locked.insert("F,data/K");
    unlock_after_key = "F,data/K";
    unlock_after = 5;
    CPSTR id = _CP_mkstr("K"), item = _CP_str_null;
    EXPECT_EQ(1, TF_Read(f, &item, id, 1));
    EXPECT_EQ(5, waits);
    EXPECT_EQ("body", text(item));
    EXPECT_EQ(3, sql_fake::read_kinds.back()) << "the locking read that reports a holder";
    // Held for good: message 62 after the 22nd refusal.
    sql_fake::locked.insert("F,data/K");
    waits = 0;
    unlock_after = -1;
    EXPECT_EQ(0, TF_Read(f, &item, id, 1));
    EXPECT_EQ(MSG_LOCKED, errorc);
    EXPECT_EQ(22, waits);
    // Outside a transaction (or at levels 0, 1 and 4) the read takes no lock.
    errorc = 0;
    sql_fake::trans_level = 0;
    EXPECT_EQ(1, TF_Read(f, &item, id, 1));
    EXPECT_EQ(1, sql_fake::read_kinds.back());
    _CP_str_full_free(&id);
    _CP_str_full_free(&item);
}

TEST_F(FileLayer, ARefusedWriteBackIsAnErrorAndCountsNothing) {
    open_into("F");
    f->ItemId = _CP_mkstr("K");
    f->NewBody = _CP_mkstr("new");
    f->Updated = 1;
    sql_files_fake::refuse_writes.insert("F,data/K");
    TF_Update(f);
    EXPECT_EQ(MSG_WRITE_FAILED, errorc);
    EXPECT_STREQ("K", argerr);
    EXPECT_EQ(0, argreturn);
    EXPECT_EQ(0, f->Updated);
    EXPECT_EQ(nullptr, f->NewBody);
    // A refused delete the same.
    errorc = 0;
    f->Updated = 1;
    TF_Update(f);
    EXPECT_EQ(MSG_WRITE_FAILED, errorc);
    EXPECT_EQ(0, argreturn);
}

TEST_F(FileLayer, AnEarlyWriteIsNotRepeatedOrCountedTwice) {
    open_into("F");
    f->ItemId = _CP_mkstr("K");
    f->NewBody = _CP_mkstr("new");
    f->Updated = 1;
    TF_Flush(f);
    EXPECT_EQ(1, argreturn);
    EXPECT_EQ(1, f->Updated);
    TF_Update(f);
    EXPECT_EQ(1, argreturn);
    EXPECT_EQ(1u, sql_files_fake::writes.size());
    EXPECT_EQ("2:F,data/K=new", sql_files_fake::writes[0]) << "the write keeps the item lock";
    EXPECT_EQ(0, f->Updated);
    EXPECT_EQ(0, errorc);
}

std::vector<std::string> seen;
void record(int cell, const char* t, int len, int is_id) {
    seen.push_back(std::to_string(cell) + (is_id ? "#" : ":") + std::string(t, (size_t)len));
}

TEST_F(FileLayer, ASelectListSkipsItemsDeletedSinceItWasMade) {
    open_into("F");
    sql_files_fake::walk_groups = 0;
    data("F")["A"] = "a";
    data("F")["B"] = "b";
    sql_files_fake::extra_list_ids = {"GONE"};
    f->ItemIdIndexInWhereTable = 0;
    f->ItemIndexInWhereTable = 1;
    seen.clear();
    ASSERT_EQ(0, TF_Select(f));
    while (TF_ReadNextIdAndBody(f, record)) {
    }
    EXPECT_EQ((std::vector<std::string>{"0#GONE", "0#A", "1:a", "0#B", "1:b"}), seen);
    EXPECT_EQ(-1, f->select_list);
    EXPECT_EQ(0, errorc);
    // A list that fails otherwise than by its end: message 105 with the file's name.
    ASSERT_EQ(0, TF_Select(f));
    sql_files_fake::readnext_error = -8;
    EXPECT_EQ(0, TF_ReadNextIdAndBody(f, record));
    EXPECT_EQ(MSG_READNEXT_FAILED, errorc);
    EXPECT_STREQ("F", argerr);
}

// Reads every item in a table until its end: the lines given to the where line.
std::vector<std::string> read_all(TTeskFile* f) {
    seen.clear();
    if (TF_Select(f) != 0) return {"select failed"};
    while (TF_ReadNextIdAndBody(f, record)) {
    }
    return seen;
}

// A plain whole-file read takes each group once, copied out whole; an item the walk leaves to the
// reader (a long one) is read by its id. Every item comes once, ids and bodies as stored.
TEST_F(FileLayer, AWholeFileReadWalksTheGroupsOnce) {
    open_into("F");
    const char* ids[] = {"A", "B", "C", "D", "E", "F", "LONG"};
    for (const char* id : ids) data("F")[id] = std::string("v") + id + "\xFE" + "2";
    sql_files_fake::walk_groups = 3;
    sql_files_fake::walk_unread = {"LONG"};
    f->ItemIdIndexInWhereTable = 0;
    f->ItemIndexInWhereTable = 1;
    std::vector<std::string> got = read_all(f);
    EXPECT_EQ((std::vector<int>{0, 1, 2}), sql_files_fake::groups_read);
    std::multiset<std::string> bag(got.begin(), got.end());
    for (const char* id : ids) {
        EXPECT_EQ(1u, bag.count(std::string("0#") + id)) << id;
        EXPECT_EQ(1u, bag.count(std::string("1:v") + id + "\xFE" + "2")) << id;
    }
    EXPECT_EQ(2 * (sizeof ids / sizeof ids[0]), got.size());
    EXPECT_EQ(-1, f->select_list);
    EXPECT_EQ(0, f->Walking);
    EXPECT_EQ(0, errorc);
}

// A table walked again and again in one statement (the inner table of a join) reads its groups on
// its first two walks only: the second keeps the records, the later ones read them. A write of the
// engine, the next statement (the item cache emptied and switched on again), a walk ended before the
// file's end and a file too large to keep each send the next walk to the groups again, which then
// gives what the file holds now.
TEST_F(FileLayer, AFileWalkedAgainInOneStatementIsReadOnceKeptAndFreshAfterAWrite) {
    open_into("F");
    for (const char* id : {"A", "B", "C", "D", "E", "LONG"}) data("F")[id] = std::string("v") + id;
    sql_files_fake::walk_groups = 3;
    sql_files_fake::walk_unread = {"LONG"};
    f->ItemIdIndexInWhereTable = 0;
    f->ItemIndexInWhereTable = 1;
    const auto walk = [&](const char* why) {
        sql_files_fake::groups_read.clear();
        std::vector<std::string> got = read_all(f);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(0, errorc) << why;
        EXPECT_EQ(-1, f->select_list) << why;
        return got;
    };
    const std::vector<int> all = {0, 1, 2}, none = {};
    ASSERT_EQ(0, _CP_cache_activate());
    const std::vector<std::string> first = walk("first");
    EXPECT_EQ(12u, first.size());
    EXPECT_EQ(all, sql_files_fake::groups_read);
    EXPECT_EQ(first, walk("second"));
    EXPECT_EQ(all, sql_files_fake::groups_read) << "the second walk reads the groups and keeps them";
    for (const char* why : {"third", "fourth"}) {
        EXPECT_EQ(first, walk(why));
        EXPECT_EQ(none, sql_files_fake::groups_read) << why;
    }
    // a write of the engine: the walks after it read the groups, and see the file as it is now
    _CP_str_full_free(&f->ItemId);
    f->ItemId = _CP_mkstr("A");
    f->NewBody = _CP_mkstr("changed");
    f->Updated = 1;
    TF_Update(f);
    ASSERT_EQ(0, errorc);
    for (const char* why : {"after the write", "again after the write"}) {
        const std::vector<std::string> got = walk(why);
        EXPECT_EQ(all, sql_files_fake::groups_read) << why;
        EXPECT_EQ(1, std::count(got.begin(), got.end(), "1:changed")) << why;
    }
    // the next statement keeps its own walks
    data("F")["F"] = "vF";
    ASSERT_EQ(0, _CP_cache_activate());
    walk("next statement");
    walk("next statement, second");
    EXPECT_EQ(14u, walk("next statement, third").size());
    EXPECT_EQ(none, sql_files_fake::groups_read);
    ASSERT_EQ(0, _CP_cache_deactivate());
    ASSERT_EQ(0, _CP_cache_activate());
    // a walk ended early keeps nothing
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(0, TF_Select(f));
        ASSERT_EQ(1, TF_ReadNextIdAndBody(f, record));
        TF_EndRead(f);
    }
    walk("after walks ended early");
    EXPECT_EQ(all, sql_files_fake::groups_read);
    // a file larger than the bound is read from its groups at every walk
    data("F")["BIG"] = std::string(TF_WALK_KEPT_MAX, 'x');
    sql_files_fake::walk_unread.clear();
    ASSERT_EQ(0, _CP_cache_deactivate());
    ASSERT_EQ(0, _CP_cache_activate());
    for (const char* why : {"large", "large, second", "large, third"}) {
        EXPECT_EQ(16u, walk(why).size()) << why;
        EXPECT_EQ(all, sql_files_fake::groups_read) << why;
    }
}

// A size estimate answers again for the same file through the handle it was made through; once
// that handle is closed (the file dropped and made again by a command outside the engine, say) the
// next open of the name, which takes the closed handle's number, samples the file afresh.
TEST_F(FileLayer, ASizeEstimateGoesWithTheHandleItWasMadeThrough) {
    open_into("SZ");
    for (const char* id : {"A", "B", "C"}) data("SZ")[id] = "v";
    const int handle = f->DataHandle;
    EXPECT_EQ(3, TF_EstimateItems(f));
    data("SZ")["D"] = "v";
    EXPECT_EQ(3, TF_EstimateItems(f)) << "made a moment ago through the same handle";
    TF_CloseFiles(1);
    for (const char* id : {"E", "F", "G", "H"}) data("SZ")[id] = "v";
    char* name = nullptr;
    CPSTR rt = _CP_str_null;
    TFileId* fid = TF_Open(&name, nullptr, "SZ", nullptr, &rt);
    free(name);
    _CP_str_full_free(&rt);
    ASSERT_NE(nullptr, fid);
    ASSERT_EQ(handle, fid->DataHandle) << "the run time hands out the closed handle's number again";
    f->DataHandle = fid->DataHandle;
    f->DictHandle = fid->DictHandle;
    EXPECT_EQ(8, TF_EstimateItems(f));
}

// The size exit is asked once for statements over the same file in a row: through the same handle
// what it told (a number, or none) is answered again without the exit; a handle closed and handed out
// again (the file made anew under its name) asks afresh.
TEST_F(FileLayer, TheSizeExitsAnswerIsKeptWithTheHandleItWasToldThrough) {
    open_into("SZ");
    CPSTR did = _CP_mkstr("SZ");
    long answer = 0;
    sql_fake::u65 = [&answer] { return std::to_string(answer); };
    EXPECT_EQ(0, TF_ToldItems(f, did));
    answer = 300;
    EXPECT_EQ(0, TF_ToldItems(f, did)) << "told none a moment ago through the same handle";
    EXPECT_EQ(1, sql_fake::u65_calls);
    const int handle = f->DataHandle;
    TF_CloseFiles(1);
    free(f->name);
    open_into("SZ");
    ASSERT_EQ(handle, f->DataHandle) << "the run time hands out the closed handle's number again";
    EXPECT_EQ(300, TF_ToldItems(f, did)) << "asked again through the handle opened anew";
    answer = 400;
    EXPECT_EQ(300, TF_ToldItems(f, did)) << "told a moment ago through the same handle";
    EXPECT_EQ(2, sql_fake::u65_calls);
    _CP_str_full_free(&did);
}

// A walk whose rows only count copies no group whole: each group's first item comes as a row and
// the rest are counted, or come as rows after all when the caller asks for rows again (each item
// once, bodies as stored, an item deleted meanwhile not at all), in any mix of the two.
TEST_F(FileLayer, ACountingWalkGivesEachGroupsFirstItemAndCountsOrGivesTheRest) {
    open_into("F");
    const std::vector<std::string> ids = {"A", "B", "C", "D", "E", "F", "G", "LONG"};
    for (const std::string& id : ids) data("F")[id] = "v" + id;
    sql_files_fake::walk_groups = 3;
    sql_files_fake::walk_unread = {"LONG"};
    f->ItemIdIndexInWhereTable = 0;
    f->ItemIndexInWhereTable = 1;
    // which calls take the walk on: R a row, C a count (of the rest of the group and the next)
    for (const char* calls : {"RC", "RRRRRRRRR", "RCRRC", "RRCRC", "RCRCRCRC"}) {
        seen.clear();
        ASSERT_EQ(0, TF_Select(f));
        f->WalkCounts = 1;
        long counted = 0;
        for (const char* c = calls;; c = c[1] ? c + 1 : c) {
            long items = 0;
            const int more = *c == 'R' ? TF_ReadNextIdAndBody(f, record) : TF_CountGroup(f, &items);
            counted += items;
            if (!more) break;
        }
        std::multiset<std::string> rows;
        for (const std::string& line : seen)
            if (line.rfind("0#", 0) == 0) rows.insert(line.substr(2));
        for (const std::string& line : seen)
            if (line.rfind("1:", 0) == 0) EXPECT_EQ(1u, rows.count(line.substr(3))) << calls << ": " << line;
        for (const std::string& id : rows) EXPECT_EQ(1u, rows.count(id)) << calls << ": " << id;
        EXPECT_EQ((long)ids.size(), (long)rows.size() + counted) << calls;
        EXPECT_EQ(0, f->Walking) << calls;
        EXPECT_EQ(0, errorc) << calls;
    }
    // the first row of a group deleted before the rest of its group is asked for as rows
    seen.clear();
    ASSERT_EQ(0, TF_Select(f));
    f->WalkCounts = 1;
    ASSERT_EQ(1, TF_ReadNextIdAndBody(f, record));
    ASSERT_FALSE(seen.empty());
    const std::string first = seen.front().substr(2);
    data("F").erase(first);
    while (TF_ReadNextIdAndBody(f, record)) {
    }
    std::multiset<std::string> rows;
    for (const std::string& line : seen)
        if (line.rfind("0#", 0) == 0) rows.insert(line.substr(2));
    EXPECT_EQ(ids.size(), rows.size());
    for (const std::string& id : ids) EXPECT_EQ(1u, rows.count(id)) << id;
    EXPECT_EQ(0, errorc);
}

// A group the walk cannot read (an open transaction's updates, a damaged group) hands the rest of
// the read to a select list, which passes by the ids of the groups already read.
TEST_F(FileLayer, AWalkRefusedPartWayGoesOnByASelectList) {
    open_into("F");
    for (const char* id : {"A", "B", "C", "D", "E", "F", "G"}) data("F")[id] = std::string("v") + id;
    sql_files_fake::walk_groups = 3;
    for (int refused : {0, 1, 2}) {
        sql_files_fake::walk_refused_from = refused;
        f->ItemIdIndexInWhereTable = 0;
        std::vector<std::string> got = read_all(f);
        std::sort(got.begin(), got.end());
        EXPECT_EQ((std::vector<std::string>{"0#A", "0#B", "0#C", "0#D", "0#E", "0#F", "0#G"}), got) << refused;
        EXPECT_EQ(-1, f->select_list);
        EXPECT_EQ(0, errorc);
    }
}

// Reads that take item locks (isolation levels 2 and 3 in a transaction) never walk the groups.
TEST_F(FileLayer, LockingReadsGoByASelectList) {
    open_into("F");
    data("F")["A"] = "a";
    sql_fake::trans_level = 1;
    trans_lvl = 2;
    f->ItemIdIndexInWhereTable = 0;
    f->ItemIndexInWhereTable = 1;
    EXPECT_EQ((std::vector<std::string>{"0#A", "1:a"}), read_all(f));
    EXPECT_TRUE(sql_files_fake::groups_read.empty());
    sql_fake::trans_level = 0;
    trans_lvl = 0;
    // a read ended before its end frees what it holds
    ASSERT_EQ(0, TF_Select(f));
    ASSERT_EQ(1, TF_ReadNextIdAndBody(f, record));
    TF_EndRead(f);
    EXPECT_EQ(0, f->Walking);
    EXPECT_EQ(nullptr, f->WalkItems);
}

TEST_F(FileLayer, IsolationLevelFourLocksTheFileBeforeSelecting) {
    open_into("F");
    trans_lvl = 4;
    sql_files_fake::filelock_refusals = 3;
    ASSERT_EQ(0, TF_Select(f));
    EXPECT_EQ(3, waits);
    EXPECT_EQ(1u, sql_files_fake::filelocks.size());
    _CP_clearselect(f->select_list);
}

TEST_F(FileLayer, TheCatalogLookupComparesTheWholeNameAndAccount) {
    sql_files_fake::indexes["SQL,TABLES,|a1"] = {{"T;AB;F", "id-ab"}};
    CPSTR file = _CP_mkstr("SQL,TABLES,"), ex = _CP_mkstr("a1");
    ASSERT_EQ(0, _CP_root(file, ex, &TF_Layer()->CatalogIndexHandler));
    CPSTR id = TF_SearchCatalog("A", "F", "T");
    EXPECT_EQ(_CP_str_null, id) << "T;AB;F is no entry of T in account A";
    sql_files_fake::indexes["SQL,TABLES,|a1"]["T;A;F"] = "id-a";
    id = TF_SearchCatalog("A", "F", "T");
    EXPECT_EQ("id-a", text(id));
    _CP_str_full_free(&id);
    // Without the index and without the catalog's file the catalog is not usable.
    TF_Layer()->CatalogIndexHandler = -1;
    EXPECT_EQ(_CP_str_null, TF_SearchCatalog("A", "F", "T"));
    EXPECT_EQ(MSG_CATALOG, errorc);
    _CP_str_free(file);
    _CP_str_free(ex);
}

TEST_F(FileLayer, WithoutItsIndexTheCatalogIsSearchedByItemId) {
    open_into("SQL,TABLES,");
    data("SQL,TABLES,")["T;A"] = "T\xFE" "A\xFE" "F";
    TF_Layer()->CatalogTeskFile = f;
    CPSTR id = TF_SearchCatalog("A", "F", "T");
    EXPECT_EQ("T;A", text(id));
    _CP_str_full_free(&id);
    EXPECT_EQ(_CP_str_null, TF_SearchCatalog("AB", "F", "T"));
    EXPECT_EQ(0, errorc);
    TF_Layer()->CatalogTeskFile = nullptr;
}

TEST_F(FileLayer, FileCommandsRefuseNamesThatWouldChangeTheCommand) {
    for (const char* bad : {"", "A B", "A;DELETE-FILE X", "A\xFE", "(R", "A,B", "A\"", "A\n"}) {
        EXPECT_EQ(0, TF_CreateF(nullptr, bad, 1, 11)) << bad;
        EXPECT_EQ(0, TF_DeleteF(nullptr, bad)) << bad;
    }
    EXPECT_TRUE(sql_files_fake::commands.empty());
    EXPECT_EQ(1, TF_CreateF(nullptr, "ORDERS.2026", 1, 11));
    EXPECT_EQ(1, TF_DeleteF(nullptr, "ORDERS.2026"));
    EXPECT_EQ((std::vector<std::string>{"CREATE-FILE ORDERS.2026 1 11", "DELETE-FILE ORDERS.2026"}),
              sql_files_fake::commands);
}

// ---- the item cache ----

class ItemCache : public FileLayer {};

TEST_F(ItemCache, ASecondReadOfAnItemIsAnsweredFromTheCache) {
    open_into("F");
    data("F")["K"] = "body";
    data("F")["01"] = "zero-one";
    data("F")["1"] = "one";
    ASSERT_EQ(0, _CP_cache_activate());
    CPSTR id = _CP_mkstr("K"), item = _CP_str_null;
    int reads = sql_fake::reads;
    EXPECT_EQ(0, SQL_CP_read(1, &item, f->DataHandle, id, nullptr));
    EXPECT_EQ(0, SQL_CP_read(1, &item, f->DataHandle, id, nullptr));
    EXPECT_EQ("body", text(item));
    EXPECT_EQ(reads + 1, sql_fake::reads);
    // Ids are compared byte for byte: 01 and 1 are two items.
    CPSTR a = _CP_mkstr("01"), b = _CP_mkstr("1");
    SQL_CP_read(1, &item, f->DataHandle, a, nullptr);
    SQL_CP_read(1, &item, f->DataHandle, b, nullptr);
    EXPECT_EQ("one", text(item));
    // The same id in the dictionary level is another element.
    SQL_CP_read(1, &item, f->DictHandle, id, nullptr);
    EXPECT_EQ(3, CacheStats().elements);
    // Missing items are not cached.
    CPSTR missing = _CP_mkstr("none");
    EXPECT_EQ(-1, SQL_CP_read(1, &item, f->DataHandle, missing, nullptr));
    EXPECT_EQ(3, CacheStats().elements);
    for (CPSTR s : {id, item, a, b, missing}) _CP_str_free(s);
}

TEST_F(ItemCache, ALockingReadGoesToTheRunTimeEvenWhenTheItemIsCached) {
    open_into("F");
    data("F")["K"] = "old";
    ASSERT_EQ(0, _CP_cache_activate());
    CPSTR id = _CP_mkstr("K"), item = _CP_str_null;
    SQL_CP_read(1, &item, f->DataHandle, id, nullptr);
    data("F")["K"] = "new";  // changed by another process
    sql_fake::trans_level = 1;
    trans_lvl = 3;
    int reads = sql_fake::reads;
    EXPECT_EQ(1, TF_Read(f, &item, id, 1));
    EXPECT_EQ(reads + 1, sql_fake::reads);
    EXPECT_EQ(3, sql_fake::read_kinds.back()) << "the item lock is taken";
    EXPECT_EQ("new", text(item));
    // The plain read after it sees the refreshed copy.
    EXPECT_EQ(0, SQL_CP_read(1, &item, f->DataHandle, id, nullptr));
    EXPECT_EQ("new", text(item));
    // An item another process holds is waited for, not answered from the cache.
    sql_fake::locked.insert("F,data/K");
    unlock_after_key = "F,data/K";
    unlock_after = 2;
    EXPECT_EQ(1, TF_Read(f, &item, id, 1));
    EXPECT_EQ(2, waits);
    _CP_str_free(id);
    _CP_str_free(item);
}

TEST_F(ItemCache, AWriteSwitchesTheCacheOffForTheRestOfTheStatement) {
    open_into("F");
    data("F")["K"] = "old";
    ASSERT_EQ(0, _CP_cache_activate());
    CPSTR id = _CP_mkstr("K"), item = _CP_str_null;
    SQL_CP_read(1, &item, f->DataHandle, id, nullptr);
    f->ItemId = _CP_mkstr("K");
    f->NewBody = _CP_mkstr("new");
    f->Updated = 1;
    TF_Update(f);
    EXPECT_EQ(0, CacheStats().active);
    EXPECT_EQ(1, TF_Read(f, &item, id, 1));
    EXPECT_EQ("new", text(item));
    // Activation empties it.
    ASSERT_EQ(0, _CP_cache_activate());
    EXPECT_EQ(0, CacheStats().elements);
    _CP_str_free(id);
    _CP_str_free(item);
}

// Fills the cache with 500 items and makes `hits` of 1000 lookups hit.
void fill(TTeskFile* f, std::map<std::string, std::string>& items, int hits) {
    CPSTR item = _CP_str_null;
    for (int i = 0; i < CACHE_MAX_ELEMENTS; i++) items["I" + std::to_string(i)] = "x";
    items["NEXT"] = "y";
    for (int i = 0; i < 1000; i++) {
        std::string id = "I" + std::to_string(i < hits ? 0 : i - hits < CACHE_MAX_ELEMENTS ? i - hits : 0);
        if (i >= hits && i - hits >= CACHE_MAX_ELEMENTS) id = "MISS" + std::to_string(i);
        CPSTR s = _CP_mkstr(id.c_str());
        SQL_CP_read(1, &item, f->DataHandle, s, nullptr);
        _CP_str_free(s);
    }
    _CP_str_full_free(&item);
}

TEST_F(ItemCache, AFullCacheEvictsWhileAFifthOfLookupsHitAndSwitchesOffBelow) {
    open_into("F");
    struct {
        int hits;
        int active;
        long elements;
    } rows[] = {{300, 1, CACHE_MAX_ELEMENTS}, {100, 0, CACHE_MAX_ELEMENTS}};
    for (auto& r : rows) {
        _CP_cache_deactivate();  // so that activation empties it (-1 while it was never made)
        ASSERT_EQ(0, _CP_cache_activate());
        fill(f, data("F"), r.hits);
        TCacheStats s = CacheStats();
        ASSERT_EQ(CACHE_MAX_ELEMENTS, s.elements);
        ASSERT_EQ(1000, s.hits + s.misses) << r.hits;
        CPSTR id = _CP_mkstr("NEXT"), item = _CP_str_null;
        SQL_CP_read(1, &item, f->DataHandle, id, nullptr);
        EXPECT_EQ(r.active, CacheStats().active) << r.hits;
        EXPECT_EQ(r.elements, CacheStats().elements) << r.hits;
        if (r.active) {
            int reads = sql_fake::reads;
            SQL_CP_read(1, &item, f->DataHandle, id, nullptr);
            EXPECT_EQ(reads, sql_fake::reads) << "the new item was stored";
        }
        _CP_str_free(id);
        _CP_str_full_free(&item);
    }
}

TEST_F(ItemCache, TheHashOfAnIdIsStable) {
    EXPECT_EQ(0u, CacheHashIndex("", 0));
    EXPECT_EQ((unsigned)('A' % CACHE_BUCKETS), CacheHashIndex("A", 1));
    EXPECT_EQ((unsigned)((('A' << 4) + 'B') % CACHE_BUCKETS), CacheHashIndex("AB", 2));
    EXPECT_LT(CacheHashIndex("\xFE\xFD\xFC long id with marks", 22), (unsigned)CACHE_BUCKETS);
}

}  // namespace
