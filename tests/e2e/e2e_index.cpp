// Secondary indexes in a booted machine: CREATE INDEX builds the machine's index of a character
// column from the table's rows and names it in the file-defining item, where the binder finds it; a
// SELECT on an indexed table then reads through the index (its plan says so) and gives the same rows
// as the same SELECT on a copy of the table without one, for equalities, strict and non-strict
// ranges, IN lists and AND/OR of indexed conditions; writes, updates and deletes through SQL and a
// client's items (WRITE, WRITEV, DELETE, CLEARFILE) keep the index exactly what a fresh build gives;
// DROP INDEX and DROP TABLE take it away.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/machine_suite.h"

using q4test::client;

namespace {

std::string tool(const char* name) { return std::string(Q4_TEST_BINARY_DIR) + "/tools/" + name + "/" + name; }

void replace_all(std::string* s, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = s->find(from, at)) != std::string::npos; at += to.size()) s->replace(at, from.size(), to);
}

class Index : public q4test::machine_suite<Index> {
protected:
    std::vector<std::string> logon() const {
        return {"--machine", m->machine, "--user", m->user, "--password-file", m->dir + "password", "--account",
                m->account};
    }
    // Runs statements through sqlshell; its exit status, its output in *out.
    int shell(const std::string& sql, std::string* out) const {
        std::vector<std::string> argv = {tool("sqlshell")};
        for (auto& a : logon()) argv.push_back(a);
        argv.push_back("--flags");
        argv.push_back("2");
        argv.push_back(sql);
        return m->run(argv, out);
    }
    // The rows of one SELECT fetched through a cursor, sorted (duplicates kept), or an error line.
    std::vector<std::string> rows(const std::string& sql) const {
        std::vector<std::string> argv = {tool("sqlshell")};
        for (auto& a : logon()) argv.push_back(a);
        argv.push_back("--cursor");
        argv.push_back(sql);
        std::string out;
        std::vector<std::string> r;
        if (m->run(argv, &out) != 0) return {"failed: " + out};
        size_t start = 0;
        while (start < out.size()) {
            size_t e = out.find('\n', start);
            std::string l = out.substr(start, e == std::string::npos ? std::string::npos : e - start);
            if (l.compare(0, 5, "row: ") == 0) r.push_back(l);
            if (e == std::string::npos) break;
            start = e + 1;
        }
        std::sort(r.begin(), r.end());
        return r;
    }
    std::string plan(const std::string& sql) const {
        std::vector<std::string> argv = {tool("sqlplan")};
        for (auto& a : logon()) argv.push_back(a);
        argv.push_back(sql);
        std::string out;
        m->run(argv, &out);
        return out;
    }
    // Each query (T stands for the table) gives the same rows on the indexed table and on its copy,
    // and none twice (every row holds the item id).
    void same_rows(const std::string& indexed, const std::string& copy, const std::vector<std::string>& queries,
                   const std::string& when) const {
        for (const std::string& q : queries) {
            std::string a = q, b = q;
            replace_all(&a, "T", indexed);
            replace_all(&b, "T", copy);
            const std::vector<std::string> ra = rows(a), rb = rows(b);
            EXPECT_EQ(rb, ra) << when << ": " << a;
            EXPECT_EQ(ra.end(), std::adjacent_find(ra.begin(), ra.end())) << when << ": a row twice: " << a;
        }
    }
    // The machine's index item of attribute attr of a table's file, as a client reads it.
    static int open_dict(client& c, const std::string& file) {
        q4test::reply r = c.req("34 1 s:" + file);
        return r.code == 0 && r.v.size() >= 2 ? std::atoi(r.v[1].c_str()) : -1;
    }
    std::string index_item(client& c, const std::string& file, int attr) const {
        const int d = open_dict(c, file);
        std::string t;
        if (d < 0 || c.read_item(d, ".INDEX.A" + std::to_string(attr), &t) != 0) return "(none)";
        return t;
    }
};

// Lower-case T stands for the table in the queries (the tables' names hold no capital T).
const std::vector<std::string> kQueries = {
    "select id, code from T where code = 'b'",
    "select id from T where code = 'zz'",
    "select id, code from T where code > 'b'",
    "select id, code from T where code >= 'b'",
    "select id, code from T where code < 'c'",
    "select id, code from T where code <= 'c'",
    "select id, code from T where code > 'a' and code <= 'c'",
    "select id, code from T where code >= 'b' and code < 'd'",
    "select id, code from T where code between 'b' and 'd'",
    "select id, code from T where code in ('a', 'c', 'zz')",
    "select id, code from T where code = 'a' or code = 'c'",
    "select id, code, tag from T where code = 'b' and tag = 'x'",
    "select id, code, tag from T where code = 'b' or tag = 'y'",
    "select id, code, tag from T where code >= 'b' and tag = 'x'",
    "select id, code from T where code = 'b' and code = 'c'",
    "select id, n from T where code = 'd' and n > 2",
};

std::string inserts(const std::string& table) {
    const char* codes[] = {"a", "b", "c", "d", "e", "b", "c", "a", "b", "d"};
    const char* tags[] = {"x", "y", "x", "z", "y", "x", "x", "y", "z", "x"};
    std::string s;
    for (int i = 0; i < 30; ++i) {
        const std::string code = i % 7 == 6 ? "null" : std::string("'") + codes[i % 10] + "'";
        s += "insert into " + table + " values ('r" + std::to_string(i) + "', " + code + ", '" + tags[i % 10] +
             "', " + std::to_string(i % 5) + "); ";
    }
    return s;
}

TEST_F(Index, QueriesThroughTheIndexMatchAFullReadAndWritesKeepItRight) {
    std::string out;
    const std::string cols = " (id varchar(8) not null primary key, code char(2), tag varchar(4), n int)";
    ASSERT_EQ(0, shell("create table ixa" + cols + "; create table ixf" + cols, &out)) << out;
    ASSERT_EQ(0, shell(inserts("ixa") + inserts("ixf"), &out)) << out;
    ASSERT_EQ(0, shell("create index ixa_code on ixa (code); create index ixa_tag on ixa (tag); "
                       "create index ixa_n on ixa (n)",
                       &out))
        << out;

    // The binder finds the character columns' indexes; a number column gets none (an index walks
    // its keys as text).
    EXPECT_NE(std::string::npos, plan("select code from ixa where code = 'b'").find("read index ixa.code"))
        << plan("select code from ixa where code = 'b'");
    EXPECT_EQ(std::string::npos, plan("select code from ixf where code = 'b'").find("read index"));
    EXPECT_EQ(std::string::npos, plan("select code from ixa where n = 2").find("read index"));

    client c;
    ASSERT_EQ(0, c.start(*m)) << c.log();
    const std::string built = index_item(c, "IXA", 1);
    EXPECT_EQ(0u, built.find("a\\Fr0\\Vr10\\Vr17\\Vr7\\Fb\\F")) << built;
    EXPECT_EQ("(none)", index_item(c, "IXA", 3));

    same_rows("ixa", "ixf", kQueries, "as built");

    // The query reads the listed items only: with key b listing r1 alone, r1 is its only row.
    const int dict = open_dict(c, "IXA");
    ASSERT_GE(dict, 0);
    const size_t b_at = built.find("\\Fb\\F") + 5, b_end = built.find("\\F", b_at);
    ASSERT_LT(b_end, built.size());
    ASSERT_EQ(0, c.write_item(dict, ".INDEX.A1", built.substr(0, b_at) + "r1" + built.substr(b_end)));
    EXPECT_EQ(std::vector<std::string>{"row: r1"}, rows("select id from ixa where code = 'b'"));
    ASSERT_EQ(0, c.write_item(dict, ".INDEX.A1", built));

    // Changes through SQL, the same on both tables.
    for (const char* t : {"ixa", "ixf"}) {
        const std::string tb = t;
        ASSERT_EQ(0, shell("update " + tb + " set code = 'c' where id = 'r1'; update " + tb +
                               " set code = null where id = 'r2'; update " + tb +
                               " set tag = 'w' where code = 'a'; delete from " + tb + " where code = 'e'; insert into " +
                               tb + " values ('r99', 'b', 'y', 1)",
                           &out))
            << out;
    }
    same_rows("ixa", "ixf", kQueries, "after SQL changes");

    // Changes as a client's items: WRITE, WRITEV, DELETE.
    for (const char* t : {"IXA", "IXF"}) {
        const int f = c.open_file(t);
        ASSERT_GE(f, 0);
        ASSERT_EQ(0, c.write_item(f, "r50", "d\\Fx\\F4"));
        ASSERT_EQ(0, c.write_item(f, "r3", "a\\Fz\\F1"));
        EXPECT_EQ(0, c.req("65 " + std::to_string(f) + " 0 1 s:r4 s:c").code);
        EXPECT_EQ(0, c.req("14 " + std::to_string(f) + " 0 s:r8").code);
    }
    same_rows("ixa", "ixf", kQueries, "after a client's writes");

    // The index kept up is the index a fresh build gives.
    const std::string kept = index_item(c, "IXA", 1), kept_tag = index_item(c, "IXA", 2);
    ASSERT_EQ(0, shell("drop index ixa_code from ixa; drop index ixa_tag from ixa", &out)) << out;
    EXPECT_EQ("(none)", index_item(c, "IXA", 1));
    EXPECT_EQ(std::string::npos, plan("select code from ixa where code = 'b'").find("read index"));
    same_rows("ixa", "ixf", kQueries, "without the index");
    ASSERT_EQ(0, shell("create index ixa_code on ixa (code); create index ixa_tag on ixa (tag)", &out)) << out;
    EXPECT_EQ(kept, index_item(c, "IXA", 1));
    EXPECT_EQ(kept_tag, index_item(c, "IXA", 2));

    // CLEARFILE empties it; rows written afterwards are found through it.
    for (const char* t : {"IXA", "IXF"}) {
        const int f = c.open_file(t);
        ASSERT_EQ(0, c.req("3 " + std::to_string(f)).code);
        ASSERT_EQ(0, c.write_item(f, "k1", "b\\Fx\\F1"));
        ASSERT_EQ(0, c.write_item(f, "k2", "c\\Fy\\F2"));
    }
    EXPECT_EQ("b\\Fk1\\Fc\\Fk2", index_item(c, "IXA", 1));
    same_rows("ixa", "ixf", kQueries, "after CLEARFILE");
    EXPECT_EQ(0, c.finish());

    ASSERT_EQ(0, shell("drop table ixa; drop table ixf", &out)) << out;
}

}  // namespace
