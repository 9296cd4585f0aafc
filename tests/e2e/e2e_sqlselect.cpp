// SELECTs run by the SQL engine's executor inside a booted machine (q4sqlselect): filters, grouping,
// joins, subqueries, UNION and rows from multivalued attributes over the machine's files, and 200
// generated SELECTs over generated single-valued tables compared with SQLite on the same data, as
// multisets of rows (numbers compared as numbers), both as the executor gives them and as sqlshell
// fetches them through the statement manager's cursor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/machine/machine_suite.h"
#include "common/tool_path.h"
#include "sql_compare.h"

namespace {

using q4test::attr;
using q4test::same_rows;
using q4test::sqlite_rows;

class SqlSelect : public q4test::machine_suite<SqlSelect> {
protected:
    static void SetUpTestSuite() {
        boot({"--file", "EMP=100:64", "--file", "DEPT=100:64", "--file", "T1=100:64", "--file", "T2=100:64",
              "--file", "DEPTS=100:64", "--file", "PROJS=100:64", "--file", "STAFF=100:64", "--file", "WORKS=100:64",
              "--file", "ORD=100:64", "--file", "PAIRS=100:64", "--file", "RNG=100:64"});
    }
    // Runs the driver over the commands; the answers, one string each (without the "." lines).
    std::vector<std::string> answers(const std::vector<std::string>& commands) {
        std::string out;
        int rc = q4test::run_script(*m, Q4_SQLSELECT, "select" + std::to_string(++scripts), commands, &out);
        EXPECT_EQ(0, rc) << out.substr(0, 2000);
        std::vector<std::string> r = q4test::answer_texts(out);
        EXPECT_EQ(commands.size(), r.size()) << out.substr(0, 2000);
        r.resize(commands.size());
        return r;
    }
    static inline int scripts = 0;
};

// The rows of an answer, sorted, without its closing "rows N" line.
std::vector<std::string> rows_of(const std::string& answer) {
    std::vector<std::string> r;
    size_t start = 0;
    while (start < answer.size()) {
        size_t e = answer.find('\n', start);
        std::string l = answer.substr(start, e - start);
        start = e + 1;
        if (l.rfind("rows ", 0) != 0) r.push_back(l);
    }
    std::sort(r.begin(), r.end());
    return r;
}

using Lines = std::vector<std::string>;

TEST_F(SqlSelect, QueriesOverTheMachinesFiles) {
    std::vector<std::string> setup = {
        "dict EMP ID " + attr(0),  "dict EMP NAME " + attr(1), "dict EMP DEPT " + attr(2),
        "dict EMP SAL " + attr(3, "MR0"), "dict EMP PHONES " + attr(4, "", "C"),
        "item EMP 1 ANN^D1^1000^111]112", "item EMP 2 BOB^D2^2000", "item EMP 3 CID^D1^^333",
        "item EMP 4 DAN^D3^1500",
        "dict DEPT ID " + attr(0), "dict DEPT NAME " + attr(1), "dict DEPT CITY " + attr(2),
        "item DEPT D1 SALES^PARIS", "item DEPT D2 LAB^ROME",
    };
    std::vector<std::string> queries = {
        "select select name from emp where dept = 'D1'",
        "select select count(*), sum(sal), avg(sal), min(sal), max(sal) from emp",
        "select select count(*), max(sal) from emp where dept = 'none'",
        "select select dept, count(*) from emp group by dept having count(*) > 1",
        "select select e.name, d.city from emp e, dept d where e.dept = d.id",
        "select select name from dept where exists (select * from emp where emp.dept = dept.id)",
        "select select name from emp where sal = (select sal from emp where id = 'none')",
        "select select name, phones from emp",
        "select select dept from emp union select id from dept",
        "select select name from emp where name like 'c%' or sal > 1800",
        "select select nosuch from emp",
    };
    std::vector<std::string> all = setup;
    all.insert(all.end(), queries.begin(), queries.end());
    auto a = answers(all);
    for (size_t i = 0; i < setup.size(); i++) EXPECT_EQ("ok\n", a[i]) << setup[i];
    size_t q = setup.size();
    EXPECT_EQ(rows_of(a[q + 0]), (Lines{"ANN", "CID"}));
    EXPECT_EQ(rows_of(a[q + 1]), (Lines{"4|4500|1500|1000|2000"}));
    EXPECT_EQ(rows_of(a[q + 2]), (Lines{"0|NULL"}));
    EXPECT_EQ(rows_of(a[q + 3]), (Lines{"D1|2"}));
    EXPECT_EQ(rows_of(a[q + 4]), (Lines{"ANN|PARIS", "BOB|ROME", "CID|PARIS"}));
    EXPECT_EQ(rows_of(a[q + 5]), (Lines{"LAB", "SALES"}));
    EXPECT_EQ(rows_of(a[q + 6]), Lines{});
    EXPECT_EQ(rows_of(a[q + 7]), (Lines{"ANN|111", "ANN|112", "CID|333"}));
    EXPECT_EQ(rows_of(a[q + 8]), (Lines{"D1", "D2", "D3"}));
    EXPECT_EQ(rows_of(a[q + 9]), (Lines{"BOB", "CID"}));
    EXPECT_EQ(a[q + 10].substr(0, 8), "error 1 ") << a[q + 10];
}

// Departments 1-12, projects 1-12, staff 1-32 (department i % 6 + 1, salary i * 1000.50) and 20
// assignments of staff to projects: joins on keys with other comparisons, keys also compared with
// constants, subqueries two deep, and a second column of the item id.
std::vector<std::string> staff_tables() {
    std::vector<std::string> c = {"dict DEPTS DNO " + attr(0, "MR0"), "dict DEPTS DNAME " + attr(1),
                                  "dict PROJS PNO " + attr(0, "MR0"), "dict STAFF ENO " + attr(0, "MR0"),
                                  "dict STAFF ID " + attr(0),         "dict STAFF DNO " + attr(2, "MR0"),
                                  "dict STAFF SALARY " + attr(3, "MR2"), "dict WORKS ENO " + attr(1, "MR0")};
    for (int i = 1; i <= 12; i++) c.push_back("item DEPTS " + std::to_string(i) + " D" + std::to_string(i));
    for (int i = 1; i <= 12; i++) c.push_back("item PROJS " + std::to_string(i) + " P" + std::to_string(i));
    for (int i = 1; i <= 32; i++)
        c.push_back("item STAFF " + std::to_string(i) + " E" + std::to_string(i) + "^" + std::to_string(i % 6 + 1) + "^" +
                    std::to_string(i * 100050));
    for (int i = 1; i <= 20; i++) c.push_back("item WORKS " + std::to_string(i) + " " + std::to_string(i * 3 % 32 + 1));
    return c;
}

TEST_F(SqlSelect, JoinsOnKeysSubqueriesAndItemIdColumnsGiveTheRightRows) {
    std::vector<std::string> setup = staff_tables();
    struct Case {
        const char* sql;
        Lines rows;  // sorted; a count alone where the rows are many
    } cases[] = {
        // a strict comparison other than '=' between keys is checked on every pair, never a key read
        {"select count(*) from depts d, projs p where p.pno < d.dno", {"66"}},
        {"select count(*) from depts d, projs p where d.dno >= p.pno", {"78"}},
        {"select count(*) from depts d, projs p where p.pno <> d.dno", {"132"}},
        {"select count(*) from staff a, staff b where a.eno < b.eno", {"496"}},
        {"select count(*) from staff a, depts d where a.dno > d.dno and d.dno = 2", {"21"}},
        // a key joined and compared with a constant keeps the join checked
        {"select e.eno from staff e, depts d where e.dno = d.dno and d.dno = 3", {"14", "2", "20", "26", "32", "8"}},
        {"select count(*) from staff e, depts d, projs p where e.dno = d.dno and d.dno = p.pno and p.pno = 3", {"6"}},
        // EXISTS two deep naming the middle level's key, as IN gives it
        {"select d.dname from depts d where exists (select * from staff e where e.dno = d.dno and exists "
         "(select * from works w where w.eno = e.eno))",
         {"D2", "D3", "D5", "D6"}},
        {"select d.dname from depts d where d.dno in (select e.dno from staff e where e.eno in (select w.eno from works w))",
         {"D2", "D3", "D5", "D6"}},
        // a signed number in an IN list; USER is the account
        {"select eno from staff where salary in (-100.5, 1000.50, +2001)", {"1", "2"}},
        {"select user from depts where dno = 1", {m->account}},
        // every column of the item id shows it
        {"select ID, ENO from staff where eno < 3", {"1|1", "2|2"}},
        // NULL under a number column of the first query
        {"select dno from depts where dno < 3 union select null from projs", {"1", "2", "NULL"}},
        {"select dno from depts where dno < 2 union all select null from projs where pno < 3", {"1", "NULL", "NULL"}},
        // sums past 2^31
        {"select sum(eno) * 1000000000 from staff", {"528000000000"}},
    };
    std::vector<std::string> all = setup;
    for (const Case& c : cases) all.push_back(std::string("select ") + c.sql);
    auto a = answers(all);
    for (size_t i = 0; i < setup.size(); i++) ASSERT_EQ("ok\n", a[i]) << setup[i];
    for (size_t i = 0; i < std::size(cases); i++) {
        Lines want = cases[i].rows;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(rows_of(a[setup.size() + i]), want) << cases[i].sql << "\n" << a[setup.size() + i];
    }

    // through the statement manager: a sort column the list does not name is never shown, and a
    // whole number past 2^31 reaches the host whole
    const std::string text = m->dir + "shown.sql";
    {
        std::ofstream t(text);
        t << "select eno from staff where eno < 4 order by salary desc;\n"
             "select sum(eno) * 1000000000 from staff;\n";
    }
    std::string out;
    m->run({"/bin/sh", "-c",
            "exec " + q4test::tool_path("sqlshell") + " --machine " + m->machine + " --user " + m->user +
                " --password-file " + m->dir + "password --account " + m->account + " --cursor < " + text},
           &out);
    EXPECT_NE(std::string::npos, out.find("columns: eno\nrow: 3\nrow: 2\nrow: 1\n")) << out;
    EXPECT_NE(std::string::npos, out.find("row: 528000000000\n")) << out;
    EXPECT_EQ(std::string::npos, out.find("row: -2147483648")) << out;
    std::string report;
    m->run({"/bin/sh", "-c",
            "echo 'select eno from staff where eno = 1 order by salary' | exec " +
                q4test::tool_path("sqlshell") + " --machine " + m->machine + " --user " + m->user +
                " --password-file " + m->dir + "password --account " + m->account},
           &report);
    EXPECT_EQ(std::string::npos, report.find("1000.50")) << report;
    EXPECT_EQ(std::string::npos, report.find("salary")) << report;
}

// A dependent multivalued column asked for without its controlling one gives a row per value of
// its own (it no longer pads for ever); beside its controlling column it pads the missing values.
TEST_F(SqlSelect, ADependentColumnWithoutItsControllingOneEndsWithItsValues) {
    std::vector<std::string> setup = {"dict ORD ID " + attr(0), "dict ORD PART " + attr(1, "", "C;2"),
                                      "dict ORD QTY " + attr(2, "MR0", "D;1"), "item ORD O1 A]B]C^1]2",
                                      "item ORD O2 D^4]5]6", "item ORD O3 E"};
    std::vector<std::string> all = setup;
    for (const char* q : {"select select qty from ord", "select select id, qty from ord where qty > 1",
                          "select select part, qty from ord"})
        all.push_back(q);
    auto a = answers(all);
    for (size_t i = 0; i < setup.size(); i++) ASSERT_EQ("ok\n", a[i]) << setup[i];
    size_t q = setup.size();
    EXPECT_EQ(rows_of(a[q]), (Lines{"1", "2", "4", "5", "6"})) << a[q];
    EXPECT_EQ(rows_of(a[q + 1]), (Lines{"O1|2", "O2|4", "O2|5", "O2|6"})) << a[q + 1];
    EXPECT_EQ(rows_of(a[q + 2]), (Lines{"A|1", "B|2", "C|NULL", "D|4", "E|NULL"})) << a[q + 2];
}

// The CPU time a process has used, in clock ticks (-1 when it has ended).
long cpu_ticks(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(f, stat)) return -1;
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < stat.size()) {
        size_t sp = stat.find(' ', at);
        fields.push_back(stat.substr(at, sp - at));
        if (sp == std::string::npos) break;
        at = sp + 1;
    }
    // after the name: state is field 3, utime 14 and stime 15 of the whole line
    if (fields.size() <= 12 || fields[0] == "Z") return -1;
    return atol(fields[11].c_str()) + atol(fields[12].c_str());
}

// A statement that runs long between reads (the values of one item against the values of another)
// ends on SIGTERM having used less than a second of CPU more, and the machine serves the next
// log-on. (CPU, not wall time: a loaded host stretches the latter, not the work done after the
// signal; a statement that looked for the stop only between reads would go on computing for long.)
TEST_F(SqlSelect, SigtermEndsALongStatementPromptly) {
    std::string many;
    for (int i = 1; i <= 5000; i++) many += (i > 1 ? "]P" : "P") + std::to_string(i);
    auto a = answers({"dict PAIRS ID " + attr(0), "dict PAIRS PART " + attr(1, "", "C;2"), "item PAIRS BIG " + many});
    for (const std::string& r : a) ASSERT_EQ("ok\n", r);
    const std::string shell = q4test::tool_path("sqlshell");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        setenv("Q4_LIBDIR", m->dir.c_str(), 1);
        setenv("Q4_TMPDIR", m->dir.c_str(), 1);
        setenv("Q4_USRTMP", m->dir.c_str(), 1);
        execl(shell.c_str(), shell.c_str(), "--machine", m->machine.c_str(), "--user", m->user.c_str(),
              "--password-file", (m->dir + "password").c_str(), "--account", m->account.c_str(),
              "select count(*) from pairs a, pairs b where a.part <> b.part", (char*)nullptr);
        _exit(127);
    }
    using clock = std::chrono::steady_clock;
    // the statement runs once the process has used half a second of CPU (its log-on takes less)
    const auto deadline = clock::now() + std::chrono::seconds(120);
    long ticks = 0;
    while ((ticks = cpu_ticks(pid)) >= 0 && ticks < sysconf(_SC_CLK_TCK) / 2 && clock::now() < deadline) usleep(20000);
    ASSERT_GE(ticks, 0) << "the statement ended before it was signalled";
    const long before = cpu_ticks(pid);
    ASSERT_EQ(0, kill(pid, SIGTERM));
    const auto sent = clock::now();
    int status = 0;
    rusage used{};
    pid_t done = 0;
    while ((done = wait4(pid, &status, WNOHANG, &used)) == 0 && clock::now() - sent < std::chrono::seconds(60))
        usleep(10000);
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ASSERT_EQ(pid, done) << "still running 60 s after SIGTERM";
    const double cpu = double(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
                       double(used.ru_utime.tv_usec + used.ru_stime.tv_usec) * 1e-6;
    const double after = cpu - double(before) / double(sysconf(_SC_CLK_TCK));
    EXPECT_LT(after, 1.0) << "CPU seconds used after SIGTERM (of " << cpu << " in all)";
    std::string out;
    EXPECT_EQ(0, m->run_logged_on("sqlshell", {"--cursor", "select count(*) from pairs"}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("row: 1\n")) << out;
}

// ---- the differential test ----

struct Row {
    int id;
    bool a_null;
    int a;
    std::string b;  // empty: null
    int c;
};

std::vector<Row> generate(std::mt19937& g, int n) {
    const char* words[] = {"ab", "cd", "ef", "abx", "zz"};
    std::vector<Row> rows;
    for (int i = 1; i <= n; i++) {
        Row r;
        r.id = i;
        r.a_null = g() % 8 == 0;
        r.a = int(g() % 41) - 20;
        r.b = g() % 7 == 0 ? "" : words[g() % 5];
        r.c = int(g() % 6);
        rows.push_back(r);
    }
    return rows;
}

// A condition over a table's columns (qualified by q, "" for none).
std::string condition(std::mt19937& g, const std::string& q, int depth = 0) {
    auto num = [&](int lo, int hi) { return std::to_string(lo + int(g() % unsigned(hi - lo + 1))); };
    const char* ops[] = {"=", "<>", "<", "<=", ">", ">="};
    const char* words[] = {"'ab'", "'cd'", "'ef'", "'abx'", "'qq'"};
    switch (g() % (depth < 2 ? 10 : 7)) {
    case 0: return q + "a " + ops[g() % 6] + " " + num(-20, 20);
    case 1: return q + "c " + ops[g() % 6] + " " + num(0, 5);
    case 2: return q + "b " + ops[g() % 2] + " " + words[g() % 5];
    case 3: return q + "a between " + num(-20, 0) + " and " + num(0, 20);
    case 4: return q + (g() % 2 ? "a is null" : "b is not null");
    case 5: return q + "c in (" + num(0, 2) + ", " + num(3, 5) + ")";
    // LIKE of a null text is false here, never unknown: asked of texts only, it answers as SQLite's
    case 6: return "(" + q + "b is not null and " + q + "b like '" + (g() % 2 ? "a%" : "%x") + "')";
    case 7: return "(" + condition(g, q, depth + 1) + " or " + condition(g, q, depth + 1) + ")";
    case 8: return condition(g, q, depth + 1) + " and " + condition(g, q, depth + 1);
    default: return "not (" + condition(g, q, depth + 1) + ")";
    }
}

std::string statement(std::mt19937& g) {
    switch (g() % 10) {
    case 0: return "select id, a, b, c from t1 where " + condition(g, "");
    case 1: return "select count(*), sum(a), min(a), max(c), count(b) from t1 where " + condition(g, "");
    case 2: return "select c, count(*), sum(a), max(a) from t1 where " + condition(g, "") + " group by c";
    case 3: return "select distinct b from t1 where " + condition(g, "");
    case 4:
        return "select t1.id, t2.id, t2.b from t1, t2 where t1.c = t2.c and " + condition(g, "t1.") + " and " +
               condition(g, "t2.");
    case 5: return "select id from t1 where c in (select c from t2 where " + condition(g, "") + ")";
    case 6: return "select id, b from t1 where exists (select * from t2 where t2.a = t1.a and " + condition(g, "t2.") + ")";
    case 7: return "select a, c from t1 where " + condition(g, "") + " union select a, c from t2 where " + condition(g, "");
    case 8: return "select id, a * 2 + c, a - c from t1 where " + condition(g, "") + " order by id";
    default: return "select c, count(*) from t2 where " + condition(g, "") + " group by c having count(*) > 1";
    }
}

// ORed ranges of one number column are answered by one search over their constants: the same rows
// as SQLite's for the key and a column with nulls, ranges open and closed, BETWEEN, equalities, empty
// and overlapping ranges, under NOT and beside other conditions.
TEST_F(SqlSelect, OredRangesOfANumberColumnAnswerAsSqliteDoes) {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(":memory:", &db));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "create table rng (id integer, a integer, c integer)", nullptr, nullptr, nullptr));
    std::vector<std::string> commands = {"dict RNG ID " + attr(0, "MR0"), "dict RNG A " + attr(1, "MR0"),
                                         "dict RNG C " + attr(2, "MR0")};
    for (int i = 1; i <= 60; i++) {
        const int id = i * 37 % 1000, a = i * 13 % 50 - 20, c = i % 4;
        const bool a_null = i % 7 == 0;
        commands.push_back("item RNG " + std::to_string(id) + " " + (a_null ? "" : std::to_string(a)) + "^" +
                           std::to_string(c));
        const std::string ins = "insert into rng values (" + std::to_string(id) + ", " +
                                (a_null ? "null" : std::to_string(a)) + ", " + std::to_string(c) + ")";
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, ins.c_str(), nullptr, nullptr, nullptr)) << ins;
    }
    const std::vector<std::string> queries = {
        "select id, a from rng where (id > 100 and id < 300) or (id >= 500 and id <= 520) or id > 900",
        "select id, a from rng where a < -10 or a > 20",
        "select id, a from rng where not (a < -10 or a > 20)",
        "select id, a from rng where a = 5 or a between 10 and 12 or a >= 28",
        "select id, a from rng where (a > 10 and a < 5) or a = -20 or a = 0",
        "select id, a from rng where (a >= 0 and a <= 10) or (a > 5 and a < 15) or a <= -15",
        "select id, a, c from rng where c = 1 and (a < 0 or a > 25)",
        "select id, a from rng where a < -100 or a > 100",
        "select id, a from rng where a <= 3 or a >= 3",
        "select count(*), sum(a) from rng where a between -5 and 5 or a between 15 and 25 or id < 150",
    };
    for (const std::string& q : queries) commands.push_back("select " + q);
    auto a = answers(commands);
    const size_t loaded = commands.size() - queries.size();
    for (size_t i = 0; i < loaded; i++) ASSERT_EQ("ok\n", a[i]) << commands[i];
    for (size_t i = 0; i < queries.size(); i++) {
        std::string err;
        const std::vector<std::string> theirs = sqlite_rows(db, queries[i], &err);
        ASSERT_TRUE(err.empty()) << queries[i] << ": " << err;
        EXPECT_TRUE(same_rows(rows_of(a[loaded + i]), theirs)) << queries[i] << "\nours:\n" << a[loaded + i];
    }
    sqlite3_close(db);
}

TEST_F(SqlSelect, GeneratedSelectsAnswerAsSqliteDoes) {
    std::mt19937 g(19);
    std::vector<Row> t1 = generate(g, 40), t2 = generate(g, 25);
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(":memory:", &db));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db,
                                      "create table t1 (id integer, a integer, b text, c integer);"
                                      "create table t2 (id integer, a integer, b text, c integer);",
                                      nullptr, nullptr, nullptr));
    std::vector<std::string> commands;
    for (const char* t : {"T1", "T2"}) {
        std::string f = t;
        commands.push_back("dict " + f + " ID " + attr(0, "MR0"));
        commands.push_back("dict " + f + " A " + attr(1, "MR0"));
        commands.push_back("dict " + f + " B " + attr(2));
        commands.push_back("dict " + f + " C " + attr(3, "MR0"));
        for (const Row& r : f == "T1" ? t1 : t2) {
            commands.push_back("item " + f + " " + std::to_string(r.id) + " " + (r.a_null ? "" : std::to_string(r.a)) +
                               "^" + r.b + "^" + std::to_string(r.c));
            std::string ins = "insert into " + f + " values (" + std::to_string(r.id) + ", " +
                              (r.a_null ? "null" : std::to_string(r.a)) + ", " +
                              (r.b.empty() ? "null" : "'" + r.b + "'") + ", " + std::to_string(r.c) + ")";
            ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, ins.c_str(), nullptr, nullptr, nullptr)) << ins;
        }
    }
    size_t loaded = commands.size();
    std::vector<std::string> statements;
    for (int i = 0; i < 200; i++) statements.push_back(statement(g));
    for (auto& s : statements) commands.push_back("select " + s);
    auto a = answers(commands);
    for (size_t i = 0; i < loaded; i++) ASSERT_EQ("ok\n", a[i]) << commands[i];
    int compared = 0;
    for (size_t i = 0; i < statements.size(); i++) {
        const std::string& ours = a[loaded + i];
        std::string err;
        std::vector<std::string> theirs = sqlite_rows(db, statements[i], &err);
        ASSERT_TRUE(err.empty()) << statements[i] << ": " << err;
        ASSERT_EQ(std::string::npos, ours.find("error ")) << statements[i] << "\n" << ours;
        std::vector<std::string> mine = rows_of(ours);
        EXPECT_TRUE(same_rows(mine, theirs)) << statements[i] << "\nours:\n" << ours << "sqlite: " << theirs.size()
                                             << " rows" << (theirs.empty() ? "" : ", first " + theirs[0]);
        compared++;
    }
    EXPECT_EQ(200, compared);

    // The same statements through the statement manager, their rows fetched through the cursor.
    const std::string text = m->dir + "generated.sql";
    {
        std::ofstream t(text);
        for (auto& st : statements) t << st << ";\n";
    }
    std::string out;
    ASSERT_EQ(0, m->run({"/bin/sh", "-c",
                         "exec " + q4test::tool_path("sqlshell") + " --machine " + m->machine + " --user " +
                             m->user + " --password-file " + m->dir + "password --account " + m->account +
                             " --cursor < " + text},
                        &out))
        << out.substr(0, 2000);
    std::vector<std::vector<std::string>> fetched;
    for (size_t start = 0; start < out.size();) {
        size_t e = out.find('\n', start);
        std::string l = out.substr(start, e == std::string::npos ? std::string::npos : e - start);
        start = e == std::string::npos ? out.size() : e + 1;
        if (l.rfind("columns: ", 0) == 0) fetched.emplace_back();
        else if (l.rfind("row: ", 0) == 0 && !fetched.empty()) fetched.back().push_back(l.substr(5));
    }
    ASSERT_EQ(statements.size(), fetched.size()) << out.substr(0, 2000);
    for (size_t i = 0; i < statements.size(); i++) {
        std::string err;
        EXPECT_TRUE(same_rows(fetched[i], sqlite_rows(db, statements[i], &err))) << "sqlshell: " << statements[i];
    }
    sqlite3_close(db);
}

}  // namespace
