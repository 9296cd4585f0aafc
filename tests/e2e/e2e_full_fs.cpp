// A machine on a really full file system: its folder is a tmpfs of 48 MB mounted for the test
// alone, which clients fill through the machine (new items, on a disk larger than the tmpfs: its
// file takes room as frames are written). The machine answers while it is full: a rollback within
// 5 s (30123 when it cannot be made durable); another client's log-on within its time-out (a
// refusal is an answer: a pool full of frames no pass could write left the new process faulting on
// its own control block for ever, the log-on unanswered). Once the space is back (the tmpfs made
// larger) the rollback is made at once (updates were refused until the flushers' next pass, a
// period later), and a stop and a start keep every write that was acknowledged. Needs root (mount);
// skipped with the reason otherwise.
#include <gtest/gtest.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/request_codes.h"
#include "machine_look.h"

namespace {

using q4test::booted_machine;
using q4test::client;
using q4test::codes::kOk;
using q4test::codes::kRollbackFailed;
using q4test::codes::kRefused;
using q4test::codes::kBegin;
using q4test::codes::kRollback;

constexpr const char* kDiskFull = "Log-on refused: the machine's disk is full or takes no write";
constexpr int kTxnItems = 4;
constexpr size_t kItemBytes = 200000;  // a few hundred writes fill 48 MB
constexpr int kMostWrites = 2000;      // a bound on the fill: 48 MB is reached long before it
constexpr uint32_t kDiskKb = 98304;   // twice the tmpfs

// A tmpfs mounted on the machine's folder for the test's life; unmounted (after the machine is
// stopped) before the machine's folder is removed.
struct own_tmpfs {
    booted_machine& m;
    std::string refused;   // why the mount was not made (empty once mounted)
    explicit own_tmpfs(booted_machine& mm) : m(mm) {
        if (geteuid() != 0) refused = "mounting a tmpfs needs root";
        else if (mount("q4fullfs", m.dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=48m,mode=0755") != 0)
            refused = std::string("mount of a tmpfs refused: ") + std::strerror(errno);
    }
    bool grow() const { return mount("q4fullfs", m.dir.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, "size=512m") == 0; }
    ~own_tmpfs() {
        if (!refused.empty()) return;
        if (m.running) {
            grow();
            m.stop();
        }
        umount2(m.dir.c_str(), MNT_DETACH);
    }
};

std::string text_of(int i) {
    std::string t = "F" + std::to_string(i) + " ";
    t.reserve(kItemBytes);
    while (t.size() < kItemBytes) t += "abcdefghijklmnopqrstuvwxyz0123456789";
    return t;
}

std::string fill_id(int i) { return "F" + std::to_string(i); }
std::string txn_id(int i) { return "T" + std::to_string(i); }

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

TEST(FullFs, AFullFileSystemAnswersAndLosesNothingAcknowledged) {
    booted_machine m;
    own_tmpfs fs(m);
    if (!fs.refused.empty()) GTEST_SKIP() << fs.refused;
    // A flush period of 60 s: writes go on being acknowledged while passes fail, so the pool fills
    // with frames no pass can write.
    ASSERT_TRUE(m.make(12, kDiskKb, {"--file", "DATA=101"}) && q4test::set_flush_period(m, 60) && m.start());
    client t, w;
    ASSERT_EQ(kOk, t.start(m)) << t.log();
    ASSERT_EQ(kOk, w.start(m)) << w.log();
    const int ft = t.open_file("DATA"), fw = w.open_file("DATA");
    ASSERT_GT(ft, 0);
    ASSERT_GT(fw, 0);
    for (int i = 0; i < kTxnItems; ++i) ASSERT_EQ(kOk, t.write_item(ft, txn_id(i), "before"));
    ASSERT_TRUE(q4test::two_passes_more(m));
    ASSERT_EQ(kOk, t.req(kBegin).code);
    for (int i = 0; i < kTxnItems; ++i) ASSERT_EQ(kOk, t.write_item(ft, txn_id(i), "in the transaction"));

    // The fill: items F0 .. F(acked-1) acknowledged; the one refused may have been made or not.
    int acked = 0, refused = kOk;
    for (; acked < kMostWrites; ++acked) {
        refused = w.write_item(fw, fill_id(acked), text_of(acked));
        if (refused != kOk) break;
    }
    const int writes = acked + 1;
    ASSERT_NE(kOk, refused) << "the file system never filled in " << writes << " writes";
    struct statvfs sv {};
    ASSERT_EQ(0, statvfs(m.dir.c_str(), &sv));
    EXPECT_LT(uint64_t(sv.f_bavail) * sv.f_frsize, uint64_t(4) << 20) << "the write was refused with space left";

    const auto asked = std::chrono::steady_clock::now();
    const int rolled = t.req(kRollback).code;
    const double took = seconds_since(asked);
    EXPECT_TRUE(rolled == kOk || rolled == kRollbackFailed) << "the rollback answered " << rolled;
    EXPECT_LT(took, 5.0) << "the rollback's answer took " << took << " s";

    client l;
    l.timeout_s = 30;
    const int logon = l.start(m);
    EXPECT_TRUE(logon == kOk || logon == kRefused) << "another client's log-on was not answered: " << l.log();
    l.finish();
    // A refusal tells the client why: the disk, not a bare code (nor a wrong name or password).
    if (logon == kRefused) EXPECT_NE(std::string::npos, l.log().find(kDiskFull)) << l.log();

    // The space back: the transaction is rolled back, and every acknowledged write is kept.
    ASSERT_TRUE(fs.grow());
    if (rolled != kOk) EXPECT_EQ(kOk, t.req(kRollback).code);
    t.finish();
    w.finish();
    ASSERT_TRUE(m.stop());
    std::string out;
    EXPECT_EQ(0, m.run({booted_machine::machine_path(), "check", m.dir}, &out)) << out;
    ASSERT_TRUE(m.start());
    client r;
    ASSERT_EQ(kOk, r.start(m)) << r.log();
    const int f = r.open_file("DATA");
    ASSERT_GT(f, 0);
    int lost = 0;
    for (int i = 0; i < acked; ++i) {
        std::string text;
        if (r.read_item(f, fill_id(i), &text) != kOk || text != text_of(i)) ++lost;
    }
    EXPECT_EQ(0, lost) << "of " << acked << " acknowledged items";
    for (int i = 0; i < kTxnItems; ++i) {
        std::string text;
        EXPECT_EQ(kOk, r.read_item(f, txn_id(i), &text));
        EXPECT_EQ("before", text) << txn_id(i);
    }
    r.finish();
}

}  // namespace
