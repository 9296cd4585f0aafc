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

#define Q4_OP_4a_format(h, f) Q4_OP_CALL(h, f, _P_fmt_)
#define Q4_OP_6e_iconv(h, f) Q4_OP_CALL(h, f, _P_iconv_)
#define Q4_OP_6f_oconv(h, f) Q4_OP_CALL(h, f, _P_oconv_)
#define Q4_OP_c1_item_conv(h, f) Q4_OP_CALL(h, f, _P_item_conv_)
#define Q4_OP_73_str(h, f) Q4_OP_CALL(h, f, _P_str_)
#define Q4_OP_71_ascii(h, f) Q4_OP_CALL(h, f, _P_ascii_)
#define Q4_OP_72_ebcdic(h, f) Q4_OP_CALL(h, f, _P_ebcdic_)
#define Q4_OP_bd_soundex(h, f) Q4_OP_CALL(h, f, _P_soundex_)
#define Q4_OP_c733_squote(h, f) Q4_OP_DEFINE(h, f, squote)
#define Q4_OP_c737_dquote(h, f) Q4_OP_DEFINE(h, f, dquote)
#include "slots_opcodes.h"
