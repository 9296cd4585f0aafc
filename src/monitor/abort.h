// Aborts and branches (abort.cpp), and the setting up of the process's tables (model.cpp; the
// instructions' own tables are instr/tables.h).
#pragma once
#include <cstdint>
#include "q4/pcb.h"
#include "monitor/vregs.h"

namespace mon {

[[noreturn]] void abort_reg(int code, addr_reg* r);  // codes 5, 6, 8 naming a register
[[noreturn]] void abort_code(int code);
[[noreturn]] void err7(vregs* r);
[[noreturn]] void err5(addr_reg* r, int variant);   // 0 err5, 1 err5_src, 2 err5_nx
void str_clean();
void push_return(uint16_t disp, int16_t mode);
[[noreturn]] void branch_to(const vaddr& target);
void init_tables();

}  // namespace mon
