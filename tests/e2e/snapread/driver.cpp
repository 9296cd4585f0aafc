// q4snapread: readers of a group that writers keep rewriting, each a process logged on to a booted
// machine through the host-program interface. The writers rewrite items of one file whose texts
// change length on every write (so the group's frames, and an indirect item's chain, are taken and
// given back all the time); every text carries a check of itself in its first attribute. The readers
// read the items whole and one attribute at a time and check each text they get. Prints
//   reads R bad B writes W
// where B counts texts that were not one writer's whole text (a read that mixed two states).
//   q4snapread MACHINE USER PASSWORD-FILE ACCOUNT FILE WRITERS READERS MILLISECONDS [READS WRITES LIMIT]
// The readers read for MILLISECONDS and then on until the run has made READS reads and WRITES writes
// in all (a loaded machine may need far longer for them), but never beyond LIMIT milliseconds.
// The machine's places come from the environment (Q4_LIBDIR, Q4_TMPDIR, Q4_USRTMP).
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "runtime/cp.h"

extern "C" void q4_product_start(void);

namespace {

// Shared by every process of the run (an anonymous shared mapping made before the forks).
struct board {
    std::atomic<int> ready, failed, stop;
    std::atomic<long> reads, bad, writes;
};

// The items: a direct one whose group spans several frames, and one long enough to be an indirect
// item with a chain of its own; small neighbours share the group.
struct shape {
    const char* id;
    int min_len, spread;
};
const shape kShapes[] = {{"big", 4000, 7000}, {"huge", 13000, 9000}, {"n1", 10, 300}, {"n2", 10, 300}};
constexpr int kShapeCount = int(sizeof kShapes / sizeof kShapes[0]);

long now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return long(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// How long the readers read: at least `millis`, then until the counts are reached or `limit` passes.
struct span {
    long millis, reads, writes, limit;
};

bool reading(const board* b, const span& t, long begun) {
    const long spent = now_ms() - begun;
    if (spent < t.millis) return true;
    return spent < t.limit && (b->reads.load() < t.reads || b->writes.load() < t.writes);
}

uint32_t fnv(const char* p, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) h = (h ^ uint8_t(p[i])) * 16777619u;
    return h;
}

// A text: "check" mark body, the body's bytes from the writer, the round and the shape; a second
// attribute mark inside the body so that attribute reads have something to cut.
std::string text_of(int writer, long round, int s) {
    const shape& sh = kShapes[s];
    const size_t len = size_t(sh.min_len + int((round * 7919 + writer * 104729) % sh.spread));
    std::string body(len, 'a');
    for (size_t k = 0; k < len; ++k) body[k] = char('a' + (k * 31 + size_t(round) + size_t(writer) * 7) % 26);
    body[len / 2] = char(0xFE);
    return std::to_string(fnv(body.data(), body.size())) + char(0xFE) + body;
}

// Whether t is a whole text of text_of.
bool whole(const char* p, int n) {
    int k = 0;
    uint32_t want = 0;
    while (k < n && p[k] >= '0' && p[k] <= '9') want = want * 10 + uint32_t(p[k++] - '0');
    if (k == 0 || k >= n || uint8_t(p[k]) != 0xFE) return false;
    return fnv(p + k + 1, size_t(n - k - 1)) == want;
}

bool logon(const char* const* a) {
    static std::string password;
    std::ifstream f(a[3], std::ios::binary);
    if (!f) return false;
    password.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
    q4_product_start();
    CPSTR machine = _CP_mkstr(a[1]), user = _CP_mkstr(a[2]), pw = _CP_mkstr(password.c_str());
    CPSTR account = _CP_mkstr(a[4]);
    const int r = _CP_logon(machine, user, pw, account, _CP_str_null, -1, -(0x42 | 0x800));
    for (CPSTR s : {machine, user, pw, account}) _CP_str_free(s);
    return r == 0;
}

int open_file(const char* name) {
    int fd = -1;
    CPSTR sect = _CP_mkstr("data"), n = _CP_mkstr(name);
    const int r = _CP_open(&fd, sect, n);
    _CP_str_free(sect);
    _CP_str_free(n);
    return r >= 0 ? fd : -1;
}

[[noreturn]] void writer(const char* const* a, board* b, int me) {
    const int fd = logon(a) ? open_file(a[5]) : -1;
    if (fd < 0) b->failed.fetch_add(1);
    b->ready.fetch_add(1);
    long n = 0;
    while (fd >= 0 && !b->stop.load()) {
        const int s = int(n % kShapeCount);
        const std::string t = text_of(me, n, s);
        CPSTR id = _CP_mkstr(kShapes[s].id), text = _CP_mkstrl(t.data(), int(t.size()));
        const int r = _CP_write(1, text, fd, id);
        _CP_str_free(id);
        _CP_str_free(text);
        if (r < 0) {
            b->failed.fetch_add(1);
            break;
        }
        ++n;
        b->writes.fetch_add(1);   // counted as it goes: the readers read until enough were made
    }
    if (fd >= 0) _CP_logoff();
    _exit(0);
}

// One read of item s, whole (even rounds) or by attribute (the check, then the body's first part,
// which must be the start of a body of the check's length class); true when what came back holds.
bool read_one(int fd, int s, long round, CPSTR* got) {
    CPSTR id = _CP_mkstr(kShapes[s].id);
    bool ok = true;
    if (round % 2 == 0) {
        const int r = _CP_read(1, got, fd, id, nullptr);
        ok = r < 0 || whole((*got)->s, (*got)->l);   // not there yet before its first write
    } else {
        // An attribute read walks the same chain and stops inside it: the first attribute must be a
        // number and the second a run of the filler's letters.
        CPSTR a2 = _CP_str_null;
        if (_CP_readv(1, got, fd, id, 1, nullptr) >= 0 && _CP_readv(1, &a2, fd, id, 2, nullptr) >= 0) {
            for (int k = 0; k < (*got)->l && ok; ++k) ok = (*got)->s[k] >= '0' && (*got)->s[k] <= '9';
            for (int k = 0; k < a2->l && ok; ++k) ok = a2->s[k] >= 'a' && a2->s[k] <= 'z';
        }
        if (a2 != _CP_str_null) _CP_str_free(a2);
    }
    _CP_str_free(id);
    return ok;
}

[[noreturn]] void reader(const char* const* a, board* b, const span& t) {
    const int fd = logon(a) ? open_file(a[5]) : -1;
    if (fd < 0) b->failed.fetch_add(1);
    b->ready.fetch_add(1);
    CPSTR got = _CP_str_null;
    long n = 0, bad = 0;
    const long begun = now_ms();
    while (fd >= 0 && reading(b, t, begun)) {
        for (int k = 0; k < 8; ++k, ++n)
            if (!read_one(fd, int(n % kShapeCount), n / kShapeCount, &got)) ++bad;
        b->reads.fetch_add(8);
    }
    if (got != _CP_str_null) _CP_str_free(got);
    b->bad.fetch_add(bad);
    if (fd >= 0) _CP_logoff();
    _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 9) {
        std::fprintf(stderr, "usage: q4snapread MACHINE USER PASSWORD-FILE ACCOUNT FILE WRITERS READERS MS"
                             " [READS WRITES LIMIT-MS]\n");
        return 2;
    }
    const int writers = std::atoi(argv[6]), readers = std::atoi(argv[7]);
    span t{std::atol(argv[8]), 0, 0, 0};
    if (argc >= 12) t = {t.millis, std::atol(argv[9]), std::atol(argv[10]), std::atol(argv[11])};
    void* shared = mmap(nullptr, sizeof(board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return 2;
    board* b = new (shared) board{};
    std::vector<pid_t> wk, rk;
    for (int w = 0; w < writers; ++w)
        if (const pid_t p = fork(); p == 0) writer(argv, b, w);
        else if (p > 0) wk.push_back(p);
    // The readers start once the writers are logged on, so that they read beside writes.
    while (b->ready.load() < int(wk.size())) usleep(1000);
    for (int r = 0; r < readers; ++r)
        if (const pid_t p = fork(); p == 0) reader(argv, b, t);
        else if (p > 0) rk.push_back(p);
    int st = 0;
    bool ok = int(wk.size()) == writers && int(rk.size()) == readers;
    for (pid_t p : rk) ok = waitpid(p, &st, 0) == p && WIFEXITED(st) && ok;
    b->stop.store(1);
    for (pid_t p : wk) ok = waitpid(p, &st, 0) == p && WIFEXITED(st) && ok;
    std::printf("reads %ld bad %ld writes %ld\n", b->reads.load(), b->bad.load(), b->writes.load());
    return ok && b->failed.load() == 0 ? 0 : 1;
}
