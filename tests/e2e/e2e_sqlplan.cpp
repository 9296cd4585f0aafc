// sqlplan inside a machine: the tables are the machine's files, described by dictionary items that
// a client writes; the tool logs on, translates and prints each level's plan (a join read by key,
// an index lookup once the file-defining item lists the index), and an unknown column or table
// gives its message with the name's offset and exit status 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/machine_suite.h"
#include "common/tool_path.h"

using q4test::client;

namespace {

const std::string AM = "\xFE";

std::string attr(int number, const std::string& conv = "") {
    return "A" + AM + std::to_string(number) + AM + AM + AM + AM + AM + conv + AM + AM + "L" + AM + "10";
}

class SqlPlan : public q4test::machine_suite<SqlPlan> {
protected:
    static void SetUpTestSuite() {
        boot({"--file", "EMP=100:64", "--file", "DEPT=100:64", "--file", "BIGA=53", "--file", "SMALLB=7"});
    }
    int plan(const std::string& sql, std::string* out) const {
        return m->run_logged_on("sqlplan", {sql}, out);
    }
    // Writes the dictionary items of a file through a client's dictionary handle.
    static void dictionary(client& c, const std::string& file, const std::vector<std::pair<std::string, std::string>>& items) {
        q4test::reply r = c.req("34 1 s:" + file);
        ASSERT_EQ(0, r.code) << c.log();
        ASSERT_GE(r.v.size(), 2u);
        int f = std::atoi(r.v[1].c_str());
        for (const auto& [id, text] : items) ASSERT_EQ(0, c.write_item(f, id, text)) << id;
    }
};

TEST_F(SqlPlan, PlansAJoinAndAnIndexLookupOverTheMachinesFiles) {
    client c;
    ASSERT_EQ(0, c.start(*m)) << c.log();
    dictionary(c, "EMP", {{"ID", attr(0)}, {"NAME", attr(1)}, {"DEPT", attr(2)}, {"SAL", attr(3, "MR2")}});
    dictionary(c, "DEPT", {{"ID", attr(0)}, {"NAME", attr(1)}, {"CITY", attr(2)}});
    std::string out;
    EXPECT_EQ(0, plan("select e.name, d.name from emp e, dept d where e.dept = d.id and e.sal > 10", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("level 0: e d")) << out;
    EXPECT_NE(std::string::npos, out.find("read all e")) << out;
    EXPECT_NE(std::string::npos, out.find("read by key d")) << out;
    EXPECT_NE(std::string::npos, out.find("check part 1 (e.sal)")) << out;

    // the file's D-pointer (its dictionary item under its own name) names an index on CITY
    // (attribute 2) in attribute 8
    q4test::reply r = c.req("34 1 s:DEPT");
    ASSERT_EQ(0, r.code);
    int f = std::atoi(r.v[1].c_str());
    std::string dptr;
    ASSERT_EQ(0, c.read_item(f, "DEPT", &dptr));
    for (size_t at; (at = dptr.find("\\F")) != std::string::npos;) dptr.replace(at, 2, AM);
    int attrs = 1;
    for (char ch : dptr) attrs += ch == AM[0];
    for (; attrs < 8; attrs++) dptr += AM;
    ASSERT_EQ(0, c.write_item(f, "DEPT", dptr + "IA2"));
    EXPECT_EQ(0, plan("select name from dept where city = 'Oslo'", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("read index dept.city")) << out;

    EXPECT_EQ(1, plan("select name, nosuch from emp", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("error: message 1 (nosuch) at offset 14")) << out;
    EXPECT_EQ(1, plan("select name from nofile", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("error: message 3 (nofile) at offset 17")) << out;
    EXPECT_EQ(0, c.finish());
}

// A table made by CREATE TABLE is known by the catalog under the account logged on to: sqlplan
// plans it through its catalog entry. Every SQL tool answers -h and --help with its usage.
TEST_F(SqlPlan, PlansACataloguedTableOfTheAccountAndEveryToolHasHelp) {
    std::string out;
    ASSERT_EQ(
        0, m->run_logged_on("sqlshell", {"create table planned (k int not null primary key, v int)"}, &out))
        << out;
    EXPECT_EQ(0, plan("select v from planned where k = 3", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("read by key planned")) << out;
    for (const char* t : {"sqlplan", "sqlshell", "sqlparse", "sqlcodes"})
        for (const char* h : {"-h", "--help"}) {
            EXPECT_EQ(0, m->run({q4test::tool_path(t), h}, &out)) << t << " " << h << ": " << out;
            EXPECT_EQ(0u, out.find("usage: ")) << t << " " << h << ": " << out;
        }
}

// The cost model weighs each table's size, estimated from a sample of its file's groups (BIGA has more
// groups than are sampled): of two tables joined key to key the smaller is read whole and the larger
// by key, whichever FROM names first, and the plan turns round once the other grows.
TEST_F(SqlPlan, TableSizesChooseTheOrderOfAJoin) {
    client c;
    ASSERT_EQ(0, c.start(*m)) << c.log();
    dictionary(c, "BIGA", {{"ID", attr(0)}, {"V", attr(1)}});
    dictionary(c, "SMALLB", {{"ID", attr(0)}, {"W", attr(1)}});
    const int big = c.open_file("BIGA"), small = c.open_file("SMALLB");
    ASSERT_GE(big, 0) << c.log();
    ASSERT_GE(small, 0) << c.log();
    for (int i = 1; i <= 120; i++) ASSERT_EQ(0, c.write_item(big, std::to_string(i), "v" + std::to_string(i)));
    for (int i = 1; i <= 3; i++) ASSERT_EQ(0, c.write_item(small, std::to_string(i), "w" + std::to_string(i)));
    std::string out;
    for (const char* sql : {"select a.v, b.w from biga a, smallb b where a.id = b.id",
                            "select a.v, b.w from smallb b, biga a where b.id = a.id"}) {
        EXPECT_EQ(0, plan(sql, &out)) << out;
        EXPECT_NE(std::string::npos, out.find("read all b")) << sql << "\n" << out;
        EXPECT_NE(std::string::npos, out.find("read by key a")) << sql << "\n" << out;
    }
    for (int i = 100; i < 500; i++) ASSERT_EQ(0, c.write_item(small, std::to_string(i), "w"));
    EXPECT_EQ(0, plan("select a.v, b.w from biga a, smallb b where a.id = b.id", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("read all a")) << out;
    EXPECT_NE(std::string::npos, out.find("read by key b")) << out;
    EXPECT_EQ(0, c.finish());
}

// Two references to one file joined by its key: the second reads nothing, it takes the first's item.
TEST_F(SqlPlan, ASelfJoinByTheKeyReadsTheFileOnce) {
    client c;
    ASSERT_EQ(0, c.start(*m)) << c.log();
    dictionary(c, "SMALLB", {{"ID", attr(0)}, {"W", attr(1)}});
    std::string out;
    EXPECT_EQ(0, plan("select a.w, b.w from smallb a, smallb b where a.id = b.id and b.w > 'a'", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("absorb a into b")) << out;
    EXPECT_EQ(0, plan("select a.w, b.w from smallb a, smallb b where a.id = b.w", &out)) << out;
    EXPECT_EQ(std::string::npos, out.find("absorb")) << out;
    EXPECT_EQ(0, c.finish());
}

// The plan's reads, in order, each with the tables its conditions tie it to: a table read whole
// ("read all") is restricted when a check naming it follows its read before the next read, and a
// key or index read restricts by itself. Each entry: the table, whether it was read restricted.
std::vector<std::pair<std::string, bool>> plan_reads(const std::string& plan) {
    std::vector<std::pair<std::string, bool>> reads;
    std::istringstream in(plan);
    for (std::string l; std::getline(in, l);) {
        const size_t step = l.find("] ");
        if (step == std::string::npos) continue;
        const std::string what = l.substr(step + 2);
        for (const char* read : {"read all ", "read by key ", "read index "}) {
            if (what.rfind(read, 0) != 0) continue;
            const bool whole = std::string(read) == "read all ";
            reads.push_back({what.substr(std::strlen(read)), !whole});
        }
        if (what.rfind("check part ", 0) == 0 && !reads.empty()) {
            const std::string column = reads.back().first + ".";
            if (what.find("(" + column) != std::string::npos || what.find(" " + column) != std::string::npos)
                reads.back().second = true;
        }
    }
    return reads;
}

// A join of eight tables (planned a table at a time, not by trying every order) where two tables
// are tied only to a third by their conditions: neither is read whole before that table, which
// restricts it; every table is read under a condition of its own or one that ties it to a table
// read before it; the tables restricted by an equality come before those restricted by IN lists.
TEST_F(SqlPlan, AnEightTableJoinReadsNoTableUnrestricted) {
    std::string sql, out;
    for (int t = 1; t <= 8; t++) {
        const std::string n = std::to_string(t);
        sql += "create table j" + n + " (a" + n + " int, b" + n + " int, c" + n + " int, d" + n + " int, e" + n +
               " int, x" + n + " varchar(30));";
        for (int r = 1; r <= 10; r++)
            sql += "insert into j" + n + " values (" + std::to_string(100 + 37 * r % 900) + ", " +
                   std::to_string(100 + 53 * r * t % 900) + ", " + std::to_string(100 + 71 * r % 900) + ", " +
                   std::to_string(100 + 29 * r * t % 900) + ", " + std::to_string(100 + 91 * r % 900) + ", 'row " +
                   std::to_string(r) + "');";
    }
    ASSERT_EQ(0, m->run_logged_on("sqlshell", {sql}, &out)) << out.substr(0, 2000);
    EXPECT_EQ(0, plan("select x4, x1, x6, x7, x5, x8, x2, x3 from j4, j1, j6, j7, j5, j8, j2, j3 where c5 in (137, 208, 279, "
                      "350) and (e8 = 191) and e7 = 282 and a3 = d1 and b2 = b1 and a1 in (137, 174, 211) and b4 in "
                      "(312, 524, 736) and d6 in (274, 448)",
                      &out))
        << out;
    const auto reads = plan_reads(out);
    ASSERT_EQ(8u, reads.size()) << out;
    for (const auto& [table, restricted] : reads) EXPECT_TRUE(restricted) << table << " read unrestricted:\n" << out;
    // j2 and j3 are tied only to j1: both come after it
    std::vector<std::string> order;
    for (const auto& r : reads) order.push_back(r.first);
    const auto at = [&](const char* t) { return std::find(order.begin(), order.end(), t) - order.begin(); };
    EXPECT_LT(at("j1"), at("j2")) << out;
    EXPECT_LT(at("j1"), at("j3")) << out;
    // a table an equality restricts comes before one a list of values restricts (fewer rows pass it)
    for (const char* eq : {"j7", "j8"})
        for (const char* in : {"j1", "j4", "j5", "j6"}) EXPECT_LT(at(eq), at(in)) << eq << " " << in << "\n" << out;
}

}  // namespace
