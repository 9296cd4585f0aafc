// Direct item reads from the shared buffer pool. For a native hashed file the run time finds the
// item itself: it hashes the id to its group, asks the monitor to hold the group and hand over the
// address of its first frame, walks the slots of group_item.h in shared memory, copies the item (or
// one attribute) into the target string and releases the group. Whenever the reference, the
// transaction state or anything in the group does not fit the layout, the read goes to the
// monitor's own READ with the same entry code, so the results equal the monitor's.
//
// Positions are kept relative to the frame being scanned: when a scan crosses into the next frame
// of a chain, every pointer keeps its distance from the old frame's end (_P_ffault), so an end
// position computed from a length may lie several frames ahead and is reached by following links.
//
// Every lookup that reached the monitor is followed by exactly one group release, before the reader
// returns or falls back.
#include <cstring>
#include "monitor/gate.h"
#include "q4/frame.h"
#include "q4/group_item.h"
#include "q4/hwswap.h"
#include "runtime/compare.h"
#include "runtime/fileio.h"
#include "runtime/level.h"
#include "runtime/value.h"

namespace {

// Lookup outcomes below this value are codes, not addresses.
enum retix_code : uintptr_t { RX_NOT_FOUND = 0, RX_LOCKED = 1, RX_MONITOR = 2, RX_CODES_END = 10 };
constexpr int kLastData = q4::kFrameData - 1;
// An indirect item longer than this is left to the monitor rather than copied in one block.
constexpr uint32_t kIndirectMax = 1u << 28;
constexpr uint32_t kLinkMax = 0x7FFFFFFF;

void* ctx() { return __CPid[__level & 15]; }

uint32_t link_of(uint8_t* fend) {
    const frame* f = reinterpret_cast<const frame*>(fend - kLastData);
    return q4::get_hw(&f->t.fwd);
}

// A scan position with the end of the frame it lies in, and a second pointer carried along.
struct scan {
    uint8_t* p;
    uint8_t* other;
    uint8_t* fend;
};

// Moves the scan into the frame that holds p; false when a link on the way is not valid.
bool settle(scan* s) {
    while (s->p > s->fend) {
        uint32_t next = link_of(s->fend);
        if (next == 0 || next > kLinkMax) return false;
        _P_ffault(&s->p, &s->other, &s->fend, next);
    }
    return true;
}

bool advance(scan* s, long k) {
    s->p += k;
    return settle(s);
}

// An id the direct path can compare whole: 1..101 bytes without a mark. Longer ids and ids with
// marks are hashed on a part of themselves only, so the monitor decides those.
bool direct_id(const sdata_t* id) {
    if (id->l <= 0 || id->l > q4::kHashedIdMax) return false;
    for (int i = 0; i < id->l; ++i)
        if (q4::id_end((uint8_t)id->s[i])) return false;
    return true;
}

bool direct_file(const file_ref* fr) {
    return fr->base >= 0 && !__tbcache && !(fr->ff & (fr_ff::MONITOR_ONLY | fr_ff::MONITOR_ONLY2));
}

// Compares the stored id at s->p with the search id, whole; leaves s->p on the stored id's end.
int compare_id(scan* s, const uint8_t* id, int n, const unsigned char* tr, bool* same) {
    int i = 0;
    for (;;) {
        uint8_t stored = *s->p;
        if (q4::id_end(stored) || i == n) {
            *same = q4::id_end(stored) && i == n;
            return 1;
        }
        if (tr[stored] != tr[id[i]]) {
            *same = false;
            return 1;
        }
        ++i;
        if (!advance(s, 1)) return 0;
    }
}

// Reads the hexadecimal FID of an indirect item's chain; 0 when it is not a valid one.
uint32_t indirect_fid(scan* s) {
    while (*s->p == '0')
        if (!advance(s, 1)) return 0;
    uint32_t v = 0;
    while (!q4::id_end(*s->p)) {
        uint8_t c = *s->p;
        uint32_t d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else return 0;
        v = v * 16 + d;
        if (!advance(s, 1)) return 0;
    }
    return v > kLinkMax ? 0 : v;
}

// The body of an indirect item: its chain's data is a tag byte, the id and its mark, then the body.
uintptr_t open_indirect(scan* s, const group_item* h, uint8_t** end) {
    uint32_t len = q4::gi_len(h);
    if ((h->flags & gi_flag::MONITOR2) || len == 0 || len > kIndirectMax) return RX_MONITOR;
    uint32_t fid = indirect_fid(s);
    if (fid == 0) return RX_MONITOR;
    s->p = s->fend + 1;
    s->other = s->fend + 1 + len;
    _P_ffault(&s->p, &s->other, &s->fend, fid);
    if (h->flags & gi_flag::MONITOR1) return RX_MONITOR;
    if (!advance(s, 1)) return RX_MONITOR;
    while (!q4::id_end(*s->p))
        if (!advance(s, 1)) return RX_MONITOR;
    if (!advance(s, 1)) return RX_MONITOR;
    *end = s->other;
    return reinterpret_cast<uintptr_t>(s->p);
}

// The item loop from the group's first byte; s->other carries the next slot's position.
uintptr_t find_item(scan* s, const sdata_t* id, bool case_sensitive, uint8_t** end) {
    const unsigned char* tr = case_sensitive ? _chars_std : _chars_upr;
    const uint8_t* want = reinterpret_cast<const uint8_t*>(id->s);
    for (;;) {
        if (*s->p == mk::SM) return RX_NOT_FOUND;
        // A header is read from consecutive bytes; one that straddles a frame end goes to the monitor.
        if (s->p + sizeof(group_item) - 1 > s->fend) return RX_MONITOR;
        group_item h;
        std::memcpy(&h, s->p, sizeof h);
        uint32_t count = q4::gi_count(&h);
        if (count < sizeof(group_item)) return RX_MONITOR;
        s->other = s->p + count;
        if (!advance(s, sizeof(group_item))) return RX_MONITOR;
        bool same = false;
        if (!compare_id(s, want, id->l, tr, &same)) return RX_MONITOR;
        if (same && !(h.flags & gi_flag::DEAD)) {
            if (!advance(s, 1)) return RX_MONITOR;
            if (h.flags & gi_flag::IND) return open_indirect(s, &h, end);
            uint32_t len = q4::gi_len(&h);
            *end = len >= 1 && len <= count ? s->p + len : s->other;
            return reinterpret_cast<uintptr_t>(s->p);
        }
        s->p = s->other;
        if (!settle(s) || *s->p != mk::SM) return RX_MONITOR;
        if (!advance(s, 1)) return RX_MONITOR;
    }
}

void release_group() { tesk(ctx(), fio::GROUP_RELEASE, (int64_t)0); }

// The monitor's own READ or READV with the caller's unchanged arguments.
int monitor_read(uint32_t code, sdata_t** target, file_ref* fr, sdata_t* id) {
    sdata_t* idv = id;
    return tesk(ctx(), code, &idv, fr, target);
}
int monitor_readv(uint32_t code, sdata_t** target, file_ref* fr, sdata_t* id, int attr) {
    sdata_t* idv = id;
    return tesk(ctx(), code, (int64_t)attr, &idv, fr, target);
}

int lookup_mode(uint32_t code, uint32_t plain, uint32_t locking) {
    if (code == plain) return 0;
    if (code == locking) return 1;
    return 2;
}

// A target block of at least n bytes: the old one when it is not static and has room (its hint
// cleared), else a new VAR block (the old one freed).
sdata_t* target_block(sdata_t** target, int n) {
    sdata_t* t = *target;
    if (t && !(t->f & sd::STATIC) && t->b >= n && n > 0) {
        t->r = 0;
        return t;
    }
    if (t && !(t->f & sd::STATIC)) str_free(&t);
    *target = n > 0 ? str_alloc(n, sd::VAR) : _str_null;
    return *target;
}

// Copies the body from s->p to the end position (inclusive), following links; false on a bad link.
bool copy_item(scan* s, uint8_t* end, sdata_t** target) {
    long total = end - s->p + 1;
    if (total < 1 || total > (long)kIndirectMax) return false;
    sdata_t* t = target_block(target, (int)total);
    uint8_t* out = reinterpret_cast<uint8_t*>(t->s);
    s->other = end;
    while (s->other > s->fend) {
        long k = s->fend - s->p + 1;
        std::memcpy(out, s->p, (size_t)k);
        out += k;
        s->p = s->fend + 1;
        if (!settle(s)) return false;
    }
    std::memcpy(out, s->p, (size_t)(s->other - s->p + 1));
    // The body without its final attribute mark and the segment mark, and no trailing segment marks.
    int len = (int)total - 2;
    if (len < 0) len = 0;
    while (len > 0 && (uint8_t)t->s[len] == mk::SM) --len;
    if (t != _str_null) t->l = len;
    return true;
}

// Copies attribute attr of the body at s->p; false on a bad link.
bool copy_attr(scan* s, uint8_t* end, int attr, sdata_t** target) {
    s->other = end;
    int passed = 0;
    bool empty = attr <= 0;
    while (!empty && passed < attr - 1) {
        uint8_t c = *s->p;
        if (c == mk::SM || s->p >= s->other) empty = true;
        else {
            if (c == mk::AM) ++passed;
            if (!advance(s, 1)) return false;
        }
    }
    long room = s->other - s->p + 1;
    if (empty || room < 1) {
        target_block(target, 0);
        return true;
    }
    if (room > (long)kIndirectMax) return false;
    sdata_t* t = target_block(target, (int)room);
    int len = 0;
    while (*s->p <= mk::VM && s->p < s->other) {
        t->s[len++] = (char)*s->p;
        if (!advance(s, 1)) return false;
    }
    if (len == 0) {
        str_free(target);
        *target = _str_null;
    } else {
        t->l = len;
    }
    return true;
}

// Holds the group of id and finds the item: a code or the body's address; s is left on the body.
uintptr_t hold_and_find(int mode, file_ref* fr, sdata_t* id, scan* s, uint8_t** end) {
    uintptr_t r = reinterpret_cast<uintptr_t>(
        _P_retix_(mode, end, &s->fend, fr, id));
    if (r >= RX_CODES_END) s->p = reinterpret_cast<uint8_t*>(r);
    return r;
}

}  // namespace

extern "C" {

uint8_t* _P_ffault(uint8_t** p1, uint8_t** p2, uint8_t** fend, uint32_t fid) {
    uint8_t* addr = nullptr;
    tesk(ctx(), fio::FRAME_ATTACH, (int64_t)fid, &addr);
    uint8_t* base = *fend + 1;
    *p1 = *p1 - base + addr;
    *p2 = *p2 - base + addr;
    *fend = addr + kLastData;
    return addr;
}

uint8_t* _P_retix_(int mode, uint8_t** end, uint8_t** fend, file_ref* fr, sdata_t* id) {
    // The end stop after the id's text (the spare byte is always there).
    id->s[id->l] = (char)mk::SM;
    bool cs = (fr->mod & fr_mod::CASE_SENSITIVE) != 0;
    uint32_t h = q4::item_hash(reinterpret_cast<const uint8_t*>(id->s), id->l, cs);
    uint32_t gfid = q4::group_fid(h, fr->mod & fr_mod::MODULO, fr->base);
    uint8_t* addr = nullptr;
    sdata_t* idv = id;
    if (tesk(ctx(), fio::GROUP_HOLD + (uint32_t)mode, fr, (int64_t)gfid, (int64_t)h, &idv, &addr) == 0)
        return reinterpret_cast<uint8_t*>(RX_LOCKED);
    if (!addr) return reinterpret_cast<uint8_t*>(RX_MONITOR);
    scan s{addr, addr, addr + kLastData};
    uintptr_t r = find_item(&s, id, cs, end);
    *fend = s.fend;
    return reinterpret_cast<uint8_t*>(r);
}

int _P_tesk_read_(uint32_t code, sdata_t** target, file_ref* fr, sdata_t* id) {
    if (!direct_file(fr) || !direct_id(id)) return monitor_read(code, target, fr, id);
    scan s{nullptr, nullptr, nullptr};
    uint8_t* end = nullptr;
    uintptr_t r = hold_and_find(lookup_mode(code, fio::READ, fio::READU), fr, id, &s, &end);
    if (r < RX_CODES_END) {
        release_group();
        if (r == RX_NOT_FOUND) return fres::BAD_REQUEST;
        if (r == RX_LOCKED) return fres::LOCKED;
        return monitor_read(code, target, fr, id);
    }
    bool ok = copy_item(&s, end, target);
    release_group();
    return ok ? 1 : monitor_read(code, target, fr, id);
}

int _P_tesk_readv_(uint32_t code, sdata_t** target, file_ref* fr, sdata_t* id, int attr) {
    if (!direct_file(fr) || !direct_id(id)) return monitor_readv(code, target, fr, id, attr);
    scan s{nullptr, nullptr, nullptr};
    uint8_t* end = nullptr;
    uintptr_t r = hold_and_find(lookup_mode(code, fio::READV, fio::READVU), fr, id, &s, &end);
    if (r < RX_CODES_END) {
        release_group();
        if (r == RX_NOT_FOUND) return -1;
        if (r == RX_LOCKED) return fres::LOCKED;
        return monitor_readv(code, target, fr, id, attr);
    }
    bool ok = copy_attr(&s, end, attr, target);
    release_group();
    return ok ? 1 : monitor_readv(code, target, fr, id, attr);
}

}  // extern "C"
