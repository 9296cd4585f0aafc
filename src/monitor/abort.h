// Aborts and branches (abort.cpp; the kinds and the entries that raise one are abort_kinds.h), and the setting up of the process's tables (model.cpp; the
// instructions' own tables are instr/tables.h).
#pragma once
#include <cstdint>
#include "q4/pcb.h"
#include "monitor/abort_kinds.h"
#include "monitor/vregs.h"

namespace mon {

void str_clean();
void push_return(uint16_t disp, int16_t mode);
[[noreturn]] void branch_to(const vaddr& target);
void init_tables();

}  // namespace mon
