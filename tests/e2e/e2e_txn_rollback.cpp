// A rollback costs what a commit costs when no write-back pass met the transaction: its changes
// never reached the disk, so it answers without a pass, and a kill of every process right after it
// leaves every item as before the transaction. One that a pass took runs one, as before.
#include <gtest/gtest.h>
#include <string>
#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/request_codes.h"
#include "machine_look.h"

namespace {

using q4test::booted_machine;
using q4test::client;
using q4test::codes::kOk;
using q4test::codes::kBegin;
using q4test::codes::kRollback;

constexpr int kItems = 20;

std::string id_of(int i) { return "R" + std::to_string(i); }

TEST(TxnRollback, ARollbackNoPassMetRunsNoPassAndSurvivesAKill) {
    booted_machine m;
    // A flush period of 60 s: only the passes the test asks for fall inside it.
    ASSERT_TRUE(m.make(12, 0, {"--file", "DATA=101"}) && q4test::set_flush_period(m, 60) && m.start());
    {
        client c;
        ASSERT_EQ(kOk, c.start(m)) << c.log();
        const int f = c.open_file("DATA");
        ASSERT_GT(f, 0);
        for (int i = 0; i < kItems; ++i) ASSERT_EQ(kOk, c.write_item(f, id_of(i), "before"));
        ASSERT_TRUE(q4test::two_passes_more(m));
        const uint32_t passes = q4test::look_at(m).passes;
        ASSERT_EQ(kOk, c.req(kBegin).code);
        for (int i = 0; i < kItems; ++i) ASSERT_EQ(kOk, c.write_item(f, id_of(i), "rolled back"));
        ASSERT_EQ(kOk, c.req(kRollback).code);
        EXPECT_EQ(passes, q4test::look_at(m).passes) << "the rollback ran a write-back pass";
        std::string t;
        ASSERT_EQ(kOk, c.read_item(f, id_of(0), &t));
        EXPECT_EQ("before", t);
        q4test::kill_machine(m);
    }
    client r;
    const int f = q4test::restart_after_crash(m, r);
    ASSERT_GT(f, 0);
    int wrong = 0;
    for (int i = 0; i < kItems; ++i) {
        std::string t;
        if (r.read_item(f, id_of(i), &t) != kOk || t != "before") ++wrong;
    }
    EXPECT_EQ(0, wrong) << "of " << kItems << " items, not as before the rolled-back transaction";
    r.finish();
    ASSERT_TRUE(m.stop());
}

}  // namespace
