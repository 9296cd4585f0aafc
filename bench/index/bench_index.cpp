// An indexed table against SQLite, in one run. The SQL shell makes a table with one index on its
// code column in a machine that q4mkmachine made and q4machine booted; this process logs on and
// writes 100,000 rows into the table's file through _CP_write (the machine keeps the index up on
// every write), then looks each row up by its code through the index, with ROOT and KEY as the SQL
// engine reads an index. SQLite inserts the same rows into a table with the same index (one
// transaction, WAL journal, synchronous off) and selects each id by its code. Prints both phases'
// rates and ratios (ours over SQLite's); the last line is ratio=N, the larger of the two (at most 2
// wanted). A cost per row that grows with the table shows as a ratio that grows with the count.
// A line "cpu" gives the same ratios by the time this thread ran (not the time it waited for a
// core): a guide only, since it leaves out the machine's own write-back process.
//   bench_index [DIVISOR]    runs 1/DIVISOR of the rows (default 1)
#include "common/bench_ratio.h"
#include "common/host_logon.h"
#include <sqlite3.h>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/api.h"
#include "common/machine/booted_machine.h"
#include "runtime/cp.h"

namespace {

constexpr int kRows = 100000;
const std::vector<std::string> kMachine = {"--core-kb", "65536"};
constexpr uint32_t kDiskKb = 128 * 1024;

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
double cpu_now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

std::string id_of(int i) { return "r" + std::to_string(i); }
// Codes differ row by row and come in an order unlike the ids'.
std::string code_of(int i, int n) {
    char b[24];
    std::snprintf(b, sizeof b, "C%09ld", (long)((int64_t)i * 7919 % n) * 13 + i % 13);
    return b;
}

struct times {
    double write = 0, find = 0;
    double cpu_write = 0, cpu_find = 0;
};

// ---- ours
bool make_table(const q4test::booted_machine& m, int n) {
    // About two thirds of a frame per group for rows of some 30 bytes.
    const int modulo = n / 90 + 1;
    const std::vector<std::string> argv = {
        std::string(Q4_BENCH_BINARY_DIR) + "/tools/sqlshell/sqlshell", "--machine", m.machine, "--user", m.user,
        "--password-file", m.dir + "password", "--account", m.account, "--flags", "2",
        "create table ixb (id varchar(12) not null primary key, code varchar(12)) modulo " + std::to_string(modulo) +
            "; create index ixb_code on ixb (code)"};
    std::string out;
    if (m.run(argv, &out) != 0) {
        std::printf("sqlshell: %s\n", out.c_str());
        return false;
    }
    return true;
}

bool q4_run(int fd, int n, times* t) {
    std::vector<CPSTR> ids, codes;
    for (int i = 0; i < n; ++i) {
        const std::string id = id_of(i), c = code_of(i, n);
        ids.push_back(_CP_mkstrl(id.data(), int(id.size())));
        codes.push_back(_CP_mkstrl(c.data(), int(c.size())));
    }
    bool ok = true;
    double t0 = now(), c0 = cpu_now();
    for (int i = 0; i < n && ok; ++i) ok = _CP_write(1, codes[size_t(i)], fd, ids[size_t(i)]) >= 0;
    double t1 = now(), c1 = cpu_now();
    CPSTR file = _CP_mkstr("IXB"), index = _CP_mkstr("A1"), op = _CP_mkstr("X");
    int root = 0;
    ok = ok && _CP_root(file, index, &root) >= 0;
    double t2 = now(), c2 = cpu_now();
    CPSTR key = _CP_str_null, got = _CP_str_null;
    for (int i = 0; i < n && ok; ++i) {
        if (key != _CP_str_null) _CP_str_free(key);
        key = _CP_str_copy(codes[size_t(i)]);
        int pos = 0;
        ok = _CP_key(op, root, &key, &got, &pos) >= 0 && got->l == ids[size_t(i)]->l &&
             std::string(got->s, size_t(got->l)) == std::string(ids[size_t(i)]->s, size_t(got->l));
    }
    double t3 = now(), c3 = cpu_now();
    if (!ok) std::printf("q4: a call failed (%d)\n", _CP_errno);
    for (CPSTR s : {key, got})
        if (s != _CP_str_null) _CP_str_free(s);
    for (CPSTR s : {file, index, op}) _CP_str_free(s);
    for (CPSTR s : ids) _CP_str_free(s);
    for (CPSTR s : codes) _CP_str_free(s);
    t->write = t1 - t0;
    t->find = t3 - t2;
    t->cpu_write = c1 - c0;
    t->cpu_find = c3 - c2;
    return ok;
}

// ---- SQLite
bool sql_run(const std::string& path, int n, times* t) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "CREATE TABLE ixb (id TEXT PRIMARY KEY, code TEXT); CREATE INDEX ixb_code ON ixb (code)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt *ins, *sel;
    sqlite3_prepare_v2(db, "INSERT INTO ixb VALUES (?, ?)", -1, &ins, nullptr);
    sqlite3_prepare_v2(db, "SELECT id FROM ixb WHERE code = ?", -1, &sel, nullptr);
    std::vector<std::string> ids, codes;
    for (int i = 0; i < n; ++i) {
        ids.push_back(id_of(i));
        codes.push_back(code_of(i, n));
    }
    bool ok = true;
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    double t0 = now(), c0 = cpu_now();
    for (int i = 0; i < n && ok; ++i) {
        sqlite3_bind_text(ins, 1, ids[size_t(i)].data(), int(ids[size_t(i)].size()), SQLITE_STATIC);
        sqlite3_bind_text(ins, 2, codes[size_t(i)].data(), int(codes[size_t(i)].size()), SQLITE_STATIC);
        ok = sqlite3_step(ins) == SQLITE_DONE;
        sqlite3_reset(ins);
    }
    double t1 = now(), c1 = cpu_now();
    for (int i = 0; i < n && ok; ++i) {
        sqlite3_bind_text(sel, 1, codes[size_t(i)].data(), int(codes[size_t(i)].size()), SQLITE_STATIC);
        ok = sqlite3_step(sel) == SQLITE_ROW &&
             std::string(reinterpret_cast<const char*>(sqlite3_column_text(sel, 0))) == ids[size_t(i)];
        sqlite3_reset(sel);
    }
    double t2 = now(), c2 = cpu_now();
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(ins);
    sqlite3_finalize(sel);
    sqlite3_close(db);
    t->write = t1 - t0;
    t->find = t2 - t1;
    t->cpu_write = c1 - c0;
    t->cpu_find = c2 - c1;
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const int divisor = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 1;
    const int n = kRows / divisor;
    q4test::booted_machine m;
    if (!m.make(12, kDiskKb, kMachine) || !m.start()) {
        std::printf("the machine did not boot\nratio=0\n");
        return 1;
    }
    int fd = -1;
    times q, s;
    bool ok = make_table(m, n) && q4bench::host_logon(m, &fd, "IXB");
    if (!ok) std::printf("the table could not be made or opened (%d)\n", _CP_errno);
    ok = ok && q4_run(fd, n, &q);
    ok = sql_run(m.dir + "bench.sqlite", n, &s) && ok;
    _CP_logoff();
    m.stop();
    if (!ok) {
        std::printf("ratio=0\n");
        return 1;
    }
    std::printf("q4     %d rows: write %9.0f/s  look-up by the index %9.0f/s\n", n, n / q.write, n / q.find);
    std::printf("sqlite %d rows: write %9.0f/s  look-up by the index %9.0f/s\n", n, n / s.write, n / s.find);
    const double rw = q.write / s.write, rf = q.find / s.find;
    std::printf("cpu: write %.3f, look-up %.3f\n", q.cpu_write / s.cpu_write, q.cpu_find / s.cpu_find);
    std::printf("write ratio=%.3f, look-up ratio=%.3f\n", rw, rf);
    // The larger of the two, last.
    if (rw >= rf) return q4bench::print_ratio(q.write, s.write);
    return q4bench::print_ratio(q.find, s.find);
}
