// Direct item reads from the shared buffer pool. For a native hashed file the run time finds the
// item itself: it hashes the id to its group, asks the monitor to hold the group and hand over the
// address of its first frame, walks the slots of group_item.h in shared memory (through
// q4/slot_walk.h, the walk the hashed-file layer shares), copies the item (or one attribute) into the
// target string and releases the group. Whenever the reference, the
// transaction state or anything in the group does not fit the layout, the read goes to the
// monitor's own READ with the same entry code, so the results equal the monitor's. A whole group
// can be copied out the same way (_P_read_group_), for a reader of every item of a file; a group
// that does not fit is refused whole, and its caller reads by the monitor.
//
// Positions are kept relative to the frame being scanned: when a scan crosses into the next frame
// of a chain, every pointer keeps its distance from the old frame's end (_P_ffault), so an end
// position computed from a length may lie several frames ahead and is reached by following links.
//
// Every lookup that reached the monitor is followed by exactly one group release, before the reader
// returns or falls back. A plain read may hold the group without its read lock, as a snapshot that
// writers do not wait for; its release tells whether the group changed meanwhile, and then whatever
// the walk found (an item, its absence, a fault) is dropped and the read made again. After a few
// such tries the monitor holds the group by its read lock, so a read always ends.
#include <cstring>
#include "monitor/gate/gate_calls.h"
#include "q4/frame.h"
#include "q4/group_item.h"
#include "q4/hwswap.h"
#include "q4/slot_walk.h"
#include "runtime/compare.h"
#include "runtime/cp.h"
#include "runtime/cp_gate.h"
#include "runtime/files.h"
#include "runtime/level.h"
#include "runtime/value.h"

namespace {

constexpr retix_result kNotFound{retix_code::NOT_FOUND, nullptr};
constexpr retix_result kLocked{retix_code::LOCKED, nullptr};
constexpr retix_result kMonitor{retix_code::MONITOR, nullptr};
retix_result found_at(uint8_t* body) { return {retix_code::FOUND, body}; }
constexpr int kLastData = q4::kFrameData - 1;
// An indirect item longer than this is left to the monitor rather than copied in one block.
constexpr uint32_t kIndirectMax = 1u << 28;
constexpr uint32_t kLinkMax = 0x7FFFFFFF;
// What a _CP_ file call gives for a handle out of range or free.
constexpr int kBadHandle = -8;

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

inline bool advance(scan* s, long k) {
    s->p += k;
    return s->p <= s->fend || settle(s);
}

// An id the direct path can compare whole: 1..101 bytes without a mark. Longer ids and ids with
// marks are hashed on a part of themselves only, so the monitor decides those.
bool direct_id(const sdata_t* id) {
    if (id->l <= 0 || id->l > q4::kHashedIdMax) return false;
    for (int i = 0; i < id->l; ++i)
        if (q4::id_end((uint8_t)id->s[i])) return false;
    return true;
}

// A hashed file whose frames may be read here. A whole group copied out (_P_read_group_) shows an
// open transaction's own changes too, since the image writes them into the groups at once (their
// before-images are kept aside): a reader of every item may go on by groups after the transaction
// wrote. Single items still go to the monitor once it wrote.
bool frames_readable(const file_ref* fr) {
    return fr->base >= 0 && !(fr->ff & (fr_ff::MONITOR_ONLY | fr_ff::MONITOR_ONLY2));
}

bool direct_file(const file_ref* fr) { return !__tbcache && frames_readable(fr); }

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
retix_result open_indirect(scan* s, const group_item* h, uint8_t** end) {
    uint32_t len = q4::gi_len(h);
    if ((h->flags & gi_flag::MONITOR2) || len == 0 || len > kIndirectMax) return kMonitor;
    uint32_t fid = indirect_fid(s);
    if (fid == 0) return kMonitor;
    s->p = s->fend + 1;
    s->other = s->fend + 1 + len;
    _P_ffault(&s->p, &s->other, &s->fend, fid);
    if (h->flags & gi_flag::MONITOR1) return kMonitor;
    if (!advance(s, 1)) return kMonitor;
    while (!q4::id_end(*s->p))
        if (!advance(s, 1)) return kMonitor;
    if (!advance(s, 1)) return kMonitor;
    *end = s->other;
    return found_at(s->p);
}

// Moves from a slot to the next one (s->other on the slot's final byte); false when no slot end is
// found there.
bool next_slot(scan* s) {
    s->p = s->other;
    if (!settle(s) || *s->p != mk::SM) return false;
    return advance(s, 1);
}

// The slot walk's reader (q4/slot_walk.h) over a group in the buffer pool: entering a slot moves past
// its header and leaves s->other on the slot's final byte, carried along across frames.
struct pool_slots {
    scan* s;
    bool at_end() const { return *s->p == mk::SM; }
    // A writer keeps a header within one frame's data.
    bool header(group_item* h) const {
        if (s->p + sizeof(group_item) - 1 > s->fend) return false;
        std::memcpy(h, s->p, sizeof *h);
        return true;
    }
    bool enter(const group_item& h) {
        s->other = s->p + q4::gi_count(&h);
        return advance(s, sizeof(group_item));
    }
    // Most slots end inside their frame, before its last byte: the next one starts there too.
    bool next() {
        if (s->other < s->fend) {
            if (*s->other != mk::SM) return false;
            s->p = s->other + 1;
            return true;
        }
        return next_slot(s);
    }
};

// A walk of a group hops from slot header to slot header, each known only once the one before is
// read: the group's first frame is asked for whole at once instead of one miss after another.
void prefetch_frame(const uint8_t* addr) {
    constexpr int kLine = 64;
    for (int o = 0; o < q4::kFrameData; o += kLine) __builtin_prefetch(addr + o);
}

// The body of the item whose id s->p ends (s left on it, *end on its last byte).
retix_result body_of(scan* s, const group_item& h, uint8_t** end) {
    if (!advance(s, 1)) return kMonitor;
    if (h.flags & gi_flag::IND) return open_indirect(s, &h, end);
    uint32_t len = q4::gi_len(&h);
    *end = len >= 1 && len <= q4::gi_count(&h) ? s->p + len : s->other;
    return found_at(s->p);
}

// The item's lookup from the group's first byte.
retix_result find_item(scan* s, const sdata_t* id, bool case_sensitive, uint8_t** end) {
    const unsigned char* tr = case_sensitive ? _chars_std : _chars_upr;
    const uint8_t* want = reinterpret_cast<const uint8_t*>(id->s);
    pool_slots r{s};
    retix_result found = kMonitor;
    const q4::walk_end e = q4::walk_slots(r, [&](const group_item& h) {
        bool same = false;
        if (!compare_id(s, want, id->l, tr, &same)) return true;
        if (!same || (h.flags & gi_flag::DEAD)) return false;
        found = body_of(s, h, end);
        return true;
    });
    if (e == q4::walk_end::group_end) return kNotFound;
    return e == q4::walk_end::stopped ? found : kMonitor;
}

// True when what the walk read from the held group stands: the release answers 1 only for a group
// that changed under it.
bool release_group() { return gate::group_release(ctx()) != 1; }

// The monitor's own READ or READV with the caller's unchanged arguments.
int monitor_read(gate::code<gate::read_view> code, sdata_t** target, file_ref* fr, sdata_t* id) {
    sdata_t* idv = id;
    return gate::call(ctx(), code, &idv, fr, target);
}
int monitor_readv(gate::code<gate::readv_view> code, sdata_t** target, file_ref* fr, sdata_t* id, int attr) {
    sdata_t* idv = id;
    return gate::call(ctx(), code, attr, &idv, fr, target);
}

// The group hold of each lookup mode: plain, waiting for the item lock, asking for its status.
constexpr gate::code<gate::group_hold_view> kHoldOf[] = {gate::GROUP_HOLD, gate::GROUP_HOLD_LOCK,
                                                         gate::GROUP_HOLD_STATUS};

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

// Holds the group of id and finds the item; s is left on the body of an item found.
retix_result hold_and_find(int mode, file_ref* fr, sdata_t* id, scan* s, uint8_t** end) {
    const retix_result r = _P_retix_(mode, end, &s->fend, fr, id);
    if (r.code == retix_code::FOUND) s->p = r.body;
    return r;
}

// ---- copying a whole group out

// A record buffer that grows by doubling; its length is the bytes written so far. A static block
// (the empty string) stands for a buffer not made yet.
bool grow_and_put(sdata_t** out, const void* p, int n);

// A group holds thousands of small records: the common case, a buffer with room, stays inline.
inline bool put_bytes(sdata_t** out, const void* p, int n) {
    sdata_t* t = *out;
    const long need = (long)t->l + n;
    if ((t->f & sd::STATIC) || need > (long)t->b || need > (long)kIndirectMax) return grow_and_put(out, p, n);
    std::memcpy(t->s + t->l, p, (size_t)n);
    t->l += n;
    return true;
}

bool grow_and_put(sdata_t** out, const void* p, int n) {
    sdata_t* t = *out;
    const bool none = (t->f & sd::STATIC) != 0;
    long need = (long)(none ? 0 : t->l) + n;
    if (need > (long)kIndirectMax) return false;
    if (none || need > t->b) {
        long room = none ? 4096 : t->b;
        while (room < need) room *= 2;
        sdata_t* grown = str_alloc((int)room, sd::VAR);
        grown->l = 0;
        if (!none) {
            std::memcpy(grown->s, t->s, (size_t)t->l);
            grown->l = t->l;
            str_free(out);
        }
        *out = t = grown;
    }
    std::memcpy(t->s + t->l, p, (size_t)n);
    t->l += n;
    return true;
}

bool put_length(sdata_t** out, uint32_t n) {
    const uint8_t le[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    return put_bytes(out, le, 4);
}

// Copies the id at s->p into the record buffer (its length first); leaves s->p on the id's end.
bool put_id(scan* s, sdata_t** out) {
    // the id's length goes before it, written once its runs are in
    if (!put_length(out, 0)) return false;
    const int at = (*out)->l - 4;
    long n = 0;
    for (;;) {
        // the run of id bytes within this frame; the id goes on in the next frame when the run
        // reaches the frame's end
        uint8_t* p = s->p;
        while (p <= s->fend && !q4::id_end(*p)) ++p;
        const bool ended = p <= s->fend;
        long k = p - s->p;
        n += k;
        if (n > (long)q4::kHashedIdMax * 4 || !put_bytes(out, s->p, (int)k) || !advance(s, k)) return false;
        if (ended) break;
    }
    const uint8_t le[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    std::memcpy((*out)->s + at, le, 4);
    return true;
}

// Copies n body bytes from s->p into the record buffer (their length first), following links.
bool put_body(scan* s, uint32_t n, sdata_t** out) {
    if (!put_length(out, n)) return false;
    while (n > 0) {
        long k = s->fend - s->p + 1;
        if (k > (long)n) k = (long)n;
        if (k < 1 || !put_bytes(out, s->p, (int)k) || !advance(s, k)) return false;
        n -= (uint32_t)k;
    }
    return true;
}

// The slot the walk entered (a live item goes into the buffer); false when it does not fit the layout.
bool put_slot(scan* s, const group_item& h, sdata_t** out) {
    if (h.flags & gi_flag::DEAD) return true;
    if (!put_id(s, out)) return false;
    if (h.flags & gi_flag::IND) return put_length(out, CP_GROUP_UNREAD);
    // the body is its text and one attribute mark
    uint32_t len = q4::gi_len(&h);
    return len >= 1 && len <= q4::gi_count(&h) && advance(s, 1) && put_body(s, len - 1, out);
}

bool walk_group(uint8_t* first, sdata_t** out) {
    prefetch_frame(first);
    scan s{first, first, first + kLastData};
    pool_slots r{&s};
    return q4::walk_slots(r, [&](const group_item& h) { return !put_slot(&s, h, out); }) ==
           q4::walk_end::group_end;
}

// The slot the walk entered, counted when it is a live item the copy above would give; false when
// it does not fit the layout as put_slot finds it.
bool count_slot(const group_item& h, long* live) {
    if (h.flags & gi_flag::DEAD) return true;
    if (!(h.flags & gi_flag::IND)) {
        const uint32_t len = q4::gi_len(&h);
        if (len < 1 || len > q4::gi_count(&h)) return false;
    }
    ++*live;
    return true;
}

// Counts the group's live items; with `first`, the first of them is copied there as the whole
// group's copy would give it.
bool count_walk(uint8_t* addr, long* live, sdata_t** first) {
    prefetch_frame(addr);
    scan s{addr, addr, addr + kLastData};
    pool_slots r{&s};
    return q4::walk_slots(r, [&](const group_item& h) {
               if (first && *live == 0 && !(h.flags & gi_flag::DEAD) && !put_slot(&s, h, first)) return true;
               return !count_slot(h, live);
           }) == q4::walk_end::group_end;
}

// The live items of one primary group, counted in the pool under the hold _P_read_group_ takes (a
// snapshot made again when the group changed under it), and the first copied into *first when
// given (a VAR block filled from its start, or the empty string): 1 and *live, or 0 when the group
// cannot be read so.
int count_group(file_ref* fr, uint32_t group, long* live, sdata_t** first) {
    if (!frames_readable(fr) || group >= (fr->mod & fr_mod::MODULO)) return 0;
    for (;;) {
        *live = 0;
        if (first && *first != _str_null) (*first)->l = 0;
        uint8_t* addr = nullptr;
        sdata_t* none = _str_null;
        gate::group_hold(ctx(), fr, group + (uint32_t)fr->base, 0, &none, &addr);
        const bool ok = addr && count_walk(addr, live, first);
        if (release_group()) return ok ? 1 : 0;
    }
}

// A hold that replaced a snapshot whose group changed under its walk answers this in place of 1.
constexpr int kHoldReplacedChanged = 2;

// The live items of up to n groups from `from` on, counted in the pool one group after the other:
// each hold replaces the one before and tells whether that one stood (its group is counted again
// when it did not), and one release follows the last. *counted is the groups counted, which stop
// before a group the count refuses (as count_group would) or at the file's last group.
long count_groups(file_ref* fr, uint32_t from, uint32_t n, uint32_t* counted) {
    const uint32_t modulo = fr->mod & fr_mod::MODULO;
    const uint32_t end = from < modulo && n < modulo - from ? from + n : modulo;
    uint32_t g = from;
    long total = 0, last = 0;
    // the hold in place is of group g - 1, walked and counted into total (last of it)
    bool walked = false;
    for (;;) {
        while (g < end) {
            uint8_t* addr = nullptr;
            sdata_t* none = _str_null;
            const int r = gate::group_hold(ctx(), fr, g + (uint32_t)fr->base, 0, &none, &addr);
            if (walked && r == kHoldReplacedChanged) {
                // the group before changed under its walk: counted again (this hold is replaced)
                total -= last;
                --g;
                walked = false;
                continue;
            }
            last = 0;
            if (!addr || !count_walk(addr, &last, nullptr)) {
                release_group();
                *counted = g - from;
                return total;
            }
            total += last;
            ++g;
            walked = true;
        }
        if (!walked || release_group()) break;
        total -= last;
        --g;
        walked = false;
    }
    *counted = g - from;
    return total;
}

}  // namespace

extern "C" {

int _CP_countgroups(int handle, int group, int n, long* items, int* counted, int* groups) {
    *items = 0;
    *counted = 0;
    if (!cp_handle_ok(handle)) {
        _CP_errno = kBadHandle;
        return -1;
    }
    file_ref* fr = reinterpret_cast<file_ref*>(&CPfd[handle]);
    *groups = (int)(fr->mod & fr_mod::MODULO);
    if (group < 0 || n <= 0 || !frames_readable(fr)) return 0;
    uint32_t done = 0;
    *items = count_groups(fr, (uint32_t)group, (uint32_t)n, &done);
    *counted = (int)done;
    return 0;
}

int _CP_countgroup(int handle, int group, long* items, int* groups) {
    *items = 0;
    if (!cp_handle_ok(handle)) {
        _CP_errno = kBadHandle;
        return -1;
    }
    file_ref* fr = reinterpret_cast<file_ref*>(&CPfd[handle]);
    *groups = (int)(fr->mod & fr_mod::MODULO);
    if (group >= 0 && !count_group(fr, (uint32_t)group, items, nullptr)) {
        _CP_errno = CP_ERR_NOT_DIRECT;
        return -1;
    }
    return 0;
}

int _CP_countgroup_first(int handle, int group, CPSTR* first, long* items, int* groups) {
    *items = 0;
    if (!cp_handle_ok(handle)) {
        _CP_errno = kBadHandle;
        return -1;
    }
    file_ref* fr = reinterpret_cast<file_ref*>(&CPfd[handle]);
    *groups = (int)(fr->mod & fr_mod::MODULO);
    // the caller's block is filled again from its start, as _CP_readgroup fills it
    sdata_t* got = _str_null;
    if (*first && !((*first)->f & (sd::STATIC | sd::HELD))) {
        got = *first;
        got->l = 0;
        *first = _str_null;
    }
    const bool ok = group >= 0 && count_group(fr, (uint32_t)group, items, &got);
    if (!ok && got != _str_null) str_free(&got);
    cp_store(first, got);
    if (!ok) {
        *items = 0;
        _CP_errno = CP_ERR_NOT_DIRECT;
        return -1;
    }
    return 0;
}

int _P_read_group_(file_ref* fr, uint32_t group, sdata_t** out) {
    // A block the caller hands in is filled again from its start: a walk of every group then makes
    // no large block per group (each would carve fresh heap and merge every small block freed since).
    sdata_t* buf = *out;
    *out = _str_null;
    if (buf->f & (sd::STATIC | sd::HELD)) buf = _str_null;
    else buf->l = 0;
    if (!frames_readable(fr) || group >= (fr->mod & fr_mod::MODULO)) {
        if (buf != _str_null) str_free(&buf);
        return 0;
    }
    const uint32_t gfid = group + (uint32_t)fr->base;
    uint8_t* addr = nullptr;
    sdata_t* none = _str_null;
    gate::group_hold(ctx(), fr, gfid, 0, &none, &addr);
    bool ok = addr && walk_group(addr, &buf);
    if (!release_group()) {
        *out = buf;
        return _P_read_group_(fr, group, out);
    }
    if (!ok) {
        if (buf != _str_null) str_free(&buf);
        return 0;
    }
    *out = buf;
    return 1;
}

uint32_t _P_group_of_(const file_ref* fr, const sdata_t* id) {
    const uint32_t modulo = fr->mod & fr_mod::MODULO;
    if (modulo == 0) return 0;
    bool cs = (fr->mod & fr_mod::CASE_SENSITIVE) != 0;
    return q4::item_hash(reinterpret_cast<const uint8_t*>(id->s), id->l, cs) % modulo;
}

uint8_t* _P_ffault(uint8_t** p1, uint8_t** p2, uint8_t** fend, uint32_t fid) {
    uint8_t* addr = nullptr;
    gate::frame_attach(ctx(), fid, &addr);
    uint8_t* base = *fend + 1;
    *p1 = *p1 - base + addr;
    *p2 = *p2 - base + addr;
    *fend = addr + kLastData;
    return addr;
}

retix_result _P_retix_(int mode, uint8_t** end, uint8_t** fend, file_ref* fr, sdata_t* id) {
    // The end stop after the id's text (the spare byte is always there).
    id->s[id->l] = (char)mk::SM;
    bool cs = (fr->mod & fr_mod::CASE_SENSITIVE) != 0;
    uint32_t h = q4::item_hash(reinterpret_cast<const uint8_t*>(id->s), id->l, cs);
    uint32_t gfid = q4::group_fid(h, fr->mod & fr_mod::MODULO, fr->base);
    uint8_t* addr = nullptr;
    sdata_t* idv = id;
    if (gate::call(ctx(), kHoldOf[mode], fr, gfid, h, &idv, &addr) == 0)
        return kLocked;
    if (!addr) return kMonitor;
    prefetch_frame(addr);
    scan s{addr, addr, addr + kLastData};
    const retix_result r = find_item(&s, id, cs, end);
    *fend = s.fend;
    return r;
}

int _P_tesk_read_(gate::code<gate::read_view> code, sdata_t** target, file_ref* fr, sdata_t* id) {
    if (!direct_file(fr) || !direct_id(id)) return monitor_read(code, target, fr, id);
    for (;;) {
        scan s{nullptr, nullptr, nullptr};
        uint8_t* end = nullptr;
        const retix_result r = hold_and_find(lookup_mode(code, gate::READ, gate::READU), fr, id, &s, &end);
        if (r.code != retix_code::FOUND) {
            if (!release_group()) continue;
            if (r.code == retix_code::NOT_FOUND) return fres::BAD_REQUEST;
            if (r.code == retix_code::LOCKED) return fres::LOCKED;
            return monitor_read(code, target, fr, id);
        }
        bool ok = copy_item(&s, end, target);
        if (!release_group()) continue;
        return ok ? 1 : monitor_read(code, target, fr, id);
    }
}

int _P_tesk_readv_(gate::code<gate::readv_view> code, sdata_t** target, file_ref* fr, sdata_t* id, int attr) {
    if (!direct_file(fr) || !direct_id(id)) return monitor_readv(code, target, fr, id, attr);
    for (;;) {
        scan s{nullptr, nullptr, nullptr};
        uint8_t* end = nullptr;
        const retix_result r = hold_and_find(lookup_mode(code, gate::READV, gate::READVU), fr, id, &s, &end);
        if (r.code != retix_code::FOUND) {
            if (!release_group()) continue;
            if (r.code == retix_code::NOT_FOUND) return -1;
            if (r.code == retix_code::LOCKED) return fres::LOCKED;
            return monitor_readv(code, target, fr, id, attr);
        }
        bool ok = copy_attr(&s, end, attr, target);
        if (!release_group()) continue;
        return ok ? 1 : monitor_readv(code, target, fr, id, attr);
    }
}

}  // extern "C"
