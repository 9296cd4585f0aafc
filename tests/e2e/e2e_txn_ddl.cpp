// Tables made and filled by SQL inside a client's transaction, which is then rolled back or
// committed: the table is afterwards whole (its rows as the transaction's end leaves them), and after
// a clean stop the machine's check finds every frame reached.
#include <gtest/gtest.h>
#include <string>
#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/request_codes.h"
#include "execute_stream.h"
#include "machine_look.h"

namespace {

using q4test::booted_machine;
using q4test::client;
using q4test::codes::kOk;
using q4test::codes::kBegin;
using q4test::codes::kCommit;
using q4test::codes::kRollback;

std::string said(const q4test::stream& s) {
    std::string t;
    for (const std::string& l : s.out) t += l + "\n";
    return t + "codes " + std::to_string(s.code1) + " " + std::to_string(s.code2);
}

std::string sql(client& c, const std::string& statement) {
    return said(q4test::execute(c, "SQL " + statement));
}

// A table made and filled inside a client's transaction: the rollback takes its rows back and
// leaves the table itself, empty and usable (a table's making is not undone); a commit keeps the
// table and its row. Each case in a session of its own; the machine's check is clean after the stop.
TEST(TxnDdl, ATableMadeAndFilledInATransactionIsWholeAfterItsEnd) {
    booted_machine m;
    ASSERT_TRUE(m.make(8, 0, {}) && m.start());
    struct ddl_case {
        const char* table;
        const char* end;
        const char* rows;   // what a SELECT then answers
    };
    const ddl_case cases[] = {{"txrolled", kRollback, "[SQL503] 0 rows selected."},
                              {"txkept", kCommit, "[SQL503] 1 rows selected."}};
    for (const ddl_case& k : cases) {
        SCOPED_TRACE(k.table);
        const std::string t = k.table;
        client c;
        ASSERT_EQ(kOk, c.start(m)) << c.log();
        ASSERT_EQ(kOk, c.req(kBegin).code);
        const std::string made = sql(c, "CREATE TABLE " + t + " (id int not null primary key, v int)");
        const std::string filled = sql(c, "INSERT INTO " + t + " VALUES (1, 10)");
        ASSERT_EQ(kOk, c.req(k.end).code) << made << "\n" << filled;
        const std::string rows = sql(c, "SELECT id, v FROM " + t);
        EXPECT_NE(std::string::npos, rows.find(k.rows)) << rows;
        // The table is whole: another row goes in and is read back, and it can be dropped.
        const std::string more = sql(c, "INSERT INTO " + t + " VALUES (2, 20)");
        EXPECT_NE(std::string::npos, more.find("1 rows inserted")) << more;
        const std::string dropped = sql(c, "DROP TABLE " + t);
        EXPECT_NE(std::string::npos, dropped.find("Table dropped")) << dropped;
        c.finish();
    }
    ASSERT_TRUE(m.stop());
    std::string out;
    EXPECT_EQ(0, m.run({booted_machine::machine_path(), "check", m.dir}, &out)) << out;
}

// A table whose rows the session's open transaction changed is not dropped before the transaction
// ends (its rollback puts those rows back into the file): the drop is refused with its reason, the
// rollback answers and takes the rows back, and the table then drops. Dropping it took its frames
// while the transaction still held their images, so the rollback failed and left the session owing it.
TEST(TxnDdl, ATableTheTransactionChangedIsNotDroppedBeforeItsEnd) {
    booted_machine m;
    ASSERT_TRUE(m.make(8, 0, {}) && m.start());
    client c;
    ASSERT_EQ(kOk, c.start(m)) << c.log();
    const std::string made = sql(c, "CREATE TABLE txdrop (id int not null primary key, v int)");
    const std::string first = sql(c, "INSERT INTO txdrop VALUES (1, 10)");
    ASSERT_NE(std::string::npos, first.find("1 rows inserted")) << made << "\n" << first;
    ASSERT_EQ(kOk, c.req(kBegin).code);
    const std::string filled = sql(c, "INSERT INTO txdrop VALUES (2, 20)");
    const std::string refused = sql(c, "DROP TABLE txdrop");
    EXPECT_EQ(std::string::npos, refused.find("Table dropped")) << refused;
    EXPECT_NE(std::string::npos, refused.find("commit or roll back before dropping it")) << refused;
    ASSERT_EQ(kOk, c.req(kRollback).code) << filled << "\n" << refused;
    const std::string rows = sql(c, "SELECT id, v FROM txdrop");
    EXPECT_NE(std::string::npos, rows.find("[SQL503] 1 rows selected.")) << rows;
    const std::string dropped = sql(c, "DROP TABLE txdrop");
    EXPECT_NE(std::string::npos, dropped.find("Table dropped")) << dropped;
    c.finish();
    ASSERT_TRUE(m.stop());
    std::string out;
    EXPECT_EQ(0, m.run({booted_machine::machine_path(), "check", m.dir}, &out)) << out;
}

}  // namespace
