// The rules a table declares, run by sqlshell inside a booted machine: column defaults fill what an
// INSERT leaves out (a key's default too), NOT NULL, UNIQUE and foreign keys refuse what breaks them,
// and rows as wide as a table may be written. Each failing statement is checked to leave the table
// as it was. Also the statements that complete as not implemented (GRANT, REVOKE) within a text, and
// the casing flags' titles.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/machine_suite.h"
#include "execute_stream.h"
#include "sql_compare.h"

namespace {

class SqlRules : public q4test::machine_suite<SqlRules> {
protected:
    // Runs the statements as the SQL command does (flags 2 unless given); its exit status, its output
    // in *out.
    int shell(const std::string& sql, std::string* out, const char* flags = "2") const {
        return m->run_logged_on("sqlshell", {"--flags", flags, sql}, out);
    }
    // The rows of one SELECT fetched through its cursor, each "a|b" on a line of its own.
    std::string rows(const std::string& sql) const {
        std::string out;
        EXPECT_EQ(0, m->run_logged_on("sqlshell", {"--cursor", sql}, &out)) << sql << "\n" << out;
        return q4test::shell_rows(out, true);
    }
    // Runs statements that must succeed.
    void ok(const std::string& sql) const {
        std::string out;
        ASSERT_EQ(0, shell(sql, &out)) << sql << "\n" << out;
    }
    // Runs a statement that must fail with the message; the output is the message line.
    void refused(const std::string& sql, const std::string& message) const {
        std::string out;
        EXPECT_EQ(1, shell(sql, &out)) << sql << "\n" << out;
        EXPECT_EQ(0u, out.find(message)) << sql << "\n" << out;
    }
};

// Defaults are applied in the column's stored form (a decimal in units of its scale, a date as its
// day number), a key may take its default, and a default that the statement gives no value for
// fills each row of an INSERT ... SELECT.
TEST_F(SqlRules, DefaultsFillWhatAnInsertLeavesOut) {
    ok("create table defs (id int default 7 primary key, name varchar(10) default 'pen', "
       "price decimal(7,2) default -1.5, qty int default 3, d date default '2001-02-03', note varchar(5))");
    ok("insert into defs (note) values ('a')");
    ok("insert into defs (id, qty, note) values (8, 0, 'b')");
    ok("insert into defs (id, name, price, d, note) values (9, 'cup', 2.25, '2020-01-01', 'c')");
    ok("create table src (k int primary key)");
    ok("insert into src values (20); insert into src values (21)");
    ok("insert into defs (id) select k from src");
    EXPECT_EQ("7|pen|-1.50|3|2001-02-03|a\n"
              "8|pen|-1.50|0|2001-02-03|b\n"
              "9|cup|2.25|3|2020-01-01|c\n"
              "20|pen|-1.50|3|2001-02-03|NULL\n"
              "21|pen|-1.50|3|2001-02-03|NULL\n",
              rows("select id, name, price, qty, d, note from defs order by id"));
    refused("insert into defs (note) values ('x')", "[SQL048]");  // the key's default is taken already
    EXPECT_EQ("0\n", rows("select count(*) from defs where note = 'x'"));
    ok("drop table defs; drop table src");
}

// NOT NULL (an empty value is NULL), UNIQUE and foreign keys are kept by INSERT, UPDATE and DELETE,
// each refusal with its message and nothing of the refused statement left; a foreign key or UNIQUE
// set with an empty column compares nothing.
TEST_F(SqlRules, DeclaredRulesAreKeptByEveryChange) {
    ok("create table dept (dno int primary key, dname varchar(10) not null unique)");
    ok("create table emp (eno int primary key, name varchar(10) not null, dno int references dept, boss int, "
       "badge varchar(5), constraint one_badge unique (badge), constraint boss_is_emp foreign key (boss) "
       "references emp (eno))");
    ok("insert into dept values (1, 'SALES'); insert into dept values (2, 'DEV'); insert into dept values (3, 'OPS')");
    ok("insert into emp values (1, 'ANN', 1, NULL, 'A1'); insert into emp values (2, 'BOB', NULL, 1, NULL); "
       "insert into emp values (3, 'CAT', 2, 2, NULL)");
    struct {
        const char* sql;
        const char* message;
    } refusals[] = {
        {"insert into dept (dno) values (4)", "[SQL070] Transaction not committed: dname"},
        {"insert into dept values (4, '')", "[SQL070]"},
        {"update dept set dname = NULL where dno = 1", "[SQL070] Transaction not committed: dname"},
        {"insert into dept values (4, 'SALES')", "[SQL048] Row already exists: dname"},
        {"update dept set dname = 'DEV' where dno = 1", "[SQL048] Row already exists: dname"},
        {"update dept set dname = 'X'", "[SQL048]"},  // the second row repeats the first's new name
        {"update emp set badge = 'A1' where eno = 3", "[SQL048] Row already exists: one_badge"},
        {"insert into emp values (4, 'DAN', 9, NULL, NULL)", "[SQL047] No parent row for the foreign key: dno"},
        {"insert into emp values (4, 'DAN', 1, 7, NULL)", "[SQL047] No parent row for the foreign key: boss_is_emp"},
        {"update emp set dno = 9 where eno = 3", "[SQL047]"},
        {"insert into emp select eno + 10, name, dno + 2, NULL, NULL from emp", "[SQL047]"},  // no dept 4
        {"delete from dept where dno = 1", "[SQL047] No parent row for the foreign key: dno"},
        {"delete from emp where eno = 1", "[SQL047] No parent row for the foreign key: boss_is_emp"},
    };
    for (auto& r : refusals) refused(r.sql, r.message);
    EXPECT_EQ("1|SALES\n2|DEV\n3|OPS\n", rows("select dno, dname from dept order by dno"));
    EXPECT_EQ("1|ANN|1|NULL|A1\n2|BOB|NULL|1|NULL\n3|CAT|2|2|NULL\n",
              rows("select eno, name, dno, boss, badge from emp order by eno"));
    // what the rules allow
    ok("insert into emp values (4, 'DAN', 3, 3, NULL); update emp set badge = 'B1' where eno = 2; "
       "update emp set dno = 2 where eno = 4; delete from dept where dno = 3; update dept set dname = 'ADMIN' "
       "where dno = 1; delete from emp where eno = 4");
    EXPECT_EQ("1|ADMIN\n2|DEV\n", rows("select dno, dname from dept order by dno"));
    EXPECT_EQ("1|1|A1\n2|NULL|B1\n3|2|NULL\n", rows("select eno, dno, badge from emp order by eno"));
    ok("drop table emp; drop table dept");
}

// A foreign key must name a catalogued table and as many of its columns as it has.
TEST_F(SqlRules, AForeignKeyNamesATableAndItsColumns) {
    ok("create table par (a int primary key, b int)");
    refused("create table kid (x int, y int, foreign key (x, y) references par)", "[SQL014]");
    refused("create table kid (x int references nothere)", "[SQL003]");
    refused("create table kid (x int references par (c))", "[SQL015]");
    ok("create table kid (x int references par (b))");
    ok("insert into par values (1, 5); insert into kid values (5)");
    refused("insert into kid values (1)", "[SQL047]");
    ok("drop table kid; drop table par");
}

// A rule added to a table by ALTER must be kept by the rows it has: refused (and the table left as it
// was) while a row breaks it, accepted once none does, and kept from then on.
TEST_F(SqlRules, ARuleAddedToATableMustBeKeptByItsRows) {
    ok("create table ap (k int primary key); insert into ap values (1)");
    ok("create table al (id int primary key, u varchar(3), p int)");
    ok("insert into al values (1, 'a', 1); insert into al values (2, 'a', NULL); insert into al values (3, NULL, 9)");
    refused("alter table al add constraint uu unique (u)", "[SQL048]");
    refused("alter table al add constraint fk foreign key (p) references ap", "[SQL047]");
    refused("alter table al add z int not null", "[SQL070]");
    ok("insert into al (id, u) values (4, 'b')");  // none of the refused rules stayed
    ok("update al set u = 'c' where id = 2; update al set p = NULL where id = 3");
    ok("alter table al add constraint uu unique (u)");
    ok("alter table al add constraint fk foreign key (p) references ap");
    refused("insert into al values (5, 'a', NULL)", "[SQL048] Row already exists: uu");
    refused("insert into al values (5, 'd', 2)", "[SQL047] No parent row for the foreign key: fk");
    ok("drop table al; drop table ap");
}

// A nested table declared by CREATE TABLE: its rows are values of the multivalued attributes of its
// parent's items, named by the parent's item id; a row whose key repeats or whose item does not
// exist is refused, and dropping it leaves the parent's items.
TEST_F(SqlRules, ANestedTableIsDeclaredOverItsParentsItems) {
    ok("create table ordn (id int primary key, note varchar(10), line varchar(10), qty int)");
    ok("insert into ordn (id, note) values (1, 'first'); insert into ordn (id, note) values (2, 'second')");
    ok("create table oln (id int, line varchar(10), qty int, nested key (id) references ordn, primary key (id, line))");
    ok("insert into oln values (1, 'L1', 5); insert into oln values (1, 'L2', 7); insert into oln values (2, 'L9', 1)");
    refused("insert into oln values (1, 'L2', 8)", "[SQL048]");
    refused("insert into oln values (9, 'L1', 1)", "[SQL047]");
    EXPECT_EQ("1|L1|5\n1|L2|7\n2|L9|1\n", rows("select id, line, qty from oln order by id, line"));
    EXPECT_EQ("1|first\n2|second\n", rows("select id, note from ordn order by id"));
    q4test::client c;
    ASSERT_EQ(0, c.start(*m)) << c.log();
    std::string item;
    ASSERT_EQ(0, c.read_item(c.open_file("ordn"), "1", &item));
    EXPECT_EQ("first\\FL1\\VL2\\F5\\V7", item) << "the rows are values of the parent's item";
    refused("create table bad (id int, nope int, nested key (id) references ordn)",
            "[SQL015] Table has no such column: nope (in ordn, the table it is nested in)");
    refused("create table bad (id int, nested key (id) references nothere)", "[SQL003]");
    refused("alter table oln add extra int", "[SQL098]");
    ok("drop table oln");
    ASSERT_EQ(0, c.read_item(c.open_file("ordn"), "1", &item));
    EXPECT_EQ("first\\FL1\\VL2\\F5\\V7", item) << "the parent keeps its values";
    ok("drop table ordn");
}

// A table whose rows are items is keyed by one column, its item id: a primary key of two or more
// columns is refused (98) however it is declared, and leaves no catalog entry, dictionary or file
// behind (the same name then makes a table with a one-column key). It was keyed by its first column
// alone, so (1, 2) after (1, 1) was refused as a duplicate.
TEST_F(SqlRules, APrimaryKeyOfSeveralColumnsOfAPlainTableIsRefused) {
    const char* refusals[] = {
        "create table cpk (a int, b int, c int, primary key (a, b))",
        "create table cpk (a int, b varchar(5), c int, constraint pk primary key (b, a, c))",
        "create table cpk (a int not null, b int unique, c int, primary key (a, b), unique (c))",
    };
    for (const char* sql : refusals) {
        refused(sql, "[SQL098]");
        refused("select a from cpk", "[SQL003]");
    }
    ok("create table cpk (a int, b int, c int, primary key (a))");
    refused("alter table cpk add primary key (a, b)", "[SQL088]");  // no ALTER declares a key
    ok("insert into cpk values (1, 1, 5); insert into cpk values (2, 1, 6)");
    refused("insert into cpk values (1, 2, 7)", "[SQL048]");
    EXPECT_EQ("1|1|5\n2|1|6\n", rows("select a, b, c from cpk order by a"));
    ok("drop table cpk");
}

// A table of 80 columns takes a row with a value for each.
TEST_F(SqlRules, RowsOfManyColumnsAreWritten) {
    std::string cols = "id int primary key", names = "id", values = "1";
    for (int i = 1; i < 80; ++i) {
        cols += ", c" + std::to_string(i) + " int";
        names += ", c" + std::to_string(i);
        values += ", " + std::to_string(i * 10);
    }
    ok("create table wide (" + cols + ")");
    ok("insert into wide (" + names + ") values (" + values + ")");
    ok("insert into wide values (" + std::string("2") + values.substr(1) + ")");
    EXPECT_EQ("1|10|790\n2|10|790\n", rows("select id, c1, c79 from wide order by id"));
    ok("drop table wide");
}

// GRANT and REVOKE keep no privileges: in a text they complete as not implemented and the text's
// other statements run (the whole text was refused).
TEST_F(SqlRules, GrantAndRevokeLetTheRestOfTheirTextRun) {
    ok("create table privs (id int primary key)");
    q4test::client c;
    ASSERT_EQ(0, c.start(*m)) << c.log();
    const q4test::stream st = q4test::execute(
        c, "SQL 2 GRANT SELECT ON privs TO PUBLIC; INSERT INTO privs VALUES (1); REVOKE ALL PRIVILEGES ON privs FROM "
           "PUBLIC; INSERT INTO privs VALUES (2)");
    std::string out;
    for (const std::string& l : st.out) out += l + "\n";
    EXPECT_EQ("[SQL505] 2 rows inserted.\n", out) << "the text completes as its last statement";
    EXPECT_EQ("1\n2\n", rows("select id from privs order by id"));
    const q4test::stream alone = q4test::execute(c, "SQL 2 GRANT SELECT ON privs TO PUBLIC");
    ASSERT_EQ(1u, alone.out.size());
    EXPECT_EQ("[SQL098] Not implemented.", alone.out[0]);
    ok("drop table privs");
}

// The casing flags: 16 shows titles in small letters, 16 and 32 in capitals; without them a title is
// the column as written.
TEST_F(SqlRules, CasingFlagsChangeTheTitles) {
    ok("create table cased (id int primary key, MixedName varchar(4))");
    ok("insert into cased values (1, 'a')");
    struct {
        const char* flags;
        const char* title;
    } cases[] = {{"2", "MixedName"}, {"18", "mixedname"}, {"50", "MIXEDNAME"}};
    for (auto& k : cases) {
        std::string out;
        ASSERT_EQ(0, shell("select MixedName from cased", &out, k.flags)) << out;
        EXPECT_EQ("\n" + std::string(k.title) + " \n\na        \n[SQL503] 1 rows selected.\n", out) << k.flags;
    }
    ok("drop table cased");
}

// Foreign keys hold for a statement's result: rows of one statement may name each other, and a
// parent may go together with the rows that name it; a statement whose result leaves a row naming
// nothing is refused and leaves nothing.
TEST_F(SqlRules, ForeignKeysHoldForTheStatementsResult) {
    ok("create table chain (k int primary key, boss int, constraint up foreign key (boss) references chain (k))");
    ok("insert into chain values (1, NULL); insert into chain values (2, 1); insert into chain values (3, 2); "
       "insert into chain values (4, 3)");
    ok("delete from chain where k >= 3");
    ok("insert into chain select k + 10, 13 - k from chain");
    EXPECT_EQ("1|NULL\n2|1\n11|12\n12|11\n", rows("select k, boss from chain order by k"));
    refused("insert into chain select k + 20, k + 21 from chain where k < 10", "[SQL047]");
    refused("delete from chain where k = 11", "[SQL047]");
    ok("delete from chain where k > 10");
    EXPECT_EQ("1|NULL\n2|1\n", rows("select k, boss from chain order by k"));
    ok("drop table chain");
}

// Dropping a table drops what names it: the foreign keys of other tables that refer to it (their rows
// stay and are free of it) and the tables nested in it (their rows were its items' values). A table
// made again under the dropped one's name is not bound by the dropped keys.
TEST_F(SqlRules, DroppingATableDropsTheKeysThatReferToIt) {
    ok("create table dpar (k int primary key, line varchar(5), qty int)");
    ok("create table dkid (id int primary key, p int, note varchar(5), constraint to_par foreign key (p) "
       "references dpar, constraint own unique (note))");
    ok("create table dnest (k int, line varchar(5), qty int, nested key (k) references dpar, primary key (k, line))");
    ok("insert into dpar (k) values (1); insert into dkid values (1, 1, 'a'); insert into dnest values (1, 'L1', 2)");
    refused("insert into dkid values (2, 9, 'b')", "[SQL047] No parent row for the foreign key: to_par");
    ok("drop table dpar");
    EXPECT_EQ("1|1|a\n", rows("select id, p, note from dkid"));
    ok("insert into dkid values (2, 9, 'b')");
    refused("insert into dkid values (3, 1, 'b')", "[SQL048] Row already exists: own");  // its own rules stay
    refused("select k from dnest", "[SQL003]");
    ok("create table dpar (k int primary key)");
    ok("insert into dkid values (3, 7, 'c'); delete from dkid where id = 1");
    EXPECT_EQ("2|9\n3|7\n", rows("select id, p from dkid order by id"));
    ok("drop table dkid; drop table dpar");
}

// The rows of a nested table keep its rules as an item's rows do: NOT NULL and UNIQUE (within the
// item and across items), its foreign keys, the foreign keys that name a table from its rows (the
// parent row may not go while a nested row names it) and its primary key within the item; each
// refusal leaves every row as it was. A foreign key may not refer to a nested table.
TEST_F(SqlRules, ANestedTablesRowsKeepItsRules) {
    ok("create table ordr (id int primary key, note varchar(5), line varchar(5), qty int, sku varchar(5), tag varchar(5))");
    ok("create table prod (sku varchar(5) primary key)");
    ok("insert into prod values ('P1'); insert into prod values ('P2'); insert into prod values ('P3')");
    ok("insert into ordr (id, note) values (1, 'a'); insert into ordr (id, note) values (2, 'b')");
    ok("create table ordl (id int, line varchar(5), qty int not null, sku varchar(5) references prod, tag varchar(5), "
       "constraint one_tag unique (tag), nested key (id) references ordr, primary key (id, line))");
    ok("insert into ordl values (1, 'L1', 5, 'P1', 'T1'); insert into ordl values (1, 'L2', 6, NULL, NULL); "
       "insert into ordl values (2, 'L1', 7, 'P2', 'T2')");
    const std::string before = "1|L1|5|P1|T1\n1|L2|6|NULL|NULL\n2|L1|7|P2|T2\n";
    const std::string all = "select id, line, qty, sku, tag from ordl order by id, line";
    ASSERT_EQ(before, rows(all));
    // a row is a value of the key column, whichever columns a statement names
    EXPECT_EQ("1|T1\n1|NULL\n2|T2\n", rows("select id, tag from ordl order by id, tag desc"));
    EXPECT_EQ("3\n", rows("select count(*) from ordl"));
    struct {
        const char* sql;
        const char* message;
    } refusals[] = {
        {"insert into ordl values (1, 'L3', NULL, 'P1', NULL)", "[SQL070] Transaction not committed: qty"},
        {"insert into ordl (id, line) values (2, 'L3')", "[SQL070] Transaction not committed: qty"},
        {"update ordl set qty = NULL where id = 1 and line = 'L2'", "[SQL070] Transaction not committed: qty"},
        {"insert into ordl values (2, 'L5', 1, NULL, 'T1')", "[SQL048] Row already exists: one_tag"},
        {"insert into ordl values (1, 'L5', 1, NULL, 'T1')", "[SQL048] Row already exists: one_tag"},
        {"update ordl set tag = 'T2' where id = 1 and line = 'L2'", "[SQL048] Row already exists: one_tag"},
        {"update ordl set tag = 'T9' where id = 1", "[SQL048] Row already exists: one_tag"},
        {"insert into ordl values (1, 'L1', 9, NULL, NULL)", "[SQL048]"},
        {"insert into ordl values (1, 'L5', 1, 'P9', NULL)", "[SQL047] No parent row for the foreign key: sku"},
        {"update ordl set sku = 'P9' where id = 2", "[SQL047] No parent row for the foreign key: sku"},
        {"delete from prod where sku = 'P1'", "[SQL047] No parent row for the foreign key: sku"},
        {"update prod set sku = 'P7' where sku = 'P2'", "[SQL0"},
        {"create table bad (a int, b varchar(5), foreign key (a, b) references ordl)", "[SQL098]"},
    };
    for (auto& r : refusals) refused(r.sql, r.message);
    EXPECT_EQ(before, rows(all));
    EXPECT_EQ("P1\nP2\nP3\n", rows("select sku from prod order by sku"));
    // what the rules allow: a row's own values again, a key freed by the row that held it
    ok("update ordl set tag = 'T1' where id = 1 and line = 'L1'; insert into ordl values (1, 'L3', 8, 'P3', 'T3')");
    ok("update ordl set sku = 'P2' where id = 1 and line = 'L1'; delete from prod where sku = 'P1'");
    ok("delete from ordl where id = 1 and line = 'L3'; delete from prod where sku = 'P3'");
    ok("update ordl set tag = NULL where id = 2; insert into ordl values (2, 'L2', 3, NULL, 'T2')");
    EXPECT_EQ("1|L1|5|P2|T1\n1|L2|6|NULL|NULL\n2|L1|7|P2|NULL\n2|L2|3|NULL|T2\n", rows(all));
    // deleting an item's rows leaves the parent's item
    std::string out;
    ASSERT_EQ(0, shell("delete from ordl where id = 2", &out)) << out;
    EXPECT_EQ("[SQL504] 2 rows deleted.\n", out);
    EXPECT_EQ("1|a\n2|b\n", rows("select id, note from ordr order by id"));
    ASSERT_EQ(0, shell("update ordl set qty = 1 where id = 1", &out)) << out;
    EXPECT_EQ("[SQL506] 2 rows updated.\n", out);
    // a UNIQUE index over the rows as they are: the rows of one item are compared too
    refused("create unique index uq on ordl (qty)", "[SQL048]");
    ok("create unique index ul on ordl (line)");
    refused("insert into ordl values (2, 'L1', 3, NULL, NULL)", "[SQL048] Row already exists: ul");
    ok("insert into ordl values (2, 'L7', 3, NULL, NULL)");
    ok("drop table ordl; drop table prod; drop table ordr");
}

// The parent's own columns are its one-value view of the attributes that hold a nested table's rows:
// an INSERT or UPDATE through the parent that adds or changes nested rows is checked by the nested
// table's rules with the codes a write to the nested table gets (a row left with a value but no key
// too), and each refusal leaves every row of both tables as it was, a refusal on a later item too.
TEST_F(SqlRules, WritesThroughTheParentKeepItsNestedTablesRules) {
    ok("create table pord (id int primary key, note varchar(5), line varchar(5), qty int, sku varchar(5), tag varchar(5))");
    ok("create table pprod (sku varchar(5) primary key)");
    ok("insert into pprod values ('P1'); insert into pprod values ('a')");
    ok("insert into pord (id, note) values (1, 'a'); insert into pord (id, note) values (2, 'b')");
    ok("create table plin (id int, line varchar(5), qty int not null, sku varchar(5) references pprod, tag varchar(5), "
       "constraint one_tag unique (tag), nested key (id) references pord, primary key (id, line))");
    ok("insert into plin values (1, 'L1', 5, 'P1', 'T1'); insert into plin values (1, 'L2', 6, NULL, NULL); "
       "insert into plin values (2, 'L1', 7, NULL, 'T2')");
    const std::string nested = "select id, line, qty, sku, tag from plin order by id, line";
    const std::string parent = "select id, note from pord order by id";
    const std::string rows_before = "1|L1|5|P1|T1\n1|L2|6|NULL|NULL\n2|L1|7|NULL|T2\n";
    ASSERT_EQ(rows_before, rows(nested));
    struct {
        const char* sql;
        const char* message;
    } refusals[] = {
        {"update pord set qty = NULL", "[SQL070] Transaction not committed: qty"},
        {"update pord set qty = NULL where id = 2", "[SQL070] Transaction not committed: qty"},
        {"insert into pord values (3, 'c', 'L1', NULL, NULL, NULL)", "[SQL070] Transaction not committed: qty"},
        {"update pord set tag = 'T2' where id = 1", "[SQL048] Row already exists: one_tag"},
        {"insert into pord values (3, 'c', 'L1', 4, NULL, 'T1')", "[SQL048] Row already exists: one_tag"},
        {"update pord set sku = 'P9' where id = 1", "[SQL047] No parent row for the foreign key: sku"},
        {"insert into pord values (3, 'c', 'L1', 4, 'P9', NULL)", "[SQL047] No parent row for the foreign key: sku"},
        // the first item's rows name a product, the second's ('b') none: the first's change goes too
        {"update pord set sku = note", "[SQL047] No parent row for the foreign key: sku"},
        // row L2 of item 1 would keep its quantity and lose its line
        {"update pord set line = 'L7' where id = 1", "[SQL073] Primary key is empty: line"},
        {"insert into pord values (3, 'c', NULL, 4, NULL, NULL)", "[SQL073] Primary key is empty: line"},
    };
    for (auto& r : refusals) refused(r.sql, r.message);
    EXPECT_EQ(rows_before, rows(nested));
    EXPECT_EQ("1|a\n2|b\n", rows(parent));
    // what the rules allow: a change of the parent's own columns, a row whose values keep them
    ok("update pord set note = 'z' where id = 1; insert into pord values (3, 'c', 'L1', 4, 'a', 'T3'); "
       "update pord set sku = 'P1', tag = 'T4' where id = 2; insert into pord (id, note) values (4, 'd')");
    EXPECT_EQ("1|L1|5|P1|T1\n1|L2|6|NULL|NULL\n2|L1|7|P1|T4\n3|L1|4|a|T3\n", rows(nested));
    refused("delete from pprod where sku = 'a'", "[SQL047] No parent row for the foreign key: sku");
    ok("delete from pord where id = 3; delete from pprod where sku = 'a'");
    ok("drop table plin; drop table pprod; drop table pord");
}

// A nested table whose primary key has two columns of the value level: a row is a duplicate only when
// both repeat within the item, and a refused change of a key column on a row before the item's last
// is reported as such.
TEST_F(SqlRules, ANestedKeyOfTwoValueColumnsComparesBoth) {
    ok("create table kpar (id int primary key, a varchar(5), b int, q int)");
    ok("insert into kpar (id) values (1); insert into kpar (id) values (2)");
    ok("create table kn (id int, a varchar(5), b int, q int, nested key (id) references kpar, primary key (id, a, b))");
    ok("insert into kn values (1, 'X', 1, 10); insert into kn values (1, 'X', 2, 20); insert into kn values (1, 'Y', 1, 30); "
       "insert into kn values (2, 'X', 1, 40)");
    refused("insert into kn values (1, 'X', 2, 50)", "[SQL048]");
    refused("insert into kn values (1, 'Y', 1, 50)", "[SQL048]");
    refused("update kn set b = 3 where q = 10", "[SQL049] The primary key of a row cannot be changed: b");
    refused("update kn set a = NULL where id = 1", "[SQL073] Primary key is empty: a");
    EXPECT_EQ("1|X|1|10\n1|X|2|20\n1|Y|1|30\n2|X|1|40\n", rows("select id, a, b, q from kn order by id, a, b"));
    ok("drop table kn; drop table kpar");
}

}  // namespace
