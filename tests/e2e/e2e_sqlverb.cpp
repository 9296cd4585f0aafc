// The SQL command end to end: a client's KLExecute of "SQL ..." (through q4client) and a BASIC
// program's EXECUTE "SQL ..." CAPTURING (through q4progrun) run the statement on a program level of
// its own, and the terminal report and the engine's messages come back as the command's output: in
// the execute stream, in the capturing variable. A refused statement gives the engine's message and
// the session goes on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/machine_suite.h"
#include "execute_stream.h"
#include "progrun_run.h"

using q4test::client;
using q4test::execute;
using q4test::stream;

namespace {

std::string joined(const std::vector<std::string>& v) {
    std::string t;
    for (const std::string& l : v) t += l + "\n";
    return t;
}

class SqlVerb : public q4test::machine_suite<SqlVerb> {
protected:
    void SetUp() override {
        machine_suite::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(0, c.start(*m)) << c.log();
    }
    // Runs a command whose stream must start and end as a command's does; its output lines joined.
    std::string run(const std::string& command) {
        const stream s = execute(c, command);
        EXPECT_TRUE(s.started && s.ended) << command << "\n" << c.log();
        EXPECT_EQ(0, s.code1) << command;
        EXPECT_EQ(0, s.code2) << command;
        return joined(s.out);
    }
    client c;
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
