// Host calls stay in bounds, end to end: a BASIC program in a booted machine calls the host's
// address-taking functions (Encrypt and Decrypt among them). Its own strings are valid arguments (text and room), a wild address or
// a buffer too short for what the function writes is refused (-1) with nothing written, and the
// program goes on to its end.
#include <gtest/gtest.h>

#include <string>

#include "common/machine/booted_machine.h"
#include "progrun_run.h"

using q4test::booted_machine;

namespace {

class HostCalls : public ::testing::Test {
protected:
    static booted_machine* m;
    static void SetUpTestSuite() {
        m = new booted_machine;
        // Among the slots are the network's: the machine's user is its administrator (the host right).
        if (!m->make(12, 0, {"--system"}) || !m->start()) {
            delete m;
            m = nullptr;
        }
    }
    static void TearDownTestSuite() {
        if (m) m->stop();
        delete m;
        m = nullptr;
    }
    void SetUp() override { ASSERT_NE(nullptr, m) << "the machine did not boot"; }
};
booted_machine* HostCalls::m = nullptr;

// The host-function code word of table t, slot s, n arguments (slot in bits 8-15, count in 16-19,
// table in 20-23).
std::string fn(int table, int slot, int n) {
    return ".int " + std::to_string(table << 20 | n << 16 | slot << 8) + "\n";
}

struct call_case {
    const char* what;
    std::string consts;   // i0 the function, then the program's constants
    std::string body;     // d3 receives the result
    std::string want;     // lines the program's end shows
};

// d0, d1: strings of the program; d2 the argument code (0: a string passes its text's address);
// d4 a wild address (a page no region holds).
const char* kWild = " let_di_2074 d4 #4096\n";

// Encrypt and Decrypt: s0 the input, s1 the parameter string (in the assembler's escapes), s2 the
// output, s3 the output length's word; d0, d1, d5 and d6 hold them in that order.
std::string crypt(int table, int slot, const std::string& params, const std::string& out,
                  const std::string& in = "abc") {
    return fn(table, slot, 4) + ".str \"" + in + "\"\n.str \"" + params + "\"\n.str \"" + out + "\"\n.str \"llll\"\n";
}
const char* kRoomy = "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";
// Inputs whose outputs need more than the block of a short string holds: 40 bytes, and 40 bytes' digits.
const char* kLong = "abcdefghijklmnopqrstuvwxyzabcdefghijklmn";
const char* kLongHex = "41424344454647484142434445464748414243444546474841424344454647484142434445464748";
const char* kCryptArgs =
    " let_ds_1426 d0 s0\n let_ds_1426 d1 s1\n let_ds_1426 d5 s2\n let_ds_1426 d6 s3\n let_di_2074 d2 #0\n"
    " unix_param_2090 x1 d1 d2\n unix_param_2090 x2 d0 d2\n unix_param_2090 x3 d5 d2\n"
    " unix_param_2090 x4 d6 d2\n unix_bi_272 d3 i0\n";

TEST_F(HostCalls, AddressTakingSlotsTakeTheProgramsStringsAndRefuseAnythingElse) {
    const call_case cases[] = {
        {"strlen of a BASIC string", fn(0, 69, 1) + ".str \"abcdef\"\n",
         " let_ds_1426 d0 s0\n let_di_2074 d2 #0\n unix_param_2090 x1 d0 d2\n unix_bi_272 d3 i0\n",
         "d3 f=0x101 int 6"},
        {"memxcpy within the program's strings", fn(0, 83, 3) + ".str \"xxxxxxxx\"\n.str \"AB\"\n",
         " let_ds_1426 d0 s0\n let_ds_1426 d1 s1\n let_di_2074 d2 #0\n unix_param_2090 x1 d0 d2\n"
         " unix_param_2090 x2 d1 d2\n let_di_2074 d5 #4\n unix_param_2090 x3 d5 d2\n unix_bi_272 d3 i0\n",
         "d0 f=0x404 str \"4142xxxx\""},
        {"memxcpy from a wild address", fn(0, 83, 3) + ".str \"xxxxxxxx\"\n",
         std::string(" let_ds_1426 d0 s0\n") + kWild +
             " let_di_2074 d2 #0\n unix_param_2090 x1 d0 d2\n unix_param_2090 x2 d4 d2\n"
             " let_di_2074 d5 #4\n unix_param_2090 x3 d5 d2\n unix_bi_272 d3 i0\n",
         "d3 f=0x101 int -1"},
        {"memxcpy past the end of its text", fn(0, 83, 3) + ".str \"xx\"\n.str \"ABCDEFGHIJKLMNOPQRSTUVWXYZ\"\n",
         " let_ds_1426 d0 s0\n let_ds_1426 d1 s1\n let_di_2074 d2 #0\n unix_param_2090 x1 d0 d2\n"
         " unix_param_2090 x2 d1 d2\n let_di_2074 d5 #40\n unix_param_2090 x3 d5 d2\n unix_bi_272 d3 i0\n",
         "d3 f=0x101 int -1"},
        {"memxcpy into a wild address", fn(0, 83, 3) + ".str \"AB\"\n",
         std::string(" let_ds_1426 d1 s0\n") + kWild +
             " let_di_2074 d2 #0\n unix_param_2090 x1 d4 d2\n unix_param_2090 x2 d1 d2\n"
             " let_di_2074 d5 #4\n unix_param_2090 x3 d5 d2\n unix_bi_272 d3 i0\n",
         "d3 f=0x101 int -1"},
        {"stty's attribute text into a short buffer", fn(0, 63, 3) + ".str \"ab\"\n",
         " let_ds_1426 d0 s0\n let_di_2074 d2 #0\n let_di_2074 d5 #0\n unix_param_2090 x1 d5 d2\n"
         " unix_param_2090 x2 d0 d2\n unix_param_2090 x3 d5 d2\n unix_bi_272 d3 i0\n",
         "d3 f=0x101 int -1"},
        {"semop with a wild operation list", fn(0, 32, 3),
         std::string(kWild) + " let_di_2074 d2 #0\n let_di_2074 d5 #0\n let_di_2074 d6 #1\n"
                              " unix_param_2090 x1 d5 d2\n unix_param_2090 x2 d4 d2\n unix_param_2090 x3 d6 d2\n"
                              " unix_bi_272 d3 i0\n",
         "d3 f=0x101 int -1"},
        {"semctl's status into a wild address", fn(0, 30, 4),
         std::string(kWild) + " let_di_2074 d2 #0\n let_di_2074 d5 #0\n let_di_2074 d6 #2\n"
                              " unix_param_2090 x1 d5 d2\n unix_param_2090 x2 d5 d2\n unix_param_2090 x3 d6 d2\n"
                              " unix_param_2090 x4 d4 d2\n unix_bi_272 d3 i0\n",
         "d3 f=0x101 int -1"},
        {"rdhex into a short text", fn(0, 13, 3) + ".str \"ab\"\n",
         " let_ds_1426 d0 s0\n let_di_2074 d2 #0\n let_di_2074 d5 #0\n let_di_2074 d6 #64\n"
         " unix_param_2090 x1 d5 d2\n unix_param_2090 x2 d0 d2\n unix_param_2090 x3 d6 d2\n unix_bi_272 d3 i0\n",
         "d3 f=0x101 int -1"},
        {"whex of a wild text", fn(0, 59, 2),
         std::string(kWild) + " let_di_2074 d2 #0\n let_di_2074 d5 #1\n unix_param_2090 x1 d5 d2\n"
                              " unix_param_2090 x2 d4 d2\n unix_bi_272 d3 i0\n",
         "d3 f=0x101 int -1"},
        {"recvfrom into a wild buffer", fn(11, 18, 6),
         std::string(kWild) + " let_di_2074 d2 #0\n let_di_2074 d5 #0\n let_di_2074 d6 #64\n"
                              " unix_param_2090 x1 d5 d2\n unix_param_2090 x2 d4 d2\n unix_param_2090 x3 d6 d2\n"
                              " unix_param_2090 x4 d5 d2\n unix_param_2090 x5 d5 d2\n unix_param_2090 x6 d5 d2\n"
                              " unix_bi_272 d3 i0\n",
         "d3 f=0x101 int -1"},
        // Encrypt and Decrypt (d5 the output): a refused call leaves the output as it was.
        {"Encrypt's encoding into a short output", crypt(0, 103, "56\\xFE40\\xFE81", "ab", kLong), kCryptArgs,
         "d3 f=0x101 int -1\nd5 f=0x404 str \"ab\""},
        {"Encrypt reading past its input", crypt(0, 103, "56\\xFE40\\xFE81", kRoomy), kCryptArgs,
         "d3 f=0x101 int -1\nd5 f=0x404 str \"" + std::string(kRoomy) + "\""},
        {"Decrypt's decoding into a short output", crypt(6, 104, "56\\xFE80\\xFE41", "ab", kLongHex), kCryptArgs,
         "d3 f=0x101 int -1\nd5 f=0x404 str \"ab\""},
        {"one-call encryption into an output shorter than its size says", crypt(6, 103, "3\\xFE3\\xFE40", "abcdefghij"),
         kCryptArgs, "d3 f=0x101 int -3\nd5 f=0x404 str \"abcdefghij\""},
        {"Encrypt's encoding into an output with room", crypt(0, 103, "56\\xFE3\\xFE7", kRoomy), kCryptArgs,
         "d3 f=0x101 int 0"},
        {"Encrypt with a wild output length word", crypt(0, 103, "56\\xFE3\\xFE7", kRoomy),
         std::string(kWild) + " let_ds_1426 d0 s0\n let_ds_1426 d1 s1\n let_ds_1426 d5 s2\n let_di_2074 d2 #0\n"
                              " unix_param_2090 x1 d1 d2\n unix_param_2090 x2 d0 d2\n unix_param_2090 x3 d5 d2\n"
                              " unix_param_2090 x4 d4 d2\n unix_bi_272 d3 i0\n",
         "d3 f=0x101 int -1"},
        {"getaddrinfo into a wild buffer", fn(11, 20, 2) + ".str \"localhost\"\n",
         std::string(" let_ds_1426 d0 s0\n") + kWild +
             " let_di_2074 d2 #0\n unix_param_2090 x1 d0 d2\n unix_param_2090 x2 d4 d2\n unix_bi_272 d3 i0\n",
         "d3 f=0x101 int -1"},
    };
    for (const call_case& c : cases) {
        SCOPED_TRACE(c.what);
        int status = -1;
        const std::string out = q4test::run_program(*m, c.consts, c.body, &status);
        q4test::expect_lines(out, c.want + "\nexit 1");
    }
}

// A short buffer bounds what getaddrinfo writes: the list ends at the last whole address that fits,
// and the text stays inside the string's block.
TEST_F(HostCalls, GetaddrinfoWritesNoMoreThanItsBufferHolds) {
    int status = -1;
    const std::string out = q4test::run_program(
        *m, fn(11, 20, 2) + ".str \"localhost\"\n.str \"xxxxxxxxxxxxxxxxxxxxxxxx\"\n",
        " let_ds_1426 d0 s0\n let_ds_1426 d1 s1\n let_di_2074 d2 #0\n unix_param_2090 x1 d0 d2\n"
        " unix_param_2090 x2 d1 d2\n unix_bi_272 d3 i0\n",
        &status);
    EXPECT_NE(std::string::npos, out.find("\nd3 f=0x101 int ")) << out;
    EXPECT_EQ(std::string::npos, out.find("\nd3 f=0x101 int -1\n")) << out;
    q4test::expect_lines(out, "exit 1");
}

}  // namespace
