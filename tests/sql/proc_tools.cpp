// The SQL tools as processes: sqlparse and sqlplan refuse a statement too deep for their tree walks with a
// message and an exit status, never a crash.
#include <gtest/gtest.h>
#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <string>

#include "common/tool_path.h"

namespace {

// Runs a command with a file as standard input; the output and the exit status (-1 for a signal).
std::string run(const std::string& cmd, const std::string& input, int* rc) {
    char path[] = "/tmp/q4-sqlparse-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "";
    close(fd);
    std::ofstream(path) << input;
    std::string out;
    FILE* p = popen((cmd + " < " + path + " 2>&1").c_str(), "r");
    if (p) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        int st = pclose(p);
        *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    unlink(path);
    return out;
}

TEST(SqlTools, SqlparseRefusesATooDeepChainAndShowsALongOne) {
    if (access(q4test::tool_path("sqlparse").c_str(), X_OK) != 0) GTEST_SKIP() << "sqlparse not built";
    std::string deep = "select a";
    for (int i = 1; i < 400000; i++) deep += "+a";
    int rc = -2;
    std::string out = run(q4test::tool_path("sqlparse"), deep + " from t", &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_NE(out.find("nests deeper than"), std::string::npos);
    EXPECT_NE(out.find("error: message 26 at offset"), std::string::npos);
    EXPECT_EQ(out.find("statement 1:"), std::string::npos);  // the refused tree is never walked
    std::string ok = "select a";
    for (int i = 1; i < 1500; i++) ok += "+a";
    out = run(q4test::tool_path("sqlparse"), ok + " from t", &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(out.find("statement 1: "), std::string::npos);
}

// A 1 MB select list of parentheses is refused after the text has been drained.
TEST(SqlTools, SqlparseDrainsAMegabyteOfParentheses) {
    if (access(q4test::tool_path("sqlparse").c_str(), X_OK) != 0) GTEST_SKIP() << "sqlparse not built";
    int rc = -2;
    std::string out =
        run(q4test::tool_path("sqlparse"), "select " + std::string(1 << 20, '(') + " from t", &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_NE(out.find("error: message 26"), std::string::npos);
}

// sqlplan walks what it translates: a chain too deep is refused by the parser before any walk, and
// outside a machine a table cannot be opened (message 3), never a crash.
TEST(SqlTools, SqlplanRefusesATooDeepChainAndATableOutsideAMachine) {
    if (access(q4test::tool_path("sqlplan").c_str(), X_OK) != 0) GTEST_SKIP() << "sqlplan not built";
    std::string deep = "select a";
    for (int i = 1; i < 40000; i++) deep += "+a";
    int rc = -2;
    std::string out = run(q4test::tool_path("sqlplan"), deep + " from t", &rc);
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find("error: message 26"), std::string::npos) << out;
    out = run(q4test::tool_path("sqlplan"), "select a from t", &rc);
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find("error: message 3 (t) at offset 14"), std::string::npos) << out;
}

}  // namespace
