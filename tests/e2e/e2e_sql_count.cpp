// COUNT(*) of a whole table, which counts each group's items where the group lies instead of
// handing them to the statement one by one, against the same table counted row by row (a condition
// every row meets) and against the number of rows the test made. The table is one whose groups run
// over several frames, with an item kept in frames of its own, one that spans frames in its group,
// and items deleted; then with another session's uncommitted insert and delete, seen only where the
// statement reads uncommitted rows (above that a count waits for them: SqlIsolation shows it), and
// with the counting session's own uncommitted rows, which it always sees.
#include <gtest/gtest.h>

#include <string>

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

// The table's count both ways, each checked for the rows expected ("<n>\n" ends a count's line).
void counts_are(client& c, long rows, const char* when) {
    const std::string want = " " + std::to_string(rows) + "\n";
    const std::string whole = said_by(c, "SQL SELECT COUNT(*) FROM cnt5");
    const std::string by_row = said_by(c, "SQL SELECT COUNT(*) FROM cnt5 WHERE id > 0");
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

}  // namespace
