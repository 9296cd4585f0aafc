// Items through the host-program interface against SQLite. One process logs on to a machine that
// q4mkmachine made (a file sized for the work) and q4machine booted, and writes, reads and deletes 100,000 items of 54 bytes and
// 10,000 of 4 KB through _CP_write, _CP_read and _CP_delete_item; SQLite does the same on a
// key-value table in one transaction (WAL journal, synchronous off) in the same run. Every rate is
// printed; the last line is ratio=N, our total time over SQLite's (at most 1.0 wanted). Each side's
// page faults in its timed calls are printed too, with what a first touch of a page costs on this
// host: our frames live in a shared buffer pool that every process maps page by page, which on a
// virtual machine may cost tens of microseconds a page.
//   bench_items [DIVISOR]    runs 1/DIVISOR of each count (default 1: the whole workload)
#include "common/bench_ratio.h"
#include "common/host_logon.h"
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/api.h"
#include "common/machine/booted_machine.h"
#include "runtime/cp.h"

namespace {

struct workload {
    int count;
    int size;
};
constexpr workload kLoads[] = {{100000, 54}, {10000, 4096}};

// The machine as a user would make it for this work: a file sized for 100,000 items of about 64
// bytes (id and text), a disk that holds both workloads and a buffer pool that holds the larger.
constexpr const char* kFile = "ITEMS";
const std::vector<std::string> kMachine = {"--file", "ITEMS=100000:64", "--core-kb", "65536"};
constexpr uint32_t kDiskKb = 128 * 1024;

std::string id_of(int i) { return "item" + std::to_string(i); }
std::string text_of(int i, int size) {
    std::string t(size_t(size), 'a');
    for (int k = 0; k < size; ++k) t[size_t(k)] = char('a' + (i + k) % 26);
    return t;
}

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

long faults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt + u.ru_majflt;
}

// What the first touch of a page costs this process, in seconds: a fresh mapping touched page by page.
double first_touch_cost() {
    constexpr size_t kPages = 2048, kPage = 4096;
    void* p = mmap(nullptr, kPages * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return 0;
    const double t0 = now();
    for (size_t i = 0; i < kPages; ++i) static_cast<volatile char*>(p)[i * kPage] = 1;
    const double t = (now() - t0) / kPages;
    munmap(p, kPages * kPage);
    return t;
}

struct times {
    double write = 0, read = 0, del = 0;
    long faults = 0;
    double total() const { return write + read + del; }
};

void report(const char* who, const workload& w, const times& t) {
    std::printf("%-7s %6d items of %4d bytes: write %9.0f/s  read %9.0f/s  delete %9.0f/s\n", who, w.count,
                w.size, w.count / t.write, w.count / t.read, w.count / t.del);
}

// ---- ours
int g_fd = -1;
bool q4_logon(const q4test::booted_machine& m) { return q4bench::host_logon(m, &g_fd, kFile); }

bool q4_run(const workload& w, times* t) {
    std::vector<CPSTR> ids, texts;
    for (int i = 0; i < w.count; ++i) {
        const std::string id = id_of(i), tx = text_of(i, w.size);
        ids.push_back(_CP_mkstrl(id.data(), int(id.size())));
        texts.push_back(_CP_mkstrl(tx.data(), int(tx.size())));
    }
    bool ok = true;
    const long f0 = faults();
    double t0 = now();
    for (int i = 0; i < w.count && ok; ++i) ok = _CP_write(1, texts[size_t(i)], g_fd, ids[size_t(i)]) >= 0;
    double t1 = now();
    CPSTR got = _CP_str_null;
    for (int i = 0; i < w.count && ok; ++i)
        ok = _CP_read(1, &got, g_fd, ids[size_t(i)], nullptr) >= 0 && got->l == w.size;
    double t2 = now();
    for (int i = 0; i < w.count && ok; ++i) ok = _CP_delete_item(g_fd, ids[size_t(i)]) >= 0;
    double t3 = now();
    t->faults = faults() - f0;
    if (got != _CP_str_null) _CP_str_free(got);
    for (CPSTR s : ids) _CP_str_free(s);
    for (CPSTR s : texts) _CP_str_free(s);
    t->write = t1 - t0;
    t->read = t2 - t1;
    t->del = t3 - t2;
    return ok;
}

// ---- SQLite
bool sql_run(const std::string& path, const workload& w, times* t) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS kv (k TEXT PRIMARY KEY, v BLOB)", nullptr, nullptr, nullptr);
    sqlite3_stmt *ins, *sel, *del;
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO kv VALUES (?, ?)", -1, &ins, nullptr);
    sqlite3_prepare_v2(db, "SELECT v FROM kv WHERE k = ?", -1, &sel, nullptr);
    sqlite3_prepare_v2(db, "DELETE FROM kv WHERE k = ?", -1, &del, nullptr);
    std::vector<std::string> ids, texts;
    for (int i = 0; i < w.count; ++i) {
        ids.push_back(id_of(i));
        texts.push_back(text_of(i, w.size));
    }
    bool ok = true;
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    const long f0 = faults();
    double t0 = now();
    for (int i = 0; i < w.count && ok; ++i) {
        sqlite3_bind_text(ins, 1, ids[size_t(i)].data(), int(ids[size_t(i)].size()), SQLITE_STATIC);
        sqlite3_bind_blob(ins, 2, texts[size_t(i)].data(), int(texts[size_t(i)].size()), SQLITE_STATIC);
        ok = sqlite3_step(ins) == SQLITE_DONE;
        sqlite3_reset(ins);
    }
    double t1 = now();
    for (int i = 0; i < w.count && ok; ++i) {
        sqlite3_bind_text(sel, 1, ids[size_t(i)].data(), int(ids[size_t(i)].size()), SQLITE_STATIC);
        ok = sqlite3_step(sel) == SQLITE_ROW && sqlite3_column_bytes(sel, 0) == w.size;
        sqlite3_reset(sel);
    }
    double t2 = now();
    for (int i = 0; i < w.count && ok; ++i) {
        sqlite3_bind_text(del, 1, ids[size_t(i)].data(), int(ids[size_t(i)].size()), SQLITE_STATIC);
        ok = sqlite3_step(del) == SQLITE_DONE;
        sqlite3_reset(del);
    }
    double t3 = now();
    t->faults = faults() - f0;
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    for (sqlite3_stmt* s : {ins, sel, del}) sqlite3_finalize(s);
    sqlite3_close(db);
    t->write = t1 - t0;
    t->read = t2 - t1;
    t->del = t3 - t2;
    return ok;
}

// The timed side: this process logs on (and may become the machine's host user for good, who
// cannot stop a machine that root made), runs the workloads and prints the ratio.
int run_bench(const q4test::booted_machine& m, int divisor) {
    if (!q4_logon(m)) {
        std::printf("log-on failed (%d)\nratio=0\n", _CP_errno);
        return 1;
    }
    double ours = 0, theirs = 0;
    long our_faults = 0, their_faults = 0;
    bool ok = true;
    for (workload w : kLoads) {
        w.count /= divisor;
        times q, s;
        ok = q4_run(w, &q) && ok;
        ok = sql_run(m.dir + "bench.sqlite", w, &s) && ok;
        report("q4", w, q);
        report("sqlite", w, s);
        ours += q.total();
        theirs += s.total();
        our_faults += q.faults;
        their_faults += s.faults;
    }
    _CP_logoff();
    if (!ok) {
        std::printf("a call failed\nratio=0\n");
        return 1;
    }
    std::printf("total: q4 %.3f s, sqlite %.3f s\n", ours, theirs);
    const double touch = first_touch_cost();
    std::printf("page faults in the timed calls: q4 %ld, sqlite %ld; a first touch costs %.1f us here, so about "
                "%.3f s of q4's time and %.3f s of sqlite's\n",
                our_faults, their_faults, touch * 1e6, double(our_faults) * touch, double(their_faults) * touch);
    return q4bench::print_ratio(ours, theirs);
}

}  // namespace

// The machine is made, started and stopped by this process; the bench runs in a child of it.
int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const int divisor = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 1;
    q4test::booted_machine m;
    if (!m.make(12, kDiskKb, kMachine) || !m.start()) {
        std::printf("the machine did not boot\nratio=0\n");
        return 1;
    }
    const pid_t child = fork();
    if (child == 0) {
        const int rc = run_bench(m, divisor);
        std::fflush(stdout);
        _exit(rc);
    }
    int st = 1;
    while (child > 0 && waitpid(child, &st, 0) < 0 && errno == EINTR) {}
    m.stop();
    return child > 0 && WIFEXITED(st) ? WEXITSTATUS(st) : 1;
}
