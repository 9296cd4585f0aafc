// The guarded forms of the raw system-library slots (hostfn_guard.cpp), private to the host
// functions' tables. Each takes the caller's argument words as they come.
#pragma once
#include <cstddef>
#include <cstdint>

// True while a BASIC program's host call runs (px_call_program): the allowed regions are then the
// program's own memory only. A call of the monitor's directory runs with it false.
extern bool px_program_call;

// Bytes from p to the end of the allowed region holding p; 0 when p lies in none.
size_t px_room(const void* p);

namespace pxg {
int64_t chdir_(int64_t p);
int64_t chmod_(int64_t p, int64_t m);
int64_t chown_(int64_t p, int64_t u, int64_t g);
int64_t unlink_(int64_t p);
int64_t free_(int64_t p);
int64_t malloc_(int64_t n);
int64_t calloc_(int64_t n, int64_t m);
int64_t realloc_(int64_t p, int64_t n);
int64_t printf_(int64_t fmt, int64_t a0, int64_t a1, int64_t a2, int64_t a3, int64_t a4, int64_t a5, int64_t a6, int64_t a7, int64_t a8, int64_t a9, int64_t a10, int64_t a11, int64_t a12);
int64_t fprintf_(int64_t f, int64_t fmt, int64_t a0, int64_t a1, int64_t a2, int64_t a3, int64_t a4, int64_t a5, int64_t a6, int64_t a7, int64_t a8, int64_t a9, int64_t a10, int64_t a11, int64_t a12);
int64_t sprintf_(int64_t buf, int64_t fmt, int64_t a0, int64_t a1, int64_t a2, int64_t a3, int64_t a4, int64_t a5, int64_t a6, int64_t a7, int64_t a8, int64_t a9, int64_t a10, int64_t a11, int64_t a12);
int64_t fgetc_(int64_t f);
int64_t fputc_(int64_t c, int64_t f);
int64_t fflush_(int64_t f);
int64_t fgets_(int64_t b, int64_t n, int64_t f);
int64_t fputs_(int64_t s, int64_t f);
int64_t fread_(int64_t b, int64_t sz, int64_t n, int64_t f);
int64_t fwrite_(int64_t b, int64_t sz, int64_t n, int64_t f);
int64_t popen_(int64_t c, int64_t m);
int64_t pclose_(int64_t f);
int64_t ioctl_(int64_t fd, int64_t req, int64_t arg);
int64_t fcntl_(int64_t fd, int64_t cmd, int64_t arg);
int64_t psystem_(int64_t command, int64_t stream_out, int64_t out1, int64_t out2, int64_t mode);
int64_t bind_(int64_t sock, int64_t family, int64_t address, int64_t port);
int64_t read_(int64_t fd, int64_t b, int64_t n);
int64_t write_(int64_t fd, int64_t b, int64_t n);
int64_t shmctl_(int64_t id, int64_t cmd, int64_t b);
int64_t shmat_(int64_t id, int64_t addr, int64_t flg);
int64_t shmdt_(int64_t addr);
int64_t strcpy_(int64_t d, int64_t s);
int64_t strcat_(int64_t d, int64_t s);
int64_t strlen_(int64_t s);
int64_t wait_(int64_t st);
int64_t getenv_(int64_t n);
int64_t putenv_(int64_t s);
int64_t memcpy_(int64_t d, int64_t s, int64_t n);
int64_t memccpy_(int64_t d, int64_t s, int64_t c, int64_t n);
int64_t memchr_(int64_t s, int64_t c, int64_t n);
int64_t time_(int64_t t);
int64_t signal_(int64_t sig, int64_t h);
// The address-taking host functions, each address checked with the bytes it will touch.
int64_t rdhex_(int64_t fd, int64_t text, int64_t size);
int64_t whex_(int64_t fd, int64_t text);
int64_t memxcpy_(int64_t text, int64_t src, int64_t n);
int64_t stty_(int64_t request, int64_t buffer, int64_t device);
int64_t semop_(int64_t id, int64_t ops, int64_t count);
int64_t semctl_(int64_t id, int64_t num, int64_t cmd, int64_t arg);
int64_t recvfrom_(int64_t sock, int64_t buf, int64_t size, int64_t flags, int64_t addr, int64_t port);
int64_t getaddrinfo_(int64_t host, int64_t out);
int64_t encrypt_(int64_t params, int64_t in, int64_t out, int64_t outlen);
int64_t decrypt_(int64_t params, int64_t in, int64_t out, int64_t outlen);
}  // namespace pxg
