// Long numbers: exact arithmetic on decimal digit strings. Every routine except _P_add_ and _P_sub_
// returns 0 when *result is the exact value, -1 when the digit string is (see each routine for
// what it leaves in *out). Strings use _udeci as their point.
#pragma once
#include "q4/scan.h"
#include "q4/sdata.h"

extern "C" {

int _P_addrr_(sdata_t** out, double* result, int p, double a, double b);
int _P_addsr_(sdata_t** out, scan_rec_t* s, double* result, int keep, int p, double x);
int _P_addss_(sdata_t** out, scan_rec_t* s1, scan_rec_t* s2, double* result, int raw, int keep, int p);
int _P_subsi_(scan_rec_t* a, scan_rec_t* b);
int _P_mulrr_(sdata_t** out, double* result, int p, double a, double b);
int _P_mulsr_(sdata_t** out, scan_rec_t* s, double* result, int p, double x);
int _P_mulss_(sdata_t** out, scan_rec_t* s1, scan_rec_t* s2, double* result, int p);
int _P_divrr_(int rem, sdata_t** out, double* result, int p, double a, double b);
int _P_divrs_(int rem, sdata_t** out, scan_rec_t* s, double* result, int p, double x);
int _P_divsr_(int rem, sdata_t** out, scan_rec_t* s, double* result, int p, double x);
int _P_divss_(int rem, sdata_t** out, scan_rec_t* s1, scan_rec_t* s2, double* result, int p);
int _P_modrr_(sdata_t** out, double* result, int p, double a, double b);
int _P_modrs_(sdata_t** out, scan_rec_t* s, double* result, int p, double x);
int _P_modsr_(sdata_t** out, scan_rec_t* s, double* result, int p, double x);
int _P_modss_(sdata_t** out, scan_rec_t* s1, scan_rec_t* s2, double* result, int p);
double _P_add_(int p, double a, double b);
double _P_sub_(int p, double a, double b);
// Normalises the work string s whose digits are s->s[start .. start+ndig) (the last nfrac of them
// fraction digits) into a long number at precision p, in place; reads it into *result.
int _P_remove_lead0_add_sign_(double* result, sdata_t* s, int start, int ndig, int neg, int nfrac, int p);
// Inserts the point before the last nfrac digits ending at end and drops trailing fraction zeros
// (and a bare point); returns by how many bytes the text shrank (negative when it grew).
int _P_remove_tail0_add_deci_(char* end, int nfrac);

// Negation of every element of the record's string; the result slot gets a new TMP string.
int _P_nega_(sdata_t** slot, scan_rec_t* rec);

}  // extern "C"
