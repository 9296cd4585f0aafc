// Commands of the command language end to end: KLExecute through q4client against a booted machine.
// The execute stream carries the command's output and ends with the end byte and the codes; the
// file verbs, COUNT, SELECT with WITH and BY, LIST, the session verbs, an unknown verb, and a command
// whose output is thousands of lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/machine/booted_machine.h"
#include "common/machine/machine_suite.h"
#include "session_suite.h"
#include "common/machine/client.h"
#include "catalog_module.h"
#include "execute_stream.h"
#include "image/catalog.h"

using q4test::booted_machine;
using q4test::client;
using q4test::reply;
using q4test::execute;
using q4test::quoted;
using q4test::stream;

namespace {

// The output of a command that ran, without the empty line of its (empty) captured text.
std::vector<std::string> lines_of(const stream& s) {
    std::vector<std::string> v = s.out;
    if (!v.empty() && v.back().empty()) v.pop_back();
    return v;
}

class Commands : public q4test::session_suite<Commands> {
protected:
    // Runs a command that must end normally; its output lines.
    std::vector<std::string> run(const std::string& command) {
        const stream s = execute(c, command);
        EXPECT_TRUE(s.started && s.ended) << command;
        EXPECT_EQ(0, s.code1) << command;
        EXPECT_EQ(0, s.code2) << command;
        return lines_of(s);
    }
    using lines = std::vector<std::string>;
    // Assembles the program and catalogs it from the program file BP under its name.
    void catalog(const std::string& name, const std::string& source) {
        ASSERT_TRUE(q4test::catalog_from_bp(*m, c, name, source));
    }
};

// The header of a main program for the assembler.
const char kMain[] = ".main\n.locals 8\n.rtemps 4\n.itemps 4\n.stemps 4\n.refs 4\n.precision 4\n";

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
    // The next command takes the active list the SELECT left, not the whole file.
    EXPECT_EQ(lines{"[404] 3 items selected."}, run("SSELECT ORDERS"));
    EXPECT_EQ(lines{"[401] No items present."}, run("SELECT ORDERS WITH 1 = \"black\""));
    EXPECT_EQ(lines{"[404] 5 items selected."}, run("SSELECT ORDERS"));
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
    // SQL runs its statement: the report ends with the engine's completion message.
    const lines sql = run("SQL SELECT * FROM DATA");
    ASSERT_FALSE(sql.empty());
    EXPECT_EQ(0u, sql.back().rfind("[SQL503] ", 0)) << sql.back();
    EXPECT_EQ(" rows selected.", sql.back().substr(sql.back().find(' ', 9))) << sql.back();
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

// The active list a SELECT leaves: the next command uses it and only the next; lists saved, got and
// deleted by name in LISTS; a client's READNEXT of list 0 reads the list a command left.
TEST_F(Commands, ActiveListsAndListsByName) {
    run("CREATE-FILE STOCK 1 7");
    const int f = c.open_file("STOCK");
    ASSERT_GT(f, 0);
    for (int i = 1; i <= 9; ++i) ASSERT_EQ(0, c.write_item(f, "s" + std::to_string(i), i % 3 ? "keep" : "drop"));
    EXPECT_EQ(lines{"[414] No active select list."}, run("SAVE-LIST NONE"));
    EXPECT_EQ(lines{"[404] 6 items selected."}, run("SELECT STOCK WITH 1 = \"keep\""));
    EXPECT_EQ(lines{"[411] List KEPT saved (6 items)."}, run("SAVE-LIST KEPT"));
    // SAVE-LIST used the list up: COUNT sees the whole file again.
    EXPECT_EQ(lines{"[407] 9 items counted."}, run("COUNT STOCK"));
    EXPECT_EQ(lines{"[420] 6 items in the active select list."}, run("GET-LIST KEPT"));
    EXPECT_EQ(lines{"[407] 6 items counted."}, run("COUNT STOCK"));
    // A command that does not use the list still ends it.
    run("GET-LIST KEPT");
    run("TIME");
    EXPECT_EQ(lines{"[407] 9 items counted."}, run("COUNT STOCK"));
    // A list written by a client into LISTS, one of whose ids names no item: the commands that use
    // it see the items that exist, and SSELECT orders them.
    const int lists = c.open_file("LISTS");
    ASSERT_GT(lists, 0);
    ASSERT_EQ(0, c.write_item(lists, "MINE", "s2\\Fgone\\Fs1"));
    EXPECT_EQ(lines{"[420] 3 items in the active select list."}, run("GET-LIST MINE"));
    EXPECT_EQ(lines{"[404] 2 items selected."}, run("SSELECT STOCK"));
    EXPECT_EQ((lines{"s1  keep", "s2  keep", "[415] 2 items listed."}), run("LIST STOCK 1"));
    // The client reads a list a command left through list 0.
    run("SSELECT STOCK WITH 1 = \"drop\"");
    std::vector<std::string> ids;
    for (int k = 0; k < 5; ++k) {
        const reply r = c.req("40 0");
        if (r.code != 0) break;
        ASSERT_EQ(1u, r.v.size());
        ids.push_back(r.v[0]);
    }
    EXPECT_EQ((std::vector<std::string>{"s3", "s6", "s9"}), ids);
    EXPECT_EQ(lines{"[413] List KEPT deleted."}, run("DELETE-LIST KEPT"));
    EXPECT_EQ(lines{"[412] List KEPT not found."}, run("GET-LIST KEPT"));
    EXPECT_EQ(lines{"[412] List KEPT not found."}, run("DELETE-LIST KEPT"));
    EXPECT_EQ(lines{"[410] Usage: SAVE-LIST name"}, run("SAVE-LIST"));
}

// CATALOG puts an object module kept in hexadecimal in a program file into the catalog, where a
// client's subroutine call finds it; it refuses what is no module and never replaces a master
// dictionary item that is not a cataloged program.
TEST_F(Commands, CatalogFromTheProgramFile) {
    const std::string src = m->dir + "twice.asm", obj = m->dir + "twice.vobj";
    std::ofstream(src) << ".sub 1\n.argkinds D\n.refs 1\n.locals 2\n"
                          " let_dd_1410 d1 &0\n cat_58 d0 d1 d1\n let_dd_1411 &0 d0\n return_82\n";
    std::string log;
    ASSERT_EQ(0, m->run({Q4_VOBJASM, "-o", obj, src}, &log)) << log;
    std::ifstream in(obj, std::ios::binary);
    const std::string module((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(module.size(), 256u);
    const std::string hex = q4test::hex_lines(module);
    const int bp = c.open_file("BP");
    ASSERT_GT(bp, 0);
    ASSERT_EQ(0, c.write_item(bp, "TWICE", hex));
    ASSERT_EQ(0, c.write_item(bp, "JUNK", "not hex"));
    ASSERT_EQ(0, c.write_item(bp, "SHORT", "4A424F56"));
    ASSERT_EQ(0, c.write_item(bp, "DATA", hex));

    EXPECT_EQ(lines{"[423] Program TWICE cataloged."}, run("CATALOG BP TWICE"));
    reply r = c.req("52 1 \"TWICE\" \"ab\"");
    ASSERT_EQ(0, r.code) << c.log();
    EXPECT_EQ(std::vector<std::string>{"abab"}, r.v);
    // Cataloged again: the catalog item is replaced and still loads.
    EXPECT_EQ(lines{"[423] Program TWICE cataloged."}, run("CATALOG BP TWICE"));
    const int md = c.open_file("MD");
    std::string item;
    ASSERT_EQ(0, c.read_item(md, "TWICE", &item));
    EXPECT_EQ(0u, item.rfind("PC\\F", 0)) << item.substr(0, 20);

    EXPECT_EQ((lines{"[424] JUNK not cataloged: not an object module in hexadecimal.",
                     "[424] SHORT not cataloged: not an object module.",
                     "[425] Item NOSUCH not found in BP."}),
              run("CATALOG BP JUNK SHORT NOSUCH"));
    // DATA names a file in the master dictionary: its D-pointer stays, the file still opens.
    const lines refused = run("CATALOG BP DATA");
    ASSERT_EQ(1u, refused.size());
    EXPECT_EQ(0u, refused[0].rfind("[424] DATA not cataloged: ", 0)) << refused[0];
    EXPECT_GT(c.open_file("DATA"), 0);
    EXPECT_EQ(lines{"[408] File NOFILE not found."}, run("CATALOG NOFILE X"));
    EXPECT_EQ(lines{"[410] Usage: CATALOG file item [item ...]"}, run("CATALOG BP"));
}

// A cataloged program runs as a command; what it PRINTs and CRTs, and the output of the commands it
// EXECUTEs, reach the client's stream in the order they were written.
TEST_F(Commands, AProgramsOutputReachesTheStreamInOrder) {
    catalog("SHOUT", std::string(kMain) +
                         ".str \"one\"\n.str \"COUNT NOSUCH\"\n.str \"two\"\n.str \"three\"\n.str \"four\"\n"
                         " printcrlf_1157 s0\n execute_443 s1\n printcat_1174 s2\n printcrlf_1157 s3\n"
                         " crtcrlf_1176 s4\n exit_69\n");
    const lines shout{"one", "[408] File NOSUCH not found.", "twothree", "four"};
    EXPECT_EQ(shout, run("SHOUT"));
    EXPECT_EQ(shout, run("SHOUT with words after it"));
    // A program that EXECUTEs it CAPTURING: its output is in the variable, not on the stream, until
    // the program prints the variable after a line of its own.
    catalog("OUTER", std::string(kMain) + ".str \"SHOUT\"\n.str \"outer\"\n"
                                          " capturing_370 d0\n execute_443 s0\n printcrlf_1157 s1\n"
                                          " printcrlf_1157 d0\n exit_69\n");
    lines outer{"outer"};
    outer.insert(outer.end(), shout.begin(), shout.end());
    EXPECT_EQ(outer, run("OUTER"));
    // A name that is no cataloged program is still an unknown verb; the session goes on.
    EXPECT_EQ(lines{"[402] Verb not found: NOPROGRAM"}, run("NOPROGRAM"));
    EXPECT_EQ(lines{"[402] Verb not found: DATA"}, run("DATA"));
    EXPECT_EQ(1u, run("WHO").size());
}

// A subroutine that PRINTs, called by a client: what it prints goes nowhere (no capture, no
// terminal), the reply carries its arguments, and the requests after it are framed as before.
TEST_F(Commands, ASubroutinesPrintSendsNothingOnThePipe) {
    catalog("NOISY", ".sub 1\n.argkinds D\n.refs 1\n.locals 2\n.str \"noise\"\n.str \"done\"\n"
                     " printcrlf_1157 s0\n crtcrlf_1176 s0\n let_ds_1428 &0 s1\n return_82\n");
    for (int k = 0; k < 3; ++k) {
        const reply r = c.req("52 1 \"NOISY\" \"x\"");
        ASSERT_EQ(0, r.code) << c.log();
        EXPECT_EQ(std::vector<std::string>{"done"}, r.v);
    }
    EXPECT_EQ(std::string::npos, c.log().find("noise")) << c.log();
    EXPECT_EQ(1u, run("WHO").size());
    const int f = c.open_file("DATA");
    ASSERT_GT(f, 0);
    EXPECT_EQ(0, c.write_item(f, "quiet", "y"));
}

// A program's pending messages: STOP's parts shown by END as a line of the message file when the
// first part is its number, else as the text; ERROR shows them at once; an ABORT and a run-time error
// end the program with their lines, and the command (and session) goes on.
TEST_F(Commands, AProgramsMessagesAndItsEndByAnError) {
    catalog("TALK", std::string(kMain) + ".str \"404\"\n.str \"7\"\n.str \"Custom\"\n.str \"words\"\n"
                                         " stop_138 s0\n stop_138 s1\n error_265\n stop_138 s2\n stop_138 s3\n"
                                         " exit_69\n");
    EXPECT_EQ((lines{"[404] 7 items selected.", "Custom words"}), run("TALK"));
    catalog("QUIT", std::string(kMain) + ".str \"never\"\n abort_158\n printcrlf_1157 s0\n exit_69\n");
    const lines quit = run("QUIT");
    ASSERT_EQ(1u, quit.size());
    EXPECT_EQ(0u, quit[0].rfind("[431] Program aborted at line ", 0)) << quit[0];
    catalog("BADOPEN", std::string(kMain) + ".str \"\"\n.str \"NOSUCH\"\n.str \"never\"\n"
                                            " open_122 d0 s0 s1\n printcrlf_1157 s2\n exit_69\n");
    const lines bad = run("BADOPEN");
    ASSERT_EQ(1u, bad.size());
    EXPECT_EQ(0u, bad[0].rfind("[427] File NOSUCH cannot be opened (201) in program", 0)) << bad[0];
    EXPECT_EQ(1u, run("WHO").size());
}

// Programs run by q4progrun, a process of the machine without a terminal: the program's EXECUTE ...
// CAPTURING of a command that runs a PRINTing program holds that program's output; a plain EXECUTE
// of it loses the output (no capture, no terminal: nothing reaches the process's descriptors); a
// message to another line's terminal is refused (a user's program writes only to its own).
TEST_F(Commands, ABasicProgramCapturesWhatTheProgramsItRunsPrint) {
    catalog("SHOUT", std::string(kMain) +
                         ".str \"one\"\n.str \"COUNT NOSUCH\"\n.str \"two\"\n.str \"three\"\n.str \"four\"\n"
                         " printcrlf_1157 s0\n execute_443 s1\n printcat_1174 s2\n printcrlf_1157 s3\n"
                         " crtcrlf_1176 s4\n exit_69\n");
    const lines who = run("WHO");
    ASSERT_EQ(1u, who.size());
    const std::string client_line = who[0].substr(0, who[0].find(' '));
    const std::string src = m->dir + "capture.s", pw = m->dir + "capture.pw";
    std::ofstream(src) << kMain << ".int -1\n.int " << client_line << "\n.int 0\n.int 99999\n"
                       << ".str \"SHOUT\"\n.str \"to myself\"\n.str \"to another\"\n"
                       << " capturing_370 d0\n execute_443 s0\n execute_443 s0\n"
                       << " umessageline_365 i0 i2 i2 s1\n uerror_353 x0\n cvt_id_1391 d1 x0\n"
                       << " umessageline_365 i1 i2 i2 s2\n uerror_353 x1\n cvt_id_1391 d2 x1\n"
                       << " umessageline_365 i3 i2 i2 s2\n uerror_353 x2\n cvt_id_1391 d3 x2\n exit_69\n";
    std::ofstream(pw) << m->password << "\n";
    std::string out;
    ASSERT_EQ(0, m->run({Q4_PROGRUN, src, m->machine, m->user, pw, m->account}, &out)) << out;
    EXPECT_NE(std::string::npos,
              out.find("\nd0 f=0x404 str \"one\\x0A[408] File NOSUCH not found.\\x0Atwothree\\x0Afour\"\n"))
        << out;
    // The plain EXECUTE's output went nowhere: q4progrun's own output is only its report.
    EXPECT_EQ(std::string::npos, out.find("twothree\n")) << out;
    EXPECT_EQ(std::string::npos, out.find("\none")) << out;
    EXPECT_NE(std::string::npos, out.find("\nd1 f=0x101 int 0\n")) << out;    // its own line
    EXPECT_NE(std::string::npos, out.find("\nd2 f=0x101 int 1\n")) << out;    // EPERM
    EXPECT_NE(std::string::npos, out.find("\nd3 f=0x101 int 3\n")) << out;    // ESRCH
    EXPECT_NE(std::string::npos, out.find("\nexit 1\n")) << out;
}

// ENTER: the named program runs on the same level once the running one has ended, with its COMMON;
// a name the catalog does not hold ends the program with the run-time message. In q4progrun, whose
// first program no command started, the entered program runs when the first one has ended.
TEST_F(Commands, EnterRunsTheNamedProgramNextWithItsCommon) {
    catalog("SECOND", std::string(kMain) + ".common 1\n printcrlf_1157 cm0\n exit_69\n");
    catalog("FIRST", std::string(kMain) + ".common 1\n.str \"shared\"\n.str \"first\"\n.str \"SECOND\"\n"
                                          ".str \"never\"\n let_ds_1430 cm0 s0\n printcrlf_1157 s1\n"
                                          " enter_168 s2\n printcrlf_1157 s3\n exit_69\n");
    EXPECT_EQ((lines{"first", "shared"}), run("FIRST"));
    catalog("ASTRAY", std::string(kMain) + ".str \"NOSUCH\"\n.str \"never\"\n enter_168 s0\n printcrlf_1157 s1\n"
                                           " exit_69\n");
    const lines astray = run("ASTRAY");
    ASSERT_EQ(1u, astray.size()) << testing::PrintToString(astray);
    EXPECT_EQ(0u, astray[0].rfind("[426] Run-time error 1 in program ASTRAY", 0)) << astray[0];
    EXPECT_NE(std::string::npos, astray[0].find("(NOSUCH)")) << astray[0];
    EXPECT_EQ(1u, run("WHO").size());

    catalog("KEEPS", std::string(kMain) + ".common 1\n let_dd_1413 d0 cm0\n exit_69\n");
    const std::string src = m->dir + "enter.s", pw = m->dir + "enter.pw";
    std::ofstream(src) << kMain << ".common 1\n.str \"kept\"\n.str \"KEEPS\"\n"
                       << " let_ds_1430 cm0 s0\n enter_168 s1\n exit_69\n";
    std::ofstream(pw) << m->password << "\n";
    std::string out;
    ASSERT_EQ(0, m->run({Q4_PROGRUN, src, m->machine, m->user, pw, m->account}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("\nd0 f=0x404 str \"kept\"\n")) << out;
}

}  // namespace
