// The SQL engine's table definitions in a booted machine: CREATE TABLE with every column type,
// default and constraint is carried out by the image's catalog program and read back from the catalog
// into the same description; ALTER and DROP change and remove the table; CREATE INDEX registers the
// index (a UNIQUE one refused over repeated values, and enforced on later rows); rows written by the
// engine's row writer are the items a client's KLRead sees; INSERT statements translated as the
// engine does write their rows through it, and the index statements run through their run steps.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/machine/client.h"
#include "common/machine/machine_suite.h"
#include "sql_compare.h"

using q4test::client;

namespace {

// Each test sends one script through the driver and asserts on the answers by position, so a[i]
// belongs to the i-th command. Adding or removing a command in a script shifts the indexes of the
// assertions after it.
class SqlDdl : public q4test::machine_suite<SqlDdl> {
protected:
    // Runs the driver over the commands; its output, each command's answer ending with ".".
    std::string drive(const std::vector<std::string>& commands) {
        std::string out;
        // The counter is raised before use, so the first script is script1, and a later call gets
        // a name of its own.
        int rc = q4test::run_script(*m, Q4_SQLDDL, "script" + std::to_string(++scripts), commands, &out);
        // An EXPECT, because gtest's ASSERT macros return without a value and cannot stand in a
        // function that returns a string. The output is handed back even after a failed run.
        EXPECT_EQ(0, rc) << out;
        return out;
    }
    // The answers of the commands, one string each (without the "." lines).
    std::vector<std::string> answers(const std::vector<std::string>& commands) {
        std::string out = drive(commands);
        std::vector<std::string> r = q4test::answer_texts(out);
        EXPECT_EQ(commands.size(), r.size()) << out;
        // After a count mismatch the test goes on, so the vector is brought to the expected size:
        // a missing answer becomes an empty string, and a[i] stays in range.
        r.resize(commands.size());
        return r;
    }
    // Static because gtest makes a new fixture object for each test; an ordinary member would
    // start over at 0 and repeat the script names.
    static inline int scripts = 0;
};

TEST_F(SqlDdl, CreateTableIsReadBackFromTheCatalogAsTheSameDescription) {
    auto a = answers({"check create table orders (id int not null primary key, name varchar(30) default 'pen', "
                      "c char(4), price decimal(9,2) default -1.5, qty smallint default 3, f float, "
                      "d date default '2001-02-03', t time default '10:00:00', "
                      "ts timestamp default '2001-02-03 04:05:06', n integer unique, b longvarbinary(50), "
                      "r real, dp double precision, k numeric(5)) modulo 7",
                      "sql create table orders (x int)", "describe orders"});
    // The answer must begin with "same", not just contain it. ASSERT ends the test here, since the
    // checks below read the description that follows in the same answer.
    ASSERT_EQ(0u, a[0].find("same\n")) << a[0];
    EXPECT_NE(std::string::npos, a[0].find("column id type 8 prec 0 scale 0 sqltype 1 nullable 0 default -")) << a[0];
    EXPECT_NE(std::string::npos, a[0].find("column price type 5 prec 9 scale 2 sqltype 1 nullable 1 default -1.5"))
        << a[0];
    // A time default reads back as seconds since midnight: '10:00:00' is 10 * 3600 = 36000.
    EXPECT_NE(std::string::npos, a[0].find("column t type 13 prec 0 scale 0 sqltype 5 nullable 1 default 36000"))
        << a[0];
    EXPECT_NE(std::string::npos, a[0].find("primary id\nunique n\n")) << a[0];
    int columns = 0;
    // The search resumes one character past the last hit, so each "column " line counts once; the
    // CREATE above declares 14 columns, id through k.
    for (size_t p = a[0].find("column "); p != std::string::npos; p = a[0].find("column ", p + 1)) ++columns;
    EXPECT_EQ(14, columns) << "the description holds every column";
    EXPECT_EQ("error 40 orders\n", a[1]) << "a second CREATE of the table is refused";
    EXPECT_NE(std::string::npos, a[2].find("fields id,name,c,price,qty,f,d,t,ts,n,b,r,dp,k\n"))
        << "the entry keeps the column list in column order\n" << a[2];
    EXPECT_NE(std::string::npos, a[2].find("stored id retrieve 0 attribute 0\n")) << "the key is the item id\n" << a[2];
    // The columns after the key are numbered from 1 in the order declared: name, the second
    // column, is attribute 1, and k, the fourteenth, is attribute 13.
    EXPECT_NE(std::string::npos, a[2].find("stored name retrieve 2 attribute 1\n")) << a[2];
    EXPECT_NE(std::string::npos, a[2].find("stored k retrieve 2 attribute 13\n")) << a[2];

    client c;
    ASSERT_EQ(0, c.start(*m)) << c.log();
    EXPECT_GE(c.open_file("orders"), 0) << "the table's file was made";
}

TEST_F(SqlDdl, AlterAndDropChangeAndRemoveTheTable) {
    auto a = answers({"sql create table t2 (a int primary key, b char(2), c int not null)",
                      "sql alter table t2 add column d date default '2020-01-01'",
                      "sql alter table t2 drop column b",
                      "sql alter table t2 add constraint u1 unique (c)",
                      "describe t2",
                      "sql alter table t2 drop constraint u1",
                      "describe t2",
                      "sql alter table t2 drop column nope",
                      "sql drop table t2",
                      "describe t2",
                      "sql drop table t2",
                      "sql create table cc (a int, cc int)",
                      "sql create table cc (a int)"});
    EXPECT_EQ("ok\n", a[0]);
    EXPECT_EQ("ok\n", a[1]);
    EXPECT_EQ("ok\n", a[2]);
    EXPECT_EQ("ok\n", a[3]);
    // The space after the name makes the match exact, so a column whose name merely begins with b
    // would not be found.
    EXPECT_EQ(std::string::npos, a[4].find("column b ")) << a[4];
    EXPECT_NE(std::string::npos, a[4].find("column d type 4")) << a[4];
    EXPECT_NE(std::string::npos, a[4].find("unique c")) << a[4];
    EXPECT_NE(std::string::npos, a[4].find("fields a,c,d\n")) << "the column list follows ALTER\n" << a[4];
    // Numbers are not closed up after a DROP: a, b, c took 0, 1, 2 and d took 3, which it keeps
    // once b is gone, though d is now third in the list.
    EXPECT_NE(std::string::npos, a[4].find("stored d retrieve 2 attribute 3\n")) << a[4];
    EXPECT_EQ("ok\n", a[5]);
    // The whole description is searched, which works because u1 was the table's sole unique rule.
    EXPECT_EQ(std::string::npos, a[6].find("unique")) << a[6];
    EXPECT_EQ("error 15 nope\n", a[7]);
    EXPECT_EQ("ok\n", a[8]);
    EXPECT_EQ("error 3 t2\n", a[9]) << "a dropped table is no longer there";
    EXPECT_EQ("error 3 t2\n", a[10]);
    EXPECT_EQ("error 40 cc\n", a[11]) << "a column may not take the dictionary item naming the file's data";
    // Had the refused CREATE left the table behind, this one would answer error 40, as the second
    // CREATE of orders does in the test above.
    EXPECT_EQ("ok\n", a[12]) << "the refused definition left nothing behind";
    client c;
    ASSERT_EQ(0, c.start(*m)) << c.log();
    EXPECT_LT(c.open_file("t2"), 0) << "its file is gone";
}

TEST_F(SqlDdl, RowsAreItemsAndAUniqueIndexIsKeptAndEnforced) {
    auto a = answers({"sql create table parts (id int primary key, code char(5), qty int)",
                      "insert parts 1|A1|5",
                      "insert parts 2|A1|6",
                      "sql create unique index ix on parts (code)",
                      "sql create index ix on parts (code)",
                      "sql create index ix on parts (qty)",
                      "sql drop index ix from parts",
                      "sql create table parts2 (id int primary key, code char(5), qty int)",
                      "sql create unique index ux on parts2 (code)",
                      "describe parts2",
                      "insert parts2 1|A|1",
                      "insert parts2 2|A|2",
                      "insert parts2 2|B|7^8^9",
                      "insert parts2 2|C|1",
                      "sql create index bad on parts2 (nope)"});
    EXPECT_EQ("ok\n", a[0]);
    EXPECT_EQ("ok\n", a[1]);
    EXPECT_EQ("ok\n", a[2]);
    EXPECT_EQ("error 48 parts\n", a[3]) << "UNIQUE over repeated values";
    // The same name is accepted right after the refusal, so the failed UNIQUE index did not keep
    // ix registered. The next CREATE of ix, on qty, is refused because the name is now taken.
    EXPECT_EQ("ok\n", a[4]);
    EXPECT_EQ("error 40 ix\n", a[5]);
    EXPECT_EQ("ok\n", a[6]);
    EXPECT_NE(std::string::npos, a[9].find("unique code")) << a[9];
    EXPECT_EQ("ok\n", a[10]);
    EXPECT_EQ("error 48 ux\n", a[11]) << "the repeated value of the UNIQUE index's column, named by the index";
    // Key 2 is still free here, so the row refused for its repeated A was not written. The row
    // after this one finds the key taken and gets error 48 with no index name.
    EXPECT_EQ("ok\n", a[12]);
    EXPECT_EQ("error 48 \n", a[13]) << "the row's key exists";
    EXPECT_EQ("error 15 nope\n", a[14]);

    client c;
    ASSERT_EQ(0, c.start(*m)) << c.log();
    const int f = c.open_file("parts2");
    ASSERT_GE(f, 0);
    std::string text;
    EXPECT_EQ(0, c.read_item(f, "1", &text));
    EXPECT_EQ("A\\F1", text);
    EXPECT_EQ(0, c.read_item(f, "2", &text));
    // The driver's 7^8^9 is stored as three values of one attribute, shown with \V between them.
    // The key 2 is the item's id and does not appear in its text.
    EXPECT_EQ("B\\F7\\V8\\V9", text);
    const int g = c.open_file("parts");
    ASSERT_GE(g, 0);
    EXPECT_EQ(0, c.read_item(g, "2", &text));
    EXPECT_EQ("A1\\F6", text);
}

TEST_F(SqlDdl, InsertStatementsAreTranslatedAndWrittenAsItems) {
    auto a = answers({"sql create table stock (id char(5) primary key, name varchar(20), qty int)",
                      "run insert into stock values ('k1', 'pen', 3)",
                      "run insert into stock (qty, id) values (7, 'k2')",
                      "run insert into stock values ('k1', 'ink', 1)",
                      "run insert into stock (id, nope) values ('k3', 1)",
                      "run insert into stock (id, ID) values ('k3', 'k4')",
                      "run insert into stock values ('k9')",
                      "run insert into nowhere values ('k9')",
                      "run insert into stock (id) select id from stock",
                      "run delete from stock where qty < 1",
                      "run create index byname on stock (name)",
                      "describe stock",
                      "run drop index byname from stock",
                      "run create index bad on stock (nope)"});
    EXPECT_EQ("ok\n", a[0]);
    EXPECT_EQ("ok\n", a[1]);
    EXPECT_EQ("ok\n", a[2]);
    EXPECT_EQ("error 48  @0\n", a[3]) << "a row with that key exists";
    // As typed, nope starts at 23 counting from 0; the answer says 24 because the offset counts in
    // the parsed form of the statement.
    EXPECT_EQ("error 15 nope @24\n", a[4]) << "the name and its offset in the statement as parsed";
    // Column names match regardless of case, so ID repeats id. The answer spells the name as in
    // the second mention, while 19 is where the first one starts.
    EXPECT_EQ("error 34 ID @19\n", a[5]);
    // One value for three columns; the error belongs to no single name, so the name is empty and
    // the offset 0.
    EXPECT_EQ("error 36  @0\n", a[6]);
    EXPECT_EQ("error 3 nowhere @12\n", a[7]);
    EXPECT_EQ("translated\n", a[8]) << "INSERT ... SELECT translates (its rows are the executor's)";
    EXPECT_EQ("translated\n", a[9]);
    EXPECT_EQ("ok\n", a[10]);
    EXPECT_EQ("ok\n", a[12]);
    // Just the start is compared, so the offset that may follow the name is left unchecked.
    EXPECT_EQ(0u, a[13].find("error 15 nope")) << a[13];

    client c;
    ASSERT_EQ(0, c.start(*m)) << c.log();
    const int f = c.open_file("stock");
    ASSERT_GE(f, 0);
    std::string text;
    EXPECT_EQ(0, c.read_item(f, "k1", &text));
    // Still the first row's values: the later INSERT of 'ink' under k1 was refused and did not
    // overwrite the item.
    EXPECT_EQ("pen\\F3", text);
    EXPECT_EQ(0, c.read_item(f, "k2", &text));
    // The statement lists qty before id, yet 7 lands in attribute 2, by the column's place in the
    // table; the empty attribute 1 before it is name.
    EXPECT_EQ("\\F7", text) << "a column given no value stays empty";
}

}  // namespace
