// Conventions shared by every opcode handler: operand decoding by letter, typed reads of
// descriptors with their in-place conversions, the release of a result descriptor, result stores and
// program-counter steps. A handler reads its operands first, in word order, then does its work, then
// releases and stores its result, then moves pc.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>
#include "q4/descr.h"
#include "q4/interp_ctx.h"
#include "q4/scan.h"
#include "q4/sdata.h"
#include "interp/interp.h"
#include "runtime/level.h"
#include "runtime/numbers.h"
#include "runtime/value.h"

#define Q4_HOT inline __attribute__((always_inline))

constexpr double TWO_52 = 4503599627370496.0;

// ---- operand words -------------------------------------------------------------------------

// Operand word k (0 = the first word after the opcode).
Q4_HOT uint32_t op_w(const interp_ctx_t* c, int k) { return c->pc[1 + k]; }
Q4_HOT bool op_is_desc(uint32_t w) { return (w & opw::DESC) != 0; }

// Letters by what they name.
Q4_HOT int64_t* op_x(interp_ctx_t* c, uint32_t w) { return &c->itemps[w]; }                // x
Q4_HOT int64_t op_i(interp_ctx_t* c, uint32_t w) { return c->ci_b[w]; }                    // i
Q4_HOT int64_t op_c(uint32_t w) { return (int16_t)w; }                                     // c, m
Q4_HOT int64_t op_p(uint32_t w) { return (uint16_t)w; }                                    // p
Q4_HOT int64_t* op_o(interp_ctx_t* c, uint32_t w) { return (w & opw::DESC) ? nullptr : &c->itemps[w]; }
Q4_HOT double op_r(interp_ctx_t* c, uint32_t w) { return c->cr_b[w]; }                     // r
Q4_HOT sdata_t* op_s(interp_ctx_t* c, uint32_t w) { return c->cs_b[w]; }                   // s
Q4_HOT sdata_t* op_z(interp_ctx_t* c, uint32_t w) { return c->stemps[w]; }                 // z
Q4_HOT descr_t* op_d(interp_ctx_t* c, uint32_t w) { return &c->locals_b[w]; }              // d t u v
Q4_HOT descr_t* op_a(interp_ctx_t* c, uint32_t w) { return c->refs[w]; }                   // a
Q4_HOT arr_entry_t* op_A(interp_ctx_t* c, uint32_t w) { return &c->arrays[w]; }            // A
// D: a local or COMMON descriptor, or the one a reference slot points to.
Q4_HOT descr_t* op_D(interp_ctx_t* c, uint32_t w) {
    return (w & opw::DESC) ? &c->dbase[w >> opw::SHIFT][w] : c->refs[(int16_t)w];
}
// Descriptor of a word whose top bit is set (I, R, S, B with a descriptor).
Q4_HOT descr_t* op_desc(interp_ctx_t* c, uint32_t w) { return &c->dbase[w >> opw::SHIFT][w]; }
// Branch targets.
Q4_HOT uint16_t* op_l(interp_ctx_t* c, uint32_t w) { return c->pc + (int16_t)w; }
Q4_HOT uint16_t* op_L(interp_ctx_t* c, uint32_t w) { return c->labels[w]; }
// W: the descriptor that the 32-bit operand at word k names.
Q4_HOT descr_t* op_W(interp_ctx_t* c, int k) { return _P_get_arg_W(c->pc, 1 + k, c); }

// Moves pc past an instruction of n operand words.
Q4_HOT void pc_step(interp_ctx_t* c, int nwords) { c->pc += 1 + nwords; }

// ---- reading descriptors -------------------------------------------------------------------

// A double truncated toward zero; outside the 64-bit range or NaN: -2^63.
Q4_HOT int64_t dbl_trunc(double r) {
    if (!(r > -9223372036854775808.0 && r < 9223372036854775808.0)) return INT64_MIN;
    return (int64_t)r;
}

// As an integer: INT gives i; FLT becomes INT in place; anything else through _i1_.
Q4_HOT int64_t rd_int(descr_t* d) {
    if (d->f & df::INT) return d->i;
    if (d->f & df::FLT) {
        d->i = dbl_trunc(d->r);
        d->f = (d->f | df::INT | df::aINT) & ~(df::FLT | df::aFLT | df::NCOM);
        return d->i;
    }
    return (int64_t)_i1_(d);
}

// As a real: FLT gives r; a plain INT becomes FLT in place; anything else through _r1_ with the
// scan record (which tells whether a string's text is the value).
Q4_HOT double rd_real(descr_t* d, scan_rec_t* rec, int precision) {
    if (d->f & df::FLT) return d->r;
    if ((d->f & (df::INT | df::STR)) == df::INT) {
        d->r = (double)d->i;
        d->f = (d->f | df::FLT | df::aFLT) & ~(df::INT | df::aINT | df::NCOM);
        return d->r;
    }
    return _r1_(d, rec, precision);
}

// As a string: STR gives p (borrowed); anything else through _s1_ (cached in the descriptor, or a
// TMP text of a select list, or a constant).
Q4_HOT sdata_t* rd_str(descr_t* d) {
    if (d->f & df::STR) return d->p;
    return _s1_(d);
}

// Truth value of a descriptor, as the conversions read it: aINT gives i itself, aFLT 1 when r is
// not 0 (NaN counts as not 0), anything else through _b1_.
Q4_HOT int64_t rd_truth(descr_t* d) {
    if (d->f & df::aINT) return d->i;
    if (d->f & df::aFLT) return !(d->r == 0.0);
    return (int64_t)_b1_(d);
}

// Operand letters that read a value of a class from any space.
Q4_HOT int64_t op_I(interp_ctx_t* c, uint32_t w) {
    return (w & opw::DESC) ? rd_int(op_desc(c, w)) : c->ibase[w >> opw::SHIFT][w];
}
Q4_HOT int64_t op_B(interp_ctx_t* c, uint32_t w) {
    return (w & opw::DESC) ? (rd_truth(op_desc(c, w)) != 0) : (c->ibase[w >> opw::SHIFT][w] != 0);
}
Q4_HOT sdata_t* op_S(interp_ctx_t* c, uint32_t w) {
    return (w & opw::DESC) ? rd_str(op_desc(c, w)) : c->sbase[w >> opw::SHIFT][w];
}
// R from a temporary or a constant (the descriptor case goes through rd_real with a record).
Q4_HOT double op_Rv(interp_ctx_t* c, uint32_t w) { return c->rbase[w >> opw::SHIFT][w]; }

// The text a real read from a string carries: the scanned text when it is the value.
Q4_HOT sdata_t* rec_text(const scan_rec_t& r) { return r.state == scan_state::LONG ? r.str : nullptr; }

// The double of an R operand (temporary, constant or descriptor) when only the double is wanted; a
// text that a descriptor's scan left in TMP memory is dropped.
Q4_HOT double rd_R(interp_ctx_t* c, uint32_t w) {
    if (!op_is_desc(w)) return op_Rv(c, w);
    scan_rec_t rec{};
    descr_t* d = op_desc(c, w);
    double x = rd_real(d, &rec, c->precision);
    sdata_t* t = rec_text(rec);
    if (t && t->f == sd::TMP && !((d->f & df::STR) && d->p == t)) str_free(&t);
    return x;
}

// ---- releasing and storing -----------------------------------------------------------------
// A descriptor is released before it is overwritten with d_release, copied with _P_copy_descr, and a
// string operand the handler has finished with is given back with sd_release (runtime/value.h).

Q4_HOT void st_int(descr_t* d, int64_t v) {
    d_release(d);
    d->i = v;
    d->f = df::V_INT;
}
Q4_HOT void st_real(descr_t* d, double x) {
    d_release(d);
    d->r = x;
    d->f = df::V_FLT;
}
// String store: a TMP block is taken over (flagged VAR), a VAR or STATIC block copied; a descriptor
// that already holds s goes on holding it.
void st_str_slow(descr_t* d, sdata_t* s);
// The common store inline: a new TMP result into a descriptor that holds nothing or another string
// and nothing else; the old string is freed unless STATIC, as d_release would.
Q4_HOT void st_str(descr_t* d, sdata_t* s) {
    int32_t held = d->f & df::HELD;
    if (__builtin_expect(s->f == sd::TMP && (held & ~df::STR) == 0 && !(held && d->p == s), 1)) {
        if (held && d->p) str_free(&d->p);
        s->f = sd::VAR;
        d->p = s;
        d->f = df::V_STR;
        return;
    }
    st_str_slow(d, s);
}
// Real store with an optional decimal text t (null for none), kept when keep is set.
void st_real_text(descr_t* d, double x, sdata_t* t, bool keep);

Q4_HOT void st_itemp(interp_ctx_t* c, uint32_t w, int64_t v) {
    c->itemps[w] = v;
    if (w <= 15) c->itemp_status[w] = 0;
}
// Real temporary with an optional decimal text: kept (flag -1), else a TMP text is freed.
Q4_HOT void st_rtemp(interp_ctx_t* c, uint32_t w, double x, sdata_t* t, bool keep) {
    c->rtemps[w] = x;
    if (keep && t) {
        c->rtemp_str[w] = t;
        c->rtemp_flag[w] = -1;
        return;
    }
    if (t && t->f == sd::TMP) str_free(&t);
    c->rtemp_str[w] = nullptr;
    c->rtemp_flag[w] = 0;
}

// The temporary's text is now the instruction's (it frees it or hands it to a store): the temporary
// forgets it, so that a later read does not use a freed text.
Q4_HOT void release_rtemp(interp_ctx_t* c, uint32_t w) {
    c->rtemp_str[w] = nullptr;
    c->rtemp_flag[w] = 0;
}

// Results by letter when the word may name a temporary or a descriptor.
Q4_HOT void st_I(interp_ctx_t* c, uint32_t w, int64_t v) {
    if (op_is_desc(w))
        st_int(op_desc(c, w), v);
    else
        st_itemp(c, w, v);
}
Q4_HOT void st_S(interp_ctx_t* c, uint32_t w, sdata_t* s) {
    if (op_is_desc(w))
        st_str(op_desc(c, w), s);
    else
        c->stemps[w] = s;
}
Q4_HOT void st_R(interp_ctx_t* c, uint32_t w, double x, sdata_t* t, bool keep) {
    if (op_is_desc(w))
        st_real_text(op_desc(c, w), x, t, keep);
    else
        st_rtemp(c, w, x, t, keep);
}

// An integer result by letter: integer temporary (x), local descriptor (t) or either (I).
template <char L>
Q4_HOT void st_int_by(interp_ctx_t* c, uint32_t w, int64_t v) {
    if constexpr (L == 'x') st_itemp(c, w, v);
    else if constexpr (L == 't') st_int(op_d(c, w), v);
    else st_I(c, w, v);
}

// A string source by letter: a local descriptor's string (v), a string temporary (z), any string
// (S), a string constant (s).
template <char L>
Q4_HOT sdata_t* str_by(interp_ctx_t* c, uint32_t w) {
    if constexpr (L == 'v') return rd_str(op_d(c, w));
    else if constexpr (L == 'z') return op_z(c, w);
    else if constexpr (L == 's') return op_s(c, w);
    else return op_S(c, w);
}

// A select list into a descriptor: the list block, flagged VAR unless STATIC; flag word 0x1010.
Q4_HOT void st_sel(descr_t* d, sdata_t* list) {
    d_release(d);
    if (!(list->f & sd::STATIC)) list->f |= sd::VAR;
    d->p = list;
    d->f = df::V_SEL;
}

// Prepares a descriptor that a run-time routine fills with a string through &d->p: a string keeps
// its block (extraction hint reset), anything else gets the empty string; flag word 0x404. A file,
// a select list or a Python object is released first, so that none of them is lost or left
// half-held behind the new string.
Q4_HOT sdata_t** st_str_target(descr_t* d) {
    if (d->f & (df::FILE | df::SEL | df::PYOBJ)) d_release(d);
    if ((d->f & df::STR) && d->p) {
        if (!(d->p->f & sd::STATIC)) d->p->r = 0;
    } else {
        d->p = _str_null;
    }
    d->f = df::V_STR;
    return &d->p;
}

// Whether a real result keeps its text: a text that is the value (scan state -1), or a double
// beyond 2^52 in magnitude.
Q4_HOT bool keep_text(sdata_t* t, bool is_text, double x) {
    return t && (is_text || x > TWO_52 || x < -TWO_52);
}

// A real read from a descriptor into real temporary y, its decimal text kept.
Q4_HOT void st_rtemp_of(interp_ctx_t* c, uint32_t y, descr_t* d) {
    scan_rec_t rec{};
    double x = rd_real(d, &rec, c->precision);
    sdata_t* t = rec_text(rec);
    st_rtemp(c, y, x, t, keep_text(t, t != nullptr, x));
}

// Ends the program with an exit code (1 end, 2 abort); pc stays at the opcode word.
Q4_HOT void h_exit(interp_ctx_t* c, int code) {
    c->exit = code;
    c->fast = 0;
}
