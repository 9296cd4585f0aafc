// Clear answers, end to end: a write the slave cannot do as asked is refused rather than answered
// as done (an unknown lock flag, an id that a NUL would cut into another item's), an item's NULs
// are kept and read back, and every refused log-on answers 80011 after the log-on delay, leaving no
// IPC object behind, also when it names a file that is no machine's configuration.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/machine_suite.h"
#include "common/machine/test_machine.h"

using q4test::client;

namespace {

constexpr int kOk = 0, kItemFailed = 14005, kNoItem = 30001, kUnsupported = 30096, kRefused = 80011;

class Answers : public q4test::machine_suite<Answers> {};

TEST_F(Answers, AWriteWithAFlagNoWriteHasIsRefusedAndWritesNothing) {
    client c;
    ASSERT_EQ(kOk, c.start(*m)) << c.log();
    const int f = c.open_file("DATA");
    ASSERT_GT(f, 0);
    const std::string fs = std::to_string(f);
    for (int flag : {2, 3, 4, 7, -1}) {
        const std::string fl = std::to_string(flag);
        EXPECT_EQ(kUnsupported, c.req("61 " + fs + " " + fl + " s:FLAGGED \"x\"").code) << flag;
        EXPECT_EQ(kUnsupported, c.req("65 " + fs + " " + fl + " 1 s:FLAGGED \"x\"").code) << flag;
    }
    EXPECT_EQ(kNoItem, c.read_item(f, "FLAGGED"));
    // The flags a write has still write.
    for (int flag : {0, 1, 5, 6}) EXPECT_EQ(kOk, c.write_item(f, "FLAGGED", "x", flag)) << flag;
}

TEST_F(Answers, AnIdWithANulNamesNoOtherItemAndAnItemKeepsItsNuls) {
    client c;
    ASSERT_EQ(kOk, c.start(*m)) << c.log();
    const int f = c.open_file("DATA");
    ASSERT_GT(f, 0);
    const std::string fs = std::to_string(f);
    ASSERT_EQ(kOk, c.write_item(f, "NUL1", "first"));
    // Cut at its NUL the id would name NUL1: every item call refuses it instead.
    EXPECT_EQ(kItemFailed, c.req("61 " + fs + " 0 \"NUL1\\0tail\" \"second\"").code);
    EXPECT_EQ(kItemFailed, c.req("65 " + fs + " 0 1 \"NUL1\\0tail\" \"second\"").code);
    EXPECT_EQ(kItemFailed, c.req("37 " + fs + " 0 \"NUL1\\0tail\"").code);
    EXPECT_EQ(kItemFailed, c.req("42 " + fs + " 0 1 \"NUL1\\0tail\"").code);
    EXPECT_EQ(kItemFailed, c.req("14 " + fs + " 0 \"NUL1\\0tail\"").code);
    std::string text;
    EXPECT_EQ(kOk, c.read_item(f, "NUL1", &text));
    EXPECT_EQ("first", text);
    // An item's text is stored whole and read back whole, by every read, on every lock flag.
    ASSERT_EQ(kOk, c.req("61 " + fs + " 0 s:WHOLE \"before\\0after\\Flast\"").code);
    for (int lock : {0, 2, 3}) {
        ASSERT_EQ(kOk, c.read_item(f, "WHOLE", &text, lock)) << lock;
        EXPECT_EQ("before\\x00after\\Flast", text) << lock;
    }
    c.req("45 " + fs + " 1");
    struct {
        int attr;
        const char* value;
    } values[] = {{1, "before\\x00after"}, {2, "last"}};
    for (const auto& v : values) {
        q4test::reply r = c.req("42 " + fs + " 0 " + std::to_string(v.attr) + " s:WHOLE");
        ASSERT_EQ(kOk, r.code);
        ASSERT_GE(r.v.size(), 2u);
        EXPECT_EQ(v.value, r.v[1]) << v.attr;
    }
}

TEST_F(Answers, RefusedLogOnsWaitTheirDelayAndAnswer80011) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) {
        client c;
        EXPECT_EQ(kRefused, c.start(*m, m->user, m->password + "x", m->account)) << c.log();
    }
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::seconds(5));
    client ok;
    EXPECT_EQ(kOk, ok.start(*m)) << ok.log();
}

// A root-owned file that is no machine's configuration: its key (1, as it names none) is no
// machine's either, and nothing may stay behind under it.
// Whether the client points at the machine's folder or the folders follow from the file named, the
// answer is a refusal whose message names the file, and the slave ends cleanly.
TEST_F(Answers, ALogOnNamingAFileThatIsNoMachineAnswers80011AndLeavesNoIpcObject) {
    for (bool machine_env : {true, false}) {
        for (const char* file : {"/etc/passwd", "/etc/hostname", "/etc/shadow", "/nonexistent/tesk0"}) {
            SCOPED_TRACE(std::string(file) + (machine_env ? " (machine's folders)" : " (no environment)"));
            client c;
            EXPECT_EQ(kRefused, c.start_on(*m, file, m->user, m->password, m->account, machine_env)) << c.log();
            EXPECT_EQ(1, c.finish());
            EXPECT_NE(std::string::npos, c.log().find(std::string("message \"") + file + ": ")) << c.log();
            // What the file holds is not shown: its first line would be a password hash.
            EXPECT_EQ(std::string::npos, c.log().find("root:")) << c.log();
            EXPECT_TRUE(q4test::ipcs_lines(1).empty()) << q4test::ipcs_lines(1).front();
        }
    }
    client ok;
    EXPECT_EQ(kOk, ok.start(*m)) << ok.log();
}

// The slave's debug log at a level: only the lines the level asks for, counted strings by their length.
std::string debug_log_of(const q4test::booted_machine& m, int level, const std::string& request) {
    const std::string log = m.dir + "apidebug" + std::to_string(level) + ".log";
    setenv("APIDEBUG", (log + "!q4!" + std::to_string(level)).c_str(), 1);
    {
        client c;
        const int rc = c.start(m);
        unsetenv("APIDEBUG");
        EXPECT_EQ(kOk, rc) << c.log();
        c.req(request);
    }
    std::ifstream in(log);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

TEST_F(Answers, DebugLinesComeOnlyAtTheirLevelAndShowCountedStringsByLength) {
    EXPECT_EQ(std::string::npos, debug_log_of(*m, 0, "39 0").find("select list")) << "level 0";
    const std::string one = debug_log_of(*m, 1, "52 0 s:NOSUCHSUB");
    EXPECT_NE(std::string::npos, one.find("KLSubCall InSubName.text=NOSUCHSUB, numarg=0.\n")) << one;
}

}  // namespace
