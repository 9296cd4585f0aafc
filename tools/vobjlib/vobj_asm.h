// A small text assembly for object modules, and its disassembler.
//
// Source: one statement per line; ';' starts a comment. Directives:
//   .main | .sub N              main program (nargs -1) or subroutine of N arguments
//   .order little|big           byte order of the module written (default little)
//   .precision N  .options N  .common N  .locals N  .refs N  .itemps N  .rtemps N  .stemps N
//   .calls N                    counts; the byte sizes follow from them unless set with .hdr
//   .int V  .real V  .str "text"   constants, numbered from 0 in order (i0, r0, s0)
//   .array ROWS COLS LOC [W]    LOC = local:N | common:N | ncom:B:N | arg:N | none | 0xHHHHHHHH
//                               (N counted in descriptors; W the record's first word)
//   .ncom S COUNT               named COMMON block named by string constant S
//   .argkinds KINDS             D (scalar) and A (array) per argument
//   .sym NAME FLAGS OFFSET      symbol record (offset as stored, 24-byte units)
//   .label NAME                 next entry of the label table (for L operands)
//   .labelat BYTEOFFSET         label table entry at a raw code offset
//   .line | .lineat WORDOFFSET  next line-table entry, at the next instruction or a raw offset
//   .pages P0 P1 ...            line-table page entries (computed when absent)
//   .hdr NAME|WORD VALUE        sets a header word after layout (hdr_sum and obj_sum: after the
//                               checksums are computed)
//   NAME:                       code position
// Instructions: the handler's symbol (with or without the leading underscore, e.g. let_di_2074) or
// a slot number, then one operand per letter of the slot's format (none for n and w):
//   xN yN zN (temporaries)  iN rN sN (constants)  dN (local)  cmN (unnamed COMMON)  &N (reference)
//   AN (array)  #N (immediate)  @NAME (branch: relative for l, label-table index for L)  - (no o)
//   W:local:N W:common:N W:ncom:B:N W:int:N W:real:N W:str:N W:0xHHHHHHHH (32-bit operand)
//   0xHHHH (any one-word operand, raw)
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Where an instruction of the assembled code came from: its first code word (from 0) and its line
// of the source (from 1).
struct vobj_source_line {
    int64_t word;
    int line;
};
// Assembles source text into a module; false with a message "line N: ..." on error. When lines is
// given, it receives each instruction's source line, in code order.
bool vobj_assemble(const std::string& text, std::vector<uint8_t>& out, std::string& err,
                   std::vector<vobj_source_line>* lines = nullptr);
// The source line of the instruction holding code word `word`; 0 when it lies before the first.
int vobj_line_of_word(const std::vector<vobj_source_line>& lines, int64_t word);
// Lists a module (either byte order) as source that reassembles to the same bytes, with both
// checksums and the verification result as comments. False when it is no object module at all.
bool vobj_disassemble(const uint8_t* data, size_t n, std::string& out, std::string& err);
// Converts a native module to the other byte order in place (the inverse of verification's
// conversion); false when the code names an empty slot or runs past its end.
bool vobj_swap_order(std::vector<uint8_t>& module);

struct interp_ctx_t;
// The variables of a running program, one per line: "NAME f=0xFLAGS int N | real X | str "T"" for
// every local and COMMON symbol (locals as d0, d1 ... when the module has no symbols).
std::string vobj_dump_vars(interp_ctx_t* ctx);
