// A client's items end to end: q4client drives the product's q4api_slave over its pipes against a
// machine that q4mkmachine made and q4machine booted. Log-on (one refusal for every wrong answer),
// the item calls on both read paths, locks between slaves, concurrent slaves, and the faults a
// machine must survive: a slave killed in the middle of its writes, a stop and a new boot, a damaged
// group frame on disk and a full disk.
#include <gtest/gtest.h>
#include <fstream>
#include <iterator>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/machine_suite.h"
#include "common/machine/request_codes.h"
#include "common/machine/two_sessions.h"
#include "execute_stream.h"

using q4test::booted_machine;
using q4test::client;
using q4test::in_parallel;
using q4test::reply;
using q4test::shown;

namespace {

using namespace q4test::codes;

// A body of n bytes: letters, with an attribute mark every 97 bytes.
std::string body(size_t n, int seed) {
    std::string s(n, 'a');
    for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + size_t(seed)) % 26);
    for (size_t i = 96; i < n; i += 97) s[i] = '\xFE';
    return s;
}

// The file the concurrent writers fill, made with the machine for the 16,000 items they write.
constexpr const char* kManyFile = "MANY";

// One booted machine for the suite; the tests that stop or damage a machine make their own.
class Items : public q4test::machine_suite<Items> {
protected:
    static void SetUpTestSuite() { boot({"--file", std::string(kManyFile) + "=16000:110"}); }
};

TEST_F(Items, LogOnTakesOnlyTheRightAnswersAndRevealsNothingElse) {
    client ok;
    ASSERT_EQ(kOk, ok.start(*m)) << ok.log();
    EXPECT_EQ(0, ok.finish());
    // A wrong password, an unknown user and an unknown account: the same refusal, the same output.
    struct row {
        std::string user, password, account;
    } rows[] = {
        {m->user, m->password + "x", m->account},
        {"nosuchuser", m->password, m->account},
        {m->user, m->password, "NOSUCHACCOUNT"},
    };
    std::string first;
    for (const row& r : rows) {
        client c;
        EXPECT_EQ(kRefused, c.start(*m, r.user, r.password, r.account)) << r.user << " " << r.account;
        EXPECT_EQ(1, c.finish());
        if (first.empty()) first = c.log();
        EXPECT_EQ(first, c.log());
    }
    EXPECT_EQ(std::string::npos, first.find("message")) << first;
    // The refusals left the machine as it was: the right answers still log on.
    client again;
    EXPECT_EQ(kOk, again.start(*m)) << again.log();
}

TEST_F(Items, DirectAndMonitorReadsGiveTheSameBytes) {
    client c;
    ASSERT_EQ(kOk, c.start(*m)) << c.log();
    const int f = c.open_file("DATA");
    ASSERT_GT(f, 0);
    const size_t sizes[] = {10, 4000, 200 * 1024};
    std::string direct[3];
    for (int i = 0; i < 3; ++i) {
        const std::string id = "paths" + std::to_string(sizes[i]);
        const std::string t = body(sizes[i], i);
        ASSERT_EQ(kOk, c.write_item(f, id, t)) << id;
        ASSERT_EQ(kOk, c.read_item(f, id, &direct[i])) << id;
        EXPECT_TRUE(shown(t) == direct[i]) << id << ": " << direct[i].size() << " bytes shown";
    }
    // Inside a transaction that has written, every read goes to the monitor's own READ.
    ASSERT_EQ(kOk, c.req(kBegin).code);
    ASSERT_EQ(kOk, c.write_item(f, "paths-marker", "x"));
    for (int i = 0; i < 3; ++i) {
        std::string via_monitor;
        ASSERT_EQ(kOk, c.read_item(f, "paths" + std::to_string(sizes[i]), &via_monitor));
        EXPECT_TRUE(direct[i] == via_monitor) << sizes[i];
    }
    EXPECT_EQ(kOk, c.req(kCommit).code);
}

// A rollback puts back what the transaction's writes and deletes replaced (a changed item its old
// text, a new item gone, a deleted item back); a commit keeps what was written.
TEST_F(Items, RollbackUndoesTheTransactionsWrites) {
    client c;
    ASSERT_EQ(kOk, c.start(*m)) << c.log();
    const int f = c.open_file("DATA");
    ASSERT_GT(f, 0);
    const std::string fs = std::to_string(f);
    ASSERT_EQ(kOk, c.write_item(f, "tx-changed", "before"));
    ASSERT_EQ(kOk, c.write_item(f, "tx-deleted", "kept"));
    ASSERT_EQ(kOk, c.req(kBegin).code);
    ASSERT_EQ(kOk, c.write_item(f, "tx-changed", "after"));
    ASSERT_EQ(kOk, c.write_item(f, "tx-changed", "after\xFE" "again"));
    ASSERT_EQ(kOk, c.write_item(f, "tx-new", "new"));
    ASSERT_EQ(kOk, c.req("14 " + fs + " 0 s:tx-deleted").code);
    EXPECT_EQ(kOk, c.req(kRollback).code);
    std::string t;
    EXPECT_EQ(kOk, c.read_item(f, "tx-changed", &t));
    EXPECT_EQ("before", t);
    EXPECT_EQ(kNoItem, c.read_item(f, "tx-new"));
    EXPECT_EQ(kOk, c.read_item(f, "tx-deleted", &t));
    EXPECT_EQ("kept", t);
    // A committed transaction's writes stand, and a rollback after it has nothing to undo.
    ASSERT_EQ(kOk, c.req(kBegin).code);
    ASSERT_EQ(kOk, c.write_item(f, "tx-new", "committed"));
    EXPECT_EQ(kOk, c.req(kCommit).code);
    EXPECT_EQ(kOk, c.req(kRollback).code);
    EXPECT_EQ(kOk, c.read_item(f, "tx-new", &t));
    EXPECT_EQ("committed", t);
}

TEST_F(Items, AttributesDeleteAndClearFile) {
    client c;
    ASSERT_EQ(kOk, c.start(*m)) << c.log();
    const int f = c.open_file("LISTS");
    ASSERT_GT(f, 0);
    const std::string fs = std::to_string(f);
    ASSERT_EQ(kOk, c.write_item(f, "rec", "one\xFEtwo\xFEthree"));
    reply r = c.req("42 " + fs + " 0 2 s:rec");
    EXPECT_EQ(kOk, r.code);
    ASSERT_GE(r.v.size(), 2u);
    EXPECT_EQ("two", r.v[1]);
    EXPECT_EQ(kOk, c.req("65 " + fs + " 0 5 s:rec s:five").code);
    std::string t;
    EXPECT_EQ(kOk, c.read_item(f, "rec", &t));
    EXPECT_EQ("one\\Ftwo\\Fthree\\F\\Ffive", t);
    // A missing item: 30001 and no text.
    EXPECT_EQ(kNoItem, c.read_item(f, "missing", &t));
    EXPECT_EQ("", t);
    EXPECT_EQ(kOk, c.req("14 " + fs + " 0 s:rec").code);
    EXPECT_EQ(kNoItem, c.read_item(f, "rec"));
    EXPECT_EQ(kNoItem, c.req("14 " + fs + " 0 s:rec").code);
    // CLEARFILE empties the file, which stays usable.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(kOk, c.write_item(f, "c" + std::to_string(i), body(300, i)));
    EXPECT_EQ(kOk, c.req("3 " + fs).code);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(kNoItem, c.read_item(f, "c" + std::to_string(i)));
    EXPECT_EQ(kOk, c.write_item(f, "after", "clear"));
    EXPECT_EQ(kOk, c.read_item(f, "after", &t));
    EXPECT_EQ("clear", t);
}

TEST_F(Items, ARecordLockIsSeenByAnotherSlaveUntilReleaseOrLogOff) {
    client a, b;
    int fa = 0, fb = 0;
    ASSERT_NO_FATAL_FAILURE(q4test::open_data_twice(*m, a, b, &fa, &fb));
    ASSERT_EQ(kOk, a.write_item(fa, "locked", "v"));
    ASSERT_EQ(kOk, a.req("43 " + std::to_string(fa) + " 2 s:locked").code);
    EXPECT_EQ(kLocked, b.read_item(fb, "locked", nullptr, 2));
    EXPECT_EQ(kLocked, b.req("43 " + std::to_string(fb) + " 2 s:locked").code);
    std::string t;
    EXPECT_EQ(kOk, b.read_item(fb, "locked", &t));   // a plain read is no lock request
    EXPECT_EQ("v", t);
    // RELEASE frees it.
    EXPECT_EQ(kOk, a.req("45 " + std::to_string(fa) + " 0 s:locked").code);
    EXPECT_EQ(kOk, b.req("43 " + std::to_string(fb) + " 2 s:locked").code);
    EXPECT_EQ(kLocked, a.read_item(fa, "locked", nullptr, 2));
    EXPECT_EQ(kOk, b.req("45 " + std::to_string(fb) + " 0 s:locked").code);
    // So does the holder's log-off.
    ASSERT_EQ(kOk, a.req("43 " + std::to_string(fa) + " 2 s:locked").code);
    EXPECT_EQ(kLocked, b.read_item(fb, "locked", nullptr, 2));
    EXPECT_EQ(0, a.finish());
    EXPECT_EQ(kOk, b.read_item(fb, "locked", nullptr, 2));
}

// FILEUNLOCK gives back the file's lock and nothing else: a slave that holds an item of the file
// (taken before the file's lock, so the older of the two) keeps it, and the file is free to another.
TEST_F(Items, AFileUnlockFreesTheFileLockAndKeepsTheItemLocks) {
    client a, b;
    int fa = 0, fb = 0;
    ASSERT_NO_FATAL_FAILURE(q4test::open_data_twice(*m, a, b, &fa, &fb));
    const std::string fas = std::to_string(fa), fbs = std::to_string(fb);
    ASSERT_EQ(kOk, a.write_item(fa, "fu1", "v"));
    ASSERT_EQ(kOk, a.read_item(fa, "fu1", nullptr, 2));
    ASSERT_EQ(kOk, a.req("20 " + fas).code);
    EXPECT_EQ(kLocked, b.req("20 " + fbs).code);
    ASSERT_EQ(kOk, a.req("21 " + fas).code);
    EXPECT_EQ(kLocked, b.read_item(fb, "fu1", nullptr, 2)) << "FILEUNLOCK gave back a's item lock";
    EXPECT_EQ(kOk, b.req("20 " + fbs).code) << "FILEUNLOCK left a's file lock";
    EXPECT_EQ(kOk, b.req("21 " + fbs).code);
    EXPECT_EQ(kOk, a.req("45 " + fas + " 0 s:fu1").code);
    EXPECT_EQ(kOk, b.read_item(fb, "fu1", nullptr, 2));
    EXPECT_EQ(kOk, b.req("45 " + fbs + " 0 s:fu1").code);
    EXPECT_EQ(0, a.finish());
    EXPECT_EQ(0, b.finish());
}

TEST_F(Items, EightSlavesCountUnderReadUpdate) {
    constexpr int kSlaves = 8, kAdds = 500;
    {
        client c;
        ASSERT_EQ(kOk, c.start(*m)) << c.log();
        const int f = c.open_file("DATA");
        ASSERT_EQ(kOk, c.write_item(f, "counter", "0"));
    }
    EXPECT_TRUE(in_parallel(*m, kSlaves, [](int, client& c) {
        const int f = c.open_file("DATA");
        if (f <= 0) return 2;
        for (int i = 0; i < kAdds; ++i) {
            std::string t;
            if (c.read_item(f, "counter", &t, 3) != kOk) return 3;
            if (c.write_item(f, "counter", std::to_string(std::atoi(t.c_str()) + 1)) != kOk) return 4;
        }
        return 0;
    }));
    client c;
    ASSERT_EQ(kOk, c.start(*m)) << c.log();
    std::string t;
    EXPECT_EQ(kOk, c.read_item(c.open_file("DATA"), "counter", &t));
    EXPECT_EQ(std::to_string(kSlaves * kAdds), t);
}

TEST_F(Items, EightSlavesWriteDistinctItemsThatAllReadBack) {
    constexpr int kSlaves = 8, kItems = 2000;
    EXPECT_TRUE(in_parallel(*m, kSlaves, [](int s, client& c) {
        const int f = c.open_file(kManyFile);
        if (f <= 0) return 2;
        for (int i = 0; i < kItems; ++i)
            if (c.write_item(f, "s" + std::to_string(s) + "." + std::to_string(i), body(40 + i % 60, s + i)) != kOk)
                return 3;
        return 0;
    }));
    client c;
    ASSERT_EQ(kOk, c.start(*m)) << c.log();
    const int f = c.open_file(kManyFile);
    int bad = 0;
    for (int s = 0; s < kSlaves; ++s)
        for (int i = 0; i < kItems; ++i) {
            std::string t;
            if (c.read_item(f, "s" + std::to_string(s) + "." + std::to_string(i), &t) != kOk ||
                t != shown(body(40 + i % 60, s + i)))
                ++bad;
        }
    EXPECT_EQ(0, bad);
}

TEST_F(Items, ASlaveKilledInItsWritesLeavesOldOrNewItemsAndNoLocks) {
    constexpr int kCount = 40;
    client setup;
    ASSERT_EQ(kOk, setup.start(*m)) << setup.log();
    const int sf = setup.open_file("DATA");
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(kOk, setup.write_item(sf, "k" + std::to_string(i), "old" + body(3000, i)));
    setup.finish();

    client w;
    ASSERT_EQ(kOk, w.start(*m)) << w.log();
    const int f = w.open_file("DATA");
    ASSERT_GT(f, 0);
    // The writer keeps each item locked while it writes (READU, WRITEU), then kills itself mid-way.
    const pid_t slave = w.slave();
    ASSERT_GT(slave, 0);
    for (int i = 0; i < kCount / 2; ++i) {
        const std::string id = "k" + std::to_string(i);
        ASSERT_EQ(kOk, w.read_item(f, id, nullptr, 3));
        ASSERT_EQ(kOk, w.write_item(f, id, "new" + body(3000, i), 5));
    }
    // One more write request in flight as the slave dies.
    const std::string l = "61 " + std::to_string(f) + " 5 s:k" + std::to_string(kCount / 2) + " \"new" +
                          shown(body(3000, kCount / 2)) + "\"";
    kill(slave, SIGKILL);
    w.req(l);
    w.finish();

    client r;
    ASSERT_EQ(kOk, r.start(*m)) << r.log();
    const int rf = r.open_file("DATA");
    for (int i = 0; i < kCount; ++i) {
        const std::string id = "k" + std::to_string(i);
        std::string t;
        // The dead slave's locks are gone: each item can be locked at once.
        ASSERT_EQ(kOk, r.read_item(rf, id, &t, 2)) << id;
        EXPECT_TRUE(t == shown("old" + body(3000, i)) || t == shown("new" + body(3000, i))) << id;
        if (i < kCount / 2) {
            EXPECT_TRUE(shown("new" + body(3000, i)) == t) << id;
        }
        r.req("45 " + std::to_string(rf) + " 0 s:" + id);
    }
}

// Tests that stop, damage or fill a machine of their own.
class OwnMachine : public ::testing::Test {
protected:
    booted_machine m;
};

TEST_F(OwnMachine, ACleanStopAndANewBootKeepEveryItem) {
    ASSERT_TRUE(m.make());
    ASSERT_TRUE(m.start());
    {
        client c;
        ASSERT_EQ(kOk, c.start(m)) << c.log();
        const int f = c.open_file("DATA");
        for (int i = 0; i < 200; ++i) ASSERT_EQ(kOk, c.write_item(f, "keep" + std::to_string(i), body(10 + i * 37, i)));
        ASSERT_EQ(kOk, c.write_item(f, "big", body(200 * 1024, 7)));
    }
    ASSERT_TRUE(m.stop());
    ASSERT_TRUE(m.start());
    client c;
    ASSERT_EQ(kOk, c.start(m)) << c.log();
    const int f = c.open_file("DATA");
    for (int i = 0; i < 200; ++i) {
        std::string t;
        EXPECT_EQ(kOk, c.read_item(f, "keep" + std::to_string(i), &t));
        EXPECT_TRUE(shown(body(10 + i * 37, i)) == t) << i;
    }
    std::string t;
    EXPECT_EQ(kOk, c.read_item(f, "big", &t));
    EXPECT_TRUE(shown(body(200 * 1024, 7)) == t) << t.size();
}

// The disk file of the machine (the one file q4mkmachine writes with that suffix).
std::string disk_of(const booted_machine& m) { return m.dir + "disk0.dsk"; }

TEST_F(OwnMachine, ADamagedGroupFrameGivesAClearErrorAndNoCrash) {
    ASSERT_TRUE(m.make());
    ASSERT_TRUE(m.start());
    {
        client c;
        ASSERT_EQ(kOk, c.start(m)) << c.log();
        ASSERT_EQ(kOk, c.write_item(c.open_file("DATA"), "DAMAGEDITEM", "text of the damaged item"));
        ASSERT_EQ(kOk, c.write_item(c.open_file("BP"), "whole", "text"));
    }
    ASSERT_TRUE(m.stop());
    // The slot's count (bytes 4 and 5 of its header, before the id) becomes too short to be a slot.
    int fd = open(disk_of(m).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct stat st {};
    fstat(fd, &st);
    std::string disk(size_t(st.st_size), '\0');
    ASSERT_EQ(ssize_t(disk.size()), pread(fd, disk.data(), disk.size(), 0));
    const size_t at = disk.find("DAMAGEDITEM\xFE");
    ASSERT_NE(std::string::npos, at);
    const unsigned char short_count[2] = {3, 0};
    ASSERT_EQ(2, pwrite(fd, short_count, 2, off_t(at - 4)));
    close(fd);
    ASSERT_TRUE(m.start());
    client c;
    ASSERT_EQ(kOk, c.start(m)) << c.log();
    std::string t;
    EXPECT_EQ(kItemFailed, c.read_item(c.open_file("DATA"), "DAMAGEDITEM", &t));
    EXPECT_EQ("", t);
    // The slave goes on serving; other files are whole.
    EXPECT_EQ(kOk, c.read_item(c.open_file("BP"), "whole", &t));
    EXPECT_EQ("text", t);
    EXPECT_EQ(0, c.finish()) << c.log();
}

TEST_F(OwnMachine, AFullDiskRefusesTheWriteAndChangesNothing) {
    ASSERT_TRUE(m.make(12, 1600));
    ASSERT_TRUE(m.start());
    client c;
    ASSERT_EQ(kOk, c.start(m)) << c.log();
    const int f = c.open_file("DATA");
    ASSERT_GT(f, 0);
    int n = 0, rc = kOk;
    for (; n < 2000 && (rc = c.write_item(f, "fill" + std::to_string(n), body(8000, n))) == kOk; ++n) {
    }
    ASSERT_EQ(kItemFailed, rc) << n;
    ASSERT_GT(n, 0);
    // The refused item is not there; a refused rewrite of an existing item keeps its old text.
    EXPECT_EQ(kNoItem, c.read_item(f, "fill" + std::to_string(n)));
    EXPECT_EQ(kItemFailed, c.write_item(f, "fill0", body(100000, 99)));
    for (int i = 0; i < n; ++i) {
        std::string t;
        EXPECT_EQ(kOk, c.read_item(f, "fill" + std::to_string(i), &t));
        EXPECT_TRUE(shown(body(8000, i)) == t) << i;
    }
    // The refusal says why: a line in the error log, and SQL's message names the full disk.
    std::ifstream log(m.dir + "yx.log", std::ios::binary);
    const std::string logged((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(std::string::npos, logged.find("The disk has no free frame")) << "nothing in the error log";
    std::string said;
    for (const std::string& l : q4test::execute(c, "SQL CREATE TABLE full19 (id INT NOT NULL PRIMARY KEY, v VARCHAR(8))").out)
        said += l + "\n";
    EXPECT_NE(std::string::npos, said.find("Refused by the database: the disk has no free frame")) << said;
    // Room again once an item goes.
    EXPECT_EQ(kOk, c.req("14 " + std::to_string(f) + " 0 s:fill1").code);
    EXPECT_EQ(kOk, c.write_item(f, "small", "fits"));
}

}  // namespace
