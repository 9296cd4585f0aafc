// A put-back writes only the machine's own records. A program of a session may come to hold its
// line's transaction file on a descriptor; whatever it writes there, the machine's put-back of the
// killed line and the start's put-back take a record only when its keyed sum is the machine's. Here
// the host user (the test) changes the text of one before-image in a session's file, as such a
// program would forge it: that record is refused and named in the error log, and the file's other
// record is still put back.
#include <gtest/gtest.h>
#include <algorithm>
#include <string>
#include <unistd.h>
#include <vector>
#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/request_codes.h"
#include "faultio/page_cache.h"
#include "machine_look.h"

namespace {

using q4test::booted_machine;
using q4test::client;
using q4test::codes::kOk;
using q4test::codes::kLocked;
using q4test::codes::kBegin;

constexpr int kLockReport = 2;

// A's and B's texts before the transaction, and in it.
const std::string kABefore = "apple-before", kBBefore = "berry-before";
const std::string kAIn = "apple-in-txn", kBIn = "berry-in-txn";
const std::string kForged = "FORGED-TEXT!";   // as long as kABefore: the record keeps its shape

// The one transaction file of the machine that holds `text`: its bytes there replaced by `with`.
bool forge(const booted_machine& m, const std::string& text, const std::string& with) {
    for (const std::string& n : q4test::names_from(m.dir, "q4tx.")) {
        const std::string path = m.dir + n;
        std::string bytes = q4test::file_bytes(path);
        const size_t at = bytes.find(text);
        if (at == std::string::npos) continue;
        return q4test::put_bytes(path, bytes.replace(at, with.size(), with));
    }
    return false;
}

int refusals_logged(const booted_machine& m) {
    const std::vector<int> codes = q4test::error_log_codes(m.dir + "yx.log");
    return int(std::count(codes.begin(), codes.end(), q4::kLogTxnRecordRefused));
}

// A and B written, taken by passes, then changed in a transaction that passes took too; A's
// before-image then forged in the line's file.
void forged_transaction(const booted_machine& m, client& x) {
    ASSERT_EQ(kOk, x.start(m)) << x.log();
    const int f = x.open_file("DATA");
    ASSERT_GT(f, 0);
    ASSERT_EQ(kOk, x.write_item(f, "A", kABefore));
    ASSERT_EQ(kOk, x.write_item(f, "B", kBBefore));
    ASSERT_TRUE(q4test::two_passes_more(m));
    ASSERT_EQ(kOk, x.req(kBegin).code);
    ASSERT_EQ(kOk, x.write_item(f, "A", kAIn));
    ASSERT_EQ(kOk, x.write_item(f, "B", kBIn));
    ASSERT_TRUE(q4test::two_passes_more(m));
    ASSERT_TRUE(forge(m, kABefore, kForged)) << "no transaction file holds A's image";
}

// A keeps the transaction's text (its forged image refused), B holds its text from before.
void expect_forged_refused(const booted_machine& m, client& r, int f) {
    std::string a, b;
    ASSERT_EQ(kOk, r.read_item(f, "A", &a));
    ASSERT_EQ(kOk, r.read_item(f, "B", &b));
    EXPECT_EQ(kAIn, a) << "the forged image was put back";
    EXPECT_EQ(kBBefore, b) << "the file's other image was not put back";
    EXPECT_GE(refusals_logged(m), 1) << "no refusal in the error log";
}

TEST(TxnForged, TheKilledLinesPutBackRefusesAForgedRecord) {
    booted_machine m;
    ASSERT_TRUE(m.make(12, 0, {"--file", "DATA=101"}) && q4test::set_flush_period(m, 60) && m.start());
    client x, r;
    ASSERT_NO_FATAL_FAILURE(forged_transaction(m, x));
    const pid_t slave = x.slave();
    ASSERT_GT(slave, 0);   // kill(-1) would reach every process the test may signal
    kill(slave, SIGKILL);
    x.finish();
    ASSERT_EQ(kOk, r.start(m)) << r.log();
    const int f = r.open_file("DATA");
    ASSERT_GT(f, 0);
    // The machine puts the killed session's transaction back when it meets the line; until then B
    // is still that session's.
    int code = kLocked;
    for (int tries = 0; tries < 600 && code == kLocked; ++tries) {
        code = r.read_item(f, "B", nullptr, kLockReport);
        if (code == kLocked) usleep(100000);
    }
    ASSERT_EQ(kOk, code);
    r.req("45 " + std::to_string(f) + " 0 s:B");
    ASSERT_NO_FATAL_FAILURE(expect_forged_refused(m, r, f));
    r.finish();
    ASSERT_TRUE(m.stop());
}

TEST(TxnForged, TheStartsPutBackRefusesAForgedRecord) {
    booted_machine m;
    ASSERT_TRUE(m.make(12, 0, {"--file", "DATA=101"}) && q4test::set_flush_period(m, 60) && m.start());
    {
        client x;
        ASSERT_NO_FATAL_FAILURE(forged_transaction(m, x));
        q4test::kill_machine(m);
    }
    client r;
    const int f = q4test::restart_after_crash(m, r);
    ASSERT_GT(f, 0);
    ASSERT_NO_FATAL_FAILURE(expect_forged_refused(m, r, f));
    r.finish();
    ASSERT_TRUE(m.stop());
}

}  // namespace
