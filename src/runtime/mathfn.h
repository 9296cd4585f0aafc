// SORT, SOUNDEX, the run time's random generator and RND, the mathematical functions, INT and the
// minimum, maximum and sum of the numbers in a dynamic array.
#pragma once
#include <cstdint>
#include "q4/scan.h"
#include "q4/sdata.h"

extern "C" {

extern uint32_t lsfr;               // state of the generator, per process
extern const char sndx1[27];        // SOUNDEX digit of A..Z
extern const double _trigc;         // pi / 180

sdata_t* _P_sort_(sdata_t* array);
sdata_t* _P_sortx_(sdata_t* array, int a, int b, sdata_t* t);
sdata_t* _P_soundex_(sdata_t* s, int type);
sdata_t* _P_soundex1_(sdata_t* s);
sdata_t* _P_soundex2_(sdata_t* s, int type);
void srandom_ma(uint32_t seed);
// The run time's own generator, in place of the system library's function of that name.
long random(void) noexcept;
int _P_rnd_(double n);
double _P_sin_(double x);
double _P_cos_(double x);
double _P_tan_(double x);
double _P_exp_(double x);
double _P_ln_(double x);
double _P_pwr_(double base, double power);
double _P_int_(scan_rec_t* in, scan_rec_t* out, double x);
double _P_minmax_(int kind, sdata_t* s);

}  // extern "C"
