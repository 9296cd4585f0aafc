// The engine's undo journal: a rollback puts back every item the engine wrote, deleted or made
// since the last commit (latest change first); a commit keeps them.
#include <cstdlib>
#include <string>

#include "fakes/sql_files_fake.h"
#include "sql/sqlfile.h"
#include "sql/undo.h"
#include "sql_fixture.h"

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

}  // namespace
