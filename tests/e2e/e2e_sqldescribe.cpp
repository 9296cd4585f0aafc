// What a table's description is, as one session's SQL statements see it from one statement to the
// next while another session changes it: the table altered by SQL, GRANT and REVOKE over it, its
// catalog entry written by hand, a dictionary's column item edited, the table dropped and made again.
// Each change is seen by the very next statement of the session that had described the table before
// (twice, so that a description it may keep is the one taken).
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/machine/client.h"
#include "common/machine/machine_suite.h"
#include "execute_stream.h"

using q4test::client;
using q4test::said_by;

namespace {

class SqlDescribe : public q4test::machine_suite<SqlDescribe> {
protected:
    // The first user is the administrator too: only a session of SYSTEM writes the SQL catalog by hand.
    static void SetUpTestSuite() { boot({"--system"}); }
};

// A dictionary's column item: attribute `number` of the data, shown left-justified, 10 wide (the
// client's text form).
std::string column_item(int number) { return "A\\F" + std::to_string(number) + "\\F\\F\\F\\F\\F\\F\\FL\\F10"; }

// The file number of a file's dictionary, or -reply code.
int open_dict(client& c, const std::string& name) {
    const q4test::reply r = c.req("34 1 s:" + name);
    return r.code == 0 && r.v.size() >= 2 ? std::atoi(r.v[1].c_str()) : -r.code;
}

// The item's attributes (the client's text form splits them at "\F").
std::vector<std::string> attributes(const std::string& text) {
    std::vector<std::string> attrs;
    for (size_t s = 0;;) {
        const size_t e = text.find("\\F", s);
        attrs.push_back(text.substr(s, e == std::string::npos ? std::string::npos : e - s));
        if (e == std::string::npos) return attrs;
        s = e + 2;
    }
}

std::string joined(const std::vector<std::string>& attrs) {
    std::string text;
    for (size_t i = 0; i < attrs.size(); ++i) text += (i ? "\\F" : "") + attrs[i];
    return text;
}

// One change by another session to what describes a table, between statements of session a: before
// it a's statement answers with `before` in its output, after it with `after` and without `before`.
struct description_change {
    const char* what;
    std::function<void()> setup;
    const char* statement;
    const char* before;
    std::function<void()> change;
    const char* after;
};

TEST_F(SqlDescribe, EveryChangeOfATablesDescriptionIsSeenByTheNextStatement) {
    client a, b, admin;
    ASSERT_EQ(0, a.start(*m)) << a.log();
    ASSERT_EQ(0, b.start(*m)) << b.log();
    ASSERT_EQ(0, admin.start(*m, m->user, m->password, "SYSTEM")) << admin.log();
    const auto table = [&](const std::string& name) {
        said_by(b, "SQL CREATE TABLE " + name + " (id VARCHAR(8) NOT NULL PRIMARY KEY, v INT)");
        said_by(b, "SQL INSERT INTO " + name + " VALUES ('r1', 5)");
    };
    // The row's item written whole, so that its second attribute holds a value no column shows yet.
    const auto row_with_second = [&](const std::string& file) {
        const int f = b.open_file(file);
        ASSERT_GT(f, 0) << file;
        ASSERT_EQ(0, b.write_item(f, "r1", "5\\F919"));
    };
    const auto entry_column_attribute = [&](const std::string& name, int number) {
        const int catalog = admin.open_file("SQL,TABLES,");
        ASSERT_GE(catalog, 0);
        const std::string id = name + ";" + m->account;
        std::string entry;
        ASSERT_EQ(0, admin.read_item(catalog, id, &entry)) << id;
        std::vector<std::string> attrs = attributes(entry);
        ASSERT_GE(attrs.size(), 8u) << entry;
        // attribute 8: the columns' attribute numbers, the key's (0) first
        attrs[7] = "0\\V" + std::to_string(number);
        ASSERT_EQ(0, admin.write_item(catalog, id, joined(attrs)));
    };
    const description_change cases[] = {
        {"another session's SQL adds a column", [&] { table("DS1"); }, "SQL SELECT * FROM DS1", "r1",
         [&] {
             said_by(b, "SQL ALTER TABLE DS1 ADD w INT");
             said_by(b, "SQL UPDATE DS1 SET w = 717");
         },
         "717"},
        {"another session's GRANT and REVOKE", [&] { table("DS2"); }, "SQL SELECT v + 100 FROM DS2", "105",
         [&] {
             said_by(b, "SQL GRANT SELECT ON DS2 TO PUBLIC");
             said_by(b, "SQL REVOKE ALL PRIVILEGES ON DS2 FROM PUBLIC");
             said_by(b, "SQL UPDATE DS2 SET v = 6");
         },
         "106"},
        {"the catalog entry written by hand", [&] {
             table("DS3");
             row_with_second("DS3");
         },
         "SQL SELECT v FROM DS3", "5", [&] { entry_column_attribute("DS3", 2); }, "919"},
        {"a dictionary's column item edited", [&] {
             said_by(b, "CREATE-FILE DS4");
             row_with_second("DS4");
             const int dict = open_dict(b, "DS4");
             ASSERT_GT(dict, 0);
             ASSERT_EQ(0, b.write_item(dict, "V", column_item(1)));
         },
         "SQL SELECT V FROM DS4", "5",
         [&] {
             const int dict = open_dict(b, "DS4");
             ASSERT_GT(dict, 0);
             ASSERT_EQ(0, b.write_item(dict, "V", column_item(2)));
         },
         "919"},
        {"the table dropped and made again with other columns", [&] { table("DS5"); }, "SQL SELECT * FROM DS5", "r1",
         [&] {
             said_by(b, "SQL DROP TABLE DS5");
             said_by(b, "SQL CREATE TABLE DS5 (id VARCHAR(8) NOT NULL PRIMARY KEY, v INT, w INT)");
             said_by(b, "SQL INSERT INTO DS5 VALUES ('r2', 5, 727)");
         },
         "727"},
    };
    for (const description_change& c : cases) {
        SCOPED_TRACE(c.what);
        c.setup();
        if (HasFatalFailure()) return;
        // twice: the second statement may take the description the first kept
        for (int i = 0; i < 2; i++) {
            const std::string first = said_by(a, c.statement);
            EXPECT_NE(std::string::npos, first.find(c.before)) << first;
            EXPECT_EQ(std::string::npos, first.find(c.after)) << first;
        }
        c.change();
        if (HasFatalFailure()) return;
        const std::string next = said_by(a, c.statement);
        EXPECT_NE(std::string::npos, next.find(c.after)) << next;
    }
    EXPECT_EQ(0, a.finish());
    EXPECT_EQ(0, b.finish());
    EXPECT_EQ(0, admin.finish());
}

}  // namespace
