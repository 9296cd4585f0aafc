// Private to the host-program interface's files: how a _CP_ call reaches the monitor and maps its
// result, and the gate entry codes the interface sends of its own (the file statements' codes are
// in runtime/files.h, shared with the BASIC run time).
#pragma once
#include <cstdint>
#include "runtime/cp.h"

// The gate context of the current level (read afresh: a gate call may change __level).
void* cp_gate_ctx();
// A monitor result: negative goes to _CP_errno and gives -1, else the result itself.
int cp_result(int r);
// Flags a string VAR unless it is STATIC.
void cp_flag(CPSTR s);
// Flags it and writes a NUL into the spare byte after the text.
void cp_terminate(CPSTR s);
// Rule 3 of the convention: release the old *out (unless STATIC or the result itself), store the
// result, flag it VAR unless STATIC.
void cp_store(CPSTR* out, CPSTR result);
// A handle in range whose entry is in use.
bool cp_handle_ok(int handle);

namespace cpg {
constexpr uint32_t PRINT = 0x01010201, PRINT_N = 0x01010202;
constexpr uint32_t CRT = 0x01010401, CRT_N = 0x01010402, CRTF = 0x00016401;
constexpr uint32_t PRINT_ON = 0x01013301, PRINTER = 0x01012D01, ECHO = 0x01012401;
constexpr uint32_t OUT = 0x01011C01, BREAK = 0x01012501;
constexpr uint32_t DATE = 0x00011B01, TIME = 0x00011E01, TIMEDATE = 0x01011F01;
constexpr uint32_t SORT = 0x03013201;
constexpr uint32_t TRANS = 0x03015C01;
constexpr uint32_t DISCONNECT_LOGOFF = 0x01000101;
}  // namespace cpg
