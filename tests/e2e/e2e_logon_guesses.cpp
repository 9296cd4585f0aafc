// Guessing a user's password is slowed per user and per machine, whatever connection each guess
// comes on: wrong passwords for one user through parallel slaves are answered one delay after
// another, and the right password still logs on afterwards.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/machine_suite.h"

using q4test::client;

namespace {

constexpr int kOk = 0, kRefused = 80011;
// The machine's single delay and cap: small, so that the suite stays quick, yet well above what
// starting twenty clients at once costs, so that guesses answered all at once could not pass.
constexpr double kDelaySeconds = 0.2;
constexpr const char* kDelayLine = "logondelay 0.2 0.3\n";
constexpr int kGuesses = 20;

class Guesses : public q4test::machine_suite<Guesses> {
protected:
    static void SetUpTestSuite() {
        boot({}, [](const q4test::booted_machine& bm) {
            std::ofstream(bm.config, std::ios::app) << kDelayLine;
            return true;
        });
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
    int refused = 0;
    for (pid_t p : kids) {
        int st = 0;
        waitpid(p, &st, 0);
        refused += WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(kGuesses, refused);
    EXPECT_GE(took, kGuesses * kDelaySeconds);
    // The guesses did not lock the user out: the right password logs on.
    client ok;
    EXPECT_EQ(kOk, ok.start(*m)) << ok.log();
}

}  // namespace
