// The guarded forms of the raw system-library slots. Virtual code and BASIC programs may name these
// slots with any word as an address; an unchecked address lets a program read or write anywhere in
// the process, free memory it never allocated or install native code as a signal handler. Each form
// here takes an address only inside an allowed region -- the host-call work area the monitor
// allocated, a frame buffer segment, a block handed out by the allocation slots or given or lent
// by a library (px_give, px_lend) -- and a stream only
// when it is a standard stream or recorded in px_fd; anything else answers -1 with errno EFAULT.
// Formats of the printf slots are limited to integer, character and checked string conversions.
// A call from a BASIC program (px_call_program) is held to the program's own memory: every argument
// is checked by the rule of its slot (one table below, checked once before the call), and while the
// call runs the monitor's work area and the machine's shared segments are no allowed region.
#include "vmhost/hostfn_guard.h"
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "q4/hwswap.h"
#include "monitor/queue/queue.h"
#include "q4/mpcb.h"
#include "vmhost/hostfn.h"
#include "vmhost/hostfn_slots.h"
#include "vmhost/vmhost.h"

bool px_program_call;

namespace {

enum { BLOCKS = 64, ATTACHES = 16 };
// The work area's fields inside the host-call area of the monitor control block.
constexpr size_t WORK_SIZE_AT = 0x3584 - offsetof(mpcb, hostcall);
constexpr size_t WORK_BASE_AT = 0x3590 - offsetof(mpcb, hostcall);

// A lent block is the library's: the program reaches it but may not free or move it.
struct block { uintptr_t base; size_t size; bool lent; };
block blocks[BLOCKS];
uintptr_t attaches[ATTACHES];

// Whether any of the n bytes at p lie in the machine's shared memory: the program cache, the ABS and
// the global segment (MCB, PIBs, queue control blocks) sit below the frame buffers, which sit in the
// segments of Buffers.
bool in_shared(uintptr_t p, size_t n) {
    const uintptr_t end = p + (n ? n : 1);
    if (end < p) return true;
    if (p < VM_BUFFER_ADDR && end > VM_BASIC_ADDR) return true;
    for (shm_desc* d = Buffers; d; d = d->next) {
        const uintptr_t b = reinterpret_cast<uintptr_t>(d->base);
        if (p < b + size_t(d->size) && end > b) return true;
    }
    return false;
}

size_t room_in(uintptr_t p, uintptr_t base, size_t size) {
    return (base && p >= base && p < base + size) ? base + size - p : 0;
}

int refuse() {
    errno = EFAULT;
    return -1;
}

block* find_block(uintptr_t p, bool lent = false) {
    for (block& b : blocks)
        if (b.base && b.base == p && b.lent == lent) return &b;
    return nullptr;
}

block* free_slot() {
    for (block& b : blocks)
        if (!b.base) return &b;
    return nullptr;
}

void* track(void* p, size_t n) {
    if (!p) return p;
    if (block* b = free_slot()) {
        *b = block{reinterpret_cast<uintptr_t>(p), n, false};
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
    if (px_program_call) {
        if (in_shared(p, 1)) return 0;
        for (const block& b : blocks)
            if (size_t r = room_in(p, b.base, b.size)) return r;
        return px_up.arg_room ? px_up.arg_room(ptr) : 0;
    }
    uint64_t wbase;
    memcpy(&wbase, gmpcb.hostcall + WORK_BASE_AT, sizeof wbase);
    if (size_t r = room_in(p, wbase, q4::get_hw(gmpcb.hostcall + WORK_SIZE_AT))) return r;
    for (shm_desc* d = Buffers; d; d = d->next)
        if (size_t r = room_in(p, reinterpret_cast<uintptr_t>(d->base), size_t(d->size))) return r;
    for (const block& b : blocks)
        if (size_t r = room_in(p, b.base, b.size)) return r;
    return px_up.arg_room ? px_up.arg_room(ptr) : 0;
}

extern "C" int px_ptr_ok(const void* p, size_t n) {
    if (n == 0) return 1;
    if (px_room(p) < n) return 0;
    return !px_program_call || !in_shared(reinterpret_cast<uintptr_t>(p), n);
}

extern "C" int px_str_ok(const void* p) {
    size_t r = px_room(p);
    return r && memchr(p, 0, r) != nullptr;
}

extern "C" void* px_give(size_t n) { return n ? track(malloc(n), n) : nullptr; }

extern "C" int px_lend(const void* p, size_t n) {
    block* b = p && n ? free_slot() : nullptr;
    if (!b) return -1;
    *b = block{reinterpret_cast<uintptr_t>(p), n, true};
    return 0;
}

extern "C" void px_unlend(const void* p) {
    if (block* b = p ? find_block(reinterpret_cast<uintptr_t>(p), true) : nullptr) *b = block{};
}

// A recorded stream is taken only while its descriptor still holds the file it was opened on.
extern "C" int px_stream_ok(const void* f) {
    if (f == stdin || f == stdout || f == stderr) return f != nullptr;
    for (const px_fd_entry& e : px_fd)
        if (e.handle == reinterpret_cast<uintptr_t>(f) && (e.kind == PXK_STREAM || e.kind == PXK_PIPE))
            return px_entry_held(&e);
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
    if (q) *b = block{reinterpret_cast<uintptr_t>(q), size_t(n), false};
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
    FILE* f = px_popen(S(c), S(m));
    if (f) px_open(reinterpret_cast<uintptr_t>(f), PXK_PIPE);
    return int64_t(f);
}
int64_t pclose_(int64_t f) {
    if (!px_stream_ok(P(f)) || f == int64_t(stdin) || f == int64_t(stdout) || f == int64_t(stderr))
        return refuse();
    return px_pclose(F(f));
}

// The requests a caller may make, each with what its third argument is: a number, or the bytes
// of the record it reads or writes. Any other request is refused: its argument's size is unknown.
namespace {
struct request_arg { unsigned long request; size_t bytes; };  // bytes 0: a number
constexpr request_arg kIoctls[] = {
    {TCGETS, sizeof(struct termios)}, {TCSETS, sizeof(struct termios)}, {TCSETSW, sizeof(struct termios)},
    {TCSETSF, sizeof(struct termios)}, {TCSBRK, 0}, {TCXONC, 0}, {TCFLSH, 0}, {TIOCGPGRP, sizeof(pid_t)},
    {TIOCSPGRP, sizeof(pid_t)}, {TIOCOUTQ, sizeof(int)}, {TIOCGWINSZ, sizeof(struct winsize)},
    {TIOCSWINSZ, sizeof(struct winsize)}, {FIONREAD, sizeof(int)}, {FIONBIO, sizeof(int)},
    {TIOCMGET, sizeof(int)}, {TIOCMSET, sizeof(int)}, {TIOCMBIS, sizeof(int)}, {TIOCMBIC, sizeof(int)},
};
constexpr request_arg kFcntls[] = {
    {F_DUPFD, 0}, {F_GETFD, 0}, {F_SETFD, 0}, {F_GETFL, 0}, {F_SETFL, 0}, {F_SETOWN, 0}, {F_GETOWN, 0},
    {F_SETSIG, 0}, {F_GETSIG, 0}, {F_DUPFD_CLOEXEC, 0}, {F_GETPIPE_SZ, 0}, {F_SETPIPE_SZ, 0},
    {F_GETLK, sizeof(struct flock)}, {F_SETLK, sizeof(struct flock)}, {F_SETLKW, sizeof(struct flock)},
    {F_OFD_GETLK, sizeof(struct flock)}, {F_OFD_SETLK, sizeof(struct flock)}, {F_OFD_SETLKW, sizeof(struct flock)},
};
template <size_t N>
bool request_ok(const request_arg (&table)[N], unsigned long request, int64_t arg) {
    for (const request_arg& r : table)
        if (r.request == request) return r.bytes == 0 || px_ptr_ok(P(arg), r.bytes);
    return false;
}
}  // namespace

int64_t ioctl_(int64_t fd, int64_t req, int64_t arg) {
    if (!request_ok(kIoctls, (unsigned long)req, arg)) return refuse();
    return ioctl(int(fd), (unsigned long)req, arg);
}
int64_t fcntl_(int64_t fd, int64_t cmd, int64_t arg) {
    if (!request_ok(kFcntls, (unsigned long)cmd, arg)) return refuse();
    return fcntl(int(fd), int(cmd), arg);
}
// The command's text, and the outputs its mode fills: the stream of modes 1 and 3 (read back by
// mode 4), the write descriptors of modes 2 and 3.
int64_t psystem_(int64_t command, int64_t stream_out, int64_t out1, int64_t out2, int64_t mode) {
    enum { WAIT, READ, WRITE, BOTH, FINISH };
    const bool stream = mode == READ || mode == BOTH || (mode == FINISH && stream_out);
    const bool words = mode == WRITE || mode == BOTH;
    if (mode != FINISH && !px_str_ok(P(command))) return refuse();
    if (stream && !px_ptr_ok(P(stream_out), sizeof(FILE*))) return refuse();
    if (words && !px_ptr_ok(P(out1), sizeof(int))) return refuse();
    if (mode == BOTH && !px_ptr_ok(P(out2), sizeof(int))) return refuse();
    return psystem(S(command), reinterpret_cast<FILE**>(stream_out), static_cast<int*>(P(out1)),
                   static_cast<int*>(P(out2)), int(mode));
}
// The address is an IPv4 word for an IPv4 socket, else a text (a host or a Unix-domain path).
int64_t bind_(int64_t sock, int64_t family, int64_t address, int64_t port) {
    if (family != AF_INET && !px_str_ok(P(address))) return refuse();
    return p_bind(int(sock), int(family), address, int(port));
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

// Only the default and ignore dispositions: a handler address would run arbitrary native code. The
// signals by which the machine ends a session (SIGTERM, the hang-up) or wakes its waits (the queue's
// wake signal, by which a stop or a reclaim reaches a waiting process) keep the machine's handlers
// (EPERM): ignored, the session would outlive its end; defaulted, it would end without its log-off.
int64_t signal_(int64_t sig, int64_t h) {
    sighandler_t hd = reinterpret_cast<sighandler_t>(h);
    if (hd != SIG_DFL && hd != SIG_IGN) return refuse();
    for (int kept : {SIGTERM, SIGHUP, kWakeSignal})
        if (sig == kept) {
            errno = EPERM;
            return int64_t(SIG_ERR);
        }
    return int64_t(signal(int(sig), hd));
}

}  // namespace pxg

// ---- calls from BASIC programs -------------------------------------------------------------------

namespace {

// The rule and reach of every slot for calls from a program come from hostfn_slots.tsv (its head
// lists the rule letters). A slot without a rule is not for programs (the loader's, the log-on's and
// the level's own entries, which take native addresses of the run time): a program's call of it is
// refused.
const pxs::slot_row* find_row(const pxs::slot_row* rows, size_t n, int slot) {
    for (size_t i = 0; i < n; i++)
        if (rows[i].slot == slot) return &rows[i];
    return nullptr;
}

// The row of a host-function number for a program; null when the table sorts no such slot.
const pxs::slot_row* program_row(unsigned number) {
    const int slot = px_num_slot(number);
    switch (px_num_table(number)) {
    case PXT_SV: case PXT_SV2: case PXT_COMMON: return find_row(pxs::kSv, std::size(pxs::kSv), slot);
    case PXT_SOCKET: return find_row(pxs::kSocket, std::size(pxs::kSocket), slot);
    // Every slot answers -1 without looking at its arguments.
    case PXT_MQS: return &pxs::kMqs;
    case PXT_USER: return &pxs::kUser;
    // The client's own entries check their addresses through px_ptr_ok.
    case PXT_VQXS: return &pxs::kVqxs;
    default: return nullptr;
    }
}

// One of the machine's own semaphore sets, segments or queues.
bool machine_ipc(int64_t id) {
    if (id == gshmid || id == ashmid || id == cshmid || id == pinfo.semid || id == pinfo.msgid ||
        id == pinfo.msgidflush)
        return id >= 0;
    for (shm_desc* d = Buffers; d; d = d->next)
        if (id == d->id) return true;
    return false;
}

// A descriptor the program's own host calls opened and still hold (recorded in px_fd, the number
// still on the file it was opened on), or a standard one as the process was given it (not closed
// by a host call since).
bool own_descriptor(int64_t fd) {
    if (fd < 0 || fd > INT32_MAX) return false;
    return px_fd_held(int(fd)) || px_standard_ok(int(fd));
}

bool own_stream(int64_t f) {
    return f != int64_t(stdin) && f != int64_t(stdout) && f != int64_t(stderr) && px_stream_ok(P(f));
}

// granted: the session holds the host right (a descriptor is then any number, as it always was).
bool args_ok(const char* rule, const int64_t* a, bool granted) {
    for (int i = 0; rule[i] && i < PX_MAXARGS; i++) {
        const int64_t v = a[i];
        bool ok = true;
        switch (rule[i]) {
        case 's': ok = px_str_ok(P(v)); break;
        case 'S': ok = !v || px_str_ok(P(v)); break;
        case 'f': ok = own_stream(v); break;
        case 'w': ok = px_ptr_ok(P(v), sizeof(int32_t)); break;
        case 'W': ok = !v || px_ptr_ok(P(v), sizeof(int32_t)); break;
        case 'p': ok = !v || px_ptr_ok(P(v), PX_IP6_TEXT); break;
        case 'a': ok = px_ptr_ok(P(v), PX_ADDR_AREA); break;
        case 'b': ok = i + 1 < PX_MAXARGS && a[i + 1] >= 0 && px_ptr_ok(P(v), size_t(a[i + 1])); break;
        case 'k': ok = !machine_ipc(v); break;
        case 'd': ok = granted || own_descriptor(v); break;
        case '*': return true;
        default: break;
        }
        if (!ok) return false;
    }
    return true;
}

// A folder slot of a session without the host right: the path is taken inside the account's folder.
int64_t folder_call(unsigned number, const int64_t* a) {
    const char* path = S(a[0]);
    switch (px_num_slot(number)) {
    case 4: {  // p_creat
        const int fd = px_account_open(path, O_WRONLY | O_CREAT | O_TRUNC, int(a[1]));
        if (fd > 0) px_open(uintptr_t(fd), PXK_FD);
        return fd;
    }
    case 26: {  // p_open
        const int fd = px_account_open(path, int(a[1]), int(a[2]));
        if (fd > 0) px_open(uintptr_t(fd), PXK_FD);
        return fd;
    }
    case 14: {  // p_fopen
        FILE* f = px_account_fopen(path, S(a[1]));
        if (f) px_open(reinterpret_cast<uintptr_t>(f), PXK_STREAM);
        return int64_t(f);
    }
    case 52: return px_account_unlink(path);  // unlink
    default: return errno = EPERM, -1;
    }
}

}  // namespace

extern "C" int64_t px_call_program(unsigned number, const int64_t* args, int* err) {
    int64_t a[PX_MAXARGS] = {};
    for (int i = 0; i < px_num_argc(number); i++) a[i] = args[i];
    // A missing table or slot stays the missing function it always was.
    if (!px_present(px_tbl, number)) {
        *err = PX_ERR_NOFUNC;
        return -1;
    }
    *err = 0;
    const pxs::slot_row* row = program_row(number);
    const bool granted = px_host_granted();
    // A slot that reaches the host is refused before its arguments are looked at.
    if (row && row->args && row->r == pxs::HOST && !granted) {
        errno = EPERM;
        return -1;
    }
    px_program_call = true;
    int64_t r = -1;
    if (!row || !row->args || !args_ok(row->args, a, granted)) errno = EFAULT;
    else if (row->r == pxs::FOLDER && !granted) r = folder_call(number, a);
    else r = px_call(px_tbl, number, a, err);
    px_program_call = false;
    return r;
}
