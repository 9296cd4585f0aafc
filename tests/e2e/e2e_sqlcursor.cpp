// Cursors for update, run by sqlshell inside a booted machine: a SELECT ... FOR UPDATE run by the SQL
// command reports all its rows; a host names the cursor of such a SELECT, fetches it row by row, and
// UPDATE or DELETE ... WHERE CURRENT OF that name changes exactly the row the cursor is on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/machine_suite.h"
#include "sql_compare.h"

namespace {

class SqlCursor : public q4test::machine_suite<SqlCursor> {
protected:
    // Runs the statements as the SQL command does (flags 2); its exit status, its output in *out.
    int shell(const std::string& sql, std::string* out) const {
        return m->run_logged_on("sqlshell", {"--flags", "2", sql}, out);
    }
    // Runs the statements as a host does (--cursor); its exit status, its output in *out.
    int host(const std::string& sql, std::string* out) const {
        return m->run_logged_on("sqlshell", {"--cursor", sql}, out);
    }
    void ok(const std::string& sql) const {
        std::string out;
        ASSERT_EQ(0, shell(sql, &out)) << sql << "\n" << out;
    }
    // The rows of one SELECT fetched through the default cursor, each "a|b" on a line of its own.
    std::string rows(const std::string& sql) const {
        std::string out;
        EXPECT_EQ(0, host(sql, &out)) << sql << "\n" << out;
        return q4test::shell_rows(out, true);
    }
};

// The SQL command has no host to fetch the rows of a cursor for update: it reports every row and
// ends the transaction the SELECT began.
TEST_F(SqlCursor, ForUpdateThroughTheCommandReportsEveryRow) {
    ok("create table fu (k int primary key, v varchar(5))");
    ok("insert into fu values (1, 'a'); insert into fu values (2, 'b'); insert into fu values (3, 'c')");
    std::string out;
    ASSERT_EQ(0, shell("select k, v from fu for update", &out)) << out;
    for (const char* v : {"a", "b", "c"}) EXPECT_NE(std::string::npos, out.find(std::string(" ") + v)) << out;
    EXPECT_NE(std::string::npos, out.find("3 rows selected")) << out;
    // nothing stays locked: another process changes the rows at once
    ok("update fu set v = 'x'");
    EXPECT_EQ("1|x\n2|x\n3|x\n", rows("select k, v from fu order by k"));
    ok("drop table fu");
}

// The lines a host run printed that show rows, ends and messages, one a line.
std::string shown(const std::string& out) {
    std::string r;
    size_t start = 0;
    while (start < out.size()) {
        size_t e = out.find('\n', start);
        std::string l = out.substr(start, e == std::string::npos ? std::string::npos : e - start);
        if (l.compare(0, 5, "row: ") == 0 || l == "end" || l.compare(0, 9, "message: ") == 0) r += l + "\n";
        if (e == std::string::npos) break;
        start = e + 1;
    }
    return r;
}

// A host names the cursor of a SELECT ... FOR UPDATE and fetches it row by row: UPDATE and DELETE
// WHERE CURRENT OF the name change the row just fetched and no other, a value may read the row's
// columns the cursor reads (FOR UPDATE OF n), and the cursor goes on with the rows after it.
TEST_F(SqlCursor, UpdateAndDeleteWhereCurrentOfChangeTheFetchedRow) {
    ok("create table pos (k int primary key, v varchar(5), n int)");
    ok("insert into pos values (1, 'a', 1); insert into pos values (2, 'b', 2); insert into pos values (3, 'c', 3); "
       "insert into pos values (4, 'd', 4)");
    std::string out;
    EXPECT_EQ(0, host("declare c1 cursor for select k, v from pos where k > 1 for update of n; fetch c1; "
                      "update pos set v = 'X', n = n * 10 where current of c1; fetch c1; fetch c1; "
                      "delete from pos where current of c1; fetch c1; close c1",
                      &out))
        << out;
    // the rows as fetched (the change shows in the table, not in the row already fetched)
    EXPECT_EQ("row: 2|b\nrow: 3|c\nrow: 4|d\nend\n", shown(out)) << out;
    EXPECT_EQ("1|a|1\n2|X|20\n3|c|3\n", rows("select k, v, n from pos order by k"));
    // after the cursor is closed its rows are free: another process changes them at once
    ok("update pos set n = 0");
    ok("drop table pos");
}

// Message 92 wherever there is no row of a cursor for update to change, and nothing changes: no such
// cursor, a cursor whose SELECT is not FOR UPDATE, a table the cursor does not read, a cursor before
// its first row, after its last, or on a row deleted through it. A value may read only the columns
// the cursor reads (message 1).
TEST_F(SqlCursor, RefusedWithoutARowToChange) {
    ok("create table ref (k int primary key, v varchar(5), n int); create table other (k int primary key)");
    ok("insert into ref values (1, 'a', 1); insert into ref values (2, 'b', 2); insert into other values (1)");
    struct {
        const char* script;
        const char* shows;
    } cases[] = {
        {"update ref set v = 'Z' where current of nope", "message: 92\n"},
        {"declare c cursor for select k from ref; fetch c; update ref set v = 'Z' where current of c",
         "row: 1\nmessage: 92\n"},
        {"declare c cursor for select k from ref for update; fetch c; update other set k = 5 where current of c",
         "row: 1\nmessage: 92\n"},
        {"declare c cursor for select k from ref for update; update ref set v = 'Z' where current of c",
         "message: 92\n"},
        {"declare c cursor for select k from ref for update; fetch c; fetch c; fetch c; "
         "delete from ref where current of c",
         "row: 1\nrow: 2\nend\nmessage: 92\n"},
        {"declare c cursor for select k from ref where k = 2 for update; fetch c; delete from ref where current "
         "of c; update ref set v = 'Z' where current of c; delete from ref where current of c; close c; "
         "insert into ref values (2, 'b', 2)",
         "row: 2\nmessage: 92\nmessage: 92\n"},
        {"declare c cursor for select k, v from ref for update; fetch c; update ref set v = 'Z', n = n + 1 where "
         "current of c",
         "row: 1|a\nmessage: 1\n"},
    };
    for (auto& c : cases) {
        std::string out;
        EXPECT_NE(0, host(c.script, &out)) << c.script << "\n" << out;
        EXPECT_EQ(c.shows, shown(out)) << c.script << "\n" << out;
        EXPECT_EQ("1|a|1\n2|b|2\n", rows("select k, v, n from ref order by k")) << c.script;
    }
    ok("drop table ref; drop table other");
}

// A positioned change keeps the table's rules as any change does: refused with the rule's message and
// nothing written, while the cursor goes on and changes a later row.
TEST_F(SqlCursor, PositionedChangesKeepTheRules) {
    ok("create table par (p int primary key, name varchar(5) unique); create table kid (c int primary key, "
       "p int references par)");
    ok("insert into par values (1, 'one'); insert into par values (2, 'two'); insert into par values (3, 'three'); "
       "insert into kid values (10, 1)");
    std::string out;
    EXPECT_NE(0, host("declare c cursor for select p from par for update; fetch c; delete from par where current "
                      "of c; fetch c; update par set name = 'one' where current of c; update par set name = 'deux' "
                      "where current of c; fetch c; delete from par where current of c; close c",
                      &out))
        << out;
    EXPECT_EQ("row: 1\nmessage: 47\nrow: 2\nmessage: 48\nrow: 3\n", shown(out)) << out;
    EXPECT_EQ("1|one\n2|deux\n", rows("select p, name from par order by p"));
    ok("drop table kid; drop table par");
}

// A nested table's rows are values of its parent's items. A positioned change there changes exactly
// the value row fetched: after a positioned DELETE the item's later rows sit one place lower, and the
// next fetch, change and delete of the same item still reach the row fetched; the next item starts
// afresh. Message 92 where the cursor holds no row (before the first, after the last, a row deleted
// through it), and a refused change (a NOT NULL column emptied) writes nothing; neither changes a row.
TEST_F(SqlCursor, PositionedChangesOnValueRowsChangeTheFetchedValue) {
    ok("create table pord (id int primary key, note varchar(5), line varchar(5), qty int)");
    ok("insert into pord (id, note) values (1, 'a'); insert into pord (id, note) values (2, 'b')");
    ok("create table pl (id int, line varchar(5), qty int not null, nested key (id) references pord, "
       "primary key (id, line))");
    const std::string fill =
        "insert into pl values (1, 'L1', 1); insert into pl values (1, 'L2', 2); insert into pl values (1, 'L3', 3); "
        "insert into pl values (1, 'L4', 4); insert into pl values (2, 'M1', 5); insert into pl values (2, 'M2', 6)";
    ok(fill);
    const std::string all = "select id, line, qty from pl order by id, line";
    const std::string full = "1|L1|1\n1|L2|2\n1|L3|3\n1|L4|4\n2|M1|5\n2|M2|6\n";
    ASSERT_EQ(full, rows(all));
    struct {
        const char* script;
        const char* shows;
    } refusals[] = {
        {"declare c cursor for select line from pl for update; update pl set qty = 9 where current of c",
         "message: 92\n"},
        {"declare c cursor for select line from pl where id = 2 for update; fetch c; fetch c; fetch c; "
         "delete from pl where current of c",
         "row: M1\nrow: M2\nend\nmessage: 92\n"},
        {"declare c cursor for select line from pl where line = 'L4' for update; fetch c; delete from pl where "
         "current of c; update pl set qty = 9 where current of c; delete from pl where current of c; close c; "
         "insert into pl values (1, 'L4', 4)",
         "row: L4\nmessage: 92\nmessage: 92\n"},
        {"declare c cursor for select line from pl for update; fetch c; fetch c; update pl set qty = NULL where "
         "current of c",
         "row: L1\nrow: L2\nmessage: 70\n"},
    };
    for (auto& r : refusals) {
        std::string out;
        EXPECT_NE(0, host(r.script, &out)) << r.script << "\n" << out;
        EXPECT_EQ(r.shows, shown(out)) << r.script << "\n" << out;
        EXPECT_EQ(full, rows(all)) << r.script;
    }
    std::string out;
    EXPECT_EQ(0, host("declare c cursor for select id, line, qty from pl for update of qty; fetch c; "
                      "update pl set qty = qty + 100 where current of c; fetch c; delete from pl where current of c; "
                      "fetch c; update pl set qty = 30 where current of c; fetch c; delete from pl where current of c; "
                      "fetch c; update pl set qty = 50 where current of c; fetch c; close c",
                      &out))
        << out;
    EXPECT_EQ("row: 1|L1|1\nrow: 1|L2|2\nrow: 1|L3|3\nrow: 1|L4|4\nrow: 2|M1|5\nrow: 2|M2|6\n", shown(out)) << out;
    EXPECT_EQ("1|L1|101\n1|L3|30\n2|M1|50\n2|M2|6\n", rows(all));
    q4test::client cl;
    ASSERT_EQ(0, cl.start(*m)) << cl.log();
    std::string item;
    ASSERT_EQ(0, cl.read_item(cl.open_file("pord"), "1", &item));
    EXPECT_EQ("a\\FL1\\VL3\\F101\\V30", item) << "the item's values are its rows, in place";
    ok("drop table pl; drop table pord");
}

}  // namespace
