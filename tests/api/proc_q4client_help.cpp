// q4client's help and the way it names requests and codes, as a person running it meets them.
#include <gtest/gtest.h>

#include <sstream>

#include "api/q4client_run.h"

namespace {

RunResult client(const std::vector<std::string>& args, const std::string& in = "") {
    return run_program(q4client_path(), args, "", {}, in);
}

// Help that a pager or an 80-column terminal shows whole.
void expect_narrow(const std::string& text) {
    std::istringstream s(text);
    std::string line;
    while (std::getline(s, line)) EXPECT_LE(line.size(), 80u) << line;
}

TEST(Q4clientHelp, ListsEveryRequestLockFlagAndCode) {
    RunResult r = client({"--help"});
    EXPECT_EQ(0, r.status);
    expect_narrow(r.out);
    for (const char* want : {"37 KLRead FILE LOCK ID", "61 KLWrite FILE LOCK ID ITEM", "52 KLSubCall N NAME ARG...",
                             "Lock flags", "write, keeping the item's lock", "30001   the item does not exist",
                             "30096   the request or its lock flag is not supported", "KLClearData"})
        EXPECT_NE(std::string::npos, r.out.find(want)) << want << "\n" << r.out;
}

TEST(Q4clientHelp, OneRequestByNameOrCode) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> want;
    } cases[] = {
        {{"--help", "KLWrite"}, 0, {"KLWrite (function code 61)", "LOCK       a lock flag", "30002   the item or file is locked", "Lock flags"}},
        {{"--help", "37"}, 0, {"KLRead (function code 37)", "30001   the item does not exist"}},
        {{"--help", "KLFoo"}, 2, {}},
    };
    for (const Case& c : cases) {
        RunResult r = client(c.args);
        EXPECT_EQ(c.status, r.status) << c.args[1];
        expect_narrow(r.out);
        for (const std::string& w : c.want) EXPECT_NE(std::string::npos, r.out.find(w)) << w << "\n" << r.out;
        if (c.status) EXPECT_NE(std::string::npos, r.err.find("KLFoo: no such request")) << r.err;
    }
}

// A request named wrong is reported as no such request before any slave is started; a request
// given by name is echoed by name, and its reply code carries its text.
TEST(Q4clientHelp, NamesInRequestsAndReplies) {
    RunResult bad = client({"-s", "/nonexistent", "KLFoo 1"});
    EXPECT_EQ(2, bad.status);
    EXPECT_NE(std::string::npos, bad.err.find("KLFoo: no such request")) << bad.err;

    const std::string dir = make_temp_dir();
    RunResult r = run_client({"-u", "U", "-p", "PW", "-a", "m:ACCT:apw", "KLDate", "12", "86"}, dir,
                             {"FAKE_CP_LOG=" + dir + "/cp.log"});
    EXPECT_NE(std::string::npos, r.out.find("> KLDate\nreply 30096 (the request or its lock flag is not supported)\n"))
        << r.out;
    EXPECT_NE(std::string::npos, r.out.find("> 12\nreply 30096 (")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("> 86\nreply 30096 (")) << r.out;
    remove_tree(dir);
}

}  // namespace

namespace {

// Every tool answers --help on standard output with exit status 0, within 80 columns, and names
// its options with their defaults where they have one.
TEST(ToolHelp, EveryToolHelpsWithin80Columns) {
    struct Case {
        const char* tool;
        std::vector<std::string> want;
    } cases[] = {
        {"q4mkmachine", {"--file NAME=MODULO", "--file NAME=ITEMS:BYTES", "--lines N", "[8]", "[16384, 16 MB]"}},
        {"q4machine", {"--wait SECONDS", "[60]", "--name NAME", "[tesk0]"}},
        {"sqlshell", {"--flags N", "--cursor", "--machine PATH", "DIR/tesk0"}},
        {"sqlplan", {"--machine PATH"}},
        {"sqlcodes", {"translate", "eval"}},
        {"sqlparse", {"-e"}},
        {"vobjasm", {"docs/vobjasm.md", "-o OUT"}},
        {"vobjdis", {"MODULE"}},
        {"vobjrun", {"--modules DIR"}},
        {"q4debug", {"enter", "run MODULE NAME"}},
        {"vasm", {"SOURCE OUTPUT"}},
    };
    for (const Case& c : cases) {
        const std::string path = std::string(Q4_TEST_BINARY_DIR) + "/tools/" + c.tool + "/" + c.tool;
        RunResult r = run_program(path, {"--help"}, "");
        EXPECT_EQ(0, r.status) << c.tool << r.err;
        expect_narrow(r.out);
        for (const std::string& w : c.want) EXPECT_NE(std::string::npos, r.out.find(w)) << c.tool << ": " << w;
    }
}

}  // namespace
