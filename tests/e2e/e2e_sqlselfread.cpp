// A searched UPDATE or DELETE whose conditions or values read its own table (a correlated subquery
// over the same file under another name) judges every row against the table as it stood before the
// statement, as SQLite does: rows changed or deleted earlier in the statement's walk do not change
// which later rows qualify or what they get. Run through the statement manager inside a booted
// machine (q4sqlrerun) and compared with SQLite on the same rows.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "common/machine/machine_suite.h"
#include "sql_compare.h"

namespace {

using Lines = std::vector<std::string>;

class SqlSelfRead : public q4test::rerun_suite<SqlSelfRead> {};

// Each case: a table of 20 rows K = V = 1..20 under its own name, one change, and what it leaves.
struct Case {
    const char* table;
    const char* change;  // "%" stands for the table's name
};

std::string named(std::string text, const std::string& table) {
    for (size_t p; (p = text.find('%')) != std::string::npos;) text.replace(p, 1, table);
    return text;
}

// A count of other rows decides: only the two end rows have one neighbour, as the table stood. (SQLite
// changes every row here: it walks the rows in key order and counts the rows it changed already.)
TEST_F(SqlSelfRead, ACountOverTheTableSeesNoneOfTheStatementsChanges) {
    std::vector<std::string> c = {"sql create table hs (k integer not null primary key, v integer)"};
    for (int i = 1; i <= 20; i++) c.push_back("sql insert into hs values (" + std::to_string(i) + ", " + std::to_string(i) + ")");
    c.push_back("sql update hs set v = v - 1 where 2 > (select count(*) from hs h2 where h2.v = hs.v - 1 or h2.v = hs.v + 1)");
    c.push_back("sql select k from hs where v <> k");
    auto a = answers(c);
    for (size_t i = 0; i + 1 < c.size(); i++) ASSERT_EQ((Lines{"ok"}), a[i]) << c[i];
    EXPECT_EQ((Lines{"ok", "row: 1", "row: 20"}), a.back());
}

TEST_F(SqlSelfRead, ChangesJudgeRowsAsTheTableStoodBeforeTheStatement) {
    const Case cases[] = {
        // each row but the last has its successor as it was: all 19 change (13 when the successor's
        // change was seen first, by the file's order)
        {"hw", "update % set v = v + 100 where exists (select k from % h2 where h2.k = %.k + 1 and h2.v = %.v + 1)"},
        {"hd", "delete from % where exists (select k from % h2 where h2.k = %.k + 1 and h2.v = %.v + 1)"},
        {"hn", "delete from % where not exists (select k from % h2 where h2.k = %.k - 1)"},
        {"hm", "update % set v = v * 2 where v > (select avg(h2.v) from % h2 where h2.k < %.k + 3)"},
        // keys of a compound condition: rows deleted earlier must still count for later ones
        {"hk", "delete from % where k in (select h2.k + 1 from % h2 where h2.v < 15)"},
    };
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(":memory:", &db));
    std::vector<std::string> c;
    const q4test::both_engines both{db, &c};
    for (const Case& k : cases) {
        both(named("create table % (k integer not null primary key, v integer)", k.table));
        for (int i = 1; i <= 20; i++)
            both(named("insert into % values (" + std::to_string(i) + ", " + std::to_string(i) + ")", k.table));
    }
    const size_t setup = c.size();
    std::vector<Lines> expected;
    for (const Case& k : cases) {
        both(named(k.change, k.table));
        std::string err, check = named("select k, v from %", k.table);
        c.push_back("sql " + check);
        expected.push_back(q4test::sqlite_rows(db, check, &err));
        EXPECT_TRUE(err.empty()) << err;
    }
    sqlite3_close(db);
    auto a = answers(c);
    for (size_t i = 0; i < setup; i++) ASSERT_EQ((Lines{"ok"}), a[i]) << c[i];
    for (size_t i = 0; i < std::size(cases); i++) {
        EXPECT_EQ((Lines{"ok"}), a[setup + 2 * i]) << c[setup + 2 * i];
        q4test::answer ours = q4test::split_answer(a[setup + 2 * i + 1]);
        EXPECT_EQ("ok", ours.status);
        EXPECT_TRUE(q4test::rows_as_sqlite(ours.rows, expected[i], {2, false}, named(cases[i].change, cases[i].table)));
    }
}

}  // namespace
