// INSERT ... SELECT run by sqlshell inside a booted machine: the query's rows are inserted once each,
// exactly those SELECT DISTINCT of the same query answers (duplicates, texts that differ only in
// case, nulls, joins, groups), into a table without a primary key where a duplicate
// would otherwise be a second row; a query that reads the table it inserts into reads it as it
// stood; and a statement that fails part-way, after the file's lock and the ids the writer keeps
// have taken over, leaves the table as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/machine/machine_suite.h"
#include "sql_compare.h"

namespace {

class SqlInsertSelect : public q4test::machine_suite<SqlInsertSelect> {
protected:
    // Runs sqlshell over the statements; its exit status, its output in *out.
    int shell(const std::string& sql, std::string* out) const {
        return m->run_logged_on("sqlshell", {"--flags", "2", sql}, out);
    }
    // The rows of one query, fetched through a cursor.
    std::string rows(const std::string& sql) const {
        std::string out;
        const int rc = m->run_logged_on("sqlshell", {"--cursor", sql}, &out);
        return rc == 0 ? q4test::shell_rows(out) : "failed: " + out;
    }
};

// The source rows: numbers and texts that repeat, texts in two cases, nulls among them.
TEST_F(SqlInsertSelect, TheRowsInsertedAreTheQuerysDistinctRows) {
    std::string out;
    std::string make = "create table isrc (k int primary key, a int, t varchar(10)); "
                       "create table idst (a int, t varchar(10)); ";
    const char* texts[] = {"ab", "AB", "ab", "cd", "", "ab", "Cd", "cd", "", "ab", "zz", "AB"};
    for (int k = 1; k <= 24; k++) {
        const char* t = texts[k % 12];
        make += "insert into isrc values (" + std::to_string(k) + ", " + std::to_string(k % 4) + ", " +
                (*t ? "'" + std::string(t) + "'" : std::string("null")) + "); ";
    }
    ASSERT_EQ(0, shell(make, &out)) << out;
    // each: the inserted query, and the columns of idst it fills (a query answering one column
    // fills a)
    const struct {
        const char* query;
        const char* columns;
    } cases[] = {
        {"select a, t from isrc", "a, t"},
        {"select a from isrc", "a"},
        {"select a, t from isrc where k > 6", "a, t"},
        {"select s.a, s.t from isrc s, isrc r where s.a = r.a and r.k < 9", "a, t"},
        {"select a, max(t) from isrc group by a", "a, t"},
        {"select 7, t from isrc", "a, t"},
    };
    for (const auto& c : cases) {
        const std::string q = c.query;
        ASSERT_EQ(0, shell("delete from idst; insert into idst (" + std::string(c.columns) + ") " + q, &out))
            << q << "\n" << out;
        // SELECT DISTINCT of the same query, in the inserted table's column order
        const std::string distinct = "select distinct" + q.substr(6);
        std::string want = rows(distinct + " order by " + (std::string(c.columns) == "a" ? "1" : "1, 2"));
        std::string got = rows("select " + std::string(c.columns) + " from idst order by " +
                               (std::string(c.columns) == "a" ? "1" : "1, 2"));
        EXPECT_EQ(want, got) << q;
        EXPECT_NE(std::string::npos, want.find("row: ")) << q << ": " << want;
    }
    // a NULL column: its rows equal each other there, and the insert is no bad argument
    ASSERT_EQ(0, shell("delete from idst; insert into idst (a, t) select a, null from isrc", &out)) << out;
    EXPECT_EQ(rows("select distinct a from isrc order by 1"), rows("select a from idst where t is null order by 1"));
    EXPECT_EQ("row: 4\n", rows("select count(*) from idst"));
    ASSERT_EQ(0, shell("drop table isrc; drop table idst", &out)) << out;
}

// The query reads the table the statement writes: it reads it as it stood, each of its distinct rows
// once, and none of the rows the statement writes.
TEST_F(SqlInsertSelect, AQueryOfItsOwnTableReadsItAsItStood) {
    std::string out;
    ASSERT_EQ(0, shell("create table iself (a int, t varchar(10)); "
                       "insert into iself values (1, 'x'); insert into iself values (1, 'x'); "
                       "insert into iself values (2, 'y'); insert into iself values (1, 'X'); "
                       "create table ikeyed (k int primary key, v int); "
                       "insert into ikeyed values (1, 10); insert into ikeyed values (2, 20); "
                       "insert into ikeyed values (3, 20)",
                       &out))
        << out;
    const std::string distinct_before = rows("select distinct a, t from iself order by 1, 2");
    const size_t distinct = (size_t)std::count(distinct_before.begin(), distinct_before.end(), '\n');
    ASSERT_GE(distinct, 2u) << distinct_before;
    ASSERT_EQ(0, shell("insert into iself select a, t from iself", &out)) << out;
    EXPECT_EQ("row: " + std::to_string(4 + distinct) + "\n", rows("select count(*) from iself")) << distinct_before;
    EXPECT_EQ(distinct_before, rows("select distinct a, t from iself order by 1, 2"));
    ASSERT_EQ(0, shell("insert into ikeyed select k + 10, v from ikeyed", &out)) << out;
    EXPECT_EQ("row: 1|10\nrow: 2|20\nrow: 3|20\nrow: 11|10\nrow: 12|20\nrow: 13|20\n",
              rows("select k, v from ikeyed order by k"));
    // a second copy of the same rows finds each key the first wrote: the statement fails whole
    EXPECT_NE(0, shell("insert into ikeyed select k + 10, v from ikeyed where k < 10", &out)) << out;
    EXPECT_EQ("row: 6\n", rows("select count(*) from ikeyed"));
    ASSERT_EQ(0, shell("drop table iself; drop table ikeyed", &out)) << out;
}

// 300 distinct rows whose last keys repeat one the statement wrote, or one the table held before:
// the writer has taken the file's lock and keeps the file's ids by then; the statement fails and
// leaves the table as it was.
TEST_F(SqlInsertSelect, AStatementThatFailsPartWayLeavesNothing) {
    std::string out;
    std::string make = "create table idig (d int primary key); create table ibig (k int primary key, c int); "
                       "create table ikt (k int primary key, c int); insert into ikt values (5000, 1); ";
    for (int i = 0; i < 10; i++) make += "insert into idig values (" + std::to_string(i) + "); ";
    make += "insert into ibig select a.d * 100 + b.d * 10 + c.d, a.d * 100 + b.d * 10 + c.d "
            "from idig a, idig b, idig c where a.d < 3";
    ASSERT_EQ(0, shell(make, &out)) << out;
    ASSERT_EQ("row: 300\n", rows("select count(*) from ibig"));
    const struct {
        const char* change;  // makes one source row's key repeat another
        const char* undo;
    } cases[] = {
        {"update ibig set c = 7 where k = 299", "update ibig set c = 299 where k = 299"},
        {"update ibig set c = 5000 where k = 298", "update ibig set c = 298 where k = 298"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(0, shell(c.change, &out)) << out;
        EXPECT_NE(0, shell("insert into ikt select c, k from ibig", &out)) << c.change << ": " << out;
        EXPECT_EQ("row: 5000|1\n", rows("select k, c from ikt")) << c.change;
        ASSERT_EQ(0, shell(c.undo, &out)) << out;
    }
    // the same rows without the repeat are written whole
    ASSERT_EQ(0, shell("insert into ikt select c, k from ibig", &out)) << out;
    EXPECT_EQ("row: 300|44850\n", rows("select count(*), sum(c) from ikt where k < 5000"));
    ASSERT_EQ(0, shell("drop table idig; drop table ibig; drop table ikt", &out)) << out;
}

}  // namespace
