// SQL statements run by sqlshell inside a booted machine, through the statement manager (the SQL
// command's path): table definitions carried out by the catalog program and completed, a syntax
// error failing the run (silenced or not), transaction statements. The report itself goes to the
// process's terminal, which a host-program process does not have: its text is checked by the
// engine's unit suites.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/machine_suite.h"

using q4test::client;

namespace {

std::string tool(const char* name) { return std::string(Q4_TEST_BINARY_DIR) + "/tools/" + name + "/" + name; }

class Sql : public q4test::machine_suite<Sql> {
protected:
    // Runs sqlshell over the statements; its exit status, its output in *out.
    int shell(const std::string& sql, std::string* out, const char* flags = "2") const {
        std::vector<std::string> argv = {tool("sqlshell"), "--machine", m->machine, "--user", m->user,
                                         "--password-file", m->dir + "password", "--account", m->account,
                                         "--flags", flags, sql};
        return m->run(argv, out);
    }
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

TEST_F(Sql, SyntaxErrorFailsTheRunAndLaterStatementsStillRun) {
    std::string out;
    EXPECT_EQ(1, shell("select from where", &out)) << out;
    EXPECT_EQ(1, shell("select from where", &out, "3")) << "silenced, and still a failure: " << out;
    EXPECT_EQ(1, shell("select from where; create table later19 (id int not null primary key)", &out)) << out;
    client c;
    ASSERT_EQ(0, c.start(*m)) << c.log();
    EXPECT_GE(c.open_file("later19"), 0) << "the statement after the failing one ran";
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

}  // namespace
