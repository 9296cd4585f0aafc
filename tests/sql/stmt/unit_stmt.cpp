// The statement manager: the flags word, prepared texts by name, the syntax-error report and where
// it places the error, blob streams, and the end of a text (completion, commit failure, rollback).
#include <cstdlib>
#include <cstring>
#include <string>

#include "fakes/sql_files_fake.h"
#include "sql/support/caller.h"
#include "sql/stmt/report.h"
#include "sql/stmt/stmt.h"
#include "sql/sql_fixture.h"

namespace {

class Stmt : public SqlTest {
protected:
    void SetUp() override {
        SqlTest::SetUp();
        sql_files_fake::reset();
        SilenceFlag = 0;
    }
    void TearDown() override {
        KillParserInstanceList();
        FreeCursorList();
        SqlTest::TearDown();
    }
};

TEST_F(Stmt, FlagsWordIsDecoded) {
    // FLAG_CASING_ON says that the word carries a case setting, and FLAG_CASING is that setting;
    // without the first, the second is not consulted.
    GetFlags(FLAG_CASING_ON | FLAG_CASING);
    EXPECT_NE(0, CasingFlag);
    GetFlags(0);
    EXPECT_NE(0, CasingFlag) << "without bit 4 the case setting stays";
    GetFlags(FLAG_CASING_ON);
    EXPECT_EQ(0, CasingFlag) << "bit 4 without bit 5 turns it off";
    // The field holds the precision plus one, so that 0 can mean "not given": 4 sets 3.
    GetFlags(4 << FLAG_PRECISION_SHIFT);
    EXPECT_EQ(3, Precision);
    GetFlags(0);
    EXPECT_EQ(3, Precision) << "a zero field keeps the precision";
    GetFlags(FLAG_SILENCE | FLAG_NO_PAGING | FLAG_NO_HEADING | FLAG_NULL_AS_EMPTY);
    EXPECT_TRUE(SilenceFlag && NoPagingFlag && NoHeadingFlag && NullAsEmptyFlag);
    // These four have no such "given" bit, so each word sets them anew and a zero word clears
    // them.
    GetFlags(0);
    EXPECT_FALSE(SilenceFlag || NoPagingFlag || NoHeadingFlag || NullAsEmptyFlag);
}

TEST_F(Stmt, InstancesAreKeptByNameWithoutRegardToCase) {
    TParserInstance* a = AllocateStatement("Proc");
    EXPECT_EQ(a, LocateStatement("PROC"));
    // The same name in another case replaces the first instance, so "a" must not be used from here
    // on.
    TParserInstance* b = AllocateStatement("proc");
    EXPECT_NE(nullptr, b);
    EXPECT_EQ(b, StmtLayer()->InstanceList);
    EXPECT_EQ(nullptr, b->Next) << "the first one was replaced";
    EXPECT_EQ(-1, ExecuteStatement("proc")) << "an instance that was never translated runs nothing";
    EXPECT_EQ(-1, ExecuteStatement("other"));
    RemoveStatement("PROC");
    EXPECT_EQ(nullptr, StmtLayer()->InstanceList);
}

TEST_F(Stmt, SyntaxErrorPlaceCountsAttributesAndValues) {
    struct {
        const char* text;
        int p, a, v, pos;
    } cases[] = {
        {"SELECT FROM", 7, 1, 1, 7},
        {"SELECT *\xFE" "FROM T WHERE", 13, 2, 1, 4},
        {"A\xFE" "B\xFD" "CDE", 6, 2, 2, 2},
        {"", 0, 0, 0, 0},
    };
    // Offsets count from 0 and the marks take one place each. In the second case \xFE is at 8 and
    // "FROM" starts at 9, so offset 13 is position 4 of attribute 2. An empty text has no
    // attribute at all and gives zeros.
    for (auto& k : cases) {
        int a, v, pos;
        SyntaxErrorPlace(k.text, k.p, &a, &v, &pos);
        EXPECT_EQ(k.a, a) << k.text;
        EXPECT_EQ(k.v, v) << k.text;
        EXPECT_EQ(k.pos, pos) << k.text;
    }
}

TEST_F(Stmt, ASyntaxErrorIsReportedWithACaretAndKeepsTheInstance) {
    EXPECT_EQ(MSG_SYNTAX, ExecuteDirect("SELECT FROM WHERE", 0, "ISQL"));
    EXPECT_NE(std::string::npos, sql_fake::printed.find("^")) << sql_fake::printed;
    EXPECT_NE(std::string::npos, sql_fake::printed.find("Syntax error: attribute 1, value 1, position "))
        << sql_fake::printed;
    TParserInstance* inst = LocateStatement("isql");
    ASSERT_NE(nullptr, inst);
    EXPECT_EQ(ST_READY, inst->InstanceState);
    // The instance stays findable by name after the error but has nothing to run, so it answers -1
    // until it is removed.
    EXPECT_EQ(-1, ExecuteStatement("ISQL"));
    RemoveStatement("ISQL");
    EXPECT_EQ(nullptr, LocateStatement("ISQL"));

    sql_fake::printed.clear();
    EXPECT_EQ(MSG_SYNTAX, ExecuteDirect("SELECT FROM WHERE", FLAG_SILENCE, "ISQL"));
    EXPECT_EQ("", sql_fake::printed) << "the report is silenced with the rest";
}

TEST_F(Stmt, CommitFailureIsAFailureNotACompletion) {
    EXPECT_EQ(0, ExecuteDirect("COMMIT", 0, "ISQL"));
    ASSERT_FALSE(sql_fake::messages.empty());
    // A find result of 0 means that the message begins with this code.
    EXPECT_EQ(0u, sql_fake::messages.back().find("SQL508")) << sql_fake::messages.back();

    sql_fake::messages.clear();
    sql_fake::commit_result = -1;
    EXPECT_EQ(MSG_COMMIT_FAILED, ExecuteDirect("ROLLBACK", 0, "ISQL"))
        << "the text's own commit fails";
    ASSERT_FALSE(sql_fake::messages.empty());
    EXPECT_EQ(0u, sql_fake::messages.back().find("SQL070")) << sql_fake::messages.back();
    for (auto& m : sql_fake::messages) EXPECT_EQ(std::string::npos, m.find("SQL509")) << "no completion";

    sql_fake::messages.clear();
    sql_fake::trans_level = 5;  // a transaction of an outer program level
    EXPECT_EQ(70, ExecuteDirect("COMMIT", 0, "ISQL"));
}

TEST_F(Stmt, AFailedStatementRollsBackTheText) {
    // Cleared so that the last call recorded belongs to this text.
    sql_fake::trans_calls.clear();
    EXPECT_EQ(61, ExecuteDirect("SET TRANSACTION READ WRITE, ISOLATION LEVEL READ UNCOMMITTED", 0, "ISQL"));
    ASSERT_FALSE(sql_fake::trans_calls.empty());
    EXPECT_EQ("3,0", sql_fake::trans_calls.back()) << "rolled back";
    ASSERT_FALSE(sql_fake::messages.empty());
    EXPECT_EQ(0u, sql_fake::messages.back().find("SQL061"));
}

// A prepared text whose run fails keeps its name and runs again: its trees are freed at once and it
// is translated again when it next runs; a message left set from before is no failure of a run.
TEST_F(Stmt, APreparedTextRunsAgainAfterAFailedRun) {
    // The text translates without error and fails only when it runs, so preparing returns 0 and
    // each run 61.
    ASSERT_EQ(0, PrepareStatement("SET TRANSACTION READ WRITE, ISOLATION LEVEL READ UNCOMMITTED", 0, "P", nullptr, 0, 1));
    TParserInstance* inst = LocateStatement("P");
    ASSERT_NE(nullptr, inst);
    ASSERT_NE(nullptr, inst->StatementInstance[0]->StatementDescription);
    // The first run uses the trees made by preparing; the second and third find them freed and
    // have to translate the text again.
    for (int run = 0; run < 3; run++) {
        sql_fake::messages.clear();
        EXPECT_EQ(61, RunDirect("P")) << run;
        EXPECT_EQ(inst, LocateStatement("P"));
        EXPECT_EQ(ET_READY, inst->InstanceState);
        EXPECT_EQ(nullptr, inst->StatementInstance[0]->StatementDescription) << "freed with the failed run";
        ASSERT_FALSE(sql_fake::messages.empty());
        EXPECT_EQ(0u, sql_fake::messages.back().find("SQL061")) << sql_fake::messages.back();
    }
    ASSERT_EQ(0, PrepareStatement("COMMIT", 0, "C", nullptr, 0, 1));
    // An error left from earlier must neither fail this run nor outlive it. The argument is
    // allocated because it is released with free.
    errorc = 109;
    argerr = strdup("left over");
    EXPECT_EQ(0, RunDirect("C"));
    EXPECT_EQ(nullptr, argerr);
}

TEST_F(Stmt, BlobStreamsAreBoundedAndEntriesMustExist) {
    TParserInstance* inst = AllocateStatement("B");
    node_t* leaves[2];
    inst->FirstSyntaxNodeBank = new_bank();
    for (int i = 0; i < 2; i++) {
        leaves[i] = &inst->FirstSyntaxNodeBank->Nodes[inst->FirstSyntaxNodeBank->NodesNumber++];
        leaves[i]->typ = LF_BINARY_HEX;
        leaves[i]->id = strdup(i ? "??1" : "??0");
    }
    // An entry is a decimal count, a NUL, that many bytes and a closing bar. The stream contains
    // NULs, so its size is passed along with it.
    std::string stream = std::string("3") + '\0' + "abc" + '|' + "2" + '\0' + "xy" + '|';
    EXPECT_EQ(0, AttachBlobsToNodes(inst, stream.data(), (long)stream.size()));
    // The leaf receives count, NUL and bytes without the bar: 1 + 1 + 3 = 5 characters.
    EXPECT_EQ(std::string("3") + '\0' + "abc", std::string(leaves[0]->id, 5));
    EXPECT_EQ(std::string("2") + '\0' + "xy", std::string(leaves[1]->id, 4));

    free(leaves[1]->id);
    leaves[1]->id = strdup("??7");
    EXPECT_EQ(MSG_BAD_BLOB, AttachBlobsToNodes(inst, stream.data(), (long)stream.size()))
        << "a parameter naming an entry that does not exist";
    errorc = 0;
    std::string many;
    // Each of these entries is well formed, so their number alone is what gets them refused.
    for (int i = 0; i < MAX_BLOBS + 1; i++) many += std::string("1") + '\0' + "z" + '|';
    EXPECT_EQ(MSG_BAD_BLOB, AttachBlobsToNodes(inst, many.data(), (long)many.size())) << "more than 25 entries";
    errorc = 0;
    // Announces nine bytes where two follow; the attachment must stop at the given size.
    std::string cut = std::string("9") + '\0' + "ab";
    EXPECT_EQ(MSG_BAD_BLOB, AttachBlobsToNodes(inst, cut.data(), (long)cut.size())) << "a count past the end";
}

}  // namespace
