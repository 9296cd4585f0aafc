// The terminal report's page prompt where a person meets it: sqlshell on a pseudo-terminal stops a
// long report at each page's end until a key is typed (any key shows the next page, Q ends the
// report, and the statement with it), while the same report to a pipe prints whole at once.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/machine/client.h"
#include "common/machine/machine_suite.h"
#include "../debug/pty_session.h"

using q4test::client;

namespace {

constexpr int kRows = 60;

class SqlPage : public q4test::machine_suite<SqlPage> {
protected:
    static void SetUpTestSuite() {
        if (!boot()) return;
        std::string out;
        m->run_logged_on("sqlshell", {"create table pg (id int not null primary key, v varchar(5))"}, &out);
        client c;
        if (c.start(*m) != 0) return;
        const int f = c.open_file("pg");
        for (int i = 1; i <= kRows; ++i) c.write_item(f, std::to_string(i), "v" + std::to_string(i));
    }
    std::vector<std::string> shell_argv(const std::string& sql) const {
        return m->logged_on_argv("sqlshell", {sql});
    }
};

// The report's rows seen so far: the ids, in the order printed.
std::vector<int> ids_in(const std::string& text) {
    std::vector<int> ids;
    size_t s = 0;
    while (s < text.size()) {
        size_t e = text.find_first_of("\r\n", s);
        if (e == std::string::npos) e = text.size();
        int id = 0;
        char v[16];
        if (sscanf(text.substr(s, e - s).c_str(), "%d v%15s", &id, v) == 2) ids.push_back(id);
        s = e + 1;
    }
    return ids;
}

// Reads the terminal until the report shows the row of that id (or the time runs out); whether it did.
bool read_to_row(q4test::pty_session* s, int id, int seconds = 60) {
    for (int waited = 0; waited < seconds; ++waited) {
        const std::vector<int> ids = ids_in(s->seen);
        if (!ids.empty() && ids.back() >= id) return true;
        s->until("\n", 1);  // what comes within a second, up to a line's end
    }
    const std::vector<int> ids = ids_in(s->seen);
    return !ids.empty() && ids.back() >= id;
}

TEST_F(SqlPage, ALongReportOnATerminalStopsAtEachPageUntilAKey) {
    q4test::pty_session s;
    ASSERT_TRUE(s.start(*m, shell_argv("select id, v from pg order by id")));
    // A terminal of 24 lines: a page is 23 line ends of the report, the first one 20 rows after
    // the heading's lines, the next ones 23 rows.
    winsize ws{24, 80, 0, 0};
    ioctl(s.master, TIOCSWINSZ, &ws);
    ASSERT_TRUE(read_to_row(&s, 20)) << s.seen;
    // The report waits: the key typed now is what lets it go on, so nothing past the page is there.
    s.type(" ");
    ASSERT_TRUE(read_to_row(&s, 43)) << s.seen;
    // Q ends the report there, and the statement with it: sqlshell ends with no further row.
    s.type("Q");
    EXPECT_EQ(1, s.wait_exit(60)) << s.seen;
    const std::vector<int> seen = ids_in(s.seen);
    ASSERT_EQ(43u, seen.size()) << s.seen;
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(int(i) + 1, seen[i]) << s.seen;
    EXPECT_EQ(std::string::npos, s.seen.find("rows selected")) << s.seen;
}

TEST_F(SqlPage, TheSameReportToAPipeDoesNotPause) {
    std::string out;
    ASSERT_EQ(0, m->run(shell_argv("select id, v from pg order by id"), &out)) << out;
    const std::vector<int> seen = ids_in(out);
    ASSERT_EQ(size_t(kRows), seen.size()) << out;
    EXPECT_NE(std::string::npos, out.find("[SQL503] 60 rows selected.")) << out;
}

}  // namespace
