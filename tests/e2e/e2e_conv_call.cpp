// CALL codes in the machine's conversion processor: "CALL name" converts a value by the cataloged
// subroutine, which gets the value as its one argument and runs through the query's subroutine server
// on a program level of its own. Reached by a client's conversion, a program's OCONV and ICONV, a
// data set's field whose dictionary conversion is the CALL code, and an F code's conversion (in a
// data set and in an SQL column). A subroutine that aborts leaves the value unconverted with the run
// time's message; the program and the session go on. In the sanitizer build, a session that
// converted by every path gives back every string of the server's levels by the end of its slave.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "catalog_module.h"
#include "conv_programs.h"
#include "common/machine/booted_machine.h"
#include "execute_stream.h"
#include "session_suite.h"

using q4test::reply;
using q4test::reply_line;

namespace {

constexpr int kOk = 0;

const std::string AM = "\xFE", VM = "\xFD";

// DOUBLE(x): x * 2. ABORTER(x): ABORT.
const char kDouble[] =
    ".sub 1\n.argkinds D\n.refs 1\n.locals 2\n.str \"2\"\n"
    " let_dd_1410 d0 &0\n let_ds_1426 d1 s0\n multiply_1052 d0 d0 d1\n let_dd_1411 &0 d0\n return_82\n";
const char kAborter[] = ".sub 1\n.argkinds D\n.refs 1\n.locals 1\n.line\n abort_158\n";
// OUT = OCONV(VALUE, CODE) and OUT = ICONV(VALUE, CODE) (the client's first argument is the last
// parameter).
const char* const kConvSub = q4test::kOconvSub;
const char* const kIconvSub = q4test::kIconvSub;

// A dictionary item of attribute attr: its conversion (attribute 7) and correlative (8).
std::string dict_item(const std::string& attr, const std::string& conv, const std::string& correlative) {
    return "A" + AM + attr + AM + AM + AM + AM + AM + conv + AM + correlative + AM + "L" + AM + "10";
}

class CallCodes : public q4test::session_suite<CallCodes> {
protected:
    static void SetUpTestSuite() {
        boot({"--file", "NUMS=7:64", "--file", "BP=7:64"});
        if (!m) return;
        q4test::client c;
        ASSERT_EQ(kOk, c.start(*m)) << c.log();
        for (const auto& [name, source] : {std::pair<const char*, const char*>{"DOUBLE", kDouble},
                                           {"ABORTER", kAborter}, {"CONV", kConvSub}, {"ICONVS", kIconvSub}})
            ASSERT_TRUE(q4test::catalog_module(c, name, q4test::assemble(*m, source))) << name;
        const int f = c.open_file("NUMS");
        ASSERT_GT(f, 0);
        ASSERT_EQ(kOk, c.write_item(f, "N1", "21" + AM + "1" + VM + "2" + VM + "3"));
        ASSERT_EQ(kOk, c.write_item(f, "5", "1"));
        const reply d = c.req("34 1 s:NUMS");
        ASSERT_EQ(kOk, d.code) << c.log();
        const int dict = std::atoi(d.v[1].c_str());
        ASSERT_EQ(kOk, c.write_item(dict, "ID", dict_item("0", "", "")));
        ASSERT_EQ(kOk, c.write_item(dict, "TWICE", dict_item("1", "CALL DOUBLE", "")));
        ASSERT_EQ(kOk, c.write_item(dict, "EACH", dict_item("2", "call  DOUBLE ", "")));
        ASSERT_EQ(kOk, c.write_item(dict, "FTWICE", dict_item("1", "", "F;1;(CALL DOUBLE);'1';+")));
        ASSERT_EQ(kOk, c.write_item(dict, "CTWICE", dict_item("1", "", "CALL DOUBLE")));
        ASSERT_EQ(kOk, c.write_item(dict, "IDTWICE", dict_item("0", "", "CALL DOUBLE")));
        ASSERT_EQ(kOk, c.write_item(dict, "BAD", dict_item("1", "CALL ABORTER", "")));
    }
    std::string program(const char* name, const std::string& value, const std::string& code) {
        const reply r = c.req(std::string("52 3 \"") + name + "\" \"" + code + "\" \"" + value + "\" \"old\"");
        return r.code == kOk && r.v.size() == 3 ? r.v[2] : "failed: " + reply_line(r);
    }
};

TEST_F(CallCodes, AProgramsAndAClientsConversionRunTheSubroutine) {
    EXPECT_EQ("10", program("CONV", "5", "CALL DOUBLE")) << c.log();
    EXPECT_EQ("10", program("ICONVS", "5", "CALL DOUBLE")) << c.log();
    EXPECT_EQ("0", program("CONV", "", "CALL DOUBLE")) << c.log();   // the subroutine gets an empty value too
    EXPECT_EQ("0|0|14", reply_line(c.req("33 \"7\" \"CALL DOUBLE\""))) << c.log();
    EXPECT_EQ("0|0|14", reply_line(c.req("26 \"7\" \"call DOUBLE\""))) << c.log();
    // Through an F code's conversion: the user exit's call string.
    EXPECT_EQ("43", program("CONV", "F;1;(CALL DOUBLE);'1';+\\F0\\FN1\\F21", "U85")) << c.log();
    // The code's forms: CALL in any case, its name after blanks, tabs or nothing; a name followed by
    // anything but blanks is no call code (the value comes back unchanged); a file's name and the
    // subroutine's name "NOFILE DOUBLE", which is not cataloged: the value comes back unchanged.
    for (const auto& [code, want] : {std::pair<const char*, const char*>{"CALLDOUBLE", "14"},
                                     {"\tcall\tDOUBLE\t", "14"}, {" Call  DOUBLE", "14"},
                                     {"CALL DOUBLE;1", "7"}, {"CALL DOUBLE 1 2", "7"}, {"CALL", "7"},
                                     {"CALL NOFILE DOUBLE", "7"}})
        EXPECT_EQ(want, program("CONV", "7", code)) << code << "\n" << c.log();
    EXPECT_EQ("0|0|14", reply_line(c.req("33 \"7\" \"CALL DOUBLE\""))) << c.log();
    // Many conversions in a row: each starts and ends its own level.
    for (int k = 0; k < 20; ++k)
        ASSERT_EQ(std::to_string(2 * k), program("CONV", std::to_string(k), "CALL DOUBLE")) << k << "\n" << c.log();
}

TEST_F(CallCodes, AQueryConvertsItsFieldsByTheSubroutine) {
    const int f = c.open_file("NUMS");
    ASSERT_GT(f, 0);
    EXPECT_EQ("0|0\\R|0\\R|42\\F2\\V4\\V6\\F43",
              reply_line(c.req("78 " + std::to_string(f) + " 0 \"N1\" \"\" \"TWICE\\FEACH\\FFTWICE\"")))
        << c.log();
    // LIST takes a CALL code as its column's correlative through the same server.
    EXPECT_EQ((std::vector<std::string>{"N1  42", "[415] 1 items listed."}), q4test::execute(c, "LIST NUMS \"N1\" CTWICE").out)
        << c.log();
    std::string out;
    ASSERT_EQ(0, m->run_logged_on("sqlshell", {"--cursor", "select ID, ftwice from nums"}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("row: N1|43\n")) << out;
}

// A column of the item id (attribute 0) with a correlative shows the correlative's result in SQL as
// it does in LIST, and a condition on it compares that result (it is no key of the table).
TEST_F(CallCodes, AnIdColumnsCorrelativeGivesItsResultInSqlAsInList) {
    EXPECT_EQ((std::vector<std::string>{"5  10", "[415] 1 items listed."}),
              q4test::execute(c, "LIST NUMS \"5\" IDTWICE").out)
        << c.log();
    for (const char* where : {"ID = '5'", "IDTWICE = '10'"}) {
        std::string out;
        ASSERT_EQ(0, m->run_logged_on(
                         "sqlshell", {"--cursor", std::string("select ID, idtwice from nums where ") + where},
                         &out))
            << out;
        EXPECT_NE(std::string::npos, out.find("\nrow: 5|10\n")) << where << "\n" << out;
        EXPECT_EQ(std::string::npos, out.find("row: N1")) << where << "\n" << out;
    }
}

// An ABORT in the subroutine ends its level only: the conversion gives the value unconverted, the
// message is shown, and the program that converted goes on to its next line.
TEST_F(CallCodes, ASubroutineThatAbortsLeavesTheValueAndTheProgramGoesOn) {
    // A client's conversion answers the value unchanged; its status is the interface's last failure
    // (none here), as for any conversion.
    EXPECT_EQ("0|0|7", reply_line(c.req("33 \"7\" \"CALL ABORTER\""))) << c.log();
    EXPECT_EQ("0|0|14", reply_line(c.req("33 \"7\" \"CALL DOUBLE\""))) << c.log();
    const char prog[] =
        ".main\n.locals 2\n.str \"7\"\n.str \"CALL ABORTER\"\n.str \"after\"\n"
        " oconv_1217 d0 s0 s1\n printcrlf_1157 d0\n crtcrlf_93 s2\n exit_69\n";
    ASSERT_TRUE(q4test::catalog_from_bp(*m, c, "ABCONV", prog));
    const q4test::stream s = q4test::execute(c, "ABCONV");
    ASSERT_TRUE(s.started && s.ended) << c.log();
    ASSERT_EQ(3u, s.out.size()) << c.log();
    EXPECT_EQ(0u, s.out[0].rfind("[431] Program aborted at line ", 0)) << s.out[0];
    EXPECT_EQ((std::vector<std::string>{"7", "after"}), std::vector<std::string>(s.out.begin() + 1, s.out.end()));
    EXPECT_EQ("0|0|14", reply_line(c.req("33 \"7\" \"CALL DOUBLE\""))) << c.log();
}

// The slave's leak report goes to its standard error, which is no test's to read: it is sent to files
// of the test's own instead, and each one looked at once the slave has ended.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLeaksChecked = true;
#else
constexpr bool kLeaksChecked = false;
#endif

std::string reports_in(const std::string& dir) {
    std::string all;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream in(dir + e->d_name);
            std::ostringstream text;
            text << in.rdbuf();
            all += text.str();
        }
        closedir(d);
    }
    return all;
}

TEST_F(CallCodes, EveryPathGivesBackTheServersStrings) {
    if (!kLeaksChecked) GTEST_SKIP() << "leaks are seen in the sanitizer build only";
    const std::string dir = m->dir + "leak-reports/";
    ASSERT_EQ(0, mkdir(dir.c_str(), 0777));
    ASSERT_EQ(0, chmod(dir.c_str(), 0777));   // the slave may run as the machine's user
    const char* had = std::getenv("ASAN_OPTIONS");
    const std::string kept = had ? had : "";
    setenv("ASAN_OPTIONS", (kept + (kept.empty() ? "" : ":") + "detect_leaks=1:log_path=" + dir + "slave").c_str(), 1);
    q4test::client s;
    const int started = s.start(*m);
    if (had) setenv("ASAN_OPTIONS", kept.c_str(), 1);
    else unsetenv("ASAN_OPTIONS");
    ASSERT_EQ(kOk, started) << s.log();
    // LIST and SORT by a correlative, a client's conversion, a program's OCONV, an abort.
    EXPECT_EQ("N1  42", q4test::execute(s, "LIST NUMS \"N1\" CTWICE").out.at(0)) << s.log();
    EXPECT_EQ("N1  42", q4test::execute(s, "SORT NUMS \"N1\" CTWICE").out.at(0)) << s.log();
    EXPECT_EQ("0|0|14", reply_line(s.req("33 \"7\" \"CALL DOUBLE\""))) << s.log();
    EXPECT_EQ("0|0|7", reply_line(s.req("33 \"7\" \"CALL ABORTER\""))) << s.log();
    const reply r = s.req("52 3 \"CONV\" \"CALL DOUBLE\" \"5\" \"old\"");
    ASSERT_EQ(3u, r.v.size()) << reply_line(r);
    EXPECT_EQ("10", r.v[2]);
    s.finish();
    const std::string reports = reports_in(dir);
    EXPECT_EQ(std::string::npos, reports.find("LeakSanitizer")) << reports;
}

}  // namespace
