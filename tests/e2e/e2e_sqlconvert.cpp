// CONVERT through the SQL command in a booted machine (sqlshell): to SQL_DATE it gives a date that
// compares with {d ...} literals and date columns and prints as a date; to SQL_TIMESTAMP a value
// without a time of day takes the time of the conversion; times, stored timestamps and untyped
// columns convert by their own text; a number is no date and an impossible date is an error.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "common/machine/client.h"
#include "common/machine/machine_suite.h"
#include "sql_compare.h"

using q4test::client;

namespace {

class SqlConvert : public q4test::machine_suite<SqlConvert> {
protected:
    // Runs sqlshell over the statements (no paging); its exit status, its output in *out.
    int shell(const std::string& sql, std::string* out) const { return q4test::sqlshell(*m, {"--flags", "2"}, sql, out); }
    std::string rows(const std::string& sql) const { return q4test::cursor_rows(*m, sql); }
};

std::string clock_now() {
    char b[16];
    const time_t t = time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    strftime(b, sizeof b, "%H:%M:%S", &tm);
    return b;
}

TEST_F(SqlConvert, ToADateComparesAndPrintsAsADate) {
    std::string out;
    ASSERT_EQ(0, shell("create table cv1 (id int not null primary key, d date, s varchar(20)); "
                       "insert into cv1 (id, d) values (1, {d '2020-05-17'}); "
                       "insert into cv1 (id, d) values (2, {d '2021-01-02'}); "
                       "insert into cv1 (id, d) values (3, {d '1967-12-30'})",
                       &out))
        << out;
    // The texts are written as a program writes them: a quoted date in SQL would be a date literal.
    client c;
    ASSERT_EQ(0, c.start(*m)) << c.log();
    const int f = c.open_file("cv1");
    const char* texts[] = {"2020-05-17", "2020-05-17 10:11:12", "no date here"};
    for (int id = 1; id <= 3; ++id) {
        std::string item;
        ASSERT_EQ(0, c.read_item(f, std::to_string(id), &item));
        // s is attribute 2, after d
        ASSERT_EQ(0, c.write_item(f, std::to_string(id), item.substr(0, item.find("\\F")) + "\\F" + texts[id - 1]));
    }
    // A literal converted, against a date literal and against a date column.
    EXPECT_EQ("row: 1\nrow: 2\nrow: 3\n",
              rows("select id from cv1 where {fn CONVERT('2020-05-17', SQL_DATE)} = {d '2020-05-17'} order by id"));
    EXPECT_EQ("row: 1\n", rows("select id from cv1 where d = {fn CONVERT('2020-05-17', SQL_DATE)}"));
    // A column converted: its date part, compared and ordered as dates.
    EXPECT_EQ("row: 1\nrow: 2\n", rows("select id from cv1 where {fn CONVERT(s, SQL_DATE)} = {d '2020-05-17'} order by id"));
    EXPECT_EQ("row: 2\n", rows("select id from cv1 where {fn CONVERT(s, SQL_DATE)} < d"));
    // Printed as a date, in the report and through the cursor.
    ASSERT_EQ(0, shell("select {fn CONVERT(s, SQL_DATE)} from cv1 where id = 2", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("2020-05-17")) << out;
    EXPECT_EQ("row: 2020-05-17\n", rows("select {fn CONVERT(s, SQL_DATE)} from cv1 where id = 1"));
    // A date converted to a date, and date functions of the result.
    EXPECT_EQ("row: 1967-12-30|1967\n",
              rows("select {fn CONVERT(d, SQL_DATE)}, {fn YEAR({fn CONVERT(d, SQL_DATE)})} from cv1 where id = 3"));
}

TEST_F(SqlConvert, TimestampsTimesAndRefusals) {
    std::string out;
    ASSERT_EQ(0, shell("create table cv2 (id int not null primary key, ts timestamp, t time); "
                       "insert into cv2 values (1, {ts '2019-03-04 05:06:07'}, {t '08:09:10'})",
                       &out))
        << out;
    // A stored timestamp's own date and time; a time alone on today's date.
    EXPECT_EQ("row: 2019-03-04|2019-03-04 05:06:07\n",
              rows("select {fn CONVERT(ts, SQL_DATE)}, {fn CONVERT(ts, SQL_TIMESTAMP)} from cv2"));
    char today[16];
    const time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    strftime(today, sizeof today, "%Y-%m-%d", &tm);
    const std::string timed = rows("select {fn CONVERT(t, SQL_TIMESTAMP)} from cv2");
    if (clock_now() > "00:00:10") EXPECT_EQ("row: " + std::string(today) + " 08:09:10\n", timed);
    // A date without a time of day takes the time of the conversion.
    const std::string before = clock_now();
    const std::string got = rows("select {fn CONVERT('2020-05-17', SQL_TIMESTAMP)} from cv2");
    const std::string after = clock_now();
    ASSERT_EQ(size_t(5 + 19 + 1), got.size()) << got;
    EXPECT_EQ("row: 2020-05-17 ", got.substr(0, 16));
    const std::string at = got.substr(16, 8);
    if (before <= after) {  // the clock did not pass midnight meanwhile
        EXPECT_LE(before, at) << got;
        EXPECT_GE(after, at) << got;
    }
    // A number is no date; an impossible date is an error of its own.
    EXPECT_EQ(1, shell("select id from cv2 where {fn CONVERT(id, SQL_DATE)} = {d '2020-05-17'}", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("[SQL011]")) << out;
    EXPECT_EQ(1, shell("select {fn CONVERT('2020-02-30', SQL_DATE)} from cv2", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("[SQL025]")) << out;
}

// A quoted text shaped like a date or a timestamp is a date literal, but a text column keeps it as
// written (it was stored as the day number), and finds it so; a date column takes it as a date.
TEST_F(SqlConvert, AQuotedDateKeepsItsTextInATextColumn) {
    std::string out;
    ASSERT_EQ(0, shell("create table cv3 (id int not null primary key, s varchar(20), d date); "
                       "insert into cv3 values (1, '2020-05-17', '2020-05-17'); "
                       "insert into cv3 values (2, '2020-05-17 10:11:12', {d '2020-05-18'}); "
                       "update cv3 set s = {d '2021-02-03'} where id = 2",
                       &out))
        << out;
    EXPECT_EQ("row: 1|2020-05-17|2020-05-17\nrow: 2|2021-02-03|2020-05-18\n", rows("select id, s, d from cv3 order by id"));
    EXPECT_EQ("row: 1\n", rows("select id from cv3 where s = '2020-05-17'"));
    EXPECT_EQ("row: 2\n", rows("select id from cv3 where d > '2020-05-17'"));
}

}  // namespace
