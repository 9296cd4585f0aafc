// Item locks met by the SQL engine inside a booted machine: a statement whose read wants an item that
// another session holds waits for it a limited time. A client holds the lock; sqlshell's statement
// either reads the item once the client lets it go, or, while the client keeps it, gives up with
// message 62 and leaves nothing of the statement behind.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/machine_suite.h"
#include "common/machine/request_codes.h"
#include "execute_stream.h"
#include "sql_compare.h"

using q4test::client;
using q4test::said_by;

namespace {

using namespace q4test::codes;

class SqlLock : public q4test::machine_suite<SqlLock> {
protected:
    // Runs sqlshell over the statements, the rows kept in the cursor and fetched (--cursor) or shown
    // as the SQL command's report with its messages.
    int shell(const std::string& sql, std::string* out, bool cursor = true) const {
        if (cursor) return m->run_logged_on("sqlshell", {"--cursor", sql}, out);
        return m->run_logged_on("sqlshell", {"--flags", "2", sql}, out);
    }
    // A table `name` (id int key, v int) of rows 1..rows whose v is the id, or 0 (zero set).
    void numbered_table(const std::string& name, int rows, bool zero) const {
        std::string out, sql;
        ASSERT_EQ(0, shell("create table " + name + " (id int not null primary key, v int)", &out)) << out;
        for (int i = 1; i <= rows; i++)
            sql += "insert into " + name + " values (" + std::to_string(i) + ", " + (zero ? "0" : std::to_string(i)) + ");";
        ASSERT_EQ(0, shell(sql, &out)) << out;
    }
};

// Item id's text as client c reads it from its file f: "(none)" when there is no such item, else
// the answer's code.
std::string text_in(client& c, int f, const std::string& id) {
    std::string text;
    const int rc = c.read_item(f, id, &text);
    return rc == 0 ? text : rc == kNoItem ? std::string("(none)") : "(answer " + std::to_string(rc) + ")";
}

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

TEST_F(SqlLock, AReadWaitsForALockOnlyUpToItsLimit) {
    std::string out;
    ASSERT_EQ(0, shell("create table held19 (id int not null primary key, v varchar(5))", &out)) << out;
    ASSERT_EQ(0, shell("insert into held19 values (1, 'a'); insert into held19 values (2, 'b')", &out)) << out;
    client holder;
    ASSERT_EQ(0, holder.start(*m)) << holder.log();
    const int f = holder.open_file("held19");
    ASSERT_GE(f, 0) << holder.log();
    std::string text;
    ASSERT_EQ(0, holder.read_item(f, "2", &text, 2)) << holder.log();

    // Held throughout: the statement ends with message 62 after its waits, not never.
    const auto t0 = clock_type::now();
    EXPECT_NE(0, shell("update held19 set v = 'x' where id = 1 or id = 2", &out, false)) << out;
    const double waited = seconds_since(t0);
    EXPECT_NE(std::string::npos, out.find("SQL062")) << out;
    EXPECT_NE(std::string::npos, out.find("locked by another process")) << out;
    EXPECT_GE(waited, 15.0) << out;
    EXPECT_LT(waited, 60.0) << out;

    // Let go after a moment: the waiting statement reads the item then and sees the row unchanged
    // (the failed UPDATE left nothing behind).
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        holder.req("45 " + std::to_string(f) + " 0 s:2");
    });
    int rc = shell("select id, v from held19 order by id", &out);
    release.join();
    EXPECT_EQ(0, rc) << out;
    EXPECT_EQ("row: 1|a\nrow: 2|b\n", q4test::shell_rows(out)) << out;
    EXPECT_EQ(0, holder.finish());
}

// A searched UPDATE or DELETE at the default isolation locks the rows it changes, not every row it
// reads: another session's lock on a row the statement passes by keeps it waiting for nothing.
TEST_F(SqlLock, ChangesWaitOnlyForTheRowsTheyChange) {
    std::string out;
    ASSERT_EQ(0, shell("create table pass48 (id int not null primary key, v varchar(5))", &out)) << out;
    ASSERT_EQ(0, shell("insert into pass48 values (1, 'a'); insert into pass48 values (2, 'b');"
                       "insert into pass48 values (3, 'c')", &out))
        << out;
    client holder;
    ASSERT_EQ(0, holder.start(*m)) << holder.log();
    const int f = holder.open_file("pass48");
    ASSERT_GE(f, 0) << holder.log();
    ASSERT_EQ(0, holder.read_item(f, "2", nullptr, 2)) << holder.log();

    // Each statement reads every row (no key names one); the held row 2 qualifies for none. A wait
    // for it would last the whole limit of 22 one-second waits and end in message 62.
    const auto t0 = clock_type::now();
    EXPECT_EQ(0, shell("update pass48 set v = 'x' where v = 'a'", &out, false)) << out;
    EXPECT_EQ(0, shell("delete from pass48 where v = 'c'", &out, false)) << out;
    EXPECT_EQ(std::string::npos, out.find("SQL062")) << out;
    EXPECT_LT(seconds_since(t0), 15.0) << out;
    // (read by the holder: a query of this session would wait for row 2 as it reads it)
    auto text_of = [&](const char* id) { return text_in(holder, f, id); };
    EXPECT_EQ("x", text_of("1"));
    EXPECT_EQ("b", text_of("2"));
    EXPECT_EQ("(none)", text_of("3"));

    // A row that qualifies is waited for; the holder changes it meanwhile so that it no longer
    // qualifies: the statement judges the row again as it is once locked and leaves it alone.
    std::thread change([&] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        holder.write_item(f, "2", "z");
    });
    const int rc = shell("update pass48 set v = 'y' where v = 'b' or v = 'x'", &out, false);
    change.join();
    EXPECT_EQ(0, rc) << out;
    EXPECT_EQ("y", text_of("1"));
    EXPECT_EQ("z", text_of("2"));
    EXPECT_EQ(0, holder.finish());
}

// One session's statements keep a file open from one to the next: a table dropped and made again
// under the same name is the new file in the very next statement, never the old one's rows.
TEST_F(SqlLock, ATableMadeAgainIsReadAnewInTheSameSession) {
    std::string out;
    ASSERT_EQ(0, shell("create table again48 (id int not null primary key, v varchar(5));"
                       "insert into again48 values (1, 'old'); select id, v from again48;"
                       "drop table again48;"
                       "create table again48 (id int not null primary key, v varchar(5));"
                       "insert into again48 values (2, 'new'); select id, v from again48;"
                       "drop table again48; create table again48 (id int not null primary key, w int);"
                       "select count(*) from again48",
                       &out))
        << out;
    EXPECT_EQ("row: 1|old\nrow: 2|new\nrow: 0\n", q4test::shell_rows(out)) << out;
}

// A COUNT(*) with no condition counts a table's items group by group without forming its rows: it
// answers as counting the rows one by one does (a condition every row meets), beside other
// aggregates, over items too big to come with their groups, over another session's committed
// changes, and inside a transaction that holds rows' locks.
TEST_F(SqlLock, ACountOfEveryRowAnswersAsCountingRowByRow) {
    constexpr int kRows = 90;
    numbered_table("cnt48", kRows, false);
    client a, b;
    ASSERT_EQ(0, a.start(*m)) << a.log();
    ASSERT_EQ(0, b.start(*m)) << b.log();
    const int fa = a.open_file("cnt48"), fb = b.open_file("cnt48");
    ASSERT_GT(fa, 0);
    ASSERT_GT(fb, 0);
    for (const char* id : {"901", "902"}) ASSERT_EQ(0, a.write_item(fa, id, std::string(40000, '7')));
    const std::string plain = said_by(a, "SQL SELECT COUNT(*) FROM cnt48");
    EXPECT_EQ(plain, said_by(a, "SQL SELECT COUNT(*) FROM cnt48 WHERE id > 0"));
    EXPECT_NE(std::string::npos, plain.find(std::to_string(kRows + 2))) << plain;
    const std::string beside = said_by(a, "SQL SELECT COUNT(*), MAX(id), COUNT(*) FROM cnt48");
    EXPECT_NE(std::string::npos, beside.find(std::to_string(kRows + 2) + " ")) << beside;
    EXPECT_NE(std::string::npos, beside.find("902")) << beside;
    // b's changes, once its transaction commits, are in groups the count meets both ways (a count
    // while they are uncommitted waits for them: SqlIsolation shows that)
    ASSERT_EQ(0, b.req(kBegin).code);   // begin
    for (const char* id : {"950", "951", "952"}) ASSERT_EQ(0, b.write_item(fb, id, "1"));
    EXPECT_EQ(0, b.req(kCommit).code);   // commit
    const std::string one = said_by(a, "SQL SELECT COUNT(*) FROM cnt48");
    EXPECT_EQ(one, said_by(a, "SQL SELECT COUNT(*) FROM cnt48 WHERE id > 0"));
    EXPECT_NE(std::string::npos, one.find(std::to_string(kRows + 5))) << one;
    // a's transaction holds a row's lock, which a row read at READ COMMITTED keeps as it leaves
    ASSERT_EQ(0, a.req(kBegin).code);
    EXPECT_EQ(0, a.read_item(fa, "5", nullptr, 2));
    EXPECT_EQ(said_by(a, "SQL SELECT COUNT(*) FROM cnt48 WHERE id > 0"), said_by(a, "SQL SELECT COUNT(*) FROM cnt48"));
    EXPECT_EQ(0, a.req(kCommit).code);
    EXPECT_EQ(0, a.finish());
    EXPECT_EQ(0, b.finish());
}

// An UPDATE reads every row of its table by groups and goes on by groups after its own first
// write (the groups hold its uncommitted writes): each qualifying row changes once, whichever group
// it is in, and the next statement finds every change.
TEST_F(SqlLock, AnUpdateChangesEachRowOnceAcrossGroups) {
    std::string out;
    ASSERT_EQ(0, shell("create table own48 (id int not null primary key, v int)", &out)) << out;
    std::string rows;
    for (int i = 1; i <= 40; i++) rows += "insert into own48 values (" + std::to_string(i) + ", " + std::to_string(i) + ");";
    ASSERT_EQ(0, shell(rows, &out)) << out;
    // a row changed early would qualify again (v > 100) if it were met twice
    ASSERT_EQ(0, shell("update own48 set v = v + 100 where v <= 20 or v > 100", &out, false)) << out;
    ASSERT_EQ(0, shell("update own48 set v = v * 2 where v > 100", &out, false)) << out;
    ASSERT_EQ(0, shell("select count(*), sum(v) from own48", &out)) << out;
    // 1..20 became 202..240 (sum 4420), 21..40 stayed (sum 610)
    EXPECT_EQ("row: 40|5030\n", q4test::shell_rows(out)) << out;
}

// A searched UPDATE that changes many rows inside a client's transaction takes its table's file lock
// in place of a lock per row once it has locked a few: the rows it changes after that hold no item
// lock of their own, yet until the transaction ends another session can neither lock nor write any
// row of the table, changed or not; after the commit its write goes on over the committed rows.
TEST_F(SqlLock, ManyChangedRowsKeepTheirFileFromOthersToTheEnd) {
    constexpr int kRows = 300, kChanged = 250, kLockReport = 2;
    std::string out, rows;
    ASSERT_EQ(0, shell("create table many48 (id int not null primary key, v int)", &out)) << out;
    for (int i = 1; i <= kRows; i++) rows += "insert into many48 values (" + std::to_string(i) + ", " + std::to_string(i) + ");";
    ASSERT_EQ(0, shell(rows, &out)) << out;
    client a, b;
    ASSERT_EQ(0, a.start(*m)) << a.log();
    ASSERT_EQ(0, b.start(*m)) << b.log();
    const int fa = a.open_file("many48"), fb = b.open_file("many48");
    ASSERT_GT(fa, 0);
    ASSERT_GT(fb, 0);
    ASSERT_EQ(0, a.req(kBegin).code);   // begin
    const q4test::stream s = q4test::execute(a, "SQL UPDATE many48 SET v = v + 1000 WHERE id <= " + std::to_string(kChanged));
    ASSERT_TRUE(s.ended);
    // every row, changed or passed by, is a's until its transaction ends
    std::string free_rows;
    for (int i = 1; i <= kRows; i++)
        if (b.read_item(fb, std::to_string(i), nullptr, kLockReport) != kLocked) free_rows += " " + std::to_string(i);
    EXPECT_EQ("", free_rows) << "rows b could lock while a's UPDATE held the table";
    std::atomic<bool> written{false};
    std::thread writer([&] {
        b.write_item(fb, std::to_string(kChanged), "7");
        written = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(written) << "b wrote a row a's open transaction changed";
    EXPECT_EQ(0, a.req(kCommit).code);   // commit
    writer.join();
    auto text_of = [&](int id) { return text_in(a, fa, std::to_string(id)); };
    EXPECT_EQ("1001", text_of(1));
    EXPECT_EQ("7", text_of(kChanged));
    EXPECT_EQ(std::to_string(kChanged - 1 + 1000), text_of(kChanged - 1));
    EXPECT_EQ(std::to_string(kRows), text_of(kRows));
    EXPECT_EQ(0, b.read_item(fb, std::to_string(kRows), nullptr, kLockReport)) << "a's commit left the table locked";
    EXPECT_EQ(0, a.finish());
    EXPECT_EQ(0, b.finish());
}

}  // namespace

// The file's lock that a many-row UPDATE takes in place of its rows' locks stands for the rows it did
// not change as well: another session's plain write of such a row waits while the transaction is open
// and goes on when it ends, whether by its commit or by its session's kill (which puts its changes
// back and frees the file).
TEST_F(SqlLock, AFileLockedForManyRowsHoldsItsOtherRowsUntilCommitOrKill) {
    constexpr int kRows = 300, kChanged = 250;
    enum class end_by { commit, kill };
    for (const end_by how : {end_by::commit, end_by::kill}) {
        SCOPED_TRACE(how == end_by::commit ? "commit" : "kill");
        const std::string table = how == end_by::commit ? "whole47c" : "whole47k";
        std::string out, rows;
        ASSERT_EQ(0, shell("create table " + table + " (id int not null primary key, v int)", &out)) << out;
        for (int i = 1; i <= kRows; i++)
            rows += "insert into " + table + " values (" + std::to_string(i) + ", " + std::to_string(i) + ");";
        ASSERT_EQ(0, shell(rows, &out)) << out;
        client a, b;
        ASSERT_EQ(0, a.start(*m)) << a.log();
        ASSERT_EQ(0, b.start(*m)) << b.log();
        const int fb = b.open_file(table);
        ASSERT_GT(fb, 0);
        ASSERT_EQ(0, a.req(kBegin).code);   // begin
        const q4test::stream s =
            q4test::execute(a, "SQL UPDATE " + table + " SET v = v + 1000 WHERE id <= " + std::to_string(kChanged));
        ASSERT_TRUE(s.ended);
        std::atomic<bool> written{false};
        std::thread writer([&] {
            b.write_item(fb, std::to_string(kRows), "7");   // a row a's UPDATE passed by
            written = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_FALSE(written) << "b wrote a row of the file a's open transaction holds";
        if (how == end_by::commit) {
            EXPECT_EQ(0, a.req(kCommit).code);
        } else {
            const pid_t slave = a.slave();
            ASSERT_GT(slave, 0);
            kill(slave, SIGKILL);
        }
        writer.join();
        EXPECT_TRUE(written);
        auto text_of = [&](int id) { return text_in(b, fb, std::to_string(id)); };
        EXPECT_EQ(how == end_by::commit ? "1001" : "1", text_of(1));
        EXPECT_EQ(how == end_by::commit ? std::to_string(kChanged + 1000) : std::to_string(kChanged), text_of(kChanged));
        EXPECT_EQ("7", text_of(kRows));
        EXPECT_EQ(0, b.read_item(fb, "1", nullptr, 2)) << "the file stayed locked after a's transaction ended";
        b.req("45 " + std::to_string(fb) + " 0 s:1");
        a.finish();
        EXPECT_EQ(0, b.finish());
    }
}

// Under the file's whole lock the rows' writes take no item lock, but each row's text before the
// transaction's first change of it is kept once: a rollback after two UPDATEs of the same rows (and
// a row written by the client in between) puts back the texts from before the first.
TEST_F(SqlLock, ARollbackUnderTheWholeFileLockPutsBackTheFirstTexts) {
    constexpr int kRows = 300, kChanged = 250;
    ASSERT_NO_FATAL_FAILURE(numbered_table("twice47", kRows, false));
    client a, b;
    ASSERT_EQ(0, a.start(*m)) << a.log();
    ASSERT_EQ(0, b.start(*m)) << b.log();
    const int fa = a.open_file("twice47"), fb = b.open_file("twice47");
    ASSERT_GT(fa, 0);
    ASSERT_GT(fb, 0);
    auto text_of = [&](client& c, int f, int id) { return text_in(c, f, std::to_string(id)); };
    ASSERT_EQ(0, a.req(kBegin).code);   // begin
    const std::string update = "SQL UPDATE twice47 SET v = v + 1000 WHERE id <= " + std::to_string(kChanged);
    const std::string first = said_by(a, update);
    EXPECT_EQ(0, a.write_item(fa, std::to_string(kRows), "7"));   // a row the UPDATEs pass by
    const std::string second = said_by(a, update);
    SCOPED_TRACE("first UPDATE: " + first + "second UPDATE: " + second);
    EXPECT_EQ("2001", text_of(a, fa, 1));
    EXPECT_EQ(0, a.req(kRollback).code);   // rollback
    std::string wrong;
    for (int i = 1; i <= kRows; i++)
        if (text_of(b, fb, i) != std::to_string(i)) wrong += " " + std::to_string(i) + "=" + text_of(b, fb, i);
    EXPECT_EQ("", wrong) << "rows the rollback did not put back to their first text";
    EXPECT_EQ(0, b.read_item(fb, "1", nullptr, 2)) << "the rollback left the table locked";
    b.req("45 " + std::to_string(fb) + " 0 s:1");
    EXPECT_EQ(0, a.finish());
    EXPECT_EQ(0, b.finish());
}

// An INSERT of many rows takes its table's file lock in place of an item lock per new row once it
// has written a few, as a many-row UPDATE does: a text that fails part-way still leaves none of its
// rows (the rows written under the file's lock are undone too); inside a client's transaction
// another session cannot write even a row the INSERT left alone until the transaction ends, and a
// rollback takes every inserted row back.
TEST_F(SqlLock, ManyInsertedRowsTakeTheFileAndGoBackWhole) {
    constexpr int kRows = 300, kLockReport = 2;
    ASSERT_NO_FATAL_FAILURE(numbered_table("src61", kRows, false));
    std::string out;
    ASSERT_EQ(0, shell("create table dst61 (id int not null primary key, v int)", &out)) << out;
    ASSERT_EQ(0, shell("insert into dst61 values (" + std::to_string(kRows) + ", 1)", &out)) << out;
    // the last row of the query repeats the key of the row there: the whole text goes back
    EXPECT_NE(0, shell("insert into dst61 select id, v from src61", &out)) << out;
    ASSERT_EQ(0, shell("select count(*) from dst61", &out)) << out;
    EXPECT_EQ("row: 1\n", q4test::shell_rows(out)) << out;
    client a, b;
    ASSERT_EQ(0, a.start(*m)) << a.log();
    ASSERT_EQ(0, b.start(*m)) << b.log();
    const int fb = b.open_file("dst61");
    ASSERT_GT(fb, 0);
    ASSERT_EQ(0, a.req(kBegin).code);   // begin
    const std::string said = said_by(a, "SQL INSERT INTO dst61 SELECT id, v FROM src61 WHERE id < " + std::to_string(kRows));
    SCOPED_TRACE("the INSERT said: " + said);
    EXPECT_EQ(kLocked, b.read_item(fb, std::to_string(kRows), nullptr, kLockReport)) << "a row the INSERT left alone was free";
    std::atomic<bool> written{false};
    std::thread writer([&] {
        b.write_item(fb, std::to_string(kRows), "7");
        written = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(written) << "b wrote a row of the file a's open transaction holds";
    EXPECT_EQ(0, a.req(kRollback).code);   // rollback
    writer.join();
    std::string left;
    for (int i = 1; i < kRows; i++)
        if (text_in(b, fb, std::to_string(i)) != "(none)") left += " " + std::to_string(i);
    EXPECT_EQ("", left) << "inserted rows the rollback left";
    EXPECT_EQ("7", text_in(b, fb, std::to_string(kRows)));
    b.req("45 " + std::to_string(fb) + " 0 s:1");
    EXPECT_EQ(0, a.finish());
    EXPECT_EQ(0, b.finish());
}

// Once a many-row INSERT holds its table's file, the ids of the file are read once and answer for
// the later rows: a row whose key the file holds already (here in other letters' case, which the
// file may take as the same id) is judged as a one-row INSERT judges it, by a read of the file.
TEST_F(SqlLock, AManyRowInsertJudgesAKeyTheFileHoldsAsAOneRowInsert) {
    constexpr int kRows = 300;
    std::string out, rows;
    ASSERT_EQ(0, shell("create table s62 (k varchar(10) not null primary key, v int)", &out)) << out;
    for (int i = 1; i <= kRows; i++) {
        char key[16];
        std::snprintf(key, sizeof key, "K%04d", i);
        rows += "insert into s62 values ('" + std::string(key) + "', " + std::to_string(i) + ");";
    }
    ASSERT_EQ(0, shell(rows, &out)) << out;
    ASSERT_EQ(0, shell("create table c62 (k varchar(10) not null primary key, v int)", &out)) << out;
    ASSERT_EQ(0, shell("insert into c62 values ('k0300', 0)", &out)) << out;
    // the key alone, then after 299 other rows: the same verdict, and a refusal leaves no row
    const int alone = shell("insert into c62 select k, v from s62 where v = " + std::to_string(kRows), &out);
    std::string counted;
    ASSERT_EQ(0, shell("select count(*) from c62", &counted)) << counted;
    const int expected_count = alone == 0 ? 2 : 1;
    EXPECT_EQ("row: " + std::to_string(expected_count) + "\n", q4test::shell_rows(counted)) << out;
    ASSERT_EQ(0, shell("delete from c62 where v = " + std::to_string(kRows), &out)) << out;
    const int after_many = shell("insert into c62 select k, v from s62", &out);
    EXPECT_EQ(alone, after_many) << out;
    ASSERT_EQ(0, shell("select count(*) from c62", &counted)) << counted;
    EXPECT_EQ("row: " + std::to_string(alone == 0 ? kRows + 1 : 1) + "\n", q4test::shell_rows(counted));
    ASSERT_EQ(0, shell("select v from c62 where k = 'k0300'", &out)) << out;
    EXPECT_EQ("row: 0\n", q4test::shell_rows(out)) << "the row the file held was written over";
}

// A session's INSERTs see the table as it is when each runs, whatever another session made of it in
// between: dropped and made again with another column, given a UNIQUE rule, given a column with a
// default. (What a session keeps between statements, its files and descriptions, must not outlive
// another session's change of the catalog or the dictionary.)
TEST_F(SqlLock, AnotherSessionsTableChangesAreSeenByTheNextInsert) {
    std::string out;
    ASSERT_EQ(0, shell("create table dd63 (k int not null primary key, v int)", &out)) << out;
    client a;
    ASSERT_EQ(0, a.start(*m)) << a.log();
    std::string said = said_by(a, "SQL INSERT INTO dd63 VALUES (1, 1)");
    ASSERT_EQ(0, shell("drop table dd63", &out)) << out;
    ASSERT_EQ(0, shell("create table dd63 (k int not null primary key, v int, w int default 9)", &out)) << out;
    said += said_by(a, "SQL INSERT INTO dd63 VALUES (2, 2, 2)");
    said += said_by(a, "SQL INSERT INTO dd63 (k, v) VALUES (3, 3)");
    ASSERT_EQ(0, shell("alter table dd63 add constraint u63 unique (v)", &out)) << out;
    said += said_by(a, "SQL INSERT INTO dd63 (k, v, w) VALUES (4, 3, 4)");
    ASSERT_EQ(0, shell("alter table dd63 add column x int default 5", &out)) << out;
    said += said_by(a, "SQL INSERT INTO dd63 (k, v) VALUES (5, 5)");
    SCOPED_TRACE("the first session said: " + said);
    ASSERT_EQ(0, shell("select k, w from dd63 order by k", &out)) << out;
    EXPECT_EQ("row: 2|2\nrow: 3|9\nrow: 5|9\n", q4test::shell_rows(out));
    ASSERT_EQ(0, shell("select x from dd63 where k = 5", &out)) << out;
    EXPECT_EQ("row: 5\n", q4test::shell_rows(out));
    EXPECT_EQ(0, a.finish());
}

// Two clients change rows of the same groups in turn: a's UPDATEs hold the table whole (each its own
// transaction), b's UPDATEs of rows overlapping a's and b's plain writes of new and old rows change
// the same groups between them. A write under a whole-file hold may go by the group as this
// process's last write of it left it; what b did in between must never be written over or lost.
TEST_F(SqlLock, TwoClientsChangingTheSameGroupsInTurnLeaveEveryRowRight) {
    constexpr int kRows = 300, kRounds = 4;
    ASSERT_NO_FATAL_FAILURE(numbered_table("turns47", kRows, true));
    client a, b;
    ASSERT_EQ(0, a.start(*m)) << a.log();
    ASSERT_EQ(0, b.start(*m)) << b.log();
    const int fb = b.open_file("turns47");
    ASSERT_GT(fb, 0);
    std::map<int, long> want;
    for (int i = 1; i <= kRows; i++) want[i] = 0;
    auto add = [&](int from, int to, long by) {
        for (auto& [id, v] : want)
            if (id >= from && id <= to) v += by;
    };
    std::string said;
    for (int round = 1; round <= kRounds; round++) {
        said += said_by(a, "SQL UPDATE turns47 SET v = v + 1 WHERE id <= 250");
        add(1, 250, 1);
        // b, between a's statements: new rows in the groups, and a row rewritten longer
        const int extra = 1000 + round;
        want[extra] = 7 * long(std::pow(10, round));
        ASSERT_EQ(0, b.write_item(fb, std::to_string(extra), std::to_string(want[extra])));
        want[round] = 1000 * long(std::pow(10, round));
        ASSERT_EQ(0, b.write_item(fb, std::to_string(round), std::to_string(want[round])));
        said += said_by(b, "SQL UPDATE turns47 SET v = v + 100 WHERE id > 50");
        add(51, 2000, 100);
    }
    std::string wrong;
    for (const auto& [id, v] : want) {
        const std::string text = text_in(b, fb, std::to_string(id));
        if (text != std::to_string(v)) wrong += " " + std::to_string(id) + "=" + text + "/" + std::to_string(v);
    }
    EXPECT_EQ("", wrong) << "rows whose text is not the last written (got/wanted); the UPDATEs said:\n" << said;
    EXPECT_EQ(0, a.finish());
    EXPECT_EQ(0, b.finish());
}

// The records of a transaction's before-images are carved from chunks that the end of an earlier
// transaction of the same session let go: a rollback after a large committed UPDATE puts back the
// texts from before the rolled back one, and the committed one stays.
TEST_F(SqlLock, ARollbackAfterALargeCommittedUpdatePutsBackItsOwnFirstTexts) {
    constexpr int kRows = 400;
    ASSERT_NO_FATAL_FAILURE(numbered_table("again47", kRows, false));
    client a, b;
    ASSERT_EQ(0, a.start(*m)) << a.log();
    ASSERT_EQ(0, b.start(*m)) << b.log();
    const int fb = b.open_file("again47");
    ASSERT_GT(fb, 0);
    const std::string committed = said_by(a, "SQL UPDATE again47 SET v = v + 1");
    ASSERT_EQ(0, a.req(kBegin).code);   // begin
    const std::string first = said_by(a, "SQL UPDATE again47 SET v = v + 1000 WHERE id <= 300");
    const std::string second = said_by(a, "SQL UPDATE again47 SET v = v + 1000 WHERE id > 100");
    SCOPED_TRACE(committed + first + second);
    EXPECT_EQ(0, a.req(kRollback).code);   // rollback
    std::string wrong;
    for (int i = 1; i <= kRows; i++) {
        const std::string text = text_in(b, fb, std::to_string(i));
        if (text != std::to_string(i + 1)) wrong += " " + std::to_string(i) + "=" + text;
    }
    EXPECT_EQ("", wrong) << "rows that do not hold the committed UPDATE's text after the rollback";
    EXPECT_EQ(0, a.finish());
    EXPECT_EQ(0, b.finish());
}

// Under the table's whole lock a write goes by the group as the session's previous write of it left
// it, from one statement to the next: no other session changes the groups meanwhile. Another
// session's CLEAR-FILE between a's statements is refused (a's rollback would otherwise bring rows
// back into the cleared file), and a's next writes and its commit stand over its UPDATE's rows.
// Rows 1000 and 1011 fall into one group of a table's data file (modulo 11: their ids' hashes differ
// by 11), and the second is no id the group held before.
TEST_F(SqlLock, AClearBetweenStatementsUnderTheWholeLockIsRefused) {
    constexpr int kRows = 300;
    ASSERT_NO_FATAL_FAILURE(numbered_table("clr47", kRows, true));
    client a, b;
    ASSERT_EQ(0, a.start(*m)) << a.log();
    ASSERT_EQ(0, b.start(*m)) << b.log();
    const int fa = a.open_file("clr47"), fb = b.open_file("clr47");
    ASSERT_GT(fa, 0);
    ASSERT_GT(fb, 0);
    ASSERT_EQ(0, a.req(kBegin).code);   // begin
    std::string out;
    const std::string update = said_by(a, "SQL UPDATE clr47 SET v = v + 1");
    SCOPED_TRACE("a's UPDATE said: " + update);
    ASSERT_EQ(kLocked, b.read_item(fb, "1", nullptr, 2)) << "a's UPDATE did not hold the table whole";
    ASSERT_EQ(0, a.write_item(fa, "1000", "1"));
    const std::string cleared = said_by(b, "CLEAR-FILE clr47");
    EXPECT_NE(std::string::npos, cleared.find("locked by another process")) << cleared;
    EXPECT_EQ(0, a.write_item(fa, "1011", "2"));
    EXPECT_EQ(0, a.write_item(fa, "1000", "3"));
    EXPECT_EQ(0, a.req(kCommit).code);   // commit
    auto text_of = [&](const char* id) { return text_in(b, fb, id); };
    EXPECT_EQ("3", text_of("1000"));
    EXPECT_EQ("2", text_of("1011"));
    EXPECT_EQ("1", text_of("1"));
    ASSERT_EQ(0, shell("select count(*) from clr47 where v = 1", &out)) << out;
    EXPECT_EQ("row: " + std::to_string(kRows) + "\n", q4test::shell_rows(out)) << out;
    EXPECT_EQ(0, a.finish());
    EXPECT_EQ(0, b.finish());
}

// The table that finds a transaction's before-images stays from one transaction to the next, emptied:
// after a large UPDATE and a smaller one of the same session (each its own transaction), a
// transaction that writes a row the smaller one changed, twice, keeps that row's text from before
// its own first write and a rollback puts it back.
TEST_F(SqlLock, ATransactionAfterLargerOnesKeepsItsOwnFirstTexts) {
    constexpr int kRows = 1100;
    ASSERT_NO_FATAL_FAILURE(numbered_table("after47", kRows, false));
    client a;
    ASSERT_EQ(0, a.start(*m)) << a.log();
    const int fa = a.open_file("after47");
    ASSERT_GT(fa, 0);
    const std::string large = said_by(a, "SQL UPDATE after47 SET v = v + 1");
    const std::string smaller = said_by(a, "SQL UPDATE after47 SET v = v + 1 WHERE id <= 300");
    SCOPED_TRACE(large + smaller);
    ASSERT_EQ(0, a.req(kBegin).code);   // begin
    for (const char* id : {"5", "250"}) {
        ASSERT_EQ(0, a.write_item(fa, id, "x"));
        ASSERT_EQ(0, a.write_item(fa, id, "y"));
    }
    ASSERT_EQ(0, a.req(kRollback).code);   // rollback
    for (const int id : {5, 250}) {
        std::string text;
        EXPECT_EQ(0, a.read_item(fa, std::to_string(id), &text));
        EXPECT_EQ(std::to_string(id + 2), text) << "row " << id << " after the rollback";
    }
    EXPECT_EQ(0, a.finish());
}
