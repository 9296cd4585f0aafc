// Guessing a user's password is slowed per user and per machine, whatever connection each guess
// comes on: wrong passwords for one user through parallel slaves are answered one delay after
// another, and the right password still logs on afterwards. The machine has a line for every guess:
// a guess that finds every line taken is refused before any password is checked and takes no turn,
// so the test also reads the machine's count of the user's tries to see that every guess took one.
// A user's count outlasts any number of other names tried between its guesses.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/machine_suite.h"
#include "common/machine/request_codes.h"
#include "q4/mcb.h"
#include "vmhost/vmhost.h"

using q4test::client;

namespace {

using namespace q4test::codes;

// The machine's single delay and cap: small, so that the suite stays quick, yet well above what
// starting twenty clients at once costs, so that guesses answered all at once could not pass.
constexpr double kDelaySeconds = 0.2;
constexpr const char* kDelayLine = "logondelay 0.2 0.3\n";
constexpr int kGuesses = 20;
// A line for every guess, and the right password's log-on after them.
constexpr int kLines = kGuesses + 2;

// Closed before the machine starts, so that its start-up reads the line.
bool append(const std::string& path, const char* line) {
    std::ofstream f(path, std::ios::app);
    f << line;
    f.close();
    return bool(f);
}

// The most tries any user of the running machine has made since its last log-on (-1 when the
// machine's global segment cannot be read).
int most_tries(const q4test::booted_machine& bm) {
    const int id = shmget(key_t(uint32_t(bm.key) | VM_KEY_GLOBAL), 0, 0);
    if (id < 0) return -1;
    void* g = shmat(id, nullptr, SHM_RDONLY);
    if (g == reinterpret_cast<void*>(-1)) return -1;
    uint32_t most = 0;
    for (const q4::logon_guard_entry& e : static_cast<const MCB*>(g)->logon_guard.entry)
        if (e.user_hash && e.tries > most) most = e.tries;
    shmdt(g);
    return int(most);
}

class Guesses : public q4test::machine_suite<Guesses> {
protected:
    static void SetUpTestSuite() {
        m = new q4test::booted_machine;
        if (m->make(kLines) && append(m->config, kDelayLine) && m->start()) return;
        delete m;
        m = nullptr;
    }
};

TEST_F(Guesses, ParallelWrongPasswordsForOneUserAreAnsweredOneDelayApart) {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<pid_t> kids;
    for (int g = 0; g < kGuesses; ++g) {
        const pid_t p = fork();
        if (p == 0) {
            client c;
            const int rc = c.start(*m, m->user, m->password + "x" + std::to_string(g), m->account);
            _exit(rc == kRefused ? 0 : 1);
        }
        ASSERT_GT(p, 0);
        kids.push_back(p);
    }
    // Each guess's answer, in the order they come: the k-th can come no sooner than k delays after
    // the guesses began, since each turn starts when the one before it ends.
    int refused = 0;
    std::vector<double> answered;
    for (size_t k = 0; k < kids.size(); ++k) {
        int st = 0;
        if (waitpid(-1, &st, 0) <= 0) break;
        answered.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        refused += WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }
    EXPECT_EQ(kGuesses, refused);
    for (size_t k = 0; k < answered.size(); ++k)
        EXPECT_GE(answered[k], double(k + 1) * kDelaySeconds) << "answer " << k + 1 << " of " << kGuesses;
    ASSERT_EQ(size_t(kGuesses), answered.size());
    EXPECT_GE(answered.back(), kGuesses * kDelaySeconds);
    EXPECT_EQ(kGuesses, most_tries(*m)) << "every guess takes a turn of the user's";
    // The guesses did not lock the user out: the right password logs on.
    client ok;
    EXPECT_EQ(kOk, ok.start(*m)) << ok.log();
}

// The machine's count of the named user's tries (the record keys each user by FNV-1a of the name);
// -1 when the user has no entry of its own.
int tries_of(const q4test::booted_machine& bm, const std::string& name) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : name) h = (h ^ c) * 0x100000001b3ull;
    const int id = shmget(key_t(uint32_t(bm.key) | VM_KEY_GLOBAL), 0, 0);
    void* g = id < 0 ? reinterpret_cast<void*>(-1) : shmat(id, nullptr, SHM_RDONLY);
    if (g == reinterpret_cast<void*>(-1)) return -1;
    int tries = -1;
    for (const q4::logon_guard_entry& e : static_cast<const MCB*>(g)->logon_guard.entry)
        if (e.user_hash == (h ? h : 1)) tries = int(e.tries);
    shmdt(g);
    return tries;
}

// A machine whose count of a user's failed tries is forgotten only after thirty quiet seconds (the
// default cap), with a short step so that the growth of the victim's waits is quick to see.
constexpr double kStep = 0.1;
constexpr int kOtherLines = 20;

class Outlast : public q4test::machine_suite<Outlast> {
protected:
    static void SetUpTestSuite() {
        m = new q4test::booted_machine;
        if (m->make(kOtherLines + 2) && append(m->config, "logondelay 0.1 30\n") && m->start()) return;
        delete m;
        m = nullptr;
    }
    // Wrong passwords for n names (prefix0, prefix1 ...), at most a line's worth at a time; the
    // number refused.
    static int others(int n, const std::string& prefix) {
        int refused = 0;
        for (int from = 0; from < n; from += kOtherLines) {
            std::vector<pid_t> kids;
            for (int i = from; i < n && i < from + kOtherLines; ++i) {
                const pid_t p = fork();
                if (p == 0) {
                    client c;
                    _exit(c.start(*m, prefix + std::to_string(i), "wrong", m->account) == kRefused ? 0 : 1);
                }
                kids.push_back(p);
            }
            for (pid_t p : kids) {
                int st = 0;
                waitpid(p, &st, 0);
                refused += WIFEXITED(st) && WEXITSTATUS(st) == 0;
            }
        }
        return refused;
    }
    // One wrong guess of the user: the seconds from the try to its answer.
    static double guess(const std::string& user) {
        const auto t0 = std::chrono::steady_clock::now();
        client c;
        EXPECT_EQ(kRefused, c.start(*m, user, "not-" + m->password, m->account)) << c.log();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
};

// Between the victim's wrong guesses, 20 and then 200 other names are tried (the table of counts
// holds 20 users): each guess of the victim is still answered one step later than the one before,
// and the machine counts every one of them. A table that gave the victim's entry to a new name once
// its window had ended answered every guess after one step.
TEST_F(Outlast, AVictimsCountSurvivesOtherNames) {
    struct Round {
        int names, guesses;
    } rounds[] = {{20, 3}, {200, 2}};
    for (const Round& r : rounds) {
        SCOPED_TRACE(std::to_string(r.names) + " other names");
        // The victim is the machine's own user, whose count starts again at its log-on.
        client ok;
        ASSERT_EQ(kOk, ok.start(*m)) << ok.log();
        ok.finish();
        for (int k = 1; k <= r.guesses; ++k) {
            if (k > 1) {
                EXPECT_EQ(r.names, others(r.names, "o" + std::to_string(r.names) + "k" + std::to_string(k) + "x"));
            }
            const double took = guess(m->user);
            EXPECT_GE(took, k * kStep * 0.95) << "guess " << k;
            EXPECT_GE(tries_of(*m, m->user), k) << "guess " << k;
        }
    }
}

}  // namespace
