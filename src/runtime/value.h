// Value model: string blocks, static constants, descriptors and the assignment family.
//
// Ownership rule: a routine that receives a block whose f is exactly sd::TMP consumes it (frees it,
// keeps it flagged VAR, or returns it); blocks with any flag set are never freed by a receiver.
// New strings are returned TMP; a result of length 0 is the shared STATIC _str_null.
#pragma once
#include <cstdint>
#include "q4/descr.h"
#include "q4/sdata.h"

extern "C" {

// Static constants (b = 0, r = 0, a = 0, f = STATIC). Code uses the pointers.
extern sdata_t* _str_null;     // ""
extern sdata_t* _str_zero;     // "0"
extern sdata_t* _str_am;       // 0xFE
extern sdata_t* _str_vm;       // 0xFD
extern sdata_t* _str_svm;      // 0xFC
// The host-program interface's own constants (_CP_str_null, _CP_str0) are declared in runtime/cp.h.
extern sdata_t* _str_U91;
extern sdata_t* _str_PYEXCEPTIONTYPE;
extern sdata_t* _str_PYEXCEPTIONMSG;
extern sdata_t* _str_PYEXCEPTIONTRACEBACK;

// The eight lists of the string-block cache.
extern sdata_t* _str_bucket[8];

// A block of the length (capacity length + length/16, at least 6); _str_null for length <= 0.
sdata_t* str_alloc(int length, int flags);
// Frees *pp unless STATIC; always sets *pp to null.
void str_free(sdata_t** pp);
void _P_free_str_tbl(void);
// Resize for overwriting (see the value model).
sdata_t* pstralloc(sdata_t* s, int length);
sdata_t* _copy_sdata(sdata_t* s);
sdata_t* _ccs_(int c);
sdata_t* _cs_(const char* text);

// Assignments.
void _letd(descr_t* d, descr_t* src);
void _leti(descr_t* d, int64_t n);
void _letr(descr_t* d, double x);
void _lets(descr_t* d, sdata_t* s);
void _lets_tmp(descr_t* d, sdata_t* s);
void _lets_stat(descr_t* d, sdata_t* s);
void _lets_null(descr_t* d);
void _letss(sdata_t** v, sdata_t* s);
void _makes_nof(descr_t* d);
void _makes(descr_t* d);
void _makes_ext(descr_t* d);
void _incir(descr_t* d, double x, int precision);
void _inci(descr_t* d, int n, int precision, void* ictx);

// Descriptor copy, as MAT copies elements and the assignment opcodes copy variables: target t from
// source s, each holding its own string, select list and file holder afterwards.
void _P_copy_descr(descr_t* t, descr_t* s);

// What a descriptor may hold beyond its 48 bytes: an open file, a select list and its string, a
// string, a Python reference. Releases the parts named in what that d holds (a file closed, a
// select list released, a string freed unless STATIC, a Python reference dropped) and clears their
// type bits.
void _P_release_held(descr_t* d, int32_t what);

// Select lists held by descriptors.
// Replaces the string at *list by the target's own copy of the select list (or of the value) in
// from; flags 0 or 1 as the opcode chooses. Returns 0.
int _P_select_d(descr_t* from, sdata_t** list, int flags);
// Releases the select list of d (release 1: its holder count drops).
void _P_clearselect(descr_t* d, int release);
// The ids of d's select list not read yet, as a dynamic array (TMP).
sdata_t* _P_get_str_lst(descr_t* d);

// Open files held by descriptors: one holder more when a FILE value is copied, one fewer when it is
// overwritten or released (the descriptor becomes unassigned). Nothing for another descriptor.
int _P_openinc_d(descr_t* d);
int _P_close_d(descr_t* d);

}  // extern "C"

namespace df {
// Every part a descriptor may hold outside itself.
constexpr int32_t HELD = FILE | STR | SEL | PYOBJ;
}  // namespace df

// Releases what a descriptor holds before it is overwritten; the common case, nothing held, inline.
inline void d_release(descr_t* d) {
    if (d->f & df::HELD) _P_release_held(d, df::HELD);
}

// Small helpers for C++ callers.
inline bool sd_consumable(const sdata_t* s) { return s->f == sd::TMP; }
inline bool sd_static(const sdata_t* s) { return (s->f & sd::STATIC) != 0; }
inline void sd_release(sdata_t* s) {
    if (s && s->f == sd::TMP) str_free(&s);
}
inline unsigned char* sd_text(sdata_t* s) { return reinterpret_cast<unsigned char*>(s->s); }
