// The u-commands and the extended function dispatcher against the recording gate: what each passes
// to the monitor, what it stores from the answer, and the faults that must not come back (a failed
// start held as a process, a fixed result block).
#include <cstring>
#include "monitor/gate/gate_codes.h"
#include "q4/file_ref.h"
#include "rt_fixture.h"
#include "runtime/ext.h"
#include "runtime/files.h"
#include "runtime/ucommands.h"

using namespace tesk_fake;

namespace {

// v is the variable the statements under test store into. It is released after every test, before
// the fixture's own teardown, because a test may leave a string in it.
class UCmd : public RtTest {
protected:
    descr_t v{};
    void TearDown() override {
        d_release(&v);
        RtTest::TearDown();
    }
};

TEST_F(UCmd, SystemPassesANumberOrTextAndReadsTheBlockBack) {
    // A result of 0 or more is the answer itself and comes back as its decimal text.
    on(gate::USYSTEM, [](const call&) { return 7; });
    EXPECT_EQ("7", take(_P_usystem(5, S("12"))));
    ASSERT_EQ(1u, calls().size());
    EXPECT_EQ(12, arg(calls()[0], 0));
    EXPECT_EQ(5, arg(calls()[0], 1));
    reset();
    on(gate::USYSTEM, [](const call&) { return 0; });
    // Operand -1 is how the routine announces a text argument, as the HOME call below shows, so a
    // numeric -1 is sent as -2 to keep the two apart.
    EXPECT_EQ("0", take(_P_usystem(5, S("-1"))));
    EXPECT_EQ(-2, arg(calls()[0], 0));

    // Text: the monitor leaves its answer in the block, ended by a segment mark.
    reset();
    on(gate::USYSTEM, [](const call& c) {
        sdata_t* b = *arg_ptr<sdata_t*>(c, 2);
        // Six bytes are stored but the mark is the fourth, so the routine must cut the answer to
        // "abc" and ignore the rest, whatever length the block claims.
        std::memcpy(b->s, "abc\xFFzz", 6);
        b->l = 6;
        // Result -1 says that the answer is text in the block.
        return -1;
    });
    EXPECT_EQ("abc", take(_P_usystem(22, S("HOME"))));
    EXPECT_EQ(-1, arg(calls()[0], 0));
}

TEST_F(UCmd, SystemTakesAnArgumentLongerThanTheUsualBlock) {
    const std::string text(5000, 'x');
    size_t seen = 0;
    on(gate::USYSTEM, [&](const call& c) {
        sdata_t* b = *arg_ptr<sdata_t*>(c, 2);
        seen = size_t(b->l);
        // Checks the capacity as well as the length: a block of a fixed smaller size would be
        // overrun by the 5000 bytes.
        EXPECT_GE(b->b, 5000);
        return 3;
    });
    EXPECT_EQ("3", take(_P_usystem(200, S(text))));
    EXPECT_EQ(5000u, seen);
}

TEST_F(UCmd, AFailedExecuteIsANumberNotAProcess) {
    // The target starts as a string, so a failed start is also shown to replace the old value and
    // its type.
    v.p = SV("old");
    v.f = df::V_STR;
    on(gate::UEXECUTE, [](const call&) { return -1; });
    _P_uexecute(S("no-such-command"), 2, &v);
    EXPECT_EQ(df::V_INT, v.f);
    EXPECT_EQ(-1, v.i);
    // Waiting for it asks nothing and answers at once.
    reset();
    EXPECT_EQ(1, _P_uwaitfor(&v, 5));
    EXPECT_TRUE(calls().empty());

    on(gate::UEXECUTE, [](const call&) { return 5; });
    _P_uexecute(S("sleep 1"), 2, &v);
    EXPECT_EQ(df::HOSTPROC, v.f);
    // The second argument, 2, goes into the upper 32 bits and the process number 5 into the lower,
    // so one integer holds both.
    EXPECT_EQ((int64_t(2) << 32) | 5, v.i);
}

TEST_F(UCmd, WaitPollsTimesPlusOneAndForgetsAnEndedProcess) {
    v.f = df::HOSTPROC;
    v.i = 9;
    // The answer 1 means that the process still runs. With 0 as the count there is still one poll,
    // and the statement returns 0.
    on(gate::UWAITFOR, [](const call&) { return 1; });
    EXPECT_EQ(0, _P_uwaitfor(&v, 0));
    EXPECT_EQ(1u, calls_with(gate::UWAITFOR).size());
    reset();
    // The answer 0 means that it has ended: the statement returns 1 and clears the variable's
    // type, so the number is not waited for again.
    on(gate::UWAITFOR, [](const call&) { return 0; });
    EXPECT_EQ(1, _P_uwaitfor(&v, 3));
    EXPECT_EQ(0, v.f);
}

TEST_F(UCmd, OpenAndCloseOfHostFilesLeaveDatabaseFilesAlone) {
    // A database file: UCLOSE answers 0 and leaves it open, with no call.
    v.f = df::FILE;
    // fr looks straight into the reference stored in the variable, so it shows what _P_uopen
    // writes there later.
    file_ref* fr = reinterpret_cast<file_ref*>(&v.rf);
    fr->ff = 0;
    fr->base = 40;
    EXPECT_EQ(0, _P_uclose(&v));
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(df::FILE, v.f);
    // Makes the variable unassigned again, so the opens below do not start from one that still
    // counts as a database file.
    v.f = 0;

    on(gate::UOPEN, [](const call&) { return -1; });
    EXPECT_EQ(0, _P_uopen(S("/nonexistent"), 0, 0, &v));
    EXPECT_EQ(0, v.f);
    reset();
    on(gate::UOPEN, [](const call&) { return 4; });
    // A successful open returns 1 and stores the monitor's answer, 4, as the base, with HOST_FILE
    // marking the kind. That mark is what lets UCLOSE tell a host file from a database file.
    EXPECT_EQ(1, _P_uopen(S("/tmp/x"), 0, 0, &v));
    EXPECT_EQ(df::FILE, v.f);
    EXPECT_EQ(fr_ff::HOST_FILE, fr->ff);
    EXPECT_EQ(4, fr->base);
    on(gate::UCLOSE, [](const call&) { return 0; });
    EXPECT_EQ(1, _P_uclose(&v));
    ASSERT_EQ(1u, calls_with(gate::UCLOSE).size());
    // The close passes -2 followed by the stored handle, then leaves the variable unassigned.
    EXPECT_EQ(-2, arg(calls_with(gate::UCLOSE)[0], 0));
    EXPECT_EQ(4, arg(calls_with(gate::UCLOSE)[0], 1));
    EXPECT_EQ(0, v.f);
}

class Ext : public RtTest {};

TEST_F(Ext, StringNumbersCallTheirRoutines) {
    // The first argument counts those after it, the function number included. The dispatcher
    // returns one integer type for every function, so a string result is its pointer and has to be
    // cast back.
    EXPECT_EQ(_str_am, reinterpret_cast<sdata_t*>(_P_ext_(1, ext::AM)));
    EXPECT_EQ(_str_svm, reinterpret_cast<sdata_t*>(_P_ext_(1, ext::SVM)));
    // Here the old character comes before the new one, the reverse of the order _P_convert takes.
    EXPECT_EQ("xbcxbc", take(reinterpret_cast<sdata_t*>(_P_ext_(4, ext::CONVERT, S("abcabc"), S("a"), S("x")))));
    EXPECT_EQ("a", take(reinterpret_cast<sdata_t*>(_P_ext_(2, ext::SQUOTE, S("x'a'y")))));
    // A second number of 1 is left out of the pair; any other, like the 3 below, is added after a
    // mark.
    EXPECT_EQ("7", take(reinterpret_cast<sdata_t*>(_P_ext_(3, ext::VALUE_PAIR, int64_t(7), int64_t(1)))));
    EXPECT_EQ("7]3", take(reinterpret_cast<sdata_t*>(_P_ext_(3, ext::VALUE_PAIR, int64_t(7), int64_t(3)))));
    double sum = 0;
    // Numbers are added across attribute and value marks alike, 1 + 2 + 3, and the sum goes out
    // through the pointer while the call itself returns 0.
    EXPECT_EQ(0, _P_ext_(3, ext::SUMMATION, S("1^2]3"), &sum));
    EXPECT_EQ(6.0, sum);
}

TEST_F(Ext, StatementNumbersMakeTheirGateCalls) {
    file_ref fr{};
    // The gate's result is not handed on: FILELOCK answers -5 and TA answers 0, yet both calls
    // return 1.
    on(gate::FILELOCK, [](const call&) { return -5; });
    EXPECT_EQ(1, _P_ext_(2, ext::FILELOCK, &fr));
    on(gate::TA, [](const call&) { return 0; });
    EXPECT_EQ(1, _P_ext_(2, ext::TA, int64_t(3)));
    EXPECT_EQ(3, arg(calls_with(gate::TA)[0], 0));
    // Transactions: the flags change only on success.
    __tbon = __tbcache = 0;
    // For TRANS, 0 is a refusal, so no transaction may be marked as open.
    on(gate::TRANS, [](const call&) { return 0; });
    EXPECT_EQ(0, _P_ext_(4, ext::TRANS, int64_t(1), int64_t(0), S("")));
    EXPECT_EQ(0, __tbon);
    on(gate::TRANS, [](const call&) { return 1; });
    EXPECT_EQ(1, _P_ext_(4, ext::TRANS, int64_t(1), int64_t(0), S("")));
    // The level is stored plus one, so that 0 can mean that no transaction is open even when one
    // starts at level 0.
    EXPECT_EQ(__level + 1, __tbon);
    // Clearing a file inside an open transaction raises __tbcache.
    _P_ext_(2, ext::CLEARFILE, &fr);
    EXPECT_EQ(1, __tbcache);
    // Function 2 ends the transaction; the handler still answers 1, so the flag is cleared.
    EXPECT_EQ(1, _P_ext_(4, ext::TRANS, int64_t(2), int64_t(0), S("")));
    EXPECT_EQ(0, __tbon);
}

}  // namespace
