// The SQL engine at its edges, through the statement manager inside a booted machine (q4sqlrerun),
// against SQLite over the same rows where SQLite answers the same question: rows of a nested table
// counted by COUNT(*), an index that must not change what `=` finds under the default casing, keys
// and UNIQUE columns compared as values of their type and casing, unions mixing ALL and distinct,
// comparisons, IN lists and aggregates of literals alone, a scale-0 value that rounds to zero; and where the
// engine answers on its own: DISTINCT with a sort key outside its rows, a correlative that fails,
// the printed tree of a SELECT and the handles its tables share, a single table weighed by its size,
// CREATE INDEX over columns that are not character, a parent's multivalued columns, a SIGTERM while
// a long join is planned.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <string>
#include <vector>

#include "common/machine/client.h"
#include "common/machine/machine_suite.h"
#include "execute_stream.h"
#include "sql_compare.h"

namespace {

using Lines = std::vector<std::string>;

class SqlEdges : public q4test::rerun_suite<SqlEdges> {
public:
    static void SetUpTestSuite() { boot({"--file", "FC=100:64", "--file", "CHN=100:64"}); }
    // Runs a tool of the build (sqlshell, sqlplan) logged on to the machine, its options before the
    // SQL text; its standard output and error in *out, its exit status returned.
    int tool(const char* name, const std::vector<std::string>& options, const std::string& sql, std::string* out) {
        std::vector<std::string> args = options;
        args.push_back(sql);
        return m->run_logged_on(name, args, out);
    }
};

using Answer = q4test::answer;
Answer split(const Lines& a) { return q4test::split_answer(a); }

// Whether the process is gone or a zombie (its parent, the client, has not collected it yet).
bool process_ended(pid_t pid) {
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return true;
    char state = 0;
    const int got = fscanf(f, "%*d (%*[^)]) %c", &state);
    fclose(f);
    return got != 1 || state == 'Z';
}

const q4test::cell_rules kRules = {2, true};

// A statement for both engines: ours as written, SQLite's the same unless given.
struct Both {
    std::string ours, theirs;
};

// Runs the set-up in both (each must succeed), then each query in both: the same rows, or, where
// SQLite refuses the statement, a refusal here too.
void same_answers(SqlEdges* t, sqlite3* db, const std::vector<Both>& setup, const std::vector<Both>& queries,
                  std::vector<Lines>* raw) {
    std::vector<std::string> c;
    for (const Both& s : setup) {
        c.push_back("sql " + s.ours);
        const std::string& sql = s.theirs.empty() ? s.ours : s.theirs;
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr)) << sql << ": " << sqlite3_errmsg(db);
    }
    for (const Both& q : queries) c.push_back("sql " + q.ours);
    std::vector<Lines> a = t->answers(c);
    for (size_t i = 0; i < setup.size(); i++) EXPECT_EQ((Lines{"ok"}), a[i]) << setup[i].ours;
    for (size_t i = 0; i < queries.size(); i++) {
        const std::string& sql = queries[i].theirs.empty() ? queries[i].ours : queries[i].theirs;
        std::string err;
        Lines theirs = q4test::sqlite_rows(db, sql, &err);
        Answer ours = split(a[setup.size() + i]);
        if (!err.empty()) {
            EXPECT_NE("ok", ours.status) << queries[i].ours << " (SQLite: " << err << ")";
            continue;
        }
        EXPECT_EQ("ok", ours.status) << queries[i].ours;
        EXPECT_TRUE(q4test::rows_as_sqlite(ours.rows, theirs, kRules, queries[i].ours));
    }
    if (raw) *raw = a;
}

// Each step runs in both; a step SQLite refuses must be refused here, and one it takes must be taken.
void same_refusals(SqlEdges* t, sqlite3* db, const std::vector<std::string>& steps, const std::vector<std::string>& checks) {
    std::vector<std::string> c;
    std::vector<bool> refused;
    for (const std::string& s : steps) {
        c.push_back("sql " + s);
        refused.push_back(sqlite3_exec(db, s.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK);
    }
    for (const std::string& q : checks) c.push_back("sql " + q);
    std::vector<Lines> a = t->answers(c);
    for (size_t i = 0; i < steps.size(); i++) {
        Answer ours = split(a[i]);
        EXPECT_EQ(refused[i], ours.status != "ok") << steps[i] << ": ours " << ours.status;
    }
    for (size_t i = 0; i < checks.size(); i++) {
        std::string err;
        Lines theirs = q4test::sqlite_rows(db, checks[i], &err);
        Answer ours = split(a[steps.size() + i]);
        EXPECT_EQ("ok", ours.status) << checks[i];
        EXPECT_TRUE(q4test::rows_as_sqlite(ours.rows, theirs, kRules, checks[i]));
    }
}

struct Db {
    sqlite3* db = nullptr;
    Db() {
        sqlite3_open(":memory:", &db);
        sqlite3_exec(db, "pragma foreign_keys = on", nullptr, nullptr, nullptr);
    }
    ~Db() { sqlite3_close(db); }
};

// Literals compared with literals compare as numbers; MAX and MIN of a literal give the literal; a
// UNION ALL after a UNION keeps the rows it adds; a scale-0 value that rounds to zero shows 0.
TEST_F(SqlEdges, LiteralsAndUnionsAnswerAsSqliteDoes) {
    Db d;
    std::vector<Both> setup = {
        {"create table u1 (a int, b decimal(7,2))", ""},
        {"create table u2 (a int, b decimal(7,2))", ""},
        {"insert into u1 values (1, 0.25)", ""},
        {"insert into u1 values (2, -0.25)", ""},
        {"insert into u2 values (2, -0.4)", ""},
        {"insert into u2 values (2, 0.4)", ""},
    };
    std::vector<Both> queries = {
        {"select a from u1 where 10 > 9", ""},
        {"select a from u1 where not 7 <= 30", ""},
        {"select a from u1 where 100 < 20 or 3.5 >= 3.25", ""},
        {"select a from u1 where 9 = 9.0 and -2 < 1", ""},
        {"select max(82), min(+23), min(-82), max(7.5) from u1", ""},
        {"select a, max(82) from u1 group by a", ""},
        {"select a from u1 union select a from u1 union all select a from u2", ""},
        {"select a from u1 union all select a from u2 union select a from u2", ""},
        {"select a from u2 union all select a from u2 union all select a from u1", ""},
        {"select a from u1 union select a from u2 union all select a from u2 union all select a from u1", ""},
        {"select sum(b) from u2", ""},
    };
    std::vector<Lines> raw;
    same_answers(this, d.db, setup, queries, &raw);
    // values that are zero at their scale show as zero, without a sign
    const std::vector<std::pair<std::string, Lines>> zeros = {
        {"select -a * 0 from u1", {"ok", "row: 0", "row: 0"}},
        {"select a * -0 from u1 where a = 1", {"ok", "row: 0"}},
        {"select b * 0 from u1 where a = 2", {"ok", "row: 0.00"}},
        {"select a, sum(-a * 0) from u2 group by a", {"ok", "row: 2|0"}},
    };
    std::vector<std::string> c;
    for (const auto& z : zeros) c.push_back("sql " + z.first);
    std::vector<Lines> a = answers(c);
    for (size_t i = 0; i < a.size(); i++) EXPECT_EQ(zeros[i].second, a[i]) << zeros[i].first;
}

// A number written IN a list of numbers written compares as numbers, as a comparison of two does:
// signs of zero, decimals, leading zeros; the NOT forms answer the opposite.
TEST_F(SqlEdges, NumbersWrittenInAListCompareAsNumbersAsSqliteDoes) {
    Db d;
    std::vector<Both> setup = {
        {"create table inl (a int)", ""},
        {"insert into inl values (1)", ""},
    };
    std::vector<Both> queries;
    for (const char* in : {"0 in (-0)", "10.0 in (10, 9)", "1 in (1.0)", "7 in (07)", "-1 in (-1.0, 3)", "2 in (1.5, 2.5)",
                           "+3 in (3.00)", "0.5 in (.5)"}) {
        queries.push_back({std::string("select a from inl where ") + in, ""});
        std::string out = in;
        out.replace(out.find(" in "), 4, " not in ");
        queries.push_back({"select a from inl where " + out, ""});
    }
    same_answers(this, d.db, setup, queries, nullptr);
}

// Rows of a nested table counted by COUNT(*): every value row, as the rows themselves and COUNT of
// a column count them, never the parent's items.
TEST_F(SqlEdges, CountOfANestedTableCountsItsRows) {
    Db d;
    std::vector<Both> setup = {
        {"create table cpar (id int primary key, note varchar(10), prod varchar(10), qty int)",
         "create table cpar (id int primary key, note varchar(10))"},
        {"insert into cpar (id, note) values (1, 'one')", ""},
        {"insert into cpar (id, note) values (2, 'two')", ""},
        {"insert into cpar (id, note) values (3, 'none')", ""},
        {"create table cnl (id int, prod varchar(10), qty int, nested key (id) references cpar, primary key (id, prod))",
         "create table cnl (id int, prod varchar(10), qty int, primary key (id, prod))"},
        {"insert into cnl values (1, 'a', 5)", ""},
        {"insert into cnl values (1, 'b', 6)", ""},
        {"insert into cnl values (1, 'c', 7)", ""},
        {"insert into cnl values (2, 'a', 1)", ""},
        // a nested table keyed by its parent alone
        {"create table cpk (id int primary key, note varchar(10), tag varchar(10))", "create table cpk (id int primary key, note varchar(10))"},
        {"insert into cpk (id, note) values (1, 'one')", ""},
        {"create table cnk (id int, tag varchar(10), nested key (id) references cpk)", "create table cnk (id int, tag varchar(10))"},
        {"insert into cnk values (1, 'p')", ""},
        {"insert into cnk values (1, 'q')", ""},
        {"insert into cnk values (1, 'r')", ""},
    };
    std::vector<Both> queries = {
        {"select count(*) from cnl", ""},
        {"select count(prod), count(*) from cnl", ""},
        {"select count(*) from cnl where qty > 5", ""},
        {"select id, count(*) from cnl group by id", ""},
        {"select id, prod from cnl", ""},
        {"select count(*) from cpar", ""},
        {"select count(*) from cnk", ""},
        {"select count(tag), count(*) from cnk", ""},
        {"select * from cnk", ""},
    };
    same_answers(this, d.db, setup, queries, nullptr);
}

// Texts compare without regard to case under the default casing; an index on the column gives the
// rows the whole file gives.
TEST_F(SqlEdges, AnIndexKeepsWhatEqualsFinds) {
    Db d;
    std::vector<Both> setup = {
        {"create table ixe (k int primary key, c varchar(5))", "create table ixe (k int primary key, c varchar(5) collate nocase)"},
        {"insert into ixe values (1, 'x')", ""},
        {"insert into ixe values (2, 'X')", ""},
        {"insert into ixe values (3, 'y')", ""},
        {"insert into ixe values (4, 'Xy')", ""},
    };
    const std::vector<Both> queries = {
        {"select k from ixe where c = 'X'", ""},
        {"select k from ixe where c = 'x'", ""},
        {"select k from ixe where c in ('XY', 'Y')", ""},
        {"select k from ixe where c = 'X' or c = 'y'", ""},
    };
    same_answers(this, d.db, setup, queries, nullptr);
    same_answers(this, d.db, {{"create index ixe_c on ixe (c)", ""}}, queries, nullptr);
}

// UNIQUE columns, primary keys and foreign keys compare values as their columns' type and casing
// compare: 5 and 5.0 and '05' in a DECIMAL column, keys 1 and 01, texts 'aa' and 'AA'.
TEST_F(SqlEdges, KeysCompareAsValuesOfTheirType) {
    Db d;
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(d.db,
                                      "create table kv (k int primary key, u decimal(7,2) unique, c varchar(5) collate nocase unique);"
                                      "create table kp (k int primary key);"
                                      "create table kc (k int primary key, p int references kp)",
                                      nullptr, nullptr, nullptr));
    std::vector<std::string> c = {"sql create table kv (k int primary key, u decimal(7,2) unique, c varchar(5) unique)",
                                  "sql create table kp (k int primary key)",
                                  "sql create table kc (k int primary key, p int references kp)"};
    for (const Lines& l : answers(c)) ASSERT_EQ((Lines{"ok"}), l);
    same_refusals(this, d.db,
                  {
                      "insert into kv values (1, 5, 'aa')",
                      "insert into kv values (2, 5.0, 'bb')",
                      "insert into kv values (3, '05', 'cc')",
                      "insert into kv values (4, 5.00, 'dd')",
                      "insert into kv values (01, 6, 'ee')",
                      "insert into kv values (5, 7, 'AA')",
                      "insert into kv values (6, 8, 'Aa')",
                      "insert into kv values (7, 9, 'ab')",
                      "update kv set u = 5.000 where k = 7",
                      "update kv set c = 'AB' where k = 1",
                      "update kv set u = 9.0 where k = 7",
                      "insert into kp values (5)",
                      "insert into kc values (1, 5.0)",
                      "insert into kc values (2, 5)",
                      "insert into kc values (3, 6.0)",
                      "delete from kp where k = 5.0",
                  },
                  {"select k, u, c from kv", "select k from kv where k = 1", "select k from kv where k in (1, 2)",
                   "select k, p from kc", "select k from kp"});
}

// DISTINCT rows sorted by a column they do not show: refused (17), as the standard does, rather than
// rows that show alike coming out twice. A key the rows show is sorted.
TEST_F(SqlEdges, DistinctRowsAreSortedByTheirOwnColumnsOnly) {
    std::vector<Lines> a = answers({
        "sql create table dsd (k int primary key, d varchar(5), n int)",
        "sql insert into dsd values (1, 'D1', 4)",
        "sql insert into dsd values (2, 'D2', 3)",
        "sql insert into dsd values (3, 'D3', 2)",
        "sql insert into dsd values (4, 'D2', 1)",
        "sql select distinct d from dsd order by n",
        "sql select distinct d from dsd order by d desc",
        "sql select d from dsd order by n",
    });
    for (int i = 0; i < 5; i++) EXPECT_EQ((Lines{"ok"}), a[i]);
    EXPECT_EQ((Lines{"error 17"}), a[5]);
    EXPECT_EQ((Lines{"ok", "row: D1", "row: D2", "row: D3"}), a[6]);
    EXPECT_EQ(5u, a[7].size());
}

// A dictionary column whose F correlative cannot be evaluated ends the statement with message 117;
// its value is never the text the correlative was given (the code, the id and the item). A column
// whose correlative works beside it still shows its values.
TEST_F(SqlEdges, AFailingCorrelativeIsAnErrorNotTheItem) {
    const std::string am = "^";
    auto column = [&](int number, const std::string& correlative) {
        return "A" + am + std::to_string(number) + am + am + am + am + am + am + correlative + am + "R" + am + "10";
    };
    std::vector<Lines> a = answers({
        "dict FC NO " + column(0, ""),
        "dict FC TOT " + column(1, "F;1;2;+"),
        "dict FC BAD " + column(1, "F;5;+"),
        "item FC R1 3^4",
        "item FC R2 10^20",
        "sql select no, tot from fc",
        "sql select no, bad from fc",
    });
    for (int i = 0; i < 5; i++) ASSERT_EQ((Lines{"ok"}), a[i]);
    EXPECT_EQ((Lines{"ok", "row: R1|7", "row: R2|30"}), a[5]);
    EXPECT_EQ((Lines{"error 117"}), a[6]);
}

// A text key read by its value finds the row whose key folds to it (a file's ids compare without
// regard to letter case, as texts do under the default casing) and shows the key as stored, as
// SQLite does for a NOCASE key: never the text it was looked up by.
TEST_F(SqlEdges, ATextKeyReadShowsTheKeyAsStored) {
    Db d;
    const std::vector<Both> setup = {
        {"create table tky (k varchar(5) primary key, v int)", "create table tky (k varchar(5) collate nocase primary key, v int)"},
        {"create table trf (r int primary key, k varchar(5))", "create table trf (r int primary key, k varchar(5) collate nocase)"},
        {"insert into tky values ('aa', 1)", ""},
        {"insert into tky values ('Bc', 2)", ""},
        {"insert into tky values ('x9', 3)", ""},
        {"insert into trf values (1, 'AA')", ""},
        {"insert into trf values (2, 'bC')", ""},
        {"insert into trf values (3, 'X9')", ""},
    };
    const std::vector<std::string> queries = {
        "select k, v from tky where k = 'AA'",
        "select k from tky where k in ('BC', 'x9')",
        "select r.r, t.k from trf r, tky t where t.k = r.k",
    };
    std::vector<std::string> c;
    for (const Both& b : setup) {
        c.push_back("sql " + b.ours);
        const std::string& sql = b.theirs.empty() ? b.ours : b.theirs;
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(d.db, sql.c_str(), nullptr, nullptr, nullptr)) << sql;
    }
    for (const std::string& q : queries) c.push_back("sql " + q);
    std::vector<Lines> a = answers(c);
    for (size_t i = 0; i < setup.size(); i++) ASSERT_EQ((Lines{"ok"}), a[i]) << setup[i].ours;
    for (size_t i = 0; i < queries.size(); i++) {
        std::string err;
        Lines theirs = q4test::sqlite_rows(d.db, queries[i], &err);
        ASSERT_TRUE(err.empty()) << err;
        Answer ours = split(a[setup.size() + i]);
        std::sort(ours.rows.begin(), ours.rows.end());
        EXPECT_EQ(theirs, ours.rows) << queries[i];
    }
}

// The lines of a printed tree that name a read of a table: "READ_NEXT 3 2 t" (data handle,
// dictionary handle, SQL name), in the order printed.
Lines read_lines(const std::string& out) {
    Lines r;
    for (size_t at = 0; (at = out.find("( READ_", at)) != std::string::npos; at++) {
        const size_t end = out.find_first_of("\r\n", at);
        r.push_back(out.substr(at + 2, end - at - 2));
    }
    return r;
}

// Asked for it, sqlshell prints each SELECT's executable tree as it is translated: an outline one
// level deeper per node, "( NAME" opening a node with children and ")" closing it, a LIKE without
// an escape ending its line at the pattern. Tables of one statement that name one file share its
// handles (the engine's counted open-file table), so a self-join's two reads name the same ones.
// Without the switch no tree is printed, and the rows are the same either way.
TEST_F(SqlEdges, ATreeIsPrintedOnAskingAndTablesOfOneFileShareItsHandles) {
    std::vector<Lines> a = answers({"sql create table tre (k int primary key, n int, c varchar(5))",
                                    "sql insert into tre values (1, 5, 'xa')", "sql insert into tre values (2, 5, 'yb')",
                                    "sql insert into tre values (3, 6, 'xc')"});
    for (const Lines& l : a) ASSERT_EQ((Lines{"ok"}), l);
    const std::string join = "select a.k, b.k from tre a, tre b where a.n = b.n and a.c like 'x%'";
    std::string printed, plain;
    ASSERT_EQ(0, tool("sqlshell", {"--tree"}, join, &printed)) << printed;
    ASSERT_EQ(0, tool("sqlshell", {}, join, &plain)) << plain;
    EXPECT_NE(std::string::npos, printed.find("[SQL503] 3 rows selected.")) << printed;
    EXPECT_NE(std::string::npos, plain.find("[SQL503] 3 rows selected.")) << plain;
    EXPECT_EQ(std::string::npos, plain.find("( READ_")) << plain;
    // the statement at depth 1, its global select and select one and two levels deeper
    EXPECT_NE(std::string::npos, printed.find("( SELECT\n\r( GLOBAL_SELECT 1\n\r  ( SELECT 0 ")) << printed;
    EXPECT_NE(std::string::npos, printed.find("( LIKE x%\n\r")) << printed;
    EXPECT_NE(std::string::npos, printed.find("( EQU ARITHMETIC\n\r")) << printed;
    const Lines reads = read_lines(printed);
    ASSERT_EQ(2u, reads.size()) << printed;
    EXPECT_EQ(reads[0], reads[1]) << "the two tables of one file read it through other handles";
    EXPECT_NE(std::string::npos, reads[0].find(" tre")) << reads[0];
}

// A query of one table weighs the table by the size its file shows, as a join does: an index answer
// that names most of the table's items is then read as the whole file, with the rows the index
// would give (SQLite's over the same rows).
TEST_F(SqlEdges, AnIndexAnswerCoveringMostOfOneTableGivesItsRows) {
    Db d;
    std::vector<Both> setup = {{"create table tsz (k int primary key, c varchar(5))", ""},
                               {"create index tsz_c on tsz (c)", ""}};
    for (int k = 1; k <= 400; k++)
        setup.push_back({"insert into tsz values (" + std::to_string(k) + ", '" + (k % 10 ? "a" : "b") + "')", ""});
    same_answers(this, d.db, setup,
                 {{"select count(*), min(k), max(k) from tsz where c = 'a'", ""},
                  {"select count(*), sum(k) from tsz where c = 'b'", ""},
                  {"select k from tsz where c = 'b' and k > 350", ""}},
                 nullptr);
}

// CREATE INDEX over columns that are not character catalogues the index but keeps no machine index
// of them (an index orders its keys as text): its completion says so and names them, while an index
// of a character column is created. The catalogued index is still there to be dropped.
TEST_F(SqlEdges, AnIndexOverColumnsThatAreNotCharacterSaysWhatItKeeps) {
    std::string out;
    ASSERT_EQ(0, tool("sqlshell", {}, "create table cix (k int primary key, n int, c varchar(5), d decimal(7,2))", &out)) << out;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"create index cix_n on cix (n)",
         "[SQL512] Index catalogued; columns that are not character get no machine index and are read in full: n"},
        {"create index cix_c on cix (c)", "[SQL510] Index created."},
        {"create index cix_cd on cix (c, d)",
         "[SQL512] Index catalogued; columns that are not character get no machine index and are read in full: d"},
        {"create index cix_n on cix (k)", "[SQL040] Already exists: cix_n"},
        {"drop index cix_n from cix", "[SQL511] Index dropped."},
    };
    for (const auto& c : cases) {
        tool("sqlshell", {}, c.first, &out);
        EXPECT_NE(std::string::npos, out.find(c.second)) << c.first << ": " << out;
    }
    ASSERT_EQ(0, tool("sqlshell", {}, "insert into cix values (1, 2, 'x', 3.5); select k from cix where n = 2 and d = 3.5", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("[SQL503] 1 rows selected.")) << out;
}

// A parent's columns that hold a nested table's rows show every value in the parent's rows, each
// as its type prints (numbers at their scale, dates as texts), values separated by ']' as listings
// show them: never raw value marks, never the first value alone. Conditions and the nested table's
// own rows are as before; a parent item without rows shows NULL.
TEST_F(SqlEdges, AParentsMultivaluedColumnsShowEveryValue) {
    std::string out;
    ASSERT_EQ(0, tool("sqlshell", {},
                      "create table mvp (id int primary key, note varchar(10), prod varchar(10), qty int, "
                      "price decimal(7,2), d date); "
                      "create table mvl (id int, prod varchar(10), qty int, price decimal(7,2), d date, "
                      "nested key (id) references mvp, primary key (id, prod)); "
                      "insert into mvp (id, note) values (1, 'one'); insert into mvp (id, note) values (2, 'none'); "
                      "insert into mvl values (1, 'a', 5, 1.5, '2020-01-02'); "
                      "insert into mvl values (1, 'b', 6, 2.25, '2021-03-04'); "
                      "insert into mvl values (1, 'c', 7, 3, '2022-05-06')",
                      &out))
        << out;
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"select * from mvp where id = 1", {"a]b]c", "5]6]7", "1.50]2.25]3.00", "2020-01-02]2021-03-04]2022-05-06"}},
        {"select id, qty, price from mvp where qty = 5", {"5]6]7", "1.50]2.25]3.00", "[SQL503] 1 rows selected."}},
        {"select d, note from mvp where id = 2", {"NULL", "none", "[SQL503] 1 rows selected."}},
        {"select qty from mvl where prod = 'b'", {"6", "[SQL503] 1 rows selected."}},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(0, tool("sqlshell", {}, c.first, &out)) << c.first << ": " << out;
        for (const std::string& want : c.second) EXPECT_NE(std::string::npos, out.find(want)) << c.first << ": " << out;
        EXPECT_EQ(std::string::npos, out.find('\xFD')) << c.first << ": raw value marks in " << out;
    }
}

// A SIGTERM while the slave translates a join of 64 tables of one shape (each joined to the next on
// its key, the shape whose planning grew without bound: 24 such tables took half a minute to plan
// by trying every order) ends the slave promptly: the statement is planned in polynomial time and
// asks the stop request while it is planned and run. (Within 10 s: far below what planning every
// order would take, and room for a loaded host.)
TEST_F(SqlEdges, ASigtermDuringALongJoinEndsTheSlavePromptly) {
    std::vector<std::string> c = {"dict CHN K " + q4test::attr(0, "MR0"), "dict CHN N " + q4test::attr(1, "MR0")};
    for (int k = 1; k <= 20; k++) c.push_back("item CHN " + std::to_string(k) + " " + std::to_string(k % 20 + 1));
    for (const Lines& l : answers(c)) ASSERT_EQ((Lines{"ok"}), l);
    std::string from, where;
    for (int i = 1; i <= 64; i++) {
        from += std::string(i > 1 ? ", " : "") + "chn t" + std::to_string(i);
        if (i > 1) where += std::string(i > 2 ? " and " : "") + "t" + std::to_string(i - 1) + ".k = t" + std::to_string(i) + ".n";
    }
    q4test::client cl;
    ASSERT_EQ(0, cl.start(*m)) << cl.log();
    const pid_t slave = cl.slave();
    ASSERT_GT(slave, 0);
    ASSERT_TRUE(cl.send("15 0 " + q4test::quoted("SQL select count(*) from " + from + " where " + where)));
    usleep(300000);
    kill(slave, SIGTERM);
    timespec from_ts, now_ts;
    clock_gettime(CLOCK_MONOTONIC, &from_ts);
    double took = -1;
    for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &now_ts);
        const double t = double(now_ts.tv_sec - from_ts.tv_sec) + double(now_ts.tv_nsec - from_ts.tv_nsec) * 1e-9;
        if (kill(slave, 0) != 0 || process_ended(slave)) {
            took = t;
            break;
        }
        if (t > 30) break;
        usleep(2000);
    }
    ASSERT_GE(took, 0) << "the slave did not end";
    EXPECT_LT(took, 10.0) << "the slave ended only after that many seconds";
    cl.finish();
}

}  // namespace
