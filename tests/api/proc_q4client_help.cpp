// q4client's help and the way it names requests and codes, as a person running it meets them.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "api/q4client_run.h"
#include "common/tool_path.h"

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

// The help's codes and exit statuses are what the programs answer: a slave killed by a signal after
// requests that went well ends q4client with status 3, as the help says; a negative code the table
// does not name is told as the run-time error it passes through; KLSelect's list 0 and KLOpen's
// missing file are worded as the slave answers them.
TEST(Q4clientHelp, ExitStatusAndCodesAsTheHelpSays) {
    const std::string dir = make_temp_dir();
    RunResult r = run_client({"-u", "U", "-p", "PW", "-a", "m:ACCT:apw", "KLSubCall 0 s:OTHER", "KLSubCall 0 s:DIEATEND"},
                             dir, {"FAKE_CP_LOG=" + dir + "/cp.log"});
    EXPECT_EQ(3, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("slave signal 9")) << r.out;
    RunResult help = client({"--help"});
    EXPECT_NE(std::string::npos, help.out.find("3 the slave\nfailed (ended by a signal)")) << help.out;
    for (const char* want : {"14024   no such file", "30106   the subroutine ran and ended with ABORT",
                             "30107   the subroutine ran and ended with STOP"})
        EXPECT_NE(std::string::npos, help.out.find(want)) << want;
    RunResult select = client({"--help", "KLSelect"});
    EXPECT_NE(std::string::npos, select.out.find("list 0 selects")) << select.out;
    RunResult sub = client({"--help", "KLSubCall"});
    EXPECT_NE(std::string::npos, sub.out.find("answers -N")) << sub.out;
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
        const std::string path = q4test::tool_path(c.tool);
        RunResult r = run_program(path, {"--help"}, "");
        EXPECT_EQ(0, r.status) << c.tool << r.err;
        expect_narrow(r.out);
        for (const std::string& w : c.want) EXPECT_NE(std::string::npos, r.out.find(w)) << c.tool << ": " << w;
    }
}

}  // namespace

namespace {

// The long options a tool's sources take: every "--name" in their code (whole-line comments aside).
std::set<std::string> options_in(const std::vector<std::string>& sources) {
    std::set<std::string> opts;
    const std::regex opt("\"(--[a-z][-a-z0-9]*)");
    for (const std::string& src : sources) {
        std::ifstream f(std::string(Q4_SOURCE_DIR) + "/" + src);
        EXPECT_TRUE(f.good()) << src;
        std::string line;
        while (std::getline(f, line)) {
            if (line.find_first_not_of(' ') != std::string::npos && line.compare(line.find_first_not_of(' '), 2, "//") == 0)
                continue;
            for (std::sregex_iterator m(line.begin(), line.end(), opt), end; m != end; ++m) opts.insert((*m)[1]);
        }
    }
    opts.erase("--help");
    return opts;
}

// What the help says of an option: for each line that lists it, the text after its syntax (which
// ends at two blanks) and the lines indented beneath it, joined.
std::vector<std::string> entries_of(const std::string& help, const std::string& option) {
    std::vector<std::string> lines, out;
    std::istringstream s(help);
    for (std::string l; std::getline(s, l);) lines.push_back(l);
    const std::regex lists("^ +(-[A-Za-z], )?" + option + "([ =,]|$)");
    for (size_t k = 0; k < lines.size(); ++k) {
        if (!std::regex_search(lines[k], lists)) continue;
        const size_t indent = lines[k].find_first_not_of(' ');
        const size_t gap = lines[k].find("  ", indent);
        std::string text = gap == std::string::npos ? "" : lines[k].substr(gap);
        for (size_t j = k + 1; j < lines.size(); ++j) {
            const size_t in = lines[j].find_first_not_of(' ');
            if (in == std::string::npos || in <= indent || lines[j][in] == '-') break;
            text += " " + lines[j].substr(in);
        }
        out.push_back(text);
    }
    return out;
}

// Each option a tool takes is in its --help, with its default (in brackets, or "default: ...",
// or said to be required): an option added without a word in the help is found here.
TEST(ToolHelp, EveryOptionListedWithItsDefault) {
    struct Case {
        const char* tool;
        std::vector<std::string> sources;
    } cases[] = {
        {"q4mkmachine", {"tools/q4mkmachine/main.cpp"}},
        {"q4machine", {"tools/q4machine/q4machine.cpp"}},
        {"sqlshell", {"tools/sqlshell/main.cpp", "tools/toollogon/toollogon.cpp"}},
        {"q4client", {"tools/q4client/q4client.cpp"}},
    };
    const std::regex has_default("\\[[^\\]]+\\]|default|required");
    for (const Case& c : cases) {
        const std::string path = q4test::tool_path(c.tool);
        RunResult r = run_program(path, {"--help"}, "");
        ASSERT_EQ(0, r.status) << c.tool << r.err;
        const std::set<std::string> opts = options_in(c.sources);
        EXPECT_FALSE(opts.empty()) << c.tool;
        for (const std::string& o : opts) {
            const std::vector<std::string> said = entries_of(r.out, o);
            EXPECT_FALSE(said.empty()) << c.tool << ": " << o << " is not in the help\n" << r.out;
            bool told = false;
            for (const std::string& e : said) told = told || std::regex_search(e, has_default);
            EXPECT_TRUE(said.empty() || told) << c.tool << ": " << o << " has no default in the help\n" << r.out;
        }
    }
}

// A conversion that needs a machine, asked for outside one, says so and how to give one; one the
// engine converts on its own still converts.
TEST(ToolHelp, SqlcodesSaysWhichCodesNeedAMachine) {
    const std::string sqlcodes = q4test::tool_path("sqlcodes");
    RunResult date = run_program(sqlcodes, {"eval", "D", "21249"}, "");
    EXPECT_EQ(1, date.status);
    EXPECT_NE(std::string::npos, date.err.find("dates (D)")) << date.err;
    EXPECT_NE(std::string::npos, date.err.find("give --machine")) << date.err;
    RunResult money = run_program(sqlcodes, {"eval", "MD2", "12345"}, "");
    EXPECT_EQ(0, money.status) << money.err;
    EXPECT_EQ("123.45\n", money.out);
}

}  // namespace
