// Select lists end to end: q4client drives the product's q4api_slave against a machine that
// q4mkmachine made and q4machine booted. A file of 1,000 items selected and read id by id (each id
// once, then the end twice), read whole (ids joined by attribute marks), list numbers out of range,
// numbers never selected or cleared (they read nothing and leave the default list alone).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/machine_suite.h"
#include "session_suite.h"
#include "common/machine/request_codes.h"
#include "execute_stream.h"

using q4test::booted_machine;
using q4test::client;
using q4test::reply;

namespace {

using namespace q4test::codes;

constexpr int kBadList = 33211;
constexpr int kItems = 1000;

enum { CLEARSELECT = 4, READLIST = 39, READNEXT = 40, SELECT = 48 };

std::string req(int code, const std::vector<int>& args) {
    std::string s = std::to_string(code);
    for (int a : args) s += " " + std::to_string(a);
    return s;
}

// The ids as q4client shows a list's text: joined by \F.
std::vector<std::string> split_shown(const std::string& t) {
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t k; (k = t.find("\\F", at)) != std::string::npos; at = k + 2) out.push_back(t.substr(at, k - at));
    out.push_back(t.substr(at));
    return out;
}

class Lists : public q4test::session_suite<Lists> {
protected:
    static void SetUpTestSuite() {
        if (!boot()) return;
        // The file of 1,000 items the tests select.
        client c;
        if (c.start(*m) != 0) return;
        const int f = c.open_file("DATA");
        for (int i = 0; i < kItems && f > 0; ++i) c.write_item(f, "L" + std::to_string(i), "v" + std::to_string(i));
    }
    void SetUp() override {
        session_suite::SetUp();
        if (HasFatalFailure()) return;
        f = c.open_file("DATA");
        ASSERT_GT(f, 0);
    }
    int f = 0;
};

bool every_id_once(const std::vector<std::string>& ids) {
    std::set<std::string> seen(ids.begin(), ids.end());
    if (seen.size() != ids.size() || ids.size() != size_t(kItems)) return false;
    for (int i = 0; i < kItems; ++i)
        if (!seen.count("L" + std::to_string(i))) return false;
    return true;
}

TEST_F(Lists, SelectAndReadNextGiveEachIdOnceThenTheEndTwice) {
    ASSERT_EQ(kOk, c.req(req(SELECT, {f, 1})).code);
    std::vector<std::string> ids;
    for (int i = 0; i < kItems; ++i) {
        reply r = c.req(req(READNEXT, {1}));
        ASSERT_EQ(kOk, r.code) << i;
        ASSERT_EQ(1u, r.v.size());
        ids.push_back(r.v[0]);
    }
    EXPECT_TRUE(every_id_once(ids));
    for (int k = 0; k < 2; ++k) {
        reply r = c.req(req(READNEXT, {1}));
        EXPECT_EQ(kEndOfList, r.code) << k;
        EXPECT_EQ(std::vector<std::string>{""}, r.v);
    }
    // Selected again, the number reads the whole file again.
    ASSERT_EQ(kOk, c.req(req(SELECT, {f, 1})).code);
    EXPECT_EQ(kOk, c.req(req(READNEXT, {1})).code);
}

TEST_F(Lists, ReadListGivesTheIdsJoinedByAttributeMarks) {
    ASSERT_EQ(kOk, c.req(req(SELECT, {f, 2})).code);
    reply r = c.req(req(READLIST, {2}));
    ASSERT_EQ(kOk, r.code);
    ASSERT_EQ(2u, r.v.size());
    EXPECT_EQ(std::to_string(kItems), r.v[0]);
    EXPECT_TRUE(every_id_once(split_shown(r.v[1])));
    // Read whole, the list is at its end.
    EXPECT_EQ(kEndOfList, c.req(req(READNEXT, {2})).code);
    r = c.req(req(READLIST, {2}));
    EXPECT_EQ(kOk, r.code);
    EXPECT_EQ((std::vector<std::string>{"0", ""}), r.v);
    // What is left after one read.
    ASSERT_EQ(kOk, c.req(req(SELECT, {f, 3})).code);
    reply first = c.req(req(READNEXT, {3}));
    r = c.req(req(READLIST, {3}));
    ASSERT_EQ(2u, r.v.size());
    EXPECT_EQ(std::to_string(kItems - 1), r.v[0]);
    std::vector<std::string> ids = split_shown(r.v[1]);
    ids.push_back(first.v.at(0));
    EXPECT_TRUE(every_id_once(ids));
}

TEST_F(Lists, ListNumbersOutOfRangeGiveTheirCode) {
    for (int n : {-1, 11, 99}) {
        EXPECT_EQ(kBadList, c.req(req(SELECT, {f, n})).code) << n;
        EXPECT_EQ(kBadList, c.req(req(SELECT, {f + 50, n})).code) << n;   // before the file number
        EXPECT_EQ(kBadList, c.req(req(READNEXT, {n})).code) << n;
        EXPECT_EQ(kBadList, c.req(req(READLIST, {n})).code) << n;
        EXPECT_EQ(kBadList, c.req(req(CLEARSELECT, {n})).code) << n;
    }
    EXPECT_EQ(kBadFile, c.req(req(SELECT, {f + 50, 1})).code);
    // List 0 selects nothing and answers 0.
    EXPECT_EQ(kOk, c.req(req(SELECT, {f, 0})).code);
    // The slave goes on serving.
    EXPECT_EQ(kOk, c.req(req(SELECT, {f, 10})).code);
    EXPECT_EQ(kOk, c.req(req(READNEXT, {10})).code);
}

TEST_F(Lists, AListNeverSelectedReadsNothing) {
    for (int n : {0, 4, 10}) {
        reply r = c.req(req(READNEXT, {n}));
        EXPECT_EQ(kEndOfList, r.code) << n;
        EXPECT_EQ(std::vector<std::string>{""}, r.v) << n;
        r = c.req(req(READLIST, {n}));
        EXPECT_EQ(kOk, r.code) << n;
        EXPECT_EQ((std::vector<std::string>{"0", ""}), r.v) << n;
    }
    // A number that names no list: clearing it answers that it is none.
    EXPECT_EQ(-36, c.req(req(CLEARSELECT, {5})).code);
    EXPECT_EQ(kOk, c.req(req(CLEARSELECT, {0})).code);
    // Cleared, a selected list reads nothing more.
    ASSERT_EQ(kOk, c.req(req(SELECT, {f, 6})).code);
    ASSERT_EQ(kOk, c.req(req(READNEXT, {6})).code);
    EXPECT_EQ(kOk, c.req(req(CLEARSELECT, {6})).code);
    EXPECT_EQ(kEndOfList, c.req(req(READNEXT, {6})).code);
    EXPECT_EQ(-36, c.req(req(CLEARSELECT, {6})).code);
}

// A SELECT command that follows a read of list 0 replaces the list: the next reads give the new
// list's ids, not what remained of the old one's batch, and then the end.
TEST_F(Lists, ANewSelectCommandReplacesWhatListZeroHadBuffered) {
    ASSERT_TRUE(q4test::execute(c, "SELECT DATA").ended);
    reply r = c.req(req(READNEXT, {0}));
    ASSERT_EQ(kOk, r.code);
    ASSERT_TRUE(q4test::execute(c, "SELECT DATA WITH 1 = \"v7\"").ended);
    r = c.req(req(READNEXT, {0}));
    EXPECT_EQ(kOk, r.code);
    EXPECT_EQ(std::vector<std::string>{"L7"}, r.v);
    EXPECT_EQ(kEndOfList, c.req(req(READNEXT, {0})).code);
    // A list 0 cleared by the client reads nothing more either.
    ASSERT_TRUE(q4test::execute(c, "SELECT DATA").ended);
    ASSERT_EQ(kOk, c.req(req(READNEXT, {0})).code);
    EXPECT_EQ(kOk, c.req(req(CLEARSELECT, {0})).code);
    EXPECT_EQ(kEndOfList, c.req(req(READNEXT, {0})).code);
}

}  // namespace
