// The guarded forms of the raw system-library slots. Virtual code and BASIC programs may name these
// slots with any word as an address; an unchecked address lets a program read or write anywhere in
// the process, free memory it never allocated or install native code as a signal handler. Each form
// here takes an address only inside an allowed region -- the host-call work area the monitor
// allocated, a frame buffer segment, a block handed out by the allocation slots -- and a stream only
// when it is a standard stream or recorded in px_fd; anything else answers -1 with errno EFAULT.
// Formats of the printf slots are limited to integer, character and checked string conversions.
#include "vmhost/hostfn_guard.h"
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "q4/hwswap.h"
#include "q4/mpcb.h"
#include "vmhost/hostfn.h"
#include "vmhost/vmhost.h"

namespace {

enum { BLOCKS = 64, ATTACHES = 16, INT_ARG_LIMIT = 0x10000 };
// The work area's fields inside the host-call area of the monitor control block.
constexpr size_t WORK_SIZE_AT = 0x3584 - offsetof(mpcb, hostcall);
constexpr size_t WORK_BASE_AT = 0x3590 - offsetof(mpcb, hostcall);

struct block { uintptr_t base; size_t size; };
block blocks[BLOCKS];
uintptr_t attaches[ATTACHES];

size_t room_in(uintptr_t p, uintptr_t base, size_t size) {
    return (base && p >= base && p < base + size) ? base + size - p : 0;
}

int refuse() {
    errno = EFAULT;
    return -1;
}

block* find_block(uintptr_t p) {
    for (block& b : blocks)
        if (b.base && b.base == p) return &b;
    return nullptr;
}

void* track(void* p, size_t n) {
    if (!p) return p;
    for (block& b : blocks)
        if (!b.base) {
            b = block{reinterpret_cast<uintptr_t>(p), n};
            return p;
        }
    free(p);  // untracked memory could never be handed back safely
    errno = ENOMEM;
    return nullptr;
}

}  // namespace

// Bytes from p to the end of the allowed region holding p; 0 when p lies in none.
size_t px_room(const void* ptr) {
    uintptr_t p = reinterpret_cast<uintptr_t>(ptr);
    if (!p) return 0;
    uint64_t wbase;
    memcpy(&wbase, gmpcb.hostcall + WORK_BASE_AT, sizeof wbase);
    if (size_t r = room_in(p, wbase, q4::get_hw(gmpcb.hostcall + WORK_SIZE_AT))) return r;
    for (shm_desc* d = Buffers; d; d = d->next)
        if (size_t r = room_in(p, reinterpret_cast<uintptr_t>(d->base), size_t(d->size))) return r;
    for (const block& b : blocks)
        if (size_t r = room_in(p, b.base, b.size)) return r;
    return px_up.arg_room ? px_up.arg_room(ptr) : 0;
}

extern "C" int px_ptr_ok(const void* p, size_t n) { return n == 0 || px_room(p) >= n; }

extern "C" int px_str_ok(const void* p) {
    size_t r = px_room(p);
    return r && memchr(p, 0, r) != nullptr;
}

extern "C" int px_stream_ok(const void* f) {
    if (f == stdin || f == stdout || f == stderr) return f != nullptr;
    for (const px_fd_entry& e : px_fd)
        if (e.handle == reinterpret_cast<uintptr_t>(f) && (e.kind == PXK_STREAM || e.kind == PXK_PIPE))
            return 1;
    return 0;
}

namespace {

// Walks a printf format: every conversion must be an integer, character or pointer-value conversion,
// or %s with a checked string argument; '*' widths, %n and floating conversions are refused.
bool format_ok(const char* fmt, const int64_t* args, int nargs) {
    int used = 0;
    for (const char* c = fmt; *c; c++) {
        if (*c != '%') continue;
        c++;
        if (*c == '%') continue;
        while (*c && strchr("-+ #0123456789.", *c)) c++;
        while (*c && strchr("hlzjt", *c)) c++;
        if (!*c || !strchr("diouxXcsp", *c)) return false;
        if (used >= nargs) return false;
        if (*c == 's' && !px_str_ok(reinterpret_cast<const void*>(args[used]))) return false;
        used++;
    }
    return true;
}

#define PX_ARGS13(a) a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12]

#define S(x) reinterpret_cast<const char*>(x)
#define P(x) reinterpret_cast<void*>(x)
#define F(x) reinterpret_cast<FILE*>(x)

}  // namespace

// The guarded slots. Each takes the caller's argument words as they come.
namespace pxg {

int64_t chdir_(int64_t p) { return px_str_ok(P(p)) ? chdir(S(p)) : refuse(); }
int64_t chmod_(int64_t p, int64_t m) { return px_str_ok(P(p)) ? chmod(S(p), mode_t(m)) : refuse(); }
int64_t chown_(int64_t p, int64_t u, int64_t g) {
    return px_str_ok(P(p)) ? chown(S(p), uid_t(u), gid_t(g)) : refuse();
}
int64_t unlink_(int64_t p) { return px_str_ok(P(p)) ? unlink(S(p)) : refuse(); }

int64_t free_(int64_t p) {
    block* b = find_block(uintptr_t(p));
    if (!b) return refuse();
    free(P(p));
    *b = block{};
    return 0;
}
int64_t malloc_(int64_t n) { return n > 0 ? int64_t(track(malloc(size_t(n)), size_t(n))) : 0; }
int64_t calloc_(int64_t n, int64_t m) {
    if (n <= 0 || m <= 0 || n > INT64_MAX / m) return 0;
    return int64_t(track(calloc(size_t(n), size_t(m)), size_t(n * m)));
}
int64_t realloc_(int64_t p, int64_t n) {
    if (!p) return malloc_(n);
    block* b = find_block(uintptr_t(p));
    if (!b || n <= 0) return refuse();
    void* q = realloc(P(p), size_t(n));
    if (q) *b = block{reinterpret_cast<uintptr_t>(q), size_t(n)};
    return int64_t(q);
}

int64_t printf_(int64_t fmt, int64_t a0, int64_t a1, int64_t a2, int64_t a3, int64_t a4, int64_t a5,
                int64_t a6, int64_t a7, int64_t a8, int64_t a9, int64_t a10, int64_t a11, int64_t a12) {
    const int64_t a[13] = {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12};
    if (!px_str_ok(P(fmt)) || !format_ok(S(fmt), a, 13)) return refuse();
    return printf(S(fmt), PX_ARGS13(a));
}
int64_t fprintf_(int64_t f, int64_t fmt, int64_t a0, int64_t a1, int64_t a2, int64_t a3, int64_t a4,
                 int64_t a5, int64_t a6, int64_t a7, int64_t a8, int64_t a9, int64_t a10, int64_t a11,
                 int64_t a12) {
    const int64_t a[13] = {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12};
    if (!px_stream_ok(P(f)) || !px_str_ok(P(fmt)) || !format_ok(S(fmt), a, 13)) return refuse();
    return fprintf(F(f), S(fmt), PX_ARGS13(a));
}
// The output is bounded by the room of the region that holds the buffer.
int64_t sprintf_(int64_t buf, int64_t fmt, int64_t a0, int64_t a1, int64_t a2, int64_t a3, int64_t a4,
                 int64_t a5, int64_t a6, int64_t a7, int64_t a8, int64_t a9, int64_t a10, int64_t a11,
                 int64_t a12) {
    const int64_t a[13] = {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12};
    size_t room = px_room(P(buf));
    if (!room || !px_str_ok(P(fmt)) || !format_ok(S(fmt), a, 13)) return refuse();
    int n = snprintf(static_cast<char*>(P(buf)), room, S(fmt), PX_ARGS13(a));
    if (n >= 0 && size_t(n) >= room) return refuse();
    return n;
}

int64_t fgetc_(int64_t f) { return px_stream_ok(P(f)) ? fgetc(F(f)) : refuse(); }
int64_t fputc_(int64_t c, int64_t f) { return px_stream_ok(P(f)) ? fputc(int(c), F(f)) : refuse(); }
int64_t fflush_(int64_t f) { return (!f || px_stream_ok(P(f))) ? fflush(F(f)) : refuse(); }
int64_t fgets_(int64_t b, int64_t n, int64_t f) {
    if (n <= 0 || !px_ptr_ok(P(b), size_t(n)) || !px_stream_ok(P(f))) return refuse();
    return int64_t(fgets(static_cast<char*>(P(b)), int(n), F(f)));
}
int64_t fputs_(int64_t s, int64_t f) {
    return (px_str_ok(P(s)) && px_stream_ok(P(f))) ? fputs(S(s), F(f)) : refuse();
}
int64_t fread_(int64_t b, int64_t sz, int64_t n, int64_t f) {
    if (sz < 0 || n < 0 || (sz && n > INT64_MAX / sz)) return refuse();
    if (!px_ptr_ok(P(b), size_t(sz * n)) || !px_stream_ok(P(f))) return refuse();
    return int64_t(fread(P(b), size_t(sz), size_t(n), F(f)));
}
int64_t fwrite_(int64_t b, int64_t sz, int64_t n, int64_t f) {
    if (sz < 0 || n < 0 || (sz && n > INT64_MAX / sz)) return refuse();
    if (!px_ptr_ok(P(b), size_t(sz * n)) || !px_stream_ok(P(f))) return refuse();
    return int64_t(fwrite(P(b), size_t(sz), size_t(n), F(f)));
}
// A pipe stream is recorded so that the stream checks accept it and its level's end closes it.
int64_t popen_(int64_t c, int64_t m) {
    if (!px_str_ok(P(c)) || !px_str_ok(P(m))) return refuse();
    FILE* f = popen(S(c), S(m));
    if (f) px_open(reinterpret_cast<uintptr_t>(f), PXK_PIPE);
    return int64_t(f);
}
int64_t pclose_(int64_t f) {
    if (!px_stream_ok(P(f)) || f == int64_t(stdin) || f == int64_t(stdout) || f == int64_t(stderr))
        return refuse();
    px_close(uintptr_t(f), PXK_PIPE);
    return pclose(F(f));
}

// Small values are integer arguments of the request; larger ones are addresses and are checked.
int64_t ioctl_(int64_t fd, int64_t req, int64_t arg) {
    if (uint64_t(arg) >= INT_ARG_LIMIT && !px_ptr_ok(P(arg), 1)) return refuse();
    return ioctl(int(fd), (unsigned long)req, arg);
}
int64_t fcntl_(int64_t fd, int64_t cmd, int64_t arg) {
    bool lock = cmd == F_GETLK || cmd == F_SETLK || cmd == F_SETLKW;
    if (lock && !px_ptr_ok(P(arg), sizeof(struct flock))) return refuse();
    return fcntl(int(fd), int(cmd), arg);
}
int64_t read_(int64_t fd, int64_t b, int64_t n) {
    return (n >= 0 && px_ptr_ok(P(b), size_t(n))) ? read(int(fd), P(b), size_t(n)) : refuse();
}
int64_t write_(int64_t fd, int64_t b, int64_t n) {
    return (n >= 0 && px_ptr_ok(P(b), size_t(n))) ? write(int(fd), P(b), size_t(n)) : refuse();
}
int64_t shmctl_(int64_t id, int64_t cmd, int64_t b) {
    if (b && !px_ptr_ok(P(b), sizeof(struct shmid_ds))) return refuse();
    return shmctl(int(id), int(cmd), static_cast<struct shmid_ds*>(P(b)));
}
// Only the system chooses an attach address, so that no segment is mapped over the process's own
// memory; only segments attached here may be detached.
int64_t shmat_(int64_t id, int64_t addr, int64_t flg) {
    if (addr) return refuse();
    void* p = shmat(int(id), nullptr, int(flg) & ~SHM_REMAP);
    if (p == reinterpret_cast<void*>(-1)) return -1;
    for (uintptr_t& a : attaches)
        if (!a) {
            a = reinterpret_cast<uintptr_t>(p);
            return int64_t(p);
        }
    shmdt(p);
    errno = ENOMEM;
    return -1;
}
int64_t shmdt_(int64_t addr) {
    for (uintptr_t& a : attaches)
        if (addr && a == uintptr_t(addr)) {
            a = 0;
            return shmdt(P(addr));
        }
    return refuse();
}
int64_t strcpy_(int64_t d, int64_t s) {
    if (!px_str_ok(P(s)) || !px_ptr_ok(P(d), strlen(S(s)) + 1)) return refuse();
    return int64_t(strcpy(static_cast<char*>(P(d)), S(s)));
}
int64_t strcat_(int64_t d, int64_t s) {
    if (!px_str_ok(P(s)) || !px_str_ok(P(d))) return refuse();
    if (!px_ptr_ok(P(d), strlen(S(d)) + strlen(S(s)) + 1)) return refuse();
    return int64_t(strcat(static_cast<char*>(P(d)), S(s)));
}
int64_t strlen_(int64_t s) { return px_str_ok(P(s)) ? int64_t(strlen(S(s))) : refuse(); }
int64_t wait_(int64_t st) {
    if (st && !px_ptr_ok(P(st), sizeof(int))) return refuse();
    return wait(static_cast<int*>(P(st)));
}
int64_t getenv_(int64_t n) { return px_str_ok(P(n)) ? int64_t(getenv(S(n))) : refuse(); }
// The environment keeps the string it is given: it gets a copy, since the caller's area is transient.
int64_t putenv_(int64_t s) {
    if (!px_str_ok(P(s))) return refuse();
    char* copy = strdup(S(s));
    return copy ? putenv(copy) : -1;
}
int64_t memcpy_(int64_t d, int64_t s, int64_t n) {
    if (n < 0 || !px_ptr_ok(P(d), size_t(n)) || !px_ptr_ok(P(s), size_t(n))) return refuse();
    return int64_t(memcpy(P(d), P(s), size_t(n)));
}
int64_t memccpy_(int64_t d, int64_t s, int64_t c, int64_t n) {
    if (n < 0 || !px_ptr_ok(P(d), size_t(n)) || !px_ptr_ok(P(s), size_t(n))) return refuse();
    return int64_t(memccpy(P(d), P(s), int(c), size_t(n)));
}
int64_t memchr_(int64_t s, int64_t c, int64_t n) {
    if (n < 0 || !px_ptr_ok(P(s), size_t(n))) return refuse();
    return int64_t(memchr(P(s), int(c), size_t(n)));
}
int64_t time_(int64_t t) {
    if (t && !px_ptr_ok(P(t), sizeof(time_t))) return refuse();
    return int64_t(time(static_cast<time_t*>(P(t))));
}
// Hex text of the bytes read: the text must hold two digits for every byte asked for.
int64_t rdhex_(int64_t fd, int64_t text, int64_t size) {
    if (size < 0 || size > INT32_MAX || !px_ptr_ok(P(text), size_t(size / 2) * 2)) return refuse();
    return rdhex(int(fd), static_cast<char*>(P(text)), int(size));
}
int64_t whex_(int64_t fd, int64_t text) { return px_str_ok(P(text)) ? whex(int(fd), S(text)) : refuse(); }
// n/2 bytes of src become n/2 pairs of digits in text.
int64_t memxcpy_(int64_t text, int64_t src, int64_t n) {
    if (n < 0 || n > INT32_MAX) return refuse();
    const size_t bytes = size_t(n / 2);
    if (!px_ptr_ok(P(text), bytes * 2) || !px_ptr_ok(P(src), bytes)) return refuse();
    return int64_t(memxcpy(static_cast<char*>(P(text)), static_cast<const unsigned char*>(P(src)), int(n)));
}
// The bytes each request reads or writes at the buffer; the control requests take no buffer.
int64_t stty_(int64_t request, int64_t buffer, int64_t device) {
    enum { TEXT_GET, TEXT_SET, WORDS_GET, WORDS_SET, LINE_SET, LINE_GET };
    constexpr size_t kWords = 6 * 4, kLineWords = 10 * 4;
    if (device && !px_str_ok(P(device))) return refuse();
    bool ok = true;
    switch (request) {
    case TEXT_GET: ok = px_ptr_ok(P(buffer), STTY_TEXT_MAX); break;
    case TEXT_SET: ok = px_str_ok(P(buffer)); break;
    case WORDS_GET: case WORDS_SET: ok = px_ptr_ok(P(buffer), kWords); break;
    case LINE_SET: case LINE_GET: ok = px_ptr_ok(P(buffer), kLineWords); break;
    default: break;
    }
    return ok ? stty(int(request), buffer, S(device)) : refuse();
}
// Three words per operation.
int64_t semop_(int64_t id, int64_t ops, int64_t count) {
    if (count < 0 || count > PX_SEMOP_MAX || !px_ptr_ok(P(ops), size_t(count) * 3 * sizeof(int32_t)))
        return refuse();
    return p_semop(int(id), static_cast<const int32_t*>(P(ops)), int(count));
}
// The word area of the status and set-all requests: ten status words, or one word per semaphore.
int64_t semctl_(int64_t id, int64_t num, int64_t cmd, int64_t arg) {
    size_t words = 0;
    switch (cmd) {
    case IPC_STAT: words = 10; break;
    case IPC_SET: words = 3; break;
    case GETALL: case SETALL: words = PX_SEMCTL_MAX; break;
    default: break;
    }
    if (words) {
        if (cmd == GETALL || cmd == SETALL) {
            struct semid_ds ds{};
            union { int val; struct semid_ds* buf; } u;
            u.buf = &ds;
            if (semctl(int(id), 0, IPC_STAT, u) < 0) return -1;
            words = ds.sem_nsems;
        }
        if (!px_ptr_ok(P(arg), words * sizeof(int32_t))) return refuse();
    }
    return p_semctl(int(id), int(num), int(cmd), arg);
}
// The peer's address (an IPv4 word or IPv6 text) and port are stored only where there is room.
int64_t recvfrom_(int64_t sock, int64_t buf, int64_t size, int64_t flags, int64_t addr, int64_t port) {
    if (size < 0 || !px_ptr_ok(P(buf), size_t(size))) return refuse();
    if ((addr && !px_ptr_ok(P(addr), PX_IP6_TEXT)) || (port && !px_ptr_ok(P(port), sizeof(int)))) return refuse();
    return p_recvfrom(int(sock), P(buf), size, int(flags), P(addr), static_cast<int*>(P(port)));
}
// The address list is bounded by the room of the caller's buffer.
int64_t getaddrinfo_(int64_t host, int64_t out) {
    const size_t room = px_room(P(out));
    if (!px_str_ok(P(host)) || !room) return refuse();
    return p_getaddrinfo_n(S(host), static_cast<char*>(P(out)), room);
}

// Encrypt and Decrypt read and write what their parameter string's lengths say: each is held to the
// room of the regions holding its input and output. No parameter string is a valid argument (the
// test encoding up to a terminator).
namespace {
int64_t crypt(bool encrypt, int64_t params, int64_t in, int64_t out, int64_t outlen) {
    if ((params && !px_str_ok(P(params))) || !px_ptr_ok(P(outlen), sizeof(int))) return refuse();
    return px_crypt_within(encrypt, static_cast<char*>(P(params)), static_cast<const unsigned char*>(P(in)),
                           px_room(P(in)), static_cast<unsigned char*>(P(out)), px_room(P(out)),
                           static_cast<int*>(P(outlen)));
}
}  // namespace
int64_t encrypt_(int64_t params, int64_t in, int64_t out, int64_t outlen) {
    return crypt(true, params, in, out, outlen);
}
int64_t decrypt_(int64_t params, int64_t in, int64_t out, int64_t outlen) {
    return crypt(false, params, in, out, outlen);
}

// Only the default and ignore dispositions: a handler address would run arbitrary native code.
int64_t signal_(int64_t sig, int64_t h) {
    sighandler_t hd = reinterpret_cast<sighandler_t>(h);
    if (hd != SIG_DFL && hd != SIG_IGN) return refuse();
    return int64_t(signal(int(sig), hd));
}

}  // namespace pxg
