// Address registers (regs.cpp) and their positions (instr_reg.cpp): attaching a register to its
// frame, letting it go, placing and copying it, and the aborts of a register that runs off its data.
#pragma once
#include <cstdint>
#include "q4/addr_reg.h"
#include "q4/pcb.h"

namespace mon {

void attach(addr_reg* r);                            // may fault or abort instead of returning
// Lets go of the register's buffer (marked referenced, and modified when the register is).
void leave(addr_reg* r);
// leave, when attached, then attach from the save slot (the slot holds the new position).
void reattach(addr_reg* r);
// ---- register positions (instr_reg.cpp) ----
// The register to (FID in stored form, displacement) through its save slot and a new attach.
void place_by_slot(addr_reg* a, uint32_t fid_stored, int16_t d);
// As place_by_slot, but in place when the save slot names the FID and d lies in the data.
void set_position(addr_reg* a, uint32_t fid_stored, int16_t d);
// to := a copy of from (from's buffer gains a use count, to's old one is let go).
void copy_reg(addr_reg* to, const addr_reg* from);
void dar();
// Lets go of every attached register's buffer without saving positions: for a process that leaves
// the machine, whose registers no one resumes (dar saves them, and ends the process when its PCB moved).
void drop_registers();
void sfl(addr_reg* r, bool src);
[[noreturn]] void attr1(const vaddr& e);
[[noreturn]] void bop_attr1(const vaddr& e, int index);
[[noreturn]] void jump_r1();
int mtv_copy(uint16_t count, uint8_t* native, uint8_t* vside);
int vtm_copy(uint16_t count, uint8_t* native, uint8_t* vside);
bool attach_r0();                                    // attach the PIB's PCB (used at dispatch)

}  // namespace mon
