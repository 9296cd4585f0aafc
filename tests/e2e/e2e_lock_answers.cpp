// What a program learns from its locking reads, as docs/instructions.md tells a program writer: a
// READU with a LOCKED flag never waits, so where its wait would close a cycle of waits with another
// session it takes LOCKED, which it tells from a missing item (ELSE); and a lock a transaction took
// by READU without writing the item outlives the COMMIT until the program releases it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "catalog_module.h"
#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/request_codes.h"
#include "common/machine/two_sessions.h"
#include "session_suite.h"

using q4test::client;
using q4test::reply;

namespace {

using namespace q4test::codes;

constexpr int kLockReport = 2, kLockWait = 3;

// ORDER(ID): locks product ID and answers "ok", "no such product", or (with LOCKED) "busy" after
// giving back every lock it holds, so that the session it met can go on.
std::string order_sub(bool with_locked) {
    std::string s =
        ".sub 1\n.argkinds D\n.refs 1\n.locals 3\n.itemps 2\n.str \"\"\n.str \"DATA\"\n.str \"ok\"\n"
        ".str \"no such product\"\n.str \"busy\"\n"
        " let_dd_1410 d1 &0\n open_48 x0 d0 s0 s1\n";
    s += with_locked ? " readu_52 x0 x1 d2 d0 d1\n b_false_1007 @busy x1\n" : " readu_52 x0 - d2 d0 d1\n";
    s += " b_false_1007 @missing x0\n release_170 d0 d1\n let_ds_1428 &0 s2\n return_82\n"
         "missing:\n release_170 d0 d1\n let_ds_1428 &0 s3\n return_82\n";
    if (with_locked) s += "busy:\n release_all_139\n let_ds_1428 &0 s4\n return_82\n";
    return s;
}

// PEEK(ID): BEGIN, READU ID, COMMIT, and then, with `release`, RELEASE of every lock.
std::string peek_sub(bool release) {
    std::string s =
        ".sub 1\n.argkinds D\n.refs 1\n.locals 3\n.itemps 1\n.int 1\n.int 2\n.int 0\n.str \"\"\n.str \"DATA\"\n"
        " let_dd_1410 d1 &0\n open_48 x0 d0 s0 s1\n trans_1358 i0 i2 s0\n readu_52 x0 - d2 d0 d1\n"
        " trans_1358 i1 i2 s0\n";
    if (release) s += " release_all_139\n";
    return s + " return_82\n";
}

std::string call(const char* name, const std::string& arg) {
    return std::to_string(kSubCall) + " 1 \"" + name + "\" \"" + arg + "\"";
}

std::string line(const reply& r) { return q4test::reply_line(r); }

class LockAnswers : public q4test::two_sessions<LockAnswers> {
protected:
    void SetUp() override {
        two_sessions::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(kOk, a.write_item(fa, "P1", "first"));
        ASSERT_EQ(kOk, a.write_item(fa, "P2", "second"));
        const struct {
            const char* name;
            std::string source;
        } subs[] = {{"ORDERW", order_sub(false)}, {"ORDERL", order_sub(true)},
                    {"PEEK", peek_sub(false)},   {"PEEKREL", peek_sub(true)}};
        for (const auto& s : subs) ASSERT_TRUE(q4test::catalog_module(a, s.name, q4test::assemble(*m, s.source)));
    }
    std::string read_req(int f, const char* id, int lock) {
        return "37 " + std::to_string(f) + " " + std::to_string(lock) + " \"" + id + "\"";
    }
};

// a holds P1 and its program waits for P2, which b holds; b's program then asks for P1. With the
// LOCKED flag b's program is told "busy" at once and gives its locks back, so a's program goes on;
// a product that does not exist is still "no such product".
TEST_F(LockAnswers, ALockedReadTellsACycleFromAMissingItem) {
    ASSERT_EQ(kOk, b.req(read_req(fb, "P2", kLockWait)).code);
    ASSERT_EQ(kOk, a.req(read_req(fa, "P1", kLockWait)).code);
    ASSERT_TRUE(a.send(call("ORDERW", "P2")));
    std::atomic<bool> done{false};
    reply ar;
    std::thread waiter([&] {
        ar = a.collect();
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_FALSE(done) << "a's program does not wait for b's item";
    EXPECT_EQ("0|busy", line(b.req(call("ORDERL", "P1"))));
    waiter.join();
    EXPECT_EQ("0|ok", line(ar));
    EXPECT_EQ("0|no such product", line(b.req(call("ORDERL", "P9"))));
    a.req("45 " + std::to_string(fa) + " 1");
    EXPECT_EQ("0|ok", line(b.req(call("ORDERL", "P1"))));
}

// The commit gives back the locks of what the transaction wrote, not of what it only read with a
// lock: that stays locked until a RELEASE (or the session's end).
TEST_F(LockAnswers, AReadLockOutlivesTheCommitUntilReleased) {
    EXPECT_EQ(kOk, a.req(call("PEEK", "P1")).code);
    EXPECT_EQ(kLocked, b.req(read_req(fb, "P1", kLockReport)).code);
    EXPECT_EQ(kOk, a.req(call("PEEKREL", "P1")).code);
    EXPECT_EQ(kOk, b.req(read_req(fb, "P1", kLockReport)).code);
}

}  // namespace
