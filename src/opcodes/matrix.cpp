// Dimensioned-array handlers: DIM, the element search of vectors and matrices, MAT A = dynamic array,
// MAT A = MAT B, MATPARSE, MATBUILD and the two INMAT forms. Every whole-array operation works on
// rows x columns elements in storage order; one on an array that was never dimensioned (no elements)
// ends the program with the DIM error 42, as the whole-array assignments do, instead of touching a
// null block.
#include <cstring>
#include "opcodes/strops.h"
#include "runtime/compare.h"
#include "runtime/dimarray.h"
#include "runtime/level.h"
#include "runtime/numbers.h"
#include "runtime/strings.h"

namespace {

using namespace sop;

Q4_HOT arr_entry_t* arr(interp_ctx_t* c, int k) { return op_A(c, op_w(c, k)); }
Q4_HOT int count_of(const arr_entry_t* a) { return a->elems ? a->rows * a->cols : 0; }

// Whether an array has elements for a whole-array operation to walk.
Q4_HOT bool has_elements(const arr_entry_t* a) { return a->elems && count_of(a) > 0; }

// An array without elements: the operands already released, the program ends with the bounds error
// (pc moves on should the debugger's evaluation let the abort return).
template <uint64_t F>
void undimensioned(interp_ctx_t* c) {
    _P_abort(DIM_ABORT);
    next<F>(c);
}

// The search of a vector or matrix for an element that satisfies a comparison; rows and columns the
// flags do not cover are checked against the dimensions by the routine (a row outside matches
// nothing).
template <uint64_t F>
void search(interp_ctx_t* c) {
    int32_t op = I32_<F, 1>(c), flags = I32_<F, 2>(c);
    arr_entry_t* a = arr(c, word_of(F, 3));
    int32_t row = I32_<F, 4>(c), col = I32_<F, 5>(c);
    descr_t* v = D_<F, 6>(c);
    int found = 0;
    if (a->elems) found = _P_cmp_mat_ext_(op, flags, a->elems, row, a->rows, col, a->cols, 0, 0, 0, v);
    put_int<F>(c, found);
    next<F>(c);
}

// Elements that live in the frame move into a block of their own before a re-DIM, which may
// reallocate it; the activation's end gives that block back.
void move_out_of_frame(interp_ctx_t* c, arr_entry_t* a, int k) {
    if (!a->elems || a->elems != tesk_interp_array_home(c, k)) return;
    size_t n = (size_t)a->rows * (size_t)a->cols;
    descr_t* own = (descr_t*)_P_mem_calloc(n * sizeof(descr_t));
    std::memcpy((void*)own, a->elems, n * sizeof(descr_t));
    std::memset((void*)a->elems, 0, n * sizeof(descr_t));
    a->elems = own;
}

template <uint64_t F>
void dim(interp_ctx_t* c) {
    arr_entry_t* a = arr(c, 0);
    int32_t rows = I32_<F, 2>(c), cols = I32_<F, 3>(c);
    if (rows >= 1 && cols >= 1) move_out_of_frame(c, a, (int)op_w(c, 0));
    // The run time names the same 16-byte header array_entry_t (rows, columns, elements).
    static_assert(sizeof(array_entry_t) == sizeof(arr_entry_t));
    _P_redim(reinterpret_cast<array_entry_t*>(a), rows, cols);
    next<F>(c);
}

// MAT A = dynamic array: one attribute per element, INMAT() the count.
template <uint64_t F>
void mat_dyn(interp_ctx_t* c) {
    arr_entry_t* a = arr(c, 0);
    sdata_t* s = S_<F, 2>(c);
    if (!has_elements(a)) {
        sd_release(s);
        return undimensioned<F>(c);
    }
    _P_let_dmat_dyn(a->elems, count_of(a), s);
    next<F>(c);
}

// MAT A = MAT B.
template <uint64_t F>
void mat_copy(interp_ctx_t* c) {
    arr_entry_t* a = arr(c, 0);
    arr_entry_t* b = arr(c, 1);
    if (!has_elements(a) || !has_elements(b)) return undimensioned<F>(c);
    _P_let_dmat_dmat(a->elems, count_of(a), b->elems, count_of(b));
    next<F>(c);
}

// MATPARSE: the fields of a string into elements start to end; without a delimiter operand the
// attribute mark.
template <uint64_t F>
void matparse(interp_ctx_t* c) {
    arr_entry_t* a = arr(c, 1);
    int32_t start = I32_<F, 2>(c), end = I32_<F, 3>(c);
    sdata_t* s = S_<F, 4>(c);
    sdata_t* delim = nullptr;
    if constexpr (nletters(F) == 6) delim = S_<F, 5>(c);
    if (!has_elements(a)) {
        if (delim && delim != s) sd_release(delim);
        sd_release(s);
        return undimensioned<F>(c);
    }
    put_int<F>(c, _P_matparse_(a->elems, count_of(a), start, end, s, delim));
    next<F>(c);
}

// MATBUILD with up to three optional string operands (start, end, delimiter).
template <uint64_t F>
void matbuild(interp_ctx_t* c) {
    arr_entry_t* a = arr(c, 1);
    sdata_t* opt[3] = {nullptr, nullptr, nullptr};
    if constexpr (nletters(F) > 2) opt[0] = S_<F, 2>(c);
    if constexpr (nletters(F) > 3) opt[1] = S_<F, 3>(c);
    if constexpr (nletters(F) > 4) opt[2] = S_<F, 4>(c);
    if (!has_elements(a)) {
        for (int k = 0; k < 3; ++k)
            if (opt[k] && (k == 0 || opt[k] != opt[0]) && (k < 2 || opt[k] != opt[1])) sd_release(opt[k]);
        return undimensioned<F>(c);
    }
    put_str<F>(c, _P_matbuild_(a->elems, count_of(a), opt[0], opt[1], opt[2]));
    next<F>(c);
}

// INMAT(A): rows, or rows, a value mark and columns.
template <uint64_t F>
void inmat_of(interp_ctx_t* c) {
    arr_entry_t* a = arr(c, 1);
    sdata_t* r = _is_(a->rows);
    if (a->cols > 1) r = _P_mcat_(3, r, _str_vm, _is_(a->cols));
    put_str<F>(c, r);
    next<F>(c);
}

// INMAT(): the count the last MAT assignment or MATPARSE of this level left.
template <uint64_t F>
void inmat(interp_ctx_t* c) {
    put_int<F>(c, __inmat[__level & (Q4_LEVELS - 1)]);
    next<F>(c);
}

}  // namespace

#define Q4_OP_1d_vector(h, f) Q4_OP_DEFINE(h, f, search)
#define Q4_OP_ce_matrix(h, f) Q4_OP_DEFINE(h, f, search)
#define Q4_OP_9d_dim(h, f) Q4_OP_DEFINE(h, f, dim)
#define Q4_OP_c701_dim_2(h, f) Q4_OP_DEFINE(h, f, mat_dyn)
#define Q4_OP_77_copymat(h, f) Q4_OP_DEFINE(h, f, mat_copy)
#define Q4_OP_c707_matparse(h, f) Q4_OP_DEFINE(h, f, matparse)
#define Q4_OP_c708_matbuild(h, f) Q4_OP_DEFINE(h, f, matbuild)
#define Q4_OP_c71d_inmatvar(h, f) Q4_OP_DEFINE(h, f, inmat_of)
#define Q4_OP_c71e_inmat(h, f) Q4_OP_DEFINE(h, f, inmat)
#include "slots_opcodes.h"
