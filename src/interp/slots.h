// The opcode tables: interp_func (handler by slot), imatch (operand format rows) and ibmatch (row of
// each slot). All three are generated from slots.tsv at build time.
#pragma once
#include <cstdint>
#include "q4/interp_ctx.h"

constexpr int INTERP_SLOTS = 3000;
constexpr int IMATCH_ROWS = 1500;

struct imatch_row_t {
    int16_t generic;    // base slot of the instruction's family
    int16_t slot;
    int16_t word;       // 0
    int16_t mode;       // arithmetic mode: 0 none, 1 truncating, 2 precision-rounding, 3 floating point
    char format[12];    // operand letters, NUL-terminated
};
static_assert(sizeof(imatch_row_t) == 20);

typedef void (*interp_handler_t)(interp_ctx_t*);

extern "C" {
extern interp_handler_t interp_func[INTERP_SLOTS];
extern const imatch_row_t imatch[IMATCH_ROWS];
extern const int16_t ibmatch[INTERP_SLOTS];
// Symbol of each filled slot's handler (null for an empty slot) and the first letter of its owner
// folder ('i' interp, 'o' opcodes, 'a' arith).
extern const char* const interp_slot_name[INTERP_SLOTS];
extern const char interp_slot_owner[INTERP_SLOTS];
extern const int interp_filled_slots;    // slots with a format row
extern const int interp_written_slots;   // slots whose handler is linked in interp_func

// Handler of every slot without one: aborts the program with run-time error 2 (bad object module).
void interp_empty_slot(interp_ctx_t* ctx);
}

// Operand format of a slot ("" for an empty slot or a word beyond the table).
inline const char* interp_format(uint32_t slot) {
    return slot < (uint32_t)INTERP_SLOTS ? imatch[ibmatch[slot]].format : "";
}
// A slot that valid code may name.
inline bool interp_slot_filled(uint32_t slot) {
    return slot > 0 && slot < (uint32_t)INTERP_SLOTS && ibmatch[slot] != 0;
}
// Operand words of a format: none for n and w, two for W, one for every other letter.
inline int interp_operand_words(const char* fmt) {
    int n = 0;
    for (; *fmt; ++fmt) n += (*fmt == 'n' || *fmt == 'w') ? 0 : (*fmt == 'W' ? 2 : 1);
    return n;
}
