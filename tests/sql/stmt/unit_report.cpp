// The terminal report: the choice of layout, the per-column formats and the rendering of values
// (nulls, decimals with the process's decimal character), the page prompt (read only with a
// terminal, stopped by Q), long texts that once overran a fixed buffer, and SELECT ... INTO rows.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fakes/sql_files_fake.h"
#include "sql/stmt/report.h"
#include "sql/stmt/stmt.h"
#include "sql/sql_fixture.h"

namespace {

class Report : public SqlTest {
protected:
    void SetUp() override {
        SqlTest::SetUp();
        sql_files_fake::reset();
        TermWidth = 78;
        TermDepth = 24;
        LineCounter = 0;
        SilenceFlag = NoPagingFlag = NoHeadingFlag = NullAsEmptyFlag = 0;
        SQL_ConvertNum = 0;
        SQL_DecimalChar = '.';
        StmtLayer()->SelectWorking = 0;
        StmtLayer()->PagePromptKey = nullptr;
    }
    // The title array is a member of the fixture and its texts are freed here, so it is taken off
    // the report before ReportDestructor runs. The statement layer's pointer is cleared too, or it
    // would go on naming a destroyed report.
    void TearDown() override {
        for (auto& t : titles) free(t);
        if (r) {
            r->TitleArray = nullptr;
            ReportDestructor(r);
        }
        StmtLayer()->SelectReport = nullptr;
        StmtLayer()->SelectWorking = 0;
        StmtLayer()->PagePromptKey = nullptr;
        SqlTest::TearDown();
    }
    // A report of columns of the given widths and SQL types, with run-time cell types.
    TSelectReport* make(std::initializer_list<int> w, std::initializer_list<TValueTypeId> ids = {},
                        std::initializer_list<TType> cells = {}) {
        // The arrays behind the report hold eight entries, so a test can ask for eight columns at
        // most.
        r = (TSelectReport*)calloc(1, sizeof(TSelectReport));
        int n = 0;
        for (int x : w) widths[n++] = (int16_t)x;
        r->NCols = (int16_t)n;
        r->LngColArray = widths;
        r->TitleJustification = justification;
        memset(types, 0, sizeof types);
        int i = 0;
        // Types given by the caller fill the first columns; the rest become VARCHAR, and their
        // cells texts.
        for (auto id : ids) types[i++].TypeId = id;
        for (; i < n; i++) types[i].TypeId = ID_VARCHAR;
        i = 0;
        for (auto c : cells) rt[i++] = c;
        for (; i < n; i++) rt[i] = IT_LSTRING;
        for (int k = 0; k < n; k++) titles[k] = strdup(("C" + std::to_string(k)).c_str());
        r->TitleArray = titles;
        r->RTypes = types;
        r->MainResultsTypes = rt;
        r->CurrentState.Row = 1;
        // No INTO file is open yet; the INTO test sets a real handle itself.
        r->IntoDataHandle = -1;
        GetHeading(r);
        GenOutputFormatStrings(r);
        StmtLayer()->SelectReport = r;
        return r;
    }
    TSelectReport* r = nullptr;
    int16_t widths[8]{}, justification[8]{};
    TValueType types[8]{};
    TType rt[8]{};
    char* titles[8]{};
};

TEST_F(Report, ColumnsThatDoNotFitTheTerminalAreReportedInRows) {
    struct {
        int a, b, c;
        TReportType layout;
    } cases[] = {{30, 30, 20, RT_ROWS}, {30, 30, 16, RT_ROWS}, {30, 30, 15, RT_COLUMNS}};
    // Each column takes one position more than its width. On 78 positions, 30+30+16+3 = 79 goes to
    // rows, while 30+30+15+3 = 78 just fits in columns.
    for (auto& k : cases) {
        make({k.a, k.b, k.c});
        EXPECT_EQ(k.layout, r->ReportType) << k.a + k.b + k.c + 3 << " positions";
        // Each pass builds a new report, so the old one is taken apart as in TearDown, and the
        // pointers are nulled so that TearDown does not free them twice.
        r->TitleArray = nullptr;
        ReportDestructor(r);
        for (auto& t : titles) free(t), t = nullptr;
        r = nullptr;
    }
    make({4, 6});
    EXPECT_STREQ("C0   C1     ", r->Heading);
    // The report points at this array, so the change reaches it at once, but the heading text must
    // be built again. The title now ends at the right edge of its six positions, followed by the
    // separating blank.
    justification[1] = 1;
    GetHeading(r);
    EXPECT_STREQ("C0       C1 ", r->Heading) << "a right-justified title";
}

TEST_F(Report, ValuesAndNullsAreRenderedByTheirColumnFormats) {
    make({8, 6, 5}, {ID_DECIMAL, ID_CHAR, ID_VARCHAR}, {IT_ARITH, IT_LSTRING, IT_LSTRING});
    types[0].type_desc.num_type.scale = 2;
    types[1].type_desc.char_type.length = 6;
    // make() derived the formats before the scale and length were known.
    GenOutputFormatStrings(r);
    TSingleValue row[3];
    row[0].AsDouble = 1.5;
    row[1].AsCharPtr = nullptr;  // null
    row[2].AsCharPtr = (char*)"abcdefgh";
    EXPECT_STREQ("    1.50", GetColumn(r, row, 0));
    EXPECT_STREQ("NULL", GetColumn(r, row, 1)) << "a null CHAR is NULL in four positions whatever the width";
    EXPECT_STREQ("abcde", GetColumn(r, row, 2)) << "cut to the width";
    NullAsEmptyFlag = FLAG_NULL_AS_EMPTY;
    EXPECT_STREQ("    ", GetColumn(r, row, 1));
    SQL_ConvertNum = 1;
    SQL_DecimalChar = ',';
    EXPECT_STREQ("    1,50", GetColumn(r, row, 0)) << "the process's decimal character";
    // A null number is a special bit pattern, copied as bytes so that no conversion can alter it.
    memcpy(&row[0].AsDouble, &SqlNull_Value, sizeof(double));
    NullAsEmptyFlag = 0;
    EXPECT_STREQ("    NULL", GetColumn(r, row, 0)) << "a null number right-aligned";

    // Columns are joined by one blank. The null CHAR takes four positions instead of its six, so
    // the column after it moves two to the left.
    PrintResults(row);
    EXPECT_EQ("    NULL NULL abcde\n", sql_fake::printed);
}

// Texts and numbers are written into the line without printf where the column's format takes
// them so; the text must be the one its format prints, in both layouts: texts short, exact and cut,
// left and right, CHAR and VARCHAR; numbers whole, fractional, negative, wider than the column,
// at scales from -1 (truncated) to 4.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
TEST_F(Report, ValuesAreTheTextsTheirColumnFormatsPrint) {
    // Lengths 0, 1, 4, 6 and 12 fall below, on and above the widths tried.
    const char* texts[] = {"", "a", "abcd", "abcdef", "abcdefghijkl"};
    for (TReportType layout : {RT_COLUMNS, RT_ROWS})
        for (TValueTypeId id : {ID_CHAR, ID_VARCHAR})
            for (int right : {0, 1})
                for (int width : {1, 4, 6, 9}) {
                    make({width}, {id}, {IT_LSTRING});
                    // In columns a CHAR is cut at its length, not at its width: with width 4 and
                    // length 5, "abcdef" becomes "abcde", one position wider than the column.
                    types[0].type_desc.char_type.length = 5;
                    types[0].type_desc.char_type.justif = (int16_t)right;
                    // Forces the layout, since columns this narrow would otherwise be reported in
                    // columns.
                    r->ReportType = layout;
                    NoHeadingFlag = 1;  // the row layout's title is not the value's format
                    GenOutputFormatStrings(r);
                    for (const char* t : texts) {
                        TSingleValue row[1];
                        row[0].AsCharPtr = (char*)t;
                        char want[64];
                        // The expected text is printed with the column's own format, so the faster
                        // writing in GetColumn is held to what printf gives.
                        snprintf(want, sizeof want, r->OutputFormatStrings[0], t);
                        EXPECT_STREQ(want, GetColumn(r, row, 0)) << r->OutputFormatStrings[0] << " of '" << t << "'";
                    }
                    r->TitleArray = nullptr;
                    ReportDestructor(r);
                    for (auto& x : titles) free(x), x = nullptr;
                    r = nullptr;
                }
    // Includes negative zero, a negative that rounds to zero, values such as 2.675 that binary
    // can't hold exactly, and 1e300 with its 301 digits before the point.
    const double numbers[] = {0, -0.0, 7, -7, 1.5, -2.25, 0.005, 123456789, 1e15, 1e300, 2.675, -0.0004};
    for (TReportType layout : {RT_COLUMNS, RT_ROWS})
        for (int scale = -1; scale <= 4; scale++)
            for (int width : {1, 6, 12}) {
                make({width}, {ID_DECIMAL}, {IT_ARITH});
                types[0].type_desc.num_type.scale = (int16_t)scale;
                r->ReportType = layout;
                NoHeadingFlag = 1;
                GenOutputFormatStrings(r);
                for (double d : numbers) {
                    // Converting a double that is out of range to long is undefined in C++, so
                    // 1e300 is left out here; 1e15 fits.
                    if (scale < 0 && (d > 1e18 || d < -1e18)) continue;  // no long holds it
                    TSingleValue row[1];
                    row[0].AsDouble = d;
                    char want[512];
                    // The value goes through ShownDecimal first, so this checks how the digits are
                    // written, not how ShownDecimal arrives at them.
                    if (scale >= 0) snprintf(want, sizeof want, r->OutputFormatStrings[0], ShownDecimal(d, scale));
                    else snprintf(want, sizeof want, r->OutputFormatStrings[0], (long)d);
                    EXPECT_STREQ(want, GetColumn(r, row, 0)) << r->OutputFormatStrings[0] << " of " << d;
                }
                r->TitleArray = nullptr;
                ReportDestructor(r);
                for (auto& x : titles) free(x), x = nullptr;
                r = nullptr;
            }
    NoHeadingFlag = 0;
}
#pragma GCC diagnostic pop

// The printf conversions each column's values and nulls are printed with, by type, layout, width,
// scale or length, justification and INTO.
TEST(ReportFormats, EachTypeHasItsConversion) {
    // "size" is the scale of a DECIMAL and the length of the other types. A scale of -1 selects
    // the whole-number conversion, and "into" turns DATE and TIME into numbers but leaves
    // TIMESTAMP a text.
    struct Case {
        TValueTypeId id;
        TReportType layout;
        int width, size, right, into;
        const char *value, *null;
    };
    const Case cases[] = {
        {ID_DECIMAL, RT_COLUMNS, 12, 2, 0, 0, "%12.2lf", "%12s"},
        {ID_DECIMAL, RT_ROWS, 12, 0, 0, 0, "%.0lf", "%s"},
        {ID_DECIMAL, RT_COLUMNS, 7, -1, 0, 0, "%7ld", "%7s"},
        {ID_DECIMAL, RT_ROWS, 7, -1, 0, 0, "%ld", "%s"},
        {ID_CHAR, RT_COLUMNS, 9, 20, 0, 0, "%-9.20s", "%-9.9s"},
        {ID_CHAR, RT_COLUMNS, 9, 20, 1, 0, "%9.20s", "%9.9s"},
        {ID_CHAR, RT_ROWS, 9, 20, 0, 0, "%.499s", "%-9.9s"},
        {ID_DATE, RT_COLUMNS, 10, 0, 0, 1, "%10d", "%10s"},
        {ID_TIME, RT_ROWS, 10, 0, 0, 1, "%d", "%s"},
        {ID_DATE, RT_COLUMNS, 10, 0, 0, 0, "%10s", "%10s"},
        {ID_TIMESTAMP, RT_ROWS, 19, 0, 0, 0, "%s", "%s"},
        {ID_TIMESTAMP, RT_COLUMNS, 19, 0, 0, 1, "%19s", "%19s"},
        {ID_LONGVARBINARY, RT_COLUMNS, 30, 0, 0, 0, "%.10s", "%-30.30s"},
        {ID_VARCHAR, RT_COLUMNS, 0, 0, 0, 0, "%-0.0s", "%-0.0s"},
        {ID_VARCHAR, RT_COLUMNS, 1234567, 0, 1, 0, "%1234567.1234567s", "%1234567.1234567s"},
        {ID_VARCHAR, RT_ROWS, 40, 0, 0, 0, "%.499s", "%s"},
    };
    for (const Case& c : cases) {
        TValueType t{};
        t.TypeId = c.id;
        if (c.id == ID_DECIMAL) t.type_desc.num_type.scale = (int16_t)c.size;
        else {
            t.type_desc.char_type.length = c.size;
            t.type_desc.char_type.justif = (int16_t)c.right;
        }
        char* value = GenOutputFormatString(&t, c.layout, c.width, c.into);
        char* null = GenNullOutputFormatString(&t, c.layout, c.width);
        EXPECT_STREQ(c.value, value) << "type " << c.id << ", width " << c.width;
        EXPECT_STREQ(c.null, null) << "type " << c.id << ", width " << c.width;
        // Both formats are allocated for the caller, who frees them.
        free(value);
        free(null);
    }
}

TEST_F(Report, RowLayoutPutsEachColumnOnItsLineAndLongTextsFit) {
    make({70, 70});
    ASSERT_EQ(RT_ROWS, r->ReportType);
    std::string longtitle(2000, 'T'), longvalue(3000, 'v');
    // The title is replaced after make(), so heading and formats are derived again to take in its
    // length.
    free(titles[0]);
    titles[0] = strdup(longtitle.c_str());
    GetHeading(r);
    GenOutputFormatStrings(r);
    TSingleValue row[2];
    row[0].AsCharPtr = (char*)longvalue.c_str();
    row[1].AsCharPtr = (char*)"x";
    std::string c0 = GetColumn(r, row, 0);
    EXPECT_EQ(longtitle + "   " + std::string(499, 'v'), c0) << "the title, two blanks, the value cut to 499";
    sql_fake::printed.clear();
    PrintResults(row);
    // The short title is padded to the 2000 characters of the longest, so the values line up: 2 +
    // 1998 blanks, then three more before "x". A blank line ends the record.
    EXPECT_EQ(c0 + "\n" + "C1" + std::string(2000 - 2 + 1, ' ') + "  x\n\n", sql_fake::printed);
}

int keys_asked;
int key_to_give;
// Stands in for the keyboard. The count of calls shows whether the prompt waited, which the
// printed text alone would not.
int give_key() {
    keys_asked++;
    return key_to_give;
}

TEST_F(Report, PagePromptWaitsOnlyWithATerminalAndQStopsTheReport) {
    StmtLayer()->SelectWorking = 1;
    // The counter starts again at the 23rd line end even when nobody is asked: 30 - 23 = 7.
    for (int i = 0; i < 30; i++) NewLineFunc(STREAM_STDOUT);
    EXPECT_EQ(0, errorc) << "no terminal: no prompt";
    EXPECT_EQ(7, LineCounter);

    LineCounter = 0;
    StmtLayer()->PagePromptKey = give_key;
    keys_asked = 0;
    key_to_give = ' ';
    for (int i = 0; i < 22; i++) NewLineFunc(STREAM_STDOUT);
    EXPECT_EQ(0, keys_asked);
    NewLineFunc(STREAM_STDOUT);
    EXPECT_EQ(1, keys_asked) << "the 23rd line end of a page of 24 waits";
    EXPECT_EQ(0, LineCounter);

    NoPagingFlag = FLAG_NO_PAGING;
    // Two full pages' worth of line ends, either of which would have asked for a key with paging
    // on.
    for (int i = 0; i < 46; i++) NewLineFunc(STREAM_STDOUT);
    EXPECT_EQ(1, keys_asked) << "no paging";
    NoPagingFlag = 0;
    LineCounter = 0;
    // A lower-case q stops the report as well.
    key_to_give = 'q';
    for (int i = 0; i < 23; i++) NewLineFunc(STREAM_STDOUT);
    EXPECT_EQ(MSG_REPORT_STOPPED, errorc);

    errorc = 0;
    SilenceFlag = FLAG_SILENCE;
    sql_fake::printed.clear();
    OutPut("x", STREAM_STDOUT);
    NewLineFunc(STREAM_STDOUT);
    EXPECT_EQ("", sql_fake::printed) << "silenced";
}

TEST_F(Report, IntoRowsAreItemsNumberedInRowOrderAndAFailedWriteIsAnError) {
    // Indexing the map creates an empty file, so that the open below finds one.
    sql_fake::files["OUT,data"];
    int h = -1;
    CPSTR level = _CP_mkstr("data"), name = _CP_mkstr("OUT");
    ASSERT_GE(_CP_open(&h, level, name), 0);
    _CP_str_free(level);
    _CP_str_free(name);
    r = nullptr;
    make({6, 10, 8}, {ID_DECIMAL, ID_DATE, ID_VARCHAR}, {IT_ARITH, IT_DATE, IT_LSTRING});
    // Set after make(), so the formats are derived again; with INTO the date is written as its
    // number.
    r->HasInto = 1;
    GetHeading(r);
    GenOutputFormatStrings(r);
    r->IntoDataHandle = h;
    RunState.Output = InsertRow;
    TSingleValue row[3];
    row[0].AsDouble = 7;
    row[1].AsDouble = 0;
    // The row is an unset stack array, so the whole cell is cleared before the integer is stored
    // in it.
    row[1].AsInt = 21000;
    row[2].AsCharPtr = nullptr;
    RunState.Output(row);
    row[0].AsDouble = 8;
    RunState.Output(row);
    // Each row is one item under its number, with its cells parted by \xFE; the null text leaves
    // nothing after the last mark. The literal is split because a hex escape would take the digits
    // after it as its own.
    EXPECT_EQ("7\xFE" "21000\xFE", sql_fake::files["OUT,data"]["1"]);
    EXPECT_EQ("8\xFE" "21000\xFE", sql_fake::files["OUT,data"]["2"]);
    // The refused item is number 3, and that number comes back as the error's argument.
    sql_files_fake::refuse_writes.insert("OUT,data/3");
    RunState.Output(row);
    EXPECT_EQ(25, errorc) << "a refused INTO write fails the statement";
    ASSERT_NE(nullptr, argerr);
    EXPECT_STREQ("3", argerr);
    // The output function is process-wide, so it is cleared lest later statements go on writing to
    // this test's file.
    RunState.Output = nullptr;
}

}  // namespace
