/*
 * Launches the slave as a child process and waits for whichever of client socket and slave pipe
 * has something first. start_slave reports success only once the exec has gone through, and leaves
 * the parent holding one end of each pipe. Wait_For_Comms can then watch the reply end; a message
 * it takes from there lands in the shared qzcs_message, which the next one overwrites, so it must
 * be used before waiting again.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include "api/api.h"
#include "api/pipe.h"
#include "parent/parent.h"

extern "C" {
int readfrom = 0;
char qzcs_message[4];
}

int start_slave(const char* path, int readpipe[2], int writepipe[2], pid_t* pid) {
    *pid = -1;
    // Tells the parent whether the program could be run: closed by a successful exec.
    int status_pipe[2];
    if (pipe2(status_pipe, O_CLOEXEC) < 0) return API_E_START_SLAVE;
    pid_t child = fork();
    if (child < 0) {
        close(status_pipe[0]);
        close(status_pipe[1]);
        return API_E_START_SLAVE;
    }
    if (child == 0) {
        close(status_pipe[0]);
        close(readpipe[0]);
        close(writepipe[1]);
        char req[16], rep[16];
        snprintf(req, sizeof req, "%d", writepipe[0]);
        snprintf(rep, sizeof rep, "%d", readpipe[1]);
        char name[] = "q4api_slave";
        char zero[] = "0";
        char* argv[] = {name, req, rep, zero, nullptr};
        execv(path, argv);
        int e = errno;
        if (write(status_pipe[1], &e, sizeof e) < 0) {
        }
        _exit(API_E_START_SLAVE);
    }
    // While the parent held this end, the read below would never see end of file after a
    // successful exec.
    close(status_pipe[1]);
    int e = 0;
    ssize_t r;
    do {
        r = read(status_pipe[0], &e, sizeof e);
    } while (r < 0 && errno == EINTR);
    close(status_pipe[0]);
    if (r > 0) {
        // The program could not be run: the child has ended.
        int st;
        while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
        }
        errno = e;
        return API_E_START_SLAVE;
    }
    // These ends are closed only on success; after a failure the caller still owns all four.
    close(readpipe[1]);
    close(writepipe[0]);
    *pid = child;
    return 0;
}

int Wait_For_Comms(int sock, int pipe, int* type, int timeout) {
    if (readfrom == 3) {
        *type = 3;
        return 0;
    }
    // FD_SET on a descriptor of FD_SETSIZE or more would write outside the set.
    if (sock >= FD_SETSIZE || pipe >= FD_SETSIZE) return EBADF;
    for (;;) {
        // select overwrites the sets and may change the timeout, so both are built anew each
        // round.
        fd_set rd, ex;
        FD_ZERO(&rd);
        FD_ZERO(&ex);
        int maxfd = -1;
        if (sock >= 0) {
            FD_SET(sock, &rd);
            FD_SET(sock, &ex);
            maxfd = sock;
        }
        if (pipe >= 0) {
            FD_SET(pipe, &rd);
            if (pipe > maxfd) maxfd = pipe;
        }
        struct timeval tv = {timeout, 0};
        int n = select(maxfd + 1, &rd, nullptr, &ex, &tv);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return API_E_SLAVE_TIMEOUT;
        if (sock >= 0 && FD_ISSET(sock, &ex)) {
            struct pollfd p = {sock, POLLIN | POLLPRI | POLLRDBAND, 0};
            if (poll(&p, 1, 0) < 0) return 1;
            if (p.revents & POLLIN) {
                *type = 1;
                return 0;
            }
            if (p.revents & (POLLPRI | POLLRDBAND)) continue;
            return 1;
        }
        // When both are ready the pipe is served first; the socket stays readable for the next
        // call.
        if (pipe >= 0 && FD_ISSET(pipe, &rd)) {
            if (api_pipe_read_full(pipe, qzcs_message, 4) != 4) return API_E_SHORT_READ;
            *type = 2;
            return 0;
        }
        *type = 1;
        return 0;
    }
}
