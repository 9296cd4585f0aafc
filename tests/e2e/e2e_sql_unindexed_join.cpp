// Equality joins that no index serves, inside a booted machine: whatever way the plan reads them (a
// table read whole once a statement and kept, a transient index, or read again for each row), their
// rows are those of the nested loop: SQLite's over the same rows, and this system's own when the
// equality is written so that no index can be made of it (`+ 0` on the probing side). The shapes
// that meet the index: nulls in the joined columns, duplicate values on both sides, the small
// table's number key and a column that is not its key, a text column against a text and against a
// number column, an empty inner table, and the inner table changed by the statement that reads it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "common/machine/client.h"
#include "common/machine/machine_suite.h"
#include "execute_stream.h"
#include "sql_compare.h"

namespace {

using Lines = std::vector<std::string>;
using q4test::client;
using q4test::said_by;

bool has(const std::string& said, const std::string& what) { return said.find(what) != std::string::npos; }

// The report's line of numbers: the first made of digits and blanks only, or "" when there is none.
std::string answer_line(const std::string& said) {
    size_t at = 0;
    while (at < said.size()) {
        const size_t end = said.find('\n', at);
        const std::string line = said.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.find_first_of("0123456789") != std::string::npos && line.find_first_not_of(" 0123456789") == std::string::npos)
            return line;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return "";
}

class SqlUnindexedJoin : public q4test::rerun_suite<SqlUnindexedJoin> {
protected:
    static void SetUpTestSuite() { boot(); }
    int plan(const std::string& sql, std::string* out) const {
        return m->run_logged_on("sqlplan", {sql}, out);
    }
};

const q4test::cell_rules kRules = {2, true};

// The tables, made alike here and in SQLite: big (200 rows; col0 repeats 0..29 with a null every
// 11th row, s a text of the same values), small (10 rows keyed 3, 6 .. 30; b1 repeats with nulls,
// t a text), none (no rows); each name after the prefix p (the suite's tests share one machine).
std::vector<std::string> tables(const std::string& p) {
    std::vector<std::string> t = {
        "create table " + p + "big (pk int primary key, col0 int, s varchar(8), g int)",
        "create table " + p + "small (a1 int primary key, b1 int, t varchar(8))",
        "create table " + p + "none (a1 int primary key, b1 int)",
    };
    for (int r = 1; r <= 200; r++) {
        const std::string v = r % 11 == 0 ? "null" : std::to_string(r % 30);
        t.push_back("insert into " + p + "big values (" + std::to_string(r) + ", " + v + ", " +
                    (v == "null" ? v : "'" + v + "'") + ", " + std::to_string(r % 4) + ")");
    }
    for (int r = 1; r <= 10; r++) {
        const std::string b = r % 4 == 0 ? "null" : std::to_string(r % 3 + 2);
        t.push_back("insert into " + p + "small values (" + std::to_string(3 * r) + ", " + b + ", '" + std::to_string(r * 3) +
                    "')");
    }
    return t;
}

struct Shape {
    const char* sql;     // the join as the bench and users write it
    const char* nested;  // the same join no index can be made for: this system's nested loop
    const char* status;  // "ok", or the refusal of an equality of a text with a number (SQLite
                         // converts: not compared with it)
};

const Shape kShapes[] = {
    // the small table's number key against a column with duplicates and nulls
    {"select big.pk, small.b1 from big, small where big.col0 = small.a1",
     "select big.pk, small.b1 from big, small where big.col0 + 0 = small.a1", "ok"},
    {"select small.a1, big.pk, big.g from small, big where small.a1 = big.col0 and big.g <> 1",
     "select small.a1, big.pk, big.g from small, big where small.a1 + 0 = big.col0 and big.g <> 1", "ok"},
    // a column that is not the key: duplicates and nulls on both sides
    {"select big.pk, small.a1 from big, small where big.col0 = small.b1",
     "select big.pk, small.a1 from big, small where big.col0 + 0 = small.b1", "ok"},
    {"select count(*), sum(big.pk), min(small.a1) from big, small where small.b1 = big.g",
     "select count(*), sum(big.pk), min(small.a1) from big, small where small.b1 = big.g + 0", "ok"},
    // texts: one text against another, and a text against a number column
    {"select big.pk, small.a1 from big, small where big.s = small.t",
     "select big.pk, small.a1 from big, small where big.s || '' = small.t", "ok"},
    {"select big.pk, small.a1 from big, small where big.s = small.a1",
     "select big.pk, small.a1 from big, small where big.s || '' = small.a1", "error 11"},
    // an empty inner table
    {"select big.pk from big, none where big.col0 = none.a1",
     "select big.pk from big, none where big.col0 + 0 = none.a1", "ok"},
    {"select big.pk from big, none where big.col0 = none.b1",
     "select big.pk from big, none where big.col0 + 0 = none.b1", "ok"},
};

// Every shape's rows equal SQLite's and this system's nested loop's; a text against a number is
// refused with either.
TEST_F(SqlUnindexedJoin, RowsAreTheNestedLoopsAndSqlites) {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(":memory:", &db));
    std::vector<std::string> c;
    for (const std::string& sql : tables("")) {
        c.push_back("sql " + sql);
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr)) << sql;
    }
    const size_t setup = c.size();
    for (const Shape& s : kShapes) {
        c.push_back(std::string("sql ") + s.sql);
        c.push_back(std::string("sql ") + s.nested);
    }
    const std::vector<Lines> a = answers(c);
    for (size_t i = 0; i < setup; i++) ASSERT_EQ((Lines{"ok"}), a[i]) << c[i];
    for (size_t i = 0; i < std::size(kShapes); i++) {
        const q4test::answer ours = q4test::split_answer(a[setup + 2 * i]);
        const q4test::answer nested = q4test::split_answer(a[setup + 2 * i + 1]);
        EXPECT_EQ(kShapes[i].status, ours.status) << kShapes[i].sql;
        EXPECT_EQ(kShapes[i].status, nested.status) << kShapes[i].nested;
        EXPECT_EQ(nested.rows, ours.rows) << kShapes[i].sql;
        if (ours.status != "ok") continue;
        std::string err;
        const Lines theirs = q4test::sqlite_rows(db, kShapes[i].sql, &err);
        EXPECT_TRUE(err.empty()) << kShapes[i].sql << ": " << err;
        EXPECT_TRUE(q4test::rows_as_sqlite(ours.rows, theirs, kRules, kShapes[i].sql));
    }
    sqlite3_close(db);
}

// A statement that changes the inner table while it joins it reads the table as a nested loop does
// (no kept copy of a table the statement changes), and leaves SQLite's rows.
TEST_F(SqlUnindexedJoin, AStatementChangingTheInnerTableLeavesWhatSqliteLeaves) {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(":memory:", &db));
    std::vector<std::string> c;
    const q4test::both_engines both{db, &c};
    for (const std::string& sql : tables("c")) both(sql);
    const size_t setup = c.size();
    const char* changes[] = {
        "update csmall set b1 = b1 + 1 where a1 in (select b.col0 from cbig b, csmall s where b.col0 = s.a1 and b.g = 2)",
        "delete from csmall where b1 in (select s.b1 from cbig b, csmall s where b.col0 = s.a1 and b.pk < 40)",
        "insert into csmall select b.pk + 1000, s.b1, s.t from cbig b, csmall s where b.col0 = s.a1",
    };
    const char* check = "select a1, b1, t from csmall";
    std::vector<Lines> expected;
    for (const char* s : changes) {
        both(s);
        c.push_back(std::string("sql ") + check);
        std::string err;
        expected.push_back(q4test::sqlite_rows(db, check, &err));
        EXPECT_TRUE(err.empty()) << err;
    }
    const std::vector<Lines> a = answers(c);
    for (size_t i = 0; i < setup; i++) ASSERT_EQ((Lines{"ok"}), a[i]) << c[i];
    for (size_t i = 0; i < std::size(changes); i++) {
        EXPECT_EQ("ok", q4test::split_answer(a[setup + 2 * i]).status) << changes[i];
        const q4test::answer rows = q4test::split_answer(a[setup + 2 * i + 1]);
        EXPECT_TRUE(q4test::rows_as_sqlite(rows.rows, expected[i], kRules, std::string("after ") + changes[i]));
    }
    sqlite3_close(db);
}

// A table whose key another table's column gives is read by that key, once per row of the other: a
// text key (a file whose ids fold case finds an item the equality would not pass) and a number key
// of a table larger than the rows that read it. A number key read more often than its table has rows
// may become a transient index's probe.
TEST_F(SqlUnindexedJoin, AKeyGivenByAnotherTablesColumnIsReadByKey) {
    std::vector<std::string> c;
    for (const std::string& sql : tables("p")) c.push_back("sql " + sql);
    c.push_back("sql create table ptext (k varchar(8) primary key, v int)");
    for (int r = 1; r <= 10; r++) c.push_back("sql insert into ptext values ('" + std::to_string(r) + "', " + std::to_string(r) + ")");
    for (const Lines& l : answers(c)) ASSERT_EQ((Lines{"ok"}), l);
    std::string out;
    ASSERT_EQ(0, plan("select pbig.pk, ptext.v from pbig, ptext where pbig.s = ptext.k", &out)) << out;
    const size_t text_whole = out.find("read all ptext");
    EXPECT_TRUE(out.find("read by key ptext") != std::string::npos ||
                (text_whole != std::string::npos && text_whole < out.find("read all pbig")))
        << out;
    ASSERT_EQ(0, plan("select psmall.a1, b.col0 from psmall, pbig b where psmall.b1 = b.pk", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("read by key b")) << out;
    // the number key of a table read more often than it has rows: by key, or by a transient index
    // once one pays
    ASSERT_EQ(0, plan("select pbig.pk, psmall.b1 from pbig, psmall where pbig.col0 = psmall.a1", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("read by key or transient index psmall")) << out;
}

// A table read by its number key for every row of a larger one, whether it is read so or by a
// transient index made of it, waits only for the rows it reads and keeps the locks a read by key
// keeps: another session's uncommitted row that no row of the other table names keeps no statement
// waiting, at READ COMMITTED with and without the client's transaction and at SERIALIZABLE, and a
// SERIALIZABLE join leaves the rows it did not read free for another session to change. (A wait
// would last the whole lock limit and end in message 62.)
TEST_F(SqlUnindexedJoin, AJoinByKeyWaitsForAndLocksOnlyTheRowsItReads) {
    std::vector<std::string> c;
    for (const std::string& sql : tables("l")) c.push_back("sql " + sql);
    for (const Lines& l : answers(c)) ASSERT_EQ((Lines{"ok"}), l);
    client a, b, other;
    for (client* s : {&a, &b, &other}) ASSERT_EQ(0, s->start(*m)) << s->log();
    const std::string join =
        "SQL SELECT COUNT(*), SUM(lbig.pk), SUM(lsmall.b1) FROM lbig, lsmall WHERE lbig.col0 = lsmall.a1";
    const std::string alone = said_by(a, join);
    const std::string counted = answer_line(alone);
    ASSERT_FALSE(counted.empty()) << alone;

    // b's row: a key that no row of lbig gives (col0 is 0 .. 29), left uncommitted
    const int fb = b.open_file("lsmall");
    ASSERT_GT(fb, 0) << b.log();
    ASSERT_EQ(0, b.req("57 1").code);
    ASSERT_EQ(0, b.write_item(fb, "33", "1"));

    const std::string autocommit = said_by(a, join);
    EXPECT_EQ(counted, answer_line(autocommit)) << autocommit;
    ASSERT_EQ(0, a.req("57 1").code);
    const std::string committed = said_by(a, join);
    EXPECT_EQ(counted, answer_line(committed)) << committed;
    EXPECT_FALSE(has(committed, "SQL062")) << committed;
    ASSERT_EQ(0, a.req("57 2").code);

    said_by(a, "SQL SET TRANSACTION ISOLATION LEVEL SERIALIZABLE");
    ASSERT_EQ(0, a.req("57 1").code);
    const std::string serializable = said_by(a, join);
    EXPECT_EQ(counted, answer_line(serializable)) << serializable;
    EXPECT_FALSE(has(serializable, "SQL062")) << serializable;
    // row 30 of lsmall joins no row: a read by key never locked it
    const std::string free_row = said_by(other, "SQL UPDATE lsmall SET b1 = 7 WHERE a1 = 30");
    EXPECT_FALSE(has(free_row, "SQL062") || has(free_row, "(no end)")) << free_row;
    EXPECT_EQ(0, a.req("57 2").code);
    said_by(a, "SQL SET TRANSACTION ISOLATION LEVEL READ COMMITTED");
    EXPECT_EQ(0, b.req("57 3").code);
    for (client* s : {&a, &b, &other}) EXPECT_EQ(0, s->finish());
}

// An item of the small table written outside SQL with its number key in another form (03, where SQL
// stores 3) is found by no read by key, so a join that reads that table by key never meets it: nor
// when the reads give way to a transient index part-way through the statement (200 rows read the
// 10-row table, six of them by the key 3 after the index is made). The join's answer is the same
// with the item as without it.
TEST_F(SqlUnindexedJoin, AnItemWhoseKeyIsNotInItsStoredFormIsMetByNoRowOfAJoinByKey) {
    std::vector<std::string> c;
    for (const std::string& sql : tables("h")) c.push_back("sql " + sql);
    for (const Lines& l : answers(c)) ASSERT_EQ((Lines{"ok"}), l);
    const std::string join = "SELECT COUNT(*), SUM(hbig.pk), SUM(hsmall.b1) FROM hbig, hsmall WHERE hbig.col0 = hsmall.a1";
    std::string out;
    ASSERT_EQ(0, plan(join, &out)) << out;
    ASSERT_NE(std::string::npos, out.find("read by key or transient index hsmall")) << out;
    client a;
    ASSERT_EQ(0, a.start(*m)) << a.log();
    const std::string without = said_by(a, "SQL " + join);
    ASSERT_FALSE(answer_line(without).empty()) << without;
    const int f = a.open_file("hsmall");
    ASSERT_GT(f, 0) << a.log();
    ASSERT_EQ(0, a.write_item(f, "03", "999\\F03"));
    const std::string with = said_by(a, "SQL " + join);
    EXPECT_EQ(answer_line(without), answer_line(with)) << without << "\n" << with;
    EXPECT_EQ(0, a.finish());
}

}  // namespace
