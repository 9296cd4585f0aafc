// A crash of the host under a booted machine: every process of the machine killed, then every byte
// written since each file's last good sync lost, as a power loss loses the page cache (libq4faultio's
// crash mode: the disk, the journal and the lines' transaction files). At the next start every
// transaction left open is put back (each item holds its text from before it, unlocked), and what a
// completed write-back pass held of committed work reads back, a commit included.
#include <gtest/gtest.h>
#include <csignal>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>
#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/request_codes.h"
#include "execute_stream.h"
#include "faultio/fault_rig.h"
#include "faultio/page_cache.h"
#include "machine_look.h"

namespace {

using namespace q4test::codes;

using q4test::booted_machine;
using q4test::client;
using q4test::fault_rig;

constexpr int kLockReport = 2;

std::string text_of(const std::string& what, const std::string& id) {
    std::string t = what + " " + id + " ";
    while (t.size() < 200) t += "0123456789";
    return t;
}

// A machine of DATA started with the fault library in crash mode, as synced as it stands.
bool start_crashable(booted_machine& m, fault_rig& rig) {
    if (!m.make(12, 0, {"--file", "DATA=101"}) || !q4test::set_flush_period(m, 10) || !rig.arm_environment(m) ||
        !q4test::crash_arm(m.dir, rig.path))
        return false;
    __atomic_store_n(&rig.ctl->crash, 1, __ATOMIC_SEQ_CST);
    return m.start();
}

// Whether process pid has ended (gone, or a zombie: its files are closed).
bool ended(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(f, stat)) return true;
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

// The host crashes: every process of the machine (and the clients given) killed at once, and once
// they have all ended, every file brought back to its last good sync; then the machine's leftovers
// are cleared and its files checked, as after any crash.
void crash(const booted_machine& m, const fault_rig& rig, std::vector<client*> clients = {}) {
    std::vector<int> pids;
    for (int pid : q4test::look_at(m).pids) pids.push_back(pid);
    for (client* c : clients) pids.push_back(c->pid());   // -1 once the client has finished
    // Only a process's own id: kill(-1) or kill(0) would reach every process the test may signal.
    std::erase_if(pids, [](int pid) { return pid <= 0; });
    for (int pid : pids) kill(pid, SIGKILL);
    for (client* c : clients) c->finish();
    for (int pid : pids)
        for (int waited = 0; waited < 600 && !ended(pid); ++waited) usleep(50000);
    for (int pid : pids) ASSERT_TRUE(ended(pid)) << "process " << pid << " outlived its kill";
    ASSERT_TRUE(q4test::crash_restore(m.dir, rig.path));
    std::string out;
    EXPECT_EQ(0, q4test::stop_and_check(m, &out)) << out;
}

// Items prefix0 .. prefix(n-1) of file f: how many do not hold what's text (absent when what is
// empty), and how many are locked.
struct tally {
    int wrong = 0, locked = 0;
};
tally look_at_items(client& c, int f, const std::string& prefix, int n, const std::string& what) {
    tally t;
    for (int i = 0; i < n; ++i) {
        const std::string id = prefix + std::to_string(i);
        std::string text;
        const int rc = c.read_item(f, id, &text, kLockReport);
        if (rc == kLocked) ++t.locked;
        else if (what.empty() ? rc != kNoItem : rc != kOk || text != text_of(what, id)) ++t.wrong;
        if (rc == kOk) c.req("45 " + std::to_string(f) + " 0 s:" + id);
    }
    return t;
}

void write_all(client& c, int f, const std::string& prefix, int n, const std::string& what) {
    for (int i = 0; i < n; ++i) {
        const std::string id = prefix + std::to_string(i);
        ASSERT_EQ(kOk, c.write_item(f, id, text_of(what, id))) << id;
    }
}

// A committed transaction whose changes passes took before the commit: the commit holds whether
// the host crashes right after its answer, after passes that had no frame of it left to write, or
// after a clean stop. The commit emptied the transaction file; a crash that brought its images back
// would have the start put the committed items back.
enum class after_commit { crash, passes, stop };
TEST(HostCrash, AnAcknowledgedCommitSurvivesTheCrash) {
    SKIP_UNLESS_PRELOADABLE();
    constexpr int kN = 60;
    for (const after_commit then : {after_commit::crash, after_commit::passes, after_commit::stop}) {
        SCOPED_TRACE(then == after_commit::crash ? "the crash at once" : then == after_commit::passes ? "passes, then the crash" : "a clean stop, then the crash");
        booted_machine m;
        fault_rig rig;
        ASSERT_TRUE(start_crashable(m, rig));
        // The session stays on until the crash: its log-off would change frames of its own.
        client c;
        ASSERT_EQ(kOk, c.start(m)) << c.log();
        const int fc = c.open_file("DATA");
        ASSERT_GT(fc, 0);
        ASSERT_NO_FATAL_FAILURE(write_all(c, fc, "Q", kN, "before"));
        ASSERT_TRUE(q4test::two_passes_more(m));
        ASSERT_EQ(kOk, c.req(kBegin).code);
        ASSERT_NO_FATAL_FAILURE(write_all(c, fc, "Q", kN, "committed"));
        ASSERT_NO_FATAL_FAILURE(write_all(c, fc, "QN", kN, "committed"));
        ASSERT_TRUE(q4test::two_passes_more(m));
        ASSERT_EQ(kOk, c.req(kCommit).code);
        if (then == after_commit::stop) {
            c.finish();
            ASSERT_TRUE(m.stop());
        } else if (then == after_commit::passes) {
            ASSERT_TRUE(q4test::two_passes_more(m));
        }
        ASSERT_NO_FATAL_FAILURE(crash(m, rig, {&c}));
        ASSERT_TRUE(m.start());
        client r;
        ASSERT_EQ(kOk, r.start(m)) << r.log();
        const int f = r.open_file("DATA");
        ASSERT_GT(f, 0);
        const tally q = look_at_items(r, f, "Q", kN, "committed"), qn = look_at_items(r, f, "QN", kN, "committed");
        EXPECT_EQ(0, q.wrong + qn.wrong) << "committed items put back after the crash";
        EXPECT_EQ(0, q.locked + qn.locked);
        r.finish();
        ASSERT_TRUE(m.stop());
    }
}

// Two transactions open when the host crashes, both taken by write-back passes: a client's plain
// writes (changes, deletions, new items) and a long SQL UPDATE that locked its table whole and is
// still running; and a third that passes took and that was rolled back just before the crash. At
// the start, every row and item is as before them, unlocked; every item committed before them
// reads back.
TEST(HostCrash, EveryOpenTransactionIsPutBackAtTheStart) {
    SKIP_UNLESS_PRELOADABLE();
    constexpr int kItems = 300, kDeleted = 30, kNew = 50, kRows = 2000;
    booted_machine m;
    fault_rig rig;
    ASSERT_TRUE(start_crashable(m, rig));
    client b, x, y, z;
    ASSERT_EQ(kOk, b.start(m)) << b.log();
    q4test::execute(b, "SQL CREATE TABLE hc (id int not null primary key, v int)");
    const int fb = b.open_file("DATA"), tb = b.open_file("hc");
    ASSERT_GT(fb, 0);
    ASSERT_GT(tb, 0);
    ASSERT_NO_FATAL_FAILURE(write_all(b, fb, "P", kItems, "before"));
    ASSERT_NO_FATAL_FAILURE(write_all(b, fb, "B", kItems, "before"));
    for (int i = 1; i <= kRows; ++i) ASSERT_EQ(kOk, b.write_item(tb, std::to_string(i), "0"));
    ASSERT_TRUE(q4test::two_passes_more(m));

    ASSERT_EQ(kOk, x.start(m)) << x.log();
    const int fx = x.open_file("DATA");
    ASSERT_GT(fx, 0);
    ASSERT_EQ(kOk, x.req(kBegin).code);
    ASSERT_NO_FATAL_FAILURE(write_all(x, fx, "P", kItems, "uncommitted"));
    for (int i = 0; i < kDeleted; ++i) ASSERT_EQ(kOk, x.req("14 " + std::to_string(fx) + " 0 s:P" + std::to_string(i)).code);
    ASSERT_NO_FATAL_FAILURE(write_all(x, fx, "N", kNew, "uncommitted"));

    ASSERT_EQ(kOk, y.start(m)) << y.log();
    ASSERT_EQ(kOk, y.req(kBegin).code);
    ASSERT_TRUE(y.send("15 0 " + q4test::quoted("SQL UPDATE hc SET v = v + 1 WHERE v < "
                                                 "(SELECT COUNT(*) FROM hc h2 WHERE h2.id <= hc.id)")));
    // Passes take the UPDATE's rows while it runs.
    int seen = 0;
    for (int w = 0; w < 600 && seen < 100; ++w) {
        usleep(20000);
        seen = 0;
        for (int k = 1; k <= kRows; k += kRows / 200) {
            std::string t;
            b.read_item(tb, std::to_string(k), &t);
            seen += t != "0";
        }
    }
    ASSERT_GT(seen, 0) << "the UPDATE changed no row";
    ASSERT_EQ(kOk, z.start(m)) << z.log();
    const int fz = z.open_file("DATA");
    ASSERT_GT(fz, 0);
    ASSERT_EQ(kOk, z.req(kBegin).code);
    ASSERT_NO_FATAL_FAILURE(write_all(z, fz, "B", kItems, "rolled back"));
    ASSERT_TRUE(q4test::two_passes_more(m));
    ASSERT_EQ(kOk, z.req(kRollback).code);
    ASSERT_NO_FATAL_FAILURE(crash(m, rig, {&b, &x, &y, &z}));

    ASSERT_TRUE(m.start());
    client r;
    ASSERT_EQ(kOk, r.start(m)) << r.log();
    const int f = r.open_file("DATA"), t = r.open_file("hc");
    ASSERT_GT(f, 0);
    ASSERT_GT(t, 0);
    const tally p = look_at_items(r, f, "P", kItems, "before"), n = look_at_items(r, f, "N", kNew, ""),
                rb = look_at_items(r, f, "B", kItems, "before");
    EXPECT_EQ(0, p.wrong) << "of " << kItems << " items the crashed transaction changed or deleted";
    EXPECT_EQ(0, n.wrong) << "of " << kNew << " items the crashed transaction made";
    EXPECT_EQ(0, rb.wrong) << "of " << kItems << " items of the transaction rolled back before the crash";
    EXPECT_EQ(0, p.locked + n.locked + rb.locked);
    int changed = 0, locked = 0;
    for (int i = 1; i <= kRows; ++i) {
        std::string text;
        const int rc = r.read_item(t, std::to_string(i), &text, kLockReport);
        if (rc != kOk) ++locked;
        else if (text != "0") ++changed;
        r.req("45 " + std::to_string(t) + " 0 s:" + std::to_string(i));
    }
    EXPECT_EQ(0, changed) << "rows that keep the crashed UPDATE's change";
    EXPECT_EQ(0, locked);
    r.finish();
    ASSERT_TRUE(m.stop());
    std::string out;
    EXPECT_EQ(0, m.run({booted_machine::machine_path(), "check", m.dir}, &out)) << out;
}

}  // namespace
