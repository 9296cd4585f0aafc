// Formatting and conversion handlers: FMT, ICONV, OCONV, the item-level conversion, STR, ASCII,
// EBCDIC, SOUNDEX, SQUOTE and DQUOTE. Each fetches its sources in word order, calls one run-time
// routine (which converts locally or through the monitor's conversion processors) and stores the
// string it gets.
#include "opcodes/strops.h"
#include "runtime/conv.h"
#include "runtime/mathfn.h"
#include "runtime/strings.h"
#include "runtime/translate.h"

namespace {

using namespace sop;

constexpr int SINGLE_QUOTE = '\'';
constexpr int DOUBLE_QUOTE = '"';

// A routine of a value and a code (FMT, ICONV, OCONV).
template <sdata_t* (*FN)(sdata_t*, sdata_t*)>
struct two {
    template <uint64_t F>
    static void run(interp_ctx_t* c) {
        sdata_t* v = S_<F, 1>(c);
        sdata_t* code = S_<F, 2>(c);
        put_str<F>(c, FN(v, code));
        next<F>(c);
    }
};

template <uint64_t F>
void format(interp_ctx_t* c) { two<_P_fmt_>::run<F>(c); }
template <uint64_t F>
void iconv(interp_ctx_t* c) { two<_P_iconv_>::run<F>(c); }
template <uint64_t F>
void oconv(interp_ctx_t* c) { two<_P_oconv_>::run<F>(c); }

template <uint64_t F>
void item_conv(interp_ctx_t* c) {
    sdata_t* a = S_<F, 1>(c);
    sdata_t* b = S_<F, 2>(c);
    sdata_t* d = S_<F, 3>(c);
    put_str<F>(c, _P_item_conv_(a, b, d));
    next<F>(c);
}

template <uint64_t F>
void repeat(interp_ctx_t* c) {
    sdata_t* s = S_<F, 1>(c);
    int32_t n = I32_<F, 2>(c);
    put_str<F>(c, _P_str_(s, n));
    next<F>(c);
}

template <uint64_t F>
void ascii(interp_ctx_t* c) {
    put_str<F>(c, _P_ascii_(S_<F, 1>(c)));
    next<F>(c);
}

template <uint64_t F>
void ebcdic(interp_ctx_t* c) {
    put_str<F>(c, _P_ebcdic_(S_<F, 1>(c)));
    next<F>(c);
}

template <uint64_t F>
void soundex(interp_ctx_t* c) {
    sdata_t* s = S_<F, 1>(c);
    int32_t type = I32_<F, 2>(c);
    put_str<F>(c, _P_soundex_(s, type));
    next<F>(c);
}

// The text between the first two quote bytes Q; the routine leaves its operand to the caller.
template <int Q>
struct quote {
    template <uint64_t F>
    static void run(interp_ctx_t* c) {
        sdata_t* s = S_<F, 1>(c);
        sdata_t* r = _P_quote_(s, Q);
        sd_release(s);
        put_str<F>(c, r);
        next<F>(c);
    }
};

template <uint64_t F>
void squote(interp_ctx_t* c) { quote<SINGLE_QUOTE>::run<F>(c); }
template <uint64_t F>
void dquote(interp_ctx_t* c) { quote<DOUBLE_QUOTE>::run<F>(c); }

}  // namespace

#define Q4_OP_4a_format(h, f) Q4_OP_DEFINE(h, f, format)
#define Q4_OP_6e_iconv(h, f) Q4_OP_DEFINE(h, f, iconv)
#define Q4_OP_6f_oconv(h, f) Q4_OP_DEFINE(h, f, oconv)
#define Q4_OP_c1_item_conv(h, f) Q4_OP_DEFINE(h, f, item_conv)
#define Q4_OP_73_str(h, f) Q4_OP_DEFINE(h, f, repeat)
#define Q4_OP_71_ascii(h, f) Q4_OP_DEFINE(h, f, ascii)
#define Q4_OP_72_ebcdic(h, f) Q4_OP_DEFINE(h, f, ebcdic)
#define Q4_OP_bd_soundex(h, f) Q4_OP_DEFINE(h, f, soundex)
#define Q4_OP_c733_squote(h, f) Q4_OP_DEFINE(h, f, squote)
#define Q4_OP_c737_dquote(h, f) Q4_OP_DEFINE(h, f, dquote)
#include "slots_opcodes.h"
