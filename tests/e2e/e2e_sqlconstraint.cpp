// A table's constraint subroutine, cataloged under the name the engine makes for the table
// ("ACCOUNT,FILE,sql_constraints_transact_ACCOUNT_TABLE"), approves every item INSERT and UPDATE
// write, through sqlshell and through a client's SQL command alike: its return code 1 refuses the
// row with message 70, 2 with message 48, and the statement then changes nothing (rows it changed
// before are put back); any other code lets the row through. A deletion is not shown to it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog_module.h"
#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/machine_suite.h"
#include "session_suite.h"
#include "execute_stream.h"
#include "sql_compare.h"

using q4test::client;

namespace {

// The rule: an item whose attribute 1 (the name) is empty or BAD is refused (code 1), one whose name
// is DUP is refused as a duplicate (code 2), any other is approved. The arguments are references in
// the reverse order of the call: &2 the item id, &1 the new item, &0 the return code. A deletion,
// were it shown to the rule, would come with an empty item and be refused.
const char* const kRule =
    ".sub 3\n.argkinds DDD\n.refs 3\n.locals 3\n.itemps 1\n"
    ".int 1\n.int 0\n.str \"BAD\"\n.str \"1\"\n.str \"DUP\"\n.str \"2\"\n.str \"\"\n"
    " let_dd_1410 d0 &1\n extract_1310 d1 d0 i0 i1 i1\n"
    " let_ds_1426 d2 s0\n eq_61 x0 d1 d2\n b_true_1002 @bad x0\n"
    " let_ds_1426 d2 s4\n eq_61 x0 d1 d2\n b_true_1002 @bad x0\n"
    " let_ds_1426 d2 s2\n eq_61 x0 d1 d2\n b_true_1002 @dup x0\n"
    " return_82\n"
    "bad:\n let_ds_1428 &0 s1\n return_82\n"
    "dup:\n let_ds_1428 &0 s3\n return_82\n";

class SqlConstraint : public q4test::session_suite<SqlConstraint> {
protected:
    void TearDown() override {
        EXPECT_EQ(0, c.finish());
        EXPECT_EQ(std::string::npos, c.log().find("slave signal")) << c.log();
    }
    // sqlshell's output of one text; --cursor shows a SELECT's rows as "row: " lines.
    std::string shell(const std::string& sql, bool cursor = false) const {
        std::vector<std::string> args;
        if (cursor) args.push_back("--cursor");
        args.push_back(sql);
        std::string out;
        m->run_logged_on("sqlshell", args, &out);
        return out;
    }
    std::string rows(const std::string& table) const {
        return q4test::shell_rows(shell("select id, name from " + table + " order by id", true));
    }
    // The client's SQL command: its output lines joined.
    std::string command(const std::string& sql) {
        const q4test::stream s = q4test::execute(c, "SQL " + sql);
        EXPECT_TRUE(s.ended) << sql << "\n" << c.log();
        std::string t;
        for (const std::string& l : s.out) t += l + "\n";
        return t;
    }
    // Makes the table with rows 1 'A' and 2 'B', then catalogs the rule under its name.
    void make(const std::string& table) {
        EXPECT_NE(std::string::npos, command("create table " + table + " (id int primary key, name varchar(10))")
                                         .find("[SQL500]"));
        EXPECT_NE(std::string::npos, command("insert into " + table + " values (1, 'A')").find("[SQL505]"));
        EXPECT_NE(std::string::npos, command("insert into " + table + " values (2, 'B')").find("[SQL505]"));
        const std::string name = m->account + "," + table + ",sql_constraints_transact_" + m->account + "_" + table;
        ASSERT_TRUE(q4test::catalog_from_bp(*m, c, name, kRule));
    }
};

struct step {
    const char* sql;
    const char* said;  // the message the statement ends with
    const char* rows;  // the table's rows after it
};

// The same statements through sqlshell and through the client's command: each refusal names the
// table's subroutine and leaves every row as it was.
const step kSteps[] = {
    {"insert into %T values (3, 'BAD')", "[SQL070]", "row: 1|A\nrow: 2|B\n"},
    {"insert into %T values (3, 'DUP')", "[SQL048]", "row: 1|A\nrow: 2|B\n"},
    {"insert into %T (id) values (3)", "[SQL070]", "row: 1|A\nrow: 2|B\n"},
    {"insert into %T values (3, 'OK')", "[SQL505] 1 rows inserted.", "row: 1|A\nrow: 2|B\nrow: 3|OK\n"},
    {"update %T set name = 'BAD' where id = 1", "[SQL070]", "row: 1|A\nrow: 2|B\nrow: 3|OK\n"},
    // every row changes, one of them to a name the rule refuses: the rows changed before it come back
    {"update %T set name = name || 'AD'", "[SQL070]", "row: 1|A\nrow: 2|B\nrow: 3|OK\n"},
    {"update %T set name = 'Z' where id = 1", "[SQL506] 1 rows updated.", "row: 1|Z\nrow: 2|B\nrow: 3|OK\n"},
    {"delete from %T where id = 3", "[SQL504] 1 rows deleted.", "row: 1|Z\nrow: 2|B\n"},
};

std::string with_table(const char* sql, const std::string& table) {
    std::string s = sql;
    const size_t at = s.find("%T");
    return s.replace(at, 2, table);
}

TEST_F(SqlConstraint, TheRuleDecidesInsertAndUpdateThroughSqlshell) {
    make("rs");
    for (const step& k : kSteps) {
        const std::string sql = with_table(k.sql, "rs"), out = shell(sql);
        EXPECT_NE(std::string::npos, out.find(k.said)) << sql << "\n" << out;
        const bool refused = std::string(k.said).find("rows") == std::string::npos;
        if (refused) EXPECT_NE(std::string::npos, out.find("sql_constraints_transact_")) << sql << "\n" << out;
        EXPECT_EQ(k.rows, rows("rs")) << sql;
    }
}

TEST_F(SqlConstraint, TheRuleDecidesInsertAndUpdateThroughAClient) {
    make("rc");
    for (const step& k : kSteps) {
        const std::string sql = with_table(k.sql, "rc"), out = command(sql);
        EXPECT_NE(std::string::npos, out.find(k.said)) << sql << "\n" << out;
        EXPECT_EQ(k.rows, rows("rc")) << sql;
    }
    // the item the client reads is the one the rule left
    const int f = c.open_file("rc");
    ASSERT_GT(f, 0) << c.log();
    std::string text;
    ASSERT_EQ(0, c.read_item(f, "1", &text)) << c.log();
    EXPECT_EQ("Z", text);
}

// A table with no subroutine cataloged under its name takes every row.
TEST_F(SqlConstraint, ATableWithoutARuleTakesEveryRow) {
    EXPECT_NE(std::string::npos, command("create table rn (id int primary key, name varchar(10))").find("[SQL500]"));
    EXPECT_NE(std::string::npos, command("insert into rn values (1, 'BAD')").find("[SQL505]"));
    EXPECT_NE(std::string::npos, command("update rn set name = 'DUP'").find("[SQL506]"));
    EXPECT_EQ("row: 1|DUP\n", rows("rn"));
}

}  // namespace
