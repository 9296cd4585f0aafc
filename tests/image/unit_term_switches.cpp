// The terminal's switches of the image's terminal routines, on a terminal seam of the test's own:
// HUSH (and its SETTING form), AUX copying to the printer's hold file, SPOOLQ naming the hold file,
// INPUTCTRL, TA and INPUTCLEAR on type-ahead, CLEARDATA and STUFFIB on the DATA stack, FILLCHARS
// after line ends, OUTX and PRINTCHAR.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "image/term_dev.h"
#include "image/routines/term.h"
#include "monitor/gate/gate_calls.h"
#include "runtime/value.h"

namespace {

std::string g_shown;   // what reached the terminal
std::string g_keys;    // keys waiting to be read

int seam_write(const char* p, size_t n) {
    g_shown.append(p, n);
    return 0;
}
int seam_read(unsigned char* c, int) {
    if (g_keys.empty()) return -1;
    *c = static_cast<unsigned char>(g_keys[0]);
    g_keys.erase(0, 1);
    return 1;
}
int seam_ready() { return g_keys.empty() ? 0 : 1; }

sdata_t* var(const std::string& t) {
    sdata_t* s = str_alloc(int(t.size()), sd::VAR);
    if (!t.empty()) std::memcpy(s->s, t.data(), t.size());
    return s;
}
std::string text_of(const sdata_t* s) { return s ? std::string(s->s, size_t(s->l)) : std::string(); }

class TermSwitches : public ::testing::Test {
protected:
    void SetUp() override {
        term_dev = term_dev_ops{seam_write, seam_read, seam_ready};
        vr::term_definition = nullptr;
        term_reset();
        term_setup("vt100", 80, 24);
        g_shown.clear();
        g_keys.clear();
    }
    void TearDown() override {
        term_reset();
        for (sdata_t*& s : held)
            if (s) str_free(&s);
    }
    // A string operand: the address of a variable's string pointer, kept until the test ends.
    uint64_t str(const std::string& t) {
        held[n_held] = var(t);
        return reinterpret_cast<uint64_t>(&held[n_held++]);
    }
    void print(const std::string& t) {
        const uint64_t a[] = {str(t)};
        vr::r_print(gate::print_view{a}, 1, 1);
    }
    // INPUT into a fresh variable: the text read, and the routine's answer in *rc.
    std::string input(int* rc = nullptr) {
        const uint64_t a[] = {str("")};
        const int r = vr::r_input(gate::input_view{a}, 1, 1);
        if (rc) *rc = r;
        return text_of(*reinterpret_cast<sdata_t**>(a[0]));
    }
    // A switch: the routine of a code whose one operand is a number.
    static int on(gate::receiver_fn<gate::out_view> fn, int64_t n) {
        const uint64_t a[] = {uint64_t(n)};
        return fn(gate::out_view{a}, 1, 1);
    }
    sdata_t* held[32] = {};
    int n_held = 0;
};

TEST_F(TermSwitches, HushSilencesTheTerminalAndItsSettingFormGivesThePreviousState) {
    print("a");
    on(vr::r_hush, 1);
    print("b");
    int64_t before = -1;
    const uint64_t a[] = {0, reinterpret_cast<uint64_t>(&before)};
    vr::r_hush_status(gate::hush_status_view{a}, 2, 2);
    EXPECT_EQ(1, before);
    print("c");
    vr::r_hush_status(gate::hush_status_view{a}, 2, 2);
    EXPECT_EQ(0, before);
    EXPECT_EQ("a\r\nc\r\n", g_shown);
}

TEST_F(TermSwitches, ControlKeysAreInputOnlyWhileInputCtrlIsOn) {
    g_keys = "a\x01" "b\r";
    EXPECT_EQ("ab", input());
    on(vr::r_inputctrl, 1);
    g_keys = "a\x01" "b\r";
    EXPECT_EQ("a\x01" "b", input());
    on(vr::r_inputctrl, 0);
    g_keys = "a\x02\r";
    EXPECT_EQ("a", input());
}

TEST_F(TermSwitches, ClearDataEmptiesTheStackAndStuffibFeedsTheNextInput) {
    const uint64_t one[] = {str("one")}, two[] = {str("two")};
    vr::r_data(gate::data_view{one}, 1, 1);
    vr::r_cleardata(gate::cleardata_view{nullptr}, 0, 1);
    vr::r_stuffib(gate::stuffib_view{two}, 1, 1);
    g_keys = "k\r";
    EXPECT_EQ("two", input());
    EXPECT_EQ("k", input());
}

TEST_F(TermSwitches, TypeAheadIsDroppedByInputClearAndWhileTaIsOff) {
    g_keys = "xyz";
    vr::r_inputclear(gate::inputclear_view{nullptr}, 0, 1);
    EXPECT_TRUE(g_keys.empty());
    // With type-ahead off, what was typed before the INPUT is not its answer.
    on(vr::r_type_ahead, 0);
    g_keys = "early\r";
    int rc = 0;
    EXPECT_EQ("", input(&rc));
    EXPECT_EQ(-1, rc);
    on(vr::r_type_ahead, 1);
    g_keys = "kept\r";
    EXPECT_EQ("kept", input());
}

TEST_F(TermSwitches, FillCharactersFollowEachLineEndOnTheTerminal) {
    const uint64_t fill[] = {str("~~")};
    vr::r_fillchars(gate::fillchars_view{fill}, 1, 1);
    print("a");
    const uint64_t none[] = {str("")};
    vr::r_fillchars(gate::fillchars_view{none}, 1, 1);
    print("b");
    EXPECT_EQ("a\r\n~~b\r\n", g_shown);
}

TEST_F(TermSwitches, OutxAndPrintcharWriteWithoutALineEnd) {
    on(vr::r_outx, 'A');
    const uint64_t t[] = {str("xy")};
    vr::r_printchar(gate::printchar_view{t}, 1, 1);
    EXPECT_EQ("Axy", g_shown);
}

TEST_F(TermSwitches, AuxCopiesToTheHoldFileOfTheSpoolQueue) {
    char dir[] = "/tmp/q4switchesXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    setenv("Q4_TMPDIR", dir, 1);
    on(vr::r_spoolq, 3);
    on(vr::r_aux, 1);
    print("copied");
    on(vr::r_aux, 0);
    print("not copied");
    const std::string path = std::string(dir) + "/q4hold." + std::to_string(getpid()) + ".3";
    std::ifstream in(path, std::ios::binary);
    const std::string held_text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unsetenv("Q4_TMPDIR");
    std::remove(path.c_str());
    rmdir(dir);
    EXPECT_EQ("copied\r\n", held_text);
    EXPECT_EQ("copied\r\nnot copied\r\n", g_shown);
}

}  // namespace
