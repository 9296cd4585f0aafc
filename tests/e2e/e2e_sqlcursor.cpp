// Cursors for update, run by sqlshell inside a booted machine: a SELECT ... FOR UPDATE run by the SQL
// command reports all its rows; a host names the cursor of such a SELECT, fetches it row by row, and
// UPDATE or DELETE ... WHERE CURRENT OF that name changes exactly the row the cursor is on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/machine_suite.h"

namespace {

std::string tool(const char* name) { return std::string(Q4_TEST_BINARY_DIR) + "/tools/" + name + "/" + name; }

class SqlCursor : public q4test::machine_suite<SqlCursor> {
protected:
    std::vector<std::string> logon() const {
        return {tool("sqlshell"), "--machine", m->machine, "--user", m->user, "--password-file", m->dir + "password",
                "--account", m->account};
    }
    // Runs the statements as the SQL command does (flags 2); its exit status, its output in *out.
    int shell(const std::string& sql, std::string* out) const {
        std::vector<std::string> argv = logon();
        argv.insert(argv.end(), {"--flags", "2", sql});
        return m->run(argv, out);
    }
    // Runs the statements as a host does (--cursor); its exit status, its output in *out.
    int host(const std::string& sql, std::string* out) const {
        std::vector<std::string> argv = logon();
        argv.insert(argv.end(), {"--cursor", sql});
        return m->run(argv, out);
    }
    void ok(const std::string& sql) const {
        std::string out;
        ASSERT_EQ(0, shell(sql, &out)) << sql << "\n" << out;
    }
    // The rows of one SELECT fetched through the default cursor, each "a|b" on a line of its own.
    std::string rows(const std::string& sql) const {
        std::string out, r;
        EXPECT_EQ(0, host(sql, &out)) << sql << "\n" << out;
        size_t start = 0;
        while (start < out.size()) {
            size_t e = out.find('\n', start);
            std::string l = out.substr(start, e == std::string::npos ? std::string::npos : e - start);
            if (l.compare(0, 5, "row: ") == 0) r += l.substr(5) + "\n";
            if (e == std::string::npos) break;
            start = e + 1;
        }
        return r;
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

}  // namespace
