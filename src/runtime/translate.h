// Character translation (CONVERT, EXCHANGE, EBCDIC, ASCII), hexadecimal text (DTX, XTD) and BLOCK,
// which lays the values of a dynamic array out as a fixed-layout record.
#pragma once
#include "q4/sdata.h"

extern "C" {

extern const unsigned char tblae[256];   // byte to EBCDIC
extern const unsigned char tblea[256];   // EBCDIC to byte (the exact inverse)
extern const char dtox[17];

void _P_convert(sdata_t** s, sdata_t* to, sdata_t* from);
int get_hex(const unsigned char* p);
sdata_t* _P_exchange_(sdata_t* s, sdata_t* from, sdata_t* to);
sdata_t* _P_ebcdic_(sdata_t* s);
sdata_t* _P_ascii_(sdata_t* s);
sdata_t* _P_dtx_(double x);
double _P_xtd_(sdata_t* s);
void _P_block(sdata_t** out, sdata_t* values, sdata_t* layout);

}  // extern "C"
