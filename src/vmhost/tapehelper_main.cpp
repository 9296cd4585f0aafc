// The tape helper process: owns one unit's device, takes the unit's requests from the machine's
// request queue one at a time, moves data between its 128 KB buffer and frame chains of the
// registered region, writes the outcome into the unit's TCB and replies.
//
// Contract: the device is opened lazily and never written after it was closed; every copy stays
// inside the registered region; a command or result it does not know ends it with one exit status
// (kExitUnknown) and no reply. Rewinding a plain file (no tape control: ENOTTY, or EINVAL) counts as
// a rewind.
#include "vmhost/tape_helper.h"
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/ioctl.h>
#include <sys/msg.h>
#include <sys/mtio.h>
#include <sys/stat.h>
#include <unistd.h>
#include "q4/buffer.h"
#include "q4/frame.h"

namespace {

using namespace htp;

constexpr uint8_t kResultBits = tape::S_XFER | tape::S_DEVERR | tape::S_MARK | tape::S_LOAD | tape::S_EOV;
constexpr uint8_t kEod[4] = {0xFF, 'E', 'O', 'D'};
constexpr int kPage = 4096;

struct helper {
    int fd = -1;
    const unit_info* u = nullptr;
    tape_cb* dev = nullptr;
    int mode = 0;                 // 0 read-write wanted, 1 read-only held
    uint8_t* buf = nullptr;
    uint8_t* base = nullptr;      // the registered region
    size_t len = 0;
    uint64_t at = 0;              // the request's offset
    int count = 0;
    int held = 0, off = 0;        // bytes in the buffer, next unread one
    int type = 0;                 // q 1, h 2, d 3, 8 4, else 0
    int result = R_DONE;
    int err = 0;
    bool written = false;
    int marks = 0;
    int last = 0;
};

// A file mark written and not yet passed: counted down as the next read's mark.
void mark_pending(helper& h) {
    --h.marks;
    h.result = R_MARK;
}

int tape_type(char k) { return k == 'q' ? 1 : k == 'h' ? 2 : k == 'd' ? 3 : k == '8' ? 4 : 0; }
int block_of(const helper& h) { return h.type == 1 ? kQicBlock : kBlockRead; }

void close_dev(helper& h) {
    if (h.fd >= 0) close(h.fd);
    h.fd = -1;
}

int fail(helper& h, int result) {
    h.err = errno;
    return h.result = result;
}

// Opens the device (read-only when asked or when read-write fails); false with result 6.
bool open_dev(helper& h, bool read_only) {
    if (h.fd >= 0) return true;
    h.mode = read_only ? 1 : 0;
    if (!read_only) h.fd = open(h.u->path, O_RDWR);
    if (h.fd < 0) {
        h.mode = 1;
        h.fd = open(h.u->path, O_RDONLY);
    }
    if (h.fd < 0) return fail(h, R_NOOPEN), false;
    struct stat st;
    if (fstat(h.fd, &st) < 0) {
        fputs("Cannot stat a fd?!!?", stderr);
        close_dev(h);
        return fail(h, R_NOOPEN), false;
    }
    if (!S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode) && geteuid() != getuid()) {
        fputs("SUID and opening not a device is not allowed\n", stderr);
        close_dev(h);
        return fail(h, R_NOOPEN), false;
    }
    return true;
}

bool reopen(helper& h, bool read_only) {
    close_dev(h);
    return open_dev(h, read_only);
}

int mt(helper& h, short op, int n = 1) {
    mtop m{op, n};
    return ioctl(h.fd, MTIOCTOP, &m);
}

// The frame chain of the registered region from offset `at`: the next run of bytes that may be
// copied (up to n), or 0 when the chain ends or leaves the region.
int chain_run(const helper& h, uint8_t*& p, int n) {
    if (!p) return 0;
    const uint8_t* end = h.base + h.len;
    if (p < h.base || p >= end) return 0;
    uint8_t* page = reinterpret_cast<uint8_t*>(uintptr_t(p) & ~uintptr_t(kPage - 1));
    int room = q4::kFrameData - int(p - page);
    if (room <= 0) return 0;
    if (page + q4::kFrameData > end) room = int(end - p);
    return n < room ? n : room;
}

// Moves to the next frame of the chain (null when there is none inside the region).
uint8_t* next_frame(const helper& h, uint8_t* p) {
    const frame* f = reinterpret_cast<const frame*>(uintptr_t(p - 1) & ~uintptr_t(kPage - 1));
    if (!f->t.next_header) return nullptr;
    const uint8_t* b = reinterpret_cast<const uint8_t*>(reinterpret_cast<const buffer_header*>(f->t.next_header)->buffer);
    if (b < h.base || b + kPage > h.base + h.len) return nullptr;
    return const_cast<uint8_t*>(b);
}

// Copies n bytes between the buffer and the chain at `at`; bytes moved.
int chain_copy(helper& h, uint8_t* bytes, int n, bool to_chain, bool first_frame_only = false) {
    uint8_t* p = h.base + h.at;
    int done = 0;
    while (done < n) {
        const int k = chain_run(h, p, n - done);
        if (!k) break;
        if (to_chain) std::memcpy(p, bytes + done, size_t(k));
        else std::memcpy(bytes + done, p, size_t(k));
        done += k;
        p += k;
        if (done < n) p = first_frame_only ? nullptr : next_frame(h, p);
    }
    return done;
}

// After a read of nothing: another block, or (closing and reopening) a second try; true at the end.
bool end_of_tape(helper& h, bool reopen_first) {
    const int b = block_of(h);
    ssize_t r = read(h.fd, h.buf + h.held, size_t(b));
    if (r <= 0 && reopen_first) {
        if (!reopen(h, true)) return true;
        r = read(h.fd, h.buf + h.held, size_t(b));
    }
    if (r <= 0) return true;
    h.held += int(r);
    return false;
}

// Fills the buffer for a read; false when the read's result is already set.
bool fill(helper& h, int want) {
    ssize_t r = read(h.fd, h.buf + h.held, size_t(want));
    if (r < 0) {
        h.held = h.off = h.marks = 0;
        return fail(h, R_IOERR), false;
    }
    if (r == 0) {
        h.held = h.off = h.marks = 0;
        h.result = end_of_tape(h, true) ? R_EOT : R_MARK;
        return false;
    }
    h.held += int(r);
    h.off = 0;
    return true;
}

void c_read(helper& h) {
    if (!open_dev(h, true)) return;
    if (h.count > kMaxCount) return void(h.result = R_COUNT);
    if (h.marks) return mark_pending(h);
    int want = h.type == 1 ? h.count - (h.held - h.off) : (h.held > h.off ? 0 : kBlockRead);
    if (want > 0) {
        if (h.type != 1) h.held = h.off = 0;
        if (!fill(h, want)) return;
    }
    const int avail = h.held - h.off;
    const int moved = chain_copy(h, h.buf + h.off, avail, true);
    if (moved < avail) h.off += moved;
    else h.held = h.off = 0;
    h.result = R_DONE;
}

void c_read_label(helper& h) {
    if (!open_dev(h, true)) return;
    if (h.marks) return mark_pending(h);
    if (h.held <= h.off) {
        h.held = h.off = 0;
        if (!fill(h, block_of(h))) return;
    }
    chain_copy(h, h.buf + h.off, h.held - h.off, true, true);
    h.held = h.off = 0;
    h.result = R_DONE;
}

// Opens for writing; false when the device stays read-only (no result change).
bool writable(helper& h) {
    if (h.fd >= 0 && h.mode == 1) close_dev(h);
    if (!open_dev(h, false)) return false;
    return h.mode == 0;
}

void put(helper& h, const uint8_t* b, int n) {
    ssize_t r = write(h.fd, b, size_t(n));
    if (r == n) {
        h.marks = 0;
        h.written = true;
        h.result = R_DONE;
        return;
    }
    const int e = r < 0 ? errno : ENOSPC;
    close_dev(h);
    errno = e;
    fail(h, e == ENOSPC ? R_EOT : R_IOERR);
}

void c_write(helper& h, bool label) {
    if (!writable(h)) return;
    int n = h.count;
    if (label) n = h.u->short_label && h.type != 1 ? kShortLabel : kLongLabel;
    else if (n > kMaxCount) return void(h.result = R_COUNT);
    if (n < 0) n = 0;
    n = chain_copy(h, h.buf, n, false);
    put(h, h.buf, n);
}

void c_weof(helper& h) {
    if (!writable(h) || h.marks == 1) return;
    if (mt(h, MTWEOF) == 0) {
        h.result = R_MARK;
        h.written = false;
        ++h.marks;
    } else {
        fail(h, errno == ENOSPC ? R_EOT : R_IOERR);
    }
}

bool is_device(const helper& h) {
    struct stat st;
    return h.fd >= 0 && fstat(h.fd, &st) == 0 && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode));
}

// The end-of-data block, written only where the data ends: an open tape device is reopened for it; a
// plain file is written at its position while it is open for writing (reopening would put the block
// over the file's first bytes); a closed device gets none.
void c_eod(helper& h) {
    if (!(h.last == C_WEOF && h.marks)) {
        const bool device = is_device(h);
        if (!device && h.mode != 0) return;
        if (device && (!reopen(h, false) || h.mode != 0)) return;
        h.marks = 0;
    }
    if (h.fd < 0) return;
    uint8_t blk[kQicBlock] = {};
    std::memcpy(blk, kEod, sizeof kEod);
    if (write(h.fd, blk, sizeof blk) < 0) fail(h, R_IOERR);
    h.written = false;
}

void at_load_point(helper& h) {
    close_dev(h);
    h.held = h.off = h.marks = 0;
    h.written = false;
    h.result = R_LOAD;
}

void c_rewind(helper& h) {
    if (!open_dev(h, true)) return;
    if (h.written || h.marks) {
        c_eod(h);
        if (!reopen(h, true)) return;
    }
    if (mt(h, MTREW) == 0 || errno == EINVAL || errno == ENOTTY) return at_load_point(h);
    fail(h, R_IOERR);
    close_dev(h);
}

void c_unload(helper& h) {
    if (!open_dev(h, true)) return;
    mt(h, MTOFFL);
    at_load_point(h);
}

void c_fwdf(helper& h) {
    if (!open_dev(h, true)) return;
    h.held = h.off = 0;
    if (mt(h, MTFSF) == 0) h.result = R_MARK;
    else fail(h, R_IOERR);
}

void c_fwdr(helper& h) {
    if (!open_dev(h, true)) return;
    if (h.marks) return mark_pending(h);
    int need = h.type == 1 ? h.count : kBlockRead;
    if (h.held - h.off >= need) return void(h.off += need);
    need -= h.held - h.off;
    h.held = h.off = 0;
    while (need > 0) {
        ssize_t r = read(h.fd, h.buf, size_t(need < kHelperBuf ? need : kHelperBuf));
        if (r < 0) return void(fail(h, R_IOERR));
        if (r == 0) {
            if (end_of_tape(h, false)) {
                close_dev(h);
                h.result = R_EOT;
            } else {
                h.result = R_MARK;
            }
            return;
        }
        need -= int(r);
    }
}

void c_back(helper& h, int cmd) {
    if (h.type != 2 || h.fd < 0) return;
    if (cmd == C_BCKF) {
        if (mt(h, MTBSF) == 0 || errno == ENXIO || errno == EIO) h.result = R_MARK;
        else fail(h, R_IOERR);
        return;
    }
    if (h.last == C_WEOF) return;
    if (mt(h, MTBSR) == 0) return;
    h.held = h.off = 0;
    if (errno == EIO) h.result = R_MARK;
    else fail(h, R_IOERR);
}

[[noreturn]] void unknown_command(int cmd) {
    fprintf(stderr, "%s: Unknown action. Aborting. (%i)", "myname", cmd);
    _exit(kExitUnknown);
}

void run(helper& h, int cmd) {
    switch (cmd) {
    case C_READ: c_read(h); break;
    case C_READ_LBL: c_read_label(h); break;
    case C_WRITE: c_write(h, false); break;
    case C_WRITE_LBL: c_write(h, true); break;
    case C_FWDF: c_fwdf(h); break;
    case C_FWDR: c_fwdr(h); break;
    case C_BCKF: case C_BCKR: c_back(h, cmd); break;
    case C_REW: c_rewind(h); break;
    case C_UNLD: c_unload(h); break;
    case C_WEOF: c_weof(h); break;
    case C_EOD: c_eod(h); break;
    case 9: case 11: case 12: break;
    case C_EXIT: close_dev(h); _exit(kExitStop);
    default: unknown_command(cmd);
    }
}

// The result into the unit's status bits (the bits of the previous command cleared first).
void report(helper& h, int cmd) {
    tape_cb* d = h.dev;
    if (cmd == C_WRITE || cmd == C_WEOF || cmd == C_EOD || cmd == C_WRITE_LBL) {
        if (h.mode == 1) d->status |= tape::S_WPROT;
        else d->status &= uint8_t(~tape::S_WPROT);
    }
    d->status &= uint8_t(~kResultBits);
    switch (h.result) {
    case R_DONE: break;
    case R_MARK: d->status |= tape::S_MARK; break;
    case R_EOT: d->status |= tape::S_EOV; break;
    case R_IOERR: d->status |= tape::S_DEVERR; d->err = uint16_t(h.err); break;
    case R_COUNT: d->status |= tape::S_XFER; break;
    case R_LOAD: d->status |= tape::S_LOAD; break;
    case R_NOOPEN: d->flags2 |= kFlag2Failed; d->err = kErrNoOpen; break;
    default:
        fputs("Internal error, unknown status!", stderr);
        _exit(kExitUnknown);
    }
}

void answer(const helper& h) {
    reply p{long(h.dev->unit) + 1};
    for (int i = 0; i < 2; ++i)
        if (msgsnd(h.u->repq, &p, 0, 0) == 0) return;
    perror("msgsnd");
}

}  // namespace

extern "C" int helper_main(int unit, const unit_info* info, tape_cb* dev, uint8_t* base, size_t len) {
    helper h;
    h.buf = static_cast<uint8_t*>(malloc(kHelperBuf));
    if (!h.buf) {
        fputs("Cannot allocate buffers", stderr);
        _exit(kExitNoBuffer);
    }
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGALRM, SIGWINCH}) signal(sig, SIG_IGN);
    const int reqq = msgget(info->key | kReqKeyBits, 0);
    if (reqq < 0) {
        perror("msgget");
        perror("msq");
        return 0;
    }
    h.u = info;
    h.dev = dev;
    h.base = base;
    h.len = len;
    h.type = tape_type(info->kind);
    for (;;) {
        request r;
        if (msgrcv(reqq, &r, sizeof r - sizeof r.type, long(unit) + 1, 0) < 0) {
            if (errno == EIDRM || errno == EINVAL) return 0;   // the machine's queues are gone
            perror("msgrcv");
            continue;
        }
        if (r.cmd <= 0) continue;
        h.count = r.count;
        h.at = r.offset;
        run(h, r.cmd);
        report(h, r.cmd);
        h.last = r.cmd;
        answer(h);
        h.result = R_DONE;
    }
}
