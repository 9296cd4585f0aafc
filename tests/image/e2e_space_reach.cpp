// Every frame of the used space is reached by something after a clean stop: a file, the free chain,
// or the holds record. Many clients with transactions (writes of items of every size, deletes,
// commits and rollbacks, waits and refusals between them), then a clean stop: the machine's check
// is clean. Q4_LOAD_CLIENTS and Q4_LOAD_SECONDS give the long form (scripts/space-load). Likewise
// after one session made and deleted large files in turn, then a large table; and after many
// clients made, filled (in transactions) and dropped SQL tables of their own (scripts/ddl-load).
#include <gtest/gtest.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/request_codes.h"

namespace {

using q4test::booted_machine;
using q4test::client;
using q4test::codes::kOk;
using q4test::codes::kBegin;
using q4test::codes::kCommit;
using q4test::codes::kRollback;

int env_or(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

std::string execute(client& c, const std::string& command) {
    const q4test::reply r = c.req("15 0 \"" + command + "\"");
    std::string all;
    for (const std::string& l : r.lines) all += l + "\n";
    return all;
}

// Item texts from a few bytes to past the direct limit (an indirect item's own chain), so that the
// groups grow overflow frames, are rewritten into new ones and give them back.
std::string text_for(std::mt19937& r) {
    static const size_t sizes[] = {20, 300, 2500, 6000, 14000, 30000};
    const size_t n = sizes[r() % 6] + r() % 200;
    std::string t(n, 'a');
    for (size_t i = 0; i < n; i += 97) t[i] = char('a' + r() % 26);
    return t;
}

// One client's work until the deadline: transactions of a few writes and deletes of ids shared with
// the others, committed or rolled back; an answer other than success (a wait refused, a lock held)
// rolls the transaction back. Counts what it did into done and rolled.
int load(client& c, int seed, std::chrono::steady_clock::time_point until, int* done, int* rolled) {
    std::mt19937 r(uint32_t(seed) * 7919u + 1u);
    const int f = c.open_file("LOAD");
    if (f <= 0) return 10;
    const std::string fs = std::to_string(f);
    while (std::chrono::steady_clock::now() < until) {
        if (c.req(kBegin).code != kOk) return 11;
        bool good = true;
        const int steps = 1 + int(r() % 4);
        for (int k = 0; k < steps && good; ++k) {
            const std::string id = "i" + std::to_string(r() % 300);
            int code;
            if (r() % 4 == 0) code = c.req("14 " + fs + " 0 s:" + id).code;
            else code = c.write_item(f, id, text_for(r));
            good = code == kOk || code == 30001;
            ++*done;
        }
        const bool roll = !good || r() % 3 == 0;
        if (c.req(roll ? kRollback : kCommit).code != kOk) return 12;
        *rolled += roll;
    }
    return 0;
}

}  // namespace

// Clients with transactions over one file, then a clean stop: nothing of the used space is left
// that nothing reaches. CI runs 16 clients for 20 s.
TEST(SpaceReach, ClientsWithTransactionsThenACleanStopLeaveNothingUnreached) {
    const int clients = env_or("Q4_LOAD_CLIENTS", 16), seconds = env_or("Q4_LOAD_SECONDS", 20);
    booted_machine m;
    ASSERT_TRUE(m.make(clients + 4, 65536));
    ASSERT_TRUE(m.start());
    {
        client c;
        ASSERT_EQ(kOk, c.start(m)) << c.log();
        ASSERT_NE(std::string::npos, execute(c, "CREATE-FILE LOAD 1 17").find("[403]"));
        ASSERT_EQ(0, c.finish());
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    EXPECT_TRUE(q4test::in_parallel(m, clients, [&](int s, client& c) {
        int done = 0, rolled = 0;
        const int rc = load(c, s, until, &done, &rolled);
        std::fprintf(stderr, "client %d: %d operations, %d rollbacks, status %d\n", s, done, rolled, rc);
        return rc;
    }));
    ASSERT_TRUE(m.stop());
    std::string out;
    EXPECT_EQ(0, m.run({booted_machine::machine_path(), "check", m.dir}, &out)) << out;
    EXPECT_EQ(std::string::npos, out.find("reached by nothing")) << out;
}

// One client's tables until the deadline: each made, filled by a few transactions of INSERTs,
// UPDATEs and DELETEs (committed or rolled back), then dropped. An answer other than the statement's
// own ends the client (its status names the step).
int tables(client& c, int s, std::chrono::steady_clock::time_point until, int* made) {
    std::mt19937 r(uint32_t(s) * 104729u + 7u);
    const auto sql = [&](const std::string& st) { return execute(c, "SQL " + st); };
    while (std::chrono::steady_clock::now() < until) {
        const std::string t = "t" + std::to_string(s) + "x" + std::to_string(*made);
        if (sql("CREATE TABLE " + t + " (K INTEGER NOT NULL PRIMARY KEY, V VARCHAR(2000))").find("[SQL500]") ==
            std::string::npos)
            return 20;
        for (int round = 0; round < 3; ++round) {
            if (c.req(kBegin).code != kOk) return 21;
            for (int k = 0; k < 6; ++k) {
                const std::string key = std::to_string(r() % 40);
                const std::string v(size_t(10 + r() % 1800), char('a' + r() % 26));
                const int what = int(r() % 4);
                if (what < 2) sql("INSERT INTO " + t + " VALUES (" + key + ", '" + v + "')");
                else if (what == 2) sql("UPDATE " + t + " SET V = '" + v + "' WHERE K = " + key);
                else sql("DELETE FROM " + t + " WHERE K = " + key);
            }
            if (c.req(r() % 3 == 0 ? kRollback : kCommit).code != kOk) return 22;
        }
        if (sql("DROP TABLE " + t).find("[SQL501]") == std::string::npos) return 23;
        ++*made;
    }
    return 0;
}

// Many clients make, fill and drop tables of their own, with transactions, then a clean stop: no
// frame of a dropped table or of the catalog is left that nothing reaches. CI runs 16 clients for
// 20 s; scripts/ddl-load runs 64 for 5 minutes.
TEST(SpaceReach, ClientsMakingFillingAndDroppingTablesLeaveNothingUnreached) {
    const int clients = env_or("Q4_DDL_CLIENTS", 16), seconds = env_or("Q4_DDL_SECONDS", 20);
    booted_machine m;
    ASSERT_TRUE(m.make(clients + 4, 131072));
    ASSERT_TRUE(m.start());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    EXPECT_TRUE(q4test::in_parallel(m, clients, [&](int s, client& c) {
        int made = 0;
        const int rc = tables(c, s, until, &made);
        std::fprintf(stderr, "client %d: %d tables, status %d\n", s, made, rc);
        return rc;
    }));
    ASSERT_TRUE(m.stop());
    std::string out;
    EXPECT_EQ(0, m.run({booted_machine::machine_path(), "check", m.dir}, &out)) << out;
    EXPECT_EQ(std::string::npos, out.find("reached by nothing")) << out;
}

// One session makes large files and deletes them in turn, thirty times, on a pool smaller than a
// file: each file is made from the frames the ones before gave back (the free chain holds them in
// whatever order the deletions left, and a file often comes back with the very reference of one
// deleted before), and a frame that cannot be had for a moment (a short pool) leaves nothing given
// back twice or lost. Then, as the first statement after a start, a table of 10,007 groups is made
// while the free frames suffice; the stopped disk checks clean: no file is left that no name
// reaches, no frame that nothing reaches.
TEST(SpaceReach, LargeFilesMadeAndDeletedInTurnThenALargeTable) {
    booted_machine m;
    ASSERT_TRUE(m.make(12, 65536));
    ASSERT_TRUE(m.start());
    {
        client c;
        ASSERT_EQ(kOk, c.start(m)) << c.log();
        for (int cycle = 0; cycle < 30; ++cycle) {
            SCOPED_TRACE("cycle " + std::to_string(cycle));
            const std::string name = "XF" + std::to_string(cycle);
            const std::string modulo = std::to_string(1501 + (cycle % 5) * 500);
            const std::string made = execute(c, "CREATE-FILE " + name + " 3 " + modulo);
            ASSERT_NE(std::string::npos, made.find("[403]")) << made;
            if (cycle % 3 == 1) {
                // Items of several frames in some of them: their frames go back in an order of their own.
                const int h = c.open_file(name);
                ASSERT_GT(h, 0);
                for (int i = 0; i < 40; ++i)
                    ASSERT_EQ(kOk, c.write_item(h, "k" + std::to_string(i), std::string(9000, char('a' + i % 26))));
            }
            const std::string gone = execute(c, "DELETE-FILE " + name);
            ASSERT_NE(std::string::npos, gone.find("[405]")) << gone;
        }
        ASSERT_EQ(0, c.finish());
    }
    ASSERT_TRUE(m.stop());
    ASSERT_TRUE(m.start());
    {
        // The table is the first statement after the start, and is made as it would be later.
        client c;
        ASSERT_EQ(kOk, c.start(m)) << c.log();
        const std::string out =
            execute(c, "SQL CREATE TABLE BIG (K INTEGER NOT NULL PRIMARY KEY, V VARCHAR(400)) MODULO 10007");
        EXPECT_NE(std::string::npos, out.find("[SQL500]")) << out;
        ASSERT_EQ(0, c.finish());
    }
    ASSERT_TRUE(m.stop());
    std::string out;
    EXPECT_EQ(0, m.run({booted_machine::machine_path(), "check", m.dir}, &out)) << out;
}

