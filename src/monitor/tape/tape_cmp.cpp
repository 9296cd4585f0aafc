// The compressed multi-volume tape driver (type 7): each volume is one gzip file, written through a
// pipe into a compression process and read through a pipe from a decompression process. Volume 0 is
// the unit's name, volume v > 0 the name followed by "-v". A volume after the first begins with a
// begin label and a volume followed by another ends with an end label (512 bytes: "BOV" or "EOV", a
// segment mark, four digits of the volume number, a segment mark, zero bytes).
//
// Contract: the compression program is run from a fixed path with an argument vector, never through a
// shell, and the volume file is opened here, so no name reaches a command line. Write failures set
// the unit's failure flag (code 16), reported by the next status operation; read failures set 0x08.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include "monitor/blocks.h"
#include "monitor/tape/tape.h"
#include "q4/einfo.h"
#include "q4/mpcb.h"
#include "q4/sdata.h"

namespace tape {

namespace {

constexpr const char* kGzip = "/bin/gzip";
constexpr int kVolFileMode = 0660;
constexpr int kLabelDigitsAt = 4;
constexpr int kChildFailed = 127;
constexpr size_t kNameRoom = 96;

const tape_entry* config_of(const tape_cb* t) {
    const tape_entry* tt = reinterpret_cast<const tape_entry*>(mon::mcb()->tape_table);
    return tt && t->unit < nunits() ? tt + t->unit : nullptr;
}

void volume_name(const tape_cb* t, char* out) {
    const uint32_t v = ws(t->volnum);
    if (v) snprintf(out, kNameRoom, "%s-%u", t->name, v);
    else snprintf(out, kNameRoom, "%s", t->name);
}

// The pipe to (writing) or from (reading) the volume's gzip process; -1 with errno on failure.
int vol_open(tape_cb* t, bool writing) {
    char name[kNameRoom];
    volume_name(t, name);
    pid_t pid = -1;
    const int own = gzip_open(name, writing, &pid);
    if (own >= 0) t->aux = uint64_t(pid);
    return own;
}

// Reads exactly n bytes unless the pipe ends; bytes read or -1.
ssize_t read_full(int fd, uint8_t* to, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, to + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return got ? ssize_t(got) : -1;
        if (r == 0) break;
        got += size_t(r);
    }
    return ssize_t(got);
}

bool write_full(int fd, const uint8_t* from, size_t n) {
    size_t put = 0;
    while (put < n) {
        ssize_t r = write(fd, from + put, n - put);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        put += size_t(r);
    }
    return true;
}

bool is_label(const uint8_t* b, bool end) {
    return std::memcmp(b, end ? "EOV" : "BOV", 3) == 0 && b[3] == mk::SM;
}

bool write_label(tape_cb* t, bool end) {
    uint8_t lbl[kBlock] = {};
    snprintf(reinterpret_cast<char*>(lbl), sizeof lbl, "%s%c%04u%c", end ? "EOV" : "BOV", char(mk::SM),
             ws(t->volnum) % 10000, char(mk::SM));
    return write_full(t->fd, lbl, kBlock);
}

// The begin label of the volume just opened must carry its number; errno set when it does not.
bool check_label(tape_cb* t) {
    uint8_t lbl[kBlock];
    if (read_full(t->fd, lbl, kBlock) != kBlock) {
        if (!errno) errno = EIO;
        return false;
    }
    if (!is_label(lbl, false) || uint32_t(atoi(reinterpret_cast<char*>(lbl) + kLabelDigitsAt)) != ws(t->volnum)) {
        errno = EIO;
        return false;
    }
    return true;
}

int fc_open(tape_cb* t, bool writing) {
    if (t->owner && !owned_by_me(t) && owner_alive(t)) return -1;
    t->status &= uint8_t(~S_WPROT);
    if (!writing) t->status |= S_WPROT;
    const int fd = vol_open(t, writing);
    if (fd < 0) {
        keep_errno(t);
        t->status |= S_DEVERR | S_DONE;
        return -1;
    }
    t->fd = fd;
    t->owner = gmpcb.pib;
    t->status |= S_LOAD;
    set_ws(t->blocks, 0);
    drop_buffer(t);
    t->volleft = t->volsize;
    if (!t->buf && !tp_getbuf(t)) {
        fc_close(t);
        return -1;
    }
    return 0;
}

// A unit that is not open opens volume 0; false when it could not.
bool open_at_start(tape_cb* t, bool writing) {
    if (t->fd > 0) return true;
    set_ws(t->volnum, 0);
    return fc_open(t, writing) == 0;
}

// Moves a reader on to the next volume after its end label; false with the status set.
bool next_volume(tape_cb* t) {
    fc_close(t);
    drop_buffer(t);
    set_ws(t->volnum, ws(t->volnum) + 1);
    const int fd = vol_open(t, false);
    if (fd >= 0) t->fd = fd;
    if (fd < 0 || !check_label(t)) {
        keep_errno(t);
        if (t->err == ENXIO) end_of_data(t);
        else t->status |= S_DEVERR;
        return false;
    }
    set_ws(t->blocks, 1);
    return true;
}

int chunk_of(const tape_cb* t) { return buf_blocks(t) * kBlock; }

void fail_write(tape_cb* t) {
    keep_errno(t);
    fc_close(t);
    t->flags2 |= kFlag2Failed;
    t->failcode = kFailCode;
    t->status |= S_DONE;
}

// Writes the buffered blocks, moving on to a new volume when they would pass the volume's size.
bool flush_comp(tape_cb* t) {
    const int bytes = t->nbuf * kBlock;
    if (!bytes) return true;
    if (ws(t->volsize)) {
        const int64_t left = int64_t(ws(t->volleft)) - bytes;
        if (left < 0) {
            if (!write_label(t, true) || fc_close(t) != 0) return false;
            set_ws(t->volnum, ws(t->volnum) + 1);
            if (fc_open(t, true) < 0 || !write_label(t, false)) return false;
            set_ws(t->blocks, 1);
        } else {
            set_ws(t->volleft, uint32_t(left));
        }
    }
    if (!write_full(t->fd, t->buf, size_t(bytes))) return false;
    drop_buffer(t);
    return true;
}

void fc_stat(op_ctx& c, int) {
    tape_cb* t = c.t;
    if (t->flags2 & kFlag2Failed) {
        c.rq->status = kReqFailed;
        set_pcb_word(int16_t(t->failcode));
    } else {
        t->status &= uint8_t(~S_DONE);
        c.rq->status = t->status;
    }
    c.rq->status |= S_DONE;
    t->flags2 &= uint8_t(~kFlag2Failed);
    t->status &= S_WPROT;
}

// The next block, following the end label of a volume into the next volume.
uint8_t* comp_next(tape_cb* t) {
    uint8_t* b = next_block(t, chunk_of(t));
    while (b && is_label(b, true)) b = next_volume(t) ? next_block(t, chunk_of(t)) : nullptr;
    return b;
}

void fc_read(op_ctx& c, int op) {
    if (!open_at_start(c.t, false)) return;
    c.t->lastop = uint8_t(op);
    read_record(c, comp_next);
}

void fc_writ(op_ctx& c, int op) {
    tape_cb* t = c.t;
    if (t->fd <= 0) {
        if (!open_at_start(t, true)) return;
    } else if (t->status & S_WPROT) {
        fail_write(t);
        return;
    }
    t->lastop = uint8_t(op);
    if (!put_record(c)) {
        t->status |= S_XFER | S_DONE;
        return;
    }
    t->nbuf++;
    count_block(t, 1);
    const int limit = kCompWriteBlocks < buf_blocks(t) ? kCompWriteBlocks : buf_blocks(t);
    if ((at_capacity(t) || t->nbuf >= limit) && !flush_comp(t)) fail_write(t);
    else if (at_capacity(t)) fail_write(t);
    else t->status |= S_DONE;
}

void fc_weof(op_ctx& c, int op) {
    tape_cb* t = c.t;
    if (t->fd <= 0) return;
    if (t->lastop != OP_WEOF) {
        t->lastop = uint8_t(op);
        if (t->nbuf >= buf_blocks(t) && !flush_comp(t)) return fail_write(t);
        make_mark(t->buf + t->nbuf * kBlock);
        t->nbuf++;
        count_block(t, 1);
        if (!flush_comp(t)) return fail_write(t);
        if (at_capacity(t)) end_of_data(t);
    }
    t->status |= S_DONE;
}

void fc_fwdf(op_ctx& c, int op) {
    if (!open_at_start(c.t, false)) return;
    c.t->lastop = uint8_t(op);
    skip_file(c.t, comp_next);
}

void fc_fwdr(op_ctx& c, int op) {
    tape_cb* t = c.t;
    if (t->fd <= 0) return;
    t->lastop = uint8_t(op);
    drop_buffer(t);
    int m = round_block(c.rq->len);
    if (m > chunk_of(t)) m = chunk_of(t);
    ssize_t r = read_full(t->fd, t->buf, size_t(m));
    while (r >= kBlock && is_label(t->buf, true)) r = next_volume(t) ? read_full(t->fd, t->buf, size_t(m)) : -2;
    if (r == -2) t->status |= S_DONE;   // the next volume failed; its status is set
    else record_skipped(t, r);
}

void fc_rew(op_ctx& c, int op) {
    tape_cb* t = c.t;
    if (t->fd > 0) {
        if (t->lastop == OP_WRITE) flush_comp(t);
        t->lastop = uint8_t(op);
        fc_close(t);
    }
    set_ws(t->blocks, 0);
    drop_buffer(t);
    set_ws(t->volnum, 0);
    t->status = uint8_t((t->status | S_DONE | S_LOAD) & ~(S_MARK | S_WPROT));
}

void fc_unld(op_ctx& c, int op) {
    tape_cb* t = c.t;
    if (t->fd <= 0) return;
    t->lastop = uint8_t(op);
    fc_close(t);
    t->status = uint8_t((t->status & ~S_DONE) | S_LOAD);
    drop_buffer(t);
}

}  // namespace

int fc_close(tape_cb* t) {
    if (t->fd <= 0) return 0;   // no pipe, so aux holds the auxiliary name, not a pid
    close(t->fd);
    t->fd = 0;
    const pid_t pid = pid_t(t->aux);
    const tape_entry* cfg = config_of(t);
    t->aux = cfg ? reinterpret_cast<uint64_t>(cfg->aux) : 0;
    if (pid <= 0) return 0;
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

const op_fn comp_ops[16] = {
    fc_stat, held<fc_read>, held<fc_writ>, held<fc_fwdf>, fc_fwdr, nullptr, com_bckr, fc_rew,
    fc_unld, nullptr, held<fc_weof>, nullptr, nullptr, nullptr, det, fd_init,
};

// The file is opened here and handed to gzip as a descriptor, and gzip runs from an argument vector:
// no name reaches a command line.
int gzip_open(const char* name, bool writing, pid_t* pid) {
    int file = writing ? open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kVolFileMode)
                       : open(name, O_RDONLY | O_CLOEXEC);
    if (file < 0) return -1;
    int p[2];
    if (pipe2(p, O_CLOEXEC) < 0) {
        close(file);
        return -1;
    }
    const pid_t child = fork();
    if (child == 0) {
        // The child: the volume file on one side, the pipe on the other.
        // A reader that stops early closes the pipe: gzip's complaint about it is not shown.
        const int quiet = writing ? 2 : open("/dev/null", O_WRONLY);
        if (dup2(writing ? p[0] : file, 0) < 0 || dup2(writing ? file : p[1], 1) < 0 || dup2(quiet, 2) < 0)
            _exit(kChildFailed);
        if (writing) execl(kGzip, kGzip, "-c", static_cast<char*>(nullptr));
        else execl(kGzip, kGzip, "-d", "-c", static_cast<char*>(nullptr));
        _exit(kChildFailed);
    }
    const int e = errno;
    close(file);
    close(writing ? p[0] : p[1]);
    const int own = writing ? p[1] : p[0];
    if (child < 0) {
        close(own);
        errno = e;
        return -1;
    }
    *pid = child;
    return own;
}

}  // namespace tape
