// Aborts and branches (abort.cpp), and the tables set up with them (model.cpp, instr_num.cpp,
// instr_scan.cpp).
#pragma once
#include <cstdint>
#include "q4/pcb.h"
#include "monitor/vregs.h"
#include "monitor/vcode.h"

namespace mon {

[[noreturn]] void abort_reg(int code, addr_reg* r);  // codes 5, 6, 8 naming a register
[[noreturn]] void abort_code(int code);
[[noreturn]] void err7(vregs* r);
[[noreturn]] void err5(addr_reg* r, int variant);   // 0 err5, 1 err5_src, 2 err5_nx
void str_clean();
void push_return(uint16_t disp, int16_t mode);
[[noreturn]] void branch_to(const vaddr& target);
void init_tables();
void init_class_table();                             // the conversions' class table (instr_num.cpp)
uint8_t case_fold(uint8_t b);                        // the case table's image of a byte (instr_scan.cpp)

}  // namespace mon
