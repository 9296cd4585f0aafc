// A table whose catalog entry names a base path (attribute 39: "ACCOUNT,FILE,LEVEL") is the file the
// path names: SELECT reads it and INSERT, UPDATE and DELETE write it, through sqlshell in a booted
// machine; a path naming a data level other than the file's own opens nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/machine/client.h"
#include "common/machine/machine_suite.h"
#include "sql_compare.h"

using q4test::client;

namespace {

class SqlBasePath : public q4test::machine_suite<SqlBasePath> {
protected:
    // The first user is the administrator too: only a session of SYSTEM writes the SQL catalog by hand.
    static void SetUpTestSuite() { boot({"--system"}); }
    int shell(const std::string& sql, std::string* out) const { return q4test::sqlshell(*m, {"--flags", "2"}, sql, out); }
    std::string rows(const std::string& sql) const { return q4test::cursor_rows(*m, sql); }
    // Sets attribute 39 of the table's catalog entry (the client's text form: "\F" between attributes).
    void set_base_path(const std::string& table, const std::string& path) {
        client admin;
        ASSERT_EQ(0, admin.start(*m, m->user, m->password, "SYSTEM")) << admin.log();
        const int catalog = admin.open_file("SQL,TABLES,");
        ASSERT_GE(catalog, 0);
        const std::string id = table + ";" + m->account;
        std::string entry;
        ASSERT_EQ(0, admin.read_item(catalog, id, &entry));
        std::vector<std::string> attrs;
        for (size_t s = 0;;) {
            const size_t e = entry.find("\\F", s);
            attrs.push_back(entry.substr(s, e == std::string::npos ? std::string::npos : e - s));
            if (e == std::string::npos) break;
            s = e + 2;
        }
        if (attrs.size() < 39) attrs.resize(39);
        attrs[38] = path;
        std::string text;
        for (size_t i = 0; i < attrs.size(); ++i) text += (i ? "\\F" : "") + attrs[i];
        ASSERT_EQ(0, admin.write_item(catalog, id, text));
    }
};

TEST_F(SqlBasePath, ATableReadsAndWritesTheFileItsBasePathNames) {
    std::string out;
    ASSERT_EQ(0, shell("create table bpreal (id int not null primary key, name varchar(10)); "
                       "insert into bpreal values (1, 'real'); "
                       "create table bpview (id int not null primary key, name varchar(10)); "
                       "insert into bpview values (9, 'own')",
                       &out))
        << out;
    set_base_path("BPVIEW", m->account + ",BPREAL,BPREAL");
    EXPECT_EQ("row: 1|real\n", rows("select id, name from bpview"));
    ASSERT_EQ(0, shell("insert into bpview values (2, 'added'); update bpview set name = 'changed' where id = 1", &out))
        << out;
    EXPECT_EQ("row: 1|changed\nrow: 2|added\n", rows("select id, name from bpreal order by id"));
    ASSERT_EQ(0, shell("delete from bpview where id = 2", &out)) << out;
    EXPECT_EQ("row: 1|changed\n", rows("select id, name from bpreal"));
    // The table's own file is untouched.
    client c;
    ASSERT_EQ(0, c.start(*m)) << c.log();
    std::string item;
    EXPECT_EQ(0, c.read_item(c.open_file("bpview"), "9", &item));
    EXPECT_EQ("own", item);
    EXPECT_NE(0, c.read_item(c.open_file("bpview"), "2", &item)) << "the insert went to the base file";
    // The account may be left out (the session's), and so may the data level (the file's own).
    set_base_path("BPVIEW", ",BPREAL");
    EXPECT_EQ("row: 1|changed\n", rows("select id, name from bpview"));
    // A data level the file does not have: the table does not open.
    set_base_path("BPVIEW", m->account + ",BPREAL,BPREAL.OLD");
    EXPECT_EQ(1, shell("select id from bpview", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("[SQL003]")) << out;
}

}  // namespace
