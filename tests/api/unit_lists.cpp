// The slave's select-list handlers through the request loop against the fake list calls: list
// numbers, the binding of numbers to run-time lists, the end of a list, and that a number naming no
// list never reads (or uses up) the default list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/api.h"
#include "api/files.h"
#include "api/request.h"
#include "fakes/cp_files.h"
#include "fakes/cp_lists.h"
#include "runtime/cp.h"

namespace {

// Requests select, read and clear numbered lists, while the fake counts the run-time handles made
// and still live. A SELECT binds a list number to a handle, reads use up its ids, and the end of
// the list or a CLEARSELECT lets it go. Several tests fill the default list with other ids, so a
// read that wrongly fell through to it would show them.
enum { OPEN = 34, CLEARSELECT = 4, READLIST = 39, READNEXT = 40, SELECT = 48, SELECTINDEX = 49 };

using namespace apitest;

class ListHandlers : public ::testing::Test {
protected:
    // F is opened through the slave itself, so SELECT gets a real client file number. Bindings of
    // list numbers are not part of the fakes' state, hence the clearing at the end.
    void SetUp() override {
        ASSERT_EQ(0, qzrpc_init());
        fake_files::reset();
        fake_lists::reset();
        fake_files::files["F"]["A"] = "x";
        free(OpenFileTable);
        OpenFileTable = nullptr;
        max_files = 25;
        NextFileID = 0;
        reply r = request({I(OPEN), I(0), T("F")});
        ASSERT_EQ(r.size(), 3u);
        file = std::stoi(r[2]);
        // The fake finds ids by the run-time descriptor, not by the client's file number, so the
        // table translates.
        fake_lists::file_ids[OpenFileTable[file].fd] = {"A", "B", "C"};
        // Every list number starts unbound: clearing answers that none is there.
        for (int n = 1; n <= 10; ++n) request({I(CLEARSELECT), I(n)});
    }
    int file = 0;
};

TEST_F(ListHandlers, ListNumbersOutOfRangeAreCheckedFirst) {
    // The valid numbers are 0 to 10, so -1 and 11 are the nearest ones outside.
    for (int n : {-1, 11, 1000}) {
        EXPECT_EQ(request({I(SELECT), I(99), I(n)}), reply{"33211"}) << n;   // even with a bad file
        EXPECT_EQ(request({I(READNEXT), I(n)}), reply{"33211"}) << n;
        EXPECT_EQ(request({I(READLIST), I(n)}), reply{"33211"}) << n;
        EXPECT_EQ(request({I(CLEARSELECT), I(n)}), reply{"33211"}) << n;
    }
    EXPECT_EQ(request({I(SELECT), I(99), I(1)}), reply{"22005"});
    EXPECT_EQ(request({I(SELECT), I(file), I(0)}), reply{"0"});
    // Selecting into list 0 fills the default list and needs no handle of its own.
    EXPECT_EQ(fake_lists::made_handles(), 0);
    EXPECT_EQ(request({I(SELECTINDEX)}), (reply{"30096", "0"}));
}

TEST_F(ListHandlers, ReadNextDeliversEachIdThenTheEndTwice) {
    EXPECT_EQ(request({I(SELECT), I(file), I(3)}), reply{"0"});
    for (const char* id : {"A", "B", "C"}) EXPECT_EQ(request({I(READNEXT), I(3)}), (reply{"0", id}));
    // Set only now, so that a read past the end of list 3 would give D1 instead of 22004.
    fake_lists::default_ids = {"D1", "D2"};
    EXPECT_EQ(request({I(READNEXT), I(3)}), (reply{"22004", ""}));
    EXPECT_EQ(request({I(READNEXT), I(3)}), (reply{"22004", ""}));
    // The ended list was let go, and the default list is still there for list 0.
    EXPECT_EQ(fake_lists::live_handles(), 0);
    EXPECT_EQ(request({I(READNEXT), I(0)}), (reply{"0", "D1"}));
}

TEST_F(ListHandlers, ANumberNeverSelectedReadsNothingAndLeavesTheDefaultList) {
    fake_lists::default_ids = {"D1", "D2"};
    // Each call uses a different unbound number, and each has its own answer: READNEXT reports the
    // end, READLIST succeeds with a count of 0, CLEARSELECT gives -36.
    EXPECT_EQ(request({I(READNEXT), I(5)}), (reply{"22004", ""}));
    EXPECT_EQ(request({I(READLIST), I(6)}), (reply{"0", "0", ""}));
    EXPECT_EQ(request({I(CLEARSELECT), I(7)}), reply{"-36"});
    EXPECT_EQ(fake_lists::made_handles(), 0);
    // Both ids are still there, so none of the calls above used one up. The literal is split
    // because D is a hex digit and would otherwise be read as part of the escape.
    EXPECT_EQ(request({I(READLIST), I(0)}), (reply{"0", "2", "D1\xFE" "D2"}));
}

TEST_F(ListHandlers, ListZeroKeepsOneHandleAcrossReads) {
    fake_lists::default_ids = {"D1", "D2"};
    EXPECT_EQ(request({I(READNEXT), I(0)}), (reply{"0", "D1"}));
    EXPECT_EQ(request({I(READNEXT), I(0)}), (reply{"0", "D2"}));
    EXPECT_EQ(request({I(READNEXT), I(0)}), (reply{"22004", ""}));
    EXPECT_EQ(request({I(READNEXT), I(0)}), (reply{"22004", ""}));
    // Unlike list 3 above, list 0 keeps its handle after the end, even when read again.
    EXPECT_EQ(fake_lists::made_handles(), 1);
    // A new default list is read through the same handle.
    fake_lists::default_ids = {"E"};
    EXPECT_EQ(request({I(READNEXT), I(0)}), (reply{"0", "E"}));
    EXPECT_EQ(fake_lists::made_handles(), 1);
}

TEST_F(ListHandlers, ReadListJoinsTheIdsByAttributeMarks) {
    EXPECT_EQ(request({I(SELECT), I(file), I(1)}), reply{"0"});
    EXPECT_EQ(request({I(READNEXT), I(1)}), (reply{"0", "A"}));
    // A is already used up, so the count is 2 and the text starts at B. Reading the list also
    // empties it, as the next call shows.
    EXPECT_EQ(request({I(READLIST), I(1)}), (reply{"0", "2", "B\xFE" "C"}));
    EXPECT_EQ(request({I(READLIST), I(1)}), (reply{"0", "0", ""}));
    // A file known to have no ids selects successfully and gives an empty list.
    fake_lists::file_ids[OpenFileTable[file].fd] = {};
    EXPECT_EQ(request({I(SELECT), I(file), I(2)}), reply{"0"});
    EXPECT_EQ(request({I(READLIST), I(2)}), (reply{"0", "0", ""}));
}

TEST_F(ListHandlers, SelectingAgainEndsTheListItReplaces) {
    EXPECT_EQ(request({I(SELECT), I(file), I(4)}), reply{"0"});
    EXPECT_EQ(request({I(READNEXT), I(4)}), (reply{"0", "A"}));
    EXPECT_EQ(request({I(SELECT), I(file), I(4)}), reply{"0"});
    // Two selects leave one live handle, so the first was ended. The next read gives A, not B,
    // because the new list starts afresh.
    EXPECT_EQ(fake_lists::live_handles(), 1);
    EXPECT_EQ(request({I(READNEXT), I(4)}), (reply{"0", "A"}));
    // A failed select leaves no handle behind.
    fake_lists::file_ids.clear();
    EXPECT_EQ(request({I(SELECT), I(file), I(8)}), reply{"30097"});
    EXPECT_EQ(fake_lists::live_handles(), 1);
}

TEST_F(ListHandlers, ClearSelectEndsTheListAndTheNumberReadsNothing) {
    // List 0 can be cleared without a SELECT before it and answers 0, where an unbound 9 answers
    // -36 below.
    EXPECT_EQ(request({I(CLEARSELECT), I(0)}), reply{"0"});
    EXPECT_EQ(request({I(SELECT), I(file), I(9)}), reply{"0"});
    EXPECT_EQ(request({I(CLEARSELECT), I(9)}), reply{"0"});
    EXPECT_EQ(fake_lists::live_handles(), 0);
    fake_lists::default_ids = {"D1"};
    EXPECT_EQ(request({I(READNEXT), I(9)}), (reply{"22004", ""}));
    EXPECT_EQ(request({I(CLEARSELECT), I(9)}), reply{"-36"});
}

}  // namespace
