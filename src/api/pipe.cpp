// Pipe I/O between the slave and its parent: reads and writes that go on when interrupted, whole
// transfers, and the idle wait for the next request, which a request to end (SIGTERM) ends.
#include "api/pipe.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/uio.h>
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

int api_pipe_wait_input(int fd, int (*ended)(void)) {
    sigset_t term, old, open_mask;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, &old);
    open_mask = old;
    sigdelset(&open_mask, SIGTERM);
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

int create_api_pipe(int fds[2]) {
    if (pipe(fds) < 0) return API_E_PIPE;
    return 0;
}

void close_api_pipe(int fd) {
    if (fd >= 0) close(fd);
}
