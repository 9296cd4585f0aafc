// The SQL engine against SQLite on the same data, through the statement manager and the cursor
// inside a booted machine (q4sqlrerun): a few hundred SELECTs generated from the grammar over four
// dictionary-described tables with nulls, duplicates, negative numbers, decimals and texts of mixed
// case (joins of two to four tables with every comparison between keys and other columns, keys
// compared with constants, EXISTS, IN, ANY and ALL nested two deep, grouping, hidden sort columns,
// unions with nulls, sums past 2^31), then changes to catalogued tables each followed by SELECTs,
// and failing texts after which nothing of them may show; and changes to tables that declare NOT
// NULL, UNIQUE and foreign keys, which SQLite (its foreign keys switched on) and this system must
// refuse alike, leaving the same rows.
//
// Where this system's rules differ from SQLite's, the test keeps to this system's: numbers are
// doubles shown to the scale of their column (compared as numbers to two decimals: the data are
// whole numbers and cents, and an average shows two decimals); an empty text is a null (no empty
// text is stored); texts compare without regard to case under the database's default casing, as
// LIKE does (SQLite's text columns are declared NOCASE, and which of two texts that differ only in
// case DISTINCT, MAX or UNION keeps is not compared); the order of nulls in a sort is not compared
// (rows are compared as multisets; a sorted SELECT is checked for the columns it shows). SQLite has
// no ANY or ALL: it is given the same condition through EXISTS. MAX and MIN of an untyped text
// column compare it as right-justified (a longer text is greater), which SQLite has no form of: the
// generated MAX and MIN take numbers.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/machine/machine_suite.h"
#include "sql_compare.h"

namespace {

using Lines = std::vector<std::string>;
using q4test::attr;

class SqlDiff : public q4test::rerun_suite<SqlDiff> {
protected:
    static void SetUpTestSuite() {
        boot({"--file", "TA=100:64", "--file", "TB=100:64", "--file", "TC=100:64", "--file", "TD=100:64", "--file",
              "TE=100:64"});
    }
};

using Answer = q4test::answer;
Answer split(const Lines& a) { return q4test::split_answer(a); }

// ---- the data ----

struct Row {
    int k;
    bool n_null, d_null;
    int n, cents, g;
    std::string s;  // empty: null
};

const char* const kWords[] = {"ab", "Ab", "AB", "abc", "cd", "Cd", "x", "Xy"};

std::vector<Row> make_rows(std::mt19937& r, int count) {
    std::vector<Row> rows;
    for (int k = 1; k <= count; k++) {
        Row w;
        w.k = k;
        w.n_null = r() % 7 == 0;
        w.n = int(r() % 21) - 8;  // duplicates and negatives
        w.d_null = r() % 9 == 0;
        w.cents = int(r() % 4001) - 1500;  // -15.00 .. 25.00
        w.g = int(r() % 4);
        w.s = r() % 6 == 0 ? "" : kWords[r() % 8];
        rows.push_back(w);
    }
    return rows;
}

std::string decimal(int cents) {
    char b[32];
    snprintf(b, sizeof b, "%s%d.%02d", cents < 0 ? "-" : "", std::abs(cents) / 100, std::abs(cents) % 100);
    return b;
}

std::string sqlite_values(const Row& w) {
    return std::to_string(w.k) + ", " + (w.n_null ? "null" : std::to_string(w.n)) + ", " +
           (w.d_null ? "null" : decimal(w.cents)) + ", " + (w.s.empty() ? "null" : "'" + w.s + "'") + ", " +
           std::to_string(w.g);
}

// ---- the generator ----

struct Gen {
    std::mt19937 r;
    explicit Gen(unsigned seed) : r(seed) {}
    int pick(int n) { return int(r() % unsigned(n)); }
    std::string op() { return std::vector<std::string>{"=", "<>", "<", "<=", ">", ">="}[pick(6)]; }
    std::string num(int lo, int hi) { return std::to_string(lo + pick(hi - lo + 1)); }
    std::string word() { return std::string("'") + kWords[pick(8)] + "'"; }

    // A condition on one table's columns (q the qualifier with its dot).
    std::string cond(const std::string& q, int depth = 0) {
        switch (pick(depth < 2 ? 12 : 9)) {
        case 0: return q + "n " + op() + " " + num(-9, 12);
        case 1: return q + "k " + op() + " " + num(0, 20);
        case 2: return q + "d " + op() + " " + decimal(pick(3001) - 1000);
        case 3: return q + "s " + op() + " " + word();
        case 4: return q + "g in (" + num(0, 1) + ", " + num(2, 3) + ")";
        case 5: return q + (pick(2) ? "n is null" : "d is not null");
        case 6: return q + "n between " + num(-8, 0) + " and " + num(0, 12);
        case 7: return "(" + q + "s is not null and " + q + "s like '" + (pick(2) ? "a%" : "%b%") + "')";
        case 8: return q + "n in (-" + num(1, 8) + ", " + num(0, 12) + ", " + num(0, 12) + ")";
        case 9: return "(" + cond(q, depth + 1) + " or " + cond(q, depth + 1) + ")";
        case 10: return cond(q, depth + 1) + " and " + cond(q, depth + 1);
        default: return "not (" + cond(q, depth + 1) + ")";
        }
    }
    // A comparison linking two tables' columns: keys with keys and with other columns.
    std::string link(const std::string& x, const std::string& y) {
        const char* cols[][2] = {{"k", "k"}, {"k", "n"}, {"n", "k"}, {"n", "n"}, {"g", "g"}, {"k", "g"}, {"d", "d"}};
        auto c = cols[pick(7)];
        return x + "." + c[0] + " " + op() + " " + y + "." + c[1];
    }

    std::string join() {
        static const char* t[] = {"ta", "tb", "tc", "td"};
        int n = 2 + pick(3);
        std::string from, where, sel;
        for (int i = 0; i < n; i++) {
            std::string a = std::string(1, char('w' + i));
            from += std::string(i ? ", " : "") + t[(i + pick(2)) % 4] + " " + a;
            if (i) where += std::string(i > 1 ? " and " : "") + link(std::string(1, char('w' + pick(i))), a);
        }
        // a key compared with a constant beside the join, now and then
        if (pick(3) == 0) where += " and " + std::string(1, char('w' + pick(n))) + ".k " + op() + " " + num(1, 12);
        if (pick(3) == 0) where += " and " + cond(std::string(1, char('w' + pick(n))) + ".", 1);
        if (pick(2)) return "select count(*), sum(w.k), min(x.n) from " + from + " where " + where;
        return "select w.k, x.k, x.s from " + from + " where " + where;
    }

    // SQLite's form of the last subquery condition, when it has no ANY or ALL of its own (else empty).
    std::string sqlite_text;

    std::string subquery_condition() {
        sqlite_text.clear();
        switch (pick(7)) {
        case 0:
            return "exists (select * from tb y where y.n " + op() + " x.k and exists (select * from tc z where z.g = y.g and z.k " +
                   op() + " x.n))";
        case 1: return "not exists (select * from tb y where y.k = x.n and " + cond("y.", 1) + ")";
        case 2: return "x.n in (select y.k from tb y where " + cond("y.", 1) + ")";
        case 3: return "x.k in (select y.n from tb y where y.g in (select z.g from tc z where z.k " + op() + " x.k))";
        case 4: {
            std::string o = op(), c = cond("y.", 1);
            sqlite_text = "x.n is not null and exists (select * from tb y where y.n is not null and " + c + " and x.n " + o + " y.n)";
            return "x.n " + o + " any (select y.n from tb y where y.n is not null and " + c + ")";
        }
        case 5: {
            std::string o = op(), c = cond("y.", 1);
            sqlite_text = "x.d is not null and not exists (select * from tc y where y.d is not null and " + c + " and not (x.d " + o +
                          " y.d))";
            return "x.d is not null and x.d " + o + " all (select y.d from tc y where y.d is not null and " + c + ")";
        }
        default: return "x.k " + op() + " (select max(y.n) from td y where y.g = x.g)";
        }
    }

    // The SELECT as SQLite is given it, when it differs (else empty).
    std::string sqlite_form;

    std::string select() {
        sqlite_form.clear();
        switch (pick(11)) {
        case 0: return "select k, n, d, s, g from ta where " + cond("");
        case 1: return "select count(*), sum(n), min(d), max(d), count(s), avg(g) from tb where " + cond("");
        case 2: return "select g, count(*), sum(n), max(d), min(k) from ta where " + cond("") + " group by g";
        case 3:
            return "select g, count(*), min(n) from tb group by g having count(*) " + op() + " " + num(3, 9);
        case 4: return "select distinct s from ta where " + cond("");
        case 5:
        case 6: return join();
        case 7: {
            std::string c = subquery_condition();
            if (!sqlite_text.empty()) sqlite_form = "select x.k, x.s from ta x where " + sqlite_text;
            return "select x.k, x.s from ta x where " + c;
        }
        case 8:
            return "select n, s from ta where " + cond("") + (pick(2) ? " union " : " union all ") +
                   (pick(2) ? "select g, null from tb where " : "select null, s from tc where ") + cond("");
        case 9: return "select sum(k * 100000000), sum(g * 900000000), count(*) from ta where " + cond("");
        default: return "select k, n * 2 - g, d * 3, n + d from tc where " + cond("");
        }
    }
};

const q4test::cell_rules kRules = {2, true};
const char* const kTables[] = {"TA", "TB", "TC", "TD"};
const int kSizes[] = {30, 25, 15, 10};

TEST_F(SqlDiff, GeneratedSelectsAnswerAsSqliteDoes) {
    std::mt19937 data(33);
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(":memory:", &db));
    std::vector<std::string> commands;
    for (int t = 0; t < 4; t++) {
        std::string f = kTables[t], lower = f;
        for (char& c : lower) c = char(tolower(c));
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, ("create table " + lower + " (k integer, n integer, d real, s text collate nocase, g integer)").c_str(),
                                          nullptr, nullptr, nullptr));
        for (auto [name, a] : {std::pair{"K", attr(0, "MR0")}, {"N", attr(1, "MR0")}, {"D", attr(2, "MR2")},
                               {"S", attr(3)}, {"G", attr(4, "MR0")}})
            commands.push_back("dict " + f + " " + name + " " + a);
        for (const Row& w : make_rows(data, kSizes[t])) {
            commands.push_back("item " + f + " " + std::to_string(w.k) + " " + (w.n_null ? "" : std::to_string(w.n)) +
                               "^" + (w.d_null ? "" : std::to_string(w.cents)) + "^" + w.s + "^" + std::to_string(w.g));
            std::string ins = "insert into " + lower + " values (" + sqlite_values(w) + ")";
            ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, ins.c_str(), nullptr, nullptr, nullptr)) << ins;
        }
    }
    const size_t loaded = commands.size();
    Gen g(4);
    std::vector<std::string> statements, sqlite_forms;
    for (int i = 0; i < 320; i++) {
        statements.push_back(g.select());
        sqlite_forms.push_back(g.sqlite_form.empty() ? statements.back() : g.sqlite_form);
    }
    // sort keys the select list does not name: the rows show only the named columns
    for (const char* s : {"select k from ta where n > 0 order by d desc, s", "select s, g from tb order by n, k"}) {
        statements.push_back(s);
        sqlite_forms.push_back(s);
    }
    for (auto& s : statements) commands.push_back("sql " + s);
    auto a = answers(commands);
    for (size_t i = 0; i < loaded; i++) ASSERT_EQ((Lines{"ok"}), a[i]) << commands[i];
    int agree = 0;
    for (size_t i = 0; i < statements.size(); i++) {
        std::string err;
        Lines theirs = q4test::sqlite_rows(db, sqlite_forms[i], &err);
        EXPECT_TRUE(err.empty()) << sqlite_forms[i] << ": " << err;
        Answer ours = split(a[loaded + i]);
        bool same = ours.status == "ok" && q4test::same_rows(ours.rows, theirs, kRules);
        EXPECT_TRUE(same) << statements[i] << "\nours (" << ours.status << "): " << ours.rows.size() << " rows"
                          << (ours.rows.empty() ? "" : ", first " + ours.rows[0]) << "\nsqlite: " << theirs.size()
                          << " rows" << (theirs.empty() ? "" : ", first " + theirs[0]);
        agree += same;
    }
    EXPECT_EQ(int(statements.size()), agree);
    sqlite3_close(db);
}

// References to one file joined by its key read each item once (the later reference takes the
// earlier's item): every column of each, the key too, under its own name and conditions, as SQLite
// answers the same joins.
TEST_F(SqlDiff, SelfJoinsByTheKeyAnswerAsSqliteDoes) {
    std::mt19937 data(7);
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(":memory:", &db));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "create table te (k integer, n integer, d real, s text collate nocase, g integer)",
                                      nullptr, nullptr, nullptr));
    std::vector<std::string> commands;
    for (auto [name, a] : {std::pair{"K", attr(0, "MR0")}, {"N", attr(1, "MR0")}, {"D", attr(2, "MR2")}, {"S", attr(3)},
                           {"G", attr(4, "MR0")}, {"ID", attr(0)}})
        commands.push_back("dict TE " + std::string(name) + " " + a);
    for (const Row& w : make_rows(data, 24)) {
        commands.push_back("item TE " + std::to_string(w.k) + " " + (w.n_null ? "" : std::to_string(w.n)) + "^" +
                           (w.d_null ? "" : std::to_string(w.cents)) + "^" + w.s + "^" + std::to_string(w.g));
        std::string ins = "insert into te values (" + sqlite_values(w) + ")";
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, ins.c_str(), nullptr, nullptr, nullptr)) << ins;
    }
    const size_t loaded = commands.size();
    const std::vector<std::pair<std::string, std::string>> statements = {
        {"select a.k, b.k, b.s from te a, te b where a.k = b.k", ""},
        {"select a.k, a.n, b.d, b.s from te a, te b where b.k = a.k and b.n > 0", ""},
        {"select b.id, a.g from te a, te b where a.k = b.k and a.k < 9", "select b.k, a.g from te a, te b where a.k = b.k and a.k < 9"},
        {"select count(*), sum(b.n), min(a.d) from te a, te b where a.k = b.k and a.g = 1 and b.s is not null", ""},
        {"select a.k, b.n, c.s from te a, te b, te c where a.k = b.k and c.k = b.k and c.d < 0", ""},
        {"select a.k, b.k from te a, te b where a.k = b.k and a.n <> b.g", ""},
        {"select a.k, b.k from te a, te b where a.k = b.n and b.k = a.k", ""},
        {"select a.k, c.k from te a, te b, te c where a.k = b.k and c.n = b.k", ""},
    };
    for (const auto& [ours, theirs] : statements) commands.push_back("sql " + ours);
    auto a = answers(commands);
    for (size_t i = 0; i < loaded; i++) ASSERT_EQ((Lines{"ok"}), a[i]) << commands[i];
    for (size_t i = 0; i < statements.size(); i++) {
        std::string err;
        const std::string& sql = statements[i].second.empty() ? statements[i].first : statements[i].second;
        Lines theirs = q4test::sqlite_rows(db, sql, &err);
        EXPECT_TRUE(err.empty()) << sql << ": " << err;
        Answer ours = split(a[loaded + i]);
        EXPECT_EQ("ok", ours.status) << statements[i].first;
        EXPECT_TRUE(q4test::rows_as_sqlite(ours.rows, theirs, kRules, statements[i].first));
    }
    sqlite3_close(db);
}

// ---- changes, each followed by the same checks ----

// The SELECTs that show what a step of changes left.
using Checks = std::vector<const char*>;

// Adds the checks to the script after a step; SQLite's rows of each, as its tables stand now.
std::vector<Lines> add_checks(sqlite3* db, const Checks& checks, std::vector<std::string>* c) {
    std::vector<Lines> expected;
    for (const char* q : checks) {
        c->push_back(std::string("sql ") + q);
        std::string err;
        expected.push_back(q4test::sqlite_rows(db, q, &err));
        EXPECT_TRUE(err.empty()) << q << ": " << err;
    }
    return expected;
}

// The checks' answers after the step, from the answer at first on, are ok and hold SQLite's rows.
void expect_checks(const std::vector<Lines>& a, size_t first, const Checks& checks, const std::vector<Lines>& expected,
                   const std::string& step) {
    for (size_t q = 0; q < checks.size(); q++) {
        Answer ours = split(a[first + q]);
        EXPECT_EQ("ok", ours.status) << checks[q];
        EXPECT_TRUE(q4test::rows_as_sqlite(ours.rows, expected[q], kRules, "after " + step + "\n" + checks[q]));
    }
}

// Changes to catalogued tables, each followed by SELECTs over what they left; texts that fail part
// way (a key taken, a division by zero, a table that is not there) leave nothing of themselves.
TEST_F(SqlDiff, ChangesAndFailedTextsLeaveWhatSqliteLeaves) {
    std::mt19937 data(7);
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(":memory:", &db));
    std::vector<std::string> c;
    const q4test::both_engines both{db, &c};
    for (const char* t : {"ca", "cb"}) {
        both.nocase_in_sqlite(std::string("create table ") + t +
                              " (k integer not null primary key, n integer, d decimal(7,2), s varchar(8) collate nocase, g integer)");
        for (const Row& w : make_rows(data, 12)) both(std::string("insert into ") + t + " values (" + sqlite_values(w) + ")");
    }
    const size_t setup = c.size();
    Gen g(11);
    // each step: a change that both make, or a text that fails here (SQLite is not given it)
    struct Step {
        std::string sql;
        bool fails;
    };
    std::vector<Step> steps;
    for (int i = 0; i < 40; i++) {
        switch (g.pick(8)) {
        case 0: steps.push_back({"update ca set n = n + " + g.num(1, 5) + ", s = 'Up' where " + g.cond(""), false}); break;
        case 1: steps.push_back({"update cb set d = d * 2 where " + g.cond(""), false}); break;
        case 2: steps.push_back({"delete from ca where k > 3 and " + g.cond(""), false}); break;
        case 3:
            steps.push_back({"insert into cb select k + " + std::to_string(100 * (i + 1)) + ", n, d, s, g from ca where " +
                                 g.cond(""),
                             false});
            break;
        case 4: steps.push_back({"insert into ca values (" + std::to_string(50 + i) + ", -3, 1.25, 'New', 2)", false}); break;
        // the second copy finds its keys taken: the first copy's rows go too
        case 5: {
            std::string copy = "insert into cb select k + " + std::to_string(100000 * (i + 1)) + ", n, d, s, g from ca";
            steps.push_back({copy + "; " + copy, true});
            break;
        }
        // the last statement fails: the changes of the ones before it go
        case 6: {
            std::string k = std::to_string(6000 + i);
            steps.push_back({"update ca set g = g + 10 where " + g.cond("") + "; insert into ca values (" + k +
                                 ", 1, 1.00, 'z', 1); insert into ca values (" + k + ", 2, 2.00, 'y', 2)",
                             true});
            break;
        }
        default: {
            std::string k = std::to_string(7000 + i);
            steps.push_back({"delete from cb where " + g.cond("") + "; insert into cb values (" + k +
                                 ", 1, 1.00, 'z', 1); update cb set n = 1 / (k - k) where k = " + k,
                             true});
            break;
        }
        }
    }
    const Checks checks = {"select k, n, d, s, g from ca", "select k, n, d, s, g from cb",
                           "select g, count(*), sum(n), sum(d) from cb group by g"};
    std::vector<size_t> at;
    std::vector<std::vector<Lines>> expected;  // SQLite's rows of each check after each step
    for (const Step& s : steps) {
        at.push_back(c.size());
        c.push_back("sql " + s.sql);
        if (!s.fails) {
            EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, s.sql.c_str(), nullptr, nullptr, nullptr)) << s.sql;
        }
        expected.push_back(add_checks(db, checks, &c));
    }
    auto a = answers(c);
    for (size_t i = 0; i < setup; i++) ASSERT_EQ((Lines{"ok"}), a[i]) << c[i];
    for (size_t i = 0; i < steps.size(); i++) {
        Answer change = split(a[at[i]]);
        EXPECT_EQ(steps[i].fails, change.status != "ok") << steps[i].sql << ": " << change.status;
        expect_checks(a, at[i] + 1, checks, expected[i], steps[i].sql);
    }
    sqlite3_close(db);
}

// Changes to tables with declared rules, one statement a step: each step fails here exactly when it
// fails in SQLite, and leaves the same rows. This system checks the rules row by row and SQLite at
// the end of a statement; the steps stay where the two agree: a UNIQUE column is set to a constant,
// never shifted among rows, and no table refers to itself. An empty text is a null here, so none is
// written.
TEST_F(SqlDiff, DeclaredRulesRefuseWhatSqliteRefuses) {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(":memory:", &db));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "pragma foreign_keys = on", nullptr, nullptr, nullptr));
    std::vector<std::string> c;
    const q4test::both_engines both{db, &c};
    both("create table rp (k integer not null primary key, code varchar(6) not null unique, n integer)");
    both("create table rc (k integer not null primary key, p integer references rp, tag varchar(6) unique, "
         "m integer not null)");
    for (int k = 1; k <= 6; k++) both("insert into rp values (" + std::to_string(k) + ", 'c" + std::to_string(k) + "', " + std::to_string(k % 3) + ")");
    for (int k = 1; k <= 8; k++)
        both("insert into rc values (" + std::to_string(k) + ", " + (k % 4 ? std::to_string(k % 5 + 1) : "null") + ", " +
             (k % 3 ? "'t" + std::to_string(k) + "'" : "null") + ", " + std::to_string(k) + ")");
    // a table whose rows name each other: its foreign key holds for each statement's result
    both("create table rs (k integer not null primary key, boss integer, constraint up foreign key (boss) "
         "references rs (k))");
    for (int k = 1; k <= 4; k++) both("insert into rs values (" + std::to_string(k) + ", " + (k > 1 ? std::to_string(k - 1) : "null") + ")");
    const size_t setup = c.size();
    Gen g(23);
    std::vector<std::string> steps;
    for (int i = 0; i < 36; i++) {
        const std::string k = g.num(1, 10), v = g.num(0, 9);
        const std::string rc_cond = std::string(g.pick(2) ? "k " : "m ") + g.op() + " " + g.num(0, 12);
        switch (g.pick(10)) {
        case 0: steps.push_back("insert into rp values (" + k + ", 'c" + v + "', " + v + ")"); break;
        case 1: steps.push_back("insert into rp (k, n) values (" + k + ", 1)"); break;
        case 2: steps.push_back("update rp set code = 'c" + v + "' where k = " + k); break;
        case 3: steps.push_back("update rp set code = null where n = " + g.num(0, 2)); break;
        case 4: steps.push_back("delete from rp where k = " + k); break;
        case 5: steps.push_back("insert into rc values (" + std::to_string(20 + i) + ", " + (g.pick(4) ? k : "null") + ", 't" + v + "', " + v + ")"); break;
        case 6: steps.push_back("update rc set p = " + (g.pick(4) ? k : std::string("null")) + " where " + rc_cond); break;
        case 7: steps.push_back("update rc set tag = 't" + v + "' where k = " + k); break;
        case 8: steps.push_back("update rc set m = null where k = " + k); break;
        default:
            steps.push_back("insert into rc select k + " + std::to_string(100 * (i + 1)) + ", p, null, m from rc where " + rc_cond);
            break;
        }
    }
    for (const char* s : {"delete from rs where k >= 3", "insert into rs select k + 10, 13 - k from rs",
                          "insert into rs select k + 20, k + 21 from rs where k < 10", "delete from rs where k = 11",
                          "delete from rs where k > 10", "delete from rs where k = 1"})
        steps.push_back(s);
    const Checks checks = {"select k, code, n from rp", "select k, p, tag, m from rc", "select k, boss from rs"};
    std::vector<size_t> at;
    std::vector<bool> fails;
    std::vector<std::vector<Lines>> expected;
    for (const std::string& s : steps) {
        at.push_back(c.size());
        c.push_back("sql " + s);
        fails.push_back(sqlite3_exec(db, s.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK);
        expected.push_back(add_checks(db, checks, &c));
    }
    auto a = answers(c);
    for (size_t i = 0; i < setup; i++) ASSERT_EQ((Lines{"ok"}), a[i]) << c[i];
    int refused = 0;
    for (size_t i = 0; i < steps.size(); i++) {
        Answer change = split(a[at[i]]);
        refused += fails[i];
        EXPECT_EQ(fails[i], change.status != "ok") << steps[i] << ": " << change.status;
        expect_checks(a, at[i] + 1, checks, expected[i], steps[i]);
    }
    EXPECT_GE(refused, 8) << "the steps try each rule";
    EXPECT_LE(refused, 30) << "and pass it too";
    sqlite3_close(db);
}

}  // namespace
