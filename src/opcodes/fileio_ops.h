// What the file, lock and index handlers share: the file reference of a file operand. A descriptor
// that holds no open file ends the program with run-time error 12; should the abort return (the
// debugger evaluating), the answer is null and the statement sends nothing.
#pragma once
#include "monitor/gate/gate_codes.h"
#include "opcodes/strops.h"
#include "q4/file_ref.h"
#include "runtime/level.h"

namespace fileops {

constexpr int RTE_NOT_A_FILE = 12;

inline file_ref* file_of(descr_t* d) {
    if (d->f & df::FILE) return reinterpret_cast<file_ref*>(&d->rf);
    _P_abort(RTE_NOT_A_FILE);
    return nullptr;
}

}  // namespace fileops

// A handler defined from a template of the form's letters and two more arguments (the gate codes of
// a statement's two forms).
#define Q4_OP_DEFINE2(handler, letters, fn, a, b) \
    extern "C" void handler(interp_ctx_t* c) { fn<sop::form(letters), a, b>(c); }
