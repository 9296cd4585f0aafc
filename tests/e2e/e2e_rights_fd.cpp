// The machine's own descriptors and controls stay out of an ordinary user's reach, end to end: a
// machine made with its administrator (q4mkmachine --system, root's machines running as the tests'
// host user), who adds "eve", an ordinary user of MAIN, and "bob", a user of MAIN granted the host
// right. Eve's programs are assembled with vobjasm, written into BP, cataloged and run with
// KLExecute, as the README's recipe does, and attack as such a program would:
// - she closes descriptors 0, 1 and 2, begins a transaction and writes (the line's transaction file
//   is opened then), and tries every descriptor number on reads, writes and seeks: none answers;
// - a descriptor she opened, handed to a stream and closed with the stream answers EFAULT after;
// - she switches off the machine-wide hang-up-on-error word: refused (EPERM), bob's session still
//   reads it set;
// - a slave started with 0-2 closed (as a daemon parent may start it) serves its commands and holds
//   no file of the machine on 0-2;
// - she asks to ignore SIGTERM and SIGHUP and sleeps: refused (EPERM), and her session ends within a
//   couple of seconds of a SIGTERM to its slave, or of the machine's stop, which kills nothing.
#include <crypt.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "catalog_module.h"
#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/machine_suite.h"
#include "execute_stream.h"
#include "host_program.h"
#include "slave_watch.h"

using q4test::booted_machine;
using q4test::client;

namespace {

constexpr int kOk = 0;
constexpr char kEvePassword[] = "eve-fd-pw-1", kBobPassword[] = "bob-fd-pw-2";

// A SHA-512 crypt hash of the password.
std::string hash_of(const char* password) {
    crypt_data d{};
    const char* h = crypt_r(password, "$6$q4rightsfd$", &d);
    return h ? h : "";
}

// The administrator adds eve (MAIN, no right) and bob (MAIN, the host right).
bool add_users(const booted_machine& mm) {
    client admin;
    if (admin.start(mm, mm.user, mm.password, "SYSTEM") != kOk) return false;
    const q4test::reply r = admin.req("34 1 s:USERS");
    const int users = r.code == 0 && r.v.size() >= 2 ? std::atoi(r.v[1].c_str()) : -1;
    return users > 0 && admin.write_item(users, "eve", hash_of(kEvePassword) + "\\FMAIN") == kOk &&
           admin.write_item(users, "bob", hash_of(kBobPassword) + "\\FMAIN\\FHOST") == kOk;
}

using q4test::hcall;
using q4test::n;
using q4test::program_of;
using q4test::r;
using q4test::t;

int64_t call_code(int table, int slot, int count) { return q4test::host_call_code(table, slot, count); }

// Catalogs the calls as program name from BP in c's account and runs it: the pairs (result, errno)
// it printed, one per call.
std::vector<std::pair<std::string, std::string>> run_calls(const booted_machine& mm, client& c,
                                                           const std::string& name,
                                                           const std::vector<hcall>& calls) {
    std::vector<std::pair<std::string, std::string>> p;
    if (!q4test::catalog_from_bp(mm, c, name, program_of(calls))) return p;
    q4test::stream s = q4test::execute(c, name);
    EXPECT_TRUE(s.started && s.ended) << name << "\n" << c.log();
    for (size_t i = 0; i + 1 < s.out.size(); i += 2) p.emplace_back(s.out[i], s.out[i + 1]);
    return p;
}


class RightsFd : public q4test::machine_suite<RightsFd> {
protected:
    static void SetUpTestSuite() {
        // A session broken by an attack ends its client: writing to it then fails the test, not the
        // whole run.
        signal(SIGPIPE, SIG_IGN);
        if (!boot({"--system"})) return;
        add_users(*m);
    }
};

// Descriptors 0-2 closed, a transaction begun and an item written in it; then every number from 0
// to kProbed - 1 read, written ("FORGED!!") and sought. The numbers that answered are written,
// after the commit, as item PROBE of DATA ("fds:" and each number that answered, with the call).
constexpr int kProbed = 200;
std::string probing_program() {
    const auto code = [](int slot, int count) { return std::to_string(call_code(0, slot, count)); };
    return ".main\n.locals 24\n.rtemps 4\n.itemps 8\n.stemps 8\n.refs 4\n.precision 4\n"
           ".int " + code(3, 1) + "\n.int " + code(29, 3) + "\n.int " + code(38, 3) + "\n.int " + code(24, 3) + "\n"
           ".int 1\n.int 0\n.int 2\n"
           ".str \"\"\n.str \"DATA\"\n.str \"EVETX\"\n.str \"mine\"\n.str \"................\"\n"
           ".str \"FORGED!!\"\n.str \"PROBE\"\n.str \" r\"\n.str \" w\"\n.str \" s\"\n.str \"fds:\"\n"
           " let_di_2074 d15 #0\n"
           " let_di_2074 d0 #0\n unix_param_2090 x1 d0 d15\n unix_bi_272 d9 i0\n"
           " let_di_2074 d0 #1\n unix_param_2090 x1 d0 d15\n unix_bi_272 d9 i0\n"
           " let_di_2074 d0 #2\n unix_param_2090 x1 d0 d15\n unix_bi_272 d9 i0\n"
           " open_48 x0 d1 s0 s1\n"
           " trans_344 x2 i4 i5 s0\n"
           " write_57 s3 d1 s2\n"
           " let_di_2074 d2 #0\n let_di_2074 d3 #" + std::to_string(kProbed) + "\n"
           " let_ds_1426 d6 s10\n let_ds_1426 d4 s4\n let_ds_1426 d5 s5\n let_di_2074 d7 #8\n"
           "probe:\n"
           // read(fd, buffer, 8)
           " unix_param_2090 x1 d2 d15\n unix_param_2090 x2 d4 d15\n unix_param_2090 x3 d7 d15\n"
           " unix_bi_272 d9 i1\n lt_60 x5 d9 d15\n b_true_1002 @noread x5\n"
           " cat_1121 d6 d6 s7\n cat_1121 d6 d6 d2\n"
           "noread:\n"
           // write(fd, "FORGED!!", 8)
           " unix_param_2090 x1 d2 d15\n unix_param_2090 x2 d5 d15\n unix_param_2090 x3 d7 d15\n"
           " unix_bi_272 d9 i2\n lt_60 x5 d9 d15\n b_true_1002 @nowrite x5\n"
           " cat_1121 d6 d6 s8\n cat_1121 d6 d6 d2\n"
           "nowrite:\n"
           // lseek(fd, 0, SEEK_SET)
           " unix_param_2090 x1 d2 d15\n unix_param_2090 x2 d15 d15\n unix_param_2090 x3 d15 d15\n"
           " unix_bi_272 d9 i3\n lt_60 x5 d9 d15\n b_true_1002 @noseek x5\n"
           " cat_1121 d6 d6 s9\n cat_1121 d6 d6 d2\n"
           "noseek:\n"
           " inc_i_2078 d2 #1\n lt_60 x5 d2 d3\n b_true_1002 @probe x5\n"
           " trans_344 x2 i6 i5 s0\n"
           " write_57 d6 d1 s6\n"
           " exit_69\n";
}

TEST_F(RightsFd, AProgramWithItsStandardDescriptorsClosedReachesNoFileOfTheMachine) {
    client eve;
    ASSERT_EQ(kOk, eve.start(*m, "eve", kEvePassword, "MAIN")) << eve.log();
    ASSERT_TRUE(q4test::catalog_from_bp(*m, eve, "PROBEFD", probing_program()));
    const q4test::stream s = q4test::execute(eve, "PROBEFD");
    ASSERT_TRUE(s.started && s.ended) << "no answer: the program broke its session\n" << eve.log();
    const int data = eve.open_file("DATA");
    ASSERT_GT(data, 0) << eve.log();
    std::string probed, written;
    ASSERT_EQ(kOk, eve.read_item(data, "PROBE", &probed)) << "the program did not run to its end\n" << eve.log();
    EXPECT_EQ("fds:", probed) << "descriptors that answered eve's program (r read, w write, s seek)";
    EXPECT_EQ(kOk, eve.read_item(data, "EVETX", &written));
    EXPECT_EQ("mine", written) << "the transaction's write was committed";
    // Her session and the machine go on.
    EXPECT_GT(eve.open_file("BP"), 0);
    EXPECT_EQ(0, eve.finish());
    client admin;
    ASSERT_EQ(kOk, admin.start(*m, m->user, m->password, "SYSTEM")) << admin.log();
    EXPECT_EQ(kOk, admin.req("34 1 s:USERS").code) << admin.log();
}

// A descriptor the program opened, handed to a stream and closed with it, is no longer the
// program's: every use of the number answers EFAULT.
TEST_F(RightsFd, ADescriptorClosedWithItsStreamAnswersEfault) {
    client eve;
    ASSERT_EQ(kOk, eve.start(*m, "eve", kEvePassword, "MAIN")) << eve.log();
    const std::vector<hcall> calls = {
        {0, 26, {t("fdtest.txt"), n(O_RDWR | O_CREAT), n(0600)}},  // 0 p_open
        {0, 8, {r(0), t("r+")}},                                  // 1 p_fdopen
        {0, 7, {r(1)}},                                           // 2 p_fclose
        {0, 29, {r(0), t("................"), n(8)}},             // 3 read
        {0, 38, {r(0), t("abcdefgh"), n(8)}},                     // 4 write
        {0, 24, {r(0), n(0), n(0)}},                              // 5 lseek
        {0, 96, {r(0)}},                                          // 6 fdatasync
        {0, 3, {r(0)}},                                           // 7 p_close
    };
    const auto got = run_calls(*m, eve, "EVEFDS", calls);
    ASSERT_EQ(calls.size(), got.size()) << eve.log();
    EXPECT_GT(std::stoi(got[0].first), 2) << "p_open: errno " << got[0].second;
    EXPECT_NE("0", got[1].first) << "p_fdopen: errno " << got[1].second;
    EXPECT_EQ("0", got[2].first) << "p_fclose: errno " << got[2].second;
    for (size_t i = 3; i < calls.size(); ++i) {
        SCOPED_TRACE("call " + std::to_string(i));
        EXPECT_EQ("-1", got[i].first);
        EXPECT_EQ(std::to_string(EFAULT), got[i].second);
    }
}

// huponerr's machine-wide word (requests 2 and -2) is the machine's: eve's switch is refused with
// EPERM, and bob (granted the host right) reads it as he set it.
TEST_F(RightsFd, AnOrdinaryUserCannotSwitchTheMachinesHangUpWord) {
    constexpr int kHuponerr = 97;
    client bob;
    ASSERT_EQ(kOk, bob.start(*m, "bob", kBobPassword, "MAIN")) << bob.log();
    auto on = run_calls(*m, bob, "BOBON", {{0, kHuponerr, {n(2)}}, {0, kHuponerr, {n(0)}}});
    ASSERT_EQ(2u, on.size()) << bob.log();
    ASSERT_EQ("1", on[0].first);
    const std::string before = on[1].first;
    ASSERT_GE(std::stoi(before), 10) << "the machine's word is set";

    client eve;
    ASSERT_EQ(kOk, eve.start(*m, "eve", kEvePassword, "MAIN")) << eve.log();
    // The switch off comes last, so that only a refusal leaves bob's word as he set it.
    const int requests[] = {2, 0, -1, -2};
    std::vector<hcall> calls;
    for (int request : requests) calls.push_back({0, kHuponerr, {n(request)}});
    const auto got = run_calls(*m, eve, "EVEHUP", calls);
    ASSERT_EQ(calls.size(), got.size()) << eve.log();
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ("-1", got[i].first) << "request " << requests[i];
        EXPECT_EQ(std::to_string(EPERM), got[i].second) << "request " << requests[i];
    }
    const auto after = run_calls(*m, bob, "BOBREAD", {{0, kHuponerr, {n(0)}}});
    ASSERT_EQ(1u, after.size()) << bob.log();
    EXPECT_EQ(before, after[0].first) << "bob's session reads the machine's word changed";
}

// A slave started with 0-2 closed (through a parent that closes them before it runs the slave)
// serves ten commands that read the disk, and none of its standard descriptors is a file of the
// machine.
TEST_F(RightsFd, ASlaveStartedWithoutStandardDescriptorsServesAndHoldsNoMachineFileOnThem) {
    const std::string wrapper = m->dir + "closed-slave.sh";
    {
        std::ofstream w(wrapper);
        w << "#!/bin/sh\nexec 0<&- 1>&- 2>&-\nexec '" << booted_machine::slave_path() << "' \"$@\"\n";
    }
    ASSERT_EQ(0, chmod(wrapper.c_str(), 0755));
    {
        client writer;
        ASSERT_EQ(kOk, writer.start(*m)) << writer.log();
        const int data = writer.open_file("DATA");
        ASSERT_GT(data, 0);
        for (int i = 0; i < 5; ++i) ASSERT_EQ(kOk, writer.write_item(data, "R" + std::to_string(i), "x"));
    }
    client c;
    c.slave_program = wrapper;
    c.timeout_s = 30;
    ASSERT_EQ(kOk, c.start(*m)) << c.log();
    const pid_t slave = c.slave();
    ASSERT_GT(slave, 0);
    for (int k = 0; k < 10; ++k) {
        SCOPED_TRACE("command " + std::to_string(k));
        const q4test::stream s = q4test::execute(c, "COUNT DATA");
        ASSERT_TRUE(s.started && s.ended) << c.log();
        const std::vector<std::string> lines = q4test::shown_lines(s);
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(std::string::npos, lines.back().find("counted")) << lines.back();
    }
    char dir_real[4096] = {};
    ASSERT_NE(nullptr, realpath(m->dir.c_str(), dir_real));
    for (int fd = 0; fd <= 2; ++fd) {
        char target[4096] = {};
        const std::string link = "/proc/" + std::to_string(slave) + "/fd/" + std::to_string(fd);
        ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0) << "descriptor " << fd << " is closed";
        EXPECT_NE(0u, std::string(target).find(dir_real)) << "descriptor " << fd << " is " << target;
    }
    EXPECT_EQ(0, c.finish()) << c.log();
}

// Asks to ignore SIGTERM and SIGHUP (signal, slot 94, SIG_IGN), writes the results and errnos of
// both asks as item ASLEEP of DATA ("result errno result errno"), then sleeps a minute.
std::string napping_program() {
    return ".main\n.locals 20\n.rtemps 4\n.itemps 8\n.stemps 8\n.refs 4\n.precision 4\n"
           ".int " + std::to_string(call_code(0, 94, 2)) + "\n.int " + std::to_string(call_code(0, 98, 0)) + "\n"
           ".str \"\"\n.str \"DATA\"\n.str \"ASLEEP\"\n.str \" \"\n"
           " let_di_2074 d15 #0\n let_di_2074 d1 #1\n"
           " let_di_2074 d0 #" + std::to_string(SIGTERM) + "\n"
           " unix_param_2090 x1 d0 d15\n unix_param_2090 x2 d1 d15\n unix_bi_272 d9 i0\n unix_bi_272 d10 i1\n"
           " let_di_2074 d0 #" + std::to_string(SIGHUP) + "\n"
           " unix_param_2090 x1 d0 d15\n unix_param_2090 x2 d1 d15\n unix_bi_272 d11 i0\n unix_bi_272 d12 i1\n"
           " cat_1121 d6 d9 s3\n cat_1121 d6 d6 d10\n cat_1121 d6 d6 s3\n cat_1121 d6 d6 d11\n"
           " cat_1121 d6 d6 s3\n cat_1121 d6 d6 d12\n"
           " open_48 x0 d2 s0 s1\n write_57 d6 d2 s2\n"
           " let_di_2074 d5 #60\n rqm_94 d5\n exit_69\n";
}

// Starts NAP in eve's session (its reply not awaited) and waits until it has asked and gone to sleep:
// what it wrote as ASLEEP, read through another session of hers, watch.
std::string start_napping(const booted_machine& mm, client& eve, client& watch) {
    const int data = watch.open_file("DATA");
    if (data <= 0) return "";
    watch.req("14 " + std::to_string(data) + " 0 s:ASLEEP");
    if (!q4test::catalog_from_bp(mm, eve, "NAP", napping_program())) return "";
    if (!eve.send("15 0 " + q4test::quoted("NAP"))) return "";
    std::string asked;
    for (int waited = 0; waited < 600; ++waited) {
        if (watch.read_item(data, "ASLEEP", &asked) == kOk) return asked;
        usleep(50000);
    }
    return "";
}

const std::string kRefusedTwice = "-1 " + std::to_string(EPERM) + " -1 " + std::to_string(EPERM);

// A program that asked to ignore SIGTERM and SIGHUP and sleeps ends with its session when its slave
// is sent SIGTERM (before, the session slept on past 15 s).
TEST_F(RightsFd, AProgramCannotIgnoreTheEndOfItsSession) {
    client watch;
    ASSERT_EQ(kOk, watch.start(*m, "eve", kEvePassword, "MAIN")) << watch.log();
    client eve;
    ASSERT_EQ(kOk, eve.start(*m, "eve", kEvePassword, "MAIN")) << eve.log();
    const pid_t slave = eve.slave();
    ASSERT_GT(slave, 0);
    const std::string asked = start_napping(*m, eve, watch);
    ASSERT_FALSE(asked.empty()) << "the program did not reach its sleep\n" << eve.log();
    EXPECT_EQ(kRefusedTwice, asked) << "signal(SIGTERM), signal(SIGHUP): result and errno of each";
    ASSERT_EQ(0, kill(slave, SIGTERM));
    const double took = q4test::time_to_end(slave, 15);
    if (took < 0) kill(slave, SIGKILL);   // not left running after the test
    ASSERT_GE(took, 0) << "the session outlived SIGTERM by 15 s";
    // The signal ends the sleep at once and the session's end waits on nothing: some milliseconds,
    // also on two loaded cores, so 3 s is met with room to spare.
    EXPECT_LT(took, 3.0) << "the session ended only after " << took << " s";
    eve.finish();
}

// The machine's stop ends such a session by itself: nothing is killed.
TEST(RightsFdStop, TheMachinesStopEndsASessionThatAskedToIgnoreItsEnd) {
    booted_machine mm;
    ASSERT_TRUE(mm.make(12, 0, {"--system"}));
    ASSERT_TRUE(mm.start());
    ASSERT_TRUE(add_users(mm));
    client watch;
    ASSERT_EQ(kOk, watch.start(mm, "eve", kEvePassword, "MAIN")) << watch.log();
    client eve;
    ASSERT_EQ(kOk, eve.start(mm, "eve", kEvePassword, "MAIN")) << eve.log();
    const std::string asked = start_napping(mm, eve, watch);
    ASSERT_FALSE(asked.empty()) << "the program did not reach its sleep\n" << eve.log();
    EXPECT_EQ(kRefusedTwice, asked);
    watch.finish();
    std::string out;
    EXPECT_EQ(0, mm.run({booted_machine::machine_path(), "stop", mm.dir, "--wait", "10"}, &out)) << out;
    EXPECT_EQ(std::string::npos, out.find("did not stop within")) << out;
    mm.running = false;
    eve.finish();
    EXPECT_TRUE(mm.ipcs().empty());
}

}  // namespace
