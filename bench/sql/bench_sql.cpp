// Statement translation against SQLite's prepare, and a query's run against SQLite's. One process
// logs on to a machine that q4mkmachine made (four files: employees, departments, projects,
// assignments, described by their dictionaries, with indexes, and a file of 100,000 rows) and
// q4machine booted.
// - Translation: parses and translates 10,000 statements (a mix of single-table filters, joins of
//   two to five tables, subqueries, grouping, sorting, UNION and UPDATE), freeing each;
//   SQLite prepares and finalizes the same statements over the same tables (with the same indexes).
// - Execution: a SELECT with a filter and two aggregates over the 100,000 rows, run by the executor
//   and by SQLite over the same rows (both answers must agree).
// - A join: three instances of a table of 240 rows, one read by key from another's column and one
//   joined by an inequality of keys, with a LIKE of six '%' over texts of 60 characters, run by
//   both (answers agree); its ratio is printed as "join ratio=N" (at most 3 wanted too).
// Each side runs three times in turn with the other (the fastest run counts). The executor's ratio
// is printed first as "executor ratio=N" and the translation's as the last line, ratio=N, unless
// the executor's is the larger: then the two lines change places. Our time over SQLite's; at most 3
// wanted for each.
// - Small statements: 1,000 different SELECTs (nested expressions, IN lists, BETWEEN, aggregates,
//   grouping) over a table of 30 rows, each parsed, translated, run and freed in one session, against
//   SQLite preparing, stepping and finalizing the same: "small statements ratio=N" (at most 4).
// - A bulk UPDATE of a third of the 100,000 rows (33,300 changed), through the statement manager
//   (autocommit: parse, translate, run, commit: it writes the hashed file and the transaction's
//   journal), against SQLite's same UPDATE of the same rows in a database FILE in the machine's
//   folder (SQLite's default journal and synchronous settings, autocommit), like against like;
//   each side three times in turn, the fastest of each counts: "bulk update ratio=N" (at most 5).
//   SQLite's time in its in-memory database and our ratio to it are printed on a line of their own
//   (for information, not a ratio line). The other measures read, and run against SQLite's
//   in-memory database.
// - INSERT ... SELECT of 10,000 rows into a catalogued table with a UNIQUE column, against the same
//   insert into a table without it: "unique insert ratio=N" (at most 3).
// - Planning a join of 64 references to one table, each joined to the next on its key: the time
//   to parse and translate it is printed ("64-table join planned in S s"; under a second wanted).
//   bench_sql [DIVISOR]    runs 1/DIVISOR of the statements and of the rows (default 1)
//   bench_sql update       makes the big table and runs only the bulk UPDATE (to profile it; with
//                          Q4_BENCH_PERF_CTL and Q4_BENCH_PERF_ACK naming the fifos of
//                          `perf record -D -1 --control fifo:CTL,ACK`, only our UPDATE runs are
//                          recorded)
//   bench_sql translate    runs only the translation of the 10,000 statements, three times
//   bench_sql pace [NAME]  makes the big table and runs only the measures where rows cross (below),
//                          or only the one named (join, rows, inserts, ranges: to profile it)
// - Where rows cross, each against SQLite in the same run (fastest of three each): select4's
//   8-table join (eight tables of ten rows, two joined to a third, the rest restricted by IN lists
//   and equalities), 20 runs fetched through the cursor: "8-table join ratio=N" (at most 5);
//   INSERT ... SELECT of 10,000 rows of the big table: "insert select ratio=N" (at most 5); those
//   10,000 rows fetched through a cursor, every cell as text: "rows out cursor ratio=N" (at most 3),
//   and printed by the report to /dev/null against SQLite writing each row as a line there: "rows
//   out report ratio=N" (at most 4); 1,000 single-row INSERTs, each its own statement, against
//   SQLite's into a database file written at each commit without waiting for the disk, as ours:
//   "single inserts ratio=N" (at most 4); 7 ORed ranges of a key over 1,000 rows, 20 runs: "ored
//   ranges ratio=N" (at most 5). Then the shapes of single statements and of joins no index serves
//   (shape_tables below), each its ratio line; `bench_sql pace shapes` runs only those, and
//   `bench_sql pace shape:NAME` only the one whose name starts so (point, count, text, unindexed,
//   self, two); Q4_BENCH_SHAPE_TIMES=N runs ours N times as often, to profile one.
#include "common/bench_ratio.h"
#include "common/host_logon.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/machine/booted_machine.h"
#include "runtime/cp.h"
#include "sql/support/caller.h"
#include "sql/stmt/cursor.h"
#include "sql/exec/exec.h"
#include "sql/odbc/odbc.h"
#include "sql/files/sqlfile.h"
#include "sql/parse/sqlparse.h"
#include "sql/support/sqlsup.h"
#include "sql/translate/sqltrans.h"
#include "sql/support/sqltypes.h"
#include "sql/stmt/stmt.h"

namespace {

constexpr int kStatements = 10000;

const std::vector<std::string> kMachine = {"--file", "EMP=1000:64", "--file", "DEPT=100:64", "--file",
                                           "PROJ=100:64", "--file", "ASG=1000:64", "--file", "BIG=100000:24",
                                           "--file", "JN=100:64", "--file", "S30=10:64", "--file", "CH=100:64"};

constexpr int kBigRows = 100000;
const char* const kQuery = "select count(*), sum(v) from big where k > 500";
constexpr int kJoinRows = 240;
const char* const kJoinQuery =
    "select count(*), sum(z.a) from jn x, jn y, jn z where x.id = y.a and y.id < z.id and "
    "z.t like '%q%u%i%c%k%'";

// The same statements for both: column names and literals both engines take.
const char* const kMix[] = {
    "select name from emp where id = '7'",
    "select name, sal from emp where sal > 1000",
    "select name from emp where dept = '10' or dept = '20'",
    "select name from emp where name like 'A%' and dept in ('1', '2', '3')",
    "select e.name, d.name from emp e, dept d where e.dept = d.id and d.city = 'Oslo'",
    "select e.name, p.title from asg a, proj p, emp e where a.emp = e.id and a.proj = p.id and p.budget > 100",
    "select e.name from proj p, asg a, emp e, dept d where e.dept = d.id and a.emp = e.id and a.proj = p.id and "
    "d.city = 'Rome'",
    "select e.name, b.name from emp e, dept d, emp b, asg a, proj p where e.dept = d.id and d.boss = b.id and "
    "a.emp = e.id and a.proj = p.id",
    "select name from emp where dept in (select id from dept where city = 'Oslo')",
    "select name from emp e where exists (select * from asg a where a.emp = e.id)",
    "select dept, count(*), sum(sal) from emp group by dept having count(*) > 2",
    "select name, sal from emp order by sal desc, name",
    "select name from emp union select title from proj",
    "update emp set sal = sal * 2 where dept = '10'",
    "update asg set hours = 0 where hours < 1",
};
constexpr int kMixSize = int(sizeof kMix / sizeof kMix[0]);

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---- the machine's tables: dictionaries with the columns, types and indexes ----

const std::string AM = "\xFE";

std::string attr(int number, const std::string& conv = "", const std::string& just = "L", int width = 10) {
    return "A" + AM + std::to_string(number) + AM + AM + AM + AM + AM + conv + AM + AM + just + AM +
           std::to_string(width);
}

// The file's D-pointer (its item under its own name) with the index definitions in attribute 8.
std::string with_indexes(std::string dptr, const std::string& indexes) {
    int attrs = 1;
    for (char c : dptr) attrs += c == AM[0];
    for (; attrs < 8; attrs++) dptr += AM;
    size_t at = 0;
    for (int k = 1; k < 8; k++) at = dptr.find(AM, at) + 1;
    size_t end = dptr.find(AM, at);
    return dptr.substr(0, at) + indexes + (end == std::string::npos ? "" : dptr.substr(end));
}

bool write_dict(const char* file, const std::string& indexes, std::vector<std::pair<std::string, std::string>> items) {
    int fd = -1;
    CPSTR sect = _CP_mkstr("dict"), name = _CP_mkstr(file);
    bool ok = _CP_open(&fd, sect, name) >= 0;
    CPSTR dptr = _CP_str_null;
    if (ok && !indexes.empty()) {
        ok = _CP_read(1, &dptr, fd, name, nullptr) >= 0;
        if (ok) items.push_back({file, with_indexes(std::string(dptr->s, size_t(dptr->l)), indexes)});
        if (dptr != _CP_str_null) _CP_str_free(dptr);
    }
    for (const auto& [id, text] : items) {
        if (!ok) break;
        CPSTR i = _CP_mkstrl(id.data(), int(id.size())), t = _CP_mkstrl(text.data(), int(text.size()));
        ok = _CP_write(1, t, fd, i) >= 0;
        _CP_str_free(i);
        _CP_str_free(t);
    }
    if (fd >= 0) _CP_close(fd);
    _CP_str_free(sect);
    _CP_str_free(name);
    return ok;
}

bool q4_tables() {
    return write_dict("EMP", "IA2",
                      {{"ID", attr(0)}, {"NAME", attr(1)}, {"DEPT", attr(2)}, {"SAL", attr(3, "MR2", "R", 9)}}) &&
           write_dict("DEPT", "IA3", {{"ID", attr(0)}, {"NAME", attr(1)}, {"BOSS", attr(2)}, {"CITY", attr(3)}}) &&
           write_dict("PROJ", "",
                      {{"ID", attr(0)}, {"DEPT", attr(1)}, {"BUDGET", attr(2, "MR0", "R", 8)}, {"TITLE", attr(3)}}) &&
           write_dict("ASG", "IA1",
                      {{"ID", attr(0)}, {"EMP", attr(1)}, {"PROJ", attr(2)}, {"HOURS", attr(3, "MR1", "R", 5)}});
}

bool q4_run(int n, double* t) {
    bool ok = true;
    double t0 = now();
    for (int i = 0; i < n && ok; ++i) {
        errorc = 0;
        TParserInstance* inst = (TParserInstance*)calloc(1, sizeof(TParserInstance));
        ok = inst && ParseMain(kMix[i % kMixSize], ISQL_UNIX, inst) == 0 && GenerateExecutableTrees(inst, 0) == 0;
        if (!ok) std::printf("%s: message %d (%s)\n", kMix[i % kMixSize], errorc, argerr ? argerr : "");
        for (int k = 0; inst && k < inst->NumberOfStatementInstance; k++)
            StatementTreeDestructor(inst->StatementInstance[k]);
        FreeParserInstance(inst);
    }
    *t = now() - t0;
    return ok;
}

// ---- SQLite ----

bool sql_run(int n, double* t) {
    sqlite3* db = nullptr;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) return false;
    const char* schema =
        "CREATE TABLE emp (id TEXT PRIMARY KEY, name TEXT, dept TEXT, sal NUMERIC);"
        "CREATE INDEX emp_dept ON emp(dept);"
        "CREATE TABLE dept (id TEXT PRIMARY KEY, name TEXT, boss TEXT, city TEXT);"
        "CREATE INDEX dept_city ON dept(city);"
        "CREATE TABLE proj (id TEXT PRIMARY KEY, dept TEXT, budget NUMERIC, title TEXT);"
        "CREATE TABLE asg (id TEXT PRIMARY KEY, emp TEXT, proj TEXT, hours NUMERIC);"
        "CREATE INDEX asg_emp ON asg(emp);";
    bool ok = sqlite3_exec(db, schema, nullptr, nullptr, nullptr) == SQLITE_OK;
    double t0 = now();
    for (int i = 0; i < n && ok; ++i) {
        sqlite3_stmt* s = nullptr;
        ok = sqlite3_prepare_v2(db, kMix[i % kMixSize], -1, &s, nullptr) == SQLITE_OK;
        if (!ok) std::printf("sqlite: %s: %s\n", kMix[i % kMixSize], sqlite3_errmsg(db));
        sqlite3_finalize(s);
    }
    *t = now() - t0;
    sqlite3_close(db);
    return ok;
}

// ---- running a query ----

// The big table's rows: key K spread over 0..999, value V over 0..99.
int big_k(int i) { return int((i * 7919L) % 1000); }
int big_v(int i) { return i % 100; }

// Writes items 1 .. rows of the file's data level, item i's text body(i).
bool write_rows(const char* file, int rows, std::string (*body)(int)) {
    int fd = -1;
    CPSTR sect = _CP_mkstr("data"), name = _CP_mkstr(file);
    bool ok = _CP_open(&fd, sect, name) >= 0;
    for (int i = 1; i <= rows && ok; i++) {
        std::string id = std::to_string(i), text = body(i);
        CPSTR ci = _CP_mkstrl(id.data(), int(id.size())), cb = _CP_mkstrl(text.data(), int(text.size()));
        ok = _CP_write(1, cb, fd, ci) >= 0;
        _CP_str_free(ci);
        _CP_str_free(cb);
    }
    if (fd >= 0) _CP_close(fd);
    _CP_str_free(sect);
    _CP_str_free(name);
    return ok;
}

std::string big_body(int i) { return std::to_string(big_k(i)) + AM + std::to_string(big_v(i)); }

bool q4_big_table(int rows) {
    return write_dict("BIG", "", {{"ID", attr(0)}, {"N", attr(0, "MR0", "R", 6)}, {"K", attr(1, "MR0", "R", 5)},
                                  {"V", attr(2, "MR0", "R", 5)}}) &&
           write_rows("BIG", rows, big_body);
}

std::string q4_answer;

int keep_row(TSingleValue* row) {
    q4_answer.clear();
    for (int i = 0; i < RunState.ResultsTableLineSize; i++) {
        char* t = ConvertToString[RunState.ResultsTableLineType[i]](row[i]);
        q4_answer += (i ? "|" : "") + std::string(t ? t : "NULL");
        free(t);
    }
    return 1;
}

bool q4_query(const char* query, double* t) {
    double t0 = now();
    errorc = 0;
    TParserInstance* inst = (TParserInstance*)calloc(1, sizeof(TParserInstance));
    bool ok = inst && ParseMain(query, ISQL_UNIX, inst) == 0 && GenerateExecutableTrees(inst, 0) == 0;
    if (ok) {
        RunState.Output = keep_row;
        RunTimeActive = 1;
        if (setjmp(ErrorRecoveryPoint)) {
            ok = false;
        } else {
            ok = TreeRuntime(inst->StatementInstance[0]->MainExecNode) != nullptr;
        }
        RunTimeActive = 0;
        RunState.Output = nullptr;
    }
    if (!ok) std::printf("%s: message %d (%s)\n", query, errorc, argerr ? argerr : "");
    for (int k = 0; inst && k < inst->NumberOfStatementInstance; k++) StatementTreeDestructor(inst->StatementInstance[k]);
    FreeParserInstance(inst);
    *t = now() - t0;
    return ok;
}

// The big table in SQLite, in memory (path ":memory:") or in a database file at path.
sqlite3* sqlite_big(int rows, const char* path) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path, &db) != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_exec(db, "create table big (id integer primary key, k integer, v integer); begin", nullptr, nullptr,
                 nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "insert into big values (?, ?, ?)", -1, &s, nullptr);
    for (int i = 1; i <= rows; i++) {
        sqlite3_bind_int(s, 1, i);
        sqlite3_bind_int(s, 2, big_k(i));
        sqlite3_bind_int(s, 3, big_v(i));
        sqlite3_step(s);
        sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
    return db;
}

bool sql_query(sqlite3* db, const char* query, double* t, std::string* answer) {
    double t0 = now();
    sqlite3_stmt* s = nullptr;
    bool ok = sqlite3_prepare_v2(db, query, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW;
    if (ok) *answer = std::to_string(sqlite3_column_int64(s, 0)) + "|" + std::to_string(sqlite3_column_int64(s, 1));
    sqlite3_finalize(s);
    *t = now() - t0;
    return ok;
}

// The join table: row i has a = i % 6 and a text of 60 letters in which the letters of the
// pattern stand in order only in every fourth row (the others lack its last letter, the case that
// makes a matcher retry every '%').
int join_a(int i) { return i % 6; }
std::string join_t(int i) {
    std::string t;
    const char* letters = i % 4 == 0 ? "qxuyixcxkz" : "qxuyixcxzz";
    for (int k = 0; k < 60; k++) t += letters[k % 10];
    return t;
}

std::string join_body(int i) { return std::to_string(join_a(i)) + AM + join_t(i); }

bool q4_join_table() {
    return write_dict("JN", "", {{"ID", attr(0, "MR0", "R", 5)}, {"A", attr(1, "MR0", "R", 5)}, {"T", attr(2, "", "L", 60)}}) &&
           write_rows("JN", kJoinRows, join_body);
}

void sqlite_join(sqlite3* db) {
    sqlite3_exec(db, "create table jn (id integer primary key, a integer, t text)", nullptr, nullptr, nullptr);
    for (int i = 1; i <= kJoinRows; i++) {
        std::string ins = "insert into jn values (" + std::to_string(i) + ", " + std::to_string(join_a(i)) + ", '" +
                          join_t(i) + "')";
        sqlite3_exec(db, ins.c_str(), nullptr, nullptr, nullptr);
    }
}

// Runs a query three times on each side in turn (the fastest run counts); false when a run failed
// or the answers differ.
bool both_runs(sqlite3* db, const char* query, double* ours, double* theirs) {
    std::string their_answer;
    bool ok = true;
    for (int round = 0; round < 3 && ok; round++) {
        double q = 0, s = 0;
        ok = q4_query(query, &q) && sql_query(db, query, &s, &their_answer);
        if (round == 0 || q < *ours) *ours = q;
        if (round == 0 || s < *theirs) *theirs = s;
    }
    if (ok && q4_answer != their_answer) {
        std::printf("the answers differ: q4 %s, sqlite %s\n", q4_answer.c_str(), their_answer.c_str());
        ok = false;
    }
    return ok;
}

// ---- many small statements over a table of 30 rows ----

constexpr int kSmallRows = 30, kSmallStatements = 1000;

std::string small_body(int i) {
    return std::to_string(i * 37 % 23 - 5) + AM + std::to_string(i * 113 % 1000) + AM + "c" + std::to_string(i % 7);
}

bool q4_small_table() {
    return write_dict("S30", "", {{"K", attr(0, "MR0", "R", 5)}, {"A", attr(1, "MR0", "R", 5)},
                                  {"B", attr(2, "MR2", "R", 8)}, {"C", attr(3)}}) &&
           write_rows("S30", kSmallRows, small_body);
}

void sqlite_small(sqlite3* db) {
    sqlite3_exec(db, "create table s30 (k integer primary key, a integer, b real, c text)", nullptr, nullptr, nullptr);
    for (int i = 1; i <= kSmallRows; i++) {
        std::string ins = "insert into s30 values (" + std::to_string(i) + ", " + std::to_string(i * 37 % 23 - 5) + ", " +
                          std::to_string(i * 113 % 1000 / 100.0) + ", 'c" + std::to_string(i % 7) + "')";
        sqlite3_exec(db, ins.c_str(), nullptr, nullptr, nullptr);
    }
}

// Statement i of the small ones: each of the templates with its own constants.
std::string small_statement(int i) {
    const std::string x = std::to_string(i % 17 - 6), y = std::to_string(i % 11 + 2), z = std::to_string(i % 29 + 1);
    switch (i % 6) {
    case 0: return "select k, a + b * 2 - (a - " + x + ") * 3 from s30 where a between " + x + " and " + y;
    case 1: return "select count(*), sum(a), max(b) from s30 where k in (" + z + ", " + y + ", 3, 9, 27) or a = " + x;
    case 2: return "select k, c from s30 where (a + " + x + ") * 2 > b - " + y + " and c in ('c1', 'c3', 'c" + y + "')";
    case 3: return "select avg(a), min(b), count(c) from s30 where not (a between " + x + " and " + y + ") and k < " + z;
    case 4: return "select c, count(*), sum(a * 2 + 1) from s30 where b > " + y + " group by c";
    default: return "select k from s30 where ((a - " + x + ") * (a + " + y + ")) between -" + z + " and " + z + " order by k";
    }
}

bool q4_small(double* t) {
    bool ok = true;
    double total = 0;
    for (int i = 0; i < kSmallStatements && ok; i++) {
        double one = 0;
        ok = q4_query(small_statement(i).c_str(), &one);
        total += one;
    }
    *t = total;
    return ok;
}

bool sql_small(sqlite3* db, double* t) {
    double t0 = now();
    bool ok = true;
    for (int i = 0; i < kSmallStatements && ok; i++) {
        sqlite3_stmt* s = nullptr;
        const std::string sql = small_statement(i);
        ok = sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK;
        while (ok && sqlite3_step(s) == SQLITE_ROW) {
        }
        if (!ok) std::printf("sqlite: %s: %s\n", sql.c_str(), sqlite3_errmsg(db));
        sqlite3_finalize(s);
    }
    *t = now() - t0;
    return ok;
}

// ---- statements through the statement manager ----

bool q4_direct_flags(const std::string& sql, int flags, double* t) {
    double t0 = now();
    int r = ExecuteDirect(sql.c_str(), flags, "BENCH");
    RemoveStatement("BENCH");
    *t = now() - t0;
    if (r) std::printf("%s: message %d\n", sql.c_str(), r);
    return r == 0;
}

bool q4_direct(const std::string& sql, double* t) { return q4_direct_flags(sql, FLAG_SILENCE | FLAG_NO_PAGING, t); }

// ---- planning a long join ----

std::string chain_join(int tables) {
    std::string from, where;
    for (int i = 1; i <= tables; i++) {
        from += std::string(i > 1 ? ", " : "") + "ch t" + std::to_string(i);
        if (i > 1) where += std::string(i > 2 ? " and " : "") + "t" + std::to_string(i - 1) + ".k = t" + std::to_string(i) + ".n";
    }
    return "select count(*) from " + from + " where " + where;
}

bool q4_plan(const std::string& sql, double* t) {
    double t0 = now();
    errorc = 0;
    TParserInstance* inst = (TParserInstance*)calloc(1, sizeof(TParserInstance));
    bool ok = inst && ParseMain(sql.c_str(), ISQL_UNIX, inst) == 0 && GenerateExecutableTrees(inst, 0) == 0;
    if (!ok) std::printf("the chain join: message %d (%s)\n", errorc, argerr ? argerr : "");
    for (int k = 0; inst && k < inst->NumberOfStatementInstance; k++) StatementTreeDestructor(inst->StatementInstance[k]);
    FreeParserInstance(inst);
    *t = now() - t0;
    return ok;
}

std::string chain_body(int i) { return std::to_string(i % 100 + 1); }

// With Q4_BENCH_PERF_CTL naming perf record's control fifo (perf record -D -1 --control
// fifo:CTL,ACK), only our runs of the bulk UPDATE, the INSERT ... SELECT and the shapes are recorded.
// Opened at the start (the log-on replaces the environment).
FILE* perf_ctl_file = nullptr;
FILE* perf_ack_file = nullptr;

void perf_ctl_open() {
    const char* ctl = std::getenv("Q4_BENCH_PERF_CTL");
    const char* ack = std::getenv("Q4_BENCH_PERF_ACK");
    perf_ctl_file = ctl ? std::fopen(ctl, "w") : nullptr;
    perf_ack_file = perf_ctl_file && ack ? std::fopen(ack, "r") : nullptr;
}

void perf_ctl(const char* what) {
    FILE* ctl = perf_ctl_file;
    FILE* ack = perf_ack_file;
    if (!ctl) return;
    std::fprintf(ctl, "%s\n", what);
    std::fflush(ctl);
    char line[16];
    if (ack) std::fgets(line, sizeof line, ack);
}

// SQLite's run of a statement in db: its time, or 0 when it failed.
double sqlite_timed(sqlite3* db, const char* sql) {
    const double t0 = now();
    const bool ok = sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    const double t = now() - t0;
    return ok && t > 0 ? t : 0;
}

// A third of the rows (k spreads over 0..999) changed by one UPDATE, run by each side three times
// in turn with the others (each run changes the same rows again; the fastest run of each counts:
// SQLite's takes a few hundredths of a second, where one sample is mostly noise). Ours writes a
// durable file and journal, so the ratio counts against SQLite's database file (on_file); its
// in-memory database's time (in_memory) is shown beside it. False when a run failed.
bool bulk_update(sqlite3* in_memory, sqlite3* on_file) {
    const char* update = "update big set v = v + 1 where k < 333";
    double qu = 0, fu = 0, mu = 0;
    for (int round = 0; round < 3; round++) {
        double q = 0;
        const double f = sqlite_timed(on_file, update), m = sqlite_timed(in_memory, update);
        perf_ctl("enable");
        const bool q4_ok = q4_direct(update, &q);
        perf_ctl("disable");
        if (f <= 0 || m <= 0 || !q4_ok) return false;
        std::printf("%s: run %d: q4 %.3f s, sqlite file %.4f s, sqlite memory %.4f s\n", update, round + 1, q, f, m);
        if (round == 0 || q < qu) qu = q;
        if (round == 0 || f < fu) fu = f;
        if (round == 0 || m < mu) mu = m;
    }
    std::printf("%s: q4 %.3f s, sqlite in memory %.4f s (for information: q4 is %.1f times that)\n", update, qu,
                mu, qu / mu);
    std::printf("%s: q4 %.3f s, sqlite on file %.4f s (fastest of 3 each)\nbulk update ratio=%.3f\n", update, qu,
                fu, qu / fu);
    return true;
}

// The big table's twin in a database file of the machine's folder (removed with the machine; the
// caller closes it and removes it and its journal).
std::string sqlite_file_path(const q4test::booted_machine& m) { return m.dir + "bench_big.sqlite"; }

void sqlite_file_close(sqlite3* db, const std::string& path) {
    sqlite3_close(db);
    unlink(path.c_str());
    unlink((path + "-journal").c_str());
}

// The further measures: each prints its line; false when one could not be made.
bool more_measures(int divisor, sqlite3* big, sqlite3* big_file) {
    bool ok = write_dict("CH", "", {{"K", attr(0, "MR0", "R", 5)}, {"N", attr(1, "MR0", "R", 5)}}) &&
              write_rows("CH", 100, chain_body);
    double plan = 0;
    if (ok && q4_plan(chain_join(64), &plan)) std::printf("64-table join planned in %.3f s\n", plan);
    sqlite_small(big);
    double qs = 0, ss = 0;
    if (q4_small_table()) {
        for (int round = 0; round < 3; round++) {
            double q = 0, s = 0;
            if (!q4_small(&q) || !sql_small(big, &s)) break;
            if (round == 0 || q < qs) qs = q;
            if (round == 0 || s < ss) ss = s;
        }
    }
    if (qs > 0 && ss > 0)
        std::printf("%d small statements: q4 %.3f s, sqlite %.3f s\nsmall statements ratio=%.3f\n", kSmallStatements, qs,
                    ss, qs / ss);
    else
        ok = false;
    ok = bulk_update(big, big_file) && ok;
    // a tenth of the rows (k < 100): 10,000 of 100,000
    double plain = 0, unique = 0, t = 0;
    bool made = q4_direct("create table bplain (k varchar(8) primary key, u varchar(8), v int)", &t) &&
                q4_direct("create table bunique (k varchar(8) primary key, u varchar(8) unique, v int)", &t) &&
                q4_direct("insert into bplain select id, id, v from big where k < 100", &plain) &&
                q4_direct("insert into bunique select id, id, v from big where k < 100", &unique);
    if (made && plain > 0)
        std::printf("insert of %d rows: %.3f s without a rule, %.3f s with a UNIQUE column\nunique insert ratio=%.3f\n",
                    kBigRows / divisor / 10, plain, unique, unique / plain);
    else
        ok = false;
    q4_direct("drop table bplain", &t);
    q4_direct("drop table bunique", &t);
    return ok;
}

// ---- where rows cross: joins, rows out, single-row statements ----

// Each side's fastest of three rounds of one measure; a ratio line "NAME ratio=N" (ours over
// SQLite's). False when a run failed.
struct Pace {
    double ours = 0, theirs = 0;
    void take(int round, double q, double s) {
        if (round == 0 || q < ours) ours = q;
        if (round == 0 || s < theirs) theirs = s;
    }
    bool print(const char* name, const char* what) const {
        if (ours <= 0 || theirs <= 0) {
            std::printf("%s: a run failed\n", name);
            return false;
        }
        std::printf("%s: q4 %.4f s, sqlite %.4f s\n%s ratio=%.3f\n", what, ours, theirs, name, ours / theirs);
        return true;
    }
};

bool sqlite_do(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK;
    if (!ok) std::printf("sqlite: %s: %s\n", sql.c_str(), err ? err : "");
    sqlite3_free(err);
    return ok;
}

// A statement run by both, untimed (set-up): SQLite's text the same unless given.
bool both_do(sqlite3* db, const std::string& sql, const std::string& theirs = "") {
    double t = 0;
    return q4_direct(sql, &t) && sqlite_do(db, theirs.empty() ? sql : theirs);
}

// select4's shape: eight tables of ten rows (five numbers and a text each), joined by two
// equalities to one of them and restricted by IN lists and equalities on the others.
constexpr int kJoinTables = 8, kJoinTableRows = 10, kJoinRuns = 20;
// Columns a and b are alike in every table (the joins meet row to row); c, d and e differ by table.
int j_value(int table, int row, int column) { return 100 + (37 * row * (column + 1) + (column >= 2 ? 53 * table : 0)) % 900; }

const char* const kEightJoin =
    "select x4, x1, x6, x7, x5, x8, x2, x3 from j4, j1, j6, j7, j5, j8, j2, j3 where c5 in (476, 698, 920, 242) and "
    "e8 = 364 and e7 = 681 and a3 = a1 and b2 = b1 and a1 in (174, 285, 433) and b4 in (174, 248, 322, 396) and "
    "d6 in (714, 110, 702)";

bool eight_tables(sqlite3* db) {
    bool ok = true;
    for (int t = 1; t <= kJoinTables && ok; t++) {
        const std::string n = std::to_string(t);
        ok = both_do(db, "create table j" + n + " (a" + n + " int, b" + n + " int, c" + n + " int, d" + n + " int, e" + n +
                             " int, x" + n + " varchar(30))");
        for (int r = 1; r <= kJoinTableRows && ok; r++) {
            std::string values;
            for (int c = 0; c < 5; c++) values += std::to_string(j_value(t, r, c)) + ", ";
            ok = both_do(db, "insert into j" + n + " values (" + values + "'table j" + n + " row " + std::to_string(r) + "')");
        }
    }
    return ok;
}

// SQLite's run of a query: its rows stepped and their cells read as texts; the number of rows.
long sqlite_rows_read(sqlite3* db, const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) return -1;
    long rows = 0;
    const int n = sqlite3_column_count(s);
    while (sqlite3_step(s) == SQLITE_ROW) {
        for (int i = 0; i < n; i++) sqlite3_column_text(s, i);
        rows++;
    }
    sqlite3_finalize(s);
    return rows;
}

// The rows of a query fetched through its cursor, as a host fetches them, every cell as text: the
// number of rows, or -1 when the statement failed.
long q4_cursor_rows(const char* sql) {
    const int r = ExecuteDirect(sql, FLAG_SILENCE | FLAG_NO_PAGING, "BENCH");
    long rows = -1;
    if (r == 0 || r == MSG_SUSPENDED) {
        TCursor* c = LocateCursor(nullptr);
        rows = 0;
        while (c && SQLFetch(nullptr) == 1) {
            for (int i = 0; i < c->NCols; i++) {
                char* text = nullptr;
                ISQLGetData(i, &text, nullptr);
            }
            rows++;
        }
    } else {
        std::printf("%s: message %d\n", sql, r);
    }
    RemoveStatement("BENCH");
    return rows;
}

bool eight_join(sqlite3* db) {
    Pace p;
    long ours = 0, theirs = 0;
    for (int round = 0; round < 3; round++) {
        double t0 = now();
        for (int i = 0; i < kJoinRuns; i++) ours = q4_cursor_rows(kEightJoin);
        const double q = now() - t0;
        t0 = now();
        for (int i = 0; i < kJoinRuns; i++) theirs = sqlite_rows_read(db, kEightJoin);
        p.take(round, q, now() - t0);
    }
    if (ours != theirs || ours <= 0) {
        std::printf("the 8-table join: q4 %ld rows, sqlite %ld\n", ours, theirs);
        return false;
    }
    char what[96];
    std::snprintf(what, sizeof what, "8-table join (%ld rows), %d runs", ours, kJoinRuns);
    return p.print("8-table join", what);
}

constexpr int kRowsOut = 10000;
const char* const kRowsQuery = "select k, a, b from r10k";

// INSERT ... SELECT of 10,000 rows of the big table (k < 100) into a table made for it, by each
// side, three times in turn (each run into a table made anew).
bool insert_select(sqlite3* db) {
    Pace p;
    const char* make = "create table r10k (k int primary key, a int, b int)";
    // the big table's id as a number is its column n here, id in SQLite
    const char* fill = "insert into r10k select n, k, v from big where k < 100";
    const char* their_fill = "insert into r10k select id, k, v from big where k < 100";
    bool ok = true;
    for (int round = 0; round < 3 && ok; round++) {
        double q = 0;
        ok = both_do(db, make);
        perf_ctl("enable");
        ok = ok && q4_direct(fill, &q);
        perf_ctl("disable");
        const double s = ok ? sqlite_timed(db, their_fill) : 0;
        p.take(round, q, s);
        if (round < 2) ok = ok && both_do(db, "drop table r10k");
    }
    return ok && p.print("insert select", "insert ... select of 10,000 rows");
}

// 10,000 rows out through a host's cursor (every cell fetched as text) and through the report
// (the SQL command's printed rows, written to /dev/null), against SQLite stepping the rows and
// reading every cell as text, and writing each row as a line to /dev/null.
bool rows_out(sqlite3* db) {
    Pace cursor, report;
    const int null_fd = open("/dev/null", O_WRONLY);
    FILE* null_file = fdopen(dup(null_fd), "w");
    bool ok = null_fd >= 0 && null_file;
    for (int round = 0; round < 3 && ok; round++) {
        double t0 = now();
        const long ours = q4_cursor_rows(kRowsQuery);
        const double q = now() - t0;
        t0 = now();
        const long theirs = sqlite_rows_read(db, kRowsQuery);
        cursor.take(round, q, now() - t0);
        ok = ours == kRowsOut && theirs == kRowsOut;
        if (!ok) std::printf("rows out: q4 %ld rows, sqlite %ld\n", ours, theirs);
        // the report goes to the standard output: /dev/null while it runs
        std::fflush(stdout);
        const int saved = dup(1);
        dup2(null_fd, 1);
        double r = 0;
        ok = ok && q4_direct_flags(kRowsQuery, FLAG_NO_PAGING, &r);
        dup2(saved, 1);
        close(saved);
        t0 = now();
        sqlite3_stmt* s = nullptr;
        ok = ok && sqlite3_prepare_v2(db, kRowsQuery, -1, &s, nullptr) == SQLITE_OK;
        while (ok && sqlite3_step(s) == SQLITE_ROW)
            std::fprintf(null_file, "%10s %10s %10s\n", (const char*)sqlite3_column_text(s, 0),
                         (const char*)sqlite3_column_text(s, 1), (const char*)sqlite3_column_text(s, 2));
        std::fflush(null_file);
        sqlite3_finalize(s);
        report.take(round, r, now() - t0);
    }
    if (null_file) std::fclose(null_file);
    if (null_fd >= 0) close(null_fd);
    return ok && cursor.print("rows out cursor", "10,000 rows through a cursor") &&
           report.print("rows out report", "10,000 rows through the report");
}

// 1,000 single-row INSERTs, each its own statement (parsed, translated, run and committed), against
// SQLite's in a database file of the machine's folder that, like ours, writes the file and its
// journal at each commit without waiting for the disk (synchronous off).
constexpr int kSingleInserts = 1000;

bool single_inserts(sqlite3* on_file) {
    Pace p;
    bool ok = sqlite_do(on_file, "pragma synchronous = off");
    for (int round = 0; round < 3 && ok; round++) {
        const std::string make = "create table ins1 (k int primary key, a int, b varchar(20))";
        double t = 0;
        ok = q4_direct(make, &t) && sqlite_do(on_file, make);
        double q = 0, s = 0;
        for (int i = 1; i <= kSingleInserts && ok; i++) {
            const std::string ins = "insert into ins1 values (" + std::to_string(i) + ", " + std::to_string(i * 7 % 1000) +
                                    ", 'row " + std::to_string(i) + "')";
            double one = 0;
            ok = q4_direct(ins, &one);
            q += one;
            const double their = ok ? sqlite_timed(on_file, ins.c_str()) : 0;
            ok = ok && their > 0;
            s += their;
        }
        p.take(round, q, s);
        ok = q4_direct("drop table ins1", &t) && sqlite_do(on_file, "drop table ins1") && ok;
    }
    return ok && p.print("single inserts", "1,000 single-row INSERTs");
}

// Seven ORed ranges of a key over a table of 1,000 rows (ids spread over 1 .. 100,000).
const char* const kOredRanges =
    "select pk, col0 from orr where (pk > 100 and pk < 3000) or (pk >= 12000 and pk <= 12500) or (pk > 30000 and pk "
    "< 30400) or (pk between 45000 and 46000) or (pk > 60000 and pk < 60100) or (pk >= 77000 and pk < 79000) or pk > "
    "99000";
constexpr int kOredRuns = 20;

bool ored_ranges(sqlite3* db) {
    bool ok = both_do(db, "create table orr (pk int primary key, col0 int)") &&
              both_do(db, "insert into orr select n, k from big where k < 10", "insert into orr select id, k from big where k < 10");
    Pace p;
    long ours = 0, theirs = 0;
    for (int round = 0; round < 3 && ok; round++) {
        double t0 = now();
        for (int i = 0; i < kOredRuns; i++) ours = q4_cursor_rows(kOredRanges);
        const double q = now() - t0;
        t0 = now();
        for (int i = 0; i < kOredRuns; i++) theirs = sqlite_rows_read(db, kOredRanges);
        p.take(round, q, now() - t0);
    }
    if (ok && (ours != theirs || ours <= 0)) {
        std::printf("ORed ranges: q4 %ld rows, sqlite %ld\n", ours, theirs);
        ok = false;
    }
    return ok && p.print("ored ranges", "7 ORed key ranges over 1,000 rows, 20 runs");
}

// Single statements and joins where the statement's own cost or a join no index serves counts, over
// a table of 1,000 rows (tab0: a key, a number column of repeated values, a text column with an
// index, and a number) and one of 10 (t1), each against SQLite in the same run (fastest of three
// each): a row by key ("point query"), COUNT(*) ("count"), a row by the indexed text column ("text
// index"), the 1,000 x 10 equality join on an unindexed number column ("unindexed join"), a join of
// the table with itself by key ("self join"), and select4's shape of six restricted tables and two
// joined only to each other ("two joined apart").
constexpr int kShapeRows = 1000, kShapeSmall = 10;

struct Shape {
    const char* name;
    const char* what;
    const char* sql;
    int runs;
};

const Shape kShapes[] = {
    {"point query", "one row by key", "select pk, col0, col1 from tab0 where pk = 500", 500},
    {"count", "COUNT(*) of 1,000 rows", "select count(*) from tab0", 200},
    {"text index", "one row by an indexed text column", "select pk, col0 from tab0 where col1 = 'row 500'", 200},
    {"unindexed join", "1,000 x 10 join on an unindexed number column",
     "select tab0.pk, t1.b1 from tab0, t1 where tab0.col0 = t1.a1", 20},
    {"self join", "self join by key", "select a.pk, b.col3 from tab0 a, tab0 b where a.pk = b.pk and b.col0 < 1000", 20},
    {"two joined apart", "6 restricted tables and 2 joined only to each other",
     "select x1, x6 from j1, j2, j3, j4, j5, j6, j7, j8 where b2 in (174, 248) and c3 in (370, 481) and d4 = 460 "
     "and e5 = 550 and a7 in (137, 174) and b8 = 174 and a1 = b6",
     5},
};

bool shape_tables(sqlite3* db) {
    bool ok = both_do(db, "create table tab0 (pk int primary key, col0 int, col1 varchar(20), col3 int)") &&
              both_do(db, "create table t1 (a1 int primary key, b1 int)");
    for (int r = 1; r <= kShapeRows && ok; r++) {
        const std::string n = std::to_string(r);
        ok = both_do(db, "insert into tab0 values (" + n + ", " + std::to_string(r % 100) + ", 'row " + n + "', " +
                             std::to_string(r * 7 % 1000) + ")");
    }
    for (int r = 1; r <= kShapeSmall && ok; r++)
        ok = both_do(db, "insert into t1 values (" + std::to_string(r * 3) + ", " + std::to_string(r) + ")");
    return ok && both_do(db, "create index tab0_col1 on tab0 (col1)");
}

// Q4_BENCH_SHAPE_TIMES multiplies our runs of each shape (to profile one: a run of a few
// milliseconds gives perf too few samples); the ratio printed then means nothing.
int shape_times() {
    const char* t = std::getenv("Q4_BENCH_SHAPE_TIMES");
    const int n = t ? std::atoi(t) : 1;
    return n > 0 ? n : 1;
}
const int kShapeTimes = shape_times();

bool shape(sqlite3* db, const Shape& s) {
    Pace p;
    long ours = 0, theirs = 0;
    for (int round = 0; round < 3; round++) {
        perf_ctl("enable");
        double t0 = now();
        for (int i = 0; i < s.runs * kShapeTimes; i++) ours = q4_cursor_rows(s.sql);
        const double q = now() - t0;
        perf_ctl("disable");
        t0 = now();
        for (int i = 0; i < s.runs; i++) theirs = sqlite_rows_read(db, s.sql);
        p.take(round, q, now() - t0);
    }
    if (ours != theirs || ours <= 0) {
        std::printf("%s: q4 %ld rows, sqlite %ld\n", s.name, ours, theirs);
        return false;
    }
    char what[128];
    std::snprintf(what, sizeof what, "%s (%ld rows), %d runs", s.what, ours, s.runs);
    return p.print(s.name, what);
}

// The shapes above (the 8-table join's tables made first when not there yet); only the one whose
// name's first word is `only` when given.
bool shapes(sqlite3* db, bool eight_made, const char* only) {
    bool ok = shape_tables(db) && (eight_made || eight_tables(db));
    for (const Shape& s : kShapes)
        if (!only || std::strncmp(s.name, only, std::strlen(only)) == 0) ok = ok && shape(db, s);
    return ok;
}

// The measures where rows cross (only the one named, when a name is given: join, rows, inserts,
// ranges); each prints its ratio line. False when one failed.
bool pace_measures(sqlite3* big, sqlite3* big_file, const char* only = nullptr) {
    const auto runs = [only](const char* name) { return !only || std::strcmp(only, name) == 0; };
    bool ok = true;
    if (runs("join")) ok = eight_tables(big) && eight_join(big);
    if (runs("rows")) ok = insert_select(big) && rows_out(big) && ok;
    if (runs("inserts")) ok = single_inserts(big_file) && ok;
    if (runs("ranges")) ok = ored_ranges(big) && ok;
    if (!only || std::strncmp(only, "shape", 5) == 0) {
        const char* which = only && only[5] == ':' ? only + 6 : nullptr;
        ok = shapes(big, runs("join"), which) && ok;
    }
    return ok;
}

// The log-on leaves root for the machine's host user, who may not stop the machine: a helper forked
// before it stays as it was and stops the machine (and removes it) once told to, or once this
// process is gone. The write end of the pipe, or -1 when no helper could be started.
int stop_helper(q4test::booted_machine& m, pid_t* helper) {
    int p[2];
    if (pipe(p) != 0) return -1;
    *helper = fork();
    if (*helper < 0) {
        close(p[0]);
        close(p[1]);
        return -1;
    }
    if (*helper == 0) {
        close(p[1]);
        char c;
        while (read(p[0], &c, 1) < 0) {
        }
        m.stop();
        m.~booted_machine();
        _exit(0);
    }
    close(p[0]);
    return p[1];
}

void stop_through(q4test::booted_machine& m, int to_helper, pid_t helper) {
    if (to_helper < 0) {
        m.stop();
        return;
    }
    close(to_helper);
    waitpid(helper, nullptr, 0);
    m.running = false;  // stopped and removed by the helper
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    perf_ctl_open();
    const bool update_only = argc > 1 && std::strcmp(argv[1], "update") == 0;
    const bool pace_only = argc > 1 && std::strcmp(argv[1], "pace") == 0;
    const int divisor = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 1;
    const int n = kStatements / divisor;
    q4test::booted_machine m;
    if (!m.make(12, 0, kMachine) || !m.start()) {
        std::printf("the machine did not boot\nratio=0\n");
        return 1;
    }
    pid_t helper = -1;
    const int to_helper = stop_helper(m, &helper);
    int fd = -1;
    Caller = ODBC_CALLER;
    if (!q4bench::host_logon(m, &fd, "EMP") || !q4_tables()) {
        std::printf("log-on or dictionaries failed (%d)\nratio=0\n", _CP_errno);
        return 1;
    }
    Types_Init();
    if (argc > 1 && std::strcmp(argv[1], "translate") == 0) {
        double q = 0;
        bool translated = true;
        for (int round = 0; round < 3 && translated; round++) {
            translated = q4_run(kStatements, &q);
            std::printf("%d statements: q4 %.3f s (%.1f us each)\n", kStatements, q, q * 1e6 / kStatements);
        }
        _CP_close(fd);
        _CP_logoff();
        stop_through(m, to_helper, helper);
        return translated ? 0 : 1;
    }
    const int big_rows = kBigRows / divisor;
    sqlite3* big = sqlite_big(big_rows, ":memory:");
    const std::string file_path = sqlite_file_path(m);
    sqlite3* big_file = sqlite_big(big_rows, file_path.c_str());
    if (!big || !big_file || !q4_big_table(big_rows)) {
        std::printf("the big table could not be written (%d)\nratio=0\n", _CP_errno);
        return 1;
    }
    if (pace_only) {
        free(TESK_md);
        TESK_md = strdup(m.account.c_str());
        const bool paced = pace_measures(big, big_file, argc > 2 ? argv[2] : nullptr);
        sqlite3_close(big);
        sqlite_file_close(big_file, file_path);
        _CP_close(fd);
        _CP_logoff();
        stop_through(m, to_helper, helper);
        return paced ? 0 : 1;
    }
    if (update_only) {
        free(TESK_md);
        TESK_md = strdup(m.account.c_str());
        const bool updated = bulk_update(big, big_file);
        sqlite3_close(big);
        sqlite_file_close(big_file, file_path);
        _CP_close(fd);
        _CP_logoff();
        stop_through(m, to_helper, helper);
        return updated ? 0 : 1;
    }
    double q_run = 0, s_run = 0;
    bool run_ok = both_runs(big, kQuery, &q_run, &s_run);
    double q_join = 0, s_join = 0;
    bool join_ok = q4_join_table();
    if (join_ok) {
        sqlite_join(big);
        join_ok = both_runs(big, kJoinQuery, &q_join, &s_join);
    }
    free(TESK_md);
    TESK_md = strdup(m.account.c_str());
    if (!more_measures(divisor, big, big_file)) std::printf("a further measure failed\n");
    if (divisor == 1 && !pace_measures(big, big_file)) std::printf("a measure where rows cross failed\n");
    sqlite3_close(big);
    sqlite_file_close(big_file, file_path);
    // Each side runs its 10,000 statements three times, in turn with the other; the fastest run of
    // each counts, against the noise of a shared machine.
    double ours = 0, theirs = 0;
    bool ok = true;
    for (int round = 0; round < 3 && ok; round++) {
        double q = 0, s = 0;
        ok = q4_run(n, &q) && sql_run(n, &s);
        if (round == 0 || q < ours) ours = q;
        if (round == 0 || s < theirs) theirs = s;
    }
    _CP_close(fd);
    _CP_logoff();
    stop_through(m, to_helper, helper);
    if (!ok) {
        std::printf("a statement failed\nratio=0\n");
        return 1;
    }
    if (!run_ok || q_run <= 0 || s_run <= 0 || !join_ok || q_join <= 0 || s_join <= 0) {
        std::printf("the query failed\nratio=0\n");
        return 1;
    }
    std::printf("%s: q4 %.4f s, sqlite %.4f s\njoin ratio=%.3f\n", kJoinQuery, q_join, s_join, q_join / s_join);
    const double exec_ratio = q_run / s_run;
    char exec_line[256];
    std::snprintf(exec_line, sizeof exec_line, "%d rows, %s: q4 %.3f s, sqlite %.4f s\nexecutor ratio=%.3f\n",
                  big_rows, kQuery, q_run, s_run, exec_ratio);
    std::printf("%d statements: q4 %.3f s (%.1f us each), sqlite %.3f s (%.1f us each)\n", n, ours,
                ours * 1e6 / n, theirs, theirs * 1e6 / n);
    if (theirs > 0 && exec_ratio > ours / theirs) {
        std::printf("translation ratio=%.3f\n%d rows, %s: q4 %.3f s, sqlite %.4f s\n", ours / theirs, big_rows,
                    kQuery, q_run, s_run);
        return q4bench::print_ratio(q_run, s_run);
    }
    std::printf("%s", exec_line);
    return q4bench::print_ratio(ours, theirs);
}
