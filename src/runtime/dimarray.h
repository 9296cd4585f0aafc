// Dimensioned arrays: DIM and re-DIM, and the whole-array assignments MAT A = value, MAT A = MAT B,
// MAT A = dynamic array, dynamic array = MAT A, MATBUILD and MATPARSE (with the INMAT() count).
#pragma once
#include <cstdint>
#include "q4/array_entry.h"
#include "q4/descr.h"
#include "q4/sdata.h"

extern "C" {

void _P_redim(array_entry_t* a, int rows, int cols);
void _P_newdim(array_entry_t* a, int rows, int cols);
void _P_free_redim_array(descr_t* elems, int count);
void _P_let_dmatd(descr_t* elems, int count, descr_t* src);
void _P_let_dmati(descr_t* elems, int count, int64_t n);
void _P_let_dmatr(descr_t* elems, int count, double x);
void _P_let_dmats(descr_t* elems, int count, sdata_t* s);
void _P_let_dmat_dmat(descr_t* a, int na, descr_t* b, int nb);
void _P_let_dmat_dyn(descr_t* elems, int count, sdata_t* s);
void _P_let_dyn_dmat(sdata_t** target, descr_t* elems, int count);
sdata_t* _P_matbuild_(descr_t* elems, int count, sdata_t* start, sdata_t* end, sdata_t* delim);
int _P_matparse_(descr_t* elems, int count, int start, int end, sdata_t* s, sdata_t* delim);

}  // extern "C"

// Abort number of a DIM that cannot be made (fewer than one row or column, or more elements than
// can be addressed).
constexpr int DIM_ABORT = 42;
