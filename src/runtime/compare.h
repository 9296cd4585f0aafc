// Comparison and casing: the character tables, CASING, string and descriptor comparisons, the
// comparison of array elements with a value and the list comparison.
#pragma once
#include <cstdint>
#include "q4/descr.h"
#include "q4/sdata.h"

extern "C" {

extern unsigned char _chars_classes[256];
extern unsigned char _chars_std[256];
extern unsigned char _chars_upr[256];
extern unsigned char _chars_flp[256];

// Takes the casing and class tables of a loaded language file (1,696 bytes), for vm_up.lang_tables.
void _P_lang_tables(const unsigned char* file);
void _P_casing(int on);
int _P_compare(sdata_t* a, sdata_t* b);
int _P_eq_(descr_t* a, descr_t* b);
int _P_cmp_(descr_t* a, descr_t* b);
int _P_int_eq1_(descr_t* a, int n);
int _P_int_cmp1_(descr_t* a, int n);
int _P_compare_extract(int op, int walk, sdata_t* array, int attr, int value, int subvalue, descr_t* v);
int _P_cmp_mat_ext_(int op, int flags, descr_t* elems, int row, int rows, int col, int cols,
                    int attr, int value, int subvalue, descr_t* v);
void _P_comparest(sdata_t* list1, sdata_t* list2, sdata_t** only, sdata_t** both);
int _P_compare_ma(void* a1, void* a2, void* a3);

// MATCH (runtime/match.cpp), used by operator 7.
int _P_match_(sdata_t* s, sdata_t* pattern);

}  // extern "C"

// The current level's fold table (_chars_upr when the level has no record: CASING OFF).
const unsigned char* _P_fold_table();
