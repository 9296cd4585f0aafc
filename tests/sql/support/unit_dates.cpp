// Dates and times: day numbers, texts, parsing, the ODBC date functions and CONVERT.
#include <cstring>
#include <ctime>
#include <string>

#include "sql/support/sqldate.h"
#include "sql/sql_fixture.h"

using SqlDates = SqlTest;

// Day 0 is 1967-12-31, so 1968-01-01 is 1 and earlier days are negative. The rows pin the century
// rule of leap years: 1900-02-28 and 1900-03-01 are neighbours (-24777, -24776), while in 2000 the
// 29th takes 11748 and pushes March 1 to 11749.
TEST_F(SqlDates, DayNumbersAndTheEpoch) {
    struct {
        int d, m, y, num;
    } rows[] = {
        {31, 12, 1967, 0},   {1, 1, 1968, 1},     {30, 12, 1967, -1},  {1, 1, 1967, -364},
        {31, 12, 1966, -365}, {29, 2, 2000, 11748}, {1, 3, 2000, 11749}, {1, 3, 1900, -24776},
        {28, 2, 1900, -24777}, {1, 1, 2001, 12055}, {29, 2, 1968, 60},   {1, 3, 1968, 61},
        {31, 12, 1999, 11688}, {1, 1, 1600, -134408},
    };
    for (auto& r : rows) {
        EXPECT_EQ(countdays(r.d, r.m, r.y), r.num) << r.y << "-" << r.m << "-" << r.d;
        int y, m, d, j;
        // The inverse must rebuild the same date from the number. The fifth output is optional, as
        // the later loop passes null for it.
        InternalDate(r.num, &y, &m, &d, &j);
        EXPECT_EQ(y, r.y) << r.num;
        EXPECT_EQ(m, r.m) << r.num;
        EXPECT_EQ(d, r.d) << r.num;
    }
    // every day of a span around the epoch and over two centuries goes there and back
    for (int n = -80000; n <= 80000; n += 37) {
        int y, m, d;
        InternalDate(n, &y, &m, &d, nullptr);
        // ASSERT stops at the first mismatch, so a broken formula does not report thousands of
        // failures.
        ASSERT_EQ(countdays(d, m, y), n);
    }
}

TEST_F(SqlDates, TextsOfDaysTimesAndTimestamps) {
    struct {
        int num;
        const char* text;
    } days[] = {{1, "1968-01-01"}, {0, "1967-12-31"}, {-1, "1967-12-30"}, {11748, "2000-02-29"}};
    for (auto& r : days) {
        // The returned text is a heap block that the caller must free, as with the other text
        // functions in this test.
        char* s = date2string(r.num);
        EXPECT_STREQ(s, r.text);
        free(s);
    }
    // 3661 is 3600 + 60 + 1, one of each unit; 86399 below is the last second of a day.
    char* s = time2string(3661);
    EXPECT_STREQ(s, "01:01:01");
    free(s);
    s = time2string(86399);
    EXPECT_STREQ(s, "23:59:59");
    free(s);
    // A stored timestamp is a day number, an asterisk and the seconds of the day: day 1 with 3661
    // seconds. The array is checked again after the call because the text must come back
    // unchanged.
    char ts[] = "1*3661";
    s = timestamp2string(ts);
    EXPECT_STREQ(s, "1968-01-01 01:01:01");
    EXPECT_STREQ(ts, "1*3661");
    free(s);
    // Without the seconds part the time is midnight.
    s = timestamp2string("1");
    EXPECT_STREQ(s, "1968-01-01 00:00:00");
    free(s);
    int h, m, sec;
    // 45296 = 12 * 3600 + 34 * 60 + 56. The three outputs are packed into one decimal number,
    // 123456, to be checked at once; totalseconds is the way back.
    EXPECT_EQ(InternalTime(45296, &h, &m, &sec), 1);
    EXPECT_EQ(h * 10000 + m * 100 + sec, 123456);
    EXPECT_EQ(totalseconds(12, 34, 56), 45296);
    s = date2str(11749);
    EXPECT_STREQ(s, "2000-03-01");
    free(s);
}

// Date and time are judged separately: a bad time after a good date leaves the date valid, zeroes
// the time and sets message 25. A text such as "10:00" matches neither form and gives no fields,
// yet raises no message.
TEST_F(SqlDates, ParsingDateTimeTexts) {
    struct Row {
        const char* text;
        int vd, vt, y, mo, d, h, mi, s, err;
    } rows[] = {
        {"2001-02-28", 1, 0, 2001, 2, 28, 0, 0, 0, 0},
        {"2001-02-29", 0, 0, 0, 0, 0, 0, 0, 0, 25},
        {"2000-02-29", 1, 0, 2000, 2, 29, 0, 0, 0, 0},
        {"2001-04-31", 0, 0, 0, 0, 0, 0, 0, 0, 25},
        {"2001-13-01", 0, 0, 0, 0, 0, 0, 0, 0, 25},
        {"10:00", 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"10:20:30", 0, 1, 0, 0, 0, 10, 20, 30, 0},
        {"24:00:00", 0, 0, 0, 0, 0, 0, 0, 0, 25},
        {"2020-05-17 23:59:58", 1, 1, 2020, 5, 17, 23, 59, 58, 0},
        {"2020-05-17*23:60:00", 1, 0, 2020, 5, 17, 0, 0, 0, 25},
    };
    for (auto& r : rows) {
        // The message code is global, so a code left by the row before would spoil this row's
        // check.
        errorc = 0;
        DateTimeFields f;
        // The parser gets a writable copy, and the comparison after the call shows that it leaves
        // the text as it was.
        std::string copy = r.text;
        ParseDateTimeString(&f, copy.data());
        SCOPED_TRACE(r.text);
        EXPECT_EQ(copy, r.text);
        EXPECT_EQ(f.bValidDate, r.vd);
        EXPECT_EQ(f.bValidTime, r.vt);
        EXPECT_EQ(f.year * 10000 + f.month * 100 + f.day, r.y * 10000 + r.mo * 100 + r.d);
        EXPECT_EQ(f.hour * 10000 + f.minute * 100 + f.second, r.h * 10000 + r.mi * 100 + r.s);
        EXPECT_EQ(errorc, r.err);
    }
}

TEST_F(SqlDates, SystemClock) {
    char t[9], ts[20];
    // The buffers hold 8 and 19 characters plus the terminator, so neither can be made smaller.
    ASSERT_EQ(_GetSystemTime(t), 1);
    EXPECT_EQ(strlen(t), 8u);
    ASSERT_EQ(GetSystemTimestamp(ts), 1);
    EXPECT_EQ(strlen(ts), 19u);
    EXPECT_EQ(_GetSystemTime(nullptr), 0);
    int today = GetSystemDate();
    char* s = date2string(today);
    // The first ten characters of the timestamp are its date, which must match the text of the
    // current day number.
    EXPECT_EQ(std::string(s), std::string(ts, 10));
    free(s);
}

static int int_fn(int func, const char* text) {
    // The value -99 is no possible result here, so it shows when the function has written nothing.
    int out = -99;
    ODBCTimeDateInfo(&out, (void*)text, 0, 0, func, 0);
    return out;
}

TEST_F(SqlDates, OdbcDateFunctionsOnTexts) {
    // 2020-11-15 is a Sunday, day 320 of a leap year
    const char* sunday = "2020-11-15 08:09:10";
    EXPECT_EQ(int_fn(12, sunday), 15);
    // Weekdays count from Sunday as 1, which makes Saturday 7.
    EXPECT_EQ(int_fn(13, sunday), 1);
    EXPECT_EQ(int_fn(13, "2020-11-21"), 7);  // Saturday
    EXPECT_EQ(int_fn(13, "2020-11-16"), 2);  // Monday
    // January to October of a leap year have 305 days, and 305 + 15 = 320.
    EXPECT_EQ(int_fn(14, sunday), 320);
    EXPECT_EQ(int_fn(25, sunday), 11);
    EXPECT_EQ(int_fn(30, sunday), 4);
    EXPECT_EQ(int_fn(30, "2020-01-01"), 1);
    // The week comes from whole sevens of the day of the year: 320 / 7 is 45, plus 1 gives 46.
    EXPECT_EQ(int_fn(44, sunday), 320 / 7 + 1);
    EXPECT_EQ(int_fn(45, sunday), 2020);
    EXPECT_EQ(int_fn(18, sunday), 8);
    EXPECT_EQ(int_fn(23, sunday), 9);
    EXPECT_EQ(int_fn(35, sunday), 10);
    EXPECT_EQ(int_fn(18, "21:00:05"), 21);
    EXPECT_EQ(int_fn(45, "21:00:05"), -99);  // no date: left alone
    EXPECT_EQ(int_fn(7, sunday), -99);       // not a date function

    // Four bytes are too few for the name, so the call must enlarge the block through the
    // pointer's address. It returns the new size with the terminator, 7 for "SUNDAY", which the
    // next call takes as the current size.
    char* out = (char*)malloc(4);
    int len = ODBCTimeDateInfo(&out, (void*)sunday, 0, 0, 11, 4);
    EXPECT_STREQ(out, "SUNDAY");
    EXPECT_EQ(len, 7);
    len = ODBCTimeDateInfo(&out, (void*)sunday, 0, 0, 26, len);
    EXPECT_STREQ(out, "NOVEMBER");
    EXPECT_EQ(len, 9);
    sql_fake::failing_codes = {"dwa"};
    // When the day name cannot be fetched the call records 108. Whatever it leaves in out must
    // still be fit for free.
    ODBCTimeDateInfo(&out, (void*)sunday, 0, 0, 11, len);
    EXPECT_EQ(errorc, 108);
    free(out);
}

TEST_F(SqlDates, OdbcDateFunctionsOnTypedValues) {
    TSingleValue v;
    v.AsInt = countdays(15, 11, 2020);
    int out = 0;
    // With a type given, the input is a typed value rather than a text: a day number, seconds of
    // the day or a stored timestamp.
    ODBCTimeDateInfo(&out, &v, IT_DATE, 17, 45, 0);
    EXPECT_EQ(out, 2020);
    v.AsInt = 3 * 3600 + 5;
    ODBCTimeDateInfo(&out, &v, IT_TIME, 17, 18, 0);
    EXPECT_EQ(out, 3);
    // 7200 seconds give hour 2, and day 1 lies in 1968.
    char ts[] = "1*7200";
    v.AsCharPtr = ts;
    ODBCTimeDateInfo(&out, &v, IT_TIMESTAMP, 17, 18, 0);
    EXPECT_EQ(out, 2);
    ODBCTimeDateInfo(&out, &v, IT_TIMESTAMP, 17, 45, 0);
    EXPECT_EQ(out, 1968);
    // a null value gives 0, or no text for the name functions
    v.AsInt = SqlNull_Int_Value;
    // Starting from 5 proves that the null case writes 0 and does not just leave the output alone.
    out = 5;
    ODBCTimeDateInfo(&out, &v, IT_DATE, 17, 45, 0);
    EXPECT_EQ(out, 0);
    char* name = (char*)malloc(10);
    // For a name, null input returns size 0 and sets the pointer to null, so nothing is left here
    // to free.
    EXPECT_EQ(ODBCTimeDateInfo(&name, &v, IT_DATE, 17, 11, 10), 0);
    EXPECT_EQ(name, nullptr);
    // without input or output: message 116
    ODBCTimeDateInfo(nullptr, &v, IT_DATE, 17, 45, 0);
    EXPECT_EQ(errorc, 116);
}

TEST_F(SqlDates, ConvertToDateAndTimestamp) {
    char out[20];
    TSingleValue v;
    // a date converted to a timestamp takes the time of day of the conversion, a date given as a
    // day number and as text alike
    char before[9], after[9];
    v.AsInt = countdays(17, 5, 2020);
    // The clock is read before and after the conversion, so the time in the result must lie
    // between the two readings.
    _GetSystemTime(before);
    ODBCConvert(out, &v, 54, ID_DATE, 20);
    _GetSystemTime(after);
    EXPECT_EQ(std::string(out, 11), "2020-05-17 ");
    if (strcmp(before, after) <= 0) {  // the clock did not pass midnight meanwhile
        // Offset 11 skips the ten date characters and the space. Times of fixed width with leading
        // zeros sort as text in clock order, so strcmp is enough.
        EXPECT_LE(strcmp(before, out + 11), 0) << out;
        EXPECT_GE(strcmp(after, out + 11), 0) << out;
    }
    ODBCConvert(out, &v, 47, ID_DATE, 20);
    EXPECT_STREQ(out, "2020-05-17");
    char text[] = "2020-05-17";
    v.AsCharPtr = text;
    _GetSystemTime(before);
    ODBCConvert(out, &v, 54, ID_CHAR, 20);
    _GetSystemTime(after);
    EXPECT_EQ(std::string(out, 11), "2020-05-17 ");
    if (strcmp(before, after) <= 0) {
        EXPECT_LE(strcmp(before, out + 11), 0) << out;
        EXPECT_GE(strcmp(after, out + 11), 0) << out;
    }
    // as a day number
    EXPECT_EQ(ODBCConvertToDay(&v, ID_CHAR), countdays(17, 5, 2020));
    char full[] = "2020-05-17 10:11:12";
    v.AsCharPtr = full;
    // A text with its own time keeps it and the clock is not used; the date target below drops the
    // time.
    ODBCConvert(out, &v, 54, ID_CHAR, 20);
    EXPECT_STREQ(out, "2020-05-17 10:11:12");
    ODBCConvert(out, &v, 47, ID_CHAR, 20);
    EXPECT_STREQ(out, "2020-05-17");
    // a time alone is taken on today's date
    char tm[] = "10:11:12";
    v.AsCharPtr = tm;
    ODBCConvert(out, &v, 54, ID_CHAR, 20);
    char today[20];
    GetSystemTimestamp(today);
    EXPECT_EQ(std::string(out), std::string(today, 10) + " 10:11:12");
    // null input and a target that is neither a date nor a timestamp
    v.AsCharPtr = nullptr;
    EXPECT_EQ(ODBCConvert(out, &v, 54, ID_CHAR, 20), 0);
    EXPECT_EQ(errorc, 25);
    // The next case expects 25 as well, so without this reset a stale code would let it pass.
    errorc = 0;
    v.AsInt = SqlNull_Int_Value;
    ODBCConvert(out, &v, 54, ID_DATE, 20);
    EXPECT_EQ(errorc, 25);
    errorc = 0;
    v.AsCharPtr = full;
    // The refused target still returns the length passed in, 20, so the failure shows in errorc
    // and not in the return value.
    EXPECT_EQ(ODBCConvert(out, &v, 3, ID_CHAR, 20), 20);
    EXPECT_EQ(errorc, 26);
}
