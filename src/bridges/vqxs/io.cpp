// VQXS I/O: whole-count reads and writes on a connection's socket (plain or TLS), the big-endian
// field primitives, and byte and UTF buffers. Above the shared pieces (util.cpp), below everything
// that speaks the protocol.
//
// A server that hangs up makes a write fail with 1003, never a SIGPIPE. The socket is
// non-blocking once connected; a transfer that would block waits on the socket with
// poll for at most vqxs_io_timeout_ms and then fails with 1002, so a silent server never makes the
// client spin or hang.
#include "bridges/vqxs/internal.h"

#include <errno.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

// Moves exact byte counts over a connection and builds big-endian fields and growable buffers on
// top. vqxs_read and vqxs_write set one deadline per call and loop, handing the raw result to
// tls_step or plain_step, which answers with bytes moved, a close, a failure or -2 for another
// try. The field functions go through these two and pass the count up, so callers compare it with
// the width of the field. Byte buffers do not touch the socket; they grow through
// ByteBuffer_ensureCapacity.
int vqxs_io_timeout_ms = 30000;

namespace {

long long now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// Waits until the socket is ready for the events or the deadline passes: 1 ready, 0 timed out
// (1002 recorded), -1 failed (1002 recorded).
int wait_socket(int fd, short events, long long deadline, const char* what) {
    for (;;) {
        // Worked out again on each turn, so an interrupted poll resumes with the time that is
        // left: 30000 ms interrupted after 10000 waits 20000 more.
        long long left = deadline - now_ms();
        if (left <= 0) {
            logErrorF(vqxs_err::IO, "%s timed out after %d ms", what, vqxs_io_timeout_ms);
            return 0;
        }
        pollfd p = {fd, events, 0};
        int n = poll(&p, 1, (int)left);
        // An error or hang-up on the socket also counts as ready; the caller's next read or write
        // then finds out what happened.
        if (n > 0) return 1;
        if (n < 0 && errno != EINTR) {
            logErrorF(vqxs_err::IO, "%s poll failed error : %d", what, errno);
            return -1;
        }
    }
}

// One TLS read or write step: bytes moved, 0 at the peer's close, -1 after a failure (recorded);
// a would-block condition waits for the socket and asks for a retry with -2.
int tls_step(vqxs_connection* c, int n, long long deadline, bool reading) {
    const char* what = reading ? "vqxs_read" : "vqxs_write";
    if (n > 0) return n;
    int e = SSL_get_error(c->ssl, n);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_NONE) {
        // TLS may have to read in order to write and the reverse, so the event follows the error
        // code and not the direction of the transfer.
        short ev = e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
        return wait_socket(c->socket, ev, deadline, what) == 1 ? -2 : -1;
    }
    if (e == SSL_ERROR_ZERO_RETURN) return 0;
    if (reading)
        logErrorF(vqxs_err::IO, "SSL read problem : %d", e);
    else
        logError(vqxs_err::IO, "SSL write problem");
    return -1;
}

// One plain read or write step, same answers as tls_step.
int plain_step(vqxs_connection* c, ssize_t n, long long deadline, bool reading) {
    if (n > 0) return (int)n;
    if (n == 0) return 0;
    if (errno == EINTR) return -2;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        short ev = reading ? POLLIN : POLLOUT;
        return wait_socket(c->socket, ev, deadline, reading ? "vqxs_read" : "vqxs_write") == 1 ? -2 : -1;
    }
    if (reading)
        logErrorF(vqxs_err::IO, "vqxs_read read failed error : %d", errno);
    else
        logErrorF(vqxs_err::PROTOCOL, "vqxs_write failed error : %d\n", errno);
    return -1;
}

}  // namespace

// Returns count or -1, never a shorter number: a close halfway is a failure, although the bytes
// before it are already in buf. One deadline serves all waits of the call, so partial reads do not
// extend it. A count of 0 returns 0 without touching the socket.
int vqxs_read(vqxs_connection* c, void* buf, int count) {
    unsigned char* p = (unsigned char*)buf;
    long long deadline = now_ms() + vqxs_io_timeout_ms;
    int got = 0;
    while (got < count) {
        int n = c->ssl ? tls_step(c, SSL_read(c->ssl, p + got, count - got), deadline, true)
                       : plain_step(c, read(c->socket, p + got, count - got), deadline, true);
        if (n == -2) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += n;
    }
    if (got < count) {
        logError(vqxs_err::IO, "vqxs_read incomplete read");
        return -1;
    }
    return got;
}

int vqxs_write(vqxs_connection* c, const void* bytes, int count) {
    const unsigned char* p = (const unsigned char*)bytes;
    long long deadline = now_ms() + vqxs_io_timeout_ms;
    int done = 0;
    while (done < count) {
        int n = c->ssl ? tls_step(c, SSL_write(c->ssl, p + done, count - done), deadline, false)
                       : plain_step(c, send(c->socket, p + done, count - done, MSG_NOSIGNAL), deadline, false);
        // After -2 neither p nor done has changed, so SSL_write is repeated with the same
        // arguments, as OpenSSL requires after a would-block result.
        if (n == -2) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += n;
    }
    if (done < count) {
        logError(vqxs_err::IO, "vqxs_write incomplete write");
        return -1;
    }
    return done;
}

// ---------------------------------------------------------------------------------------------
// Field primitives

int readByte(vqxs_connection* c, int* out) {
    unsigned char b;
    if (vqxs_read(c, &b, 1) != 1) return -1;
    *out = b;
    return 1;
}

int readBoolean(vqxs_connection* c, int* out) {
    int b;
    if (readByte(c, &b) != 1) return -1;
    *out = b != 0;
    return 1;
}

// The cast to int16_t brings in the sign: FF FF becomes -1, 01 2C becomes 300. Callers compare
// list ends and lengths as signed values.
int readShort(vqxs_connection* c, int* out) {
    unsigned char b[2];
    if (vqxs_read(c, b, 2) != 2) return -1;
    *out = (int16_t)(b[0] << 8 | b[1]);
    return 2;
}

int readInt(vqxs_connection* c, int* out) {
    unsigned char b[4];
    if (vqxs_read(c, b, 4) != 4) return -1;
    *out = (int32_t)((uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3]);
    return 4;
}

int writeByte(vqxs_connection* c, int value) {
    unsigned char b = (unsigned char)value;
    return vqxs_write(c, &b, 1);
}

int writeShort(vqxs_connection* c, int value) {
    unsigned char b[2] = {(unsigned char)(value >> 8), (unsigned char)value};
    return vqxs_write(c, b, 2);
}

int writeInt(vqxs_connection* c, int value) {
    uint32_t v = (uint32_t)value;
    unsigned char b[4] = {(unsigned char)(v >> 24), (unsigned char)(v >> 16), (unsigned char)(v >> 8),
                          (unsigned char)v};
    return vqxs_write(c, b, 4);
}

int writeUTF(vqxs_connection* c, const void* bytes, int count) {
    writeShort(c, count);
    return count > 0 ? vqxs_write(c, bytes, count) : 0;
}

// Empties the text first, so after a failure cbuffer is an empty string and not the previous
// field. Returns the length; 0 is a valid empty text, so callers test for below 0. The length can
// reach 32767, so both arrays must hold that many bytes and cbuffer one more for the final zero.
int readUTF(vqxs_connection* c, utf_buffer* u) {
    u->cbuffer[0] = 0;
    u->size = 0;
    int n;
    if (readShort(c, &n) != 2) {
        logError(vqxs_err::IO, "read size error in readUTF");
        return -1;
    }
    if (n < 0) {
        logErrorF(vqxs_err::PROTOCOL, "UTF read error, invalid length [%d].", n);
        return -1;
    }
    if (n > 0) {
        int got = vqxs_read(c, u->ubuffer, n);
        if (got != n) {
            logErrorF(vqxs_err::PROTOCOL, "UTF read error, expected length [%d], actual [%d].", n, got);
            return -1;
        }
    }
    memcpy(u->cbuffer, u->ubuffer, n);
    u->cbuffer[n] = 0;
    u->size = (int16_t)n;
    return n;
}

// Cuts text that does not fit, leaving room for the zero. size is capped separately at INT16_MAX,
// so it can be below the length of the stored text.
void assignUTFBuffer(utf_buffer* u, const char* text) {
    size_t n = strnlen(text, UTF_BUFFER_SIZE - 1);
    memcpy(u->ubuffer, text, n);
    u->ubuffer[n] = 0;
    memcpy(u->cbuffer, text, n);
    u->cbuffer[n] = 0;
    u->size = (int16_t)(n > INT16_MAX ? INT16_MAX : n);
}

// Treats c as a Latin-1 character and writes its UTF-8 form: 0xE9 gives C3 A9. out needs room for
// two bytes and gets no final zero.
int asciiToUTF(unsigned char c, unsigned char* out) {
    if (c < 0x80) {
        out[0] = c;
        return 1;
    }
    out[0] = (unsigned char)(0xC0 | c >> 6);
    out[1] = (unsigned char)(0x80 | (c & 0x3F));
    return 2;
}

// ---------------------------------------------------------------------------------------------
// Byte buffers

ByteBuffer* ByteBuffer_create() {
    ByteBuffer* b = (ByteBuffer*)calloc(1, sizeof(ByteBuffer));
    if (!b) logError(vqxs_err::NO_MEMORY, "Unable to allocate byteBuffer.");
    return b;
}

ByteBuffer* ByteBuffer_createL(int count) {
    ByteBuffer* b = ByteBuffer_create();
    if (b && ByteBuffer_ensureCapacity(b, count) != 0) {
        ByteBuffer_release(b);
        return nullptr;
    }
    return b;
}

void ByteBuffer_release(ByteBuffer* b) {
    if (!b) return;
    free(b->pBuffer);
    free(b);
}

void ByteBuffer_clear(ByteBuffer* b) { b->size = 0; }

void ByteBuffer_reset(ByteBuffer* b) {
    if (b) b->size = 0;
}

int ByteBuffer_isFull(const ByteBuffer* b) { return b->size >= b->capacity; }

// Capacity grows in whole steps past the count: a buffer that must hold n bytes gets
// (n / 4096 + 1) * 4096.
int ByteBuffer_ensureCapacity(ByteBuffer* b, int count) {
    if (count < 0) return -1;
    if (b->capacity >= count) return 0;
    // With the 4096 step a count of 4096 gives 8192, not 4096. The sum is done in 64 bits so that
    // a count near the top of int cannot wrap before the range test.
    int64_t want = ((int64_t)count / BYTE_BUFFER_STEP + 1) * BYTE_BUFFER_STEP;
    unsigned char* p = want <= INT32_MAX ? (unsigned char*)realloc(b->pBuffer, (size_t)want) : nullptr;
    if (!p) {
        // A failed realloc leaves the old block allocated, so it is freed here; the buffer ends up
        // empty but can be used again, and its old content is gone.
        free(b->pBuffer);
        b->pBuffer = nullptr;
        b->capacity = 0;
        b->size = 0;
        logError(vqxs_err::NO_MEMORY, "ensureCapacity(): buffer reallocation failed.");
        return -1;
    }
    b->pBuffer = p;
    b->capacity = (int32_t)want;
    return 0;
}

int ByteBuffer_append(ByteBuffer* b, const void* bytes, int count) {
    if (count <= 0) return 0;
    // Refuses early so that size + count fits an int and the rounded capacity does too; unlike a
    // failed realloc, this keeps the content.
    if ((int64_t)b->size + count > INT32_MAX - BYTE_BUFFER_STEP) {
        logError(vqxs_err::NO_MEMORY, "ensureCapacity(): buffer reallocation failed.");
        return -1;
    }
    // Growing may move the storage, so bytes must not point into this buffer.
    if (ByteBuffer_ensureCapacity(b, b->size + count) != 0) return -1;
    memcpy(b->pBuffer + b->size, bytes, count);
    b->size += count;
    return 0;
}

int ByteBuffer_appendC(ByteBuffer* b, unsigned char c) { return ByteBuffer_append(b, &c, 1); }

int ByteBuffer_assign(ByteBuffer* b, const void* bytes, int count) {
    b->size = 0;
    return ByteBuffer_append(b, bytes, count);
}

