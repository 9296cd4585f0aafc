// Transactions between sessions: two clients through q4api_slave on one booted machine. The items a
// transaction writes or deletes stay locked by it until its commit or rollback, so another session's
// write waits for the end and a rollback never takes back another session's write; a wait for an
// item lock that closes a cycle is refused on one side, whatever the waits are for (a write, a
// delete, a locking read); a clear inside a transaction is refused; a log-off rolls back; an SQL
// text run inside a client's transaction leaves its writes to the client's commit or rollback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/request_codes.h"
#include "common/machine/two_sessions.h"
#include "execute_stream.h"
#include "q4/buffer.h"
#include "q4/daemon_cb.h"
#include "q4/hwswap.h"
#include "q4/mcb.h"
#include "q4/pib.h"
#include "vmhost/vmhost.h"

using q4test::client;
using q4test::execute;
using q4test::reply;

namespace {

using namespace q4test::codes;

// Lock flags of the item requests: a read's 2 reports the lock held elsewhere, 3 waits for it; a
// write's 5 keeps the item locked.
constexpr int kLockReport = 2, kLockWait = 3, kWriteKeep = 5;

// How long a killed slave may take to end on a loaded machine: a stop's allowance in the tests.
constexpr int kReapSeconds = 120;

using clock_type = std::chrono::steady_clock;
double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

class Transactions : public q4test::two_sessions<Transactions> {
protected:
    std::string text_of(client& c, int f, const std::string& id) {
        std::string t;
        return c.read_item(f, id, &t) == kOk ? t : "<none>";
    }
    std::string write_req(int f, const std::string& id, const std::string& t, int lock = 0) {
        return "61 " + std::to_string(f) + " " + std::to_string(lock) + " s:" + id + " \"" + t + "\"";
    }
    void start_on_data(client& c, int* f) {
        ASSERT_EQ(kOk, c.start(*m)) << c.log();
        *f = c.open_file("DATA");
        ASSERT_GT(*f, 0);
    }
    // x's slave killed in its transaction, then the machine stopped and started when `restart`;
    // *fr: DATA opened by the client that meets what was put back (*r: b, or y logged on after the
    // start).
    void kill_and_reopen(client& x, client& y, bool restart, client** r, int* fr) {
        ASSERT_TRUE(x.kill_slave(kReapSeconds)) << "the killed slave did not end";
        if (restart) {
            b.finish();
            ASSERT_TRUE(m->stop());
            ASSERT_TRUE(m->start());
            ASSERT_EQ(kOk, y.start(*m)) << y.log();
        }
        *r = restart ? &y : &b;
        *fr = (*r)->open_file("DATA");
        ASSERT_GT(*fr, 0);
    }
};

// A request sent now and answered later, collected on a thread of its own.
struct pending {
    explicit pending(client& c) : c(c) {}
    // Sends the request and starts waiting for its answer; false when the client is gone.
    bool send(const std::string& request) {
        if (!c.send(request)) return false;
        start();
        return true;
    }
    // Whether the request is still unanswered a moment after it was sent (it waits).
    bool waits() {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return !done;
    }
    void start() {
        t0 = clock_type::now();
        th = std::thread([this] {
            r = c.collect();
            secs = seconds_since(t0);
            done = true;
        });
    }
    void join() {
        if (th.joinable()) th.join();
    }
    // A request still unanswered when the test gives up (it failed) ends with its slave, so that the
    // test ends and its machine is stopped.
    ~pending() {
        if (th.joinable() && !done) {
            const pid_t s = c.slave();
            if (s > 0) kill(s, SIGKILL);
        }
        join();
    }
    client& c;
    reply r;
    std::thread th;
    clock_type::time_point t0;
    double secs = 0;
    std::atomic<bool> done{false};
};

// Waits until one of the two has its answer (or the limit passes).
bool first_done(const pending& x, const pending& y, double limit) {
    const auto t0 = clock_type::now();
    while (!x.done && !y.done && seconds_since(t0) < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return x.done || y.done;
}

// The longest of a few plain answers of c (reads of an item that does not exist): what the host's
// load adds at this moment to any answer of the session, a wait's end or refusal included.
double slowest_round_trip(client& c, int f) {
    double worst = 0;
    for (int i = 0; i < 5; ++i) {
        const auto t0 = clock_type::now();
        c.read_item(f, "no such item");
        worst = std::max(worst, seconds_since(t0));
    }
    return worst;
}

}  // namespace

// The two ways a rollback used to take back another session's write: b's write of an item a's open
// transaction changed waits for a's end and stands after a's rollback; b cannot lock such an item
// while a's transaction holds it, and once a has rolled back b's lock and write stand.
TEST_F(Transactions, ARollbackLeavesAnotherSessionsWrites) {
    ASSERT_EQ(kOk, a.write_item(fa, "x0", "base"));
    ASSERT_EQ(kOk, a.req(kBegin).code);
    ASSERT_EQ(kOk, a.write_item(fa, "x0", "A-uncommitted"));
    // A plain read takes no lock and sees the latest text written.
    EXPECT_EQ("A-uncommitted", text_of(b, fb, "x0"));
    pending bw(b);
    ASSERT_TRUE(bw.send(write_req(fb, "x0", "B-committed")));
    EXPECT_TRUE(bw.waits()) << "b's write did not wait for a's transaction";
    EXPECT_EQ(kOk, a.req(kRollback).code);
    bw.join();
    EXPECT_EQ(kOk, bw.r.code);
    EXPECT_EQ("B-committed", text_of(b, fb, "x0"));
    EXPECT_EQ("B-committed", text_of(a, fa, "x0"));

    ASSERT_EQ(kOk, a.write_item(fa, "x1", "base1"));
    ASSERT_EQ(kOk, a.req(kBegin).code);
    ASSERT_EQ(kOk, a.write_item(fa, "x1", "A1"));
    EXPECT_EQ(kLocked, b.read_item(fb, "x1", nullptr, kLockReport));
    pending bl(b);
    ASSERT_TRUE(bl.send("37 " + std::to_string(fb) + " " + std::to_string(kLockWait) + " s:x1"));
    EXPECT_TRUE(bl.waits()) << "b's lock did not wait for a's transaction";
    EXPECT_EQ(kOk, a.req(kRollback).code);
    bl.join();
    ASSERT_EQ(kOk, bl.r.code);
    ASSERT_GE(bl.r.v.size(), 2u);
    EXPECT_EQ("base1", bl.r.v[1]);
    EXPECT_EQ(kOk, b.write_item(fb, "x1", "B1", kWriteKeep));
    EXPECT_EQ("B1", text_of(a, fa, "x1"));
    EXPECT_EQ(kLocked, a.read_item(fa, "x1", nullptr, kLockReport)) << "b's lock was kept";
    EXPECT_EQ(kOk, b.req("45 " + std::to_string(fb) + " 0 s:x1").code);
}

// A transaction over many items puts every one back: changed, new and deleted ones alike.
TEST_F(Transactions, ARollbackOverManyItemsPutsEachBack) {
    constexpr int kItems = 600;
    for (int i = 0; i < kItems; i += 3) ASSERT_EQ(kOk, a.write_item(fa, "m" + std::to_string(i), "old"));
    ASSERT_EQ(kOk, a.req(kBegin).code);
    for (int i = 0; i < kItems; ++i) {
        const std::string id = "m" + std::to_string(i);
        if (i % 6 == 3) ASSERT_EQ(kOk, a.req("14 " + std::to_string(fa) + " 3 s:" + id).code) << id;
        else ASSERT_EQ(kOk, a.write_item(fa, id, "new" + std::to_string(i))) << id;
    }
    EXPECT_EQ(kLocked, b.read_item(fb, "m" + std::to_string(kItems - 1), nullptr, kLockReport));
    EXPECT_EQ(kOk, a.req(kRollback).code);
    for (int i = 0; i < kItems; ++i) {
        std::string t;
        const int rc = b.read_item(fb, "m" + std::to_string(i), &t);
        if (i % 3 == 0) EXPECT_TRUE(rc == kOk && t == "old") << i << ": " << t;
        else EXPECT_EQ(kNoItem, rc) << i;
    }
    // Free again: the lock is b's now, and the item is gone.
    EXPECT_EQ(kNoItem, b.read_item(fb, "m" + std::to_string(kItems - 1), nullptr, kLockReport));
    EXPECT_EQ(kOk, b.req("45 " + std::to_string(fb) + " 1").code);
}

// Before-images past the first megabyte of the line's file (the part the process keeps mapped moves
// on) are put back as well as the first ones, each with its own text.
TEST_F(Transactions, ARollbackPutsBackImagesFromTheWholeFile) {
    constexpr int kItems = 400;
    auto old_text = [](int i) { return std::string(6000, char('a' + i % 26)) + std::to_string(i); };
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(kOk, a.write_item(fa, "w" + std::to_string(i), old_text(i)));
    ASSERT_EQ(kOk, a.req(kBegin).code);
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(kOk, a.write_item(fa, "w" + std::to_string(i), "new")) << i;
    EXPECT_EQ(kOk, a.req(kRollback).code);
    for (int i = 0; i < kItems; ++i) {
        std::string t;
        ASSERT_EQ(kOk, b.read_item(fb, "w" + std::to_string(i), &t)) << i;
        EXPECT_TRUE(t == old_text(i)) << i << ": " << t.size();
    }
}

// A locking read and a delete wait for the transaction too, and the commit lets them go on with
// the committed text. Inside its own transaction a session reads, locks and releases its items
// freely, and a RELEASE does not let another session in before the commit.
TEST_F(Transactions, ACommitLetsTheWaitersGoOnWithTheCommittedText) {
    ASSERT_EQ(kOk, a.req(kBegin).code);
    ASSERT_EQ(kOk, a.write_item(fa, "c0", "A-c0"));
    ASSERT_EQ(kOk, a.write_item(fa, "c1", "A-c1"));
    std::string t;
    EXPECT_EQ(kOk, a.read_item(fa, "c0", &t, kLockReport));
    EXPECT_EQ("A-c0", t);
    EXPECT_EQ(kOk, a.req("45 " + std::to_string(fa) + " 0 s:c0").code);
    EXPECT_EQ(kLocked, b.read_item(fb, "c0", nullptr, kLockReport)) << "a RELEASE let the item go";

    pending br(b);
    ASSERT_TRUE(br.send("37 " + std::to_string(fb) + " " + std::to_string(kLockWait) + " s:c0"));
    EXPECT_TRUE(br.waits()) << "b's locking read did not wait";
    EXPECT_EQ(kOk, a.req(kCommit).code);
    br.join();
    ASSERT_EQ(kOk, br.r.code);
    ASSERT_GE(br.r.v.size(), 2u);
    EXPECT_EQ("A-c0", br.r.v[1]);
    EXPECT_EQ(kOk, b.req("45 " + std::to_string(fb) + " 0 s:c0").code);
    // Nothing of the committed transaction is held or undone any more.
    EXPECT_EQ(kOk, b.req("14 " + std::to_string(fb) + " 0 s:c1").code);
    EXPECT_EQ(kOk, a.req(kRollback).code);
    EXPECT_EQ(kNoItem, a.read_item(fa, "c1"));
}

// Two sessions each waiting for an item the other holds: one of them is refused at once (30002), the
// other goes on once the refused side lets its item go; whether the waits are two writes, a write
// and a locking read, or a delete and a write. A wait that closes no cycle is never refused, so the
// refusal is the cycle's; "at once" is what the waiters' own check gives (it looks every 50 ms):
// within a second and a half, and on a loaded host as much later as ten of the sessions' slowest
// plain answers measured just before the waits and just after the refusal.
TEST_F(Transactions, EveryWaitIsInTheDeadlockCheck) {
    struct wait_case {
        const char* name;
        bool in_transactions;   // each side holds its item by a transaction's write, not by a lock
        const char* a_wait;     // what a sends for b's item ("%" the file number)
        const char* b_wait;
        int b_refused;          // b's answer when b is the side refused (a's is 30002)
    };
    const wait_case cases[] = {
        {"write/write", false, "61 % 0 s:dy \"a\"", "61 % 0 s:dx \"b\"", kLocked},
        {"write/read", false, "61 % 0 s:dy \"a\"", "37 % 3 s:dx", kLocked},
        // a delete whose lock could not be taken answers that the item operation failed
        {"read/delete", false, "37 % 3 s:dy", "14 % 3 s:dx", kItemFailed},
        {"transactions' writes", true, "61 % 0 s:dy \"a\"", "61 % 0 s:dx \"b\"", kLocked},
    };
    auto with_file = [](const char* r, int f) {
        std::string s = r;
        s.replace(s.find('%'), 1, std::to_string(f));
        return s;
    };
    for (const wait_case& w : cases) {
        SCOPED_TRACE(w.name);
        ASSERT_EQ(kOk, a.write_item(fa, "dx", "x"));
        ASSERT_EQ(kOk, a.write_item(fa, "dy", "y"));
        if (w.in_transactions) {
            ASSERT_EQ(kOk, a.req(kBegin).code);
            ASSERT_EQ(kOk, b.req(kBegin).code);
            ASSERT_EQ(kOk, a.write_item(fa, "dx", "ax"));
            ASSERT_EQ(kOk, b.write_item(fb, "dy", "by"));
        } else {
            ASSERT_EQ(kOk, a.read_item(fa, "dx", nullptr, kLockWait));
            ASSERT_EQ(kOk, b.read_item(fb, "dy", nullptr, kLockWait));
        }
        const double slow_before = std::max(slowest_round_trip(a, fa), slowest_round_trip(b, fb));
        pending pa(a), pb(b);
        ASSERT_TRUE(pa.send(with_file(w.a_wait, fa)));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(pb.send(with_file(w.b_wait, fb)));
        ASSERT_TRUE(first_done(pa, pb, 60.0)) << "both sessions still wait";
        pending& loser = pa.done ? pa : pb;
        pending& winner = pa.done ? pb : pa;
        client& lc = pa.done ? a : b;
        client& wc = pa.done ? b : a;
        loser.join();
        EXPECT_EQ(&lc == &a ? kLocked : w.b_refused, loser.r.code);
        // the host's load during the waits as well as before them
        const double slow = std::max(slow_before, slowest_round_trip(lc, &lc == &a ? fa : fb));
        EXPECT_LT(loser.secs, 1.5 + 10 * slow) << "the slowest plain answer took " << slow << " s";
        std::printf("%s: refused after %.3f s, the slowest plain answer %.3f s\n", w.name, loser.secs, slow);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(winner.done) << "both sides were refused";
        // The refused side gives its item up (a rollback, or a release of its locks).
        const std::string release_all = "45 " + std::to_string(&lc == &a ? fa : fb) + " 1";
        EXPECT_EQ(kOk, lc.req(w.in_transactions ? kRollback : release_all.c_str()).code);
        winner.join();
        EXPECT_EQ(kOk, winner.r.code);
        if (w.in_transactions) EXPECT_EQ(kOk, wc.req(kCommit).code);
        a.req("45 " + std::to_string(fa) + " 1");
        b.req("45 " + std::to_string(fb) + " 1");
    }
}

// A clear inside a transaction is refused and changes nothing, as a client's call and as a command;
// after the commit it clears.
TEST_F(Transactions, AClearInsideATransactionIsRefused) {
    const int f = a.open_file("LISTS");
    ASSERT_GT(f, 0);
    ASSERT_EQ(kOk, a.write_item(f, "kept", "k"));
    ASSERT_EQ(kOk, a.req(kBegin).code);
    EXPECT_EQ(kItemFailed, a.req("3 " + std::to_string(f)).code);
    const q4test::stream s = execute(a, "CLEAR-FILE LISTS");
    std::string said;
    for (const std::string& l : s.out) said += l + "\n";
    EXPECT_NE(std::string::npos, said.find("refused inside a transaction")) << said;
    EXPECT_EQ("k", text_of(a, f, "kept"));
    EXPECT_EQ(kOk, a.req(kCommit).code);
    EXPECT_EQ(kOk, a.req("3 " + std::to_string(f)).code);
    EXPECT_EQ(kNoItem, a.read_item(f, "kept"));
}

// Another session's clear or deletion of a file in which a transaction holds locks (its items', or
// the whole file's once an UPDATE of many rows took it) is refused, whatever asks for it: CLEAR-FILE,
// DELETE-FILE, SQL's DROP TABLE, the client's CLEARFILE. The transaction's rollback then finds the
// file as it left it, and once it has ended the clear goes through.
TEST_F(Transactions, AnotherSessionsClearOfATransactionsFileIsRefused) {
    auto said = [](client& c, const std::string& command) {
        const q4test::stream s = execute(c, command);
        std::string o;
        for (const std::string& l : s.out) o += l + "\n";
        return o;
    };
    ASSERT_NE(std::string::npos, said(a, "SQL CREATE TABLE clr48 (id int not null primary key, v int)").find("SQL500"));
    constexpr int kRows = 100;   // above the 64 rows after which an UPDATE locks the file whole
    const int ta = a.open_file("clr48"), tb = b.open_file("clr48");
    ASSERT_GT(ta, 0);
    ASSERT_GT(tb, 0);
    for (int i = 1; i <= kRows; ++i) ASSERT_EQ(kOk, a.write_item(ta, std::to_string(i), std::to_string(i)));
    for (const bool whole : {false, true}) {
        SCOPED_TRACE(whole ? "the file locked whole" : "items locked");
        ASSERT_EQ(kOk, a.req(kBegin).code);
        if (whole) {
            said(a, "SQL UPDATE clr48 SET v = v + 1000");
            ASSERT_EQ(kLocked, b.read_item(tb, std::to_string(kRows), nullptr, kLockReport));
        } else {
            for (int i = 1; i <= 5; ++i) ASSERT_EQ(kOk, a.write_item(ta, std::to_string(i), "uncommitted"));
            ASSERT_EQ(kOk, a.write_item(ta, "new", "uncommitted"));
        }
        EXPECT_NE(std::string::npos, said(b, "CLEAR-FILE clr48").find("locked by another process"));
        EXPECT_NE(std::string::npos, said(b, "DELETE-FILE clr48").find("locked by another process"));
        EXPECT_NE(std::string::npos, said(b, "SQL DROP TABLE clr48").find("475"));
        EXPECT_EQ(kLocked, b.req("3 " + std::to_string(tb)).code);
        EXPECT_EQ(kOk, a.req(kRollback).code);
        int wrong = 0;
        for (int i = 1; i <= kRows; ++i) wrong += text_of(b, tb, std::to_string(i)) != std::to_string(i);
        EXPECT_EQ(0, wrong) << "rows not as before the transaction";
        EXPECT_EQ(kNoItem, b.read_item(tb, "new"));
    }
    EXPECT_NE(std::string::npos, said(b, "CLEAR-FILE clr48").find("cleared"));
    EXPECT_EQ(kNoItem, b.read_item(tb, "1"));
    said(a, "SQL DROP TABLE clr48");
}

// A session that logs off (or whose client goes) with its transaction open has it rolled back, and
// its items are free for the others at once.
TEST_F(Transactions, ALogOffRollsTheOpenTransactionBack) {
    ASSERT_EQ(kOk, a.write_item(fa, "lo", "base"));
    ASSERT_EQ(kOk, a.req(kBegin).code);
    ASSERT_EQ(kOk, a.write_item(fa, "lo", "uncommitted"));
    ASSERT_EQ(kOk, a.write_item(fa, "lo-new", "uncommitted"));
    EXPECT_EQ(0, a.finish());
    EXPECT_EQ("base", text_of(b, fb, "lo"));
    EXPECT_EQ(kNoItem, b.read_item(fb, "lo-new"));
    EXPECT_EQ(kOk, b.read_item(fb, "lo", nullptr, kLockReport));
}

// A session killed outright (SIGKILL) in the middle of its transaction leaves nothing of it: its
// changed items stay locked until the machine has put them back from the line's file (here as soon as
// b's locking read meets the gone holder), and a machine stopped before that puts them back at its
// next start. Each kind of change: a write, a delete, a new item, a large item kept only in the file.
TEST_F(Transactions, AKilledSessionsTransactionIsPutBack) {
    const std::string big(200 * 1024, 'b'), big2(200 * 1024, 'B');
    a.finish();   // the machine is stopped with no session of the fixture's on it
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "put back by the next start" : "put back in the running machine");
        client x, y;
        int fx = 0;
        ASSERT_NO_FATAL_FAILURE(start_on_data(x, &fx));
        ASSERT_EQ(kOk, x.write_item(fx, "k0", "base0"));
        ASSERT_EQ(kOk, x.write_item(fx, "k1", "base1"));
        x.req("14 " + std::to_string(fx) + " 0 s:k2");
        ASSERT_EQ(kOk, x.write_item(fx, "k3", big));
        ASSERT_EQ(kOk, x.req(kBegin).code);
        ASSERT_EQ(kOk, x.write_item(fx, "k0", "X0"));
        ASSERT_EQ(kOk, x.write_item(fx, "k0", "X0 again"));
        ASSERT_EQ(kOk, x.req("14 " + std::to_string(fx) + " 0 s:k1").code);
        ASSERT_EQ(kOk, x.write_item(fx, "k2", "X2"));
        ASSERT_EQ(kOk, x.write_item(fx, "k3", big2));
        client* rp = nullptr;
        int fr = 0;
        ASSERT_NO_FATAL_FAILURE(kill_and_reopen(x, y, restart, &rp, &fr));
        client& r = *rp;
        std::string t;
        EXPECT_EQ(kOk, r.read_item(fr, "k0", &t, kLockReport));
        EXPECT_EQ("base0", t);
        EXPECT_EQ("base1", text_of(r, fr, "k1"));
        EXPECT_EQ(kNoItem, r.read_item(fr, "k2"));
        ASSERT_EQ(kOk, r.read_item(fr, "k3", &t));
        EXPECT_TRUE(t == big) << t.size();
        for (const char* id : {"k0", "k1", "k2", "k3"}) {
            EXPECT_EQ(std::string(id) == "k2" ? kNoItem : kOk, r.read_item(fr, id, nullptr, kLockReport)) << id;
            EXPECT_EQ(kOk, r.write_item(fr, id, std::string("after ") + id)) << id;
        }
        EXPECT_EQ("after k1", text_of(r, fr, "k1"));
    }
}

// The line's file is kept and emptied by its head between a session's transactions: a killed
// session's last transaction is put back alone, and the records an earlier, committed one left
// further on in the file are never taken for its (here the committed one kept more images than the
// last one wrote over), whether the running machine or the next start puts it back.
TEST_F(Transactions, AKilledSessionsEarlierCommittedTransactionsStayCommitted) {
    a.finish();
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "put back by the next start" : "put back in the running machine");
        client x, y;
        int fx = 0;
        ASSERT_NO_FATAL_FAILURE(start_on_data(x, &fx));
        const char* const ids[] = {"c0", "c1", "c2", "c3"};
        for (const char* id : ids) ASSERT_EQ(kOk, x.write_item(fx, id, "base"));
        for (int round = 0; round < 2; ++round) {
            ASSERT_EQ(kOk, x.req(kBegin).code);
            for (const char* id : ids) ASSERT_EQ(kOk, x.write_item(fx, id, "committed " + std::to_string(round)));
            ASSERT_EQ(kOk, x.req(kCommit).code);
        }
        ASSERT_EQ(kOk, x.req(kBegin).code);
        ASSERT_EQ(kOk, x.write_item(fx, "c0", "uncommitted"));
        client* rp = nullptr;
        int fr = 0;
        ASSERT_NO_FATAL_FAILURE(kill_and_reopen(x, y, restart, &rp, &fr));
        std::string t;
        EXPECT_EQ(kOk, rp->read_item(fr, "c0", &t, kLockReport));
        EXPECT_EQ("committed 1", t);
        for (const char* id : ids) EXPECT_EQ("committed 1", text_of(*rp, fr, id)) << id;
        EXPECT_EQ(kOk, rp->write_item(fr, "c0", "committed 1"));   // the lock given back
    }
}

// Sessions killed in their transactions on every line of a machine do not keep log-ons out: a
// log-on takes a line kept for such a transaction, puts it back first, and the others with it.
TEST(TransactionLines, SessionsKilledInTransactionsOnEveryLineLeaveTheLinesToLogOns) {
    q4test::booted_machine mm;
    ASSERT_TRUE(mm.make(3) && mm.start()) << "the machine did not boot";
    int lines = 0;
    {
        // As many sessions as the machine has lines (the next log-on is refused), each in a
        // transaction that changed an item.
        client c[8];
        for (client& k : c) {
            if (k.start(mm) != kOk) break;
            const int f = k.open_file("DATA");
            ASSERT_GT(f, 0);
            const std::string id = "line" + std::to_string(lines++);
            ASSERT_EQ(kOk, k.write_item(f, id, "base"));
            ASSERT_EQ(kOk, k.req(kBegin).code);
            ASSERT_EQ(kOk, k.write_item(f, id, "uncommitted"));
        }
        ASSERT_GE(lines, 2);
        ASSERT_LT(lines, 8) << "every log-on was taken";
        for (int i = 0; i < lines; ++i) {
            ASSERT_EQ(0, c[i].signal_slave(SIGKILL));
            c[i].finish();
        }
    }
    client d, e;
    ASSERT_EQ(kOk, d.start(mm)) << "no line for a log-on: " << d.log();
    ASSERT_EQ(kOk, e.start(mm)) << "the second kept line was not freed: " << e.log();
    const int f = d.open_file("DATA");
    ASSERT_GT(f, 0);
    for (int i = 0; i < lines; ++i) {
        const std::string id = "line" + std::to_string(i);
        std::string t;
        EXPECT_EQ(kOk, d.read_item(f, id, &t));
        EXPECT_EQ("base", t) << id;
        EXPECT_EQ(kOk, d.write_item(f, id, "after", kWriteKeep)) << id;
    }
    EXPECT_EQ(0, d.finish());
    EXPECT_EQ(0, e.finish());
    EXPECT_TRUE(mm.stop());
}

// What a test sees of the lines of a running machine from outside, without a log-on (which would put
// a kept line back itself): each line's pid word, the machine's count of kept lines and the sum of
// its buffers' use counts.
struct lines_view {
    std::vector<int32_t> pid;
    std::vector<uint16_t> waits_for;   // the line + 1 whose lock each line waits for, 0 none
    uint32_t kept = 0;
    uint64_t use_sum = 0;
    bool seen = false;
};

lines_view look_at_lines(const q4test::booted_machine& m) {
    lines_view v;
    const int gid = shmget(key_t(uint32_t(m.key) | VM_KEY_GLOBAL), 0, 0);
    void* g = gid >= 0 ? shmat(gid, nullptr, SHM_RDONLY) : reinterpret_cast<void*>(-1);
    if (g == reinterpret_cast<void*>(-1)) return v;
    const MCB* mc = static_cast<const MCB*>(g);
    v.kept = __atomic_load_n(&mc->tx_kept, __ATOMIC_SEQ_CST);
    const uint64_t table = mc->pib_table, n = mc->nlines;
    const int bid = shmget(key_t(m.key), 0, 0);
    void* b = bid >= 0 ? shmat(bid, nullptr, SHM_RDONLY) : reinterpret_cast<void*>(-1);
    if (b != reinterpret_cast<void*>(-1)) {
        const PIB* p = reinterpret_cast<const PIB*>(static_cast<const char*>(b) + (table - VM_BUFFER_ADDR));
        for (uint64_t i = 0; i < n; i++) {
            v.pid.push_back(__atomic_load_n(&p[i].pid, __ATOMIC_SEQ_CST));
            v.waits_for.push_back(__atomic_load_n(&p[i].waits_for, __ATOMIC_SEQ_CST));
        }
        shmid_ds ds{};
        const uint64_t nh = q4::get_hw(&mc->nheaders);
        v.seen = shmctl(bid, IPC_STAT, &ds) == 0 && mc->headers >= VM_BUFFER_ADDR &&
                 mc->headers - VM_BUFFER_ADDR + nh * sizeof(buffer_header) <= ds.shm_segsz;
        const auto* h = reinterpret_cast<const buffer_header*>(static_cast<const char*>(b) + (mc->headers - VM_BUFFER_ADDR));
        const auto* ledger = reinterpret_cast<const uint16_t*>(static_cast<const char*>(b) + (mc->use_ledger - VM_BUFFER_ADDR));
        v.seen = v.seen && mc->use_ledger >= VM_BUFFER_ADDR &&
                 mc->use_ledger - VM_BUFFER_ADDR + nh * mc->npibs * sizeof(uint16_t) <= ds.shm_segsz;
        for (uint64_t i = 0; v.seen && i < nh; i++) v.use_sum += q4::buffer_use(&h[i], ledger + i * mc->npibs, mc->npibs);
        shmdt(b);
    }
    shmdt(g);
    return v;
}

// A session killed in its transaction on an otherwise idle machine: no log-on, no request comes to
// put the transaction back, so the signaler's rounds do. The first round after the kill finds the
// line gone and keeps it for the transaction; the same round puts it back. Watched from outside (the
// line's pid word free, no line kept, every buffer's use count given back, the helper's too), then
// read by a session started only after.
TEST(TransactionLines, AKilledSessionsTransactionIsPutBackOnAnIdleMachine) {
    q4test::booted_machine mm;
    ASSERT_TRUE(mm.make(3) && mm.start()) << "the machine did not boot";
    const lines_view idle = look_at_lines(mm);
    ASSERT_TRUE(idle.seen);
    int line = -1;
    {
        client x;
        ASSERT_EQ(kOk, x.start(mm)) << x.log();
        const int f = x.open_file("DATA");
        ASSERT_GT(f, 0);
        ASSERT_EQ(kOk, x.write_item(f, "idle", "base"));
        ASSERT_EQ(kOk, x.req(kBegin).code);
        ASSERT_EQ(kOk, x.write_item(f, "idle", "uncommitted"));
        ASSERT_EQ(kOk, x.write_item(f, "idle-new", "uncommitted"));
        const lines_view before = look_at_lines(mm);
        ASSERT_TRUE(before.seen);
        for (size_t i = 0; i < before.pid.size(); i++)
            if (before.pid[i] == x.slave()) line = int(i);
        ASSERT_GE(line, 0) << "no line holds the session's pid";
        ASSERT_TRUE(x.kill_slave(kReapSeconds)) << "the killed slave did not end";
    }
    // Two rounds (the kill may fall just after one), a third for a loaded machine, and the putting
    // back itself, which writes two items.
    const double limit = 3.0 * q4::kSignalerRoundSeconds + 2.0;
    const auto t0 = clock_type::now();
    lines_view now;
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        now = look_at_lines(mm);
    } while (now.seen && (now.pid[size_t(line)] != 0 || now.kept != 0) && seconds_since(t0) < limit);
    ASSERT_TRUE(now.seen);
    EXPECT_EQ(0, now.pid[size_t(line)]) << "the line is still held (-1: kept for the transaction) after "
                                        << seconds_since(t0) << " s";
    EXPECT_EQ(0u, now.kept) << "lines kept for transactions";
    EXPECT_EQ(idle.use_sum, now.use_sum) << "use counts the putting back left behind";
    client y;
    ASSERT_EQ(kOk, y.start(mm)) << y.log();
    const int f = y.open_file("DATA");
    ASSERT_GT(f, 0);
    std::string t;
    EXPECT_EQ(kOk, y.read_item(f, "idle", &t, kLockReport)) << "the item is still locked";
    EXPECT_EQ("base", t);
    EXPECT_EQ(kNoItem, y.read_item(f, "idle-new"));
    EXPECT_EQ(0, y.finish());
    EXPECT_TRUE(mm.stop());
}

// The line of the process pid in v; -1 when none holds it.
int line_of(const lines_view& v, pid_t pid) {
    for (size_t i = 0; i < v.pid.size(); i++)
        if (v.pid[i] == pid) return int(i);
    return -1;
}

// Marks a line's transaction as being put back by process `by` (PIB tx_pid minus its pid), as a
// log-on or the signaler's helper does when it takes the line over; false when the machine's
// memory could not be reached.
bool mark_put_back_by(const q4test::booted_machine& m, int line, pid_t by) {
    const int gid = shmget(key_t(uint32_t(m.key) | VM_KEY_GLOBAL), 0, 0);
    void* g = gid >= 0 ? shmat(gid, nullptr, SHM_RDONLY) : reinterpret_cast<void*>(-1);
    if (g == reinterpret_cast<void*>(-1)) return false;
    const uint64_t table = static_cast<const MCB*>(g)->pib_table;
    const uint64_t n = static_cast<const MCB*>(g)->nlines;
    shmdt(g);
    const int bid = shmget(key_t(m.key), 0, 0);
    void* b = bid >= 0 ? shmat(bid, nullptr, 0) : reinterpret_cast<void*>(-1);
    if (b == reinterpret_cast<void*>(-1) || line < 0 || uint64_t(line) >= n) return false;
    PIB* p = reinterpret_cast<PIB*>(static_cast<char*>(b) + (table - VM_BUFFER_ADDR)) + line;
    __atomic_store_n(&p->tx_pid, -int32_t(by), __ATOMIC_SEQ_CST);
    shmdt(b);
    return true;
}

// A locking read that does not wait meets a killed session's lock while another process is putting
// that session's transaction back: no live session holds the item, so the read waits for the
// putting back (or, once the other process is gone too, does it itself) and answers the put-back
// text, never "locked". The other process is a stand-in of the test's that never finishes until
// the read is seen waiting for the killed line, then is killed.
TEST_F(Transactions, AReadThatDoesNotWaitWaitsForAnotherProcesssPuttingBack) {
    client x;
    int fx = 0;
    ASSERT_NO_FATAL_FAILURE(start_on_data(x, &fx));
    ASSERT_EQ(kOk, x.write_item(fx, "pb", "base"));
    ASSERT_EQ(kOk, x.req(kBegin).code);
    ASSERT_EQ(kOk, x.write_item(fx, "pb", "uncommitted"));
    const lines_view before = look_at_lines(*m);
    ASSERT_TRUE(before.seen);
    const int xl = line_of(before, x.slave()), bl = line_of(before, b.slave());
    ASSERT_GE(xl, 0) << "no line holds x's slave";
    ASSERT_GE(bl, 0) << "no line holds b's slave";
    const pid_t stand_in = fork();
    if (stand_in == 0) {
        // Holding none of the test's descriptors: a client's pipe kept open here would keep it running.
        close_range(3, ~0u, 0);
        pause();
        _exit(0);
    }
    ASSERT_GT(stand_in, 0);
    struct reaper {
        pid_t pid;
        void end() {
            if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
            pid = -1;
        }
        ~reaper() { end(); }
    } stand{stand_in};
    ASSERT_TRUE(mark_put_back_by(*m, xl, stand_in));
    ASSERT_TRUE(x.kill_slave(kReapSeconds)) << "the killed slave did not end";

    pending read(b);
    ASSERT_TRUE(read.send("37 " + std::to_string(fb) + " " + std::to_string(kLockReport) + " s:pb"));
    const auto t0 = clock_type::now();
    bool waiting = false;
    while (!read.done && !waiting && seconds_since(t0) < kReapSeconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const lines_view now = look_at_lines(*m);
        waiting = now.seen && now.waits_for[size_t(bl)] == uint16_t(xl + 1);
    }
    ASSERT_FALSE(read.done) << "the read answered " << read.r.code << " while the putting back was in hand";
    ASSERT_TRUE(waiting) << "the read neither answered nor waited for the killed session's line";
    stand.end();
    read.join();
    EXPECT_EQ(kOk, read.r.code);
    ASSERT_GE(read.r.v.size(), 2u);
    EXPECT_EQ("base", read.r.v[1]);
    EXPECT_EQ(kOk, b.write_item(fb, "pb", "after"));
}

// An SQL text that a client runs inside its own transaction neither commits nor rolls back the
// client's transaction: its commit is refused with message 70 and its rows stay the client's, for
// the client's rollback or commit; a failing text takes back only its own changes.
TEST_F(Transactions, AnSqlTextLeavesTheClientsTransactionToTheClient) {
    auto run = [&](const std::string& sql) {
        const q4test::stream s = execute(a, "SQL " + sql);
        std::string o;
        for (const std::string& l : s.out) o += l + "\n";
        return o;
    };
    ASSERT_NE(std::string::npos, run("CREATE TABLE t47 (id int not null primary key, v varchar(8))").find("SQL500"));
    const int ft = a.open_file("t47");
    ASSERT_GT(ft, 0);
    ASSERT_EQ(kOk, a.req(kBegin).code);
    ASSERT_EQ(kOk, a.write_item(fa, "T6", "t6"));
    EXPECT_NE(std::string::npos, run("INSERT INTO t47 VALUES (1, 'one')").find("SQL070"));
    // A failing text (a duplicate key) takes back its own row only.
    EXPECT_EQ(std::string::npos, run("INSERT INTO t47 VALUES (2, 'two'); INSERT INTO t47 VALUES (1, 'dup')").find("SQL070"));
    EXPECT_EQ(kNoItem, a.read_item(ft, "2")) << "the failed text's row stayed";
    EXPECT_EQ(kOk, a.read_item(ft, "1")) << "the failed text took back an earlier text's row";
    ASSERT_EQ(kOk, a.write_item(fa, "T7", "t7"));
    EXPECT_EQ(kLocked, b.read_item(fb, "T6", nullptr, kLockReport)) << "the SQL text ended a's transaction";
    EXPECT_EQ(kOk, a.req(kRollback).code);
    EXPECT_EQ(kNoItem, a.read_item(fa, "T6"));
    EXPECT_EQ(kNoItem, a.read_item(fa, "T7"));
    EXPECT_EQ(kNoItem, a.read_item(ft, "1"));
    EXPECT_EQ(kNoItem, a.read_item(ft, "2"));

    ASSERT_EQ(kOk, a.req(kBegin).code);
    ASSERT_EQ(kOk, a.write_item(fa, "T6", "t6"));
    EXPECT_NE(std::string::npos, run("INSERT INTO t47 VALUES (3, 'three')").find("SQL070"));
    EXPECT_EQ(kLocked, b.read_item(fb, "T6", nullptr, kLockReport));
    EXPECT_EQ(kOk, a.req(kCommit).code);
    EXPECT_EQ("t6", text_of(b, fb, "T6"));
    EXPECT_EQ(kOk, b.read_item(b.open_file("t47"), "3"));
    run("DROP TABLE t47");
}

namespace {
// The slave's private memory (RssAnon) in KB; -1 when it cannot be read.
long private_kb(pid_t pid) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "RssAnon: %ld", &kb) == 1) break;
    std::fclose(f);
    return kb;
}
}  // namespace

// Under the address sanitizer freed memory is held back (quarantined), so the slave's size tells
// nothing there: the writes are fewer and only the rollback is checked.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSizeMeasured = false;
constexpr int kBigWrites = 10;
#else
constexpr bool kSizeMeasured = true;
constexpr int kBigWrites = 100;
#endif

// A transaction that rewrites one large item many times keeps one text of it for its rollback, and
// not in the process's memory: 100 writes of a 1 MB item grow the slave by less than 2 MB, and the
// rollback still puts the first text back.
TEST_F(Transactions, ALongTransactionOnALargeItemStaysSmall) {
    constexpr size_t kItem = 1 << 20;
    std::string first(kItem, 'f');
    ASSERT_EQ(kOk, a.write_item(fa, "big", first));
    ASSERT_EQ(kOk, a.write_item(fa, "big", first));   // the slave's buffers for such a write made
    const long before = private_kb(a.slave());
    ASSERT_GT(before, 0);
    ASSERT_EQ(kOk, a.req(kBegin).code);
    for (int i = 0; i < kBigWrites; ++i) {
        std::string t(kItem, char('a' + i % 26));
        ASSERT_EQ(kOk, a.write_item(fa, "big", t)) << i;
    }
    const long after = private_kb(a.slave());
    if (kSizeMeasured)
        EXPECT_LT(after - before, long(2 * kItem / 1024)) << before << " KB before, " << after << " KB after";
    EXPECT_EQ(kOk, a.req(kRollback).code);
    std::string t;
    ASSERT_EQ(kOk, a.read_item(fa, "big", &t));
    EXPECT_TRUE(t == first) << t.size();
    EXPECT_EQ(kOk, a.req("14 " + std::to_string(fa) + " 0 s:big").code);
}

// An SQL UPDATE's rows stay locked to the end of its transaction, so a SELECT of another session at
// READ COMMITTED (the default) waits for them and never counts a row the UPDATE's rollback takes
// back.
TEST_F(Transactions, AReadCommittedSelectNeverCountsAnUncommittedRow) {
    auto run = [](client& c, const std::string& sql) {
        const q4test::stream s = execute(c, "SQL " + sql);
        std::string o;
        for (const std::string& l : s.out) o += l + "\n";
        return o;
    };
    ASSERT_NE(std::string::npos, run(a, "CREATE TABLE rc47 (id int not null primary key, v varchar(4))").find("SQL500"));
    ASSERT_NE(std::string::npos, run(a, "INSERT INTO rc47 VALUES (1, 'o'); INSERT INTO rc47 VALUES (2, 'o'); "
                                        "INSERT INTO rc47 VALUES (3, 'o')").find("SQL505"));
    ASSERT_EQ(kOk, a.req(kBegin).code);
    EXPECT_NE(std::string::npos, run(a, "UPDATE rc47 SET v = 'u'").find("SQL070"));
    pending count(b);
    ASSERT_TRUE(count.send("15 0 " + q4test::quoted("SQL SELECT COUNT(*) FROM rc47 WHERE v = 'u'")));
    EXPECT_TRUE(count.waits()) << "the SELECT read the uncommitted rows";
    EXPECT_EQ(kOk, a.req(kRollback).code);
    count.join();
    // The count's line: the number alone, right-aligned.
    std::string counted;
    for (const std::string& l : count.r.lines)
        if (l.find_first_not_of(" |") != std::string::npos && l.find_first_not_of(" |0123456789\\r") == std::string::npos)
            counted = l.substr(l.find_first_not_of(" |"));
    EXPECT_EQ("0\\r", counted);
    run(a, "DROP TABLE rc47");
}
