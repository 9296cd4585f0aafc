// Pipe I/O between the slave and its parent: reads and writes that go on when interrupted, whole
// transfers, the idle wait for the next request and the read of a command's input from the client,
// all of which a request to end (SIGTERM) ends once the process keeps it in view.
#include "api/pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "api/api.h"

namespace {

// The request to end that a read or write which would block keeps in view (null: none, the
// transfer waits as long as it takes).
int (*g_end_asked)(void) = nullptr;

// SIGTERM held back while a wait looks at the end flag, and let in only while it sleeps: *old is
// the mask to restore, *open_mask the one to sleep with.
void hold_sigterm(sigset_t* old, sigset_t* open_mask) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, old);
    *open_mask = *old;
    sigdelset(open_mask, SIGTERM);
}

// Waits until fd is ready for `events` (POLLIN or POLLOUT): 1 when it is (or has failed or hung up,
// which the transfer then reports), 0 when the process was asked to end and fd is not ready now.
// SIGTERM is let in only while the wait sleeps, so a request to end that comes at any moment ends it.
int ready_or_ended(int fd, short events) {
    // A descriptor poll would pass over is no wait: the transfer itself fails on it.
    if (fd < 0) return 1;
    // Most of the time the pipe is ready: one look, without the mask changes of a wait.
    struct pollfd now = {fd, events, 0};
    if (poll(&now, 1, 0) > 0) return 1;
    sigset_t old, open_mask;
    hold_sigterm(&old, &open_mask);
    int rc;
    for (;;) {
        static const struct timespec kNow = {0, 0};
        struct pollfd p = {fd, events, 0};
        const int n = ppoll(&p, 1, g_end_asked() ? &kNow : nullptr, &open_mask);
        if (n < 0 && errno == EINTR) continue;
        rc = n != 0;
        break;
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return rc;
}

// Whether a transfer that may not wait failed only because it would have had to (or because the
// descriptor cannot say so): the wait below then decides.
bool would_wait(int err) { return err == EAGAIN || err == EOPNOTSUPP || err == EINVAL; }

// One transfer of the bytes that fd gives or takes now, never waiting: the count, 0 at end of file,
// or -1 (would_wait(errno) when it would have had to wait).
ssize_t transfer_now(int fd, const struct iovec* v, int nv, bool reading) {
    for (;;) {
        const ssize_t r = reading ? preadv2(fd, v, nv, -1, RWF_NOWAIT) : pwritev2(fd, v, nv, -1, RWF_NOWAIT);
        if (r >= 0 || errno != EINTR) return r;
    }
}

// One transfer that keeps the end request in view. Most of the time the pipe has the input (or the
// room) already: one transfer that may not wait moves it. Otherwise it waits for fd to be ready,
// then moves at most PIPE_BUF bytes, which a pipe with room (or with input) takes (or gives)
// without blocking.
ssize_t transfer_in_view(int fd, void* rbuf, const void* wbuf, size_t n) {
    const struct iovec v = {rbuf ? rbuf : const_cast<void*>(wbuf), n};
    const ssize_t now = transfer_now(fd, &v, 1, rbuf != nullptr);
    if (now >= 0 || !would_wait(errno)) return now;
    for (;;) {
        if (!ready_or_ended(fd, rbuf ? POLLIN : POLLOUT)) {
            errno = ECANCELED;
            return -1;
        }
        const size_t k = wbuf && n > PIPE_BUF ? PIPE_BUF : n;
        const ssize_t r = rbuf ? read(fd, rbuf, k) : write(fd, wbuf, k);
        if (r >= 0 || errno != EINTR) return r;
    }
}

// The descriptor an idle read sleeps on (-1: none), for the SIGTERM handler below; and the
// handler it runs first.
volatile sig_atomic_t g_idle_fd = -1;
struct sigaction g_term_before;

// A request to end that comes between the idle read's look and its sleep would find the read
// asleep: its descriptor is turned onto /dev/null, whose end the read then finds at once.
void end_idle_read(int sig, siginfo_t* info, void* uc) {
    if (g_term_before.sa_flags & SA_SIGINFO) {
        if (g_term_before.sa_sigaction) g_term_before.sa_sigaction(sig, info, uc);
    } else if (g_term_before.sa_handler != SIG_IGN && g_term_before.sa_handler != SIG_DFL) {
        g_term_before.sa_handler(sig);
    } else if (g_term_before.sa_handler == SIG_DFL) {
        // No handler before this one: the signal ends the process as it would have (once this
        // handler returns, the signal being held until then).
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        sigaction(sig, &dfl, nullptr);
        raise(sig);
    }
    const int fd = g_idle_fd;
    if (fd < 0) return;
    const int saved = errno;
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, fd);
        close(null);
    }
    errno = saved;
}

}  // namespace

void api_pipe_idle_read_ends_on_term(void) {
    static bool installed = false;
    if (installed || sigaction(SIGTERM, nullptr, &g_term_before) != 0) return;
    struct sigaction a = g_term_before;
    a.sa_sigaction = end_idle_read;
    a.sa_flags = (g_term_before.sa_flags | SA_SIGINFO) & ~SA_RESETHAND;
    installed = sigaction(SIGTERM, &a, nullptr) == 0;
}

void api_pipe_keep_end_in_view(int (*ended)(void)) { g_end_asked = ended; }

int api_pipe_read(int fd, void* buf, int n) {
    if (g_end_asked) return (int)transfer_in_view(fd, buf, nullptr, (size_t)n);
    ssize_t r = -1;
    for (int tries = 0; tries < 10; tries++) {
        r = read(fd, buf, (size_t)n);
        if (r >= 0 || errno != EINTR) break;
    }
    return (int)r;
}

int api_pipe_write(int fd, const void* buf, int n) {
    if (g_end_asked) return (int)transfer_in_view(fd, nullptr, buf, (size_t)n);
    ssize_t r = -1;
    for (int tries = 0; tries < 10; tries++) {
        r = write(fd, buf, (size_t)n);
        if (r >= 0 || errno != EINTR) break;
    }
    return (int)r;
}

int api_pipe_read_full(int fd, void* buf, int n) {
    char* p = (char*)buf;
    int got = 0;
    while (got < n) {
        int r = api_pipe_read(fd, p + got, n - got);
        if (r <= 0) break;
        got += r;
    }
    return got;
}

int api_pipe_write_full(int fd, const void* buf, int n) {
    const char* p = (const char*)buf;
    int put = 0;
    while (put < n) {
        int r = api_pipe_write(fd, p + put, n - put);
        if (r <= 0) break;
        put += r;
    }
    return put;
}

int api_pipe_write2(int fd, const void* a, int na, const void* b, int nb) {
    struct iovec iov[2];
    iov[0].iov_base = (void*)a;
    iov[0].iov_len = (size_t)na;
    iov[1].iov_base = (void*)b;
    iov[1].iov_len = (size_t)nb;
    // With the end in view, the packet goes in one transfer that may not wait, as much of it as the
    // pipe takes now; what is left (all of it when the pipe is full) goes piece by piece below,
    // each piece waiting with the end in view.
    ssize_t r = 0;
    if (g_end_asked) {
        r = transfer_now(fd, iov, 2, false);
        if (r < 0 && would_wait(errno)) r = 0;
    } else {
        do {
            r = writev(fd, iov, 2);
        } while (r < 0 && errno == EINTR);
    }
    if (r < 0) return -1;
    if (r == (ssize_t)na + nb) return 0;
    // A short write (a large packet on a pipe): send what is left piece by piece.
    if (r < na) {
        if (api_pipe_write_full(fd, (const char*)a + r, na - (int)r) != na - (int)r) return -1;
        r = 0;
    } else {
        r -= na;
    }
    return api_pipe_write_full(fd, (const char*)b + r, nb - (int)r) == nb - (int)r ? 0 : -1;
}

int api_pipe_read_idle(int fd, void* buf, int n, int (*ended)(void)) {
    // One system call a request for the wait and the head together: no poll, no mask changes, no
    // timer. SIGTERM interrupts the read (its handler does not restart calls); the handler above
    // covers the moment between the look and the read.
    ssize_t r;
    for (;;) {
        g_idle_fd = fd;
        if (ended && ended()) {
            g_idle_fd = -1;
            return -1;
        }
        r = read(fd, buf, size_t(n));
        g_idle_fd = -1;
        if (r >= 0 || errno != EINTR) break;
    }
    if (r <= 0) return 0;
    if (r == n) return n;
    return int(r) + api_pipe_read_full(fd, (char*)buf + r, n - int(r));
}

int api_pipe_read_waiting(int fd, void* buf, int room, int timeout_ms, int (*ended)(void)) {
    sigset_t old, open_mask;
    hold_sigterm(&old, &open_mask);
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += timeout_ms / 1000;
    until.tv_nsec += long(timeout_ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) until.tv_sec++, until.tv_nsec -= 1000000000L;
    int rc;
    for (;;) {
        if (ended && ended()) {
            rc = -2;
            break;
        }
        struct timespec left, *limit = nullptr;
        if (timeout_ms >= 0) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            left.tv_sec = until.tv_sec - now.tv_sec;
            left.tv_nsec = until.tv_nsec - now.tv_nsec;
            if (left.tv_nsec < 0) left.tv_sec--, left.tv_nsec += 1000000000L;
            if (left.tv_sec < 0) {
                rc = -1;
                break;
            }
            limit = &left;
        }
        struct pollfd p = {fd, POLLIN, 0};
        const int n = ppoll(&p, 1, limit, &open_mask);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) continue;   // the time is looked at again above
        const ssize_t r = n > 0 ? read(fd, buf, size_t(room)) : -1;
        if (r < 0 && errno == EINTR) continue;
        rc = r > 0 ? int(r) : 0;
        break;
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return rc;
}

void api_pipe_discard_input(int fd) {
    char buf[4096];
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return;
        const ssize_t r = read(fd, buf, sizeof buf);
        if (r <= 0 && !(r < 0 && errno == EINTR)) return;
    }
}

int api_pipe_hung_up(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

int create_api_pipe(int fds[2]) {
    if (pipe(fds) < 0) return API_E_PIPE;
    return 0;
}

void close_api_pipe(int fd) {
    if (fd >= 0) close(fd);
}
