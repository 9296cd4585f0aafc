// The instructions' tables that a process's start sets up (model.cpp's init_tables): the class table
// of the number conversions (instr_num.cpp) and the case table of the folding scans and moves
// (instr_scan.cpp).
#pragma once
#include <cstdint>

namespace mon {

void init_class_table();                             // the conversions' class table
uint8_t case_fold(uint8_t b);                        // the case table's image of a byte

}  // namespace mon
