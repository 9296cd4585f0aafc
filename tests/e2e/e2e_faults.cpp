// A machine whose disk or journal fails under it: the write or sync it is told to fail (libq4faultio,
// preloaded into every process of the machine) fails with EIO or ENOSPC, and a failed sync first
// drops the writes it could not make, as the kernel may. After each fault, a kill of every process
// of the machine leaves files that check clean, and every write acknowledged before the last
// completed write-back pass reads back; a stop that could not write says so; a machine whose passes
// cannot reach the journal refuses writes instead of acknowledging them.
// CI runs one round of each fault; scripts/fault-campaign runs many (Q4_FAULT_ROUNDS).
#include <gtest/gtest.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/request_codes.h"
#include "common/machine/two_sessions.h"
#include "faultio/fault_rig.h"
#include "machine_look.h"

namespace {

using namespace q4test::codes;

using q4test::booted_machine;
using q4test::client;
using q4test::fault_rig;
using q4test::kill_machine;

std::string text_of(const std::string& id, int version) {
    std::string t = id + " version " + std::to_string(version) + " ";
    while (t.size() < 300) t += "abcdefghijklmnopqrstuvwxyz";
    return t;
}

// Items id0 .. id(n-1) written with version v; how many were acknowledged.
int write_items(const booted_machine& m, const std::string& id, int n, int v) {
    client c;
    if (c.start(m) != 0) return 0;
    const int f = c.open_file("DATA");
    int acked = 0;
    for (int i = 0; i < n && f > 0; ++i)
        if (c.write_item(f, id + std::to_string(i), text_of(id + std::to_string(i), v)) == 0) ++acked;
    return acked;
}

// Every item id0 .. id(n-1) reads back as version v.
void expect_items(const booted_machine& m, const std::string& id, int n, int v) {
    client c;
    ASSERT_EQ(0, c.start(m)) << c.log();
    const int f = c.open_file("DATA");
    ASSERT_GT(f, 0);
    int wrong = 0;
    for (int i = 0; i < n; ++i) {
        std::string t;
        const std::string k = id + std::to_string(i);
        if (c.read_item(f, k, &t) != 0 || t != text_of(k, v)) ++wrong;
    }
    EXPECT_EQ(0, wrong) << "of " << n << " items " << id << "*";
}

// A machine of DATA, its flush period 10 s, started with the fault library under it.
bool start_with_faults(booted_machine& m, fault_rig& rig) {
    return m.make(12, 0, {"--file", "DATA=101"}) && q4test::set_flush_period(m, 10) && rig.arm_environment(m) &&
           (rig.ctl->drop = 1, m.start());
}

// The machine started with faults, n items A written and two passes taken since.
void start_with_items(booted_machine& m, fault_rig& rig, int n) {
    ASSERT_TRUE(start_with_faults(m, rig));
    ASSERT_EQ(n, write_items(m, "A", n, 1));
    ASSERT_TRUE(q4test::two_passes_more(m));
}

struct fault_case {
    const char* name;
    int files, ops, err;
};

// One failure of each kind while passes run: a failed disk sync that drops the writes it could not
// make must not be trusted on the next try (the journal is written in place again before it starts
// over); failed in-place and journal writes keep their frames for a later pass. A pass after the
// fault starts the journal over, so nothing but the disk holds what came before it; then every
// process is killed.
TEST(DiskFaults, AFailedWriteOrSyncIsNeverForgotten) {
    SKIP_UNLESS_PRELOADABLE();
    const fault_case cases[] = {
        {"a disk sync fails (EIO)", q4test::kFaultDisk, q4test::kFaultSync, EIO},
        {"an in-place write fails (ENOSPC)", q4test::kFaultDisk, q4test::kFaultWrite, ENOSPC},
        {"a journal sync fails (EIO)", q4test::kFaultJournal, q4test::kFaultSync, EIO},
        {"a journal write fails (ENOSPC)", q4test::kFaultJournal, q4test::kFaultWrite, ENOSPC},
    };
    const char* r = std::getenv("Q4_FAULT_ROUNDS");
    const int rounds = r && std::atoi(r) > 0 ? std::atoi(r) : 1;
    for (int round = 0; round < rounds; ++round)
        for (const fault_case& k : cases) {
            SCOPED_TRACE(std::string(k.name) + ", round " + std::to_string(round));
            booted_machine m;
            fault_rig rig;
            const int n = 40 + round * 7;
            ASSERT_NO_FATAL_FAILURE(start_with_items(m, rig, n));
            ASSERT_EQ(n, write_items(m, "B", n, 1));
            // The fault at the first call of its kind, or a later one in the longer campaign.
            rig.arm(k.files, k.ops, 1 + round % 3, k.err, false);
            ASSERT_TRUE(q4test::two_passes_more(m));
            ASSERT_EQ(n, write_items(m, "A", n, 2));
            ASSERT_TRUE(q4test::two_passes_more(m));
            ASSERT_TRUE(q4test::two_passes_more(m));
            EXPECT_GE(rig.fired(), 1) << "the fault was never met";
            ASSERT_EQ(1, write_items(m, "C", 1, 1));
            ASSERT_TRUE(q4test::two_passes_more(m));
            rig.disarm();
            kill_machine(m);
            std::string out;
            EXPECT_EQ(0, q4test::stop_and_check(m, &out)) << out;
            ASSERT_TRUE(m.start());
            expect_items(m, "A", n, 2);
            expect_items(m, "B", n, 1);
            expect_items(m, "C", 1, 1);
            ASSERT_TRUE(m.stop());
            EXPECT_EQ(0, m.run({booted_machine::machine_path(), "check", m.dir}, &out)) << out;
        }
}

// A disk that fails every write from some point on: passes still reach the journal, and the stop,
// which cannot write the disk, answers non-zero naming the error and the file. The journal is kept:
// the next start lays it down and every acknowledged write reads back.
TEST(DiskFaults, AStopThatCannotWriteTheDiskSaysSoAndKeepsTheJournal) {
    SKIP_UNLESS_PRELOADABLE();
    booted_machine m;
    fault_rig rig;
    ASSERT_NO_FATAL_FAILURE(start_with_items(m, rig, 30));
    rig.arm(q4test::kFaultDisk, q4test::kFaultWrite | q4test::kFaultSync, 1, EIO, true);
    ASSERT_EQ(30, write_items(m, "B", 30, 1));
    ASSERT_TRUE(q4test::two_passes_more(m));
    std::string out;
    EXPECT_NE(0, m.run({booted_machine::machine_path(), "stop", m.dir, "--wait", "60"}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("did not reach the disk")) << out;
    EXPECT_NE(std::string::npos, out.find("Input/output error on " + m.dir + "disk0.dsk")) << out;
    rig.disarm();
    ASSERT_TRUE(m.start());
    expect_items(m, "A", 30, 1);
    expect_items(m, "B", 30, 1);
    ASSERT_TRUE(m.stop());
    EXPECT_EQ(0, m.run({booted_machine::machine_path(), "check", m.dir}, &out)) << out;
}

// A full file system: the disk, the journal and the error log all refuse their writes. Writes
// acknowledged since the last pass live only in the pool; the stop cannot write them anywhere, nor
// log that it could not, and still answers non-zero naming the error. Every write acknowledged
// before the fault reads back after the space returns.
TEST(DiskFaults, AStopOnAFullFileSystemSaysSo) {
    SKIP_UNLESS_PRELOADABLE();
    booted_machine m;
    fault_rig rig;
    ASSERT_NO_FATAL_FAILURE(start_with_items(m, rig, 20));
    rig.arm(q4test::kFaultDisk | q4test::kFaultJournal | q4test::kFaultErrorLog,
            q4test::kFaultWrite | q4test::kFaultSync, 1, ENOSPC, true);
    ASSERT_EQ(20, write_items(m, "B", 20, 1));
    std::string out;
    EXPECT_NE(0, m.run({booted_machine::machine_path(), "stop", m.dir, "--wait", "60"}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("did not reach the disk")) << out;
    EXPECT_NE(std::string::npos, out.find("No space left on device on " + m.dir + "disk0.dsk")) << out;
    EXPECT_GE(rig.fired(), 1);
    rig.disarm();
    ASSERT_TRUE(m.start());
    expect_items(m, "A", 20, 1);
    ASSERT_TRUE(m.stop());
}

// A journal that takes no write (a full file system): no pass completes, so after a flush period a
// write is refused rather than acknowledged; the stop answers non-zero naming the journal; once the
// space is back, writes are taken again. Every write acknowledged before the fault reads back after
// a kill and a start.
TEST(DiskFaults, WritesAreRefusedWhileNoPassCanReachTheJournal) {
    SKIP_UNLESS_PRELOADABLE();
    booted_machine m;
    fault_rig rig;
    ASSERT_NO_FATAL_FAILURE(start_with_items(m, rig, 20));
    rig.arm(q4test::kFaultJournal, q4test::kFaultWrite | q4test::kFaultSync, 1, ENOSPC, true);
    // Within three flush periods a write is refused.
    bool refused = false;
    {
        client c;
        ASSERT_EQ(0, c.start(m)) << c.log();
        const int f = c.open_file("DATA");
        for (int i = 0; i < 300 && !refused; ++i) {
            refused = c.write_item(f, "X" + std::to_string(i), text_of("X", i)) != 0;
            if (!refused) {
                q4test::ask_flush(q4test::look_at(m));
                usleep(100000);
            }
        }
    }
    EXPECT_TRUE(refused) << "writes were acknowledged for 30 s while no pass could reach the journal";
    EXPECT_GE(rig.fired(), 1);
    std::string out;
    EXPECT_NE(0, m.run({booted_machine::machine_path(), "stop", m.dir, "--wait", "60"}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("No space left on device on " + m.dir + "disk0.dsk.journal")) << out;
    rig.disarm();
    ASSERT_TRUE(m.start());
    expect_items(m, "A", 20, 1);
    // The space back: the machine takes writes and its passes complete.
    ASSERT_EQ(5, write_items(m, "D", 5, 1));
    ASSERT_TRUE(q4test::two_passes_more(m));
    kill_machine(m);
    EXPECT_EQ(0, q4test::stop_and_check(m, &out)) << out;
    ASSERT_TRUE(m.start());
    expect_items(m, "D", 5, 1);
    ASSERT_TRUE(m.stop());
}

// A rollback that cannot be made durable (the journal takes no write: a full file system) is not
// dropped half-done: it answers 30123 and the transaction keeps its items' locks and its file, a
// commit is refused meanwhile, and the rollback is made again: by the session's next rollback once
// the space is back, or by the next start after a kill of every process. Every item then holds its
// text from before the transaction.
TEST(DiskFaults, ARollbackThatCannotBeWrittenIsKeptUntilItCan) {
    SKIP_UNLESS_PRELOADABLE();
    constexpr int kN = 30;
    for (const bool again : {true, false}) {
        SCOPED_TRACE(again ? "rolled back again once the space is back" : "put back by the next start");
        booted_machine m;
        fault_rig rig;
        ASSERT_NO_FATAL_FAILURE(start_with_items(m, rig, kN));
        {
            client x, b;
            int f = 0, fb = 0;
            ASSERT_NO_FATAL_FAILURE(q4test::open_data_twice(m, x, b, &f, &fb));
            ASSERT_EQ(0, x.req(kBegin).code);
            for (int i = 0; i < kN; ++i) ASSERT_EQ(0, x.write_item(f, "A" + std::to_string(i), text_of("A" + std::to_string(i), 2)));
            ASSERT_TRUE(q4test::two_passes_more(m));
            rig.arm(q4test::kFaultJournal, q4test::kFaultWrite | q4test::kFaultSync, 1, ENOSPC, true);
            EXPECT_EQ(kRollbackFailed, x.req(kRollback).code) << "fired " << rig.fired() << " slave env: " << [&] { std::string e; FILE* fp = std::fopen(("/proc/" + std::to_string(x.slave()) + "/environ").c_str(), "r"); int ch; while (fp && (ch = std::fgetc(fp)) != EOF) e += ch ? char(ch) : ' '; if (fp) std::fclose(fp); return e; }();
            EXPECT_EQ(kCommitFailed, x.req(kCommit).code) << "a rollback half done was committed";
            EXPECT_EQ(kLocked, b.read_item(fb, "A0", nullptr, 2)) << "the locks went with the failed rollback";
            if (again) {
                rig.disarm();
                EXPECT_EQ(0, x.req(kRollback).code);
                EXPECT_EQ(0, b.read_item(fb, "A0", nullptr, 2));
            }
            kill_machine(m);
            rig.disarm();
        }
        std::string out;
        EXPECT_EQ(0, q4test::stop_and_check(m, &out)) << out;
        ASSERT_TRUE(m.start());
        expect_items(m, "A", kN, 1);
        ASSERT_TRUE(m.stop());
    }
}

}  // namespace
