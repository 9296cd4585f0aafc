// Per-level run-time record, pointed to by the current level's slot of __structure.
// Zero-filled when created. Offsets are relied on by the interpreter and the monitor.
#pragma once
#include <cstddef>
#include <cstdint>
#include "q4/pload_req.h"
#include "q4/sdata.h"

typedef void (*level_exit_t)(int);

struct level_state_t {
    int32_t casing;                 // +0   non-zero: CASING ON
    const unsigned char* fold;      // +8   fold table: _chars_std (on) or _chars_upr (off)
    const unsigned char* convert;   // +16  convert table: _chars_std (on) or _chars_flp (off)
    const unsigned char* std_tbl;   // +24  _chars_std
    const unsigned char* flp_tbl;   // +32  _chars_flp
    const unsigned char* upr_tbl;   // +40  _chars_upr
    char prompt;                    // +48  prompt character ('?')
    level_exit_t exit_routine;      // +56  called after the level's clean-up
    int32_t new_msg;                // +64  1: next _P_build_msg starts a new message
    sdata_t* pending_msg;           // +72  VAR; null when none
    int32_t col1;                   // +80
    int32_t col2;                   // +84
    int32_t dbg_eval;               // +88  debugger-evaluation flag
    void* cleanup_block;            // +96
    int32_t printer_page;           // +104 non-zero: PRINT output dropped
    int32_t reserved108;            // +108
    int32_t reserved112;            // +112
    int32_t debugging_on;           // +116 1 after _debug_on
    int32_t dbg_display;            // +120 debugger display (modal trace) word
    int32_t mode_bits;              // +124 __structure mode bits (lsm::...)
    pload_req_t term_prog;          // +128 terminal program request
    int32_t host_started;           // +168
    int32_t printer_on;             // +172
    void* frame_pool;               // +176
};

// __structure mode bits.
namespace lsm {
constexpr int32_t NO_MESSAGES = 0x2000;          // do not show run-time error messages
constexpr int32_t ACT_ON_ERROR = 0x8000000;      // enter the debugger, or wrap up with bit 31
constexpr int32_t WRAP_ON_ERROR = (int32_t)0x80000000u;  // wrap up instead of the debugger
}  // namespace lsm

static_assert(offsetof(level_state_t, fold) == 8 && offsetof(level_state_t, std_tbl) == 24);
static_assert(offsetof(level_state_t, upr_tbl) == 40 && offsetof(level_state_t, prompt) == 48);
static_assert(offsetof(level_state_t, exit_routine) == 56 && offsetof(level_state_t, new_msg) == 64);
static_assert(offsetof(level_state_t, pending_msg) == 72 && offsetof(level_state_t, col1) == 80);
static_assert(offsetof(level_state_t, dbg_eval) == 88 && offsetof(level_state_t, cleanup_block) == 96);
static_assert(offsetof(level_state_t, printer_page) == 104);
static_assert(offsetof(level_state_t, debugging_on) == 116 && offsetof(level_state_t, dbg_display) == 120);
static_assert(offsetof(level_state_t, mode_bits) == 124 && offsetof(level_state_t, term_prog) == 128);
static_assert(offsetof(level_state_t, host_started) == 168 && offsetof(level_state_t, frame_pool) == 176);
static_assert(sizeof(level_state_t) == 184);
