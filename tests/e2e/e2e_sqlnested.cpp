// Tables nested in nested tables, through the statement manager in a booted machine (q4sqlrerun): a
// NESTED KEY of two columns makes a table whose rows are the subvalues of its parent's rows, and its
// rows are inserted, selected, updated and deleted as subvalues, compared at every step with the
// same rows flattened into one SQLite table; the rows a parent lacks are refused as the row writer
// says (47 no such value, 48 the row exists), and the items hold the rows as subvalues.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "common/machine/client.h"
#include "common/machine/machine_suite.h"
#include "sql_compare.h"

using q4test::client;

namespace {

using Lines = std::vector<std::string>;

class SqlNested : public q4test::rerun_suite<SqlNested> {
public:
    static void SetUpTestSuite() { boot(); }
};

struct Db {
    sqlite3* db = nullptr;
    Db() { sqlite3_open(":memory:", &db); }
    ~Db() { sqlite3_close(db); }
    void run(const std::string& s) {
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, s.c_str(), nullptr, nullptr, nullptr)) << s << ": " << sqlite3_errmsg(db);
    }
};

// The three levels: n1's items, n2's rows the values of their attributes a, b and c, n3's rows the
// subvalues of those values (tables named with the letter given).
std::vector<std::string> tables(const std::string& n) {
    return {"create table " + n + "1 (id int not null primary key, note varchar(8), a varchar(5), b varchar(5), c int)",
            "create table " + n + "2 (id int not null, a varchar(5) not null, b varchar(5), c int, nested key (id) "
            "references " + n + "1, primary key (id, a))",
            "create table " + n + "3 (id int not null, a varchar(5) not null, b varchar(5) not null, c int, "
            "nested key (id, a) references " + n + "2, primary key (id, a, b))"};
}

// The queries compared after every change: the level-3 rows alone, filtered, counted and grouped,
// and the level-3 rows counted whole.
const char* const kQueries[] = {
    "select id, a, b, c from n3",
    "select count(*) from n3",
    "select b, c from n3 where id = 1 and a = 'x'",
    "select a, b from n3 where c > 25",
    "select id, count(*) from n3 group by id",
    "select a, sum(c) from n3 group by a",
};

// Runs the changes in both engines (each must be taken), then compares every query.
void step(SqlNested* t, Db* d, const std::vector<std::string>& changes, const std::string& what) {
    std::vector<std::string> c;
    for (const std::string& s : changes) {
        c.push_back("sql " + s);
        d->run(s);
    }
    for (const char* q : kQueries) c.push_back(std::string("sql ") + q);
    std::vector<Lines> a = t->answers(c);
    for (size_t i = 0; i < changes.size(); i++) EXPECT_EQ((Lines{"ok"}), a[i]) << what << ": " << changes[i];
    for (size_t i = 0; i < sizeof kQueries / sizeof *kQueries; i++) {
        q4test::answer ours = q4test::split_answer(a[changes.size() + i]);
        std::string err;
        Lines theirs = q4test::sqlite_rows(d->db, kQueries[i], &err);
        EXPECT_EQ("ok", ours.status) << what << ": " << kQueries[i];
        EXPECT_TRUE(q4test::rows_as_sqlite(ours.rows, theirs, {}, std::string(what) + ": " + kQueries[i]));
    }
}

TEST_F(SqlNested, RowsOfATableNestedInANestedTableAreSubvalues) {
    std::vector<std::string> setup = tables("n");
    setup.push_back("insert into n1 (id, note) values (1, 'one')");
    setup.push_back("insert into n1 (id, note) values (2, 'two')");
    setup.push_back("insert into n2 (id, a) values (1, 'x')");
    setup.push_back("insert into n2 (id, a) values (1, 'y')");
    setup.push_back("insert into n2 (id, a) values (2, 'z')");
    std::vector<std::string> c;
    for (auto& s : setup) c.push_back("sql " + s);
    std::vector<Lines> a = answers(c);
    for (size_t i = 0; i < setup.size(); i++) ASSERT_EQ((Lines{"ok"}), a[i]) << setup[i];

    Db d;
    d.run("create table n3 (id int, a text, b text, c int, primary key (id, a, b))");
    step(this, &d,
         {"insert into n3 values (1, 'x', 'p', 10)", "insert into n3 values (1, 'x', 'q', 20)",
          "insert into n3 values (1, 'y', 'r', 30)", "insert into n3 values (2, 'z', 's', 40)",
          "insert into n3 values (2, 'z', 't', 50)"},
         "inserted");
    // The item holds them as subvalues of the values of its attributes (n1's a, b, c: 2, 3, 4).
    client cl;
    ASSERT_EQ(0, cl.start(*m)) << cl.log();
    std::string item;
    ASSERT_EQ(0, cl.read_item(cl.open_file("n1"), "1", &item));
    EXPECT_EQ("one\\Fx\\Vy\\Fp\\Sq\\Vr\\F10\\S20\\V30", item);

    // Rows the parent lacks, and a row that exists.
    a = answers({"sql insert into n3 values (1, 'w', 'u', 1)", "sql insert into n3 values (1, 'x', 'p', 5)",
                 "sql insert into n3 values (1, 'y', 'q', 5)"});
    EXPECT_EQ((Lines{"error 47"}), a[0]) << "no value w in item 1";
    EXPECT_EQ((Lines{"error 48"}), a[1]) << "the row exists";
    EXPECT_EQ((Lines{"ok"}), a[2]) << "the same b under another value is another row";
    d.run("insert into n3 values (1, 'y', 'q', 5)");

    step(this, &d, {"update n3 set c = c + 1 where b = 'q'", "update n3 set c = 0 where id = 2 and b = 't'"}, "updated");
    step(this, &d, {"delete from n3 where b = 'p'", "delete from n3 where c = 0"}, "deleted");
    ASSERT_EQ(0, cl.read_item(cl.open_file("n1"), "2", &item));
    EXPECT_EQ("two\\Fz\\Fs\\F40", item);
    step(this, &d, {"delete from n3 where id = 1"}, "a whole item's rows deleted");
    // The rows of the levels above are still there.
    a = answers({"sql select id, a from n2", "sql select id, note from n1"});
    EXPECT_EQ((Lines{"ok", "row: 1|x", "row: 1|y", "row: 2|z"}), a[0]);
    EXPECT_EQ((Lines{"ok", "row: 1|one", "row: 2|two"}), a[1]);
}

// A nested key deeper than subvalues, or one that does not continue its parent's key, is refused;
// dropping the top table drops the tables nested in it at both levels.
TEST_F(SqlNested, NestedKeysBeyondSubvaluesAreRefusedAndDropsCascade) {
    std::vector<std::string> c;
    for (const std::string& s : tables("m")) c.push_back("sql " + s);
    c.push_back("sql create table m4 (id int not null, a varchar(5), b varchar(5), nested key (id, a, b) references m3)");
    c.push_back("sql create table m5 (id int not null, b varchar(5), c int, nested key (id, b) references m2)");
    c.push_back("sql drop table m1");
    c.push_back("sql select id from m3");
    c.push_back("sql select id from m2");
    std::vector<Lines> a = answers(c);
    for (size_t i = 0; i < 3; i++) ASSERT_EQ((Lines{"ok"}), a[i]) << c[i];
    EXPECT_EQ((Lines{"error 98"}), a[3]) << "no level below subvalues";
    EXPECT_NE((Lines{"ok"}), a[4]) << "a nested key that is not its parent's key and a row key";
    EXPECT_EQ((Lines{"ok"}), a[5]);
    EXPECT_NE((Lines{"ok"}), a[6]) << "m3 went with m1";
    EXPECT_NE((Lines{"ok"}), a[7]) << "m2 went with m1";
}

}  // namespace
