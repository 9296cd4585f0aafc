// Numbers and strings: the scanner, conversions between strings, doubles and integers at the
// running program's precision, and the descriptor conversions that cache their result.
#pragma once
#include <cstdint>
#include "q4/descr.h"
#include "q4/scan.h"
#include "q4/sdata.h"

extern "C" {

// The system decimal point (what sprintf and strtod use), found when the run time starts.
extern char _udeci;
// The process's national punctuation: currency symbol, thousands separator, decimal character, in
// the order of the process-table bytes 0x50..0x52. Points at a built-in "$,." until the monitor
// points it at the process's own entry; read at every use.
extern unsigned char* _P_nls;
// Finds _udeci (formats 0.2 with "%.1f").
void _P_find_udeci(void);

// Strings from numbers.
sdata_t* _is_(int64_t n);
sdata_t* _rs_(double x);

// Numbers from strings.
int64_t _si_(sdata_t* s);
double _sr_(sdata_t* s, scan_rec_t* rec, int term, int precision);
int _P_prescan_(char* text, char** end, scan_rec_t* rec, int term);
double _srx_(char* text, scan_rec_t* rec, char** end, int precision);
int _srn_(sdata_t* s, double* out);

// Descriptor conversions.
sdata_t* _s_(descr_t* d);
sdata_t* _s1_(descr_t* d);
int64_t _i_(descr_t* d);
int64_t _i1_(descr_t* d);
double _r_(descr_t* d);
double _r1_(descr_t* d, scan_rec_t* rec, int precision);
int64_t _b_(descr_t* d);
int64_t _b1_(descr_t* d);
int _rn_(descr_t* d, double* out);
int _rn1_(descr_t* d, double* out);

// Small routines.
sdata_t* _ss_(sdata_t* s);
descr_t* _sd_(descr_t* d, sdata_t* s);
int _P_scan_(sdata_t* s, sdata_t* list);

}  // extern "C"

inline unsigned char _P_deci_char() { return _P_nls[2]; }
