// SQL statements run by sqlshell inside a booted machine as the SQL command runs them (its output
// captured and printed): table definitions carried out by the catalog program and completed, a
// syntax error failing the run (silenced or not), transaction statements, and the golden script,
// whose results are checked as the terminal report's text and through a cursor.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/machine_suite.h"
#include "common/tool_path.h"
#include "execute_stream.h"
#include "sql_compare.h"

using q4test::client;

namespace {

class Sql : public q4test::machine_suite<Sql> {
protected:
    // The first user is the administrator too: only a session of SYSTEM writes the SQL catalog by hand.
    static void SetUpTestSuite() { boot({"--system"}); }
    // Runs sqlshell over the statements; its exit status, its output in *out.
    int shell(const std::string& sql, std::string* out, const char* flags = "2") const {
        return m->run_logged_on("sqlshell", {"--flags", flags, sql}, out);
    }
    // Runs one statement with the rows kept in the cursor and fetched (sqlshell --cursor).
    int cursor(const std::string& sql, std::string* out) const {
        return m->run_logged_on("sqlshell", {"--cursor", sql}, out);
    }
    // The "row: " lines of sqlshell's output.
    static std::string rows_of(const std::string& out) { return q4test::shell_rows(out); }
};

TEST_F(Sql, TableDefinitionsRunThroughTheStatementManager) {
    std::string out;
    ASSERT_EQ(0, shell("create table parts19 (id int not null primary key, name varchar(20), qty int)", &out))
        << out;
    client c;
    ASSERT_EQ(0, c.start(*m)) << c.log();
    EXPECT_GE(c.open_file("parts19"), 0) << "the table's file was made";
    EXPECT_EQ(1, shell("create table parts19 (x int)", &out)) << "a second CREATE fails: " << out;
    EXPECT_EQ(0, shell("drop table parts19", &out)) << out;
    EXPECT_EQ(0, shell("commit; rollback", &out)) << out;
}

// A table dropped and made again under its name with other columns, by another session, while this
// session keeps the old one open between its statements: each statement sees the table as last
// made. A dropped table's frames are free at once, so the new table's data may lie where the old
// one's did while its dictionary is another.
TEST_F(Sql, ATableMadeAgainByAnotherSessionIsTheNewTable) {
    client a, b;
    ASSERT_EQ(0, a.start(*m)) << a.log();
    ASSERT_EQ(0, b.start(*m)) << b.log();
    const auto all = [](const q4test::stream& s) {
        std::string t;
        for (const std::string& l : s.out) t += l + "\n";
        return t;
    };
    q4test::execute(b, "SQL CREATE TABLE again19 (id INT NOT NULL PRIMARY KEY, c0 VARCHAR(8))");
    q4test::execute(b, "SQL INSERT INTO again19 VALUES (1, 'r0')");
    for (int round = 1; round <= 6; ++round) {
        const std::string was = "c" + std::to_string(round - 1), col = "c" + std::to_string(round);
        const std::string row = "r" + std::to_string(round);
        EXPECT_NE(std::string::npos, all(q4test::execute(a, "SQL SELECT " + was + " FROM again19")).find("r" + std::to_string(round - 1)))
            << "round " << round;
        q4test::execute(b, "SQL DROP TABLE again19");
        q4test::execute(b, "SQL CREATE TABLE again19 (id INT NOT NULL PRIMARY KEY, " + col + " VARCHAR(8))");
        q4test::execute(b, "SQL INSERT INTO again19 VALUES (1, '" + row + "')");
        const std::string seen = all(q4test::execute(a, "SQL SELECT " + col + " FROM again19"));
        EXPECT_NE(std::string::npos, seen.find(row)) << "round " << round << ": " << seen;
    }
}

TEST_F(Sql, SyntaxErrorFailsTheRunAndLaterStatementsStillRun) {
    std::string out;
    EXPECT_EQ(1, shell("select from where", &out)) << out;
    EXPECT_EQ(1, shell("select from where", &out, "3")) << "silenced, and still a failure: " << out;
    EXPECT_EQ(1, shell("select from where; create table later19 (id int not null primary key)", &out)) << out;
    client c;
    ASSERT_EQ(0, c.start(*m)) << c.log();
    EXPECT_GE(c.open_file("later19"), 0) << "the statement after the failing one ran";
}

// A syntax error is placed by the line and column of sqlshell's input, not by the position in the
// statement's text alone.
TEST_F(Sql, SyntaxErrorIsPlacedByLineAndColumnOfTheInput) {
    std::string out;
    EXPECT_EQ(1, shell("create table place19 (id int not null primary key);\nselect id\n  frm place19; drop table place19",
                       &out)) << out;
    EXPECT_NE(std::string::npos, out.find("Syntax error: line 3, column 7\n")) << out;
    // At the statement's first word too, the first of a later line.
    EXPECT_EQ(1, shell("select 1 from place19;\n  selec id from place19", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("Syntax error: line 2, column 3\n")) << out;
    EXPECT_EQ(std::string::npos, out.find("attribute 0")) << out;
}

// SQL's boundaries are said where a person meets them: a function written by a name the engine does
// not know, an expression in GROUP BY and a DROP INDEX without its table get a line saying what the
// engine takes; CREATE INDEX over a file made without SQL says the file is not in the catalog (it
// has no entry to keep an index in), where a table that does not exist at all is not found; and
// the item id of such a file is reached through a dictionary item of attribute 0.
TEST_F(Sql, BoundariesAreSaidWhereTheyAreMet) {
    std::string out;
    ASSERT_EQ(0, shell("create table bound19 (id int not null primary key, x varchar(5), d date)", &out)) << out;
    const struct {
        const char* sql;
        const char* said;
    } cases[] = {
        {"select upper(x) from bound19", "Unknown function: UPPER; the scalar functions are the ODBC escapes {fn NAME(...)}"},
        {"select {fn NOSUCH(x)} from bound19", "Unknown scalar function: NOSUCH"},
        {"select x from bound19 group by {fn UCASE(x)}", "GROUP BY takes column names only"},
        {"drop index bound19_x", "DROP INDEX names the index by its table: DROP INDEX table.index"},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(1, shell(k.sql, &out)) << k.sql;
        EXPECT_NE(std::string::npos, out.find(k.said)) << k.sql << "\n" << out;
        EXPECT_NE(std::string::npos, out.find("[SQL026] Syntax error.")) << k.sql << "\n" << out;
    }
    EXPECT_EQ(0, shell("select {fn UCASE(x)}, {fn MONTH(d)} from bound19", &out)) << out;
    std::string help;
    EXPECT_EQ(0, m->run({q4test::tool_path("sqlshell"), "--help"}, &help));
    for (const char* want : {"{fn NAME(ARGS)}: ABS ACOS", "MONTH", "UCASE", "GROUP BY: column names only",
                             "outer joins are refused", "CREATE VIEW is refused", "DROP INDEX TABLE.NAME"})
        EXPECT_NE(std::string::npos, help.find(want)) << want << "\n" << help;
    client c;
    ASSERT_EQ(0, c.start(*m)) << c.log();
    c.req("KLExecute 0 s:\"CREATE-FILE PLAIN19 3 7\"");
    const q4test::reply dict = c.req("KLOpen 1 s:PLAIN19");
    ASSERT_EQ(0, dict.code) << c.log();
    ASSERT_EQ(2u, dict.v.size());
    ASSERT_EQ(0, c.req("KLWrite " + dict.v[1] + " 0 s:WHO s:A\\F1\\F\\F\\F\\F\\F\\F\\FL\\F8").code);
    ASSERT_EQ(0, c.req("KLWrite " + dict.v[1] + " 0 s:KEYCOL s:A\\F0\\F\\F\\F\\F\\F\\F\\FL\\F8").code);
    const int data = c.open_file("PLAIN19");
    ASSERT_GT(data, 0);
    ASSERT_EQ(0, c.write_item(data, "K7", "ada"));
    EXPECT_EQ(1, shell("create index plain19_who on PLAIN19 (WHO)", &out));
    EXPECT_NE(std::string::npos, out.find("[SQL066] Table is not in the SQL catalog: PLAIN19")) << out;
    EXPECT_EQ(1, shell("create index none19_who on NONE19 (WHO)", &out));
    EXPECT_NE(std::string::npos, out.find("[SQL003] Table not found: NONE19")) << out;
    EXPECT_EQ(0, shell("select KEYCOL, WHO from PLAIN19", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("K7")) << out;
}

// The golden script through a cursor: every result fetched row by row (sqlshell --cursor).
TEST_F(Sql, GoldenScriptThroughTheCursor) {
    std::string out;
    ASSERT_EQ(0, shell("create table dept19 (id int not null primary key, dname varchar(10)); "
                       "create table emp19 (id int not null primary key, name varchar(10), dept int, sal decimal(7,2))",
                       &out))
        << out;
    ASSERT_EQ(0, shell("insert into dept19 values (1, 'SALES'); insert into dept19 values (2, 'DEV'); "
                       "insert into dept19 values (3, 'OPS'); "
                       "insert into emp19 values (1, 'ANN', 1, 100.50); insert into emp19 values (2, 'BOB', 2, 200); "
                       "insert into emp19 values (3, 'CAT', 2, 300.25); insert into emp19 values (4, 'DAN', 1, 50)",
                       &out))
        << out;
    struct {
        const char* sql;
        const char* rows;
    } cases[] = {
        {"select name from emp19 where sal > 100 order by name", "row: ANN\nrow: BOB\nrow: CAT\n"},
        {"select e.name, d.dname from emp19 e, dept19 d where e.dept = d.id order by e.name",
         "row: ANN|SALES\nrow: BOB|DEV\nrow: CAT|DEV\nrow: DAN|SALES\n"},
        {"select dept, count(*) from emp19 group by dept having count(*) > 1 order by dept",
         "row: 1|2\nrow: 2|2\n"},
        {"select distinct dept from emp19 order by dept", "row: 1\nrow: 2\n"},
        {"select name from emp19 where dept in (select id from dept19 where dname = 'DEV') order by name",
         "row: BOB\nrow: CAT\n"},
        {"select max(sal), min(sal), count(*) from emp19", "row: 300.25|50.00|4\n"},
        {"select {fn ucase(name)}, {fn length(name)} from emp19 where id = 1", "row: ANN|3\n"},
        {"select dname from dept19 where id = 1 union select dname from dept19 where id <= 2",
         "row: DEV\nrow: SALES\n"},
    };
    for (auto& k : cases) {
        ASSERT_EQ(0, cursor(k.sql, &out)) << k.sql << "\n" << out;
        EXPECT_EQ(k.rows, rows_of(out)) << k.sql;
    }
    // The same answers as the terminal report shows them.
    ASSERT_EQ(0, shell("select name, sal from emp19 where sal > 100 order by name", &out)) << out;
    EXPECT_EQ("\nname            sal \n\nANN          100.50\nBOB          200.00\nCAT          300.25\n[SQL503] 3 rows selected.\n", out);
    ASSERT_EQ(0, shell("select dept, count(*) from emp19 group by dept order by dept", &out, "6")) << out;
    EXPECT_EQ("         1          2\n         2          2\n[SQL503] 2 rows selected.\n", out) << "no headings (4)";
    // a statement that fails part-way leaves the table as it was: the rows it wrote are taken back
    EXPECT_EQ(1, shell("insert into dept19 select id + 2, dname from dept19", &out)) << "ids 3 repeats: " << out;
    ASSERT_EQ(0, cursor("select id, dname from dept19 order by id", &out)) << out;
    EXPECT_EQ("row: 1|SALES\nrow: 2|DEV\nrow: 3|OPS\n", rows_of(out));
    ASSERT_EQ(0, shell("update emp19 set sal = 400 where id = 1", &out)) << out;
    ASSERT_EQ(0, shell("delete from emp19 where id = 4", &out)) << out;
    ASSERT_EQ(0, cursor("select name, sal from emp19 order by name", &out)) << out;
    EXPECT_EQ("row: ANN|400.00\nrow: BOB|200.00\nrow: CAT|300.25\n", rows_of(out));
    ASSERT_EQ(0, shell("drop table emp19; drop table dept19", &out)) << out;
}

// Multivalued rows: a table whose rows are the values of attributes of its parent's items (a nested
// key). INSERT adds a value to the item its key names; a second row with the same key, or one whose
// item does not exist, is refused. The nested table's catalog entry is written here by hand, as the
// catalog program writes it for CREATE TABLE's NESTED KEY: columns id (the item id), line (the
// level's key, attribute 2) and qty (attribute 3); a primary key of id and line; the nested key id.
TEST_F(Sql, GoldenScriptInsertsMultivaluedRows) {
    std::string out;
    ASSERT_EQ(0, shell("create table ord19 (id int not null primary key, note varchar(10), line varchar(10), qty int); "
                       "insert into ord19 (id, note) values (1, 'first')",
                       &out))
        << out;
    client c;
    ASSERT_EQ(0, c.start(*m)) << c.log();
    // The catalog is no file of an ordinary account's: the administrator writes the entry.
    EXPECT_LT(c.open_file("SQL,TABLES,"), 0);
    client admin;
    ASSERT_EQ(0, admin.start(*m, m->user, m->password, "SYSTEM")) << admin.log();
    const int catalog = admin.open_file("SQL,TABLES,");
    ASSERT_GE(catalog, 0);
    const std::string entry = "ol19\\F" + m->account +
                              "\\Ford19\\F1\\F\\Fid\\Vline\\Vqty\\F1\\V1\\V2\\F0\\V2\\V3\\F\\V\\V\\F\\V\\V"
                              "\\F0\\V0\\V1\\F8\\V15\\V8\\F0\\V10\\V0\\F0\\V0\\V0\\F0\\V0\\V0\\F\\V\\V\\F\\V\\V"
                              "\\F\\F\\F\\F0\\V3\\Fid\\Sline\\Vid\\F\\F\\F0\\F\\F\\V";
    ASSERT_EQ(0, admin.write_item(catalog, "OL19;" + m->account, entry));
    ASSERT_EQ(0, shell("insert into ol19 values (1, 'L1', 5); insert into ol19 values (1, 'L2', 7)", &out)) << out;
    EXPECT_EQ("[SQL505] 1 rows inserted.\n[SQL505] 1 rows inserted.\n", out);
    EXPECT_EQ(1, shell("insert into ol19 values (1, 'L2', 8)", &out)) << "the row exists: " << out;
    EXPECT_EQ("[SQL048] Row already exists.\n", out);
    EXPECT_EQ(1, shell("insert into ol19 values (9, 'L1', 1)", &out)) << "no item 9: " << out;
    EXPECT_EQ("[SQL047] No parent row for the foreign key.\n", out);
    // The rows are values of item 1.
    std::string item;
    ASSERT_EQ(0, c.read_item(c.open_file("ord19"), "1", &item));
    EXPECT_EQ("first\\FL1\\VL2\\F5\\V7", item);
    // As the report shows them, and through the cursor.
    ASSERT_EQ(0, shell("select id, line, qty from ol19", &out)) << out;
    EXPECT_EQ("\n        id line              qty \n\n         1 L1                  5\n"
              "         1 L2                  7\n[SQL503] 2 rows selected.\n",
              out);
    ASSERT_EQ(0, cursor("select line, qty from ol19 where qty > 5", &out)) << out;
    EXPECT_EQ("row: L2|7\n", rows_of(out));
    ASSERT_EQ(0, shell("drop table ord19", &out)) << out;
}

// SELECT ... INTO TABLE writes its decimals in the stored form the new table's catalog entry reads
// (units of the scale), so they read back as they were; USER is the session's account.
TEST_F(Sql, SelectIntoTableKeepsDecimalsAndUserIsTheAccount) {
    std::string out;
    ASSERT_EQ(0, shell("create table dec19 (id int not null primary key, amt decimal(7,2)); "
                       "insert into dec19 values (1, 12.34); insert into dec19 values (2, -0.50); "
                       "insert into dec19 values (3, 1000)",
                       &out))
        << out;
    ASSERT_EQ(0, shell("select id, amt from dec19 into table dec19c", &out)) << out;
    ASSERT_EQ(0, cursor("select id, amt from dec19c order by id", &out)) << out;
    EXPECT_EQ("row: 1|12.34\nrow: 2|-0.50\nrow: 3|1000.00\n", rows_of(out));
    ASSERT_EQ(0, cursor("select user from dec19 where id = 1", &out)) << out;
    EXPECT_EQ("row: " + m->account + "\n", rows_of(out));
    ASSERT_EQ(0, shell("drop table dec19c; drop table dec19", &out)) << out;
}

// A table without a primary key takes each row under a fresh item id the database gives.
TEST_F(Sql, InsertIntoATableWithoutAPrimaryKey) {
    std::string out;
    ASSERT_EQ(0, shell("create table nokey19 (a int, b varchar(5)); insert into nokey19 values (1, 'x'); "
                       "insert into nokey19 values (1, 'x'); insert into nokey19 values (2, 'y')",
                       &out))
        << out;
    ASSERT_EQ(0, cursor("select a, b, count(*) from nokey19 group by a, b", &out)) << out;
    EXPECT_EQ("row: 1|x|2\nrow: 2|y|1\n", rows_of(out));
    ASSERT_EQ(0, shell("drop table nokey19", &out)) << out;
}

// The engine learns the session's user and account through the user exit U50BB (line, user and
// account separated by blanks), as WHO shows them; the engine applies it to an empty value, which
// a client's OCONV does not pass on, so the client asks with any value.
TEST_F(Sql, UserExitNamesTheSessionsUserAndAccount) {
    client c;
    ASSERT_EQ(0, c.start(*m)) << c.log();
    q4test::reply r = c.req("33 \"x\" \"U50BB\"");
    ASSERT_EQ(0, r.code) << c.log();
    ASSERT_GE(r.v.size(), 2u) << c.log();
    const std::string& who = r.v[1];
    EXPECT_NE(std::string::npos, who.find(" " + m->user + " " + m->account)) << who;
}

// The size exit U65 answers an estimate of the items of the file the session read last: a table of
// 3,000 rows made through sqlshell, one of its items read by a client, and the exit answers near
// 3,000 (a client's OCONV passes no empty value on, so the client asks with any value); the engine
// asks it for each table it opens, and the plan reads the small table whole, the large one by key.
TEST_F(Sql, SizeExitEstimatesTheFileReadLast) {
    std::string out;
    ASSERT_EQ(0, shell("create table digits19 (id int not null primary key); "
                       "create table three19 (id int not null primary key); "
                       "create table big19 (id int not null primary key, name varchar(10)); "
                       "create table small19 (id int not null primary key, name varchar(10))",
                       &out))
        << out;
    std::string fill;
    for (int i = 0; i < 10; i++) fill += "insert into digits19 values (" + std::to_string(i) + "); ";
    fill += "insert into three19 values (0); insert into three19 values (1); insert into three19 values (2); ";
    fill += "insert into small19 values (1, 's'); insert into small19 values (2, 's'); ";
    fill += "insert into big19 select a.id * 1000 + b.id * 100 + c.id * 10 + d.id, 'x' "
            "from three19 a, digits19 b, digits19 c, digits19 d";
    ASSERT_EQ(0, shell(fill, &out)) << out;
    ASSERT_EQ(0, cursor("select count(*) from big19", &out)) << out;
    ASSERT_EQ("row: 3000\n", rows_of(out));
    client c;
    ASSERT_EQ(0, c.start(*m)) << c.log();
    const struct {
        const char* file;
        long low, high;
    } kFiles[] = {{"big19", 1500, 6000}, {"small19", 1, 40}, {"big19", 1500, 6000}};
    for (const auto& k : kFiles) {
        const int f = c.open_file(k.file);
        ASSERT_GE(f, 0) << c.log();
        ASSERT_EQ(0, c.read_item(f, "1")) << c.log();
        q4test::reply r = c.req("33 \"x\" \"u65\"");
        ASSERT_EQ(0, r.code) << c.log();
        ASSERT_GE(r.v.size(), 2u) << c.log();
        const long n = std::atol(r.v[1].c_str());
        EXPECT_GE(n, k.low) << k.file << " answered '" << r.v[1] << "'";
        EXPECT_LE(n, k.high) << k.file << " answered '" << r.v[1] << "'";
    }
    EXPECT_EQ(0, c.finish());
    EXPECT_EQ(0, m->run_logged_on("sqlplan",
                                  {"select a.name, b.name from big19 a, small19 b where a.id = b.id"}, &out))
        << out;
    EXPECT_NE(std::string::npos, out.find("read all b")) << out;
    EXPECT_NE(std::string::npos, out.find("read by key a")) << out;
}

}  // namespace
