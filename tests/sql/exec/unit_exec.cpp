// The executor over the stand-in database: single-table reads with WHERE, aggregates (over no rows
// too), grouping with HAVING, ordering, DISTINCT, joins, UNION, subqueries (EXISTS, IN, scalar,
// ANY and ALL, correlated or not), rows from multivalued attributes, LIKE and null logic, the ODBC
// scalar functions, cursors, and index-driven reads that answer as the full read does.
#include <algorithm>

#include "sql/exec_fixture.h"
#include "sql/files/itemcache.h"

using namespace exec_test;

namespace {

// Employees with a multivalued PHONES attribute and departments.
void company(const std::string& emp_indexes = "", const std::string& dept_indexes = "") {
    table("EMP",
          {{"ID", column(0)},
           {"NAME", column(1)},
           {"DEPT", column(2)},
           {"SAL", column(3, "MR0", "R")},
           {"PHONES", column(4, "", "L", "C")},
           {"NOTE", column(5)},
           {"DELTA", column(6, "MR0", "R")}},
          emp_indexes, "NAME DEPT SAL",
          {{"1", "ANN" + AM + "D1" + AM + "1000" + AM + "111" + VM + "112" + AM + "Hi  " + AM + "16"},
           {"2", "BOB" + AM + "D2" + AM + "2000" + AM + "" + AM + "" + AM + "-4"},
           {"3", "CID" + AM + "D1" + AM + "" + AM + "333"},
           {"4", "DAN" + AM + "D3" + AM + "1500"}});
    table("DEPT", {{"ID", column(0)}, {"NAME", column(1)}, {"CITY", column(2)}}, dept_indexes, "NAME CITY",
          {{"D1", "SALES" + AM + "PARIS"}, {"D2", "LAB" + AM + "ROME"}, {"D9", "EMPTY" + AM + "OSLO"}});
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

class Exec : public ExecTest {
protected:
    void SetUp() override {
        ExecTest::SetUp();
        company();
    }
    // The rows of a statement that must succeed, in the order given.
    std::vector<std::string> rows(const std::string& sql, bool with_cursor = false) {
        std::vector<std::string> r;
        int rc = run(sql, r, with_cursor);
        EXPECT_EQ(rc, 0) << sql << " argerr=" << (argerr ? argerr : "");
        return r;
    }
};

using Lines = std::vector<std::string>;

TEST_F(Exec, SingleTableWhere) {
    EXPECT_EQ(sorted(rows("SELECT NAME FROM EMP WHERE DEPT = 'D1'")), (Lines{"ANN", "CID"}));
    EXPECT_EQ(sorted(rows("SELECT NAME, SAL FROM EMP WHERE SAL > 1200")), (Lines{"BOB|2000", "DAN|1500"}));
    EXPECT_EQ(sorted(rows("SELECT ID FROM EMP WHERE SAL >= 1000 AND DEPT <> 'D2'")), (Lines{"1", "4"}));
    EXPECT_EQ(sorted(rows("SELECT NAME FROM EMP WHERE DEPT = 'D3' OR SAL < 1200")), (Lines{"ANN", "DAN"}));
    EXPECT_EQ(rows("SELECT NAME FROM EMP WHERE DEPT = 'NONE'"), Lines{});
    EXPECT_EQ(sorted(rows("SELECT NAME FROM EMP WHERE SAL IS NULL")), (Lines{"CID"}));
    EXPECT_EQ(sorted(rows("SELECT NAME FROM EMP WHERE NOT (SAL > 1200)")), (Lines{"ANN"}));
}

// Key terms read items by their ids: two terms that give one id read its item once, in the order
// of the terms, and every run starts afresh.
TEST_F(Exec, RepeatedKeyTermsReadTheirItemOnce) {
    EXPECT_EQ(rows("SELECT NAME FROM EMP WHERE ID = '1' OR ID = '1' OR ID = '1'"), (Lines{"ANN"}));
    EXPECT_EQ(sorted(rows("SELECT NAME FROM EMP WHERE ID = '1' OR ID = '2' OR ID = '1'")), (Lines{"ANN", "BOB"}));
    EXPECT_EQ(sorted(rows("SELECT NAME FROM EMP WHERE ID IN ('2', '2', '9')")), (Lines{"BOB"}));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM EMP WHERE ID = '4' OR ID = '4'"), (Lines{"1"}));
}

TEST_F(Exec, NullLogicAndArithmetic) {
    // SAL + 1 is null for CID; a null comparison is not true, and NOT of it is not true either
    EXPECT_EQ(sorted(rows("SELECT NAME, SAL + 1 FROM EMP WHERE DEPT = 'D1'")), (Lines{"ANN|1001", "CID|NULL"}));
    EXPECT_EQ(sorted(rows("SELECT NAME FROM EMP WHERE SAL > 0 OR DEPT = 'D1'")), (Lines{"ANN", "BOB", "CID", "DAN"}));
    EXPECT_EQ(sorted(rows("SELECT NAME FROM EMP WHERE SAL > 0 AND DEPT = 'D1'")), (Lines{"ANN"}));
    EXPECT_EQ(sorted(rows("SELECT NAME FROM EMP WHERE NOT (SAL > 0)")), Lines{});
    EXPECT_EQ(sorted(rows("SELECT SAL * 2 - 100, SAL / 4 FROM EMP WHERE ID = '2'")), (Lines{"3900|500"}));
}

TEST_F(Exec, Like) {
    EXPECT_EQ(sorted(rows("SELECT NAME FROM EMP WHERE NAME LIKE 'a%'")), (Lines{"ANN"}));
    EXPECT_EQ(sorted(rows("SELECT NAME FROM EMP WHERE NAME LIKE '_O_'")), (Lines{"BOB"}));
    EXPECT_EQ(sorted(rows("SELECT NAME FROM EMP WHERE NAME LIKE '%N'")), (Lines{"ANN", "DAN"}));
    EXPECT_TRUE(IsStrLikePattern("a_c", "a!_c", '!'));
    EXPECT_FALSE(IsStrLikePattern("abc", "a!_c", '!'));
    EXPECT_TRUE(IsStrLikePattern("abc", "%%C", 0));
    EXPECT_FALSE(IsStrLikePattern("ab", "a_c", 0));
    EXPECT_FALSE(IsStrLikePattern(nullptr, "%", 0));
}

TEST_F(Exec, Aggregates) {
    EXPECT_EQ(rows("SELECT COUNT(*), COUNT(SAL), SUM(SAL), AVG(SAL), MIN(SAL), MAX(SAL) FROM EMP"),
              (Lines{"4|3|4500|1500|1000|2000"}));
    // over no rows: one row, the count 0 and the others null
    EXPECT_EQ(rows("SELECT COUNT(*), SUM(SAL), MAX(SAL), AVG(SAL) FROM EMP WHERE DEPT = 'NONE'"),
              (Lines{"0|NULL|NULL|NULL"}));
    EXPECT_EQ(rows("SELECT COUNT(DISTINCT DEPT), SUM(DISTINCT SAL) FROM EMP"), (Lines{"3|4500"}));
    // a group whose values are all null sums to null
    EXPECT_EQ(rows("SELECT SUM(SAL), COUNT(SAL) FROM EMP WHERE ID = '3'"), (Lines{"NULL|0"}));
}

TEST_F(Exec, GroupingHavingOrder) {
    EXPECT_EQ(rows("SELECT DEPT, COUNT(*), SUM(SAL) FROM EMP GROUP BY DEPT"),
              (Lines{"D1|2|1000", "D2|1|2000", "D3|1|1500"}));
    EXPECT_EQ(rows("SELECT DEPT, COUNT(*) FROM EMP GROUP BY DEPT HAVING COUNT(*) > 1"), (Lines{"D1|2"}));
    EXPECT_EQ(rows("SELECT NAME, SAL FROM EMP WHERE SAL > 0 ORDER BY SAL DESC"),
              (Lines{"BOB|2000", "DAN|1500", "ANN|1000"}));
    EXPECT_EQ(rows("SELECT NAME FROM EMP ORDER BY NAME"), (Lines{"ANN", "BOB", "CID", "DAN"}));
    EXPECT_EQ(rows("SELECT DISTINCT DEPT FROM EMP"), (Lines{"D1", "D2", "D3"}));
}

TEST_F(Exec, Joins) {
    EXPECT_EQ(sorted(rows("SELECT E.NAME, D.CITY FROM EMP E, DEPT D WHERE E.DEPT = D.ID")),
              (Lines{"ANN|PARIS", "BOB|ROME", "CID|PARIS"}));
    EXPECT_EQ(rows("SELECT D.NAME, COUNT(*) FROM EMP E, DEPT D WHERE E.DEPT = D.ID GROUP BY D.NAME"),
              (Lines{"LAB|1", "SALES|2"}));
}

// Two tables joined by equalities no key or index serves: repeated values, nulls, numbers written
// two ways, texts and a multivalued column.
void unindexed_pair() {
    table("OT", {{"ID", column(0)}, {"K", column(1, "MR0", "R")}, {"T", column(2)}}, "", "K T",
          {{"1", "1" + AM + "a"}, {"2", "2" + AM + "b"}, {"3", "" + AM + "a"}, {"4", "2" + AM + "zz"}, {"5", "7" + AM + ""}});
    table("IT", {{"ID", column(0)}, {"K", column(1, "MR0", "R")}, {"T", column(2)}, {"MV", column(3, "", "L", "C")}}, "",
          "K T MV",
          {{"1", "2" + AM + "a" + AM + "a" + VM + "b" + VM + "a"},
           {"2", "01" + AM + "b" + AM + "b"},
           {"3", "" + AM + "" + AM + ""},
           {"4", "2" + AM + "zz" + AM + "zz" + VM + "zz"},
           {"5", "9" + AM + "a"},
           {"6", "1" + AM + "" + AM + "q" + VM + "a"}});
}

// An equality join that no key or index serves reads its inner table whole once in a run and then
// only the items whose joined value matches (a transient index made by that first walk): the rows
// are those the whole walks give (here against the same joins written so that no index can serve
// them), and the inner table's groups are read once.
TEST_F(Exec, UnindexedEqualityJoinsReadTheInnerTableOnce) {
    unindexed_pair();
    ASSERT_EQ(_CP_cache_activate(), 0);
    const struct {
        const char* indexed;
        const char* walked;
    } cases[] = {
        {"SELECT OT.ID, IT.ID FROM OT, IT WHERE OT.K = IT.K", "SELECT OT.ID, IT.ID FROM OT, IT WHERE OT.K = IT.K + 0"},
        {"SELECT OT.ID, IT.ID FROM OT, IT WHERE IT.T = OT.T", "SELECT OT.ID, IT.ID FROM OT, IT WHERE IT.T || '' = OT.T"},
        {"SELECT OT.ID, IT.ID, IT.MV FROM OT, IT WHERE OT.T = IT.MV",
         "SELECT OT.ID, IT.ID, IT.MV FROM OT, IT WHERE OT.T = IT.MV || ''"},
        {"SELECT OT.ID, COUNT(*) FROM OT, IT WHERE OT.K = IT.K AND IT.T <> 'zz' GROUP BY OT.ID",
         "SELECT OT.ID, COUNT(*) FROM OT, IT WHERE OT.K = IT.K + 0 AND IT.T <> 'zz' GROUP BY OT.ID"},
        {"SELECT COUNT(*) FROM OT, IT WHERE OT.K = IT.K AND OT.T = IT.T",
         "SELECT COUNT(*) FROM OT, IT WHERE OT.K = IT.K + 0 AND OT.T = IT.T || ''"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(_CP_cache_activate(), 0);
        const Lines indexed = sorted(rows(c.indexed)), walked = sorted(rows(c.walked));
        EXPECT_FALSE(walked.empty()) << c.walked;
        EXPECT_EQ(indexed, walked) << c.indexed;
    }
    EXPECT_EQ(sorted(rows("SELECT OT.ID, IT.ID FROM OT, IT WHERE OT.K = IT.K")),
              (Lines{"1|2", "1|6", "2|1", "2|4", "4|1", "4|4"}));
    // the inner table's groups are read by its first walk only, where whole walks read them twice
    // (the second walk keeps them for the later ones); each statement is run once before it is
    // counted, so that both count alike whatever translation reads
    sql_files_fake::walk_groups = 3;
    const auto groups_read = [&](const char* sql) {
        for (int run = 0; run < 2; run++) {
            sql_files_fake::groups_read.clear();
            EXPECT_EQ(_CP_cache_activate(), 0);
            EXPECT_EQ(rows(sql), (Lines{"6"})) << sql;
        }
        return sql_files_fake::groups_read.size();
    };
    const size_t indexed = groups_read("SELECT COUNT(*) FROM OT, IT WHERE OT.K = IT.K");
    const size_t walked = groups_read("SELECT COUNT(*) FROM OT, IT WHERE OT.K = IT.K + 0");
    EXPECT_LT(indexed, walked);
    _CP_cache_deactivate();
}

TEST_F(Exec, Union) {
    EXPECT_EQ(rows("SELECT DEPT FROM EMP UNION SELECT ID FROM DEPT"), (Lines{"D1", "D2", "D3", "D9"}));
    EXPECT_EQ(sorted(rows("SELECT DEPT FROM EMP WHERE ID = '1' UNION ALL SELECT ID FROM DEPT WHERE ID = 'D1'")),
              (Lines{"D1", "D1"}));
    // through a cursor nothing streams: UNION ALL keeps both equal lines
    EXPECT_EQ(sorted(rows("SELECT DEPT FROM EMP WHERE ID = '1' UNION ALL SELECT ID FROM DEPT WHERE ID = 'D1'", true)),
              (Lines{"D1", "D1"}));
}

TEST_F(Exec, Subqueries) {
    EXPECT_EQ(sorted(rows("SELECT NAME FROM DEPT WHERE EXISTS (SELECT * FROM EMP WHERE EMP.DEPT = DEPT.ID)")),
              (Lines{"LAB", "SALES"}));
    EXPECT_EQ(sorted(rows("SELECT NAME FROM EMP WHERE DEPT IN (SELECT ID FROM DEPT)")), (Lines{"ANN", "BOB", "CID"}));
    EXPECT_EQ(sorted(rows("SELECT NAME FROM EMP WHERE DEPT IN ('D2', 'D3')")), (Lines{"BOB", "DAN"}));
    EXPECT_EQ(sorted(rows("SELECT NAME FROM EMP WHERE SAL = (SELECT MAX(SAL) FROM EMP)")), (Lines{"BOB"}));
    // a scalar subquery without a row is null: the comparison holds for no row
    EXPECT_EQ(rows("SELECT NAME FROM EMP WHERE SAL = (SELECT SAL FROM EMP WHERE ID = 'NONE')"), Lines{});
    EXPECT_EQ(sorted(rows("SELECT NAME FROM EMP WHERE SAL > ALL (SELECT SAL FROM EMP WHERE DEPT = 'D1')")),
              Lines{});  // CID's null makes > ALL unknown
    EXPECT_EQ(sorted(rows("SELECT NAME FROM EMP WHERE SAL > ALL (SELECT SAL FROM EMP WHERE ID = '1')")),
              (Lines{"BOB", "DAN"}));
    // over no row ALL holds, but for a known left value only
    EXPECT_EQ(sorted(rows("SELECT NAME FROM EMP WHERE SAL > ALL (SELECT SAL FROM EMP WHERE ID = 'NONE')")),
              (Lines{"ANN", "BOB", "DAN"}));
    EXPECT_EQ(sorted(rows("SELECT NAME FROM EMP WHERE SAL < ANY (SELECT SAL FROM EMP WHERE DEPT = 'D2')")),
              (Lines{"ANN", "DAN"}));
    // correlated ANY: a department whose employee earns more than 1200
    EXPECT_EQ(sorted(rows("SELECT NAME FROM DEPT WHERE 1200 < ANY (SELECT SAL FROM EMP WHERE EMP.DEPT = DEPT.ID)")),
              (Lines{"LAB"}));
}

TEST_F(Exec, ScalarSubqueryWithTwoRowsFails) {
    std::vector<std::string> r;
    EXPECT_EQ(run("SELECT NAME FROM EMP WHERE SAL = (SELECT SAL FROM EMP)", r), 110);
}

// A step that fails while a tree runs (here a cell that is no number) returns with its message,
// and the run leaves with it at once: the failing row and the rows after it never reach the sink,
// and the message is the step's.
TEST_F(Exec, AStepThatFailsEndsTheRunBeforeItsRowIsPassedOn) {
    std::vector<std::string> r;
    // item 0 is read first
    sql_fake::files["EMP,data"]["0"] = "ZOE" + AM + "D1" + AM + "lots";
    EXPECT_EQ(run("SELECT NAME, SAL FROM EMP", r), 109);
    EXPECT_EQ(r, Lines{});
    EXPECT_EQ(RunTimeActive, 0);
    // the next statement runs as usual
    sql_fake::files["EMP,data"].erase("0");
    EXPECT_EQ(sorted(rows("SELECT NAME FROM EMP WHERE DEPT = 'D1'")), (Lines{"ANN", "CID"}));
}

// A statement refused while a row's columns are evaluated (here a text that is no number added to
// a number, in a row and in a group's row) leaves through the recovery point with the row's result line half formed: the
// level's release frees it (the sanitizer build's leak checker fails the run otherwise), and the
// statement after it runs as usual.
TEST_F(Exec, ARowRefusedWhileItsColumnsAreEvaluatedLosesNoLine) {
    std::vector<std::string> r;
    EXPECT_EQ(run("SELECT NAME, NOTE + 1 FROM EMP", r), 109);
    EXPECT_EQ(r, Lines{});
    EXPECT_EQ(run("SELECT NOTE, COUNT(*), NOTE + 1 FROM EMP GROUP BY NOTE", r), 109);
    EXPECT_EQ(RunTimeActive, 0);
    EXPECT_EQ(sorted(rows("SELECT NAME FROM EMP WHERE DEPT = 'D1'")), (Lines{"ANN", "CID"}));
}

TEST_F(Exec, MultivaluedRows) {
    EXPECT_EQ(sorted(rows("SELECT NAME, PHONES FROM EMP")), (Lines{"ANN|111", "ANN|112", "CID|333"}));
    EXPECT_EQ(sorted(rows("SELECT NAME FROM EMP WHERE PHONES = '112'")), (Lines{"ANN"}));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM EMP WHERE PHONES LIKE '1%'"), (Lines{"2"}));
}

// Columns taken in any order, twice, and past an item's last attribute; numbers compared either
// way round, with nulls on either side and with text constants.
TEST_F(Exec, ColumnsInAnyOrderAndNumberComparisons) {
    EXPECT_EQ(sorted(rows("SELECT DELTA, NAME, SAL, DEPT, DELTA FROM EMP")),
              (Lines{"-4|BOB|2000|D2|-4", "16|ANN|1000|D1|16", "NULL|CID|NULL|D1|NULL", "NULL|DAN|1500|D3|NULL"}));
    EXPECT_EQ(sorted(rows("SELECT NAME FROM EMP WHERE 1200 < SAL")), (Lines{"BOB", "DAN"}));
    EXPECT_EQ(sorted(rows("SELECT NAME FROM EMP WHERE SAL > '1200'")), (Lines{"BOB", "DAN"}));
    EXPECT_EQ(sorted(rows("SELECT NAME FROM EMP WHERE DELTA < SAL")), (Lines{"ANN", "BOB"}));
    EXPECT_EQ(sorted(rows("SELECT NAME FROM EMP WHERE NOT (SAL <= DELTA)")), (Lines{"ANN", "BOB"}));
    EXPECT_EQ(rows("SELECT COUNT(*), SUM(DELTA) FROM EMP WHERE SAL >= 1000"), (Lines{"3|12"}));
}

// Text columns of items whose lengths rise and fall from item to item keep each item's own text.
TEST_F(Exec, TextColumnsOfChangingLength) {
    std::map<std::string, std::string> items;
    Lines want;
    const size_t lengths[] = {0, 1, 300, 2, 5000, 64, 63, 65, 0, 7};
    for (size_t i = 0; i < sizeof lengths / sizeof lengths[0]; i++) {
        std::string id = std::to_string(100 + i), a(lengths[i], char('A' + i)), b(lengths[9 - i], char('a' + i));
        items[id] = a + AM + b;
        want.push_back(id + "|" + (a.empty() ? "NULL" : a) + "|" + (b.empty() ? "NULL" : b));
    }
    table("TXT", {{"ID", column(0)}, {"A", column(1)}, {"B", column(2)}}, "", "A B", items);
    EXPECT_EQ(sorted(rows("SELECT ID, A, B FROM TXT")), sorted(want));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM TXT WHERE B LIKE 'e%'"), (Lines{"1"}));
}

TEST_F(Exec, OdbcFunctions) {
    EXPECT_EQ(rows("SELECT {fn UCASE(NAME)}, {fn LENGTH(NAME)}, {fn LEFT(NAME, 2)} FROM EMP WHERE ID = '1'"),
              (Lines{"ANN|3|AN"}));
    EXPECT_EQ(rows("SELECT {fn SUBSTRING(NAME, 2, 3)}, {fn RTRIM(NOTE)}, {fn LCASE(NAME)} FROM EMP WHERE ID = '2'"),
              (Lines{"OB|NULL|bob"}));
    EXPECT_EQ(rows("SELECT {fn ABS(DELTA)}, {fn SIGN(DELTA)}, {fn FLOOR(SAL)} FROM EMP WHERE ID = '2'"),
              (Lines{"4|-1|2000"}));
    // no value: the root of a negative number, the length of a null text
    EXPECT_EQ(sorted(rows("SELECT ID, {fn SQRT(DELTA)}, {fn LENGTH(NOTE)} FROM EMP WHERE ID < '3'")),
              (Lines{"1|4|2", "2|NULL|NULL"}));
    TSingleValue r{}, in{};
    int null = 0;
    in.AsDouble = -4;
    ODBCScalarFunctions(&r, &in, IT_ARITH, nullptr, nullptr, IT_UNKNOWN, FN_SQRT, 0, &null);
    EXPECT_EQ(null, 1);
}

TEST_F(Exec, CursorKeepsRows) {
    EXPECT_EQ(sorted(rows("SELECT NAME FROM EMP WHERE DEPT = 'D1'", true)), (Lines{"ANN", "CID"}));
    EXPECT_EQ(cursor.NRows, 2);
    EXPECT_EQ(RunState.ResultRows, 2);
}

// A cursor that asks for rows in batches: the run stops after each batch and goes on from the next
// item when it is run again.
TEST_F(Exec, SuspendedSelectGoesOnWhereItStopped) {
    std::vector<std::string> r;
    release();
    inst = (TParserInstance*)calloc(1, sizeof(TParserInstance));
    ASSERT_EQ(0, ParseMain("SELECT NAME FROM EMP", ISQL_UNIX, inst));
    ASSERT_EQ(0, GenerateExecutableTrees(inst, 0));
    __SELECT_STATEMENT_node* top = (__SELECT_STATEMENT_node*)inst->StatementInstance[0]->MainExecNode;
    __GLOBAL_SELECT_node* g = (__GLOBAL_SELECT_node*)top->SubLevelNode;
    __SELECT_node* level = (__SELECT_node*)g->SubLevelNode;
    ASSERT_TRUE(level->CanSuspend);
    top->Cursor = &cursor;
    level->DoSuspend = 1;
    level->MaxRows = 2;
    level->MaxReads = 100;
    RunState.Output = nullptr;
    std::vector<unsigned long> batches;
    RunTimeActive = 1;
    ASSERT_EQ(0, setjmp(ErrorRecoveryPoint));
    void* done = nullptr;
    for (int i = 0; i < 10 && !done; i++) {
        done = TreeRuntime(top);
        batches.push_back(Table_Size(cursor.Results));
    }
    RunTimeActive = 0;
    ASSERT_TRUE(done);
    EXPECT_EQ(batches, (std::vector<unsigned long>{2, 4}));
    sink = &r;
    for (TListNode* n = cursor.Results->tbl.list->First; n; n = n->Next) collect_row((TSingleValue*)n->Info);
    EXPECT_EQ(sorted(r), (Lines{"ANN", "BOB", "CID", "DAN"}));
}

// A tree run again (a prepared statement) reads the tables again, its subqueries too.
TEST_F(Exec, TreeRunAgainComputesAfresh) {
    std::vector<std::string> r;
    ASSERT_EQ(0, run("SELECT NAME FROM EMP WHERE SAL = (SELECT MAX(SAL) FROM EMP)", r, true));
    EXPECT_EQ(r, (Lines{"BOB"}));
    sql_fake::files["EMP,data"]["5"] = "EVE" + AM + "D2" + AM + "9000";
    TNodePtr top = inst->StatementInstance[0]->MainExecNode;
    KillResultsTable(&cursor.Results, RunState.ResultsTableLineType, RunState.ResultsTableLineSize);
    RunTimeActive = 1;
    ASSERT_EQ(0, setjmp(ErrorRecoveryPoint));
    ASSERT_TRUE(TreeRuntime(top));
    RunTimeActive = 0;
    r.clear();
    sink = &r;
    for (TListNode* n = cursor.Results->tbl.list->First; n; n = n->Next) collect_row((TSingleValue*)n->Info);
    EXPECT_EQ(r, (Lines{"EVE"}));
}

TEST_F(Exec, UnionOrderedDescending) {
    EXPECT_EQ(rows("SELECT DEPT FROM EMP UNION SELECT ID FROM DEPT ORDER BY 1 DESC"), (Lines{"D9", "D3", "D2", "D1"}));
    EXPECT_EQ(rows("SELECT NAME FROM EMP WHERE ID < '3' UNION ALL SELECT NAME FROM DEPT ORDER BY 1 DESC"),
              (Lines{"SALES", "LAB", "EMPTY", "BOB", "ANN"}));
}

// The same statements through indexes on EMP.DEPT, EMP.PHONES and DEPT.CITY and by full reads.
TEST_F(Exec, IndexReadsAnswerAsFullReads) {
    const char* statements[] = {
        "SELECT NAME FROM EMP WHERE DEPT = 'D1'",
        "SELECT NAME FROM EMP WHERE DEPT = 'NONE'",
        "SELECT NAME FROM EMP WHERE DEPT > 'D1' AND DEPT <= 'D3'",
        "SELECT NAME FROM EMP WHERE DEPT >= 'D2'",
        "SELECT NAME FROM EMP WHERE DEPT < 'D2'",
        "SELECT NAME FROM EMP WHERE DEPT IN ('D1', 'D3', 'NONE')",
        "SELECT NAME FROM EMP WHERE DEPT = 'D1' AND SAL > 0",
        "SELECT NAME, PHONES FROM EMP WHERE PHONES > '100' AND PHONES < '200'",
        "SELECT NAME FROM EMP WHERE PHONES >= '111'",
        "SELECT E.NAME, D.NAME FROM EMP E, DEPT D WHERE E.DEPT = D.ID AND D.CITY = 'PARIS'",
        "SELECT COUNT(*) FROM EMP WHERE DEPT = 'D1' OR DEPT = 'D2'",
    };
    for (const char* sql : statements) {
        sql_fake::files.clear();
        company();
        Lines full = sorted(rows(sql));
        sql_fake::files.clear();
        company("IA2" + VM + "IA4", "IA2");
        index_of("EMP", 2);
        index_of("EMP", 4);
        index_of("DEPT", 2);
        Lines indexed = sorted(rows(sql));
        EXPECT_EQ(indexed, full) << sql;
    }
}

TEST(ExecIndexLists, SortedOnceAndMerged) {
    auto text = [](CPSTR s) { return s ? std::string(CPTEXT(s), (size_t)CPLEN(s)) : std::string("(null)"); };
    CPSTR a = _CP_mkstr(("3" + AM + "1" + AM + "2" + AM + "1").c_str());
    CPSTR b = _CP_mkstr(("2" + AM + "4" + AM + "2" + VM + "3").c_str());
    Q4SqlMergeList(&a, &b, INDEX_MERGE_INTERSECT);
    EXPECT_EQ(text(a), "2" + AM + "3");
    CPSTR c = _CP_mkstr(("9" + AM + "2").c_str());
    Q4SqlMergeList(&a, &c, INDEX_MERGE_UNION);
    EXPECT_EQ(text(a), "2" + AM + "3" + AM + "9");
    CPSTR none = nullptr;
    Q4SqlMergeList(&a, &none, INDEX_MERGE_INTERSECT);  // no list does not restrict
    EXPECT_EQ(text(a), "2" + AM + "3" + AM + "9");
    _CP_str_free(a);
}

}  // namespace
