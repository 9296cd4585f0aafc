// What a table's name opens, as one session's SQL statements see it while they keep the table's file
// open from one statement to the next: whatever changes what the name opens (the table dropped and
// made again by SQL in this session or another, the file deleted and made again by DELETE-FILE and
// CREATE-FILE, the master dictionary's item of the name or the dictionary's item of its data written
// to name another file or nothing) is seen by the very next statement, never the file kept open.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/machine_suite.h"
#include "execute_stream.h"

using q4test::client;
using q4test::said_by;

namespace {

class SqlNames : public q4test::machine_suite<SqlNames> {};

// The file number of a level of a file ("34 1": the dictionary), or -reply code.
int open_level(client& c, bool dict, const std::string& name) {
    const q4test::reply r = c.req(std::string(dict ? "34 1" : "34 0") + " s:" + name);
    return r.code == 0 && r.v.size() >= 2 ? std::atoi(r.v[1].c_str()) : -r.code;
}

// A file made by CREATE-FILE holding one item whose id is `mark`.
void marked_file(client& c, const std::string& name, const std::string& mark) {
    said_by(c, "CREATE-FILE " + name);
    const int f = c.open_file(name);
    ASSERT_GT(f, 0) << name;
    ASSERT_EQ(0, c.write_item(f, mark, "x")) << name;
}

// The text of an item, as shown.
std::string item(client& c, bool dict, const std::string& file, const std::string& id) {
    const int f = open_level(c, dict, file);
    std::string t;
    EXPECT_EQ(0, c.read_item(f, id, &t)) << file << " " << id;
    return t;
}

void write(client& c, bool dict, const std::string& file, const std::string& id, const std::string& text) {
    const int f = open_level(c, dict, file);
    ASSERT_GT(f, 0) << file;
    ASSERT_EQ(0, c.write_item(f, id, text)) << file << " " << id;
}

// One change by session b (or by a itself) to what a name opens, between two reads of the name by
// a's SQL: before it a's statement finds `before` among the rows of `name`, after it `after` (a row's
// id), or, for an empty `after`, no table at all.
struct name_change {
    const char* what;
    const char* name;
    std::function<void(client& a, client& b)> setup;
    const char* before;
    std::function<void(client& a, client& b)> change;
    const char* after;
};

TEST_F(SqlNames, EveryChangeOfWhatANameOpensIsSeenByTheNextStatement) {
    client a, b;
    ASSERT_EQ(0, a.start(*m)) << a.log();
    ASSERT_EQ(0, b.start(*m)) << b.log();
    const auto table = [](client& c, const std::string& name, const std::string& id) {
        said_by(c, "SQL CREATE TABLE " + name + " (id VARCHAR(8) NOT NULL PRIMARY KEY)");
        said_by(c, "SQL INSERT INTO " + name + " VALUES ('" + id + "')");
    };
    const name_change cases[] = {
        {"another session's SQL drops and makes the table again", "NM1",
         [&](client&, client& b) { table(b, "NM1", "old1"); }, "old1",
         [&](client&, client& b) {
             said_by(b, "SQL DROP TABLE NM1");
             table(b, "NM1", "new1");
         },
         "new1"},
        {"the session's own SQL drops and makes the table again", "NM2",
         [&](client& a, client&) { table(a, "NM2", "old2"); }, "old2",
         [&](client& a, client&) {
             said_by(a, "SQL DROP TABLE NM2");
             table(a, "NM2", "new2");
         },
         "new2"},
        {"another session's DELETE-FILE", "NM3", [&](client&, client& b) { marked_file(b, "NM3", "old3"); }, "old3",
         [&](client&, client& b) { said_by(b, "DELETE-FILE NM3"); }, ""},
        {"another session's DELETE-FILE and CREATE-FILE", "NM4",
         [&](client&, client& b) { marked_file(b, "NM4", "old4"); }, "old4",
         [&](client&, client& b) {
             said_by(b, "DELETE-FILE NM4");
             marked_file(b, "NM4", "new4");
         },
         "new4"},
        {"the master dictionary's item of the name written to name another file", "NM5",
         [&](client&, client& b) {
             marked_file(b, "NM5", "old5");
             marked_file(b, "NM5B", "new5");
             // NM5B's dictionary names its data under the name NM5 too, so that the name leads there whole
             write(b, true, "NM5B", "NM5", item(b, true, "NM5B", "NM5B"));
         },
         "old5", [&](client&, client& b) { write(b, true, "MD", "NM5", item(b, true, "MD", "NM5B")); }, "new5"},
        {"the dictionary's item of the data written to name another file", "NM6",
         [&](client&, client& b) {
             marked_file(b, "NM6", "old6");
             marked_file(b, "NM6B", "new6");
         },
         "old6", [&](client&, client& b) { write(b, true, "NM6", "NM6", item(b, true, "NM6B", "NM6B")); }, "new6"},
        {"the master dictionary's item of the name written over with no file's", "NM7",
         [&](client&, client& b) { marked_file(b, "NM7", "old7"); }, "old7",
         [&](client&, client& b) { write(b, true, "MD", "NM7", "X\\Fnot a file"); }, ""},
        {"the master dictionary's item of the name deleted", "NM8",
         [&](client&, client& b) { marked_file(b, "NM8", "old8"); }, "old8",
         [&](client&, client& b) {
             const int md = open_level(b, true, "MD");
             ASSERT_GT(md, 0);
             ASSERT_EQ(0, b.req("14 " + std::to_string(md) + " 0 s:NM8").code);   // delete the item
         },
         ""},
    };
    for (const name_change& c : cases) {
        SCOPED_TRACE(c.what);
        c.setup(a, b);
        if (HasFatalFailure()) return;
        const std::string select = std::string("SQL SELECT * FROM ") + c.name;
        // twice: the second statement takes back the file the first kept open, and shows it still named
        for (int i = 0; i < 2; i++) {
            const std::string first = said_by(a, select);
            EXPECT_NE(std::string::npos, first.find(c.before)) << first;
        }
        c.change(a, b);
        if (HasFatalFailure()) return;
        const std::string next = said_by(a, select);
        if (*c.after) {
            EXPECT_NE(std::string::npos, next.find(c.after)) << next;
            EXPECT_EQ(std::string::npos, next.find(c.before)) << next;
        } else {
            EXPECT_EQ(std::string::npos, next.find(c.before)) << next;
            EXPECT_NE(std::string::npos, next.find(c.name)) << "the statement names the table it cannot open: " << next;
        }
    }
    EXPECT_EQ(0, a.finish());
    EXPECT_EQ(0, b.finish());
}

}  // namespace
