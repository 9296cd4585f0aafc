// COUNT(*) of a whole table, which counts each group's items where the group lies instead of
// handing them to the statement one by one, against the same table counted row by row (a condition
// every row meets) and against the number of rows the test made. The table is one whose groups run
// over several frames, with an item kept in frames of its own, one that spans frames in its group,
// and items deleted; then with another session's uncommitted insert and delete, seen only where the
// statement reads uncommitted rows (above that a count waits for them: SqlIsolation shows it), and
// with the counting session's own uncommitted rows, which it always sees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/machine_suite.h"
#include "common/machine/request_codes.h"
#include "execute_stream.h"

using q4test::client;
using q4test::said_by;

namespace {

using namespace q4test::codes;

class SqlCount : public q4test::machine_suite<SqlCount> {};

bool has(const std::string& said, const std::string& what) { return said.find(what) != std::string::npos; }

int delete_item(client& c, int f, const std::string& id) { return c.req("14 " + std::to_string(f) + " 0 s:" + id).code; }

// A table's count both ways, each checked for the rows expected ("<n>\n" ends a count's line).
void counts_are(client& c, long rows, const std::string& when, const std::string& table = "cnt5") {
    const std::string want = " " + std::to_string(rows) + "\n";
    const std::string whole = said_by(c, "SQL SELECT COUNT(*) FROM " + table);
    const std::string by_row = said_by(c, "SQL SELECT COUNT(*) FROM " + table + " WHERE id > 0");
    EXPECT_TRUE(has(whole, want)) << when << ": the whole-table count, " << rows << " rows made:\n" << whole;
    EXPECT_TRUE(has(by_row, want)) << when << ": the row-by-row count, " << rows << " rows made:\n" << by_row;
}

TEST_F(SqlCount, ACountByGroupsEqualsTheRowsWhateverTheGroupsHold) {
    constexpr int kRows = 300;
    client a, b;
    ASSERT_EQ(0, a.start(*m)) << a.log();
    ASSERT_EQ(0, b.start(*m)) << b.log();
    const std::string made = said_by(a, "SQL CREATE TABLE cnt5 (id INT NOT NULL PRIMARY KEY, v VARCHAR(50)) MODULO 2");
    ASSERT_FALSE(has(made, "SQL0")) << made;
    const int fa = a.open_file("cnt5"), fb = b.open_file("cnt5");
    ASSERT_GT(fa, 0) << a.log();
    ASSERT_GT(fb, 0) << b.log();
    // about 10,000 bytes a group: each group runs over three frames
    for (int i = 1; i <= kRows; i++) ASSERT_EQ(0, a.write_item(fa, std::to_string(i), "row " + std::string(50, 'x')));
    ASSERT_EQ(0, a.write_item(fa, "901", std::string(40000, '7')));  // in frames of its own
    ASSERT_EQ(0, a.write_item(fa, "902", std::string(3000, '8')));   // across a frame's end
    long rows = kRows + 2;
    counts_are(a, rows, "made");
    for (int i = 10; i <= 100; i += 3, rows--) ASSERT_EQ(0, delete_item(a, fa, std::to_string(i)));
    ASSERT_EQ(0, delete_item(a, fa, "901"));
    rows--;
    counts_are(a, rows, "deleted");

    // b's open transaction inserts and deletes: a statement reading uncommitted rows sees both
    ASSERT_EQ(0, b.req(kBegin).code);
    for (const char* id : {"950", "951", "952"}) ASSERT_EQ(0, b.write_item(fb, id, "b"));
    for (const char* id : {"1", "2"}) ASSERT_EQ(0, delete_item(b, fb, id));
    ASSERT_FALSE(has(said_by(a, "SQL SET TRANSACTION ISOLATION LEVEL READ UNCOMMITTED"), "SQL0"));
    counts_are(a, rows + 1, "b's three inserts and two deletes uncommitted");
    ASSERT_EQ(0, b.req(kRollback).code);
    counts_are(a, rows, "b's rolled back");

    // a's own open transaction: its rows count at either level
    ASSERT_EQ(0, a.req(kBegin).code);
    for (const char* id : {"960", "961"}) ASSERT_EQ(0, a.write_item(fa, id, "a"));
    ASSERT_EQ(0, delete_item(a, fa, "3"));
    counts_are(a, rows + 1, "a's own, reading uncommitted rows");
    said_by(a, "SQL SET TRANSACTION ISOLATION LEVEL READ COMMITTED");  // (SQL070 inside a's transaction)
    counts_are(a, rows + 1, "a's own, reading committed rows");
    ASSERT_EQ(0, a.req(kCommit).code);
    counts_are(a, rows + 1, "a's committed");
    EXPECT_EQ(0, a.finish());
    EXPECT_EQ(0, b.finish());
}

// The whole-table count takes its first row from the first group that holds one, and counts the
// rest of that group where it lies: tables whose first group is empty, begins with a deleted slot or
// with an item in frames of its own, or holds one item only.
TEST_F(SqlCount, TheFirstGroupIsCountedWhateverItBeginsWith) {
    struct Case {
        const char* what;
        int modulo;
        std::vector<std::string> written;  // "*" before an id: 40,000 bytes, in frames of its own
        std::vector<std::string> deleted;
    };
    const Case cases[] = {
        {"no rows", 1, {}, {}},
        {"one row", 1, {"1"}, {}},
        {"its only row deleted", 1, {"1"}, {"1"}},
        {"its first slot deleted", 1, {"1", "2", "3", "4", "5"}, {"1"}},
        {"a long item first", 1, {"*1", "2", "3", "4"}, {}},
        {"a long item first, then deleted", 1, {"*1", "2", "3"}, {"1"}},
        {"most groups empty", 7, {"5", "6"}, {}},
        {"one row of thirteen groups", 13, {"9"}, {}},
    };
    client a;
    ASSERT_EQ(0, a.start(*m)) << a.log();
    int n = 0;
    for (const Case& c : cases) {
        const std::string table = "cnf" + std::to_string(++n);
        const std::string made = said_by(a, "SQL CREATE TABLE " + table + " (id INT NOT NULL PRIMARY KEY, v VARCHAR(50)) MODULO " +
                                                std::to_string(c.modulo));
        ASSERT_FALSE(has(made, "SQL0")) << c.what << ": " << made;
        const int f = a.open_file(table);
        ASSERT_GT(f, 0) << a.log();
        for (const std::string& w : c.written) {
            const bool big = w[0] == '*';
            ASSERT_EQ(0, a.write_item(f, big ? w.substr(1) : w, big ? std::string(40000, '7') : "row " + w)) << c.what;
        }
        for (const std::string& d : c.deleted) ASSERT_EQ(0, delete_item(a, f, d)) << c.what;
        counts_are(a, (long)(c.written.size() - c.deleted.size()), c.what, table);
        // the session's own uncommitted row, first in an emptied group
        ASSERT_EQ(0, a.req(kBegin).code);
        ASSERT_EQ(0, a.write_item(f, "77", "own")) << c.what;
        counts_are(a, (long)(c.written.size() - c.deleted.size()) + 1, std::string(c.what) + ", its own row", table);
        ASSERT_EQ(0, a.req(kRollback).code);
    }
    EXPECT_EQ(0, a.finish());
}

}  // namespace
