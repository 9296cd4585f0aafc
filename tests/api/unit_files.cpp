// The slave's file handlers through the request loop, over pipes, against the fake file calls of
// the host-program interface: file numbers, lock flags, the mapping of run-time failures to client
// codes and the values of each answer.
#include <gtest/gtest.h>
#include <stdint.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "api/api.h"
#include "api/files.h"
#include "api/pipe.h"
#include "api/request.h"
#include "fakes/cp_files.h"
#include "runtime/cp.h"

namespace {

// Each test sends one of these codes as the first value of a request, and request() runs it
// through the slave's loop in process and returns the answer as strings. Tests then compare that
// answer with the fake's records, its stored files and the slave's own table. Open files, locks
// and preset results last from one request to the next within a test, so the order of the calls
// matters; the fixture puts them back between tests.
enum { OPEN = 34, CLOSE = 5, CLEARFILE = 3, READ = 37, READV = 42, WRITE = 61, WRITEV = 65, DELETE = 14,
       RECLOCK = 43, RELEASE = 45, FILELOCK = 20, FILEUNLOCK = 21, TRANSACTION = 57, READSEQ = 41 };

using namespace apitest;

class FileHandlers : public ::testing::Test {
protected:
    // The slave keeps its file table in globals that outlive a test. Table, size, next number and
    // last error go back together, or the numbers expected below, which start at 1, would depend
    // on the test that ran before.
    void SetUp() override {
        ASSERT_EQ(0, qzrpc_init());
        fake_files::reset();
        // The byte FE parts the record into attributes 1 ("one") and 2 ("two"), which READV and
        // WRITEV address by number.
        fake_files::files["F"]["A"] = "one\xFEtwo";
        fake_files::files["F"]["L"] = "held";
        free(OpenFileTable);
        OpenFileTable = nullptr;
        max_files = 25;
        NextFileID = 0;
        _CP_errno = 0;
    }

    reply call(std::vector<value> args) { return request(args); }
    // Returns the third value of the answer as the file number, or -1 on failure. EXPECT_EQ does
    // not stop the function, so the size is tested again before the values are indexed.
    int open(const char* name, int dict = 0) {
        reply r = call({I(OPEN), I(dict), T(name)});
        EXPECT_EQ(r.size(), 3u);
        return r.size() == 3 && r[0] == "0" ? std::stoi(r[2]) : -1;
    }
};

TEST_F(FileHandlers, NumbersAreHandedOutLastFreedFirstAndTheTableGrows) {
    EXPECT_EQ(open("F"), 1);
    EXPECT_EQ(open("F"), 2);
    // Freed numbers come back like a stack: 1 then 2 are closed, so the next opens get 2 and then
    // 1.
    EXPECT_EQ(call({I(CLOSE), I(1)}), reply{"0"});
    EXPECT_EQ(call({I(CLOSE), I(2)}), reply{"0"});
    EXPECT_EQ(open("F"), 2);
    EXPECT_EQ(open("F"), 1);
    // Numbers 1 and 2 are in use again, so these 24 opens reach 26, one more than the starting
    // size of 25, and the table must grow to 50.
    for (int n = 3; n <= 26; ++n) EXPECT_EQ(open("F"), n);
    EXPECT_EQ(max_files, 50);
    // The data section brings its dictionary; the dictionary alone has none.
    int d = open("F", 1);
    // The file number is the index into the table. Entry 1 was filled before the growth, so the
    // next check also shows that its contents survived.
    EXPECT_EQ(OpenFileTable[d].dict_fd, -1);
    EXPECT_NE(OpenFileTable[1].dict_fd, -1);
}

TEST_F(FileHandlers, BadFileNumbers) {
    EXPECT_EQ(call({I(READ), I(1), I(0), T("A")})[0], "22005");  // no table yet
    open("F");
    // Only number 1 is open: 0 and -1 are below the range, 2 is inside the table but unused, and
    // 26 and 51 lie past its 25 entries.
    for (int n : {0, -1, 51, 26, 2}) EXPECT_EQ(call({I(READ), I(n), I(0), T("A")})[0], "22005") << n;
    // Release-all does not look at the file number.
    EXPECT_EQ(call({I(RELEASE), I(0), I(1), T("")}), reply{"0"});
    // The client gets -1 for the run-time result -4; the code itself is not passed on.
    fake_files::release_all_result = -4;
    EXPECT_EQ(call({I(RELEASE), I(0), I(1), T("")}), reply{"-1"});
}

TEST_F(FileHandlers, OpenFailuresMapTheRunTimeError) {
    // The key is the section and the file name. NONE below needs no entry, since the fake has no
    // such file. Each failure still answers three values, with 0 as the file number.
    fake_files::open_errors["data B2"] = -2;
    fake_files::open_errors["data B1"] = -1;
    EXPECT_EQ(call({I(OPEN), I(0), T("B2")}), (reply{"14013", "-99", "0"}));
    EXPECT_EQ(call({I(OPEN), I(0), T("B1")}), (reply{"14024", "-99", "0"}));
    EXPECT_EQ(call({I(OPEN), I(0), T("NONE")}), (reply{"14002", "-99", "0"}));
}

TEST_F(FileHandlers, ReadsByLockFlag) {
    int f = open("F");
    fake_files::locked_elsewhere.insert("F/L");
    struct {
        int flag;
        const char* id;
        reply want;
        // Start of the record the fake must have made, or null when the flag has to be refused
        // before any run-time call.
        const char* call;
    } rows[] = {
        {0, "A", {"0", "0", "one\xFEtwo"}, "read 1"},
        {7, "A", {"0", "0", "one\xFEtwo"}, "read 1"},
        {3, "A", {"0", "0", "one\xFEtwo"}, "read 2"},
        {4, "A", {"30096", "0", ""}, nullptr},
        {5, "A", {"30096", "0", ""}, nullptr},
        {1, "MISSING", {"30001", "0", ""}, "read 1"},
        {2, "L", {"30002", "-5", ""}, "read 3"},
        // A waiting read refused (its wait closed a cycle of waits) is "locked" as well.
        {3, "L", {"30002", "-5", ""}, "read 2"},
    };
    for (auto& r : rows) {
        size_t before = fake_files::calls().size();
        // Cleared for each row so that an error left by an earlier read cannot decide this answer.
        _CP_errno = 0;
        EXPECT_EQ(call({I(READ), I(f), I(r.flag), T(r.id)}), r.want) << r.flag << r.id;
        if (r.call) {
            ASSERT_EQ(fake_files::calls().size(), before + 1);
            // rfind from position 0 matches only at the start, so the record may go on after "read
            // 1".
            EXPECT_EQ(fake_files::calls().back().rfind(r.call, 0), 0u) << fake_files::calls().back();
        } else {
            EXPECT_EQ(fake_files::calls().size(), before);
        }
    }
    // The values are file, flag, attribute and id: attribute 2 of "one", "two" is "two". With the
    // unsupported flag 4 the third value is "A", the id sent, where READ answers an empty string.
    EXPECT_EQ(call({I(READV), I(f), I(0), I(2), T("A")}), (reply{"0", "0", "two"}));
    EXPECT_EQ(call({I(READV), I(f), I(4), I(0), T("A")}), (reply{"30096", "0", "A"}));
}

TEST_F(FileHandlers, WritesDeletesAndLocks) {
    int f = open("F");
    fake_files::locked_elsewhere.insert("F/L");
    EXPECT_EQ(call({I(WRITE), I(f), I(0), T("N"), T("new")}), (reply{"0", "0"}));
    EXPECT_EQ(fake_files::files["F"]["N"], "new");
    EXPECT_EQ(call({I(WRITE), I(f), I(1), T("L"), T("x")}), (reply{"30002", "0"}));
    // A flag no write has is answered as unsupported and writes nothing.
    for (int flag : {2, 3, 4, 7, -1}) EXPECT_EQ(call({I(WRITE), I(f), I(flag), T("Q"), T("x")}), (reply{"30096", "0"})) << flag;
    EXPECT_EQ(call({I(WRITEV), I(f), I(2), I(1), T("Q"), T("x")}), (reply{"30096", "0"}));
    EXPECT_EQ(fake_files::files["F"].count("Q"), 0u);
    // Only attribute 2 is replaced, so "one" must still stand before the mark.
    EXPECT_EQ(call({I(WRITEV), I(f), I(5), I(2), T("A"), T("TWO")}), (reply{"0", "0"}));
    EXPECT_EQ(fake_files::files["F"]["A"], "one\xFETWO");
    EXPECT_EQ(call({I(DELETE), I(f), I(0), T("L")}), (reply{"14005", "-5"}));
    EXPECT_EQ(call({I(DELETE), I(f), I(0), T("MISSING")}), (reply{"30001", "-22"}));
    // After the failed delete the last run-time call is a release of that id, so the handler does
    // not keep a lock on a missing record.
    EXPECT_EQ(fake_files::calls().back(), "release 0 MISSING");
    EXPECT_EQ(call({I(DELETE), I(f), I(0), T("N")}), (reply{"0", "0"}));
    EXPECT_EQ(fake_files::files["F"].count("N"), 0u);
    EXPECT_EQ(call({I(RECLOCK), I(f), I(2), T("L")}), (reply{"30002", "0"}));
    EXPECT_EQ(call({I(RECLOCK), I(f), I(9), T("A")}), (reply{"30096", "0"}));
    fake_files::fileunlock_result = -3;
    EXPECT_EQ(call({I(FILEUNLOCK), I(f)}), (reply{"-1", "0"}));
    // The refused file lock fails CLEARFILE as well as FILELOCK, which shows that clearing depends
    // on getting that lock.
    fake_files::filelock_result = -5;
    EXPECT_EQ(call({I(CLEARFILE), I(f)}), reply{"30002"});
    EXPECT_EQ(call({I(FILELOCK), I(f)}), (reply{"30002", "0"}));
    fake_files::filelock_result = 0;
    // Comes last because it empties F, which the steps above need.
    EXPECT_EQ(call({I(CLEARFILE), I(f)}), reply{"0"});
    EXPECT_TRUE(fake_files::files["F"].empty());
}

TEST_F(FileHandlers, TransactionsAndUnsupportedCalls) {
    EXPECT_EQ(call({I(TRANSACTION), I(1)}), reply{"0"});
    EXPECT_EQ(call({I(TRANSACTION), I(9)}), reply{"30121"});
    // A result of 0 means failure here, and the code tells which operation failed: 30122 for 2,
    // 30123 for 3.
    fake_files::trans_result = 0;
    EXPECT_EQ(call({I(TRANSACTION), I(2)}), reply{"30122"});
    EXPECT_EQ(call({I(TRANSACTION), I(3)}), reply{"30123"});
    EXPECT_EQ(call({I(READSEQ)}), (reply{"30096", "0", ""}));
}

}  // namespace
