// Emitter of the fixed x86-64 templates of virtual code (header only; used by tools/vasm, the image
// builder and the monitor's test bench). Code is laid out into one frame's 4,000 data bytes.
#pragma once
#include <cstdint>
#include <cstring>
#include "monitor/vcode.h"

namespace vasm {

struct code {
    uint8_t* buf;     // the frame's data bytes
    int pos = 0;      // next byte
    int start = 0;    // first byte of the current instruction (its offset word)
    bool overflow = false;
};

inline void byte(code& c, uint8_t b) {
    if (c.pos >= 4000) { c.overflow = true; return; }
    c.buf[c.pos++] = b;
}
inline void word(code& c, uint16_t w) { byte(c, uint8_t(w)); byte(c, uint8_t(w >> 8)); }
inline void dword(code& c, uint32_t d) { word(c, uint16_t(d)); word(c, uint16_t(d >> 16)); }

// Marks the start of an instruction: a restart runs it again from here.
inline void begin(code& c) { c.start = c.pos; }

// lea r8|r9|r10|r11, [rbp + block of address register n]
inline void lea_areg(code& c, int cpureg, int n) {
    byte(c, 0x4C);
    byte(c, 0x8D);
    byte(c, uint8_t(0x85 | ((cpureg - 8) << 3)));
    dword(c, uint32_t(vcode::kRegBlocks + vcode::kRegSize * n));
}
inline void mov_edx(code& c, uint32_t v) { byte(c, 0xBA); dword(c, v); }

// The monitor call: EB 02, the instruction's offset, FF 95 disp32 (call [rbp + disp32]).
inline void mcall_at(code& c, int table_off, int slot) {
    byte(c, 0xEB);
    byte(c, 0x02);
    word(c, uint16_t(c.start));
    byte(c, 0xFF);
    byte(c, 0x95);
    dword(c, uint32_t(table_off + 8 * slot));
}
inline void mcall(code& c, int slot) { mcall_at(c, vcode::kBranchTable, slot); }

// A whole one-register instruction: r9 = register n (r8 = R8), optional rdx, call of a branch slot.
inline void op_r(code& c, int slot, int n, uint32_t rdx = 0) {
    begin(c);
    lea_areg(c, 8, 8);
    lea_areg(c, 9, n);
    mov_edx(c, rdx);
    mcall(c, slot);
}
// Two registers: r8 = register d, r9 = register s.
inline void op_rr(code& c, int slot, int d, int s, uint32_t rdx = 0) {
    begin(c);
    lea_areg(c, 8, d);
    lea_areg(c, 9, s);
    mov_edx(c, rdx);
    mcall(c, slot);
}
// A service call through mcal_uex with the service number in dl.
inline void svc(code& c, int n) { op_r(c, vcode::kSlotMcalUex, 8, uint32_t(n)); }

// An inline branch target (displacement word, mode number word) after a call.
inline void target(code& c, uint16_t disp, int16_t mode) { word(c, disp); word(c, uint16_t(mode)); }
inline void b_m(code& c, uint16_t disp, int16_t mode) { begin(c); mcall(c, vcode::kSlotBm); target(c, disp, mode); }
inline void bsl_m(code& c, uint16_t disp, int16_t mode) { begin(c); mcall(c, vcode::kSlotBslM); target(c, disp, mode); }
inline void rtn(code& c) { begin(c); mcall(c, vcode::kSlotRtn); }

// Jumps; returns the position of the displacement to patch with patch8 / patch32.
inline int jmp8(code& c, int to = -1) {
    byte(c, 0xEB);
    int at = c.pos;
    byte(c, to < 0 ? 0 : uint8_t(int8_t(to - (at + 1))));
    return at;
}
inline int jmp32(code& c, int to = -1) {
    byte(c, 0xE9);
    int at = c.pos;
    dword(c, to < 0 ? 0 : uint32_t(to - (at + 4)));
    return at;
}
inline void patch8(code& c, int at, int to) { c.buf[at] = uint8_t(int8_t(to - (at + 1))); }
inline void patch32(code& c, int at, int to) {
    uint32_t d = uint32_t(to - (at + 4));
    std::memcpy(c.buf + at, &d, 4);
}

// mov edi, imm32: the first argument of a native call.
inline void mov_edi(code& c, uint32_t v) { byte(c, 0xBF); dword(c, v); }

// A call of the import table: mov rax, [rbp + 0x3670]; call [rax + 8 * slot].
inline void import_call(code& c, int slot) {
    byte(c, 0x48); byte(c, 0x8B); byte(c, 0x85); dword(c, uint32_t(vcode::kImportTablePtr));
    byte(c, 0xFF); byte(c, 0x90); dword(c, uint32_t(8 * slot));
}

// The gate stub of the database image: hand the call to the registry, then resume the native
// caller; a disconnect continues after the resume and is handed over and resumed the same way.
inline void gate_stub(code& c) {
    int top = c.pos;
    mov_edi(c, 0);
    import_call(c, vcode::kImportVRoutine);
    svc(c, vcode::kSvcCpResume);
    mov_edi(c, 0);
    import_call(c, vcode::kImportVRoutine);
    svc(c, vcode::kSvcCpResume);
    jmp32(c, top);
}

// Hand-over to entry n of the registry (vroutine_register_entry); its result is left in
// PCB::acc_lo.
inline void entry_call(code& c, int n) {
    mov_edi(c, uint32_t(n));
    import_call(c, vcode::kImportVRoutine);
}

}  // namespace vasm
