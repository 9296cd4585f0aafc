// A machine whose daemons are killed: a killed signaler is brought back by a flusher at once, and a
// killed flusher by the signaler; a machine left with none of them refuses updates and new log-ons
// rather than acknowledging what nothing would keep, `q4machine status` says what happened, and its
// stop brings a signaler back to write back the pool. Every acknowledged write is there after the
// next start.
#include <gtest/gtest.h>
#include <cerrno>
#include <csignal>
#include <string>
#include <unistd.h>
#include <vector>
#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "machine_look.h"

namespace {

using q4test::booted_machine;
using q4test::client;

std::string text_of(const std::string& id) { return id + " written before the stop " + std::string(200, 'x'); }

// The machine's signaler and flusher pids (0 when not recorded).
struct daemons {
    int signaler = 0, flusher = 0;
};

daemons daemons_of(const booted_machine& m) {
    const q4test::machine_view v = q4test::look_at(m);
    daemons d;
    if (v.daemons >= 1) d.signaler = v.pids[0];
    if (v.daemons >= 2) d.flusher = v.pids[1];
    return d;
}

bool gone(int pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// Polls for up to `seconds` until ready() holds.
template <class F>
bool within(int seconds, F ready) {
    for (int i = 0; i < seconds * 20; ++i) {
        if (ready()) return true;
        usleep(50000);
    }
    return ready();
}

// Every item of ids reads back with its text.
void expect_items(const booted_machine& m, const std::vector<std::string>& ids) {
    client c;
    ASSERT_EQ(0, c.start(m)) << c.log();
    const int f = c.open_file("DATA");
    ASSERT_GT(f, 0);
    std::vector<std::string> wrong;
    for (const std::string& id : ids) {
        std::string t;
        if (c.read_item(f, id, &t) != 0 || t != text_of(id)) wrong.push_back(id);
    }
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << ids.size() << " acknowledged items are not there, first "
                               << (wrong.empty() ? "" : wrong[0]);
}

// A machine of DATA with a flush period of a minute (no pass of the flushers' own meets the test)
// and a session logged on to it; the items the session's writes had acknowledged.
struct session_rig {
    booted_machine m;
    client c;
    int f = 0;
    std::vector<std::string> acked;
    daemons d;   // as they were after the first writes

    // Boots the machine, logs the session on and writes items A0 .. A(n-1).
    void boot(int n) {
        ASSERT_TRUE(m.make(12, 0, {"--file", "DATA=101"}));
        ASSERT_TRUE(q4test::set_flush_period(m, 60));
        ASSERT_TRUE(m.start());
        ASSERT_EQ(0, c.start(m)) << c.log();
        f = c.open_file("DATA");
        ASSERT_GT(f, 0);
        write("A", n);
        EXPECT_EQ(size_t(n), acked.size());
        d = daemons_of(m);
        ASSERT_GT(d.signaler, 0);
        ASSERT_GT(d.flusher, 0);
    }
    // Writes prefix0 .. prefix(n-1); how many were refused with 14005.
    int write(const std::string& prefix, int n) {
        int refused = 0;
        for (int i = 0; i < n; ++i) {
            const std::string id = prefix + std::to_string(i);
            const int rc = c.write_item(f, id, text_of(id));
            if (rc == 0) acked.push_back(id);
            else if (rc == 14005) ++refused;
        }
        return refused;
    }
};

// A flush period of 60 s: a daemon that only comes back at its flusher's next wake would take a
// minute; both come back long before.
TEST(DeadDaemons, AKilledSignalerOrFlusherComesBackAtOnce) {
    session_rig r;
    ASSERT_NO_FATAL_FAILURE(r.boot(10));
    booted_machine& m = r.m;
    const daemons before = r.d;
    ASSERT_EQ(0, kill(before.signaler, SIGKILL));
    EXPECT_TRUE(within(20, [&] {
        const daemons now = daemons_of(m);
        return now.signaler > 0 && now.signaler != before.signaler && !gone(now.signaler);
    })) << "no signaler came back within 20 s";
    std::string out;
    EXPECT_EQ(0, m.run({booted_machine::machine_path(), "status", m.dir}, &out)) << out;

    ASSERT_EQ(0, kill(before.flusher, SIGKILL));
    EXPECT_TRUE(within(20, [&] {
        const daemons now = daemons_of(m);
        return now.flusher > 0 && now.flusher != before.flusher && !gone(now.flusher);
    })) << "no flusher came back within 20 s";

    r.write("B", 10);
    EXPECT_EQ(20u, r.acked.size()) << "writes refused while the daemons run again";
    r.c.finish();
    EXPECT_EQ(0, m.run({booted_machine::machine_path(), "stop", m.dir}, &out)) << out;
    m.running = false;
    ASSERT_TRUE(m.start());
    expect_items(m, r.acked);
    EXPECT_TRUE(m.stop());
}

// Signaler and flusher stopped, then killed, so that neither brings the other back: the session
// already logged on has its writes refused (14005), a new log-on is refused, the status says the
// signaler was killed, and the stop, the session still logged on, brings a signaler back, writes
// back the pool (the flush period is a minute: no pass took the writes) and answers 0.
TEST(DeadDaemons, AMachineWithoutDaemonsTakesNoWriteAndItsStopWritesBack) {
    session_rig r;
    ASSERT_NO_FATAL_FAILURE(r.boot(20));
    booted_machine& m = r.m;
    const daemons d = r.d;
    ASSERT_EQ(0, kill(d.signaler, SIGSTOP));
    ASSERT_EQ(0, kill(d.flusher, SIGSTOP));
    ASSERT_EQ(0, kill(d.flusher, SIGKILL));
    ASSERT_EQ(0, kill(d.signaler, SIGKILL));
    ASSERT_TRUE(within(20, [&] { return gone(d.signaler) && gone(d.flusher); }));

    std::string out;
    EXPECT_NE(0, m.run({booted_machine::machine_path(), "status", m.dir}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("signaler (pid " + std::to_string(d.signaler) + ") was killed")) << out;

    EXPECT_EQ(10, r.write("B", 10)) << "writes acknowledged or failed otherwise on a machine without daemons";

    client late;
    EXPECT_NE(0, late.start(m)) << "a log-on was taken by a machine without daemons: " << late.log();
    late.finish();

    EXPECT_EQ(0, m.run({booted_machine::machine_path(), "stop", m.dir}, &out)) << out;
    r.c.finish();
    m.running = false;
    EXPECT_TRUE(m.ipcs().empty());
    ASSERT_TRUE(m.start());
    expect_items(m, r.acked);
    EXPECT_TRUE(m.stop());
}

}  // namespace
