// The string handlers' bodies that the interpreter loop also runs inline for its hot slots
// (interp/hot.h): the handlers of these families are defined from these templates (strings.cpp,
// dynarray.cpp), so a slot's handler and the loop's inline copy are one definition.
#pragma once
#include "opcodes/strops.h"
#include "runtime/dynarray.h"
#include "runtime/strings.h"

namespace sop {

// a : b (CAT and the two-part multiple concatenation).
template <uint64_t F>
Q4_HOT void cat(interp_ctx_t* c) {
    call<_P_cat_, F>(c);
}

// var<a>, the attribute extraction.
template <uint64_t F>
Q4_HOT void extract_att(interp_ctx_t* c) {
    call<_P_extract_att_, F>(c);
}

// var<a,v,s> = text, in the variable's own block while it has room.
template <uint64_t F>
Q4_HOT void let_replace(interp_ctx_t* c) {
    descr_t* d = D_<F, 1>(c);
    int32_t a = I32_<F, 2>(c), v = I32_<F, 3>(c), sv = I32_<F, 4>(c);
    sdata_t* t = S_<F, 5>(c);
    _P_let_replace(d, a, v, sv, t);
    next<F>(c);
}

}  // namespace sop
