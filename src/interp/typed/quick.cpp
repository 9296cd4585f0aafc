// Short forms the compiler uses for frequent statements: a variable set to the empty string, to 0
// or to 1; quick tests giving 1 or 0 (a one-character string constant, an empty string, a variable
// equal to an integer, a dimensioned array searched with wildcard subscripts); the set-up of one
// argument of the host-function call that follows; and a private copy or the release of a string
// temporary.
#include <cstring>
#include "interp/handler.h"
#include "runtime/compare.h"

#define H(name) extern "C" void name(interp_ctx_t* c)

namespace {

// Target of the constant stores by letter: local (d), through a reference (a), any (D).
template <char L>
Q4_HOT descr_t* target(interp_ctx_t* c, uint32_t w) {
    if constexpr (L == 'd') return op_d(c, w);
    else if constexpr (L == 'a') return op_a(c, w);
    else return op_D(c, w);
}

// The empty string: a string block is emptied in place and kept (a constant's is not touched); a
// select list is released first; a file or Python object is released and the empty constant taken.
template <char L>
Q4_HOT void set_null(interp_ctx_t* c) {
    descr_t* d = target<L>(c, op_w(c, 0));
    _P_release_held(d, df::FILE | df::PYOBJ);
    if ((d->f & (df::STR | df::SEL)) && d->p) {
        if (d->f & df::SEL) _P_clearselect(d, 1);
        if (d->p->f & sd::STATIC) {
            d->p = _str_null;
        } else {
            d->p->l = 0;
            d->p->r = 0;
        }
    } else {
        d->p = _str_null;
    }
    d->f = df::V_STR;
    pc_step(c, 1);
}

template <char L, int V>
Q4_HOT void set_int(interp_ctx_t* c) {
    st_int(target<L>(c, op_w(c, 0)), V);
    pc_step(c, 1);
}

// One byte equal to the constant's first byte, both read through the level's compare table.
template <char R, char S>
Q4_HOT void str_eq_1(interp_ctx_t* c) {
    uint32_t wr = op_w(c, 0);
    sdata_t* s = str_by<S>(c, op_w(c, 1));
    sdata_t* k = op_s(c, op_w(c, 2));
    bool eq = false;
    if (s->l == 1 && k->l >= 1) {
        const unsigned char* fold = _P_fold_table();
        eq = fold[(unsigned char)s->s[0]] == fold[(unsigned char)k->s[0]];
    }
    sd_release(s);
    st_int_by<R>(c, wr, eq);
    pc_step(c, 3);
}

template <char R, char S>
Q4_HOT void str_null(interp_ctx_t* c) {
    uint32_t wr = op_w(c, 0);
    sdata_t* s = str_by<S>(c, op_w(c, 1));
    bool empty = s->l == 0;
    sd_release(s);
    st_int_by<R>(c, wr, empty);
    pc_step(c, 2);
}

// A variable equal to an integer: an integer compares exactly; anything else as the run time
// compares a value with a number.
template <char R>
Q4_HOT void int_eq(interp_ctx_t* c, descr_t* d, int64_t n) {
    bool eq;
    if (d->f & df::aINT)
        eq = d->i == n;
    else if (n >= INT32_MIN && n <= INT32_MAX)
        eq = _P_int_eq1_(d, (int)n) != 0;
    else {
        descr_t k{};
        k.i = n;
        k.f = df::V_INT;
        eq = _P_eq_(d, &k) != 0;
    }
    st_int_by<R>(c, op_w(c, 0), eq);
    pc_step(c, 3);
}

// The value a host function receives for a prepared argument, by its type code.
namespace ptype {
constexpr int64_t CHAR = 0x01;
constexpr int64_t SHORT = 0x02;
constexpr int64_t UNSIGNED = 0x10;
constexpr int64_t LONG = 0x20;
constexpr int64_t POINTER = 0x40;
}  // namespace ptype

int64_t param_value(descr_t* d, int64_t code) {
    bool str = (d->f & df::STR) && d->p;
    const unsigned char* text = str ? (const unsigned char*)d->p->s : nullptr;
    if (code & ptype::POINTER) {
        if (str) return (int64_t)(uintptr_t)text;
        rd_int(d);
        return (int64_t)(uintptr_t)&d->i;
    }
    if (code & ptype::LONG) return str ? (int64_t)(uintptr_t)text : rd_int(d);
    if (code & ptype::CHAR) {
        int64_t b = str ? (d->p->l > 0 ? text[0] : 0) : (rd_int(d) & 0xFF);
        return (code & ptype::UNSIGNED) ? b : (int64_t)(int8_t)b;
    }
    if (code) {
        int64_t v = rd_int(d);
        if (!(code & ptype::SHORT)) return v;
        return (code & ptype::UNSIGNED) ? (int64_t)(uint16_t)v : (int64_t)(int16_t)v;
    }
    if (str) return (int64_t)(uintptr_t)text;
    // The variable itself is not converted: a double is truncated, anything else read from a copy.
    if (d->f & df::INT) return d->i;
    if (d->f & df::FLT) return dbl_trunc(d->r);
    descr_t copy = *d;
    return _i1_(&copy);
}

}  // namespace

H(_let_ds_null_2140) { set_null<'d'>(c); }
H(_let_ds_null_1521) { set_null<'a'>(c); }
H(_let_ds_null_1522) { set_null<'D'>(c); }
H(_let_di_0_2141) { set_int<'d', 0>(c); }
H(_let_di_0_1523) { set_int<'a', 0>(c); }
H(_let_di_0_1524) { set_int<'D', 0>(c); }
H(_let_di_1_2142) { set_int<'d', 1>(c); }
H(_let_di_1_1525) { set_int<'a', 1>(c); }
H(_let_di_1_1526) { set_int<'D', 1>(c); }

H(_is_str_eq_1_2143) { str_eq_1<'x', 'v'>(c); }
H(_is_str_eq_1_1527) { str_eq_1<'t', 'v'>(c); }
H(_is_str_eq_1_1528) { str_eq_1<'t', 'z'>(c); }
H(_is_str_eq_1_1529) { str_eq_1<'x', 'z'>(c); }
H(_is_str_eq_1_1530) { str_eq_1<'I', 'S'>(c); }
H(_is_str_null_2144) { str_null<'x', 'v'>(c); }
H(_is_str_null_1531) { str_null<'t', 'v'>(c); }
H(_is_str_null_1532) { str_null<'t', 'z'>(c); }
H(_is_str_null_1533) { str_null<'x', 'z'>(c); }
H(_is_str_null_1534) { str_null<'I', 'S'>(c); }

H(_int_eq_2096) { int_eq<'x'>(c, op_d(c, op_w(c, 1)), op_c(op_w(c, 2))); }
H(_int_eq_1438) { int_eq<'x'>(c, op_a(c, op_w(c, 1)), op_c(op_w(c, 2))); }
H(_int_eq_1439) {
    descr_t* d = op_D(c, op_w(c, 1));
    int_eq<'I'>(c, d, op_I(c, op_w(c, 2)));
}

// Array search with wildcard subscripts. A subscript that is not a wildcard must lie inside the
// array (error 17, as for an element read), and an array without elements matches nothing.
H(_wild_2095) {
    uint32_t wr = op_w(c, 0);
    int64_t op = op_I(c, op_w(c, 1)), flags = op_I(c, op_w(c, 2));
    arr_entry_t* a = op_A(c, op_w(c, 3));
    int64_t row = op_I(c, op_w(c, 4)), col = op_I(c, op_w(c, 5));
    int64_t attr = op_I(c, op_w(c, 6)), val = op_I(c, op_w(c, 7)), sub = op_I(c, op_w(c, 8));
    descr_t* v = op_D(c, op_w(c, 9));
    constexpr int64_t ALL_ROWS = 0x10, ALL_COLS = 0x08;
    if ((!(flags & ALL_ROWS) && (row < 1 || row > a->rows)) || (!(flags & ALL_COLS) && (col < 1 || col > a->cols))) {
        _P_abort(17);
        h_exit(c, 2);
        return;
    }
    int found = 0;
    if (a->elems && a->rows > 0 && a->cols > 0)
        found = _P_cmp_mat_ext_((int)op, (int)flags, a->elems, (int)row, a->rows, (int)col, a->cols, (int)attr,
                                (int)val, (int)sub, v);
    else if (op < 1 || op > 7)
        _P_err_num(901);
    st_I(c, wr, found);
    pc_step(c, 10);
}

// A private block holding the text of a shared one, with room for at least the NUL. An empty text
// gets a block of its own too: a copy of it would be the one shared empty string, which every
// variable may point at and which must never be written or flagged as a variable's.
namespace {
sdata_t* private_text(const sdata_t* s) {
    sdata_t* b = str_alloc(s->l > 0 ? s->l : 1, sd::VAR);
    if (s->l > 0) std::memcpy(b->s, s->s, size_t(s->l));
    b->l = s->l;
    return b;
}
}  // namespace

// One argument of the next host-function call. A text the function receives is NUL-terminated in
// the variable's own block: a constant's shared block is first replaced by a private copy.
H(_unix_param_2090) {
    uint32_t n = op_w(c, 0);
    descr_t* d = op_D(c, op_w(c, 1));
    int64_t code = op_I(c, op_w(c, 2));
    if ((d->f & df::STR) && d->p) {
        if (d->p->f & sd::STATIC) d->p = private_text(d->p);
        d->p->s[d->p->l] = 0;
    }
    if (n < 32) c->params[n] = *d;
    if (c->nparams < 15) c->param_slots[++c->nparams] = (int32_t)n;
    // A variable that holds a handle (a Python object, an open file, a select list) is passed by
    // address as the call's own copy of it: what the host writes there never replaces the handle.
    const bool handle = (code & ptype::POINTER) && (d->f & (df::PYOBJ | df::FILE | df::SEL)) && n < 32;
    int64_t v = handle ? (int64_t)(uintptr_t)&c->params[n].i : param_value(d, code);
    st_itemp(c, n, v);
    // The host's guard lets the call write this variable's integer field and nothing around it.
    if (n < 32) {
        const uint32_t bit = uint32_t(1) << n;
        const bool word = (code & ptype::POINTER) && !((d->f & df::STR) && d->p);
        c->param_words = word ? (c->param_words | bit) : (c->param_words & ~bit);
    }
    pc_step(c, 3);
}

// A private copy; a TMP source belongs to this instruction and is given back once copied.
Q4_HOT sdata_t* private_copy(sdata_t* s) {
    sdata_t* t = _copy_sdata(s);
    sd_release(s);
    return t;
}
H(_copy_sdata_2111) {
    uint32_t z = op_w(c, 0);
    c->stemps[z] = private_copy(op_S(c, op_w(c, 1)));
    pc_step(c, 2);
}
H(_copy_sdata_1440) {
    uint32_t w = op_w(c, 0);
    st_S(c, w, private_copy(op_S(c, op_w(c, 1))));
    pc_step(c, 2);
}
H(_free_temp_2110) {
    sd_release(op_z(c, op_w(c, 0)));
    pc_step(c, 1);
}
// A variable's string reached through the operand is the variable's: only a temporary is given back.
H(_free_temp_1441) {
    uint32_t w = op_w(c, 0);
    if (!op_is_desc(w)) sd_release(op_S(c, w));
    pc_step(c, 1);
}
