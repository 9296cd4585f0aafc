// Signals become the monitor's interrupt codes; the test-and-set excludes across processes; the
// interval alarm in tenths of a second.
#include <gtest/gtest.h>
#include <csignal>
#include <cstring>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include "fakes/teskmon.h"
#include "q4/proc_alive.h"
#include "vmhost/host.h"

namespace {

int level_got;
void level_handler(int sig) { level_got = sig; }

// The run time's side of the signal handler's hook: which levels have a record, and their handlers.
struct {
    bool has_record[16];
    void (*handler[16])(int);
} g_levels;
int level_lookup(int level, void (**handler)(int)) {
    if (!g_levels.has_record[level]) return 0;
    *handler = g_levels.handler[level];
    return 1;
}

class Signals : public testing::Test {
protected:
    void SetUp() override {
        memset(&pinfo, 0, sizeof pinfo);
        tesk_init_globals();
        pinfo.own_pib = 5;
        booting = 0;
        __incrun = 0;
        memset(&g_levels, 0, sizeof g_levels);
        vm_up.level_handler = level_lookup;
        tesk_init_signals();
    }
    void TearDown() override {
        for (int s : {SIGALRM, SIGBUS, SIGHUP, SIGINT, SIGPIPE, SIGPWR, SIGQUIT, SIGTERM, SIGTRAP,
                      SIGUSR1, SIGUSR2, SIGWINCH, SIGTTOU, SIGTTIN, SIGILL, SIGSEGV})
            signal(s, SIG_DFL);
        __incrun = 0;
        vm_up.level_handler = nullptr;
    }
    int post(int sig) {
        fake_sigmon_code = 0x7fffffff;
        raise(sig);
        return fake_sigmon_code;
    }
};

}  // namespace

TEST_F(Signals, SignalsMapToTheirCodes) {
    struct { int sig; int code; } cases[] = {
        {SIGHUP, 14}, {SIGINT, 10}, {SIGQUIT, 12}, {SIGPWR, -4}, {SIGWINCH, 15}, {SIGUSR2, 0},
        {SIGALRM, -3}, {SIGTRAP, 7}, {SIGBUS, 7}, {SIGILL, -2}, {SIGTERM, -1},
    };
    for (auto& c : cases) EXPECT_EQ(c.code, post(c.sig)) << strsignal(c.sig);
    // Caught, nothing posted.
    for (int s : {SIGPIPE, SIGUSR1, SIGTTOU, SIGTTIN}) EXPECT_EQ(0x7fffffff, post(s)) << strsignal(s);
    // The interrupted registers go along.
    post(SIGHUP);
    EXPECT_NE(nullptr, fake_sigmon_regs);
}

TEST_F(Signals, AlarmWhileBootingPostsNothing) {
    booting = 1;
    was_alarm = 0;
    EXPECT_EQ(0x7fffffff, post(SIGALRM));
    EXPECT_EQ(1, was_alarm);
    booting = 0;
}

TEST_F(Signals, TermCarriesTheSignalWords) {
    union sigval v;
    v.sival_int = 4242;
    fake_sigmon_code = 0x7fffffff;
    ASSERT_EQ(0, sigqueue(getpid(), SIGTERM, v));
    EXPECT_EQ(-1, fake_sigmon_code);
    EXPECT_EQ(4242, fake_sigmon_w1);
}

TEST_F(Signals, InALevelTheLevelsHandlerGetsInterruptAndFpe) {
    __incrun = 1;
    __level = 0;
    g_levels.has_record[0] = true;
    g_levels.handler[0] = level_handler;
    level_got = 0;
    EXPECT_EQ(0x7fffffff, post(SIGINT));
    EXPECT_EQ(SIGINT, level_got);
    // SIGQUIT posts its code, then the level's handler runs.
    level_got = 0;
    EXPECT_EQ(12, post(SIGQUIT));
    EXPECT_EQ(SIGQUIT, level_got);
    // Outside native code of a level the monitor gets the break.
    __incrun = 0;
    EXPECT_EQ(10, post(SIGINT));
    // A level without its run-time record (or no run time at all) leaves the break to the monitor.
    __incrun = 1;
    g_levels.has_record[0] = false;
    EXPECT_EQ(10, post(SIGINT));
    vm_up.level_handler = nullptr;
    EXPECT_EQ(10, post(SIGINT));
}

TEST_F(Signals, SignalerIgnoresTermUnlessTheMachineIsKilled) {
    alignas(8) static char mcb[sizeof(MCB)];
    memset(mcb, 0, sizeof mcb);
    reinterpret_cast<MCB*>(mcb)->signaler_pid = getpid();
    pinfo.ra = mcb;
    EXPECT_EQ(0x7fffffff, post(SIGTERM));
    reinterpret_cast<MCB*>(mcb)->kill_word = 1;
    EXPECT_EQ(-1, post(SIGTERM));
    pinfo.ra = nullptr;
}

TEST_F(Signals, LoopingSegmentationFaultInALevelEndsTheProcess) {
    EXPECT_EXIT(
        {
            pinfo.flags = 0;
            __incrun = 1;
            __level = 0;
            g_levels.has_record[0] = true;
            g_levels.handler[0] = [](int) { raise(SIGSEGV); };  // a handler that faults again
            raise(SIGSEGV);
            _exit(0);
        },
        testing::ExitedWithCode(1), "");
}

TEST(Primitives, TestAndSetExcludesAcrossProcesses) {
    struct Shared { volatile int32_t lock; volatile int32_t count; volatile int32_t inside_bad; };
    auto* sh = static_cast<Shared*>(
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    memset((void*)sh, 0, sizeof *sh);
    const int kids = 4, rounds = 3000;
    pid_t pids[kids];
    for (int k = 0; k < kids; k++) {
        pids[k] = fork();
        if (pids[k] == 0) {
            for (int i = 0; i < rounds; i++) {
                while (_P_tas_(&sh->lock)) nap(0);
                int c = sh->count;        // a plain read-modify-write, safe only under the lock
                if (i % 64 == 0) sched_yield();
                sh->count = c + 1;
                sh->lock = 0;
            }
            _exit(0);
        }
    }
    for (pid_t p : pids) waitpid(p, nullptr, 0);
    EXPECT_EQ(kids * rounds, sh->count);
    munmap((void*)sh, sizeof *sh);
}

TEST(Primitives, AlarmInTenthsReturnsWhatWasLeft) {
    signal(SIGALRM, SIG_IGN);
    EXPECT_EQ(0, tesk_alarm(25));
    int left = tesk_alarm(0);
    EXPECT_GE(left, 24);
    EXPECT_LE(left, 25);
    EXPECT_EQ(0, tesk_alarm(0));  // stopped
    signal(SIGALRM, SIG_DFL);
}

TEST(Primitives, SigsetReturnsThePreviousHandler) {
    auto h = [](int) {};
    sigset(SIGUSR1, SIG_IGN);
    EXPECT_EQ(SIG_IGN, sigset(SIGUSR1, h));
    EXPECT_EQ((__sighandler_t)h, sigset(SIGUSR1, SIG_DFL));
    EXPECT_EQ(SIG_ERR, sigset(SIGKILL, h));
    sighold(SIGUSR1);
    sigset_t cur;
    sigprocmask(SIG_BLOCK, nullptr, &cur);
    EXPECT_TRUE(sigismember(&cur, SIGUSR1));
    sigrelse(SIGUSR1);
    sigprocmask(SIG_BLOCK, nullptr, &cur);
    EXPECT_FALSE(sigismember(&cur, SIGUSR1));
}

TEST(Primitives, NapSleepsAtLeastTheGivenTime) {
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    EXPECT_EQ(0, nap(120));
    clock_gettime(CLOCK_MONOTONIC, &b);
    long ms = (b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000;
    EXPECT_GE(ms, 120);
}

TEST_F(Signals, DaemonsReapTheirChildren) {
    pinfo.own_pib = PIB_FLUSH;
    tesk_init_signals();  // with SIGCHLD for the flush process and the signalers
    pid_t c = fork();
    if (c == 0) _exit(0);
    int st;
    bool reaped = false;
    for (int i = 0; i < 200 && !reaped; i++) {
        nap(10);
        reaped = waitpid(c, &st, WNOHANG) == -1 && errno == ECHILD;
    }
    EXPECT_TRUE(reaped);
    EXPECT_EQ(0x7fffffff, post(SIGCHLD));  // nothing posted
    signal(SIGCHLD, SIG_DFL);
}

// A process that ended but was not reaped (its parent is gone and nothing reaps orphans, as in a
// container) has released everything: every liveness check counts it as gone.
TEST(Primitives, AnEndedProcessNotYetReapedCountsAsGone) {
    pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    EXPECT_EQ(0, kill(child, 0));   // still there as far as kill can tell
    for (int i = 0; i < 200 && vm_alive(child); i++) usleep(10000);
    EXPECT_FALSE(vm_alive(child));
    EXPECT_FALSE(q4::pid_running(child));
    EXPECT_TRUE(vm_alive(getpid()));
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(vm_alive(child));
    EXPECT_FALSE(vm_alive(0));
    EXPECT_FALSE(vm_alive(-1));
}
