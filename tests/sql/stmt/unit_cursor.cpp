// Cursors and the fetcher: names, scrolling over a results list, forward-only release of passed
// rows, resuming a suspended SELECT when the rows at hand are used up, and the result accessors.
#include <cstdlib>
#include <cstring>
#include <string>

#include "sql/stmt/cursor.h"
#include "sql/exec/nodes.h"
#include "sql/sql_fixture.h"

namespace {

// Builds cursors by hand instead of running a SELECT: make() links a cursor into the statement
// layer, fills its results list with rows 1 to n and rewinds its fetcher, and the tests then move
// the fetcher and read the row's number back to see where it stands. A null name stands for the
// default cursor, which is how the accessors find the one under test. The last test puts a
// function of its own in the executor's run table, so that the fetcher's calls add rows to the
// same list. Tear-down frees the whole cursor list, so tests need not free what they make.
class Cursors : public SqlTest {
protected:
    void TearDown() override {
        FreeCursorList();
        SqlTest::TearDown();
    }
    // A cursor of two columns (a number, a text) holding rows 1..n, its fetcher rewound over them.
    TCursor* make(const char* name, int n, int forward_only = 0) {
        // A name already in use gives back the same cursor emptied, so the fields below are always
        // filled on a blank one.
        TCursor* c = Q4CreateCursor(name);
        c->NCols = 2;
        c->CTypes = (TType*)calloc(2, sizeof(TType));
        c->CTypes[0] = IT_ARITH;
        c->CTypes[1] = IT_LSTRING;
        c->SQLTypes = (TValueType*)calloc(2, sizeof(TValueType));
        c->SQLTypes[0].TypeId = ID_DECIMAL;
        c->SQLTypes[0].type_desc.num_type.precision = 9;
        c->SQLTypes[0].type_desc.num_type.scale = 2;
        c->SQLTypes[1].TypeId = ID_VARCHAR;
        c->SQLTypes[1].type_desc.char_type.width = 12;
        c->Titles = (char**)calloc(2, sizeof(char*));
        c->Titles[0] = strdup("N");
        c->Titles[1] = strdup("TEXT");
        c->Results = (TTable*)calloc(1, sizeof(TTable));
        Table_Init(c->Results, TT_LIST);
        for (int i = 1; i <= n; i++) add_row(c, i);
        // Set before Fetch_Init and must outlast it, since the forward-only test depends on the
        // flag being in force from the first move.
        c->Fetcher.bDisableExtFetch = forward_only;
        Fetch_Init(&c->Fetcher, c->Results);
        return c;
    }
    // Row i holds i + 0.14159 and the text "row<i>". The fraction shows what a scale does to a
    // number (row 1 is "1.14" at scale 2), while a cast to int still gives i.
    static void add_row(TCursor* c, int i) {
        TSingleValue* row = (TSingleValue*)calloc(2, sizeof(TSingleValue));
        row[0].AsDouble = i + 0.14159;
        row[1].AsCharPtr = strdup(("row" + std::to_string(i)).c_str());
        List_Insert(c->Results->tbl.list, row, nullptr);
    }
    // Returns 0 when the fetcher is on no row; rows count from 1, so 0 can't be mistaken for one.
    static int row_number(TCursor* c) {
        TSingleValue* r = Fetch_Get(&c->Fetcher);
        return r ? (int)r[0].AsDouble : 0;
    }
    static int next(TCursor* c) { return Fetch_Next(&c->Fetcher, c->NCols, c->CTypes); }
};

TEST_F(Cursors, NamesAreFoundWithoutRegardToCaseAndACursorIsReusedEmptied) {
    EXPECT_EQ(nullptr, LocateCursor(nullptr)) << "no default cursor before a SELECT";
    TCursor* a = make(nullptr, 2);
    EXPECT_EQ(a, LocateCursor(DefaultCursorName));
    TCursor* b = make("Orders", 3);
    EXPECT_EQ(b, LocateCursor("ORDERS"));
    // Asked for as "orders", the cursor keeps its address and its first spelling, but loses its
    // results and columns.
    EXPECT_EQ(b, Q4CreateCursor("orders")) << "an existing cursor is emptied and kept";
    EXPECT_STREQ("Orders", b->Name);
    EXPECT_EQ(nullptr, b->Results);
    EXPECT_EQ(0, b->NCols);
    // Renaming takes the cursor off the default name, so a lookup by null finds nothing again.
    NameCursor(a, "c1");
    EXPECT_EQ(a, LocateCursor("C1"));
    EXPECT_EQ(nullptr, LocateCursor(nullptr));
    // Freeing one of the two must leave the other as both head and end of the list.
    FreeCursor(a);
    EXPECT_EQ(b, StmtLayer()->CursorList);
    EXPECT_EQ(nullptr, b->Next);
}

TEST_F(Cursors, ScrollingOverThreeRows) {
    TCursor* c = make(nullptr, 3);
    for (int i = 1; i <= 3; i++) {
        ASSERT_EQ(1, next(c));
        EXPECT_EQ(i, row_number(c));
        EXPECT_EQ((unsigned long)i, c->Fetcher.CurrentPlace);
    }
    EXPECT_EQ(0, next(c)) << "past the last row";
    EXPECT_EQ(1, c->Fetcher.AfterLastFlag);
    EXPECT_EQ(0u, c->Fetcher.CurrentPlace);
    // Fetch_Prior answers the other way round from Fetch_Next: 0 means it is on a row, 1 that it
    // went before the first. Here it steps from past the end to row 3, and the place goes from 0
    // back to 3.
    EXPECT_EQ(0, Fetch_Prior(&c->Fetcher)) << "back on a row";
    EXPECT_EQ(3, row_number(c));
    EXPECT_EQ(3u, c->Fetcher.CurrentPlace);
    EXPECT_EQ(0, Fetch_Prior(&c->Fetcher));
    EXPECT_EQ(0, Fetch_Prior(&c->Fetcher));
    EXPECT_EQ(1, row_number(c));
    EXPECT_EQ(1, Fetch_Prior(&c->Fetcher)) << "before the first row";
    EXPECT_EQ(1, c->Fetcher.BeforeFirstFlag);
    EXPECT_EQ(1, next(c));
    EXPECT_EQ(1, row_number(c));

    // Fetch_Last and Fetch_First stop just outside the rows, not on the end row, so one more step
    // is needed to reach it.
    EXPECT_EQ(1, Fetch_Last(&c->Fetcher));
    EXPECT_EQ(0, Fetch_Prior(&c->Fetcher));
    EXPECT_EQ(3, row_number(c)) << "Fetch_Last then Fetch_Prior is on the last row";
    EXPECT_EQ(1, Fetch_First(&c->Fetcher));
    EXPECT_EQ(1, next(c));
    EXPECT_EQ(1, row_number(c)) << "Fetch_First then Fetch_Next is on the first row";
}

TEST_F(Cursors, AbsoluteAndRelativeMoves) {
    TCursor* c = make(nullptr, 5);
    struct {
        unsigned long from;
        long offset;
        int result;
        int row;  // 0: off the rows
    } cases[] = {
        {1, 2, 0, 3}, {4, 2, 1, 0}, {3, -2, 0, 1}, {2, -2, 1, 0}, {2, 0, 0, 2}, {5, 1, 1, 0},
    };
    for (auto& k : cases) {
        // The start is found anew each time, even when the case before left the fetcher off the
        // rows: 4 by 2 aims at row 6 of 5, and the next case must still reach row 3.
        ASSERT_EQ(1, Fetch_Absolute(&c->Fetcher, k.from));
        EXPECT_EQ((int)k.from, row_number(c));
        // As with Fetch_Prior, 0 means the move ended on a row.
        EXPECT_EQ(k.result, Fetch_Relative(&c->Fetcher, k.offset)) << k.from << " by " << k.offset;
        EXPECT_EQ(k.row, row_number(c)) << k.from << " by " << k.offset;
    }
    // A result of 1 does not prove there is a row: place 0 gives 1 but stands before the first
    // row, while place 6 of 5 gives 0.
    EXPECT_EQ(1, Fetch_Absolute(&c->Fetcher, 0));
    EXPECT_EQ(1, c->Fetcher.BeforeFirstFlag) << "place 0 is before the first row";
    EXPECT_EQ(0, Fetch_Absolute(&c->Fetcher, 6)) << "a place beyond the rows";
}

TEST_F(Cursors, ForwardOnlyReleasesPassedRowsAndStillCountsThem) {
    TCursor* c = make(nullptr, 4, 1);
    ASSERT_EQ(1, next(c));
    ASSERT_EQ(1, next(c));
    EXPECT_EQ(2, row_number(c));
    // The second move unlinks row 1, so the current row is now the head of the list.
    TList* list = c->Results->tbl.list;
    EXPECT_EQ(list->First, c->Fetcher.Position) << "row 1 was released";
    EXPECT_EQ(nullptr, list->First->Prev);
    EXPECT_EQ(4, ISQLNumResultRows(nullptr)) << "the count keeps every row produced";
    EXPECT_EQ(1, Fetch_Prior(&c->Fetcher)) << "no way back";
    EXPECT_EQ(nullptr, Fetch_Get(&c->Fetcher));
    while (next(c)) {
    }
    EXPECT_EQ(0, next(c));
    EXPECT_EQ(4, ISQLNumResultRows(nullptr));
}

TEST_F(Cursors, AccessorsDescribeColumnsAndGiveValuesAsText) {
    char buf[8] = "xx";
    // The name goes both ways: on entry it points at the caller's buffer, which receives "NULL",
    // and on return it points at the column's title. It has to be set to the buffer again before
    // each further call.
    char* name = buf;
    int type = -1, width = -1, scale = -1;
    EXPECT_EQ(45, ISQLDescribeCol(0, &name, &type, &width, &scale, nullptr)) << "no cursor yet";
    EXPECT_EQ(0, ISQLGetTypeCol(0, &type, nullptr));
    EXPECT_EQ(-1, type) << "left as it was without a cursor";
    char* text = nullptr;
    EXPECT_EQ(45, ISQLGetData(0, &text, nullptr));

    TCursor* c = make(nullptr, 2);
    EXPECT_EQ(2, ISQLNumResultCols(nullptr));
    EXPECT_EQ(0, ISQLDescribeCol(0, &name, &type, &width, &scale, nullptr));
    EXPECT_STREQ("NULL", buf);
    EXPECT_STREQ("N", name);
    EXPECT_EQ(ID_DECIMAL, type);
    EXPECT_EQ(9, width);
    EXPECT_EQ(2, scale);
    // Columns count from 0, so with two of them 2 is already out of range and is refused, as -1 is
    // below.
    EXPECT_EQ(2, ISQLGetWidthCol(2, &width, nullptr));
    name = buf;  // the name points at the caller's buffer again (it receives "NULL")
    EXPECT_EQ(2, ISQLDescribeCol(-1, &name, &type, &width, &scale, nullptr));
    EXPECT_EQ(0, ISQLGetWidthCol(1, &width, nullptr));
    EXPECT_EQ(12, width);

    c->SQLTypes[1].TypeId = ID_DATE;
    EXPECT_EQ(0, ISQLGetWidthCol(1, &width, nullptr));
    EXPECT_EQ(11, width);
    c->SQLTypes[1].TypeId = ID_NULL;
    EXPECT_EQ(0, ISQLGetWidthCol(1, &width, nullptr));
    EXPECT_EQ(5, width);
    EXPECT_EQ(0, ISQLGetTypeCol(1, &type, nullptr));
    EXPECT_EQ(3, type);
    c->SQLTypes[1].TypeId = ID_TIME;
    EXPECT_EQ(1, ISQLGetWidthCol(1, &width, nullptr));
    EXPECT_EQ(0, width);
    name = buf;
    EXPECT_EQ(1, ISQLDescribeCol(1, &name, &type, &width, &scale, nullptr));
    c->SQLTypes[1].TypeId = ID_VARCHAR;

    ASSERT_EQ(1, next(c));
    EXPECT_EQ(0, ISQLGetData(0, &text, nullptr));
    EXPECT_STREQ("1.14", text) << "scale 2";
    c->SQLTypes[0].type_desc.num_type.scale = 0;
    EXPECT_EQ(0, ISQLGetData(0, &text, nullptr));
    EXPECT_STREQ("1", text) << "scale 0 truncates";
    EXPECT_EQ(0, ISQLGetData(1, &text, nullptr));
    EXPECT_STREQ("row1", text);
    // One digit, the point and 300 decimals make 302 characters.
    c->SQLTypes[0].type_desc.num_type.scale = 300;
    EXPECT_EQ(0, ISQLGetData(0, &text, nullptr));
    EXPECT_EQ(302u, strlen(text)) << "a long decimal text does not overrun a fixed buffer";
    TSingleValue* row = Fetch_Get(&c->Fetcher);
    free(row[1].AsCharPtr);
    // A null pointer is the null value of a text cell. It also keeps the freed text from being
    // released again with its row.
    row[1].AsCharPtr = nullptr;
    EXPECT_EQ(4, ISQLGetData(1, &text, nullptr)) << "a null value";
}

// A stand-in for the executor's SELECT: each resumption adds two rows; the third completes it.
TCursor* resumed_cursor;
int resumptions;
// (of the run-function type, whatever the executor makes its result: non-null once completed)
using RunResult = decltype(RunNULL_ENTRY_node(nullptr));
// Returning an empty result leaves the SELECT suspended; the third call clears the fetcher's node
// and the node's state and returns non-null. The cursor comes through a global because a run
// function receives just the node.
RunResult resume_select(TNodePtr node) {
    resumptions++;
    for (int i = 0; i < 2; i++) {
        TSingleValue* row = (TSingleValue*)calloc(2, sizeof(TSingleValue));
        // Numbers continue from the list's size, so the first call adds rows 3 and 4 after the two
        // at hand.
        row[0].AsDouble = (double)List_Size(resumed_cursor->Results->tbl.list) + 1;
        List_Insert(resumed_cursor->Results->tbl.list, row, nullptr);
    }
    if (resumptions == 3) {
        resumed_cursor->Fetcher.SelNode = nullptr;
        ((GenericTNode*)node)->state = 0;
        return (RunResult)1;
    }
    return {};
}

TEST_F(Cursors, GradualFetchResumesTheSelectWhenTheRowsAtHandAreUsedUp) {
    TCursor* c = make(nullptr, 2);
    resumed_cursor = c;
    resumptions = 0;
    // The node lives on the stack while the fetcher points at it; the third resumption drops that
    // pointer before the test ends.
    __SELECT_STATEMENT_node sel{};
    sel.type = __SELECT_STATEMENT;
    sel.state = 1;
    c->Fetcher.SelNode = &sel;
    // The run table is shared by the whole process, so the entry is put back right after the loop.
    // The loop checks with EXPECT, which does not leave the test, so the restoring line is
    // reached.
    TRunFunc saved = Runtime[__SELECT_STATEMENT];
    Runtime[__SELECT_STATEMENT] = resume_select;
    int seen = 0;
    while (next(c)) {
        seen++;
        EXPECT_EQ(seen, row_number(c));
    }
    Runtime[__SELECT_STATEMENT] = saved;
    EXPECT_EQ(8, seen) << "2 at hand and 2 from each of three resumptions";
    EXPECT_EQ(3, resumptions);
    EXPECT_EQ(503, returnc);
    EXPECT_EQ(8, argreturn) << "the completion counts every row";
    ASSERT_FALSE(sql_fake::trans_calls.empty());
    EXPECT_EQ("2,0", sql_fake::trans_calls.back()) << "the completed SELECT commits";
    EXPECT_EQ(0, Fetch_Params(&c->Fetcher, 10, 10)) << "nothing left to suspend";
}

}  // namespace
