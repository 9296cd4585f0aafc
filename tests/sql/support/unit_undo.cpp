// The engine's undo journal: a rollback puts back every item the engine wrote, deleted or made
// since the last commit (latest change first); a commit keeps them.
#include <cstdlib>
#include <string>

#include "fakes/sql_files_fake.h"
#include "sql/files/sqlfile.h"
#include "sql/support/undo.h"
#include "sql/sql_fixture.h"

namespace {

class Undo : public SqlTest {
protected:
    void SetUp() override {
        SqlTest::SetUp();
        sql_files_fake::reset();
        sql_fake::files["T,data"] = {{"A", "old a"}, {"B", "old b"}};
        CPSTR level = _CP_mkstr("data"), name = _CP_mkstr("T");
        _CP_open(&handle, level, name);
        _CP_str_free(level);
        _CP_str_free(name);
        f = (TTeskFile*)calloc(1, sizeof(TTeskFile));
        f->DataHandle = handle;
    }
    void TearDown() override {
        TF_JournalClear();
        _CP_str_full_free(&f->ItemId);
        free(f);
        _CP_close(handle);
        SqlTest::TearDown();
    }
    // Writes (or, with a null text, deletes) an item through the table's write-back.
    void change(const char* id, const char* text) {
        _CP_str_full_free(&f->ItemId);
        f->ItemId = _CP_mkstr(id);
        f->NewBody = text ? _CP_mkstr(text) : nullptr;
        f->Updated = 1;
        TF_Update(f);
    }
    std::map<std::string, std::string>& items() { return sql_fake::files["T,data"]; }
    int handle = -1;
    TTeskFile* f = nullptr;
};

TEST_F(Undo, RollbackPutsBackWhatTheEngineChanged) {
    change("A", "new a");
    change("A", "newer a");
    change("B", nullptr);
    change("C", "made c");
    EXPECT_EQ("newer a", items()["A"]);
    EXPECT_EQ(0u, items().count("B"));
    _pSQL_rollback();
    EXPECT_EQ("old a", items()["A"]);
    EXPECT_EQ("old b", items()["B"]);
    EXPECT_EQ(0u, items().count("C")) << "an item the statement made is gone again";
    EXPECT_EQ(2u, items().size());
}

TEST_F(Undo, CommitKeepsTheChanges) {
    change("A", "new a");
    EXPECT_GT(_pSQL_commit(), 0);
    _pSQL_rollback();
    EXPECT_EQ("new a", items()["A"]);

    sql_fake::commit_result = -1;
    change("B", "new b");
    EXPECT_LE(_pSQL_commit(), 0);
    _pSQL_rollback();
    EXPECT_EQ("old b", items()["B"]) << "a commit that failed keeps nothing";
}

// Enough kept items to fill several of the journal's chunks, with texts of every length up to one
// larger than a whole chunk and ids of odd lengths, so that records lie across every boundary.
TEST_F(Undo, RollbackPutsBackManyItemsOfEveryLength) {
    const int n = 6000;
    const std::string big(2 * 1024 * 1024 + 7, 'x');
    auto id_of = [](int i) { return "I" + std::to_string(i) + std::string((size_t)(i % 5), 'z'); };
    auto old_of = [&](int i) { return i == n / 2 ? big : std::string((size_t)(i % 97), char('a' + i % 26)); };
    for (int i = 0; i < n; i++) items()[id_of(i)] = old_of(i);
    for (int round = 0; round < 2; round++) {
        for (int i = 0; i < n; i++) {
            _CP_str_full_free(&f->ItemBody);
            f->ItemBody = _CP_mkstrl(old_of(i).data(), (int)old_of(i).size());
            f->BodyLocked = 1;  // the text in hand is kept as the item's text before the write
            change(id_of(i).c_str(), i % 3 == 0 ? nullptr : "new");
        }
        f->BodyLocked = 0;
        _CP_str_full_free(&f->ItemBody);
        if (round == 0) {
            _pSQL_rollback();
            for (int i = 0; i < n; i++) ASSERT_EQ(old_of(i), items()[id_of(i)]) << id_of(i);
        } else {
            EXPECT_GT(_pSQL_commit(), 0);
            _pSQL_rollback();
            EXPECT_EQ(0u, items().count(id_of(0))) << "a commit keeps the deletes";
            EXPECT_EQ("new", items()[id_of(1)]);
        }
    }
}

}  // namespace
