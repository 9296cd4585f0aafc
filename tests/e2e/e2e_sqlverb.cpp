// The SQL command end to end: a client's KLExecute of "SQL ..." (through q4client) and a BASIC
// program's EXECUTE "SQL ..." CAPTURING (through q4progrun) run the statement on a program level of
// its own, and the terminal report and the engine's messages come back as the command's output: in
// the execute stream, in the capturing variable. A refused statement gives the engine's message and
// the session goes on; what a statement that failed part-way leaves behind changes no later
// statement's answer, and a file the session's commands delete and make again between statements is
// read anew.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/machine_suite.h"
#include "session_suite.h"
#include "execute_stream.h"
#include "progrun_run.h"

using q4test::client;
using q4test::execute;
using q4test::stream;

namespace {

const std::string AM = "\xFE";

// A dictionary item of a column at attribute `number`.
std::string attr(int number) { return "A" + AM + std::to_string(number) + AM + AM + AM + AM + AM + AM + AM + "L" + AM + "10"; }

std::string joined(const std::vector<std::string>& v) {
    std::string t;
    for (const std::string& l : v) t += l + "\n";
    return t;
}

class SqlVerb : public q4test::session_suite<SqlVerb> {
protected:
    // Runs a command whose stream must start and end as a command's does; its output lines joined.
    std::string run(const std::string& command) {
        const stream s = execute(c, command);
        EXPECT_TRUE(s.started && s.ended) << command << "\n" << c.log();
        EXPECT_EQ(0, s.code1) << command;
        EXPECT_EQ(0, s.code2) << command;
        return joined(s.out);
    }
};

// Every kind of statement through a client's KLExecute: the report of a SELECT and each statement's
// completion message are the command's output, and each stream ends as a command's does.
TEST_F(SqlVerb, ClientsCommandRunsEachKindOfStatementAndShowsItsReport) {
    EXPECT_EQ("[SQL500] Table created.\n", run("SQL CREATE TABLE v19 (id int not null primary key, name varchar(10), qty int)"));
    EXPECT_EQ("[SQL505] 1 rows inserted.\n", run("SQL INSERT INTO v19 VALUES (1, 'ANN', 5)"));
    EXPECT_EQ("[SQL505] 1 rows inserted.\n", run("sql  insert into v19 values (2, 'BOB', 7)")) << "the verb in any case";
    EXPECT_EQ("\n"
              "        id name              qty \n"
              "\n"
              "         1 ANN                 5\n"
              "         2 BOB                 7\n"
              "[SQL503] 2 rows selected.\n",
              run("SQL SELECT id, name, qty FROM v19 ORDER BY id"));
    EXPECT_EQ("[SQL506] 1 rows updated.\n", run("SQL UPDATE v19 SET qty = 9 WHERE id = 1"));
    EXPECT_EQ("[SQL504] 1 rows deleted.\n", run("SQL DELETE FROM v19 WHERE id = 2"));
    // A flags word before the statement is the engine's: 4 leaves the headings out.
    EXPECT_EQ("         1 ANN                 9\n"
              "[SQL503] 1 rows selected.\n",
              run("SQL 4 SELECT id, name, qty FROM v19"));
    EXPECT_EQ("[SQL501] Table dropped.\n", run("SQL DROP TABLE v19"));
    EXPECT_NE(std::string::npos, run("SQL SELECT * FROM v19").find("SQL003")) << "the table went";
}

// A statement the engine refuses shows the engine's own report and message; the session goes on,
// and so does the engine.
TEST_F(SqlVerb, RefusedStatementGivesTheEnginesMessageAndTheNextRequestWorks) {
    EXPECT_EQ("SELECT ^FROM WHERE \n"
              "Syntax error: attribute 1, value 1, position 7\n"
              "[SQL026] Syntax error.\n",
              run("SQL SELECT FROM WHERE"));
    EXPECT_NE(std::string::npos, run("SQL SELECT * FROM nosuch19").find("SQL003"));
    EXPECT_NE(std::string::npos, run("WHO").find(m->user));
    EXPECT_EQ("[SQL500] Table created.\n", run("SQL CREATE TABLE r19 (id int not null primary key, n int)"));
    EXPECT_EQ("[SQL505] 1 rows inserted.\n", run("SQL INSERT INTO r19 VALUES (1, 2)"));
    EXPECT_EQ("[SQL504] 1 rows deleted.\n", run("SQL DELETE FROM r19"));
    EXPECT_EQ("[SQL501] Table dropped.\n", run("SQL DROP TABLE r19"));
    EXPECT_EQ("[410] Usage: SQL [flags] statement\n", run("SQL"));
    EXPECT_EQ("[410] Usage: SQL [flags] statement\n", run("SQL 3 ")) << "a flags word and no statement";
}

// The statement is read as given, not as a sentence's words: a statement with more words than a
// sentence may have, and quotes that do not pair as the command's quotes do, still reach the engine.
TEST_F(SqlVerb, StatementIsTakenWholeWhateverItsWords) {
    ASSERT_EQ("[SQL500] Table created.\n", run("SQL CREATE TABLE w19 (id int not null primary key, name varchar(20))"));
    EXPECT_EQ("[SQL505] 1 rows inserted.\n", run("SQL INSERT INTO w19 VALUES (1, 'it''s')"));
    std::string many = "SQL SELECT name FROM w19 WHERE id = 1";
    for (int k = 0; k < 100; ++k) many += " OR id = " + std::to_string(100 + k);
    EXPECT_EQ("\nname                 \n\nit's                \n[SQL503] 1 rows selected.\n", run(many));
    EXPECT_EQ("[SQL501] Table dropped.\n", run("SQL DROP TABLE w19"));
}

// One session's statements run in one process, which keeps files, size estimates and run state from
// one statement to the next. Statements that fail part-way, each way a statement fails (its text, a
// name, a row's value at run time in each kind of step, a rule of a change), leave every later
// answer as it was.
TEST_F(SqlVerb, AStatementThatFailsLeavesNothingThatChangesALaterAnswer) {
    run("SQL CREATE TABLE fd19 (id int not null primary key, name varchar(10), city varchar(10))");
    run("SQL CREATE TABLE fe19 (id int not null primary key, name varchar(10), dept int references fd19(id), "
        "sal decimal(7,2), u int unique)");
    for (const char* row : {"fd19 VALUES (1, 'SALES', 'PARIS')", "fd19 VALUES (2, 'LAB', 'ROME')",
                            "fd19 VALUES (9, 'EMPTY', 'OSLO')", "fe19 VALUES (1, 'ANN', 1, 1000, 1)",
                            "fe19 VALUES (2, 'BOB', 2, 2000, 2)", "fe19 VALUES (3, 'CID', 1, NULL, 3)",
                            "fe19 VALUES (4, 'DAN', NULL, 1500, 4)"})
        ASSERT_EQ("[SQL505] 1 rows inserted.\n", run(std::string("SQL INSERT INTO ") + row));
    const std::vector<std::string> checks = {
        "SQL 4 SELECT name FROM fd19 WHERE EXISTS (SELECT * FROM fe19 WHERE fe19.dept = fd19.id) ORDER BY name",
        "SQL 4 SELECT name FROM fe19 WHERE sal = (SELECT MAX(sal) FROM fe19)",
        "SQL 4 SELECT dept, COUNT(*), SUM(sal) FROM fe19 GROUP BY dept",
        "SQL 4 SELECT DISTINCT dept FROM fe19",
        "SQL 4 SELECT dept FROM fe19 UNION SELECT id FROM fd19",
        "SQL 4 SELECT e.name, d.city FROM fe19 e, fd19 d WHERE e.dept = d.id ORDER BY e.name",
        "SQL 4 SELECT * FROM fe19 ORDER BY sal DESC",
    };
    std::vector<std::string> before;
    for (const std::string& k : checks) before.push_back(run(k));
    ASSERT_EQ("LAB       \nSALES     \n[SQL503] 2 rows selected.\n", before[0]);
    const struct {
        const char* statement;
        const char* message;
    } fails[] = {
        {"SQL SELECT FROM WHERE", "[SQL026]"},
        {"SQL SELECT name FROM fe19 WHERE nope = 1", "[SQL001]"},
        {"SQL SELECT name FROM nosuch19", "[SQL003]"},
        {"SQL SELECT name FROM fe19 WHERE sal = (SELECT sal FROM fe19)", "[SQL110]"},
        {"SQL SELECT DISTINCT name FROM fe19 WHERE sal = (SELECT sal FROM fe19)", "[SQL110]"},
        {"SQL SELECT dept, COUNT(*) FROM fe19 WHERE sal = (SELECT sal FROM fe19) GROUP BY dept", "[SQL110]"},
        {"SQL SELECT dept FROM fe19 UNION SELECT id FROM fd19 WHERE id = (SELECT id FROM fd19)", "[SQL110]"},
        {"SQL SELECT name FROM fd19 WHERE EXISTS (SELECT * FROM fe19 WHERE fe19.dept = fd19.id AND "
         "sal = (SELECT sal FROM fe19))", "[SQL110]"},
        {"SQL SELECT name, sal FROM fe19 WHERE sal = (SELECT sal FROM fe19) ORDER BY sal DESC", "[SQL110]"},
        {"SQL INSERT INTO fe19 VALUES (1, 'DUP', 1, 1, 99)", "[SQL048]"},
        {"SQL INSERT INTO fe19 VALUES (8, 'FK', 5, 1, 98)", "[SQL047]"},
        {"SQL INSERT INTO fe19 SELECT id, name, dept, sal, u FROM fe19", "[SQL048]"},
        {"SQL UPDATE fe19 SET u = 1", "[SQL048]"},
        {"SQL UPDATE fe19 SET sal = sal + 1 WHERE sal = (SELECT sal FROM fe19)", "[SQL110]"},
        {"SQL DELETE FROM fd19", "[SQL047]"},
    };
    for (const auto& f : fails) {
        EXPECT_NE(std::string::npos, run(f.statement).find(f.message)) << f.statement;
        for (size_t i = 0; i < checks.size(); i++)
            EXPECT_EQ(before[i], run(checks[i])) << "after: " << f.statement << "\ncheck: " << checks[i];
    }
    EXPECT_EQ("[SQL501] Table dropped.\n", run("SQL DROP TABLE fe19"));
    EXPECT_EQ("[SQL501] Table dropped.\n", run("SQL DROP TABLE fd19"));
}

// A file that the session's own commands delete and make again between two statements is the new
// file in the next statement: its rows, not those of the file the engine kept open.
TEST_F(SqlVerb, AFileMadeAgainByCommandsIsReadAnewByTheNextStatement) {
    auto make = [&](const std::vector<std::string>& ids) {
        ASSERT_EQ("[403] File ZF19 created.\n", run("CREATE-FILE ZF19 1 1"));
        q4test::reply r = c.req("34 1 s:ZF19");
        ASSERT_EQ(0, r.code) << c.log();
        ASSERT_GE(r.v.size(), 2u);
        const int dict = std::atoi(r.v[1].c_str());
        ASSERT_EQ(0, c.write_item(dict, "ID", attr(0)));
        ASSERT_EQ(0, c.write_item(dict, "V", attr(1)));
        const int data = c.open_file("ZF19");
        ASSERT_GE(data, 0) << c.log();
        for (const std::string& id : ids) ASSERT_EQ(0, c.write_item(data, id, "v" + id));
    };
    make({"1", "2", "3"});
    EXPECT_EQ("1          v1        \n2          v2        \n3          v3        \n[SQL503] 3 rows selected.\n",
              run("SQL 4 SELECT id, v FROM zf19 ORDER BY id"));
    EXPECT_EQ("[405] File ZF19 deleted.\n", run("DELETE-FILE ZF19"));
    make({"7", "8"});
    EXPECT_EQ("7          v7        \n8          v8        \n[SQL503] 2 rows selected.\n",
              run("SQL 4 SELECT id, v FROM zf19 ORDER BY id"));
    EXPECT_EQ("[405] File ZF19 deleted.\n", run("DELETE-FILE ZF19"));
}

// A BASIC program's EXECUTE ... CAPTURING of the command gets the report in its variable, and
// RETURNING gets the engine's refusal as a returned code.
TEST_F(SqlVerb, ProgramsExecuteCapturingGetsTheReport) {
    ASSERT_EQ("[SQL500] Table created.\n", run("SQL CREATE TABLE p19 (id int not null primary key, name varchar(10))"));
    ASSERT_EQ("[SQL505] 1 rows inserted.\n", run("SQL INSERT INTO p19 VALUES (7, 'SEVEN')"));
    int status = -1;
    const std::string out = q4test::run_program(
        *m, ".str \"SQL 4 SELECT id, name FROM p19\"\n.str \"SQL SELECT FROM WHERE\"\n",
        " capturing_370 d10\n execute_443 s0\n returning_371 d11\n execute_443 s1\n", &status);
    q4test::expect_lines(out,
                         "logon 0\n"
                         "d10 f=0x404 str \"         7 SEVEN     \\x0A[SQL503] 1 rows selected.\"\n"
                         "d11 f=0x404 str \"416\\xFD26\"\n"
                         "exit 1");
    EXPECT_EQ(0, status) << out;
    EXPECT_EQ("[SQL501] Table dropped.\n", run("SQL DROP TABLE p19"));
}

}  // namespace
