// String handlers: concatenation of two to seven operands, the in-place append, the PRINT-comma
// zone join, substrings, SPACE, CHAR, SEQ, LEN, TRIM, ETRIM, FOLD and SCAN. Each calls one run-time
// routine (LEN none) with its sources in word order; the routines consume TMP sources, and lengths
// beyond a string block end the level with fatal error 907 inside the routine, never a wrapped size.
#include "opcodes/hot_ops.h"
#include "opcodes/strops.h"
#include "runtime/numbers.h"
#include "runtime/strings.h"

namespace {

using namespace sop;

// Three to seven operands of one letter: one allocation for the summed length.
template <uint64_t F>
void catn(interp_ctx_t* c) {
    constexpr int n = nletters(F) - 1;
    static_assert(n >= 3 && n <= 7);
    sdata_t* a[7];
    for (int k = 0; k < n; ++k) a[k] = str_src<letter(F, 1)>(c, op_w(c, 1 + k));
    sdata_t* r;
    switch (n) {
    case 3: r = _P_mcat_(3, a[0], a[1], a[2]); break;
    case 4: r = _P_mcat_(4, a[0], a[1], a[2], a[3]); break;
    case 5: r = _P_mcat_(5, a[0], a[1], a[2], a[3], a[4]); break;
    case 6: r = _P_mcat_(6, a[0], a[1], a[2], a[3], a[4], a[5]); break;
    default: r = _P_mcat_(7, a[0], a[1], a[2], a[3], a[4], a[5], a[6]); break;
    }
    put_str<F>(c, r);
    next<F>(c);
}

// X = X : s in the variable's own block while it has room.
template <uint64_t F>
void let_cat(interp_ctx_t* c) {
    descr_t* d = D_<F, 1>(c);
    sdata_t* s = S_<F, 2>(c);
    _P_let_cat(d, s);
    next<F>(c);
}

// A compiled length of exactly 2^31 stands for the rest of the string.
constexpr int64_t WHOLE_LENGTH = 2147483648LL;

template <uint64_t F>
void substr(interp_ctx_t* c) {
    sdata_t* s = S_<F, 1>(c);
    int32_t start = I32_<F, 2>(c);
    int64_t len = I_<F, 3>(c);
    int32_t n = len == WHOLE_LENGTH ? INT32_MAX : (int32_t)(uint32_t)(uint64_t)len;
    put_str<F>(c, _P_substr_(s, start, n));
    next<F>(c);
}

// LEN needs no routine: the length word of the string (a number's text stays cached beside it).
template <uint64_t F>
void len(interp_ctx_t* c) {
    sdata_t* s = S_<F, 1>(c);
    int64_t n = s->l;
    sd_release(s);
    put_int<F>(c, n);
    next<F>(c);
}

}  // namespace

#define Q4_OP_3a_cat(h, f) Q4_OP_DEFINE(h, f, cat)
#define Q4_OP_10_multicat_02(h, f) Q4_OP_DEFINE(h, f, cat)
#define Q4_OP_10_multicat_03(h, f) Q4_OP_DEFINE(h, f, catn)
#define Q4_OP_10_multicat_04(h, f) Q4_OP_DEFINE(h, f, catn)
#define Q4_OP_10_multicat_05(h, f) Q4_OP_DEFINE(h, f, catn)
#define Q4_OP_10_multicat_06(h, f) Q4_OP_DEFINE(h, f, catn)
#define Q4_OP_10_multicat_07(h, f) Q4_OP_DEFINE(h, f, catn)
#define Q4_OP_let_cat(h, f) Q4_OP_DEFINE(h, f, let_cat)
#define Q4_OP_4f_tab(h, f) Q4_OP_CALL(h, f, _P_tab_)
#define Q4_OP_47_substr(h, f) Q4_OP_DEFINE(h, f, substr)
#define Q4_OP_c76f_rsubstr(h, f) Q4_OP_CALL(h, f, _P_rsubstr_)
#define Q4_OP_53_space(h, f) Q4_OP_CALL(h, f, _P_space_)
#define Q4_OP_63_char(h, f) Q4_OP_CALL(h, f, _P_char_)
#define Q4_OP_6b_seq(h, f) Q4_OP_CALL(h, f, _P_seq_)
#define Q4_OP_6c_len(h, f) Q4_OP_DEFINE(h, f, len)
#define Q4_OP_61_trim(h, f) Q4_OP_CALL(h, f, _P_trim_)
#define Q4_OP_c732_etrim(h, f) Q4_OP_CALL(h, f, _P_etrim_)
#define Q4_OP_d6_fold(h, f) Q4_OP_CALL(h, f, _P_fold_)
#define Q4_OP_c731_scan(h, f) Q4_OP_CALL(h, f, _P_scan_)
#include "slots_opcodes.h"
