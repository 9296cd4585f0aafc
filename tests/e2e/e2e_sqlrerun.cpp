// A statement prepared once and run again after a run that failed on one row's bad data (a
// number column holding a text): once the data is mended, the next run gives exactly the right
// rows, once each, and writes exactly the right items, as a first run would (q4sqlrerun).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "common/machine/machine_suite.h"
#include "sql_compare.h"

namespace {

// An attribute-definition item ('^' an attribute mark for the driver); a conversion makes it a
// number column.
std::string attr(int number, const std::string& conv = "") {
    return "A^" + std::to_string(number) + "^^^^^" + conv + "^^" + (conv.empty() ? "L" : "R") + "^10";
}

using Lines = std::vector<std::string>;

class SqlRerun : public q4test::rerun_suite<SqlRerun> {
protected:
    static void SetUpTestSuite() { boot({"--file", "RSRC=100:64"}); }
    // The dictionary of file RSRC: ID the item id, NAME attribute 1, QTY attribute 2 (a number).
    static std::vector<std::string> dictionary() {
        return {"dict RSRC ID " + attr(0), "dict RSRC NAME " + attr(1), "dict RSRC QTY " + attr(2, "MR0")};
    }
};

const Lines kOk = {"ok"};
const Lines kBadData = {"error 109"};

// The process's default cursor belongs to the SELECT prepared last: each SELECT is prepared when
// its turn comes.
TEST_F(SqlRerun, SelectRunAgainAfterAFailedRunGivesEachRowOnce) {
    std::vector<std::string> c = dictionary();
    const size_t first = c.size();
    for (const char* s : {"item RSRC 1 A^5", "item RSRC 2 B^x", "item RSRC 3 C^7", "item RSRC 4 A^1",
                                 "prepare S SELECT id, qty FROM rsrc WHERE qty > 0", "run S", "item RSRC 2 B^6",
                                 "run S", "run S", "item RSRC 3 C^y",
                                 "prepare G SELECT name, SUM(qty), COUNT(*) FROM rsrc GROUP BY name", "run G",
                                 "item RSRC 3 C^7", "run G"})
        c.push_back(s);
    const std::vector<Lines> a = answers(c);
    for (size_t i = 0; i < first + 5; i++) EXPECT_EQ(kOk, a[i]) << c[i];
    EXPECT_EQ(kBadData, a[first + 5]) << "the bad row fails the SELECT";
    const Lines rows = {"done", "row: 1|5", "row: 2|6", "row: 3|7", "row: 4|1"};
    EXPECT_EQ(rows, a[first + 7]) << "the run after the failed one starts afresh";
    EXPECT_EQ(rows, a[first + 8]) << "and so does a good run after a good one";
    EXPECT_EQ(kOk, a[first + 10]);
    EXPECT_EQ(kBadData, a[first + 11]) << "the grouped SELECT over a bad row";
    EXPECT_EQ((Lines{"done", "row: A|6|2", "row: B|6|1", "row: C|7|1"}), a[first + 13]) << "groups formed afresh";
}

// Tables of the SQL catalog (the statements that change rows need them); the bad row is written
// to the table's file directly, as another program of the database could.
TEST_F(SqlRerun, InsertSelectAndUpdateWithAnAggregateRunAgainAfterAFailedRun) {
    const std::vector<std::string> c = {
        "sql CREATE TABLE csrc (id INT NOT NULL PRIMARY KEY, name VARCHAR(10), qty INT)",
        "sql CREATE TABLE cdst (id INT NOT NULL PRIMARY KEY, name VARCHAR(10), qty INT)",
        "sql CREATE TABLE ctot (id INT NOT NULL PRIMARY KEY, qty INT)",
        "sql INSERT INTO csrc VALUES (1, 'A', 5)", "sql INSERT INTO csrc VALUES (3, 'C', 7)",
        "sql INSERT INTO ctot VALUES (1, 0)", "sql INSERT INTO ctot VALUES (2, 8)",
        "item csrc 2 B^x",
        "prepare I INSERT INTO cdst SELECT id, name, qty FROM csrc",
        "prepare U UPDATE ctot SET qty = 1 WHERE qty < (SELECT MAX(qty) FROM csrc)",
        "run I", "run U", "sql SELECT id, name, qty FROM cdst", "sql SELECT id, qty FROM ctot",
        "item csrc 2 B^9", "run I", "run U", "sql SELECT id, name, qty FROM cdst", "sql SELECT id, qty FROM ctot",
        "run U", "sql SELECT id, qty FROM ctot"};
    const std::vector<Lines> a = answers(c);
    const size_t run = 10;
    for (size_t i = 0; i < run; i++) EXPECT_EQ(kOk, a[i]) << c[i];
    EXPECT_EQ(kBadData, a[run]) << "INSERT ... SELECT over the bad row";
    EXPECT_EQ(kBadData, a[run + 1]) << "UPDATE whose subquery reads the bad row";
    EXPECT_EQ(kOk, a[run + 2]) << "the failed INSERT wrote nothing";
    EXPECT_EQ((Lines{"ok", "row: 1|0", "row: 2|8"}), a[run + 3]) << "the failed UPDATE changed nothing";
    EXPECT_EQ(kOk, a[run + 4]);
    EXPECT_EQ((Lines{"done"}), a[run + 5]) << "INSERT ... SELECT run again";
    EXPECT_EQ((Lines{"done"}), a[run + 6]) << "UPDATE run again";
    EXPECT_EQ((Lines{"ok", "row: 1|A|5", "row: 2|B|9", "row: 3|C|7"}), a[run + 7]) << "each row written once";
    EXPECT_EQ((Lines{"ok", "row: 1|1", "row: 2|1"}), a[run + 8]) << "compared with the maximum of the mended data";
    EXPECT_EQ((Lines{"done"}), a[run + 9]) << "and once more";
    EXPECT_EQ((Lines{"ok", "row: 1|1", "row: 2|1"}), a[run + 10]);
}

// A statement that fails part way leaves nothing of its rows, and a text that fails at its second
// statement leaves nothing of its first: the changes are put back while the failed text's files
// are still open.
TEST_F(SqlRerun, AFailedStatementOrTextLeavesNothingOfItsChanges) {
    const std::vector<std::string> c = {
        "sql CREATE TABLE rb (k INT NOT NULL PRIMARY KEY, v INT)",
        "sql CREATE TABLE rc (k INT NOT NULL PRIMARY KEY, v INT)",
        "sql INSERT INTO rb VALUES (1, 10)", "sql INSERT INTO rb VALUES (2, 20)", "sql INSERT INTO rb VALUES (3, 30)",
        "sql INSERT INTO rc VALUES (9, 0)",
        // the third row's key is taken: the two before it go too
        "sql INSERT INTO rc SELECT k + 6, v FROM rb", "sql SELECT k, v FROM rc",
        // the third row divides by zero: the first two rows' changes go
        "sql UPDATE rb SET v = 100 / (k - 3)", "sql SELECT k, v FROM rb",
        // the second statement's key is taken: the first statement's row goes
        "sql INSERT INTO rb VALUES (7, 70); INSERT INTO rb VALUES (1, 5)", "sql SELECT k, v FROM rb",
        "sql DELETE FROM rb WHERE k = 2; INSERT INTO rc VALUES (9, 1)", "sql SELECT k, v FROM rb"};
    const std::vector<Lines> a = answers(c);
    for (size_t i = 0; i < 6; i++) EXPECT_EQ(kOk, a[i]) << c[i];
    EXPECT_EQ((Lines{"error 48"}), a[6]);
    EXPECT_EQ((Lines{"ok", "row: 9|0"}), a[7]);
    EXPECT_EQ((Lines{"error 109"}), a[8]);
    const Lines rb = {"ok", "row: 1|10", "row: 2|20", "row: 3|30"};
    EXPECT_EQ(rb, a[9]);
    EXPECT_EQ((Lines{"error 48"}), a[10]);
    EXPECT_EQ(rb, a[11]);
    EXPECT_EQ((Lines{"error 48"}), a[12]);
    EXPECT_EQ(rb, a[13]);
}

// A DELETE of a file the SQL catalog does not describe is refused (message 66) and deletes nothing.
TEST_F(SqlRerun, DeleteFromAFileTheCatalogDoesNotKnowIsRefused) {
    std::vector<std::string> c = dictionary();
    for (const char* s : {"item RSRC 1 A^5", "item RSRC 2 B^6", "sql SELECT id, qty FROM rsrc",
                          "sql DELETE FROM rsrc WHERE qty > 5", "sql DELETE FROM rsrc", "sql SELECT id, qty FROM rsrc"})
        c.push_back(s);
    const std::vector<Lines> a = answers(c);
    const size_t n = dictionary().size() + 2;
    EXPECT_NE(a[n].end(), std::find(a[n].begin(), a[n].end(), "row: 2|6"));
    EXPECT_EQ((Lines{"error 66"}), a[n + 1]);
    EXPECT_EQ((Lines{"error 66"}), a[n + 2]);
    EXPECT_EQ(a[n], a[n + 3]) << "nothing deleted";
}

}  // namespace
