// What an SQL statement run inside a client's transaction may see of another session's open
// transaction, and what it leaves of its own transaction's locks. Above READ UNCOMMITTED a row that
// another session inserted and has not committed is locked by that session: a statement that meets
// it waits for its end (and gives up after its lock limit with message 62), however little of the
// row it needs; a count never counts it and no change is made on its strength. A statement gives
// back only the row locks it took itself, and reads a row its own session locked before as its own.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/machine_suite.h"
#include "execute_stream.h"

using q4test::client;
using q4test::said_by;

namespace {

class SqlIsolation : public q4test::machine_suite<SqlIsolation> {};

bool has(const std::string& said, const std::string& what) { return said.find(what) != std::string::npos; }

// Client c's transaction calls.
int begin(client& c) { return c.req("57 1").code; }
int commit(client& c) { return c.req("57 2").code; }
int rollback(client& c) { return c.req("57 3").code; }

// Session b inserts a row into each of two tables inside its open transaction and keeps it open
// while session a's two statements run, each in a transaction of a's own: the count of every row
// of cnt72, and an UPDATE of esc72 whose condition counts, in esc72w, the rows of the same id
// (only b's uncommitted row has id 1). Each statement must wait for b's row, up to its limit, and
// so be refused; neither may answer from b's row. After b's rollback nothing of a's remains and the
// count is the committed one.
TEST_F(SqlIsolation, StatementsInATransactionNeverStandOnAnotherSessionsUncommittedRow) {
    client a1, a2, b;
    for (client* c : {&a1, &a2, &b}) ASSERT_EQ(0, c->start(*m)) << c->log();
    for (const char* sql : {"SQL CREATE TABLE cnt72 (id INT NOT NULL PRIMARY KEY, v INT)",
                            "SQL INSERT INTO cnt72 VALUES (1, 1)", "SQL INSERT INTO cnt72 VALUES (2, 2)",
                            "SQL INSERT INTO cnt72 VALUES (3, 3)",
                            "SQL CREATE TABLE esc72 (id INT NOT NULL PRIMARY KEY, v INT)",
                            "SQL INSERT INTO esc72 VALUES (1, 0)", "SQL INSERT INTO esc72 VALUES (2, 0)",
                            "SQL CREATE TABLE esc72w (id INT NOT NULL PRIMARY KEY, note VARCHAR(5))",
                            "SQL INSERT INTO esc72w VALUES (2, 'x')"}) {
        const std::string said = said_by(a1, sql);
        ASSERT_FALSE(has(said, "SQL0") || has(said, "(no end)")) << sql << "\n" << said;
    }
    const std::string counted = said_by(a1, "SQL SELECT COUNT(*) FROM cnt72");
    ASSERT_TRUE(has(counted, " 3\n")) << counted;

    // b's rows are in the files once write_item answers; its transaction stays open meanwhile
    const int fc = b.open_file("cnt72"), fw = b.open_file("esc72w");
    ASSERT_GT(fc, 0) << b.log();
    ASSERT_GT(fw, 0) << b.log();
    ASSERT_EQ(0, begin(b));
    ASSERT_EQ(0, b.write_item(fc, "4", "4"));
    ASSERT_EQ(0, b.write_item(fw, "1", "y"));

    ASSERT_EQ(0, begin(a1));
    ASSERT_EQ(0, begin(a2));
    auto count = std::async(std::launch::async, [&] { return said_by(a1, "SQL SELECT COUNT(*) FROM cnt72"); });
    auto update = std::async(std::launch::async, [&] {
        return said_by(a2, "SQL UPDATE esc72 SET v = v + 1 WHERE v < (SELECT COUNT(*) FROM esc72w w WHERE w.id = esc72.id)");
    });
    const std::string count_said = count.get(), update_said = update.get();
    EXPECT_TRUE(has(count_said, "SQL062")) << "the count did not wait for b's row:\n" << count_said;
    EXPECT_FALSE(has(count_said, " 4\n")) << "b's uncommitted row counted:\n" << count_said;
    EXPECT_TRUE(has(update_said, "SQL062")) << "the UPDATE did not wait for b's row:\n" << update_said;
    EXPECT_EQ(0, rollback(a1));
    EXPECT_EQ(0, commit(a2));

    ASSERT_EQ(0, rollback(b));
    // (a count shows as its digits after blanks, at the end of a line)
    const std::string changed = said_by(a1, "SQL SELECT COUNT(*) FROM esc72 WHERE v <> 0");
    EXPECT_TRUE(has(changed, " 0\n")) << "an esc72 row changed on b's rolled back row:\n" << changed << update_said;
    EXPECT_EQ(counted, said_by(a1, "SQL SELECT COUNT(*) FROM cnt72"));
    for (client* c : {&a1, &a2, &b}) EXPECT_EQ(0, c->finish());
}

// A row that a's session locked by a client's locking read before its SQL text (inside a's
// transaction) is the session's own: statements that read it at READ COMMITTED, by condition, by
// count, by key or by id, read it at once and answer as for any row, never waiting for their own
// session's lock until it is refused.
TEST_F(SqlIsolation, AStatementReadsTheRowsItsSessionLockedBefore) {
    client a;
    ASSERT_EQ(0, a.start(*m)) << a.log();
    for (const char* sql : {"SQL CREATE TABLE held72 (id INT NOT NULL PRIMARY KEY, v INT)",
                            "SQL INSERT INTO held72 VALUES (1, 1)", "SQL INSERT INTO held72 VALUES (2, 2)",
                            "SQL INSERT INTO held72 VALUES (3, 3)"}) {
        const std::string said = said_by(a, sql);
        ASSERT_FALSE(has(said, "SQL0") || has(said, "(no end)")) << sql << "\n" << said;
    }
    const int fa = a.open_file("held72");
    ASSERT_GT(fa, 0) << a.log();
    ASSERT_EQ(0, begin(a));
    const struct {
        const char* sql;
        const char* answer;   // the line that shows the answer
    } cases[] = {{"SQL SELECT COUNT(*) FROM held72 WHERE v > 0", " 3\n"},
                 {"SQL SELECT COUNT(*) FROM held72", " 3\n"},
                 {"SQL SELECT v FROM held72 WHERE id = 2", " 2\n"},
                 {"SQL SELECT id FROM held72 WHERE id > 1 ORDER BY id", " 3\n"}};
    for (const auto& c : cases) {
        ASSERT_EQ(0, a.read_item(fa, "2", nullptr, 2)) << c.sql;
        const std::string said = said_by(a, c.sql);
        // (inside the client's transaction every text ends with message 70, its rows left to it)
        EXPECT_FALSE(has(said, "SQL062") || has(said, "(no end)")) << c.sql << "\n" << said;
        EXPECT_TRUE(has(said, c.answer)) << c.sql << "\n" << said;
    }
    EXPECT_EQ(0, commit(a));
    EXPECT_EQ(0, a.finish());
}

}  // namespace
