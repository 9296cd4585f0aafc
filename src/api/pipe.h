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

// api_pipe_read_full for a descriptor that the idle wait has just found ready: its first read goes
// without the look of a transfer that keeps the end in view (the input, or the end of it, is there).
int api_pipe_read_full_ready(int fd, void* buf, int n);

// Writes two pieces in one go (a length word and a packet): 0 when all bytes went out, else -1.
int api_pipe_write2(int fd, const void* a, int na, const void* b, int nb);

// The idle wait for the next request on fd: 1 when fd has input (or has ended or failed, which the
// next read reports), 0 when ended() says the process was asked to end. A request to end (SIGTERM)
// ends the sleep at once; one that comes just before the sleep begins is seen within half a second,
// and one that came before the wait began is seen by ended() at once.
int api_pipe_wait_input(int fd, int (*ended)(void));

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
