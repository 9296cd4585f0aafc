// A format mask wider than the widest a mask may be (32768 positions), through every way into the
// machine's conversions: the client's conversion requests, a cataloged program's OCONV, ICONV and
// FMT, a data set's field whose dictionary names such a conversion, and an F code's conversion. Each
// answers an empty result, the mask's message goes to the machine's error log or terminal where the
// run time shows it, and the session goes on (the conversion processor once sent that message
// through the gate from inside the gate call it was serving, and the slave died of it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "catalog_module.h"
#include "conv_programs.h"
#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/machine_suite.h"
#include "session_suite.h"

using q4test::client;
using q4test::reply;

namespace {

constexpr int kOk = 0;
constexpr int kSubCall = 52;
constexpr size_t kWidest = 32768;

// The reply as one line: the code, then every value, separated by '|'.
std::string line(const reply& r) { return q4test::reply_line(r); }

// CONV(OUT, VALUE, CODE) and FMTS(OUT, VALUE, MASK) with ICONV as ICONVS: the program's own
// conversion of VALUE by CODE into OUT (the client's first argument is the last parameter).
const char* const kConvSub = q4test::kOconvSub;
const char* const kFmtSub = q4test::kFmtSub;
const char* const kIconvSub = q4test::kIconvSub;

// A dictionary item: attribute 2 the attribute number, 7 and 8 the codes.
std::string dict_item(const std::string& attr, const std::string& code7, const std::string& code8 = "") {
    return "A\xFE" + attr + "\xFE\xFE\xFE\xFE\xFE" + code7 + "\xFE" + code8;
}

class WideMask : public q4test::session_suite<WideMask> {
protected:
    static void SetUpTestSuite() {
        boot({"--file", "DATA=101", "--file", "BP=7:64"});
        if (!m) return;
        client c;
        ASSERT_EQ(kOk, c.start(*m)) << c.log();
        ASSERT_TRUE(q4test::catalog_module(c, "CONV", q4test::assemble(*m, kConvSub)));
        ASSERT_TRUE(q4test::catalog_module(c, "FMTS", q4test::assemble(*m, kFmtSub)));
        ASSERT_TRUE(q4test::catalog_module(c, "ICONVS", q4test::assemble(*m, kIconvSub)));
    }
    // The session still serves a request: a date conversion of the machine.
    void expect_session_goes_on(const std::string& after) {
        EXPECT_EQ("0|0|12/31/67", line(c.req("33 \"0\" \"D2/\""))) << "after " << after << "\n" << c.log();
    }
};

struct door_case {
    const char* what;
    const char* request;
    const char* answer;
};

// Each client request that reaches a conversion: OCONV (33 value code), ICONV (26 value code) and
// FMT (22 mask value), and an F code through the user exit U85 whose conversion is a wide mask.
const door_case kRequests[] = {
    {"KLOconv of a bare mask one wider than the widest", "33 \"12\" \"#32769\"", "0|0|"},
    {"KLOconv of a right-justified mask", "33 \"12\" \"R#40000\"", "0|0|"},
    {"KLOconv of a left-justified mask", "33 \"12\" \"L#40000\"", "0|0|"},
    {"KLOconv of a masked decimal code", "33 \"12\" \"MR2#40000\"", "0|0|"},
    {"KLOconv of a mask whose width only the sum exceeds", "33 \"12\" \"R#20000#20000\"", "0|0|"},
    {"KLFmt of a wide mask", "22 \"#40000\" \"12\"", "0|0|"},
    {"KLFmt of a right-justified wide mask", "22 \"R#40000\" \"12\"", "0|0|"},
    {"KLIconv of a wide mask (no input conversion)", "26 \"12\" \"R#40000\"", "0|0|"},
    {"an F code's conversion through U85", "33 \"F;1;(R#40000)\\F0\\FID\\F12\" \"U85\"", "0|0|"},
};

TEST_F(WideMask, EachClientRequestAnswersEmptyAndTheSessionGoesOn) {
    for (const door_case& k : kRequests) {
        EXPECT_EQ(k.answer, line(c.req(k.request))) << k.what << ": " << k.request << "\n" << c.log();
        expect_session_goes_on(k.what);
    }
    // The widest mask is still applied, whole.
    const reply r = c.req("33 \"12\" \"R#32768\"");
    ASSERT_EQ(3u, r.v.size() + 1) << line(r);
    EXPECT_EQ(kWidest, r.v[1].size());
    EXPECT_EQ("12", r.v[1].substr(kWidest - 2));
}

// A cataloged program's OCONV, FMT and ICONV of the wide mask, one call each.
TEST_F(WideMask, AProgramsConversionsAnswerEmptyAndTheSessionGoesOn) {
    struct program_case {
        const char* program;
        const char* code;
    } cases[] = {
        {"CONV", "#40000"}, {"CONV", "R#40000"}, {"CONV", "L#40000"},
        {"FMTS", "#40000"}, {"FMTS", "R#40000"}, {"ICONVS", "R#40000"},
    };
    for (const program_case& k : cases) {
        const std::string request =
            std::to_string(kSubCall) + " 3 \"" + k.program + "\" \"" + k.code + "\" \"12\" \"old\"";
        const reply r = c.req(request);
        EXPECT_EQ("0|" + std::string(k.code) + "|12|", line(r)) << k.program << " " << k.code << "\n" << c.log();
        expect_session_goes_on(std::string(k.program) + " " + k.code);
    }
}

// A field whose dictionary conversion is a wide mask, read by a data set: that field is empty, the
// others are read, and every client that reads it keeps its session.
TEST_F(WideMask, ADataSetFieldWithAWideMaskIsEmptyAndTheSessionGoesOn) {
    const reply d = c.req("34 1 s:DATA");
    ASSERT_EQ(kOk, d.code) << c.log();
    const int dict = std::atoi(d.v[1].c_str());
    ASSERT_EQ(kOk, c.write_item(dict, "NAME", dict_item("1", "")));
    ASSERT_EQ(kOk, c.write_item(dict, "WIDE", dict_item("2", "R#40000")));
    ASSERT_EQ(kOk, c.write_item(dict, "WIDEF", dict_item("0", "", "F;2;(R#40000)")));
    const int f = c.open_file("DATA");
    ASSERT_GT(f, 0);
    ASSERT_EQ(kOk, c.write_item(f, "W1", "Smith\xFE" "12"));
    const std::string read = "78 " + std::to_string(f) + " 0 \"W1\" \"\" \"NAME\\FWIDE\\FWIDEF\\FNAME\"";
    for (int reader = 0; reader < 2; ++reader) {
        client other;
        ASSERT_EQ(kOk, other.start(*m)) << other.log();
        const int g = other.open_file("DATA");
        ASSERT_GT(g, 0);
        const std::string again = "78 " + std::to_string(g) + " 0 \"W1\" \"\" \"NAME\\FWIDE\\FWIDEF\\FNAME\"";
        EXPECT_EQ("0|0\\R|0\\R|Smith\\F\\F\\FSmith", line(other.req(again))) << other.log();
        EXPECT_EQ("0|0|12/31/67", line(other.req("33 \"0\" \"D2/\""))) << other.log();
    }
    EXPECT_EQ("0|0\\R|0\\R|Smith\\F\\F\\FSmith", line(c.req(read))) << c.log();
    expect_session_goes_on("the data set's read");
}

}  // namespace

namespace {

// A program run as a command: its OCONV of the wide mask shows the mask's message where the
// program's output goes, and the program goes on to its next line.
TEST_F(WideMask, AProgramRunAsACommandShowsTheMasksMessageAndGoesOn) {
    const char program[] =
        ".main\n.locals 4\n.str \"12\"\n.str \"R#40000\"\n.str \"after\"\n"
        " oconv_1217 d0 s0 s1\n crtcrlf_93 s2\n exit_69\n";
    ASSERT_TRUE(q4test::catalog_from_bp(*m, c, "WIDEPROG", program));
    const q4test::stream s = q4test::execute(c, "WIDEPROG");
    EXPECT_EQ((std::vector<std::string>{"[433] A format mask wider than 32768 characters was not applied.", "after"}),
              s.out)
        << c.log();
    expect_session_goes_on("the program");
}

}  // namespace
