// Context of one running BASIC program activation (main program or one CALL of a subroutine). It
// lives in the program's frame after the call-stack record; every opcode handler works on it.
#pragma once
#include <cstddef>
#include <cstdint>
#include "q4/descr.h"
#include "q4/objhdr.h"
#include "q4/pload_req.h"
#include "q4/sdata.h"

// Entry of the array table: rows, columns, first element (rows x columns descriptors, row by row).
struct arr_entry_t {
    int32_t rows;
    int32_t cols;
    descr_t* elems;
};

// The entry's request record handed to tesk_interp.
struct interp_result_t {
    int32_t resume;   // non-zero: continue the level's current program
    int32_t exit;     // the program's exit code
};

// An operand word names a slot by its top two bits: a temporary (no space bit), a constant
// (opw::CONST), a local (opw::LOCAL) or a COMMON descriptor (opw::COMMON); the slot tables are
// biased by their space's base, so the word indexes them as it stands.
namespace opw {
constexpr uint32_t SHIFT = 14;        // w >> SHIFT: the space, 0..3
constexpr uint32_t SPACES = 0xC000;   // any space bit: not a temporary
constexpr uint32_t CONST = 0x4000;
constexpr uint32_t LOCAL = 0x8000;
constexpr uint32_t COMMON = 0xC000;
constexpr uint32_t DESC = 0x8000;     // set for locals and COMMON: the word names a descriptor
}  // namespace opw

struct interp_ctx_t {
    objhdr_t* hdr;               // the object module
    uint16_t* pc;                // the current opcode word
    int32_t fast;                // 1: no debugger or exit test between instructions
    int32_t exit;                // exit code, 0 while running
    char* vars;                  // start of the variable area
    int32_t dbg;                 // running under the debugger
    int32_t pad0;
    uint16_t* step_from;         // code range of the current source line
    uint16_t* step_to;
    uint16_t** labels;           // absolute label addresses
    descr_t* locals;             // local descriptors (unbiased)
    descr_t* common;             // the level's unnamed COMMON (unbiased)
    int32_t* ints;               // the module's integer constants as stored
    double* reals;               // the module's real constants
    sdata_t** strs;              // string-constant pointers (into the module, STATIC)
    descr_t** ncom;              // named COMMON blocks by block number
    descr_t* locals_b;           // locals biased by opw::LOCAL descriptors
    arr_entry_t* arrays;         // array table
    int64_t* ci_b;               // integer constants widened, biased by opw::CONST slots
    double* cr_b;                // real constants, biased by opw::CONST slots
    sdata_t** cs_b;              // string-constant pointers, biased by opw::CONST slots
    int64_t* itemps;             // integer temporaries
    double* rtemps;              // real temporaries
    sdata_t** rtemp_str;         // their decimal texts
    int64_t* rtemp_flag;         // -1: the value is the text in rtemp_str
    sdata_t** stemps;            // string temporaries
    descr_t** refs;              // reference slots
    int64_t* ibase[2];           // integer base by operand space: itemps, ci_b
    double* rbase[2];            // real base: rtemps, cr_b
    sdata_t** sbase[2];          // string base: stemps, cs_b
    descr_t* dbase[4];           // descriptor base: -, -, locals_b, common_b
    int32_t precision;
    int32_t pad1;
    double p_down;               // scale constants of the precision
    double p_m_down;
    double p_up;
    double p_pow;
    double p_inv;
    int64_t gosub_cap;           // capacity of the built-in GOSUB block (8)
    int64_t gosub_slots[8];      // its slots
    int64_t* gosub_block;        // active block: capacity word, then slots
    int64_t* gosub_limit;        // end of the active block's slots
    int64_t* gosub_top;          // next free slot
    pload_req_t* calls;          // CALL cache
    int32_t msg_pending;
    int32_t onerror;
    int32_t kolbase;
    int32_t inputif;
    int32_t step;
    int32_t inputnull;
    uint16_t* edittrap_pc;
    interp_result_t* result;
    descr_t params[32];          // host-function call parameters; 17..31 stand for itemps 1..15
    int32_t itemp_status[16];    // 1: integer temporary n stands for params[16 + n]
    int32_t param_slots[16];
    int32_t nparams;
    uint32_t param_words;        // bit n: integer temporary n holds the address of a variable's
                                 // integer field (a host call's pointer parameter)
    descr_t* capturing;
    descr_t* returning;
    descr_t* rtnlist;
};

static_assert(sizeof(arr_entry_t) == 16 && offsetof(arr_entry_t, elems) == 8);
static_assert(sizeof(interp_result_t) == 8);
static_assert(offsetof(interp_ctx_t, pc) == 8 && offsetof(interp_ctx_t, fast) == 16);
static_assert(offsetof(interp_ctx_t, exit) == 20 && offsetof(interp_ctx_t, vars) == 24);
static_assert(offsetof(interp_ctx_t, dbg) == 32 && offsetof(interp_ctx_t, step_from) == 40);
static_assert(offsetof(interp_ctx_t, labels) == 56 && offsetof(interp_ctx_t, locals) == 64);
static_assert(offsetof(interp_ctx_t, locals_b) == 112 && offsetof(interp_ctx_t, arrays) == 120);
static_assert(offsetof(interp_ctx_t, ci_b) == 128 && offsetof(interp_ctx_t, refs) == 192);
static_assert(offsetof(interp_ctx_t, ibase) == 200 && offsetof(interp_ctx_t, dbase) == 248);
static_assert(offsetof(interp_ctx_t, precision) == 280 && offsetof(interp_ctx_t, p_down) == 288);
static_assert(offsetof(interp_ctx_t, gosub_cap) == 328 && offsetof(interp_ctx_t, gosub_block) == 400);
static_assert(offsetof(interp_ctx_t, calls) == 424 && offsetof(interp_ctx_t, msg_pending) == 432);
static_assert(offsetof(interp_ctx_t, edittrap_pc) == 456 && offsetof(interp_ctx_t, result) == 464);
static_assert(offsetof(interp_ctx_t, params) == 472 && offsetof(interp_ctx_t, itemp_status) == 2008);
static_assert(offsetof(interp_ctx_t, param_slots) == 2072 && offsetof(interp_ctx_t, nparams) == 2136);
static_assert(offsetof(interp_ctx_t, capturing) == 2144 && offsetof(interp_ctx_t, rtnlist) == 2160);
static_assert(sizeof(interp_ctx_t) == 2168);
