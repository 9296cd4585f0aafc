// Level state: memory recovery, errors and aborts, messages, signals and breaks, level start.
#include <unistd.h>
#include <cstring>
#include <string>
#include "monitor/gate/gate_codes.h"
#include "rt_fixture.h"

namespace {
int g_fail = 0;           // how many system allocations still fail
size_t g_last_size = 0;   // size the last call asked for
int g_sleeps = 0;
// Stands in for the system allocator: the next g_fail calls return null, and later ones really
// allocate. The size is noted before the failure test, so a refused request is recorded too.
void* failing_malloc(size_t n) {
    g_last_size = n;
    if (g_fail > 0) {
        --g_fail;
        return nullptr;
    }
    return std::malloc(n);
}
void* failing_realloc(void* p, size_t n) {
    g_last_size = n;
    if (g_fail > 0) {
        --g_fail;
        return nullptr;
    }
    return std::realloc(p, n);
}
// Counts the waits between attempts without spending the time. 0 is what sleep() returns after a
// full wait.
unsigned no_sleep(unsigned) {
    ++g_sleeps;
    return 0;
}

// Captures what is written to standard error while it lives.
struct stderr_capture {
    int saved, pipefd[2];
    stderr_capture() {
        // Text buffered earlier must reach the real stream now, or it would end up in the captured
        // output.
        fflush(stderr);
        saved = dup(2);
        if (pipe(pipefd) != 0) std::abort();
        // Redirecting the descriptor rather than the stream also catches output that bypasses
        // stdio. Nothing reads the pipe until finish(), so the output has to fit into the pipe's
        // buffer or the writer would block.
        dup2(pipefd[1], 2);
    }
    // Must be called once on each path, because no destructor puts descriptor 2 back.
    std::string finish() {
        dup2(saved, 2);
        close(saved);
        // Both write ends have to be gone before the loop reads: dup2 above closed the one on
        // descriptor 2, this closes the other. With one still open, read() would wait forever
        // instead of returning 0.
        close(pipefd[1]);
        std::string out;
        char buf[512];
        ssize_t n;
        while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
        close(pipefd[0]);
        return out;
    }
};
}  // namespace

// Swaps the runtime's allocation and sleep hooks for the counting ones above. Tests that end a
// level share one pattern: exit_routine is set to test_exit_routine, setjmp returns 0 on the way
// in, and the wrap-up comes back through g_exit_jb with a nonzero value. FAIL() inside the branch
// is reached only if the call returns normally.
class Level : public RtTest {
protected:
    void SetUp() override {
        RtTest::SetUp();
        _P_sys_malloc = failing_malloc;
        _P_sys_realloc = failing_realloc;
        _P_sys_sleep = no_sleep;
        g_fail = 0;
        g_sleeps = 0;
    }
    void TearDown() override {
        // The real functions return before the base teardown runs, so a leftover g_fail cannot
        // make its allocations fail.
        _P_sys_malloc = std::malloc;
        _P_sys_realloc = std::realloc;
        _P_sys_sleep = ::sleep;
        RtTest::TearDown();
    }
    size_t messages() { return tesk_fake::calls_with(gate::RT_MESSAGE).size(); }
};

TEST_F(Level, AllocationThatFailsOnceRetriesSilently) {
    stderr_capture cap;
    g_fail = 1;
    void* p = _P_mem_alloc(100);
    // Capture ends before the first assertion, since a failing ASSERT leaves the test at once and
    // would keep descriptor 2 redirected.
    std::string err = cap.finish();
    ASSERT_NE(nullptr, p);
    std::free(p);
    EXPECT_EQ("", err);
    EXPECT_EQ(0, g_sleeps);
    EXPECT_TRUE(tesk_fake::logperr_records().empty());
    // Attempts one and two fail back to back, then one sleep precedes the third, which succeeds.
    g_fail = 2;  // the third attempt follows a sleep
    p = _P_mem_alloc(10);
    ASSERT_NE(nullptr, p);
    std::free(p);
    EXPECT_EQ(1, g_sleeps);
}

TEST_F(Level, AllocationThatFailsThreeTimesReportsAndWrapsUp) {
    ls()->exit_routine = test_exit_routine;
    // Three failures use up all attempts, so the call reports the size and wraps up the level
    // instead of returning null.
    g_fail = 3;
    stderr_capture cap;
    std::string err;
    if (setjmp(g_exit_jb) == 0) {
        _P_mem_alloc(100);
        // Reached only if the allocation returns. It gives standard error back before FAIL()
        // leaves the test.
        err = cap.finish();
        FAIL() << "allocation returned";
    }
    err = cap.finish();
    EXPECT_EQ(std::string("\r\nOut of Memory.\r\nSize = 100; return code = 0\r\n"), err);
    ASSERT_EQ(1u, tesk_fake::logperr_records().size());
    EXPECT_EQ("33:Size = 100; return code = 0\r\n", tesk_fake::logperr_records()[0]);
    EXPECT_EQ(1, g_exit_calls);
    EXPECT_EQ(-1, g_exit_code);
    EXPECT_EQ(nullptr, __structure[0]);  // the level was cleaned up
    EXPECT_EQ(1, __wrappingup);
    // The wrap-up leaves this global at 1, so it is cleared for the tests that follow.
    __wrappingup = 0;
}

TEST_F(Level, ReallocRoundsToEight) {
    void* p = _P_mem_realloc(nullptr, 13);
    // 13 is rounded up to the next multiple of 8, 16, while 16 itself stays as it is. The null
    // pointer in the first call makes it a plain allocation.
    EXPECT_EQ(16u, g_last_size);
    p = _P_mem_realloc(p, 16);
    EXPECT_EQ(16u, g_last_size);
    std::free(p);
    void* z = _P_mem_calloc(24);
    EXPECT_EQ(0, ((char*)z)[23]);
    std::free(z);
}

TEST_F(Level, ErrorsFollowTheModeBits) {
    cs.lineno = nullptr;
    int line = 37;
    // The error code reads the line number through this pointer at the moment of the error, so 37
    // turns up as the third gate argument.
    cs.lineno = &line;
    std::string name_seen;
    tesk_fake::on(gate::RT_MESSAGE, [&](const tesk_fake::call& c) {
        // The name is copied while the gate runs, because the recorded call keeps only the
        // argument's address, not the string behind it.
        name_seen = R(*tesk_fake::arg_ptr<sdata_t*>(c, 4));
        return 0;
    });
    _P_err_num(16);
    auto c = tesk_fake::calls_with(gate::RT_MESSAGE);
    ASSERT_EQ(1u, c.size());
    EXPECT_EQ(66u, c[0].args[0]);
    EXPECT_EQ(16u, c[0].args[1]);
    EXPECT_EQ(37u, c[0].args[2]);
    EXPECT_EQ("PROG", name_seen);
    EXPECT_TRUE(g_nb.debug_interrupts.empty());
    // The count stays at 1: this mode suppresses the message. With ACT_ON_ERROR below, the message
    // goes out and the debugger is also entered with the error number.
    ls()->mode_bits = lsm::NO_MESSAGES;
    _P_err_num(16);
    EXPECT_EQ(1u, messages());
    ls()->mode_bits = lsm::ACT_ON_ERROR;
    _P_err_num(16);
    EXPECT_EQ(2u, messages());
    ASSERT_EQ(1u, g_nb.debug_interrupts.size());
    EXPECT_EQ(16, g_nb.debug_interrupts[0]);
    // with bit 31 as well the level is wrapped up with the error number
    ls()->mode_bits = lsm::ACT_ON_ERROR | lsm::WRAP_ON_ERROR;
    ls()->exit_routine = test_exit_routine;
    if (setjmp(g_exit_jb) == 0) {
        _P_err_num(25);
        FAIL();
    }
    EXPECT_EQ(25, g_exit_code);
}

TEST_F(Level, MessageStringIsConsumed) {
    _P_err_msg(12, 3, S("text"));
    auto c = tesk_fake::calls_with(gate::RT_MESSAGE);
    ASSERT_EQ(1u, c.size());
    EXPECT_EQ(12u, c[0].args[0]);
}

TEST_F(Level, AbortPaths) {
    // While the debugger evaluates an expression, an abort ends only that evaluation: pyfuncexit
    // runs once, no message is sent and the level survives.
    ls()->dbg_eval = 1;
    _P_abort(34);  // returns, silently
    EXPECT_EQ(0u, messages());
    EXPECT_EQ(1, g_nb.pyfuncexit);
    ls()->dbg_eval = 0;
    // without bit 31: the debugger, then 883, then the wrap-up
    ls()->exit_routine = test_exit_routine;
    int status = 0;
    __statp = &status;
    interp_ctx_t* ctx = reinterpret_cast<interp_ctx_t*>(&status);
    cs.ictx = ctx;
    if (setjmp(g_exit_jb) == 0) {
        _P_abort(34);
        FAIL();
    }
    EXPECT_EQ(34, g_exit_code);
    // The abort stores 2 in the program's status through the pointers set above, while the exit
    // routine receives the error number 34.
    EXPECT_EQ(2, status);
    ASSERT_EQ(1u, g_nb.debug_interrupts.size());
    auto c = tesk_fake::calls_with(gate::RT_MESSAGE);
    ASSERT_EQ(2u, c.size());
    EXPECT_EQ(34u, c[0].args[1]);
    EXPECT_EQ(883u, c[1].args[1]);
    // Both globals refer to a local of this test and must not outlive it.
    cs.ictx = nullptr;
    __statp = nullptr;
}

TEST_F(Level, AbortNotLoaded) {
    ls()->mode_bits = lsm::WRAP_ON_ERROR;
    ls()->exit_routine = test_exit_routine;
    if (setjmp(g_exit_jb) == 0) {
        _P_abort_not_loaded(-201, S("SUBR"));
        FAIL();
    }
    // The negative code arrives at the exit routine without its sign: -201 becomes 201.
    EXPECT_EQ(201, g_exit_code);
}

TEST_F(Level, PendingMessage) {
    sdata_t* second = SV("second");
    _P_build_msg(S("first"));
    _P_build_msg(second);
    // Freeing the caller's string before the output shows that the pending message holds its own
    // copy of the text.
    str_free(&second);
    _P_out_msg();
    auto c = tesk_fake::calls_with(gate::MSG_OUTPUT);
    // Two builds make one gate call, because they are joined into a single message. Sending it
    // empties pending_msg and sets new_msg, so the third build starts a new message.
    ASSERT_EQ(1u, c.size());
    EXPECT_EQ(nullptr, ls()->pending_msg);
    EXPECT_EQ(1, ls()->new_msg);
    _P_build_msg(S("third"));
    EXPECT_EQ("third", R(ls()->pending_msg));
    EXPECT_EQ(sd::VAR, ls()->pending_msg->f);
}

// The message handed to the monitor, seen while the gate runs.
TEST_F(Level, PendingMessageTextAtTheGate) {
    std::string seen;
    tesk_fake::on(gate::MSG_OUTPUT, [&](const tesk_fake::call& c) {
        seen = R(*tesk_fake::arg_ptr<sdata_t*>(c, 0));
        return 0;
    });
    sdata_t* second = SV("second");
    _P_build_msg(S("first"));
    _P_build_msg(second);
    _P_out_msg();
    EXPECT_EQ("first^second", seen);
    EXPECT_EQ("second", R(second));
    str_free(&second);
}

TEST_F(Level, Signals) {
    // With -10 in place a signal is ignored altogether: no break becomes pending and the number is
    // kept.
    __sig_num = -10;
    _P_handle_sig(2);
    EXPECT_EQ(0, __break);
    EXPECT_EQ(-10, __sig_num);
    __sig_num = 0;
    _P_handle_sig(2);
    EXPECT_EQ(1, __break);
    EXPECT_EQ(2, __sig_num);
    EXPECT_EQ(1, g_nb.debug_on);
    ls()->exit_routine = test_exit_routine;
    if (setjmp(g_exit_jb) == 0) {
        // Signal 15 does not wait for a break to be serviced. The debugger gets the negated
        // number, the level is wrapped up with code 0, and the break still pending from signal 2
        // is dropped.
        _P_handle_sig(15);
        FAIL();
    }
    ASSERT_EQ(1u, g_nb.debug_interrupts.size());
    EXPECT_EQ(-15, g_nb.debug_interrupts[0]);
    EXPECT_EQ(0, g_exit_code);
    EXPECT_EQ(0, __break);
}

TEST_F(Level, BreakService) {
    // The signal number picks the service: 3 goes to the quit gate, -1 straight to the debugger,
    // and 2 first asks through BREAK_ASK, where 0 leads to the debugger and 1 to the break
    // routine.
    __sig_num = 3;
    __break = 1;
    _P_do_break();
    EXPECT_EQ(1u, tesk_fake::calls_with(gate::QUIT_SIGNAL).size());
    EXPECT_TRUE(g_nb.debug_interrupts.empty());
    EXPECT_EQ(0, __break);
    __sig_num = -1;
    // __break is already 0 here, yet the service runs. _P_do_break does not test the flag, so
    // checking it is up to the caller.
    _P_do_break();
    EXPECT_EQ(1u, g_nb.debug_interrupts.size());
    __sig_num = 2;
    tesk_fake::on(gate::BREAK_ASK, [](const tesk_fake::call&) { return 0; });
    _P_do_break();
    EXPECT_EQ(2u, g_nb.debug_interrupts.size());
    tesk_fake::on(gate::BREAK_ASK, [](const tesk_fake::call&) { return 1; });
    _P_do_break();
    EXPECT_EQ(2u, g_nb.debug_interrupts.size());
    auto r = tesk_fake::calls_with(gate::BREAK_ROUTINE);
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ(0u, r[0].args[0]);
    EXPECT_EQ(0, __break);
    // a break while the debugger evaluates stays pending after the debugger
    ls()->dbg_eval = 1;
    // The flag was 0 before this call, so the 1 expected below is set by _P_do_break itself.
    __sig_num = -1;
    _P_do_break();
    EXPECT_EQ(1, __break);
    __break = 0;
}

TEST_F(Level, LevelSettingsFromTheMonitor) {
    int ctx = 0;
    // Only the address matters: the gate call must carry the context of level 0.
    __CPid[0] = &ctx;
    tesk_fake::on(gate::LEVEL_SETTINGS, [](const tesk_fake::call& c) {
        *tesk_fake::arg_ptr<int32_t>(c, 0) = lsm::WRAP_ON_ERROR;
        *tesk_fake::arg_ptr<int32_t>(c, 1) = 0;  // CASING OFF
        *tesk_fake::arg_ptr<unsigned char>(c, 2) = ',';
        *tesk_fake::arg_ptr<int32_t>(c, 5) = 1;
        return 0;
    });
    // The handler above fills in arguments 0, 1, 2 and 5 and leaves 3 and 4 alone. Casing 0
    // selects the _chars_upr and _chars_flp tables, while the prompt stays at '?'.
    _P_main_init();
    auto c = tesk_fake::calls_with(gate::LEVEL_SETTINGS);
    ASSERT_EQ(1u, c.size());
    EXPECT_EQ(&ctx, c[0].ctx);
    EXPECT_EQ(6u, c[0].args.size());
    EXPECT_EQ(lsm::WRAP_ON_ERROR, ls()->mode_bits);
    EXPECT_EQ(_chars_upr, ls()->fold);
    EXPECT_EQ(_chars_flp, ls()->convert);
    EXPECT_EQ(',', _P_deci_char());
    EXPECT_EQ(1, ls()->printer_page);
    EXPECT_EQ('?', ls()->prompt);
    EXPECT_EQ(_chars_std, ls()->std_tbl);
    __CPid[0] = nullptr;
}

// A level state that already exists starts afresh: the columns, the debugger flags, the pending
// message and the terminal program of the last run are gone; a break pending on level 0 is dropped.
TEST_F(Level, StartOfALevelThatHasAState) {
    ls()->col1 = 7;
    ls()->col2 = 9;
    ls()->dbg_eval = 1;
    ls()->debugging_on = 1;
    ls()->pending_msg = SV("left over");
    ls()->term_prog.name = SV("PROG");
    // Any non-null pointer would do here, since the test only checks that it is cleared.
    ls()->term_prog.statp = ls();
    __break = 1;
    _P_main_init();
    EXPECT_EQ(0, __break);
    EXPECT_EQ(0, ls()->col1);
    EXPECT_EQ(0, ls()->col2);
    EXPECT_EQ(0, ls()->dbg_eval);
    EXPECT_EQ(0, ls()->debugging_on);
    EXPECT_EQ(nullptr, ls()->pending_msg);
    EXPECT_EQ(nullptr, ls()->term_prog.name);
    EXPECT_EQ(nullptr, ls()->term_prog.statp);
}

TEST_F(Level, CleanupReturnsTheExitRoutine) {
    ls()->exit_routine = test_exit_routine;
    ls()->pending_msg = SV("left over");
    ls()->frame_pool = _P_mem_alloc(64);
    __common[0] = (descr_t*)_P_mem_calloc(2 * sizeof(descr_t));
    // The size is in bytes, so it covers both descriptors, including the second one, which holds
    // the string.
    __common_size[0] = 2 * sizeof(descr_t);
    _lets(&__common[0][1], S("common"));
    // The routine is returned because the level state that stored it is gone afterwards. A second
    // call finds no level and returns null.
    EXPECT_EQ(test_exit_routine, _P_cleanup_all(1));
    EXPECT_EQ(nullptr, __structure[0]);
    EXPECT_EQ(nullptr, __common[0]);
    EXPECT_EQ(0, __common_size[0]);
    EXPECT_EQ(0, __sig_num);
    EXPECT_EQ(nullptr, _P_cleanup_all(1));
}
