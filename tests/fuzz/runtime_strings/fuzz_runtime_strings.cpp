// Fuzz target over what a client hands the run-time library: OCONV, ICONV and FMT with any code
// and value (codes the run time does not convert itself go to the recording gate, which answers as
// the monitor would), MATCH with any pattern, and the dynamic-array routines with any arrays and
// positions. Every operand is passed either as a TMP block (the routine consumes it), as a VAR
// block (the harness frees it afterwards) or as the same block in two places, and every result is
// released by the ownership rule.
//
// Input: byte 0 selects the routine, byte 1 the ownership of the operands and the gate's answer,
// byte 2 is the separator, bytes 3-6 are four positions; the rest, split at the separator, gives
// up to four strings.
//
// A routine may end the program level on bad input (a fatal run-time error, e.g. a result beyond
// the longest string): the level's exit routine, which the monitor supplies in the product, is
// here a longjmp back to the harness, which then builds the level afresh.
#include <climits>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "fakes/tesk_fake.h"
#include "monitor/gate/gate.h"
#include "monitor/gate/gate_codes.h"
#include "q4/call_stack.h"
#include "q4/level_state.h"
#include "runtime/compare.h"
#include "runtime/conv.h"
#include "runtime/dynarray.h"
#include "runtime/level.h"
#include "runtime/numbers.h"
#include "runtime/value.h"

namespace {

jmp_buf g_level_exit;
call_stack_t g_cs;
unsigned char g_nls[4] = {'$', ',', '.', 0};
int g_gate_mode = 0;
// The program variable of REPLACE in place; a level that ends leaves it to the harness.
descr_t g_var;
volatile int g_sink;

void level_exit(int) { longjmp(g_level_exit, 1); }

// Level 0 as a program running on it sees it.
void build_level() {
    __level = 0;
    level_state_t* ls = (level_state_t*)_P_mem_calloc(sizeof(level_state_t));
    __structure[0] = ls;
    ls->std_tbl = _chars_std;
    ls->flp_tbl = _chars_flp;
    ls->upr_tbl = _chars_upr;
    ls->new_msg = 1;
    ls->exit_routine = level_exit;
    g_cs = call_stack_t{};
    __call_stack[0] = &g_cs;
    __CPid[0] = (void*)0x1234;
    __start_level = 0;
    _P_nls = g_nls;
    _P_find_udeci();
}

// The monitor's conversion processor: it fills the result block it is given (within its
// capacity), leaves it empty, or puts a block of its own in its place.
int answer_conversion(const tesk_fake::call& c) {
    sdata_t** result = tesk_fake::arg_ptr<sdata_t*>(c, 0);
    sdata_t* value = *tesk_fake::arg_ptr<sdata_t*>(c, 1);
    sdata_t* code = *tesk_fake::arg_ptr<sdata_t*>(c, 2);
    sdata_t* r = *result;
    switch (g_gate_mode) {
        case 0: {  // the value, as far as it fits
            int n = value->l < r->b ? value->l : r->b;
            if (n > 0) std::memcpy(r->s, value->s, (size_t)n);
            if (r != _str_null) r->l = n;
            break;
        }
        case 1: {  // a longer answer in a new block
            str_free(result);
            int n = code->l + value->l + 40;
            sdata_t* b = str_alloc(n, sd::TMP);
            std::memset(b->s, 'x', (size_t)n);
            if (code->l) std::memcpy(b->s, code->s, (size_t)code->l);
            *result = b;
            break;
        }
        case 2:  // no block at all
            str_free(result);
            break;
        default:  // nothing to say
            break;
    }
    return 0;
}

int position(uint8_t b) {
    switch (b) {
        case 0x7F: return INT_MAX;
        case 0x80: return INT_MIN;
        case 0x7E: return 8001;           // beyond the extraction hint's reach
        case 0x7D: return 520000;
        case 0x81: return INT_MAX - 1;
        default: return (int8_t)b;
    }
}

// Operands: the strings of the input as TMP or VAR blocks.
struct operands {
    sdata_t* s[4];
    bool var[4];
};

// The texts of the VAR operands before the call: a routine may move their hints, never their text.
constexpr size_t kKeep = 1 << 16;
char g_kept[4][kKeep];
int32_t g_kept_len[4];

void keep(const operands& o) {
    for (int i = 0; i < 4; ++i)
        if (o.var[i] && (size_t)o.s[i]->l <= kKeep) {
            g_kept_len[i] = o.s[i]->l;
            std::memcpy(g_kept[i], o.s[i]->s, (size_t)o.s[i]->l);
        } else
            g_kept_len[i] = -1;
}

void check_kept(const operands& o) {
    for (int i = 0; i < 4; ++i)
        if (g_kept_len[i] >= 0 && (o.s[i]->l != g_kept_len[i] || std::memcmp(g_kept[i], o.s[i]->s, (size_t)o.s[i]->l)))
            abort();
}

sdata_t* make(const uint8_t* p, size_t n, bool var) {
    sdata_t* s = str_alloc((int)n, var ? sd::VAR : sd::TMP);
    if (n) std::memcpy(s->s, p, n);
    return s;
}

// Releases a result: it must be a TMP block or a constant, never a caller's VAR block.
void release(sdata_t* r, const operands& o) {
    if (!r) abort();
    if (r->f & sd::STATIC) return;
    if (r->f != sd::TMP) abort();
    for (int i = 0; i < 4; ++i)
        if (o.var[i] && r == o.s[i]) abort();
    unsigned sum = 0;
    for (int i = 0; i < r->l; ++i) sum += (unsigned char)r->s[i];
    g_sink = (int)sum;
    str_free(&r);
}

// How many of the operands each routine takes.
const int kUsed[18] = {2, 2, 2, 2, 1, 1, 2, 2, 1, 3, 2, 3, 2, 2, 1, 1, 2, 3};

void drive(uint8_t op, operands& o, const int* pos) {
    // A VAR operand stays the harness's, a TMP one is handed over.
    sdata_t* a = o.s[0];
    sdata_t* b = o.s[1];
    sdata_t* c = o.s[2];
    switch (op % 18) {
        case 0: release(_P_oconv_(a, b), o); break;
        case 1: release(_P_iconv_(a, b), o); break;
        case 2: release(_P_fmt_(a, b), o); break;
        case 3: g_sink = _P_match_(a, b); break;
        case 4: release(_P_extract_(a, pos[0], pos[1], pos[2]), o); break;
        case 5: release(_P_extract_att_(a, pos[0]), o); break;
        case 6: release(_P_replace_(a, pos[0], pos[1], pos[2], b), o); break;
        case 7: release(_P_insert_(a, pos[0], pos[1], pos[2], b), o); break;
        case 8: release(_P_delete_(a, pos[0], pos[1], pos[2]), o); break;
        case 9: {
            int32_t p = 0;
            g_sink = _P_locate(b, a, pos[0], pos[1], pos[2], &p, c) + p;
            break;
        }
        case 10: release(_P_field_(a, b, pos[0]), o); break;
        case 11: release(_P_field_store_(a, b, c, pos[0], pos[1]), o); break;
        case 12: g_sink = _P_count_(a, b); break;
        case 13: g_sink = _P_dcount_(a, b); break;
        case 14: {
            // REMOVE walks a variable's string element by element from a column.
            if (!o.var[0]) {
                sd_release(a);
                break;
            }
            sdata_t* out = _str_null;
            int64_t col = pos[0], code = 1;
            for (int k = 0; k < 64 && code != 0; ++k) _P_remove(&out, a, &col, &code);
            if (!(out->f & sd::STATIC)) str_free(&out);
            break;
        }
        case 15: {
            // Extracting every attribute in turn, as a loop over an item does.
            sdata_t* r;
            for (int k = 1; k <= 40; ++k) {
                r = _P_extract_att_(a, k * (pos[0] & 3 ? 1 : 37));
                release(r, o);
                if (!o.var[0]) break;
            }
            break;
        }
        case 16: {
            // REPLACE on a variable in place.
            _lets(&g_var, a);
            _P_let_replace(&g_var, pos[0], pos[1], pos[2], b);
            _P_let_replace(&g_var, pos[3], pos[1], 1, _str_null);
            break;
        }
        default: {
            // A converted value converted back, as a client reads a field and writes it.
            sdata_t* r = _P_oconv_(a, b);
            if (!(r->f & sd::STATIC) && r->f != sd::TMP) abort();
            release(_P_iconv_(r, c), o);
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
    if (n < 7) return 0;
    if (!__structure[0]) build_level();
    tesk_fake::reset();
    g_gate_mode = (d[1] >> 4) & 3;
    tesk_fake::on(gate::OCONV, answer_conversion);
    tesk_fake::on(gate::ICONV, answer_conversion);
    _P_casing(d[1] & 0x40 ? 0 : 1);
    int pos[4];
    for (int i = 0; i < 4; ++i) pos[i] = position(d[3 + i]);

    // Up to four strings separated by d[2]; missing ones are empty.
    const uint8_t* p = d + 7;
    const uint8_t* end = d + n;
    static operands o;
    for (int i = 0; i < 4; ++i) {
        const uint8_t* q = i < 3 ? (const uint8_t*)std::memchr(p, d[2], (size_t)(end - p)) : nullptr;
        if (!q) q = end;
        o.var[i] = (d[1] >> i) & 1;
        o.s[i] = make(p, (size_t)(q - p), o.var[i]);
        if (o.s[i] == _str_null) o.var[i] = false;
        p = q < end ? q + 1 : end;
    }
    // Bit 7: the second operand is the first block itself (a variable, or one temporary result,
    // passed in two places).
    if (d[1] & 0x80) {
        if (o.s[1]->f == sd::TMP || o.var[1]) str_free(&o.s[1]);
        o.s[1] = o.s[0];
        o.var[1] = false;
    }
    // TMP operands the routine does not take are the harness's to release.
    for (int i = kUsed[d[0] % 18]; i < 4; ++i)
        if (!o.var[i] && o.s[i] != o.s[0]) str_free(&o.s[i]);
    keep(o);
    if (setjmp(g_level_exit) == 0) {
        drive(d[0], o, pos);
        check_kept(o);
    } else {
        // The level ended: its record is gone; build it again for the next input.
        build_level();
    }
    for (int i = 0; i < 4; ++i)
        if (o.var[i]) str_free(&o.s[i]);
    if ((g_var.f & df::STR) && g_var.p) str_free(&g_var.p);
    g_var = descr_t{};
    _P_free_str_tbl();
    return 0;
}
