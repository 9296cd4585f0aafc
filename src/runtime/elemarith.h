// Arithmetic inside dynamic arrays: the FOR/NEXT step of a multi-valued variable, SUM, and the
// element-by-element operators on two arrays or an array and a number.
#pragma once
#include <cstdint>
#include "q4/scan.h"
#include "q4/sdata.h"

// One value of an array scanned by ScanDelimeters.
struct delim_val_t {
    int32_t nsub;          // subvalues of the value (its subvalue marks + 1)
    unsigned char* start;  // first byte of the value
    unsigned char* end;    // its terminator (a mark, or the end of the text)
};

// One attribute: its values in the value table. The table ends with an entry of nvals -1.
struct delim_attr_t {
    int32_t nvals;
    delim_val_t* first;
};

extern "C" {

int _P_addar_(sdata_t** slot, scan_rec_t* rec, int p, double step);
sdata_t* _P_sum_(sdata_t* array, int p);

int ScanDelimeters(scan_rec_t* rec);
int _P_addaa_(sdata_t** slot, scan_rec_t* a, scan_rec_t* b, int p);
int _P_subaa_(sdata_t** slot, scan_rec_t* a, scan_rec_t* b, int p);
int _P_mulaa_(sdata_t** slot, scan_rec_t* a, scan_rec_t* b, int p);
int _P_divaa_(sdata_t** slot, scan_rec_t* a, scan_rec_t* b, int p);
int _P_addas_(sdata_t** slot, scan_rec_t* a, scan_rec_t* b, int p);
int _P_subra_(sdata_t** slot, scan_rec_t* rec, int p, double x);
int _P_mular_(sdata_t** slot, scan_rec_t* rec, int p, double x);
int _P_divar_(sdata_t** slot, scan_rec_t* rec, int p, double x);
int _P_divra_(sdata_t** slot, scan_rec_t* rec, int p, double x);

void _P_addattr_(sdata_t* out, scan_rec_t* a, scan_rec_t* b, int p);
void _P_mulattr_(sdata_t* out, scan_rec_t* a, scan_rec_t* b, int p);
void _P_divattr_(sdata_t* out, scan_rec_t* a, scan_rec_t* b, int p);
void _P_addval_(sdata_t* out, delim_attr_t* a, delim_attr_t* b, int p);
void _P_mulval_(sdata_t* out, delim_attr_t* a, delim_attr_t* b, int p);
void _P_divval_(sdata_t* out, delim_attr_t* a, delim_attr_t* b, int p);
void _P_addsubval_(sdata_t* out, delim_val_t* a, delim_val_t* b, int p);
void _P_mulsubval_(sdata_t* out, delim_val_t* a, delim_val_t* b, int p);
void _P_divsubval_(sdata_t* out, delim_val_t* a, delim_val_t* b, int p);

}  // extern "C"
