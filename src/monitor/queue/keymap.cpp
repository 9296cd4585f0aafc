// Keyboard tables and input maps. A table frame holds a lead index (one node number per character),
// then the mark ':' '=', its user count and the buffer header of its alternate; nodes are 4-byte
// aligned inside the frame. Every node access is checked against the frame, so a damaged table ends
// the sequence instead of reading past it. Pending characters of a sequence are kept past put (not
// yet visible to the reader) until the sequence resolves.
#include <cstdint>
#include <cstring>
#include "monitor/blocks.h"
#include "monitor/pool.h"
#include "monitor/queue/keymap.h"
#include "q4/buffer.h"
#include "q4/frame.h"
#include "q4/mcb.h"
#include "q4/qcb.h"

using namespace q4;

namespace {

constexpr int kFrame = 4096;
// First byte of a node. Any other value makes the node a choice, and the byte is then its number
// of pairs.
constexpr uint8_t kNodeRepl = 0xFF, kNodeLit = 0xFE, kNodeSwitch = 0xFD;

// Ring offsets run from kRingFirst to kRingEnd - 1 and then wrap, so data is indexed by offset
// minus kRingFirst.
uint16_t adv(uint16_t o) { return o + 1 >= kRingEnd ? kRingFirst : uint16_t(o + 1); }
uint8_t* tbl(const QCB* q) { return reinterpret_cast<uint8_t*>(q->kb_table); }
uint8_t* frame_start(const uint8_t* p) {
    return reinterpret_cast<uint8_t*>(reinterpret_cast<uint64_t>(p) & ~uint64_t(kFrame - 1));
}
bool has_mark(const uint8_t* t) {
    uint16_t m;
    std::memcpy(&m, t + 0x100, 2);
    return m == kKbMark;
}
uint16_t& users(uint8_t* t) { return *reinterpret_cast<uint16_t*>(t + 0x102); }
// The alternate table's handle, after the user count, is not 8-byte aligned: copied, never
// referenced in place.
uint64_t alt_link(const uint8_t* t) {
    uint64_t h;
    std::memcpy(&h, t + 0x104, sizeof h);
    return h;
}
void set_alt_link(uint8_t* t, uint64_t h) { std::memcpy(t + 0x104, &h, sizeof h); }
// Bytes of the table frame from p on (0 outside the frame).
int room_in(const QCB* q, const uint8_t* p) {
    const uint8_t* f = tbl(q);
    if (!f || p < f || p >= f + kFrame) return 0;
    return int(f + kFrame - p);
}

void hold(uint64_t h, int d) { if (h) mon::use_add(mon::hdr(h), d); }

void undo_onechar(QCB* q) {
    if (!q->kb_onechar) return;
    q->kb_onechar = 0;
    kb_swaptbl(q);
}
void end_sequence(QCB* q) {
    q->kb_node = 0;
    q->kb_pending = 0;
    q->kb_counter = 0;
}
// The wait is kept in milliseconds and counted in tens: 500 gives 50, and a wait below 10 gives 0.
void start_timer(QCB* q) { q->kb_counter = uint16_t(mon::ws(q->kb_wait) / 10); }

// Keeps c past the visible part of the ring; false when the ring has no room for it.
bool keep_pending(QCB* q, qring* r, int c) {
    const uint16_t at = q->kb_pend_end;
    // One place stays free, because put equal to get means an empty ring.
    if (adv(at) == __atomic_load_n(&r->get, __ATOMIC_ACQUIRE)) return false;
    r->data[at - kRingFirst] = uint8_t(c);
    q->kb_pend_end = adv(at);
    ++q->kb_pending;
    return true;
}

// The pending characters, as typed, become visible.
int deliver(QCB* q, qring* r) {
    // The release store comes after the bytes are written, so a reader that sees the new put also
    // sees the characters.
    __atomic_store_n(&r->put, q->kb_pend_end, __ATOMIC_RELEASE);
    end_sequence(q);
    undo_onechar(q);
    return 0;
}

int plain(QCB* q, qring* r, int c) {
    undo_onechar(q);
    const uint16_t p = r->put;
    if (adv(p) == __atomic_load_n(&r->get, __ATOMIC_ACQUIRE)) {
        // On KB_FULL, kb_expect carries the number of typed characters that were not taken, here
        // just this one.
        q->kb_expect = 1;
        return KB_FULL;
    }
    r->data[p - kRingFirst] = uint8_t(c);
    __atomic_store_n(&r->put, adv(p), __ATOMIC_RELEASE);
    return 0;
}

int replace(QCB* q, qring* r, const uint8_t* at) {
    // The first byte is the length, so a replacement of 3 bytes needs 4 inside the frame; a
    // damaged one delivers the typed characters instead.
    if (room_in(q, at) < 1 || room_in(q, at) < 1 + at[0]) return deliver(q, r);
    // kb_movstr writes from put, over the pending characters, so the replacement takes the place
    // of what was typed.
    kb_movstr(q, r, at + 1, at[0]);
    undo_onechar(q);
    return 0;
}

void switch_action(QCB* q, int action) {
    if (action == 1) {
        kb_swaptbl(q);
        kb_abort(q);
    } else if (action == 2) {
        // Action 2 swaps for one character or sequence: plain, deliver and replace swap back
        // through undo_onechar. A second action 2 before that clears the flag and returns at once.
        q->kb_onechar = q->kb_onechar ? 0 : 1;
        kb_swaptbl(q);
        kb_abort(q);
    }
    end_sequence(q);
}

int enter_node(QCB* q, qring* r, int n) {
    // Node numbers count 4-byte units from the frame's start: node 70 lies at 280 (0x118), past
    // the header, which ends at 0x10C.
    uint8_t* node = tbl(q) + 4 * n;
    if (room_in(q, node) < 3) return deliver(q, r);
    q->kb_node = reinterpret_cast<uint64_t>(node);
    switch (node[0]) {
    case kNodeRepl:
        return replace(q, r, node + 1);
    case kNodeLit:
        q->kb_kind = kNodeLit;
        q->kb_expect = node[1];
        q->kb_pos = reinterpret_cast<uint64_t>(node + 2);
        start_timer(q);
        return 0;
    case kNodeSwitch:
        switch_action(q, node[2]);
        return 0;
    default:
        // A choice node holds its pair count, the node to use on a timeout (0 for none), then
        // pairs of character and next node.
        q->kb_kind = node[0];
        q->kb_expect = node[0];
        q->kb_pos = reinterpret_cast<uint64_t>(node + 2);
        if (mon::ws(q->kb_wait)) start_timer(q);
        return 0;
    }
}

int literal_step(QCB* q, qring* r, int c) {
    uint8_t* pos = reinterpret_cast<uint8_t*>(q->kb_pos);
    // kb_trans has already kept c, so a mismatch delivers the whole sequence, this character
    // included.
    if (room_in(q, pos) < 1 || *pos != c) return deliver(q, r);
    ++pos;
    q->kb_pos = reinterpret_cast<uint64_t>(pos);
    // With two characters left, the first match leaves 1 and waits for more; the second leaves 0,
    // and pos then stands on the action after the literal.
    if (--q->kb_expect) return 0;
    if (room_in(q, pos) < 1) return deliver(q, r);
    // The switch mark is tested first, so a length byte of 253 (0xFD) after a literal is taken as
    // a switch, not as a replacement.
    if (*pos == kNodeSwitch) {
        if (room_in(q, pos) < 3) return deliver(q, r);
        switch_action(q, pos[2]);
        return 0;
    }
    return replace(q, r, pos);
}

int choice_step(QCB* q, qring* r, int c) {
    const uint8_t* pos = reinterpret_cast<const uint8_t*>(q->kb_pos);
    const int pairs = q->kb_expect;
    if (room_in(q, pos) < 2 * pairs) return deliver(q, r);
    for (int i = 0; i < pairs; ++i)
        if (pos[2 * i] == c) return enter_node(q, r, pos[2 * i + 1]);
    return deliver(q, r);
}

// Gives back what kb_install took on both tables. They link to each other, so this works from
// whichever one is current.
void release_tables(QCB* q) {
    const uint64_t h = q->kb_hdr;
    q->kb_hdr = 0;
    if (!h) return;
    uint8_t* t = mon::buf_of(mon::hdr(h));
    if (has_mark(t)) {
        --users(t);
        const uint64_t ah = alt_link(t);
        if (ah) {
            uint8_t* a = mon::buf_of(mon::hdr(ah));
            if (has_mark(a)) --users(a);
            hold(ah, -1);
        }
    }
    hold(h, -1);
}

uint64_t header_of(uint8_t* frame) {
    // The frame lies in a pool buffer; find its header by the buffer address.
    const MCB* m = mon::mcb();
    // Linear search over the pool's headers, last_header included; 0 when the frame is in no pool
    // buffer, which hold ignores.
    for (uint64_t a = m->headers; a && a <= m->last_header; a += sizeof(buffer_header))
        if (mon::hdr(a)->buffer == reinterpret_cast<uint64_t>(frame)) return a;
    return 0;
}

}  // namespace

extern "C" {

int kb_trans(QCB* q, qring* r, int c) {
    uint8_t* t = tbl(q);
    if (!q->kb_node) {
        if (!t || !has_mark(t)) {
            hold(q->kb_hdr, -1);
            // kb_abort does nothing once kb_table is 0, so it must run before the fields are
            // cleared.
            kb_abort(q);
            q->kb_hdr = 0;
            q->kb_table = 0;
            return KB_GONE;
        }
        const int n = t[c];
        if (n == 0) return plain(q, r, c);
        q->kb_pending = 0;
        q->kb_pend_end = r->put;
        if (!keep_pending(q, r, c)) return plain(q, r, c);
        return enter_node(q, r, n);
    }
    if (!keep_pending(q, r, c)) {
        const int pending = q->kb_pending;
        end_sequence(q);
        undo_onechar(q);
        // None of the sequence became visible: with 2 characters pending, this one makes 3 to
        // report.
        q->kb_expect = uint8_t(pending + 1);
        return KB_FULL;
    }
    return q->kb_kind == kNodeLit ? literal_step(q, r, c) : choice_step(q, r, c);
}

void kb_timeout(QCB* q) {
    qring* r = reinterpret_cast<qring*>(q->kb_ring ? q->kb_ring : q->wring);
    if (!r || !q->kb_node) return;
    const uint8_t* node = reinterpret_cast<const uint8_t*>(q->kb_node);
    // Only a choice node (1 to 127 pairs) can name a default, and it is used only if it is a
    // replacement; otherwise the characters are delivered as typed.
    if (node[0] != kNodeLit && node[0] <= 127 && node[0] >= 1 && node[1]) {
        const uint8_t* def = tbl(q) + 4 * node[1];
        if (room_in(q, def) >= 2 && def[0] == kNodeRepl) {
            replace(q, r, def + 1);
            return;
        }
    }
    deliver(q, r);
}

void kb_abort(QCB* q) {
    if (!q->kb_table) return;
    end_sequence(q);
    qring* r = reinterpret_cast<qring*>(q->kb_ring ? q->kb_ring : q->wring);
    // Empties the ring, so unread characters are dropped along with the pending ones.
    if (r) { r->get = r->put = kRingFirst; }
}

void kb_swaptbl(QCB* q) {
    uint8_t* t = tbl(q);
    if (!t) return;
    const uint64_t ah = alt_link(t);
    if (!ah) return;
    // Table and header change together; no counts move, since kb_install holds both tables.
    q->kb_table = mon::hdr(ah)->buffer;
    q->kb_hdr = ah;
    q->kb_toggle ^= 1;
}

void kb_movstr(QCB* q, qring* r, const uint8_t* bytes, int len) {
    uint16_t p = r->put;
    const uint16_t g = __atomic_load_n(&r->get, __ATOMIC_ACQUIRE);
    // Stops when the ring is full and drops the rest; put is stored once at the end, so the reader
    // sees the text appear as a whole.
    for (int i = 0; i < len && adv(p) != g; ++i) {
        r->data[p - kRingFirst] = bytes[i];
        p = adv(p);
    }
    __atomic_store_n(&r->put, p, __ATOMIC_RELEASE);
    end_sequence(q);
}

int kb_install(QCB* q, uint8_t* table, uint8_t* alt, uint32_t wait_ms) {
    if (!has_mark(table)) return -2;
    uint8_t* first = frame_start(table);
    const uint64_t h = header_of(first);
    // The new frame is held before the old tables are released, so reinstalling the same table
    // does not let go of its last use in between.
    hold(h, 1);
    mon::set_ws(q->kb_wait, wait_ms);
    release_tables(q);
    ++users(first);
    q->kb_table = reinterpret_cast<uint64_t>(first);
    q->kb_hdr = h;
    // Must follow release_tables, which finds the old alternate through this link when the same
    // table is installed again.
    set_alt_link(first, 0);
    // An alternate in the same frame or without the mark is ignored, and the install still
    // succeeds.
    if (alt && frame_start(alt) != first && has_mark(frame_start(alt))) {
        uint8_t* a = frame_start(alt);
        const uint64_t ah = header_of(a);
        ++users(a);
        hold(ah, 1);
        set_alt_link(a, h);
        set_alt_link(first, ah);
    }
    q->kb_toggle = 0;
    q->kb_onechar = 0;
    q->kb_ring = q->wring;
    kb_abort(q);
    return 0;
}

void kb_remove(QCB* q) {
    release_tables(q);
    kb_abort(q);
    q->kb_table = 0;
}

int iomap_install(QCB* q, uint8_t* map) {
    if (q->iomap) return 9;
    q->iomap = reinterpret_cast<uint64_t>(map);
    // The map's first 16-bit word counts its users; the frame stays locked in memory until
    // iomap_remove brings the count to 0 or below.
    ++*reinterpret_cast<uint16_t*>(map);
    if (const uint64_t h = header_of(frame_start(map))) mon::hdr(h)->lockf |= q4::kLockInMemory;
    return 1;
}

int iomap_remove(QCB* q) {
    if (!q->iomap) return 8;
    uint8_t* map = reinterpret_cast<uint8_t*>(q->iomap);
    q->iomap = 0;
    int16_t& n = *reinterpret_cast<int16_t*>(map);
    if (--n <= 0)
        if (const uint64_t h = header_of(frame_start(map))) mon::hdr(h)->lockf &= uint8_t(~q4::kLockInMemory);
    return 2;
}

}  // extern "C"
