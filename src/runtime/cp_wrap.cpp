// Host-program wrappers over the run time's string, dynamic-array and conversion routines. Each calls
// one routine, never fails and returns 0 (the COL functions their value). A string result is
// computed first, then the old value of the out-parameter is released and the result stored and
// flagged VAR unless STATIC (cp_store), so a caller may pass one variable as output and input.
// Inputs are VAR or STATIC, so the routines never consume them.
#include <cstring>
#include "runtime/conv.h"
#include "runtime/compare.h"
#include "runtime/cp.h"
#include "runtime/cp_gate.h"
#include "runtime/dynarray.h"
#include "runtime/level.h"
#include "runtime/mathfn.h"
#include "runtime/strings.h"
#include "runtime/translate.h"
#include "runtime/value.h"

extern "C" {

int _CP_alpha(int* out, CPSTR s) {
    *out = _P_alpha_(s);
    return 0;
}

int _CP_compare(int* out, CPSTR a, CPSTR b) {
    *out = _P_compare(a, b);
    return 0;
}

int _CP_count(int* out, CPSTR s, CPSTR sub) {
    *out = _P_count_(s, sub);
    return 0;
}

int _CP_dcount(int* out, CPSTR s, CPSTR delimiter) {
    *out = s->l == 0 || delimiter->l == 0 ? 0 : _P_count_(s, delimiter) + 1;
    return 0;
}

int _CP_index(int* out, CPSTR s, CPSTR sub, int n) {
    *out = _P_index_(s, sub, n);
    return 0;
}

int _CP_num(int* out, CPSTR s) {
    *out = _P_num_(s);
    return 0;
}

int _CP_locate(int* found, CPSTR value, CPSTR array, int attr, int valno, int start, int* position,
               CPSTR sequence) {
    int32_t pos = 0;
    *found = _P_locate(value, array, attr, valno, start, &pos, sequence) ? 1 : 0;
    *position = pos;
    return 0;
}

int _CP_col1(int* out) {
    level_state_t* ls = _P_ls();
    *out = ls ? ls->col1 : 0;
    return *out;
}

int _CP_col2(int* out) {
    level_state_t* ls = _P_ls();
    *out = ls ? ls->col2 : 0;
    return *out;
}

// In place: a STATIC string is replaced by a VAR copy first, since the routine rewrites the text.
int _CP_convert(CPSTR* s, CPSTR from, CPSTR to) {
    if ((*s)->f & sd::STATIC) {
        *s = _copy_sdata(*s);
        cp_flag(*s);
    }
    _P_convert(s, to, from);
    return 0;
}

int _CP_delete(CPSTR* out, CPSTR array, int attr, int value, int subvalue) {
    cp_store(out, _P_delete_(array, attr, value, subvalue));
    return 0;
}

// Attribute extraction starts with no hint (value and subvalue 0 always take that path); an element
// is located from the start of the text and copied.
int _CP_extract(CPSTR* out, CPSTR array, int attr, int value, int subvalue) {
    CPSTR r;
    if (value == 0 && subvalue == 0) {
        array->r = 0;
        r = _P_extract_att_(array, attr);
    } else {
        unsigned char* text = sd_text(array);
        int32_t len = array->l, a = attr, v = value, sv = subvalue;
        unsigned char mark = 0;
        uint32_t hint = 0;
        extract_loc(&text, &len, &a, &v, &sv, &mark, &hint, 1);
        // Counts left over mean the element does not exist.
        if (attr < 1 || value < 0 || (subvalue < 0 && value > 0) || a || v || sv) len = 0;
        r = str_alloc(len > 0 ? len : 0, sd::VAR);
        if (len > 0) std::memcpy(r->s, text, (size_t)len);
    }
    cp_store(out, r);
    return 0;
}

int _CP_field(CPSTR* out, CPSTR s, CPSTR delimiter, int occurrence) {
    cp_store(out, _P_field_(s, delimiter, occurrence));
    return 0;
}

int _CP_field_store(CPSTR* s, CPSTR text, CPSTR delimiter, int start, int count) {
    cp_store(s, _P_field_store_(*s, text, delimiter, start, count));
    return 0;
}

int _CP_iconv(CPSTR* out, CPSTR value, CPSTR code) {
    cp_store(out, _P_iconv_(value, code));
    return 0;
}

// The old *out is released only when it is not value itself: the caller that passes one variable
// for both keeps the duty to free the old value.
int _CP_oconv(CPSTR* out, CPSTR value, CPSTR code) {
    bool same = *out == value;
    value->s[value->l] = 0;
    _P_monitor_conv_status = 0;
    CPSTR r = _P_oconv_(value, code);
    if (same) *out = nullptr;
    cp_store(out, r);
    // a conversion that failed gives the value unchanged: the caller learns it failed
    return _P_monitor_conv_status ? -1 : 0;
}

int _CP_item_conv(CPSTR* out, CPSTR a, CPSTR b, CPSTR c) {
    cp_store(out, _P_item_conv_(a, b, c));
    return 0;
}

int _CP_insert(CPSTR* out, CPSTR array, int attr, int value, int subvalue, CPSTR text) {
    cp_store(out, _P_insert_(array, attr, value, subvalue, text));
    return 0;
}

int _CP_replace(CPSTR* out, CPSTR array, int attr, int value, int subvalue, CPSTR text) {
    cp_store(out, _P_replace_(array, attr, value, subvalue, text));
    return 0;
}

int _CP_occurs(CPSTR* out, CPSTR array, int n) {
    cp_store(out, _P_occurs_(array, n));
    return 0;
}

int _CP_soundex(CPSTR* out, CPSTR s, int type) {
    cp_store(out, type == 0 ? _P_soundex1_(s) : _P_soundex2_(s, type));
    return 0;
}

int _CP_ovly_subs(CPSTR* s, CPSTR text, int start, int length) {
    cp_store(s, _P_ovly_subs_(*s, text, start, length));
    return 0;
}

int _CP_substr(CPSTR* out, CPSTR s, int start, int length) {
    cp_store(out, _P_substr_(s, start, length));
    return 0;
}

int _CP_trim(CPSTR* out, CPSTR s) {
    cp_store(out, _P_trim_(s));
    return 0;
}

int _CP_build_msg(CPSTR s) {
    _P_build_msg(s);
    return 0;
}

int _CP_out_msg(void) {
    _P_out_msg();
    return 0;
}

unsigned char* _CP_GetCasing(void) { return const_cast<unsigned char*>(_P_fold_table()); }

unsigned char* _CP_GetUpperTable(void) {
    level_state_t* ls = _P_ls();
    return const_cast<unsigned char*>(ls && ls->upr_tbl ? ls->upr_tbl : _chars_upr);
}

}  // extern "C"
