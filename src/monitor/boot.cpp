// The boot of a machine, run once by the booting process before any other process exists: the layout
// of the buffer pool's tables in the frame memory, one disk control block per disk (with its header
// and bad-track table), the system frames read into the pool, the boot process's PCB, and the ABS
// code frames locked in buffers of their own.
//
// Contract: nothing here takes a spin lock (no other process runs yet). A disk whose header cannot be
// read or is not valid refuses the boot (RC_DISK_HEADER) unless a file restore ('f') was chosen, which
// formats the disk by a surface test; a missing ABS signature refuses it with RC_ABS_INVALID.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include "monitor/blocks.h"
#include "monitor/boot.h"
#include "monitor/disk.h"
#include "monitor/dispatch.h"
#include "monitor/dcd.h"
#include "monitor/main_entry.h"
#include "monitor/pool.h"
#include "monitor/queue/queue.h"
#include "monitor/tape/tape.h"
#include "monitor/unix_services.h"
#include "monitor/upcalls.h"
#include "monitor/writeback/writeback.h"
#include "q4/buffer.h"
#include "q4/dcb.h"
#include "q4/disk_header.h"
#include "q4/disk_request.h"
#include "q4/einfo.h"
#include "q4/errlog_rec.h"
#include "q4/frame.h"
#include "q4/frame_hash.h"
#include "q4/hwswap.h"
#include "q4/mcb.h"
#include "q4/mpcb.h"
#include "q4/pcb.h"
#include "q4/pib.h"
#include "q4/power_marks.h"

using namespace mon;

namespace {

constexpr int kBootFrames = 20;          // system frames read at boot: 1..20
constexpr uint32_t kFrame1 = 1, kFrame11 = 11, kFrame12 = 12, kFrame14 = 14, kClockFrame = 15;
constexpr int kClockOffsetAt = 0x334;    // frame 15: the clock offset kept over a power-down
constexpr int kBootCountAt = 0x31A;      // frame 12: the last boot count
constexpr int kSysAreaAt = 0x380;        // frames 1 and 14: 24 bytes cleared at boot
constexpr int kSysAreaLen = 24;
constexpr int kQcbSize = 752;
constexpr int kDeviceRecordSize = 80;
constexpr int kArea24cSize = 18432;

// Messages of the boot, on the process's terminal (none for a signaler without one).
void say(const char* text) {
    const int fd = gmpcb.ftty[1];
    if (fd >= 0) { ssize_t n = write(fd, text, strlen(text)); (void)n; }
}

uint64_t take(uint64_t& at, uint64_t bytes) {
    const uint64_t p = at;
    std::memset(reinterpret_cast<void*>(p), 0, bytes);
    at += bytes;
    return p;
}

// Takes a header out of the age ring for good.
void ring_remove(buffer_header* h) {
    MCB* m = mcb();
    buffer_header* o = hdr(h->older);
    buffer_header* n = hdr(h->newer);
    if (o == h) {
        m->age_oldest = m->age_newest = m->age_middle = 0;
    } else {
        o->newer = uint64_t(n);
        n->older = uint64_t(o);
        if (m->age_oldest == uint64_t(h)) m->age_oldest = uint64_t(n);
        if (m->age_newest == uint64_t(h)) m->age_newest = uint64_t(o);
        if (m->age_middle == uint64_t(h)) m->age_middle = uint64_t(n);
    }
    h->newer = h->older = 0;
    h->bflags |= q4::kBufOutOfRing;
    set_ws(m->ring_count, ws(m->ring_count) - 1);
}

// Reads fid into h with the first request record of its disk; 0 or the failure code.
int boot_read(uint32_t fid, buffer_header* h) {
    DCB* d = find_disk(fid);
    if (!d || fid < ws(d->first_fid)) return -1;
    disk_request* q = reinterpret_cast<disk_request*>(d->requests);
    set_ws(q->fid, fid);
    q->status = 0;
    q->buffer = h->buffer;
    q->header = uint64_t(h);
    q->direction = mcb()->pib_table;   // a read
    fid_io(q);
    const int rc = boot_io(q);
    if (rc) logerr(rc, q, sizeof *q);
    return rc;
}

// The boot-time read: the oldest header, private, made newest, hashed under fid, then read.
buffer_header* boot_frame(uint32_t fid, bool read) {
    buffer_header* h = hdr(mcb()->age_oldest);
    h->lockf |= q4::kLockPrivate;
    ageq_top(h);
    set_ws(gmpcb.fid_work, fid);
    hash_link(h);
    h->referenced = 1;
    // A frame the boot cannot read ends the boot as any failed frame read ends a process.
    if (read && boot_read(fid, h)) retunix(RC_HALT, 20);
    return h;
}

buffer_header* resident(uint32_t fid) {
    buffer_header* h = hash_lookup(fid);
    if (h) use_add(h, -1);
    return h;
}

void put16(uint8_t* f, int at, uint16_t v) { std::memcpy(f + at, &v, 2); }
uint16_t get16(const uint8_t* f, int at) { uint16_t v; std::memcpy(&v, f + at, 2); return v; }

// The fields of frame 1 (and frame 12's ring count) that the boot writes.
void system_fields(uint8_t* f, bool frame1) {
    MCB* m = mcb();
    if (frame1) {
        q4::put_hw(f + 0x2F0, uint32_t(m->npibs) + m->pcb0_fid);
        q4::put_hw(f + 0x2F4, ws(m->max_fid));
        put16(f, 0x2F8, m->pcb0_fid);
        uint8_t b = 0;
        if (m->restoreopt == 'f' && (gmpcb.pmode & 0x10)) b |= 0x01;
        if (gmpcb.pmode2 & 0x04) b |= 0x04;
        f[0x2FA] = b;
        f[0x2FB] = m->restoreopt == 'f' ? 0x30 : 0x80;
        put16(f, 0x2FC, m->nlines);
        put16(f, 0x2FE, m->npibs);
        std::memset(f + kSysAreaAt, 0, kSysAreaLen);
    }
    q4::put_hw(f + 0x354, ws(m->ring_count) * 4);
}

void read_system_frames() {
    for (uint32_t fid = 1; fid <= kBootFrames; ++fid)
        if (find_disk(fid) && !resident(fid)) boot_frame(fid, true);
}

// The boot count runs 1..15; the word in frame 12 keeps the last one over a stop.
uint8_t next_boot_count(uint8_t* f12) {
    uint8_t n = uint8_t((get16(f12, kBootCountAt) + 1) % (q4::kBootCountMax + 1));
    if (n == 0) n = 1;
    put16(f12, kBootCountAt, n);
    return n;
}

// How the machine last stopped, from the marks its power-down left; the marks are cleared for this
// run, so that a stop without a power-down is known at the next boot.
void read_power_marks(uint8_t* f12) {
    MCB* m = mcb();
    const uint8_t marks = f12[q4::kPowerDownByte];
    m->boot_found |= q4::kBootKnown;
    if (marks & q4::kPowerDownClean) m->boot_found |= q4::kBootLastClean;
    f12[q4::kPowerDownByte] = uint8_t(marks & ~(q4::kPowerDownBegun | q4::kPowerDownClean));
    char line[160];
    std::snprintf(line, sizeof line, "Last stop: %s%s.\r\n",
                  (m->boot_found & q4::kBootLastClean) ? "clean" : "NOT clean (no completed power-down)",
                  (m->boot_found & q4::kBootReplayed) ? "; the write-back journal was replayed" : "");
    say(line);
    std::fputs(line, stdout);
    std::fflush(stdout);
}

void boot_pcb() {
    MCB* m = mcb();
    buffer_header* h = boot_frame(m->pcb0_fid, false);
    PCB* pc = reinterpret_cast<PCB*>(h->buffer);
    std::memset(pc, 0, sizeof *pc);
    for (auto& s : pc->slot) set_ws(s.fid, m->pcb0_fid);
    pc->rsp = q4::kRstackEmpty;
    set_ws(pc->slot[1].fid, uint32_t(m->abs_base) + 3);
    set_ws(pc->code_base, m->abs_base);
}

bool abs_signed() {
    MCB* m = mcb();
    if (m->restoreopt == 'q' || m->restoreopt == 'a') return true;
    buffer_header* h = hdr(m->age_oldest);
    if (boot_read(m->abs_base, h)) return false;
    const uint8_t* f = buf_of(h);
    const bool ok = f[0x3DE] == 0x55 && f[0x3DF] == 0xDD;
    std::memset(buf_of(h), 0, q4::kFrameSize);
    return ok;
}

// ---- disk header and surface test ----

// The disk's header block at KB start + 4: 0, or -1 on a failed seek or a short read.
int read_header(int fd, const disk_entry& e, uint8_t* buf) {
    const off_t at = (off_t(e.start) + q4::kDiskHeaderKb) * 1024;
    return pread(fd, buf, q4::kFrameSize, at) == q4::kFrameSize ? 0 : -1;
}

bool header_valid(const disk_header* h, uint64_t size_kb) {
    const int32_t n = int32_t(q4::get_hw(&h->bad_frames));
    return h->magic == q4::kDiskMagic && n >= 0 && uint64_t(n) * 4 < size_kb;
}

// Writes and reads back every track of the disk's frame area and writes a fresh header; the number
// of bad frames, or -1 on a failed seek or a full table.
int surface_test(int index, int fd, const disk_entry& e, DCB* d, disk_header* hd) {
    char line[64];
    snprintf(line, sizeof line, "Test disk #%02X\r\n", index);
    say(line);
    const int per_track = d->spt > 0 ? d->spt / 4 : 1;   // frames per track
    const size_t track = size_t(per_track) * q4::kFrameSize;
    uint8_t* pat = new uint8_t[2 * track];
    uint8_t* back = pat + track;
    for (size_t i = 0; i + 8 <= track; i += 8) {
        const uint32_t w[2] = {0x55AAAA00u, 0xAA5500AAu};
        std::memcpy(pat + i, w, 8);
    }
    std::memset(hd, 0, sizeof *hd);
    int64_t remain = int64_t(d->size_kb) / 4 - 2;
    uint32_t index_at = 0;
    off_t pos = (off_t(e.start) + q4::kDiskFramesKb) * 1024;
    if (index == 0 && mcb()->pcb0_fid > 1) {
        // The first disk keeps its frames below the first PCB (the ABS).
        const uint32_t skip = mcb()->pcb0_fid - 1;
        index_at = skip;
        remain -= skip;
        pos += off_t(skip) * q4::kFrameSize;
    }
    int bad = 0, pairs = 0, rc = 0;
    int64_t last_pair = -1;
    for (uint16_t tno = 0; remain > 0; ++tno, remain -= per_track) {
        snprintf(line, sizeof line, "\r%04X", tno);
        say(line);
        std::memcpy(pat, &tno, 2);
        const bool good = pwrite(fd, pat, track, pos) == ssize_t(track) &&
                          pread(fd, back, track, pos) == ssize_t(track) && std::memcmp(pat, back, track) == 0;
        pos += off_t(track);
        if (good) { index_at += per_track; continue; }
        say(" : BAD TRACK");
        if (int64_t(index_at) != last_pair) {
            if (pairs >= 510) { rc = -1; break; }
            q4::put_hw(&hd->pairs[pairs].at, index_at);
            q4::put_hw(&hd->pairs[pairs].before, uint32_t(bad));
            ++pairs;
            last_pair = index_at;
        }
        bad += per_track;
    }
    delete[] pat;
    if (rc) return rc;
    q4::put_hw(&hd->pairs[pairs].at, q4::kBadTrackEnd);
    q4::put_hw(&hd->pairs[pairs].before, uint32_t(bad));
    hd->magic = q4::kDiskMagic;
    hd->zero = 0;
    q4::put_hw(&hd->bad_frames, uint32_t(bad));
    const off_t at = (off_t(e.start) + q4::kDiskHeaderKb) * 1024;
    if (pwrite(fd, hd, sizeof *hd, at) != ssize_t(sizeof *hd)) return -1;
    return bad;
}

// Reads (or, when formatting is asked for, makes) the disk's header and keeps its bad-track table
// in a buffer taken from the pool for good. 0 or RC_DISK_HEADER.
int disk_header_init(int index, const disk_entry& e, DCB* d) {
    MCB* m = mcb();
    buffer_header* h = hdr(m->age_oldest);
    disk_header* hd = reinterpret_cast<disk_header*>(h->buffer);
    const int fd = gmpcb.wfd[index];
    int count;
    if (read_header(fd, e, buf_of(h))) {
        say("Hard disk error.\r\n");
        return RC_DISK_HEADER;
    }
    if (header_valid(hd, d->size_kb)) {
        count = int32_t(q4::get_hw(&hd->bad_frames));
    } else if (m->restoreopt == 'f') {
        count = surface_test(index, fd, e, d, hd);
        if (count < 0) { say("Hard disk error.\r\n"); return RC_DISK_HEADER; }
    } else {
        // A header that is not valid is never overwritten by a boot: the disk may be another
        // machine's or damaged, and a surface test would erase it.
        say("Hard disk error.\r\n");
        return RC_DISK_HEADER;
    }
    if (count == 0) {
        d->opt0 &= uint8_t(~q4::kDiskHasHeader);
        std::memset(buf_of(h), 0, q4::kFrameSize);
        return 0;
    }
    d->size_kb -= uint64_t(count) * 4;
    d->size_kb2 = d->size_kb;
    ring_remove(h);
    h->lockf = q4::kLockInMemory;
    h->fid = 0;
    d->badtracks = uint64_t(hd->pairs);
    return 0;
}

}  // namespace

namespace mon {

void sysid() {
    MCB* m = mcb();
    static const uint8_t rec[8] = {2, 2, 11, 0, 0x29, 0x2D, 0x21, 0xFF};
    std::memcpy(m->sysid_rec, rec, sizeof rec);
    m->sysid = uint64_t(m->sysid_rec);
}

void pool_table_sizes(uint32_t nh, uint32_t npibs, uint32_t ndisks, uint32_t user_pibs, uint64_t out[PT_COUNT]) {
    uint64_t hash = 64;
    while (hash < nh) hash *= 2;
    out[PT_HEADERS] = uint64_t(nh) * sizeof(buffer_header);
    out[PT_HASH] = hash * sizeof(frame_hash_entry);
    out[PT_PIBS] = uint64_t(npibs) * sizeof(PIB);
    // Per buffer, one use count per line, which only the line's process moves (see use_add): a
    // process that is gone has its line's given back.
    out[PT_LEDGER] = uint64_t(npibs) * nh * sizeof(uint16_t);
    out[PT_DISKS] = uint64_t(ndisks) * sizeof(DCB);
    out[PT_DISK_REQUESTS] = uint64_t(ndisks) * user_pibs * sizeof(disk_request);
    out[PT_DEVICES] = uint64_t(kDeviceRecords) * kDeviceRecordSize;
    out[PT_QCB1] = out[PT_QCB2] = kQcbSize;
    out[PT_PIB_QCBS] = out[PT_SERIAL_QCBS] = out[PT_FREE_QCBS] = uint64_t(npibs) * kQcbSize;
    out[PT_AREA24C] = kArea24cSize;
}

uint32_t pool_table_frames(uint32_t nh, uint32_t npibs, uint32_t ndisks, uint32_t user_pibs) {
    uint64_t sz[PT_COUNT], total = 0;
    pool_table_sizes(nh, npibs, ndisks, user_pibs, sz);
    for (uint64_t b : sz) total += b;
    const uint64_t frames = total / q4::kFrameSize + 1;
    return frames > UINT32_MAX ? UINT32_MAX : uint32_t(frames);
}

int64_t pool_buffers_left(uint32_t nh, uint32_t npibs, uint32_t ndisks, uint32_t user_pibs) {
    return int64_t(nh) - int64_t(pool_table_frames(nh, npibs, ndisks, user_pibs));
}

int64_t pool_buffers_needed(uint32_t npibs) {
    constexpr int64_t kMinBuffers = 256;
    const int64_t per_slot = 2 * int64_t(npibs);
    return per_slot > kMinBuffers ? per_slot : kMinBuffers;
}

namespace {

// A configuration whose tables leave the pool too few buffers (one not made by q4mkmachine, which
// refuses it) is refused before anything is laid out, with the core that fits its lines and the
// lines that fit its core; the host start-up then takes the machine's IPC objects down.
int check_pool() {
    MCB* m = mcb();
    const uint32_t nh = ws(m->nheaders), npibs = uint32_t(m->npibs), ndisks = uint32_t(m->ndisks);
    const uint32_t lines = uint32_t(m->user_pibs), others = npibs > lines ? npibs - lines : 0;
    const int64_t have = pool_buffers_left(nh, npibs, ndisks, lines), need = pool_buffers_needed(npibs);
    if (have >= need) return 0;
    constexpr uint32_t kFramesMax = 1u << 26, kStep = 256;   // a core up to 256 GB, in steps of 1 MB
    uint32_t frames = nh;
    while (frames < kFramesMax && pool_buffers_left(frames, npibs, ndisks, lines) < need) frames += kStep;
    uint32_t fit = lines;
    while (fit > 0 && pool_buffers_left(nh, fit + others, ndisks, fit) < pool_buffers_needed(fit + others)) --fit;
    char line[320];
    std::snprintf(line, sizeof line,
                  "The pool of %u KB leaves %lld buffers beside the tables of %u lines and %u phantoms, %lld "
                  "needed: give a core of %llu KB or more, or at most %u lines.\r\n",
                  nh * 4u, (long long)(have > 0 ? have : 0), lines, others > 2 ? others - 2 : 0, (long long)need,
                  (unsigned long long)frames * 4u, fit);
    say(line);
    return RC_POOL_TOO_SMALL;
}

}  // namespace

void allocate_buf() {
    MCB* m = mcb();
    uint64_t at = gmpcb.free_ptr;
    const uint32_t nh = ws(m->nheaders);
    uint64_t sz[PT_COUNT];
    pool_table_sizes(nh, m->npibs, m->ndisks, m->user_pibs, sz);
    m->headers = take(at, sz[PT_HEADERS]);
    gmpcb.last_header = m->headers + uint64_t(nh - 1) * sizeof(buffer_header);
    m->hash_table = take(at, sz[PT_HASH]);
    set_ws(m->hash_mask, uint32_t(sz[PT_HASH] / sizeof(frame_hash_entry)) - 1);
    m->pib_table = take(at, sz[PT_PIBS]);
    m->use_ledger = take(at, sz[PT_LEDGER]);
    m->disk_table = take(at, sz[PT_DISKS]);
    m->disk_requests = take(at, sz[PT_DISK_REQUESTS]);
    m->empty_area = at;
    m->device_table = take(at, sz[PT_DEVICES]);
    m->qcb_single1 = take(at, sz[PT_QCB1]);
    m->qcb_single2 = take(at, sz[PT_QCB2]);
    m->pib_qcbs = take(at, sz[PT_PIB_QCBS]);
    m->serial_qcbs = take(at, sz[PT_SERIAL_QCBS]);
    m->free_qcbs = take(at, sz[PT_FREE_QCBS]);
    for (int i = 0; i + 1 < m->npibs; ++i)
        *reinterpret_cast<uint64_t*>(m->free_qcbs + uint64_t(i) * kQcbSize + 0x20) = m->free_qcbs + uint64_t(i + 1) * kQcbSize;
    m->qcb_pool_lock = 0;
    m->area_24c = take(at, sz[PT_AREA24C]);
    gmpcb.free_ptr = at;
}

void mpinit0() {
    MCB* m = mcb();
    sysid();
    for (int i = 0; i < 3; ++i) m->counters[5 * i] = 0;
    set_ws(m->abs_base_ws, m->abs_base);
    m->zero_70c = 0;
    m->pib_lock = 0;
    const uint64_t start = m->free_space;
    gmpcb.free_ptr = start;
    allocate_buf();
    // One header is reserved per 4 KB the tables take; the pool's buffers start after them.
    const uint64_t used = uint64_t(pool_table_frames(ws(m->nheaders), m->npibs, m->ndisks, m->user_pibs)) * q4::kFrameSize;
    m->free_space = start + used;
    gmpcb.free_ptr = m->free_space;
    m->age_oldest = m->headers + used / q4::kFrameSize * sizeof(buffer_header);
    const char* name = reinterpret_cast<const char*>(m->name_ptr);
    std::memset(m->machine_name, 0, sizeof m->machine_name);
    if (name) std::strncpy(m->machine_name, name, sizeof m->machine_name - 1);
    // The hash entries start clean, with no holder of a spin lock from an earlier run.
    frame_hash_entry* e = reinterpret_cast<frame_hash_entry*>(m->hash_table);
    for (uint32_t i = 0; i <= ws(m->hash_mask); ++i) {
        e[i].chg = e[i].chg_copy = e[i].spin = 0;
        e[i].holder = 0;
        e[i].holder_pid = 0;
    }
    if (mon_up.buftbl_init) mon_up.buftbl_init();
    // No buffer is held by a process of an earlier run.
    for (uint64_t a = m->headers; a <= gmpcb.last_header; a += sizeof(buffer_header)) {
        hdr(a)->busy_pid = 0;
        hdr(a)->busy = 0;
    }
}

int dcb_init(int index, DCB* d, uint32_t* next_fid) {
    const disk_entry& e = reinterpret_cast<const disk_entry*>(mcb()->disk_cfg)[index];
    std::memset(d, 0, sizeof *d);
    d->one80 = d->one82 = 1;
    d->fd_off = uint16_t(index * 4);
    d->size_kb = d->size_kb2 = uint64_t(e.size);
    d->opt0 = e.opt0;
    d->opt1 = e.opt1;
    d->spt = uint16_t(e.spt);
    d->kb_per_frame = mcb()->blkfid ? mcb()->blkfid : 4;
    d->one_b2 = 1;
    set_ws(d->first_fid, *next_fid);
    if (d->opt0 & q4::kDiskHasHeader) {
        const int rc = disk_header_init(index, e, d);
        if (rc) return rc;
    }
    const int64_t frames = int64_t(d->size_kb) / 4 - 2;
    if (frames <= 0 || uint64_t(e.start) + q4::kDiskFramesKb + d->size_kb > 0x7FFFFFFFull) {
        say("Hard disk error.\r\n");
        return RC_DISK_HEADER;
    }
    set_ws(d->last_fid, *next_fid + uint32_t(frames) - 1);
    *next_fid += uint32_t(frames);
    set_ws(d->kb_base, uint32_t(e.start) + q4::kDiskFramesKb);
    set_ws(reinterpret_cast<uint32_t&>(d->fd), uint32_t(e.fd));
    const int npibs = mcb()->user_pibs;
    disk_request* q = reinterpret_cast<disk_request*>(mcb()->disk_requests) + index * npibs;
    for (int i = 0; i < npibs; ++i) {
        q[i].dcb = uint64_t(d);
        q[i].next = i + 1 < npibs ? uint64_t(&q[i + 1]) : 0;
    }
    d->requests = uint64_t(q);
    d->zero18 = 0;
    return 0;
}

int init_vir() {
    MCB* m = mcb();
    if (!abs_signed()) {
        say("\r\nVIRTUAL ABS NOT VALID.\r\n<ABT>\r\n");
        return RC_ABS_INVALID;
    }
    read_system_frames();
    if (buffer_header* h = resident(kFrame1)) {
        m->frame1_buffer = h->buffer;
        m->frame1_header = uint64_t(h);
        system_fields(buf_of(h), true);
        h->modified = 1;
    }
    if (buffer_header* h = resident(kFrame14)) {
        m->frame14_area = h->buffer + kSysAreaAt;
        std::memset(buf_of(h) + kSysAreaAt, 0, kSysAreaLen);
        h->modified = 1;
    }
    if (buffer_header* h = resident(kFrame12)) {
        m->frame12_buffer = h->buffer;
        m->frame12_header = uint64_t(h);
        system_fields(buf_of(h), false);
        m->generation = next_boot_count(buf_of(h));
        read_power_marks(buf_of(h));
        h->modified = 1;
    }
    if (buffer_header* h = resident(kFrame11)) {
        m->system_frame = h->buffer;
        m->frame11_header = uint64_t(h);
    }
    boot_pcb();
    PIB* p0 = reinterpret_cast<PIB*>(m->pib_table);
    p0->status |= 0x01;
    set_ws(p0->pcb_fid, m->pcb0_fid);   // line 0 runs on the PCB built here
    // The machine's clock offset comes back from where the power-down kept it.
    buffer_header* c = resident(kClockFrame);
    int32_t off = 0;
    if (c) std::memcpy(&off, buf_of(c) + kClockOffsetAt, 4);
    m->clock_offset = off;
    return 0;
}

int loadabs() {
    MCB* m = mcb();
    say("Locking ABS ...\r\n");
    const int count = m->pcb0_fid - m->abs_base;
    for (int k = 0; k < count; ++k) {
        buffer_header* h = hdr(m->abs_headers + uint64_t(k) * sizeof(buffer_header));
        h->lockf |= q4::kLockPrivate;
        set_ws(gmpcb.fid_work, uint32_t(m->abs_base) + k);
        hash_link(h);
        h->referenced = 1;
        if (boot_read(uint32_t(m->abs_base) + k, h)) return RC_ABS_INVALID;
        frame* f = frame_of(h);
        set_ws(f->t.fwd, uint32_t(m->abs_base) + k);
        set_ws(f->t.back, uint32_t(k));
    }
    buffer_header* t = hdr(m->abs_headers + uint64_t(count) * sizeof(buffer_header));
    t->lockf |= q4::kLockPrivate;
    // Published only when every opcode's handler was translated; processes then take the general path.
    m->basic_dispatch = xlat_dcd(reinterpret_cast<uint64_t*>(t->buffer)) ? t->buffer : 0;
    return 0;
}

// Takes the ABS's headers (and one for the native entry table) out of the ring before the system
// frames are read, so that the ABS frames lie in consecutive headers.
void reserve_abs() {
    MCB* m = mcb();
    const int n = m->pcb0_fid + 1 - m->abs_base;
    m->abs_headers = m->age_oldest;
    for (int i = 0; i < n; ++i) ring_remove(hdr(m->age_oldest));
}

int boot_init() {
    MCB* m = mcb();
    say("\r\nQ4 virtual machine boot\r\n");
    logerr(q4::kLogBoot, nullptr, 0);
    // No line claims the instruction set was tested: nothing here tests it, and a "Passed." that
    // no check stands behind would tell the operator what is not known.
    if (const int rc = check_pool()) return rc;
    mpinit0();
    gmpcb.pib = m->pib_table;
    if (qcb_qcbinit() != 0) say("Queue set-up failed.\r\n");
    set_ws(m->boot_c4, 255);
    if (m->ndisks > q4::kMaxDisks) {
        say("Hard disk error.\r\n");
        return RC_DISK_HEADER;
    }
    uint32_t next = 1;
    DCB* d = reinterpret_cast<DCB*>(m->disk_table);
    for (int i = 0; i < m->ndisks; ++i) {
        const int rc = dcb_init(i, &d[i], &next);
        if (rc) return rc;
        d[i].next = i + 1 < m->ndisks ? uint64_t(&d[i + 1]) : 0;
    }
    set_ws(m->max_fid, next - 1);
    m->boot_found = 0;
    m->pass_owner = 0;
    m->passes_done = 0;
    m->pass_ended_at = 0;
    m->pass_claimed_at = 0;
    // A pass that completed its journal and not its writes in place is finished before any frame
    // is read.
    const int replayed = journal_replay();
    if (replayed > 0) m->boot_found |= q4::kBootReplayed;
    if (replayed == -2) {
        say("The disk's pass mark is damaged: its write-back journal cannot be told to be its own.\r\n");
        return RC_DISK_HEADER;
    }
    if (replayed < 0) {
        say("The write-back journal could not be written in place.\r\n");
        return RC_DISK_HEADER;
    }
    tape::tcb_init();
    m->activity = 0;
    m->batch_threshold = 1;
    m->batch_delay_us = 0;
    m->batch_budget = m->nheaders;
    m->batch_budget0 = m->nheaders;
    set_ws(m->check_word, mutime());
    const bool locked = m->abs_headers != 0 && m->pcb0_fid > m->abs_base;
    if (locked) reserve_abs();
    else m->abs_headers = 0;
    int rc = init_vir();
    if (rc == 0 && locked) rc = loadabs();
    if (rc) return rc;
    // The cleared power-down marks reach the disk at once: from here on a crash is known as one.
    writeback_pass();
    m->hand = m->age_oldest;
    m->batch_hand = m->age_oldest;
    PIB* p0 = reinterpret_cast<PIB*>(m->pib_table);
    gmpcb.pib = uint64_t(p0);
    p0->batch_trigger = 0;
    return 0;
}

}  // namespace mon
