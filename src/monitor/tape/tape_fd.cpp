// The file-tape (type 0) and stream-tape (type 2) drivers: a disk file, a floppy device or a stream
// that cannot seek behaves as a tape of 512-byte blocks. A record of n bytes (1 to 512) fills one block,
// right-aligned after 512 - n zero bytes; a volume label is 80 bytes after 12 zero bytes; a file mark
// is a block beginning "EOF" and a segment mark.
//
// Contract: every outcome is in the unit's status bits and error word (the errno of the failed call);
// nothing aborts. Records longer than 512 bytes are refused (they would overlap the next block).
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include "monitor/blocks.h"
#include "monitor/regs.h"
#include "monitor/tape/tape.h"
#include "q4/mpcb.h"
#include "q4/sdata.h"

namespace tape {

namespace {

constexpr char kMarkText[4] = {'E', 'O', 'F', char(mk::SM)};
constexpr int kMarkZeroEnd = 500;             // a mark's zero bytes run through byte 499

uint8_t* block_at(tape_cb* t, int off) { return t->buf + off; }

}  // namespace

int round_block(int n) { return n <= 0 ? kBlock : (n + kBlock - 1) / kBlock * kBlock; }
bool at_capacity(const tape_cb* t) { return ws(t->capacity) && ws(t->blocks) >= ws(t->capacity); }
void count_block(tape_cb* t, int d) { set_ws(t->blocks, ws(t->blocks) + uint32_t(d)); }
void keep_errno(tape_cb* t) { t->err = uint16_t(errno); }

namespace {

// A stream's reader holds no writer's end of its FIFO and reads without blocking: it waits here until
// there is something to read or its writer has come and gone (a FIFO's hang-up is told only once a
// writer had it open), so the end of a writer, finished or killed, is the end of the data and never a
// read that waits for ever. False when the wait itself failed (errno set).
bool stream_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do r = poll(&p, 1, -1); while (r < 0 && errno == EINTR);
    return r > 0;
}

}  // namespace

// A refill of the read buffer: up to `chunk` bytes, completing a block that a stream delivered in
// part; bytes read (a trailing part of a block is dropped), 0 at the end, -1 on failure.
int refill(tape_cb* t, int chunk) {
    const bool stream = t->type == T_STREAM;
    int got = 0;
    for (;;) {
        if (stream && !stream_readable(t->fd)) return got >= kBlock ? got / kBlock * kBlock : -1;
        ssize_t r = read(t->fd, t->buf + got, size_t(chunk - got));
        if (r < 0 && (errno == EINTR || (stream && errno == EAGAIN))) continue;
        if (r < 0) return got >= kBlock ? got / kBlock * kBlock : -1;
        got += int(r);
        if (r == 0 || got % kBlock == 0) break;
    }
    return got / kBlock * kBlock;
}

namespace {

int open_unit(tape_cb* t, bool may_block, bool stream_writer);
bool writes_only(const tape_cb* t);

// Writes the buffered blocks; the step's outcome in the status bits (false on any failure).
bool write_out(tape_cb* t) {
    const int want = t->nbuf * kBlock;
    if (!want) return true;
    ssize_t r;
    do r = write(t->fd, t->buf, size_t(want)); while (r < 0 && errno == EINTR);
    t->nbuf = 0;
    t->bufoff = 0;
    if (r < 0) {
        keep_errno(t);
        close_unit(t);
        t->status |= (t->err == ENXIO || t->err == EPIPE) ? S_WPROT : S_DEVERR;
        return false;
    }
    if (r == 0) t->status |= S_EOV;
    else if (r < want) t->status |= S_XFER;
    return r == want;
}

// Opens a closed or write-protected unit for writing; false when the operation is over.
bool open_for_write(op_ctx& c) {
    tape_cb* t = c.t;
    const bool stream = t->type == T_STREAM;
    if (t->fd > 0 && !(t->status & S_WPROT) && (!stream || writes_only(t))) return true;
    close_unit(t);
    if ((stream ? open_unit(t, true, true) : fd_open(t)) < 0) return false;
    if (t->status & S_WPROT) {
        t->status |= S_DONE;
        return false;
    }
    return true;
}

}  // namespace

void end_of_data(tape_cb* t) {
    if (t->type == T_COMP) fc_close(t);
    else close_unit(t);
    t->nbuf = 0;
    t->status |= S_EOV;
}

// The next block of the read buffer, refilled when empty; null at the end or on failure (status set).
uint8_t* next_block(tape_cb* t, int chunk) {
    if (!t->nbuf) {
        int r = refill(t, chunk);
        if (r < 0) {
            keep_errno(t);
            t->status |= S_DEVERR;
            return nullptr;
        }
        if (r == 0) {
            end_of_data(t);
            return nullptr;
        }
        t->nbuf = uint8_t(r / kBlock);
        t->bufoff = 0;
    }
    uint8_t* b = block_at(t, t->bufoff);
    t->bufoff = uint16_t(t->bufoff + kBlock);
    t->nbuf--;
    count_block(t, 1);
    return b;
}

sigset_t hold_signals() {
    sigset_t s, old;
    sigemptyset(&s);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGWINCH}) sigaddset(&s, sig);
    sigprocmask(SIG_BLOCK, &s, &old);
    return old;
}
void release_signals(const sigset_t& old) { sigprocmask(SIG_SETMASK, &old, nullptr); }

namespace {

// ---- operations of both kinds

// A stream is written only while another process reads it. Opened for reading and writing, its FIFO
// would never refuse: the records would wait in the pipe that this process itself holds open, and
// be lost when the unit closes. Opened for writing without waiting, the open fails (ENXIO) while no
// process reads it; the descriptor then waits for a slow reader as any pipe does.
int open_stream_writer(const char* name) {
    const int fd = open(name, O_WRONLY | O_NONBLOCK);
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// A stream is read through a descriptor that is no writer of it: one that also wrote would keep the
// FIFO open for writing, and a reader whose writer has gone would wait for ever for more. Opened
// without waiting for a writer (stream_readable waits for one as it reads).
int open_stream_reader(const char* name) { return open(name, O_RDONLY | O_NONBLOCK); }

// Whether the unit's descriptor is a stream's writer, which cannot be read from.
bool writes_only(const tape_cb* t) { return t->fd > 0 && (fcntl(t->fd, F_GETFL) & O_ACCMODE) == O_WRONLY; }

int open_unit(tape_cb* t, bool may_block, bool stream_writer) {
    if (t->owner && !owned_by_me(t) && owner_alive(t)) return -1;
    const int nb = (t->type == T_FILE && !may_block) ? O_NONBLOCK : 0;
    int fd = stream_writer                ? open_stream_writer(t->name)
             : t->type == T_STREAM        ? open_stream_reader(t->name)
                                          : open(t->name, O_RDWR | (nb && !ws(t->capacity) ? nb : 0));
    if (fd < 0) {
        keep_errno(t);
        t->status |= S_DEVERR | S_DONE;
        if (stream_writer || t->type == T_STREAM) return -1;
        fd = open(t->name, O_RDONLY | nb);
        if (fd < 0) return -1;
        t->status = uint8_t((t->status & ~S_DEVERR) | S_WPROT);
    } else {
        t->status &= uint8_t(~S_WPROT);
    }
    t->fd = fd;
    t->status |= S_LOAD;
    set_ws(t->blocks, 0);
    t->nbuf = 0;
    t->bufoff = 0;
    t->owner = gmpcb.pib;
    if (!t->buf && !tp_getbuf(t)) {
        close_unit(t);
        return -1;
    }
    return 0;
}

// The status byte as the last operation left it: an operation that did not run (a closed unit that
// it does not open) leaves 0x01 clear.
void fd_stat(op_ctx& c, int) {
    tape_cb* t = c.t;
    c.rq->status = t->status;
    if (t->fd <= 0) c.rq->status |= uint8_t(S_DONE | (fd_open(t) < 0 ? S_DEVERR : 0));
    t->status &= S_WPROT;
}

uint8_t* file_next(tape_cb* t) { return next_block(t, kReadChunk); }

void fd_read(op_ctx& c, int op) {
    if (c.t->type == T_STREAM && writes_only(c.t)) {
        close_unit(c.t);
        fd_open(c.t);
    }
    if (c.t->fd <= 0) return;
    c.t->lastop = uint8_t(op);
    read_record(c, file_next);
}

void fd_writ(op_ctx& c, int op) {
    tape_cb* t = c.t;
    if (!open_for_write(c)) return;
    t->lastop = uint8_t(op);
    if (!put_record(c)) {
        t->status |= S_XFER | S_DONE;
        return;
    }
    t->nbuf++;
    count_block(t, 1);
    // A stream's record goes out at once: a reader that is gone is then told by this WRITET, not by
    // a later statement after the records before it were answered as written.
    if (at_capacity(t) || t->nbuf >= kWriteBlocks || t->type == T_STREAM) write_out(t);
    if (at_capacity(t)) t->status |= S_EOV;
    t->status |= S_DONE;
}

// Writes one file-mark block and counts it; false when the unit was closed.
bool write_mark(tape_cb* t) {
    uint8_t mark[kBlock];
    make_mark(mark);
    ssize_t r;
    do r = write(t->fd, mark, kBlock); while (r < 0 && errno == EINTR);
    if (r < 0) {
        keep_errno(t);
        t->status |= S_DEVERR;
        return false;
    }
    count_block(t, 1);
    if (r == 0 || at_capacity(t)) {
        end_of_data(t);
        return false;
    }
    return true;
}

void fd_weof(op_ctx& c, int op) {
    tape_cb* t = c.t;
    if (!open_for_write(c)) return;
    t->lastop = uint8_t(op);
    if (write_out(t) && t->fd > 0) write_mark(t);
    t->status |= S_DONE;
}

void fd_fwdf(op_ctx& c, int op) {
    tape_cb* t = c.t;
    if (t->fd <= 0) return;
    t->lastop = uint8_t(op);
    if (c.rq->len % kBlock) t->status &= uint8_t(~S_LOAD);
    skip_file(t, file_next);
}

void fd_fwdr(op_ctx& c, int op) {
    tape_cb* t = c.t;
    if (t->fd <= 0) return;
    t->lastop = uint8_t(op);
    t->nbuf = 0;
    t->bufoff = 0;
    int m = round_block(c.rq->len);
    if (m > buf_blocks(t) * kBlock) m = buf_blocks(t) * kBlock;
    ssize_t r = -1;
    if (lseek(t->fd, off_t(ws(t->blocks)) * kBlock, SEEK_SET) >= 0) r = read(t->fd, t->buf, size_t(m));
    record_skipped(t, r);
}

void fd_bckf(op_ctx& c, int op) {
    tape_cb* t = c.t;
    if (t->fd <= 0) return;
    t->lastop = uint8_t(op);
    t->nbuf = 0;
    t->bufoff = 0;
    const off_t m = round_block(c.rq->len);
    bool ok = lseek(t->fd, off_t(ws(t->blocks)) * kBlock, SEEK_SET) >= 0 && lseek(t->fd, -m, SEEK_CUR) >= 0;
    uint8_t blk[kBlock];
    while (ok) {
        count_block(t, -1);
        ok = read(t->fd, blk, kBlock) == kBlock;
        if (ok && is_mark(blk)) break;
        ok = ok && lseek(t->fd, -2 * m, SEEK_CUR) >= 0;
    }
    off_t pos = ok ? lseek(t->fd, -m, SEEK_CUR) : -1;
    if (pos < 0) {
        keep_errno(t);
        t->status |= S_DEVERR;
    } else {
        t->status |= S_MARK;
        if (pos == 0) t->status |= S_LOAD;
    }
    t->status |= S_DONE;
}

void at_load_point(tape_cb* t) {
    t->status = uint8_t((t->status | S_LOAD) & ~S_MARK);
    set_ws(t->blocks, 0);
}

// Steps back over the last block taken from, or put into, the buffer; false when none is there.
bool back_in_buffer(tape_cb* t, int m) {
    if (t->lastop <= OP_READ && t->bufoff >= m) {
        t->nbuf++;
        t->bufoff = uint16_t(t->bufoff - m);
        return true;
    }
    if (t->lastop == OP_WRITE && t->nbuf) {
        t->nbuf--;
        return true;
    }
    return false;
}

void fd_bckr(op_ctx& c, int op) {
    tape_cb* t = c.t;
    if (t->fd <= 0) return;
    const int m = round_block(c.rq->len);
    if (!ws(t->blocks)) {
        at_load_point(t);
    } else if (back_in_buffer(t, m)) {
        count_block(t, -1);
    } else {
        off_t pos = lseek(t->fd, -off_t(m), SEEK_CUR);
        if (pos < 0) {
            keep_errno(t);
            if (t->err == EINVAL) at_load_point(t);
            else if (t->err != ESPIPE) t->status |= S_DEVERR;
        } else if (pos == 0) {
            at_load_point(t);
        } else {
            count_block(t, -1);
        }
    }
    t->status |= S_DONE;
    t->lastop = uint8_t(op);
}

void fd_rew(op_ctx& c, int op) {
    tape_cb* t = c.t;
    if (t->fd > 0) {
        if (t->lastop == OP_WRITE) write_out(t);
        t->lastop = uint8_t(op);
        close_unit(t);
    }
    int e = 0;
    if (fd_open(t) < 0 || lseek(t->fd, 0, SEEK_SET) < 0) e = errno;
    set_ws(t->blocks, 0);
    t->nbuf = 0;
    t->bufoff = 0;
    if (e) {
        t->err = uint16_t(e);
        if (e != EINVAL && e != ESPIPE) t->status |= S_DEVERR;
    }
    t->status = uint8_t((t->status | S_DONE | S_LOAD) & ~(S_MARK | S_WPROT));
}

void fd_unld(op_ctx& c, int op) {
    tape_cb* t = c.t;
    if (t->fd <= 0) return;
    t->lastop = uint8_t(op);
    close_unit(t);
    t->status = uint8_t((t->status & ~S_DONE) | S_LOAD);
    t->nbuf = 0;
    t->bufoff = 0;
}

}  // namespace

void det(op_ctx& c, int) { tp_det(c); }

// ---- the stream tape's own operations

void com_bckr(op_ctx& c, int op) {
    tape_cb* t = c.t;
    const int m = round_block(c.rq->len);
    if (ws(t->blocks) && t->lastop <= OP_READ && t->bufoff >= m) {
        t->nbuf++;
        t->bufoff = uint16_t(t->bufoff - m);
        count_block(t, -1);
    } else {
        t->status = uint8_t((t->status | S_LOAD) & ~S_MARK);
    }
    t->status |= S_DONE;
    t->lastop = uint8_t(op);
}

namespace {

void com_rew(op_ctx& c, int op) {
    tape_cb* t = c.t;
    if (t->fd > 0 && t->lastop == OP_WRITE) write_out(t);
    t->lastop = uint8_t(op);
    t->nbuf = 0;
    t->bufoff = 0;
    t->status = uint8_t((t->status | S_DONE | S_LOAD) & ~(S_MARK | S_WPROT));
}

void com_weof(op_ctx& c, int op) {
    tape_cb* t = c.t;
    if (!open_for_write(c)) return;
    if (t->lastop != OP_WEOF) {
        t->lastop = uint8_t(op);
        write_out(t);
        if (t->fd > 0) write_mark(t);
    }
    t->status |= S_DONE;
}

}  // namespace

int fd_open(tape_cb* t) { return open_unit(t, t->type != T_FILE, false); }

void record_skipped(tape_cb* t, ssize_t r) {
    if (r < 0) {
        keep_errno(t);
        t->status |= S_DEVERR;
    } else if (r == 0) {
        end_of_data(t);
    } else {
        count_block(t, 1);
        t->status &= uint8_t(~S_LOAD);
        if (at_capacity(t)) end_of_data(t);
        else if (is_mark(t->buf)) t->status |= S_MARK;
    }
    t->status |= S_DONE;
}

void read_record(op_ctx& c, block_source next) {
    tape_cb* t = c.t;
    int n, lead;
    record_len(c, &n, &lead);
    if (n > kBlock || n < 1) {
        t->status |= S_XFER | S_DONE;
        return;
    }
    uint8_t* b = next(t);
    if (b && at_capacity(t)) end_of_data(t);
    else if (b && is_mark(b)) t->status |= S_MARK;
    else if (b && !take_record(c, b)) t->status |= S_XFER;
    t->status |= S_DONE;
}

void skip_file(tape_cb* t, block_source next) {
    for (;;) {
        uint8_t* b = next(t);
        if (!b) break;
        if (is_mark(b)) {
            t->status |= S_MARK;
            break;
        }
        if (at_capacity(t)) {
            end_of_data(t);
            break;
        }
    }
    t->status |= S_DONE;
}

void drop_buffer(tape_cb* t) {
    t->nbuf = 0;
    t->bufoff = 0;
}

void record_len(const op_ctx& c, int* n, int* lead) {
    const uint64_t page = ~uint64_t(0xFFF);
    if ((uint64_t(c.data + 1) & page) == (uint64_t(c.rq) & page)) {
        *n = kLabelLen;
        *lead = kLabelLead;
    } else {
        *n = c.rq->len;
        *lead = kBlock - *n;
    }
}

bool is_mark(const uint8_t* b) { return std::memcmp(b, kMarkText, sizeof kMarkText) == 0; }

void make_mark(uint8_t* b) {
    std::memset(b, 0, kBlock);
    std::memcpy(b, kMarkText, sizeof kMarkText);
    static_assert(kMarkZeroEnd <= kBlock);
}

bool put_record(op_ctx& c) {
    int n, lead;
    record_len(c, &n, &lead);
    if (n < 1 || n > kBlock || c.t->nbuf >= buf_blocks(c.t)) return false;
    uint8_t* b = block_at(c.t, c.t->nbuf * kBlock);
    std::memset(b, 0, kBlock);
    return mon::vtm_copy(uint16_t(n), b + lead - 1, c.data) == 0;
}

bool take_record(op_ctx& c, const uint8_t* b) {
    int n, lead;
    record_len(c, &n, &lead);
    return mon::mtv_copy(uint16_t(n), const_cast<uint8_t*>(b) + lead - 1, c.data) == 0;
}

const op_fn file_ops[16] = {
    fd_stat, held<fd_read>, held<fd_writ>, held<fd_fwdf>, fd_fwdr, fd_bckf, fd_bckr, fd_rew,
    fd_unld, nullptr, held<fd_weof>, nullptr, nullptr, nullptr, det, fd_init,
};
const op_fn stream_ops[16] = {
    fd_stat, held<fd_read>, held<fd_writ>, held<fd_fwdf>, fd_fwdr, nullptr, com_bckr, com_rew,
    fd_unld, nullptr, held<com_weof>, nullptr, nullptr, nullptr, det, fd_init,
};

}  // namespace tape
