// The host-function services of the virtual code: px_builtin (service 41) and px_builtinx (46) turn
// the virtual argument list into descriptors, copy strings and arrays into the work area, call the
// function through the directory gmpcb.pfunctbl, copy by-reference values back and push the result;
// px_cterm (45) ends a level's use of the host; px_external (44) does nothing. Failures are reported
// in PCB::status with a normal return, never an abort. Argument frames are looked up in the pool
// and their use counts given back at once: the call never leaves the process, so nothing can reuse
// them meanwhile.
#include "monitor/blocks.h"
#include "monitor/vstack.h"
#include "monitor/pool.h"
#include "monitor/pxcall.h"
#include "monitor/upcalls.h"
#include "monitor/vregs.h"
#include "q4/addr_reg.h"
#include "q4/buffer.h"
#include "q4/frame.h"
#include "q4/hwswap.h"
#include "q4/mpcb.h"
#include "q4/pcb.h"
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {
void r_px_builtin(vregs* r);
void r_px_builtinx(vregs* r);
void r_px_cterm(vregs* r);
}

namespace px {
namespace {

vregs* g_call_regs;   // the host-call service in progress

using mon::ws;
using mon::set_ws;

// A 48-bit scaled number of a 10-byte entry or variable: signed high word at +2, ws low at +4.
int64_t get_n48(const uint8_t* e) {
    int16_t hi;
    std::memcpy(&hi, e + 2, 2);
    return int64_t(uint64_t(int64_t(hi)) << 32 | q4::get_hw(e + 4));
}
void put_n48(uint8_t* e, int64_t v) {
    const int16_t hi = int16_t(v >> 32);
    std::memcpy(e + 2, &hi, 2);
    q4::put_hw(e + 4, uint32_t(v));
}
int64_t scale() {
    const uint32_t s = ws(mon::pcb()->unit_lo);
    return s ? s : 1;
}

// A position (displacement word at +2, FID at +4) as a native address, or null when its frame is
// not resident (*hp: the buffer's header).
uint8_t* resolve(const uint8_t* e, buffer_header** hp) {
    uint16_t d;
    std::memcpy(&d, e + 2, 2);
    buffer_header* h = mon::hash_lookup(q4::get_hw(e + 4));
    if (!h) return nullptr;
    mon::use_add(h, -1);
    if (hp) *hp = h;
    return mon::buf_of(h) + int16_t(d);
}

// Next buffer of a string's chain: the native next-buffer pointer, else the frame's forward link.
uint8_t* next_data(uint8_t* base) {
    const frame* f = reinterpret_cast<const frame*>(base);
    if (f->t.next_header) return mon::buf_of(mon::hdr(f->t.next_header));
    const uint32_t fwd = ws(f->t.fwd);
    if (!fwd) return nullptr;
    buffer_header* h = mon::hash_lookup(fwd);
    if (!h) return nullptr;
    mon::use_add(h, -1);
    return mon::buf_of(h);
}

// Walks the bytes after `before` across the chain; calls fn(byte address) for each until it returns
// false. Returns false when the chain ends first.
template <class F>
bool walk(uint8_t* before, F fn) {
    uint8_t* p = before + 1;
    for (;;) {
        uint8_t* base = reinterpret_cast<uint8_t*>(uint64_t(p) & ~uint64_t(q4::kFrameSize - 1));
        if (p - base >= q4::kFrameData) {
            base = next_data(base);
            if (!base) return false;
            p = base;
        }
        if (!fn(p)) return true;
        ++p;
    }
}

// Reserves n bytes of the work area (8-aligned entries); null when they do not fit.
uint8_t* take(uint32_t n) {
    px_block& b = block();
    n = (n + 7) & ~7u;
    const uint32_t left = ws(b.work_free);
    if (n > left) return nullptr;
    uint8_t* at = reinterpret_cast<uint8_t*>(b.work_next);
    b.work_next += n;
    set_ws(b.work_free, left - n);
    return at;
}

// px_cpvtm: the string after `before` into the work area; its length, -1 short chain, -2 no room.
int cpvtm(uint8_t* before, px_argdesc* d) {
    uint32_t len = 0;
    const bool whole = walk(before, [&](uint8_t* p) {
        if (*p == kSegmentMark) return false;
        ++len;
        return true;
    });
    if (!whole) return -1;
    // descriptor address, bytes, NUL, then the marker at the first multiple of 8 after the NUL
    const uint32_t marker_at = (8 + len + 1 + 7) & ~7u;
    uint8_t* e = take(marker_at + 8);
    if (!e) return -2;
    const uint64_t da = uint64_t(d);
    std::memcpy(e, &da, 8);
    uint8_t* o = e + 8;
    walk(before, [&](uint8_t* p) {
        if (*p == kSegmentMark) return false;
        *o++ = *p;
        return true;
    });
    *o = 0;
    std::memcpy(e + marker_at, &kMarker, 4);
    d->value = uint64_t(e + 8);
    set_ws(d->len, len);
    return int(len);
}

// px_cpmtv: the descriptor's length of bytes back into the string after `before`; false when the
// chain ends early.
bool cpmtv(const px_argdesc& d) {
    const uint8_t* s = reinterpret_cast<const uint8_t*>(d.value);
    uint32_t left = ws(d.len);
    if (!left) return true;
    return walk(reinterpret_cast<uint8_t*>(d.vpos), [&](uint8_t* p) {
        *p = *s++;
        return --left != 0;
    });
}

// px_dimvtm: count 10-byte elements from `first` as ws 32-bit quotients; 0, -2 no room, -3 a
// quotient beyond 32 bits.
int dimvtm(uint8_t* first, uint32_t count, px_argdesc* d) {
    uint8_t* e = take((count + 2) * 4);
    if (!e) return -2;
    const uint64_t da = uint64_t(d);
    std::memcpy(e, &da, 4);
    const int64_t s = scale();
    for (uint32_t i = 0; i < count; ++i) {
        const int64_t q = get_n48(first + kEntryLen * i) / s;
        if (q != int64_t(int32_t(q))) return -3;
        q4::put_hw(e + 4 + 4 * i, uint32_t(q));
    }
    std::memcpy(e + 4 + 4 * count, &kMarker, 4);
    d->value = uint64_t(e + 4);
    d->vpos = uint64_t(first);
    d->flags = F_NATIVE | F_ARRAY | F_BACK;
    set_ws(d->len, count);
    return 0;
}

// px_dimmtv: each element times the scale factor back into its 48-bit number.
void dimmtv(const px_argdesc& d) {
    const uint8_t* w = reinterpret_cast<const uint8_t*>(d.value);
    uint8_t* e = reinterpret_cast<uint8_t*>(d.vpos);
    const int64_t s = scale();
    for (uint32_t i = 0, n = ws(d.len); i < n; ++i)
        put_n48(e + kEntryLen * i, int64_t(int32_t(q4::get_hw(w + 4 * i))) * s);
}

// An array argument's elements must lie in their frame's data.
bool fits_frame(const uint8_t* first, uint64_t bytes) {
    const uint64_t off = uint64_t(first) & (q4::kFrameSize - 1);
    return off + bytes <= uint64_t(q4::kFrameData);
}

uint16_t number_arg(const uint8_t* e, px_argdesc* d) {
    d->flags = e[1] & F_ENTRY_KEEP;
    const int64_t n = get_n48(e);
    const int64_t s = scale();
    if ((e[1] & F_NATIVE) || s == 1) {
        d->value = uint64_t(n) & 0xFFFFFFFFFFFFull;
        d->flags |= F_NATIVE;
    } else {
        // A quotient beyond 32 bits would reach the function truncated to another number.
        const int64_t q = n / s;
        if (q != int64_t(int32_t(q))) return S_BAD_ENTRY;
        d->value = uint32_t(q);
        d->flags |= F_NATIVE;
    }
    if (e[1] & F_HALF) d->value &= 0xFFFF;
    if (e[1] & F_BYTE) d->value &= 0xFF;
    return 0;
}

uint16_t copy_outcome(int rc) { return rc == -1 ? S_SHORT_CHAIN : rc == -3 ? S_BAD_ENTRY : S_NO_ROOM; }

// A variable by reference: a string (possibly indirect) or a number passed as a one-element array.
uint16_t byref_arg(uint8_t* var, px_argdesc* d) {
    if (*var == A_STRING) {
        var = resolve(var, nullptr);
        if (!var) return S_NOT_RESIDENT;
    } else if (*var == A_NUMBER) {
        if (!fits_frame(var, kEntryLen)) return S_BAD_ENTRY;
        const int rc = dimvtm(var, 1, d);
        return rc ? copy_outcome(rc) : 0;
    } else if (*var != A_STRING_VAR) {
        return S_BAD_ENTRY;
    }
    const int rc = cpvtm(var, d);
    if (rc < 0) return copy_outcome(rc);
    d->vpos = uint64_t(var);
    d->flags = F_NATIVE | F_CARRY | F_BACK;
    return 0;
}

// One descriptor from the entry at e; `prev` is the entry before it (the dimensions of an array),
// consumed when *used_prev is set.
uint16_t build(uint8_t* e, const uint8_t* prev, px_argdesc* d, bool* used_prev) {
    std::memset(d, 0, sizeof *d);
    buffer_header* h = nullptr;
    uint8_t* at;
    switch (e[0]) {
    case A_NUMBER: return number_arg(e, d);
    case A_NATIVE:
        std::memcpy(&d->value, e + 2, 8);
        d->flags = F_NATIVE;
        return 0;
    case A_STRING: {
        if (!(at = resolve(e, nullptr))) return S_NOT_RESIDENT;
        const int rc = cpvtm(at, d);
        if (rc < 0) return copy_outcome(rc);
        d->flags = F_NATIVE;
        return 0;
    }
    case A_POINTER:
    case A_POINTER_MOD:
        if (!(at = resolve(e, &h))) return S_NOT_RESIDENT;
        d->value = uint64_t(at);
        d->flags = e[0] == A_POINTER ? F_NATIVE : F_NATIVE | F_MODIFY;
        d->header = uint64_t(h);
        return 0;
    case A_BYREF:
        if (!(at = resolve(e, nullptr))) return S_NOT_RESIDENT;
        return byref_arg(at, d);
    case A_ARRAY: {
        if (!prev) return S_BAD_ENTRY;
        *used_prev = true;
        const uint32_t rows = q4::get_hw(prev + 2), cols = q4::get_hw(prev + 6);
        const uint64_t count = uint64_t(rows) * (cols ? cols : 1);
        if (!(at = resolve(e, nullptr))) return S_NOT_RESIDENT;
        if (count > 0xFFFF || !fits_frame(at, count * kEntryLen)) return S_BAD_ENTRY;
        const int rc = dimvtm(at, uint32_t(count), d);
        return rc ? copy_outcome(rc) : 0;
    }
    default: return S_BAD_ENTRY;
    }
}

// Steps R3 back over one entry, into the frame before when the entry starts there; the entry's
// address, or null when the list runs off the start of its chain.
uint8_t* step_back(addr_reg* r3) {
    uint8_t* p = reinterpret_cast<uint8_t*>(r3->addr);
    uint8_t* base = reinterpret_cast<uint8_t*>(r3->addr & ~uint64_t(q4::kFrameSize - 1));
    if (p - base < kEntryLen) {
        const uint32_t back = ws(reinterpret_cast<frame*>(base)->t.back);
        buffer_header* h = back ? mon::hash_lookup(back) : nullptr;
        if (!h) return nullptr;
        mon::use_add(h, -1);
        p = mon::buf_of(h) + q4::kFrameData;
        r3->addr = uint64_t(p);
        r3->header = uint64_t(h);
    }
    r3->addr -= kEntryLen;
    return reinterpret_cast<uint8_t*>(r3->addr);
}

bool work_ready() {
    px_block& b = block();
    if (!b.work_base) {
        const uint32_t n = ws(b.work_alloc);
        void* p = n ? std::calloc(1, n) : nullptr;
        if (!p) return false;
        b.work_base = uint64_t(p);
        b.work_cleared = 0;
        set_ws(b.work_size, n);
        b.work_level = mon::pcb()->level;
    }
    b.work_next = b.work_base;
    b.work_free = b.work_size;
    return true;
}

// Reads the argument list backwards from R3 into the descriptors; 0 or an outcome.
uint16_t read_args(addr_reg* r3) {
    px_block& b = block();
    const int count = b.count;
    uint8_t* entries[kMaxArgs * 2 + 1];
    int n = 0;
    // Arrays consume the entry before them, so the list may hold up to twice the count.
    for (int i = 0; i < count; ++i) {
        uint8_t* e = step_back(r3);
        if (!e) return S_SHORT_CHAIN;
        entries[n++] = e;
        if (e[0] == A_ARRAY) {
            uint8_t* dims = step_back(r3);
            if (!dims) return S_SHORT_CHAIN;
            entries[n++] = dims;
        }
    }
    for (int i = 0, k = 0; i < count; ++i, ++k) {
        bool used = false;
        const uint8_t* prev = k + 1 < n ? entries[k + 1] : nullptr;
        if (uint16_t s = build(entries[k], prev, &b.desc[i], &used)) return s;
        if (used) ++k;
    }
    return 0;
}

typedef int64_t (*native_fn)(int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t,
                             int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t);

void swap_arrays() {
    px_block& b = block();
    for (int i = 0; i < b.count; ++i) {
        const px_argdesc& d = b.desc[i];
        if ((d.flags & (F_NATIVE | F_ARRAY)) != (F_NATIVE | F_ARRAY)) continue;
        uint32_t* w = reinterpret_cast<uint32_t*>(d.value);
        for (uint32_t k = 0, n = ws(d.len) & 0xFFFF; k < n; ++k) w[k] = q4::hw_swap(w[k]);
    }
}

// px_stacker: the native call; false when the slot holds no function.
bool stacker(int64_t* result) {
    px_block& b = block();
    // A slot that reaches the host, in a session of a user without the host right: the slot's
    // failure value with the host's errno word, as a failed call leaves them.
    if (mon_up.px_refused) {
        const int refused = mon_up.px_refused(unsigned(b.table), unsigned(b.slot));
        if (refused) {
            *result = -1;
            gmpcb.hf_errno = uint16_t(refused);
            errno = refused;
            return true;
        }
    }
    if (b.table == kTableMon) {
        const mon_fn f = b.slot < kMonSlots ? px_bi[b.slot] : nullptr;
        if (!f) return false;
        errno = 0;
        *result = f(&b.count);
    } else {
        int64_t a[kMaxArgs] = {};
        for (int i = 0; i < b.count; ++i) {
            const px_argdesc& d = b.desc[i];
            a[b.count - 1 - i] = (d.flags & F_NATIVE) ? int64_t(d.value) : int64_t(q4::hw_swap(uint32_t(d.value)));
        }
        if (!mon_up.px_call) return false;
        swap_arrays();
        const unsigned number = unsigned(b.table) << 12 | unsigned(b.count) << 8 | b.slot;
        int err = 0;
        errno = 0;
        *result = mon_up.px_call(gmpcb.pfunctbl, number, a, &err);
        const int e = errno;
        swap_arrays();
        errno = e;
        if (err) return false;
    }
    gmpcb.hf_errno = uint16_t(errno);
    return true;
}

// Stores the result where its type's push takes it from.
void store_result(int64_t v) {
    px_block& b = block();
    switch (b.rtype) {
    case R_INT32: set_ws(gmpcb.hf_result32, uint32_t(v)); break;
    case R_INT16: set_ws(gmpcb.hf_result32, uint32_t(uint16_t(v))); b.rtype = R_INT32; break;
    case R_BYTE: gmpcb.hf_byte = uint8_t(v); break;
    case R_INT64: mon::pcb()->hf_result = uint64_t(v); break;
    case R_NONE: break;
    default: gmpcb.hf_result32 = uint32_t(v); break;
    }
}

void copy_back() {
    px_block& b = block();
    for (int i = 0; i < b.count; ++i) {
        const px_argdesc& d = b.desc[i];
        if (d.flags & F_MODIFY) {
            if (d.header) mon::hdr(d.header)->modified = 1;
        } else if (d.flags & F_BACK) {
            if (d.flags & F_ARRAY) dimmtv(d); else cpmtv(d);
        }
    }
}

// The errno word lies in R2's frame; it is written only when the whole word is inside the frame's
// data, so a position near the end never reaches the trailer's links.
void store_errno() {
    const addr_reg* r2 = mon::reg(2);
    if (!(r2->flags & q4::kRegAttached)) return;
    const uint64_t off = r2->addr & (q4::kFrameSize - 1);
    if (r2->addr < mon::hdr(r2->header)->buffer || off + kErrnoAt + 2 > uint64_t(q4::kFrameData)) return;
    std::memcpy(reinterpret_cast<void*>(r2->addr + kErrnoAt), &gmpcb.hf_errno, 2);
}

void push_result() {
    px_block& b = block();
    PCB* pc = mon::pcb();
    if (b.rtype == R_NONE) return;
    pc->acc_hi = 0;
    pc->acc_lo = 0;
    switch (b.rtype) {
    case R_INT32:
    case R_INT16: {
        const int64_t n = int64_t(int32_t(ws(gmpcb.hf_result32))) * scale();
        pc->acc_hi = uint16_t(uint64_t(n) >> 32);
        set_ws(pc->acc_lo, uint32_t(n));
        mon::pushn();
        break;
    }
    case R_BYTE: mon::pushc(); break;
    case R_INT64: mon::pushp(); break;
    default:
        pc->acc_lo = gmpcb.hf_result32;
        mon::pushn();
        break;
    }
}

// The call once the header is in the block; the outcome stays in PCB::status on failure.
void builtin(addr_reg* r3) {
    PCB* pc = mon::pcb();
    if (block().count > kMaxArgs) { pc->status = S_BAD_ENTRY; return; }
    if (!work_ready()) { pc->status = S_NO_ROOM; return; }
    if (uint16_t s = read_args(r3)) { pc->status = s; return; }
    if (!gmpcb.pfunctbl[block().table & 15]) { pc->status = S_NO_TABLE; return; }
    int64_t v = 0;
    if (!stacker(&v)) { pc->status = S_NO_FUNCTION; return; }
    store_result(v);
    copy_back();
    store_errno();
    push_result();
}

}  // namespace

const px_argdesc* mon_desc(const uint8_t* call, int n) {
    const px_block& b = *reinterpret_cast<const px_block*>(call - offsetof(px_block, count));
    if (n < 1 || n > b.count || n > kMaxArgs) return nullptr;
    return &b.desc[b.count - n];
}

char* mon_text(const uint8_t* call, int n, uint32_t* len) {
    const px_argdesc* d = mon_desc(call, n);
    const px_block& b = block();
    if (!d || (d->flags & (F_NATIVE | F_ARRAY)) != F_NATIVE || !b.work_base) return nullptr;
    // Only a copy the call made: inside the work area, its bytes and NUL included.
    const uint64_t base = b.work_base, end = base + ws(b.work_size);
    const uint32_t n_bytes = ws(d->len);
    if (d->value < base || d->value >= end || end - d->value < uint64_t(n_bytes) + 1) return nullptr;
    *len = n_bytes;
    return reinterpret_cast<char*>(d->value);
}

vregs* call_regs() { return g_call_regs; }

int64_t mon_arg(const uint8_t* call, int n) {
    const px_block& b = *reinterpret_cast<const px_block*>(call - offsetof(px_block, count));
    if (n < 1 || n > b.count || n > kMaxArgs) return 0;
    const px_argdesc& d = b.desc[b.count - n];
    return (d.flags & F_NATIVE) ? int64_t(d.value) : int64_t(q4::hw_swap(uint32_t(d.value)));
}

void init_block() {
    px_block& b = block();
    std::memset(&b, 0, sizeof b);
    std::memset(b.before, 0xFF, sizeof b.before);
    b.work_level = kNoLevel;
    set_ws(b.work_alloc, kWorkDefault);
    gmpcb.pfunctbl[kTableMon] = uint64_t(px_bi);
}

}  // namespace px

using namespace px;

// px_builtin (service 41): count and table, slot and result type in the three bytes at r9's
// register, the argument list ending just before R3 (r8's register).
extern "C" void r_px_builtin(vregs* r) {
    addr_reg* hr = reinterpret_cast<addr_reg*>(r->r9);
    const uint8_t* h = reinterpret_cast<const uint8_t*>(hr->addr);
    px_block& b = block();
    b.count = h[0] & 15;
    b.table = h[0] >> 4;
    b.slot = h[1];
    b.rtype = h[2];
    hr->addr += 2;
    g_call_regs = r;
    builtin(reinterpret_cast<addr_reg*>(r->r8));
    g_call_regs = nullptr;
}

// px_builtinx (service 46): the header from the PCB's bytes of acc_lo.
extern "C" void r_px_builtinx(vregs* r) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(mon::pcb());
    px_block& b = block();
    b.count = p[0x0E] & 15;
    b.slot = p[0x0F];
    b.rtype = p[0x0C];
    b.table = p[0x0D] & 15;
    g_call_regs = r;
    builtin(reinterpret_cast<addr_reg*>(r->r8));
    g_call_regs = nullptr;
}

// px_cterm (service 45): close the level's host descriptors; the work area goes with the level that
// allocated it.
extern "C" void r_px_cterm(vregs*) {
    if (mon_up.px_call && gmpcb.pfunctbl[kTableSv2]) {
        int err = 0;
        mon_up.px_call(gmpcb.pfunctbl, unsigned(kTableSv2) << 12 | kSlotCloseAll, nullptr, &err);
    }
    px_block& b = block();
    if (b.work_base && mon::pcb()->level <= b.work_level) {
        std::free(reinterpret_cast<void*>(b.work_base));
        b.work_base = 0;
        b.work_level = kNoLevel;
    }
}
