// The bridges' host functions called from BASIC in a booted machine: the VQXS client's table (14)
// from a cataloged subroutine that a client calls through q4api_slave, against the suite's own fake
// server (tests/vqxs/fake_vqxs.py, started and stopped by pid), and the web-services slots of the
// system table (111-113) from a program run in the machine. Every argument goes the program's way:
// a parameter instruction per word (a variable's address for an output, a text's address, a
// number), then the host-function call.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/machine_suite.h"
#include "catalog_module.h"
#include "progrun_run.h"

using q4test::client;

namespace {

// The bridges reach the network: the machine's user is its administrator, who holds the host right.
class BridgeCalls : public q4test::machine_suite<BridgeCalls> {
protected:
    static void SetUpTestSuite() { boot({"--system"}); }
};

// The code word of a host-function call: table t, slot s, n arguments.
std::string code(int table, int slot, int n) {
    return ".int " + std::to_string(table << 20 | n << 16 | slot << 8) + "\n";
}

// The fake VQXS server on a port of its own; its watchdog ends it should the test not.
struct fake_vqxs {
    pid_t pid = -1;
    int port = 0;
    fake_vqxs() {
        int out[2];
        if (pipe(out) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            const std::string script = std::string(Q4_SOURCE_DIR) + "/tests/vqxs/fake_vqxs.py";
            execl("/usr/bin/python3", "python3", script.c_str(), "--log", "/dev/null", "--watchdog", "120",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        FILE* f = fdopen(out[0], "r");
        char line[64] = {};
        if (f && fgets(line, sizeof line, f)) std::sscanf(line, "PORT %d", &port);
        if (f) fclose(f);
    }
    ~fake_vqxs() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
};

constexpr int KL_SUBCALL = 52;
constexpr int VQXS = 14;

// A VQXS session: connect, a query, its first item, the error state, then calls whose output words
// are plain numbers (a wild address, the number 5 as the handle variable), and the close. Argument
// 0 brings the URL; the others take back what each step answered.
std::string vqxs_session_module() {
    return ".sub 12\n.argkinds DDDDDDDDDDDD\n.refs 12\n.locals 20\n.itemps 4\n" + code(VQXS, 1, 2) + code(VQXS, 3, 3) +
           code(VQXS, 5, 2) + code(VQXS, 6, 3) + code(VQXS, 8, 3) + code(VQXS, 2, 1) + ".str \"abc\"\n" +
           // d10: the pointer form (a variable's address); d11: the plain form; d0 the URL.
           " let_di_2074 d10 #64\n let_di_2074 d11 #0\n let_dd_1410 d0 &0\n"
           // connect(&conn, url)
           " let_di_2074 d1 #0\n unix_param_2090 x1 d1 d10\n unix_param_2090 x2 d0 d11\n unix_bi_272 d2 i0\n"
           " let_dd_1411 &1 d2\n let_dd_1411 &10 d1\n"
           // create_expression(conn, &expr, "abc")
           " let_di_2074 d3 #0\n let_ds_1426 d4 s0\n unix_param_2090 x1 d1 d11\n unix_param_2090 x2 d3 d10\n"
           " unix_param_2090 x3 d4 d11\n unix_bi_272 d5 i1\n let_dd_1411 &2 d5\n"
           // execute(expr, &seq)
           " let_di_2074 d6 #0\n unix_param_2090 x1 d3 d11\n unix_param_2090 x2 d6 d10\n unix_bi_272 d7 i2\n"
           " let_dd_1411 &3 d7\n"
           // next_item(seq, &text, &kind)
           " let_di_2074 d8 #0\n let_di_2074 d9 #0\n unix_param_2090 x1 d6 d11\n unix_param_2090 x2 d8 d10\n"
           " unix_param_2090 x3 d9 d10\n unix_bi_272 d12 i3\n let_dd_1411 &4 d12\n let_dd_1411 &5 d9\n"
           // get_error(0, &code, none)
           " let_di_2074 d13 #7\n unix_param_2090 x1 d11 d11\n unix_param_2090 x2 d13 d10\n"
           " unix_param_2090 x3 d11 d11\n unix_bi_272 d14 i4\n let_dd_1411 &6 d14\n let_dd_1411 &7 d13\n"
           // get_error(0, 4096, none): a wild address as the code variable
           " let_di_2074 d15 #4096\n unix_param_2090 x1 d11 d11\n unix_param_2090 x2 d15 d11\n"
           " unix_param_2090 x3 d11 d11\n unix_bi_272 d16 i4\n let_dd_1411 &8 d16\n"
           // connect(5, url): a number as the handle variable
           " let_di_2074 d17 #5\n unix_param_2090 x1 d17 d11\n unix_param_2090 x2 d0 d11\n unix_bi_272 d18 i0\n"
           " let_dd_1411 &9 d18\n"
           // get_error(0, &code, none) names the refusal
           " unix_param_2090 x1 d11 d11\n unix_param_2090 x2 d13 d10\n unix_param_2090 x3 d11 d11\n"
           " unix_bi_272 d14 i4\n let_dd_1411 &11 d13\n"
           // close(conn)
           " unix_param_2090 x1 d1 d11\n unix_bi_272 d19 i5\n let_dd_1411 &0 d19\n"
           " return_82\n";
}

// Catalogs the module as NAME and calls it with n arguments, the fake server's URL in the first
// (&0: the request's last value); the reply, with code -1 when the module could not be cataloged.
q4test::reply call_with_url(const q4test::booted_machine& m, client& c, const fake_vqxs& server, const std::string& name,
                            const std::string& source, int n) {
    q4test::reply failed;
    failed.code = -1;
    const std::vector<uint8_t> module = q4test::assemble(m, source);
    if (module.empty() || !q4test::catalog_module(c, name, module)) return failed;
    const std::string url = "vqxs://127.0.0.1:" + std::to_string(server.port) + "?user=u1&pass=p1";
    std::string request = std::to_string(KL_SUBCALL) + " " + std::to_string(n) + " \"" + name + "\"";
    for (int k = 1; k < n; ++k) request += " \"\"";
    return c.req(request + " \"" + url + "\"");
}

TEST_F(BridgeCalls, VqxsSessionFromASubroutineCalledThroughTheSlave) {
    fake_vqxs server;
    ASSERT_GT(server.port, 0) << "the fake server did not start";
    client c;
    ASSERT_EQ(c.start(*m), 0) << c.log();
    const q4test::reply r = call_with_url(*m, c, server, "VQXSSESSION", vqxs_session_module(), 12);
    ASSERT_EQ(r.code, 0) << c.log();
    ASSERT_EQ(r.v.size(), 12u) << c.log();
    auto ref = [&r](int k) { return r.v[size_t(11 - k)]; };
    EXPECT_EQ(ref(1), "0") << "connect";
    EXPECT_NE(ref(10), "0") << "the handle variable holds the connection";
    EXPECT_EQ(ref(2), "0") << "create expression";
    EXPECT_EQ(ref(3), "0") << "execute";
    EXPECT_EQ(ref(4), "0") << "next item";
    EXPECT_EQ(ref(5), "16") << "an atomic item";
    EXPECT_EQ(ref(6), "0") << "get error";
    EXPECT_EQ(ref(7), "0") << "no error so far";
    EXPECT_EQ(ref(8), "4294967295") << "a wild code address is refused";
    EXPECT_EQ(ref(9), "4294967295") << "a number as the handle variable is refused";
    EXPECT_EQ(ref(11), "1007") << "the refusal's code";
    EXPECT_EQ(ref(0), "0") << "close";
}

// A program reads what the client hands it back as addresses, as programs read any C text: strlen,
// then memcpy into a string of that length. The item's text is lent (the program cannot free it,
// and the sequence's close takes it back); a message is the program's own block, which free gives
// back, so a hundred messages read and freed in a loop all find a block.
std::string vqxs_texts_module() {
    return ".sub 8\n.argkinds DDDDDDDD\n.refs 8\n.locals 32\n.itemps 4\n" + code(VQXS, 1, 2) + code(VQXS, 3, 3) +
           code(VQXS, 5, 2) + code(VQXS, 6, 3) + code(VQXS, 8, 3) + code(VQXS, 2, 1) + code(0, 69, 1) +
           code(0, 80, 3) + code(0, 6, 1) + ".str \"abc\"\n" +
           " let_di_2074 d10 #64\n let_di_2074 d11 #0\n let_dd_1410 d0 &0\n"
           // connect(&conn, url), create_expression(conn, &expr, "abc"), execute(expr, &seq)
           " let_di_2074 d1 #0\n unix_param_2090 x1 d1 d10\n unix_param_2090 x2 d0 d11\n unix_bi_272 d2 i0\n"
           " let_di_2074 d3 #0\n let_ds_1426 d4 s0\n unix_param_2090 x1 d1 d11\n unix_param_2090 x2 d3 d10\n"
           " unix_param_2090 x3 d4 d11\n unix_bi_272 d5 i1\n"
           " let_di_2074 d6 #0\n unix_param_2090 x1 d3 d11\n unix_param_2090 x2 d6 d10\n unix_bi_272 d7 i2\n"
           // next_item(seq, &text, &kind); &0 = the text read through strlen and memcpy
           " let_di_2074 d8 #0\n let_di_2074 d9 #0\n unix_param_2090 x1 d6 d11\n unix_param_2090 x2 d8 d10\n"
           " unix_param_2090 x3 d9 d10\n unix_bi_272 d12 i3\n"
           " unix_param_2090 x1 d8 d11\n unix_bi_272 d13 i6\n space_1160 d14 d13\n"
           " unix_param_2090 x1 d14 d11\n unix_param_2090 x2 d8 d11\n unix_param_2090 x3 d13 d11\n"
           " unix_bi_272 d15 i7\n let_dd_1411 &0 d14\n"
           // free(text): lent, not the program's to free
           " unix_param_2090 x1 d8 d11\n unix_bi_272 d16 i8\n let_dd_1411 &1 d16\n"
           // a second expression on the busy connection fails; get_error(0, &code, &msg); &2 = msg
           " let_di_2074 d17 #0\n unix_param_2090 x1 d1 d11\n unix_param_2090 x2 d17 d10\n"
           " unix_param_2090 x3 d4 d11\n unix_bi_272 d18 i1\n"
           " let_di_2074 d19 #0\n let_di_2074 d20 #0\n unix_param_2090 x1 d11 d11\n unix_param_2090 x2 d19 d10\n"
           " unix_param_2090 x3 d20 d10\n unix_bi_272 d21 i4\n"
           " unix_param_2090 x1 d20 d11\n unix_bi_272 d22 i6\n space_1160 d23 d22\n"
           " unix_param_2090 x1 d23 d11\n unix_param_2090 x2 d20 d11\n unix_param_2090 x3 d22 d11\n"
           " unix_bi_272 d15 i7\n let_dd_1411 &2 d23\n"
           // free(msg) once (&3), then again (&4)
           " unix_param_2090 x1 d20 d11\n unix_bi_272 d24 i8\n let_dd_1411 &3 d24\n"
           " unix_param_2090 x1 d20 d11\n unix_bi_272 d25 i8\n let_dd_1411 &4 d25\n"
           // a hundred messages taken and freed: &5 counts the frees that answered 0
           " let_di_2074 d26 #0\n let_di_2074 d27 #0\n let_di_2074 d28 #100\n"
           "again:\n unix_param_2090 x1 d11 d11\n unix_param_2090 x2 d19 d10\n unix_param_2090 x3 d20 d10\n"
           " unix_bi_272 d21 i4\n unix_param_2090 x1 d20 d11\n unix_bi_272 d24 i8\n eq_61 x0 d24 d11\n"
           " b_false_1007 @counted x0\n inc_i_2078 d26 #1\n"
           "counted:\n inc_i_2078 d27 #1\n lt_60 x0 d27 d28\n b_true_1002 @again x0\n let_dd_1411 &5 d26\n"
           // close(seq), then strlen(text) (&6) finds the text taken back; close(conn) (&7)
           " unix_param_2090 x1 d6 d11\n unix_bi_272 d29 i5\n"
           " unix_param_2090 x1 d8 d11\n unix_bi_272 d30 i6\n let_dd_1411 &6 d30\n"
           " unix_param_2090 x1 d1 d11\n unix_bi_272 d31 i5\n let_dd_1411 &7 d31\n"
           " return_82\n";
}

TEST_F(BridgeCalls, VqxsItemAndMessageTextsAreReadFromBasicAndMessagesFreed) {
    fake_vqxs server;
    ASSERT_GT(server.port, 0) << "the fake server did not start";
    client c;
    ASSERT_EQ(c.start(*m), 0) << c.log();
    const q4test::reply r = call_with_url(*m, c, server, "VQXSTEXTS", vqxs_texts_module(), 8);
    ASSERT_EQ(r.code, 0) << c.log();
    ASSERT_EQ(r.v.size(), 8u) << c.log();
    auto ref = [&r](int k) { return r.v[size_t(7 - k)]; };
    EXPECT_EQ(ref(0), "length=3") << "the item's text";
    EXPECT_EQ(ref(1), "-1") << "the lent item text is not the program's to free";
    EXPECT_EQ(ref(2), "vqxs_create_expression: connection is in use.") << "the message's text";
    EXPECT_EQ(ref(3), "0") << "the message freed";
    EXPECT_EQ(ref(4), "-1") << "a message freed twice";
    EXPECT_EQ(ref(5), "100") << "every message of the loop found a block and was freed";
    EXPECT_EQ(ref(6), "-1") << "the item's text is taken back when its sequence closes";
    EXPECT_EQ(ref(7), "0") << "close";
}

// DoUcmd without a manager answers operation 10 locally (26: "unknown" into the data and -7),
// refuses data it may not write, and the reply's error code is set and read back.
TEST_F(BridgeCalls, WebServicesSlotsAnswerFromAProgram) {
    int status = -1;
    const std::string out = q4test::run_program(
        *m, code(0, 111, 7) + code(0, 112, 1) + code(0, 113, 0) + ".str \"xxxxxxxxxx\"\n",
        " let_di_2074 d10 #0\n let_di_2074 d1 #0\n let_di_2074 d2 #10\n let_di_2074 d3 #26\n"
        " let_ds_1426 d5 s0\n let_di_2074 d6 #10\n"
        " unix_param_2090 x1 d1 d10\n unix_param_2090 x2 d2 d10\n unix_param_2090 x3 d3 d10\n"
        " unix_param_2090 x4 d1 d10\n unix_param_2090 x5 d1 d10\n unix_param_2090 x6 d5 d10\n"
        " unix_param_2090 x7 d6 d10\n unix_bi_272 d7 i0\n"
        // the same with a wild data address, then with a length beyond the text
        " let_di_2074 d8 #4096\n"
        " unix_param_2090 x1 d1 d10\n unix_param_2090 x2 d2 d10\n unix_param_2090 x3 d3 d10\n"
        " unix_param_2090 x4 d1 d10\n unix_param_2090 x5 d1 d10\n unix_param_2090 x6 d8 d10\n"
        " unix_param_2090 x7 d6 d10\n unix_bi_272 d9 i0\n"
        " let_ds_1426 d15 s0\n let_di_2074 d16 #4000\n"
        " unix_param_2090 x1 d1 d10\n unix_param_2090 x2 d2 d10\n unix_param_2090 x3 d3 d10\n"
        " unix_param_2090 x4 d1 d10\n unix_param_2090 x5 d1 d10\n unix_param_2090 x6 d15 d10\n"
        " unix_param_2090 x7 d16 d10\n unix_bi_272 d17 i0\n"
        // SetUerrorCode(5), GetUerrorCode()
        " let_di_2074 d11 #5\n unix_param_2090 x1 d11 d10\n unix_bi_272 d12 i1\n unix_bi_272 d13 i2\n",
        &status);
    q4test::expect_lines(out,
                         "d7 f=0x101 int -7\n"
                         "d5 f=0x404 str \"unknownxxx\"\n"
                         "d9 f=0x101 int -1\n"
                         "d17 f=0x101 int -1\n"
                         "d15 f=0x404 str \"xxxxxxxxxx\"\n"
                         "d12 f=0x101 int 0\n"
                         "d13 f=0x101 int 5\n"
                         "exit 1");
}

// An empty text passed to a host function is the program's own empty block: the shared empty
// string that every empty variable may point at is neither written nor taken as a variable's, so
// the variables that hold it are released later without fault.
TEST_F(BridgeCalls, AnEmptyTextArgumentLeavesTheSharedEmptyStringAlone) {
    int status = -1;
    const std::string out = q4test::run_program(
        *m, code(0, 69, 1) + ".str \"\"\n",
        " let_ds_1426 d0 s0\n let_ds_1426 d1 s0\n let_di_2074 d2 #0\n unix_param_2090 x1 d0 d2\n"
        " unix_bi_272 d3 i0\n let_di_2074 d1 #7\n let_ds_1426 d4 s0\n let_di_2074 d4 #8\n",
        &status);
    q4test::expect_lines(out, "d3 f=0x101 int 0\nd1 f=0x101 int 7\nd4 f=0x101 int 8\nexit 1");
}

}  // namespace
