// Pipe I/O between the slave and its parent: reads and writes that go on when interrupted, whole
// transfers, the idle wait for the next request and the read of a command's input from the client,
// both of which a request to end (SIGTERM) ends.
#include "api/pipe.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "api/api.h"

int api_pipe_read(int fd, void* buf, int n) {
    ssize_t r = -1;
    for (int tries = 0; tries < 10; tries++) {
        r = read(fd, buf, (size_t)n);
        if (r >= 0 || errno != EINTR) break;
    }
    return (int)r;
}

int api_pipe_write(int fd, const void* buf, int n) {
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
    ssize_t r;
    do {
        r = writev(fd, iov, 2);
    } while (r < 0 && errno == EINTR);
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

// SIGTERM held back while a wait looks at the end flag, and let in only while it sleeps: *old is
// the mask to restore, *open_mask the one to sleep with.
static void hold_sigterm(sigset_t* old, sigset_t* open_mask) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, old);
    *open_mask = *old;
    sigdelset(open_mask, SIGTERM);
}

int api_pipe_wait_input(int fd, int (*ended)(void)) {
    sigset_t old, open_mask;
    hold_sigterm(&old, &open_mask);
    int rc = 1;
    for (;;) {
        if (ended && ended()) {
            rc = 0;
            break;
        }
        struct pollfd p = {fd, POLLIN, 0};
        const int n = ppoll(&p, 1, nullptr, &open_mask);
        if (n > 0 || (n < 0 && errno != EINTR)) break;
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return rc;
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
