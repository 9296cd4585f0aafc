// Numbers and long texts written by INSERT and UPDATE as the scanner took them: a negated literal
// keeps its digits (no double's printed form such as -5e-05), a literal with an exponent (5.E3,
// 1.5E3) is the number it means, a DECIMAL keeps every digit or refuses the value with the digits
// message (never gives back another number), and a string literal longer than the scanner's old
// token buffer (about 8,100 bytes) is taken whole. Run through the statement manager inside a
// booted machine (q4sqlrerun); values SQLite also takes are compared with its answers.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "common/machine/machine_suite.h"
#include "sql_compare.h"

namespace {

using Lines = std::vector<std::string>;

class SqlNumbers : public q4test::rerun_suite<SqlNumbers> {};

TEST_F(SqlNumbers, LiteralsAreStoredAsWrittenAndReadBackAsSqliteDoes) {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(":memory:", &db));
    std::vector<std::string> c;
    const q4test::both_engines both{db, &c};
    both("create table nv (k integer not null primary key, d decimal(10,4), i integer, m decimal(12,2))");
    const char* rows[] = {
        "1, -0.00005, -5, -0.5",     "2, -0.00001, 0, -12.25",   "3, 5.E3, 5.E3, 5.E3",
        "4, 1.5E3, 1.5E3, -1.5E3",   "5, -1.5e-3, -2.E2, 12.E-2", "6, 0.0001, -0, -0.0",
        "7, 123456.789, 1.E5, 9999999999.99", "8, -.5, +7, +.25",
    };
    for (const char* r : rows) both(std::string("insert into nv values (") + r + ")");
    both("update nv set d = -0.00005, m = -2.5E1 where k = 8");
    both("update nv set i = -1.2E1 where k = 2");
    const std::string check = "select k, d, i, m from nv";
    c.push_back("sql " + check);
    std::string err;
    Lines expected = q4test::sqlite_rows(db, check, &err);
    EXPECT_TRUE(err.empty()) << err;
    sqlite3_close(db);

    auto a = answers(c);
    for (size_t i = 0; i + 1 < c.size(); i++) EXPECT_EQ((Lines{"ok"}), a[i]) << c[i];
    q4test::answer ours = q4test::split_answer(a.back());
    EXPECT_EQ("ok", ours.status);
    EXPECT_TRUE(q4test::rows_as_sqlite(ours.rows, expected, {4, false}, check));
}

// A DECIMAL of more significant digits than a number keeps (15) is refused with the digits message
// naming nothing written; one of 15 digits reads back digit for digit.
TEST_F(SqlNumbers, DecimalsKeepEveryDigitOrAreRefused) {
    auto a = answers({
        "sql create table nw (k integer not null primary key, b decimal(18,2))",
        "sql insert into nw values (1, 9999999999999999.99)",
        "sql insert into nw values (2, -9999999999999999.99)",
        "sql insert into nw values (3, 1234567890123.45)",
        "sql insert into nw values (4, -999999999999.99)",
        "sql update nw set b = 99999999999999999 where k = 3",
        "sql select k, b from nw",
    });
    EXPECT_EQ((Lines{"ok"}), a[0]);
    EXPECT_EQ((Lines{"error 122"}), a[1]);
    EXPECT_EQ((Lines{"error 122"}), a[2]);
    EXPECT_EQ((Lines{"ok"}), a[3]);
    EXPECT_EQ((Lines{"ok"}), a[4]);
    EXPECT_EQ((Lines{"error 122"}), a[5]);
    EXPECT_EQ((Lines{"ok", "row: 3|1234567890123.45", "row: 4|-999999999999.99"}), a[6]);
}

// String literals past the scanner's old token buffer are taken whole, in INSERT and in a condition.
TEST_F(SqlNumbers, LongStringLiteralsAreTakenWhole) {
    const std::string big(20000, 'x'), other = std::string(9000, 'y') + "z";
    auto a = answers({
        "sql create table nl (k integer not null primary key, s varchar(30000))",
        "sql insert into nl values (1, '" + big + "')",
        "sql insert into nl values (2, '" + other + "')",
        "sql select k from nl where s = '" + other + "'",
        "sql select k, s from nl where k = 1",
    });
    EXPECT_EQ((Lines{"ok"}), a[0]);
    EXPECT_EQ((Lines{"ok"}), a[1]);
    EXPECT_EQ((Lines{"ok"}), a[2]);
    EXPECT_EQ((Lines{"ok", "row: 2"}), a[3]);
    EXPECT_EQ((Lines{"ok", "row: 1|" + big}), a[4]);
}

}  // namespace
