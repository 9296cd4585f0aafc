// PIB queries of the virtual code: the own line number (get_line) and another process's PCB FID
// (get_pcb) or Unix pid (get_pid). The selector is the signed word at PCB::acc_lo: negative names
// the own PIB, 0 .. MCB::npibs - 1 an entry of the PIB table; the answer replaces the PCB's 32-bit
// operand, 0 for an index beyond the table.
//
// set_pcb gives a PIB a new PCB FID: the FID is the PCB's 32-bit operand, the PIB is chosen by the
// signed selector in edx as above. A FID the disks do not hold, 0 included, is abort 8: a PIB left
// with FID 0 would halt its process at the next dispatch. The process then goes back to the
// dispatcher and goes on after the instruction, so that a new own PCB takes effect.
//
// memr dumps native memory for diagnostics: the text at the register is a hexadecimal address, one
// separator byte and a decimal count; the bytes become two upper-case hexadecimal digits each at the
// same register, ended by 0xFF, as many as the register's frame holds. Only bytes inside one frame buffer of the pool are shown: any other
// address (the process's own memory, the global segment) answers with the 0xFF byte alone.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include "monitor/abort.h"
#include "monitor/blocks.h"
#include "monitor/lock_core.h"
#include "monitor/regs.h"
#include "monitor/vregs.h"
#include "q4/buffer.h"
#include "q4/frame.h"
#include "q4/mcb.h"
#include "q4/mpcb.h"
#include "q4/pcb.h"
#include "q4/pib.h"

extern "C" {
void r_get_line(vregs* r);
void r_get_pcb(vregs* r);
void r_get_pid(vregs* r);
void r_set_pcb(vregs* r);
void r_memr(vregs* r);
}

namespace {

constexpr size_t kLineWordAt = 0x0E;   // PCB word of get_line's answer

int16_t selector() {
    int16_t s;
    std::memcpy(&s, reinterpret_cast<const uint8_t*>(mon::pcb()) + offsetof(PCB, acc_lo), 2);
    return s;
}

}  // namespace

extern "C" void r_get_line(vregs*) {
    const int16_t line = int16_t(mon::own_pib()->pnum - 1);
    std::memcpy(reinterpret_cast<uint8_t*>(mon::pcb()) + kLineWordAt, &line, 2);
}

// The PCB FID stays in its stored (halves exchanged) form, as the operand word holds it.
extern "C" void r_get_pcb(vregs*) {
    const PIB* p = mon::pib_at(selector());
    mon::pcb()->acc_lo = p ? p->pcb_fid : 0;
}

extern "C" void r_get_pid(vregs*) {
    const PIB* p = mon::pib_at(selector());
    mon::set_ws(mon::pcb()->acc_lo, p ? uint32_t(p->pid) : 0);
}

extern "C" void r_set_pcb(vregs* r) {
    const int32_t fid = int32_t(mon::ws(mon::pcb()->acc_lo));
    if (!mon::fid_legal(fid)) mon::abort_code(mon::abort_kind::err8);
    if (PIB* p = mon::pib_at(int16_t(r->rdx & 0xFFFF))) mon::set_ws(p->pcb_fid, uint32_t(fid));
    // Go on after the instruction when this process runs again (its own PCB may have changed).
    mon::pcb()->slot[1].disp = int16_t(r->ret & 0xFFF);
    gmpcb.dsp[1] |= q4::kD1Reload;
    mon::dar();
    snu();
}

namespace {

constexpr uint8_t kEnd = 0xFF;
constexpr uint64_t kMemrMax = q4::kFrameSize;   // a dump never spans more than one buffer

int hex_digit(uint8_t b) {
    if (b >= '0' && b <= '9') return b - '0';
    if (b >= 'A' && b <= 'F') return b - 'A' + 10;
    if (b >= 'a' && b <= 'f') return b - 'a' + 10;
    return -1;
}

// The address and count of the argument text; false when either is missing or too long.
bool memr_args(const uint8_t* t, uint64_t* at, uint64_t* n) {
    int i = 0;
    *at = 0;
    for (int d; (d = hex_digit(t[i])) >= 0; ++i) {
        if (i >= 16) return false;
        *at = *at << 4 | uint64_t(d);
    }
    if (i == 0) return false;
    ++i;   // the separator
    *n = 0;
    for (; t[i] >= '0' && t[i] <= '9'; ++i) {
        *n = *n * 10 + uint64_t(t[i] - '0');
        if (*n > kMemrMax) return false;
    }
    return true;
}

// Whether [at, at + n) lies inside the data of one buffer of the pool.
bool in_one_buffer(uint64_t at, uint64_t n) {
    const MCB* m = mon::mcb();
    for (uint64_t a = m->headers; a && a <= m->last_header; a += sizeof(buffer_header)) {
        const uint64_t b = mon::hdr(a)->buffer;
        if (b && at >= b && at + n <= b + q4::kFrameSize) return true;
    }
    return false;
}

}  // namespace

extern "C" void r_memr(vregs* r) {
    uint8_t* t = reinterpret_cast<uint8_t*>(r->r11) + 1;
    uint64_t at = 0, n = 0;
    const uint64_t disp = reinterpret_cast<uintptr_t>(t) & 0xFFF;
    if (disp >= uint64_t(q4::kFrameData)) return;
    if (!memr_args(t, &at, &n) || (n && !in_one_buffer(at, n))) n = 0;
    n = std::min(n, (q4::kFrameData - 1 - disp) / 2);   // the digits and the mark stay in the frame
    // The result may run over the argument text: the bytes are copied out first.
    uint8_t bytes[kMemrMax];
    if (n) std::memcpy(bytes, reinterpret_cast<const void*>(at), n);
    static const char kHex[] = "0123456789ABCDEF";
    for (uint64_t i = 0; i < n; ++i) {
        *t++ = uint8_t(kHex[bytes[i] >> 4]);
        *t++ = uint8_t(kHex[bytes[i] & 0xF]);
    }
    *t = kEnd;
}
