// Dynamic-array access: extract, replace, insert, delete, locate, remove, field, count, lower/raise.
#pragma once
#include <cstdint>
#include "q4/descr.h"
#include "q4/sdata.h"

extern "C" {

void extract_loc(unsigned char** text, int32_t* len, int32_t* attr, int32_t* value, int32_t* subvalue,
                 unsigned char* level_mark, uint32_t* hint, int nohint);
sdata_t* _P_extract_att_(sdata_t* array, int attr);
sdata_t* _P_extract_(sdata_t* array, int attr, int value, int subvalue);
sdata_t* _P_replace_(sdata_t* array, int attr, int value, int subvalue, sdata_t* text);
void _P_let_replace(descr_t* var, int attr, int value, int subvalue, sdata_t* text);
sdata_t* _P_insert_(sdata_t* array, int attr, int value, int subvalue, sdata_t* text);
sdata_t* _P_delete_(sdata_t* array, int attr, int value, int subvalue);
int _P_locate(sdata_t* x, sdata_t* array, int attr, int value, int start, int32_t* pos, sdata_t* order);
int _P_elocate(int unused, sdata_t* x, sdata_t* array, int attr, int value, int start, int64_t* pos,
               sdata_t* order);
void _P_remove(sdata_t** out, sdata_t* s, int64_t* col, int64_t* code);
void field_loc(unsigned char** cursor, int32_t* len, int delim, int32_t* occ, int32_t* cnt);
sdata_t* _P_field_(sdata_t* s, sdata_t* delim, int occ);
sdata_t* _P_field_store_(sdata_t* s, sdata_t* text, sdata_t* delim, int start, int count);
int _P_count_(sdata_t* s, sdata_t* sub);
int _P_dcount_(sdata_t* s, sdata_t* delim);
sdata_t* _P_lowraise(int direction, sdata_t* s);

}  // extern "C"

// The extraction hint of a block whose text a routine rewrites in place, kept true of the new
// text. sd_hint_edited: the text changed from byte offset `from` on (0-based) and is now new_len
// bytes long; call it before storing the new length. What the hint knew of attributes that begin
// at or before `from` still holds; the rest is dropped. sd_hint_moved: `to` took over `from`'s
// text (grown into a bigger block), with its length already set, and takes its hint.
void sd_hint_edited(sdata_t* s, int64_t from, int32_t new_len);
void sd_hint_moved(const sdata_t* from, sdata_t* to);
