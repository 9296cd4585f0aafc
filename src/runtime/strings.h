// String functions of the BASIC run time: substrings and substring assignment, concatenation (with
// the PRINT comma tabulation and the in-place append), CHANGE, TRIM, INDEX, OCCURS, FOLD, STR,
// SPACE, CHAR, SEQ, ALPHA, NUM and the two quoting routines.
//
// Unless an entry says otherwise a routine releases each TMP operand after its last use and
// returns a new TMP string; an empty result is _str_null.
#pragma once
#include <cstdint>
#include <cstring>
#include "q4/descr.h"
#include "q4/sdata.h"
#include "runtime/value.h"

extern "C" {

sdata_t* _P_substr_(sdata_t* s, int start, int length);
sdata_t* _P_rsubstr_(sdata_t* s, int n);
sdata_t* _P_ovly_subs_(sdata_t* s, sdata_t* repl, int start, int length);
void _P_let_subs(descr_t* var, sdata_t* repl, int start, int length);
sdata_t* _P_cat_(sdata_t* a, sdata_t* b);
sdata_t* _P_mcat_(int n, ...);
sdata_t* _P_tab_(sdata_t* a, sdata_t* b);
void _P_let_cat(descr_t* var, sdata_t* s);
sdata_t* _P_swap_(sdata_t* s, sdata_t* from, sdata_t* to, int occurrences, int begin);
sdata_t* _P_trim_(sdata_t* s);
sdata_t* _P_etrim_(sdata_t* s, sdata_t* c, sdata_t* mode);
int _P_index_(sdata_t* s, sdata_t* sub, int n);
sdata_t* _P_occurs_(sdata_t* s, int n);
sdata_t* _P_fold_(sdata_t* s, sdata_t* widths, sdata_t* mark);
sdata_t* _P_str_(sdata_t* s, int n);
sdata_t* _P_space_(int n);
sdata_t* _P_char_(int n);
int _P_seq_(sdata_t* s);
int _P_alpha_(sdata_t* s);
int _P_num_(sdata_t* s);
// The two quoting routines leave their operand to the caller.
sdata_t* _P_quote_(sdata_t* s, int q);
sdata_t* _P_quote_ma(sdata_t* s, int q);

}  // extern "C"

// Small helpers shared by the library's string routines.
namespace rtl {

// Longest text a string block may hold.
constexpr int64_t MAX_LEN = 0x7fffffff;

// A new TMP block of n bytes (_str_null for n <= 0).
inline sdata_t* fresh(int64_t n) { return str_alloc((int)n, sd::TMP); }

// A new TMP block holding n bytes from p.
inline sdata_t* make(const void* p, int64_t n) {
    sdata_t* r = str_alloc((int)n, sd::TMP);
    if (n > 0) std::memcpy(r->s, p, (size_t)n);
    return r;
}

// s itself when TMP, else a TMP copy (the unconverted value for a routine that returns it).
inline sdata_t* own(sdata_t* s) { return s->f == sd::TMP ? s : _copy_sdata(s); }

// A block shrunk to n bytes: _str_null (the block freed) when n is 0.
inline sdata_t* finish(sdata_t* r, int64_t n) {
    if (n <= 0) {
        if (r->f == sd::TMP) str_free(&r);
        return _str_null;
    }
    r->l = (int32_t)n;
    return r;
}

inline unsigned char* tx(sdata_t* s) { return reinterpret_cast<unsigned char*>(s->s); }

// Ends the level with fatal error 907 when a result of n bytes does not fit a string block.
void check_len(int64_t n);

}  // namespace rtl
