// Counted string instructions of the virtual code: moves of a count of bytes or up to R15 (miit,
// miir), an advance by a count (sit), a store and a fill of one byte (mci, smci), moves between a
// frame chain and a native buffer outside the frames (rv_*, vr_*), and advances over a number of
// delimiters that stop early at a higher mark (csicd, sicd, csicdx, sicdx).
//
// Contract with the virtual code (as for the delimiter moves and scans):
// - Registers point at the byte last processed and are stepped before use; the room of a register
//   is the number of data bytes after it in its frame (4,000 for one standing before its frame).
// - One issue works inside one frame per register. A register with no room is linked to its next
//   frame and the instruction returns to the jump after the call, which issues it again; completion
//   skips that jump. Between issues everything is in the registers, the count and the native cell.
// - The 16-bit count is the second half of PCB::acc_lo; the native-buffer moves and csicdx/sicdx
//   use the whole word-swapped dword. The table forms clear the delimiter table on every way out.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include "monitor/abort.h"
#include "monitor/blocks.h"
#include "monitor/instr/tables.h"
#include "monitor/pxcall.h"
#include "monitor/regs.h"
#include "monitor/vcode.h"
#include "monitor/vregs.h"
#include "q4/addr_reg.h"
#include "q4/frame.h"
#include "q4/hwswap.h"
#include "q4/mpcb.h"
#include "q4/slot_walk.h"

using namespace mon;

namespace {

constexpr size_t kCountAt = 0x0E;      // PCB word: the 16-bit count
constexpr size_t kCount32At = 0x0C;    // PCB dword (word-swapped): the 32-bit count
constexpr size_t kThresholdAt = 0x04;  // PCB byte: the threshold of the delimiter counts' mode 0x40
constexpr int kLastByte = q4::kFrameData - 1;
constexpr int kStepMax = 0x7060;       // delimiters per issue of the 32-bit counts
constexpr uint8_t kModeOneFewer = 0x80, kModeThreshold = 0x40;
constexpr uint8_t kRegMarkBits = 0x40 | 0x20, kRegMarkBit = 0x20;   // the virtual code's own flag bits

uint8_t* pcb_at(size_t off) { return reinterpret_cast<uint8_t*>(pcb()) + off; }
addr_reg* areg(uint64_t block) { return reinterpret_cast<addr_reg*>(block); }
void complete(vregs* r) { r->ret += vcode::kJmpShortLen; }
int disp_of(const addr_reg* a) { return int(int64_t(a->addr - hdr(a->header)->buffer)); }
int room(const addr_reg* a) { return kLastByte - disp_of(a); }
uint8_t* next_byte(const addr_reg* a) { return reinterpret_cast<uint8_t*>(a->addr + 1); }

uint16_t count_get() {
    uint16_t v;
    std::memcpy(&v, pcb_at(kCountAt), 2);
    return v;
}
void count_put(uint16_t v) { std::memcpy(pcb_at(kCountAt), &v, 2); }
uint32_t count32_get() { return q4::get_hw(pcb_at(kCount32At)); }
void count32_put(uint32_t v) { q4::put_hw(pcb_at(kCount32At), v); }

// Copies n bytes; runs that overlap are copied byte by byte, so that a run catching its own copies
// repeats them as the byte loop of the instruction does.
void copy(uint8_t* d, const uint8_t* s, size_t n) {
    if (s + n <= d || d + n <= s) {
        std::memcpy(d, s, n);
        return;
    }
    for (size_t i = 0; i < n; ++i) d[i] = s[i];
}

// ---- miit, miir ----

// The destination has no room: a source standing before its frame is put back on the last byte of
// the preceding frame first (when there is one), so that its save slot can hold its position.
void link_destination(addr_reg* src, addr_reg* dst) {
    if (disp_of(src) == -1 && frame_of(hdr(src->header))->t.back)
        place_by_slot(src, hdr(src->header)->fid, -1);
    sfl(dst, false);
}

// Moves k bytes between the registers and advances both over them.
void move(addr_reg* src, addr_reg* dst, int k) {
    copy(next_byte(dst), next_byte(src), size_t(k));
    src->addr += uint64_t(k);
    dst->addr += uint64_t(k);
}

// ---- native-buffer moves ----

enum stop_kind { STOP_NONE, STOP_BYTE, STOP_TABLE };

template <int K>
bool stops(uint8_t x, uint8_t c) {
    return K == STOP_BYTE ? x == c : K == STOP_TABLE ? gmpcb.delim_table[x] != 0 : false;
}

// Copies up to n bytes, testing each one copied; the number copied, the stop byte included.
template <int K>
size_t copy_until(uint8_t* d, const uint8_t* s, size_t n, uint8_t c, bool* stopped) {
    *stopped = false;
    if (K == STOP_NONE) {
        copy(d, s, n);
        return n;
    }
    for (size_t i = 0; i < n; ++i) {
        d[i] = s[i];
        if (stops<K>(d[i], c)) { *stopped = true; return i + 1; }
    }
    return n;
}

// into: true for the rv forms (native buffer into the frames). link_after: false only for vr_miit,
// whose next issue links.
template <int K, bool Into, bool LinkAfter>
void native_move(vregs* r) {
    addr_reg* a = areg(r->r9);
    uint64_t* cell = reinterpret_cast<uint64_t*>(r->r11);
    const uint8_t c = K == STOP_BYTE ? *reinterpret_cast<const uint8_t*>(r->r10) : 0;
    const auto clean = [] { if (K == STOP_TABLE) str_clean(); };
    uint32_t cnt = count32_get();
    if (cnt == 0) { clean(); return complete(r); }
    if (room(a) == 0) { clean(); return sfl(a, false); }
    const size_t n = std::min(size_t(room(a)), size_t(cnt));
    uint64_t native;
    std::memcpy(&native, cell, 8);
    bool stopped;
    uint8_t* frame_bytes = next_byte(a);
    uint8_t* nat = reinterpret_cast<uint8_t*>(native);
    const size_t moved = Into ? copy_until<K>(frame_bytes, nat, n, c, &stopped)
                              : copy_until<K>(nat, frame_bytes, n, c, &stopped);
    if (Into) a->flags |= q4::kRegModified;
    clean();
    a->addr += moved;
    native += moved;
    std::memcpy(cell, &native, 8);
    count32_put(cnt -= uint32_t(moved));
    if (stopped || cnt == 0) return complete(r);
    if (LinkAfter) sfl(a, false);
}

// ---- delimiter counts ----

// Where the scan of one frame ended: on the wanted delimiter, before a higher mark, or at the end.
enum outcome { FOUND, HIGHER, FRAME_END };

// Scans the register's frame from its next byte, counting delimiters down from *w. On FOUND the
// register stands on the delimiter; on HIGHER on the byte before the mark (in place, also when that
// is just before the frame); on FRAME_END on the frame's last byte.
outcome count_delims(addr_reg* a, int32_t* w, uint8_t d, uint8_t mode, bool folded) {
    uint8_t t = *pcb_at(kThresholdAt);
    if (folded) { d = case_fold(d); t = case_fold(t); }
    const uint8_t* p = next_byte(a);
    const int n = room(a);
    for (int i = 0; i < n; ++i) {
        const uint8_t x = folded ? case_fold(p[i]) : p[i];
        const bool higher = (mode & kModeThreshold) ? (x != d && x > t) : x > d;
        if (higher) {
            a->addr += uint64_t(i);
            return HIGHER;
        }
        if (x == d && --*w == 0) {
            a->addr += uint64_t(i + 1);
            return FOUND;
        }
    }
    a->addr += uint64_t(n);
    return FRAME_END;
}

// A higher mark on the first byte of the register's frame: the byte before it is the preceding
// frame's last byte, so the register is put there (through its save slot) for the virtual code to
// go on from. A frame that no frame precedes keeps the register before it. The flag bits stay.
void before_higher_mark(addr_reg* a) {
    const frame_trailer& t = frame_of(hdr(a->header))->t;
    if (t.preceding > 0 || (t.preceding == 0 && t.back))
        place_by_slot(a, hdr(a->header)->fid, -1);
}

// The 16-bit forms: w, the delimiters still wanted, is the count less one with mode 0x80.
void delim_count16(vregs* r, bool folded) {
    addr_reg* a = areg(r->r9);
    const uint8_t d = uint8_t(r->rdx), mode = uint8_t(r->rdx >> 8);
    const int adj = (mode & kModeOneFewer) ? 1 : 0;
    int32_t w = int16_t(count_get()) - adj;
    if (w == 0) {
        count_put(0);
        a->flags &= uint8_t(~kRegMarkBits);
        return complete(r);
    }
    if (room(a) == 0) return sfl(a, true);
    const bool at_start = disp_of(a) == -1;
    switch (count_delims(a, &w, d, mode, folded)) {
    case FOUND:
        count_put(0);
        a->flags &= uint8_t(~kRegMarkBits);
        return complete(r);
    case HIGHER:
        count_put(uint16_t(w));
        if (at_start && disp_of(a) == -1) before_higher_mark(a);
        else a->flags &= uint8_t(~kRegMarkBit);
        return complete(r);
    case FRAME_END:
        count_put(uint16_t(w + adj));
        return sfl(a, true);
    }
}

// The 32-bit forms: at most 0x7060 delimiters per issue; the rest stays in the count.
void delim_count32(vregs* r, bool folded) {
    addr_reg* a = areg(r->r9);
    const uint8_t d = uint8_t(r->rdx), mode = uint8_t(r->rdx >> 8);
    const int adj = (mode & kModeOneFewer) ? 1 : 0;
    const int32_t c = int32_t(count32_get());
    const bool big = c > kStepMax;
    int32_t w = (big ? kStepMax : int16_t(uint16_t(c))) - adj;
    if (!big && w == 0) {
        count32_put(0);
        return complete(r);
    }
    if (room(a) == 0) return sfl(a, true);
    const bool at_start = disp_of(a) == -1;
    // The count after a partial issue: what is left beyond this share, plus w.
    const auto keep = [&](int32_t left) {
        if (big) count32_put(uint32_t(c - kStepMax + left));
        else count_put(uint16_t(left));
    };
    switch (count_delims(a, &w, d, mode, folded)) {
    case FOUND:
        if (!big) {
            count32_put(0);
            return complete(r);
        }
        count32_put(uint32_t(c - kStepMax + adj));
        return;   // issued again, from the delimiter just found
    case HIGHER:
        keep(w);
        if (at_start && disp_of(a) == -1) before_higher_mark(a);
        return complete(r);
    case FRAME_END:
        keep(w + adj);
        return sfl(a, true);
    }
}

}  // namespace

extern "C" {

void r_miit(vregs* r) {
    addr_reg* src = areg(r->r9);
    addr_reg* dst = areg(r->r8);
    const uint16_t cnt = count_get();
    if (cnt == 0) return complete(r);
    if (room(src) == 0) return sfl(src, true);
    if (room(dst) == 0) return link_destination(src, dst);
    const int n = std::min(room(src), room(dst));
    dst->flags |= q4::kRegModified;
    if (cnt <= n) {
        move(src, dst, cnt);
        count_put(0);
        return complete(r);
    }
    move(src, dst, n);
    count_put(uint16_t(cnt - n));
}

void r_miir(vregs* r) {
    addr_reg* src = areg(r->r9);
    addr_reg* dst = areg(r->r8);
    const addr_reg* end = reg(15);
    if (src->addr == end->addr) return complete(r);
    if (room(src) == 0) return sfl(src, true);
    if (room(dst) == 0) return link_destination(src, dst);
    const int n = std::min(room(src), room(dst));
    dst->flags |= q4::kRegModified;
    if (src->header != end->header) return move(src, dst, n);
    const int k = disp_of(end) - disp_of(src);
    if (k < 0) abort_code(abort_kind::err0);   // R15 behind the source in the same frame
    if (k > n) return move(src, dst, n);
    move(src, dst, k);
    complete(r);
}

void r_sit(vregs* r) {
    addr_reg* a = areg(r->r9);
    const uint16_t cnt = count_get();
    const int k = room(a);
    if (k == 0) return sfl(a, true);
    if (cnt <= k) {
        a->addr += cnt;
        count_put(0);
        return complete(r);
    }
    a->addr += uint64_t(k);
    count_put(uint16_t(cnt - k));
    sfl(a, true);
}

void r_mci(vregs* r) {
    addr_reg* a = areg(r->r9);
    if (room(a) == 0) return sfl(a, false);
    *reinterpret_cast<uint8_t*>(++a->addr) = uint8_t(r->rdx);
    a->flags |= q4::kRegModified;
    complete(r);
}

void r_smci(vregs* r) {
    addr_reg* a = areg(r->r9);
    const uint16_t cnt = count_get();
    if (cnt == 0) return complete(r);
    const int k = room(a);
    if (k == 0) return sfl(a, false);
    a->flags |= q4::kRegModified;
    const int n = std::min(int(cnt), k);
    std::memset(next_byte(a), uint8_t(r->rdx), size_t(n));
    a->addr += uint64_t(n);
    count_put(uint16_t(cnt - n));
    if (cnt <= k) return complete(r);
    sfl(a, false);
}

void r_rv_miidt(vregs* r) { native_move<STOP_TABLE, true, true>(r); }
void r_rv_miidt_1(vregs* r) { native_move<STOP_BYTE, true, true>(r); }
void r_rv_miit(vregs* r) { native_move<STOP_NONE, true, true>(r); }
void r_vr_miidt(vregs* r) { native_move<STOP_TABLE, false, true>(r); }
void r_vr_miidt_1(vregs* r) { native_move<STOP_BYTE, false, true>(r); }
void r_vr_miit(vregs* r) { native_move<STOP_NONE, false, false>(r); }

void r_csicd(vregs* r) { delim_count16(r, false); }
void r_sicd(vregs* r) { delim_count16(r, true); }
void r_csicdx(vregs* r) { delim_count32(r, false); }
void r_sicdx(vregs* r) { delim_count32(r, true); }

}  // extern "C"
