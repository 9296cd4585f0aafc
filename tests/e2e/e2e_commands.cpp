// Commands of the command language end to end: KLExecute through q4client against a booted machine.
// The execute stream carries the command's output and ends with the end byte and the codes; the
// file verbs, COUNT, SELECT with WITH and BY, LIST, the session verbs, an unknown verb, and a command
// whose output is thousands of lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/machine/booted_machine.h"
#include "common/machine/machine_suite.h"
#include "common/machine/client.h"

using q4test::booted_machine;
using q4test::client;
using q4test::reply;

namespace {

struct stream {
    bool started = false, ended = false;
    std::vector<std::string> out;   // output lines, the relay's CR taken off
    int code1 = -1, code2 = -1;
};

// A request's text argument: quotes and backslashes escaped as q4client reads them.
std::string quoted(const std::string& t) {
    std::string o = "\"";
    for (char c : t) {
        if (c == '"' || c == '\\') o += '\\';
        o += c;
    }
    return o + "\"";
}

stream execute(client& c, const std::string& command) {
    stream s;
    const reply r = c.req("15 0 " + quoted(command));
    for (const std::string& l : r.lines) {
        if (l == "execute") s.started = true;
        else if (l == "  end") s.ended = true;
        else if (l.rfind("  | ", 0) == 0) {
            std::string t = l.substr(4);
            if (t.size() >= 2 && t.compare(t.size() - 2, 2, "\\r") == 0) t.resize(t.size() - 2);
            s.out.push_back(t);
        } else if (l.rfind("  codes ", 0) == 0) {
            std::sscanf(l.c_str() + 8, "%d %d", &s.code1, &s.code2);
        }
    }
    return s;
}

// The output of a command that ran, without the empty line of its (empty) captured text.
std::vector<std::string> lines_of(const stream& s) {
    std::vector<std::string> v = s.out;
    if (!v.empty() && v.back().empty()) v.pop_back();
    return v;
}

class Commands : public q4test::machine_suite<Commands> {
protected:
    void SetUp() override {
        machine_suite::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(0, c.start(*m)) << c.log();
    }
    // Runs a command that must end normally; its output lines.
    std::vector<std::string> run(const std::string& command) {
        const stream s = execute(c, command);
        EXPECT_TRUE(s.started && s.ended) << command;
        EXPECT_EQ(0, s.code1) << command;
        EXPECT_EQ(0, s.code2) << command;
        return lines_of(s);
    }
    using lines = std::vector<std::string>;
    client c;
};

TEST_F(Commands, CreateCountSelectByAndList) {
    EXPECT_EQ(lines{"[403] File ORDERS created."}, run("CREATE-FILE ORDERS 1 7"));
    EXPECT_EQ(lines{"[409] File ORDERS already exists."}, run("CREATE-FILE ORDERS"));
    const int f = c.open_file("ORDERS");
    ASSERT_GT(f, 0);
    struct item {
        std::string id, text;
    } items[] = {{"o1", "red\xFE" "30"}, {"o2", "blue\xFE" "5"}, {"o3", "red\xFE" "100"},
                 {"o4", "green\xFE" "7"}, {"o5", "red\xFD" "blue\xFE" "12"}};
    for (const item& i : items) ASSERT_EQ(0, c.write_item(f, i.id, i.text));
    EXPECT_EQ(lines{"[407] 5 items counted."}, run("COUNT ORDERS"));
    EXPECT_EQ(lines{"[407] 3 items counted."}, run("COUNT ORDERS WITH 1 = \"red\""));
    EXPECT_EQ(lines{"[407] 2 items counted."}, run("COUNT ORDERS WITH 2 > \"10\" AND WITH 2 < \"50\""));
    EXPECT_EQ(lines{"[407] 2 items counted."}, run("COUNT ORDERS WITH 1 = \"green\" OR WITH 2 = \"100\""));
    EXPECT_EQ(lines{"[404] 3 items selected."}, run("SELECT ORDERS WITH 1 = \"red\" BY 2"));
    EXPECT_EQ(lines{"[404] 5 items selected."}, run("SSELECT ORDERS"));
    EXPECT_EQ(lines{"[401] No items present."}, run("SELECT ORDERS WITH 1 = \"black\""));
    // BY sorts numbers by value; the values of a multi-valued attribute show between ']'.
    EXPECT_EQ((lines{"o2  blue  5", "o4  green  7", "o5  red]blue  12", "o1  red  30", "o3  red  100",
                     "[415] 5 items listed."}),
              run("LIST ORDERS BY 2 1 2"));
    EXPECT_EQ((lines{"o3  100", "o1  30", "[415] 2 items listed."}),
              run("LIST ORDERS \"o1\" \"o3\" \"nosuch\" BY-DSND 2 2"));
    EXPECT_EQ(lines{"[419] LIST: FROM not understood."}, run("LIST ORDERS FROM 2"));
    EXPECT_EQ(lines{"[408] File NOSUCH not found."}, run("COUNT NOSUCH"));
}

TEST_F(Commands, ClearAndDeleteFiles) {
    run("CREATE-FILE SCRATCH");
    const int f = c.open_file("SCRATCH");
    ASSERT_GT(f, 0);
    for (int i = 0; i < 30; ++i) ASSERT_EQ(0, c.write_item(f, "k" + std::to_string(i), std::string(500, 'x')));
    EXPECT_EQ(lines{"[407] 30 items counted."}, run("COUNT SCRATCH"));
    EXPECT_EQ(lines{"[406] File SCRATCH cleared."}, run("CLEAR-FILE SCRATCH"));
    EXPECT_EQ(lines{"[407] 0 items counted."}, run("COUNT SCRATCH"));
    EXPECT_EQ(lines{"[405] File SCRATCH deleted."}, run("DELETE-FILE SCRATCH"));
    EXPECT_EQ(lines{"[408] File SCRATCH not found."}, run("DELETE-FILE SCRATCH"));
    EXPECT_LT(c.open_file("SCRATCH"), 0);
    // The master dictionary cannot go; the account's other files stay.
    EXPECT_EQ(lines{"[421] File MD cannot be deleted."}, run("DELETE-FILE MD"));
    EXPECT_GT(c.open_file("DATA"), 0);
    EXPECT_EQ(lines{"[410] Usage: CREATE-FILE [DICT] name [dict-modulo [data-modulo]]"},
              run("CREATE-FILE BAD 0"));
}

TEST_F(Commands, UnknownVerbGivesItsMessageAndTheSessionGoesOn) {
    EXPECT_EQ(lines{"[402] Verb not found: FROBNICATE"}, run("FROBNICATE THE FILE"));
    // q4client shows a quote in the output escaped.
    EXPECT_EQ(lines{"[402] Verb not found: \\\"unclosed"}, run("\"unclosed"));
    EXPECT_EQ(lines{}, run(""));
    // The next requests are read and answered as usual.
    const int f = c.open_file("DATA");
    ASSERT_GT(f, 0);
    EXPECT_EQ(0, c.write_item(f, "after", "x"));
    std::string t;
    EXPECT_EQ(0, c.read_item(f, "after", &t));
    EXPECT_EQ("x", t);
}

TEST_F(Commands, SessionVerbs) {
    const lines who = run("WHO");
    ASSERT_EQ(1u, who.size());
    EXPECT_NE(std::string::npos, who[0].find(" " + m->user + " ")) << who[0];
    EXPECT_TRUE(isdigit(static_cast<unsigned char>(who[0][0]))) << who[0];
    const lines time = run("TIME");
    ASSERT_EQ(1u, time.size());
    EXPECT_EQ(':', time[0][2]) << time[0];
    EXPECT_EQ(1u, run("DATE").size());
    EXPECT_EQ(lines{}, run("SLEEP 1"));
    EXPECT_EQ(1u, run("SQL SELECT * FROM DATA").size());
}

TEST_F(Commands, ThousandsOfLinesArriveWholeAndInOrder) {
    run("CREATE-FILE BIG 1 29");
    const int f = c.open_file("BIG");
    ASSERT_GT(f, 0);
    constexpr int kItems = 2000;
    lines expected;
    for (int i = 1; i <= kItems; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "k%04d", i);
        ASSERT_EQ(0, c.write_item(f, id, std::string("v") + id));
        expected.push_back(std::string(id) + "  v" + id);
    }
    expected.push_back("[415] 2000 items listed.");
    EXPECT_EQ(expected, run("LIST BIG BY @ID 1"));
    EXPECT_EQ(lines{"[404] 2000 items selected."}, run("SSELECT BIG"));
}

}  // namespace
