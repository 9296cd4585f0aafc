// Pipe I/O between the slave and its parent.
#pragma once
#include <stddef.h>

// Makes every read and write below that would block keep the request to end in view: while fd is
// not ready and ended() says the process was asked to end (SIGTERM), the transfer fails (-1, errno
// ECANCELED) instead of waiting. The slave sets it once; without it (null) transfers wait as long
// as the other end takes.
void api_pipe_keep_end_in_view(int (*ended)(void));

// One read or write of up to n bytes, repeated while interrupted (at most 10 calls in all, or for as
// long as no end was asked when the end is in view). Returns the count (short counts as they come),
// 0 at end of file, -1 on failure.
int api_pipe_read(int fd, void* buf, int n);
int api_pipe_write(int fd, const void* buf, int n);

// Fixed-size transfers: repeat until n bytes have moved. Return n, or the count moved so far when
// the pipe reached end of file or failed (compare with n).
int api_pipe_read_full(int fd, void* buf, int n);
int api_pipe_write_full(int fd, const void* buf, int n);

// Writes two pieces in one go (a length word and a packet): 0 when all bytes went out, else -1.
int api_pipe_write2(int fd, const void* a, int na, const void* b, int nb);

// The idle wait for the next request on fd and the read of its first n bytes, in one: a plain read
// that sleeps until the request comes. n when they came, the count read when fd ended or failed
// first (compare with n), -1 when ended() says the process was asked to end. A request to end that
// came before the wait is seen by ended() at once; one that comes while the read sleeps interrupts
// it; one that comes between the look and the sleep makes the read find the end of the input, once
// api_pipe_idle_read_ends_on_term has been called (else it is seen at the next request or end).
int api_pipe_read_idle(int fd, void* buf, int n, int (*ended)(void));

// Makes SIGTERM end the idle read whenever it comes: the handler in place when this is called runs
// first, as before, then an idle read in progress is turned onto the end of its input (its
// descriptor then reads /dev/null: the process is ending). Called once the process's own handlers
// are in place; a handler installed later for SIGTERM replaces this one.
void api_pipe_idle_read_ends_on_term(void);

// A read of at most room bytes from fd that waits at most timeout_ms (-1: no limit), as the idle wait
// does: SIGTERM let in only while it sleeps, ended() looked at before each sleep. The bytes read
// (> 0), 0 at the end of the input (the writer closed fd, or it failed), -1 when the time ran out, -2
// when ended() says the process was asked to end.
int api_pipe_read_waiting(int fd, void* buf, int room, int timeout_ms, int (*ended)(void));

// Reads and drops whatever input waits on fd now, without waiting for more: what a command or a
// subroutine left of the client's input for it, which must not be taken for the next request.
void api_pipe_discard_input(int fd);

// Whether the writer of fd has gone (the pipe hung up), whatever it left unread.
int api_pipe_hung_up(int fd);

// Creates a pipe into fds: 0, or 39200 when it cannot be created. close_api_pipe closes one end.
int create_api_pipe(int fds[2]);
void close_api_pipe(int fd);
