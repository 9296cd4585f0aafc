// Plain reads of a group that writers keep rewriting: a read copies the group without its read lock
// and keeps the copy only when no update ran meanwhile. Writers rewrite items of one group (a file of
// one group) whose texts change length on every write, a direct item spanning several frames and an
// indirect one with a chain of its own; readers read them whole and by attribute and check each text
// (q4snapread). No read may return a text that mixes two writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/machine/booted_machine.h"
#include "common/machine/machine_suite.h"

namespace {

class SnapshotReads : public q4test::machine_suite<SnapshotReads> {
protected:
    static void SetUpTestSuite() { boot({"--file", "HOTS=1"}); }

    struct counts {
        long reads = -1, bad = -1, writes = -1;
    };
    // The readers read for `millis`, then on until `reads` reads and `writes` writes were made (a
    // loaded machine may take far longer for them), for two minutes at most.
    counts run(int writers, int readers, int millis, long reads, long writes) const {
        std::string out;
        const int rc = m->run({Q4_SNAPREAD, m->machine, m->user, m->dir + "password", m->account, "HOTS",
                               std::to_string(writers), std::to_string(readers), std::to_string(millis),
                               std::to_string(reads), std::to_string(writes), "120000"},
                              &out);
        counts c;
        EXPECT_EQ(0, rc) << out;
        EXPECT_EQ(3, std::sscanf(out.c_str(), "reads %ld bad %ld writes %ld", &c.reads, &c.bad, &c.writes)) << out;
        return c;
    }
};

TEST_F(SnapshotReads, ReadersBesideWritersOfTheirGroupGetWholeTexts) {
    const counts c = run(3, 3, 1500, 1001, 201);
    EXPECT_EQ(0, c.bad) << "reads that mixed two writes, of " << c.reads;
    // The race took place: both sides made progress side by side (reached at once on an idle
    // machine; on a loaded one the readers read on until they were).
    EXPECT_GT(c.reads, 1000);
    EXPECT_GT(c.writes, 200);
}

}  // namespace
