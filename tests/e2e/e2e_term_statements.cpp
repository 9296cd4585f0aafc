// The terminal and spooler statements that reach the run time by number (HUSH, AUX, SPOOLQ,
// PRINTCHAR, OUTX, SPOOLER, CHAP, TA, STUFFIB, FILLCHARS) and the input settings (CLEARDATA,
// INPUTCLEAR, INPUTPARITY, INPUTCTRL), each in a cataloged program run by a client's KLExecute on a
// booted machine: what it prints, what it reads and what it puts in the printer's hold file. A
// statement without its handler ends the program with run-time error 2 before the lines expected.
// Each program puts back the setting it changed, since the settings live as long as the session.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/machine_suite.h"
#include "session_suite.h"
#include "catalog_module.h"
#include "execute_stream.h"

using q4test::client;
using q4test::execute;
using q4test::stream;

namespace {

constexpr int kOk = 0;

const char kMain[] = ".main\n.locals 8\n.rtemps 4\n.itemps 4\n.stemps 4\n.refs 4\n.precision 4\n";
// Constants every program has: i0 = 0, i1 = 1, i2 = 65, s0 = "got ", s1 = "after".
const char kConsts[] = ".int 0\n.int 1\n.int 65\n.str \"got \"\n.str \"after\"\n";
// Reads a line into d4 and prints "got " and it.
const char kInputLine[] = " input_1140 d4\n cat_1121 d3 s0 d4\n printcrlf_1157 d3\n";
// Prints "got " and the length of d4.
const char kPrintLength[] = " len_1209 d5 d4\n cat_1121 d3 s0 d5\n printcrlf_1157 d3\n";

class TermStatements : public q4test::session_suite<TermStatements> {
protected:
    // What the slave's printer hold file (of the queue, 0: the default one) holds; "" when none.
    std::string hold_file(int queue) const {
        std::string path = m->dir + "q4hold." + std::to_string(c.slave());
        if (queue) path += "." + std::to_string(queue);
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
};

struct statement_case {
    const char* name;      // the cataloged program's name
    std::string consts;    // constants after kConsts (s2 onwards)
    std::string body;
    std::string input;     // what the client writes after the request, as q4client reads it
    std::vector<std::string> out;
};

const std::string kIn = kInputLine, kLen = kPrintLength;

const statement_case kCases[] = {
    // A client's command is a capture: HUSH, which keeps output off a terminal, leaves it whole.
    {"T.HUSH", ".str \"before\"\n.str \"hushed\"\n",
     " printcrlf_1157 s2\n hush_316 i1\n printcrlf_1157 s3\n hush_316 i0\n printcrlf_1157 s1\n", "",
     {"before", "hushed", "after"}},
    // PRINTCHAR: its text, without a line end.
    {"T.PRINTCHAR", ".str \"ab\"\n", " printchar_329 s2\n printcrlf_1157 s1\n", "", {"abafter"}},
    // OUTX 65: the one byte "A".
    {"T.OUTX", "", " outx_331 i2\n printcrlf_1157 s1\n", "", {"Aafter"}},
    // SPOOLER(a, b) answers 0, over what the variable held.
    {"T.SPOOLER", ".str \"queue\"\n.str \"form\"\n",
     " let_di_2074 d5 #7\n spooler_333 d5 s2 s3\n cat_1121 d3 s0 d5\n printcrlf_1157 d3\n", "", {"got 0"}},
    // CHAP does nothing and the program goes on.
    {"T.CHAP", "", " chap_341 i2\n printcrlf_1157 s1\n", "", {"after"}},
    // STUFFIB: its text is what the next INPUT reads; the client's line is read next.
    {"T.STUFFIB", ".str \"stuffed\"\n", " stuffib_347 s2\n" + kIn + kIn, " !input=typed\\r",
     {"got stuffed", "got typed"}},
    // CLEARDATA: the DATA stack's lines are gone; INPUT reads the client's line.
    {"T.CLEARDATA", ".str \"stacked\"\n", " data_140 s2\n cleardata_327\n" + kIn, " !input=typed\\r",
     {"got typed"}},
    // INPUTCLEAR drops only keys typed ahead: the DATA stack stays.
    {"T.INPUTCLEAR", ".str \"stacked\"\n", " data_140 s2\n inputclear_314\n" + kIn, "", {"got stacked"}},
    // INPUTPARITY: the bytes read are the bytes written.
    {"T.INPUTPARITY", "", " inputparity_328 i1\n" + kIn + " inputparity_328 i0\n", " !input=abc\\r",
     {"got abc"}},
    // INPUTCTRL ON: a control character is taken as input; OFF: it is dropped.
    {"T.INPUTCTRL", "",
     " inputctrl_346 i1\n input_1140 d4\n" + kLen + " inputctrl_346 i0\n input_1140 d4\n" + kLen,
     " !input=a\\x01b\\ra\\x01b\\r", {"got 3", "got 2"}},
    // TA OFF: an INPUT drops the keys typed before it, a line DATA stacked stays; ON again keeps them.
    {"T.TA", ".str \"stacked\"\n", " ta_345 i0\n data_140 s2\n" + kIn + " ta_345 i1\n" + kIn,
     " !input=typed\\r", {"got stacked", "got typed"}},
    // FILLCHARS' characters follow a line end on a terminal, never inside a capture.
    {"T.FILLCHARS", ".str \"~~\"\n.str \"\"\n.str \"one\"\n",
     " fillchars_348 s2\n printcrlf_1157 s4\n fillchars_348 s3\n printcrlf_1157 s1\n", "",
     {"one", "after"}},
};

}  // namespace

TEST_F(TermStatements, EachStatementDoesWhatItSaysThroughAClient) {
    for (const statement_case& k : kCases) {
        ASSERT_TRUE(q4test::catalog_from_bp(*m, c, k.name, std::string(kMain) + kConsts + k.consts + k.body +
                                                               " exit_69\n"));
        const stream s = execute(c, k.name, k.input);
        EXPECT_TRUE(s.started && s.ended) << k.name << "\n" << c.log();
        EXPECT_EQ(k.out, q4test::shown_lines(s)) << k.name;
    }
}

// SPOOLQ n sends the printer's output to queue n's hold file instead of the default one; AUX, which
// copies a terminal's output to the printer, copies nothing of a capture.
TEST_F(TermStatements, SpoolqChoosesThePrintersQueueAndAuxLeavesACaptureAlone) {
    ASSERT_TRUE(q4test::catalog_from_bp(*m, c, "T.AUX",
                                        std::string(kMain) + kConsts + ".str \"copied\"\n" +
                                            " aux_297 i1\n printcrlf_1157 s2\n aux_297 i0\n printcrlf_1157 s1\n"
                                            " exit_69\n"));
    stream s = execute(c, "T.AUX");
    EXPECT_EQ((std::vector<std::string>{"copied", "after"}), q4test::shown_lines(s)) << c.log();
    EXPECT_EQ("", hold_file(0));

    ASSERT_TRUE(q4test::catalog_from_bp(*m, c, "T.SPOOLQ",
                                        std::string(kMain) + kConsts + ".int 3\n.str \"queued\"\n" +
                                            " spoolq_298 i3\n printer_66 i1\n printcrlf_1157 s2\n printer_66 i0\n"
                                            " spoolq_298 i0\n printcrlf_1157 s1\n exit_69\n"));
    s = execute(c, "T.SPOOLQ");
    EXPECT_EQ(std::vector<std::string>{"after"}, q4test::shown_lines(s)) << c.log();
    EXPECT_EQ("queued\r\n", hold_file(3));
    EXPECT_EQ("", hold_file(0)) << "the default queue's file is not written";
}
