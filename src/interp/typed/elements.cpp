// Dimensioned-array elements: reads of one element into a reference, a descriptor copy, a truth
// value, an integer, a real or a string (cvtX_vect, cvtX_vect_2, cvtX_mat), stores of one element
// (letX_vect, letX_vect_2), and the whole-array assignments (MAT A = value, MAT A = MAT B, MAT A =
// dynamic array, dynamic array = MAT A).
//
// Shapes: vect addresses element k of a vector, vect_2 the first element of row k, mat element
// (r, c). Every subscript is checked against the array's current dimensions before an element is
// touched (fatal run-time error 17, also for an array that has no elements yet); subscripts are read
// with all 64 bits, so a huge subscript is never folded back into range. A whole-array assignment to
// or from an array that was never dimensioned is fatal error 42 rather than a walk through nothing.
#include "interp/handler.h"
#include "runtime/dimarray.h"

#define H(name) extern "C" void name(interp_ctx_t* c)

namespace {

constexpr int ERR_SUBSCRIPT = 17;

// A subscript by its letter: immediate, integer temporary, local variable or any integer.
template <char L>
Q4_HOT int64_t subscript(interp_ctx_t* c, uint32_t w) {
    if constexpr (L == 'c') return op_c(w);
    else if constexpr (L == 'x') return *op_x(c, w);
    else if constexpr (L == 't') return rd_int(op_d(c, w));
    else return op_I(c, w);
}

// The element a shape addresses, or null when a subscript is out of range or the array has no
// elements. row: the first element of row k (vect_2) instead of element k (vect).
Q4_HOT descr_t* find_row(arr_entry_t* a, int64_t k, bool row) {
    if (k < 1 || k > a->rows || !a->elems) return nullptr;
    return a->elems + (k - 1) * (row ? (int64_t)a->cols : 1);
}
Q4_HOT descr_t* find_mat(arr_entry_t* a, int64_t r, int64_t col) {
    if (r < 1 || r > a->rows || col < 1 || col > a->cols || !a->elems) return nullptr;
    return a->elems + (r - 1) * (int64_t)a->cols + (col - 1);
}

// Ends the program: error 17; should the abort return, nothing is touched and the program stops.
__attribute__((noinline, cold)) void bad_subscript(interp_ctx_t* c) {
    _P_abort(ERR_SUBSCRIPT);
    h_exit(c, 2);
}

// ---- reads ----------------------------------------------------------------------------------

enum cls { REF, TRUTH, INTEGER, REAL, STRING };

// Delivers element e by the class and the result letter.
template <cls K, char R>
Q4_HOT void deliver(interp_ctx_t* c, uint32_t w, descr_t* e) {
    if constexpr (K == REF) {
        if (R == 'a' || (R == 'D' && !op_is_desc(w)))
            c->refs[w] = e;
        else
            _P_copy_descr(R == 'd' ? op_d(c, w) : op_desc(c, w), e);
    } else if constexpr (K == TRUTH) {
        st_itemp(c, w, rd_truth(e));
    } else if constexpr (K == INTEGER) {
        st_itemp(c, w, rd_int(e));
    } else if constexpr (K == REAL) {
        st_rtemp_of(c, w, e);
    } else {
        c->stemps[w] = rd_str(e);
    }
}

// vect (row false) and vect_2 (row true): result, array, subscript.
template <cls K, bool ROW, char R, char S>
Q4_HOT void read_row(interp_ctx_t* c) {
    uint32_t wr = op_w(c, 0);
    int64_t k = subscript<S>(c, op_w(c, 2));
    descr_t* e = find_row(op_A(c, op_w(c, 1)), k, ROW);
    if (__builtin_expect(!e, 0)) return bad_subscript(c);
    deliver<K, R>(c, wr, e);
    pc_step(c, 3);
}

// mat: result, array, row, column.
template <cls K, char R, char S1, char S2>
Q4_HOT void read_mat(interp_ctx_t* c) {
    uint32_t wr = op_w(c, 0);
    int64_t r = subscript<S1>(c, op_w(c, 2));
    int64_t col = subscript<S2>(c, op_w(c, 3));
    descr_t* e = find_mat(op_A(c, op_w(c, 1)), r, col);
    if (__builtin_expect(!e, 0)) return bad_subscript(c);
    deliver<K, R>(c, wr, e);
    pc_step(c, 4);
}

// ---- stores ---------------------------------------------------------------------------------

// The value of a store by its letter, fetched before the subscript is checked.
struct value {
    descr_t* d;
    int64_t i;
    double r;
    sdata_t* s;
    uint32_t y;   // real temporary whose text is given back after the store, or ~0
};

template <cls K, char V>
Q4_HOT value fetch(interp_ctx_t* c, uint32_t w) {
    value v{nullptr, 0, 0, nullptr, ~0u};
    if constexpr (K == REF) v.d = V == 'd' ? op_d(c, w) : op_D(c, w);
    else if constexpr (K == INTEGER) v.i = V == 'c' ? op_c(w) : V == 'x' ? *op_x(c, w) : op_I(c, w);
    else if constexpr (K == REAL) {
        if (V == 'r') v.r = op_r(c, w);
        else if (V == 'y' || !(w & opw::SPACES)) {
            v.r = c->rtemps[w];
            v.y = w;
        } else v.r = rd_R(c, w);
    } else v.s = V == 's' ? op_s(c, w) : V == 'z' ? op_z(c, w) : op_S(c, w);
    return v;
}

// A real temporary's text is not stored with the element: it is given back and the temporary no
// longer claims it, so no later read meets a freed text.
Q4_HOT void consume_rtemp(interp_ctx_t* c, uint32_t y) {
    if (y == ~0u || c->rtemp_flag[y] != -1) return;
    sd_release(c->rtemp_str[y]);
    c->rtemp_str[y] = nullptr;
    c->rtemp_flag[y] = 0;
}

template <cls K>
Q4_HOT void put(interp_ctx_t* c, descr_t* e, const value& v) {
    if constexpr (K == REF) _P_copy_descr(e, v.d);
    else if constexpr (K == INTEGER) st_int(e, v.i);
    else if constexpr (K == REAL) {
        st_real(e, v.r);
        consume_rtemp(c, v.y);
    } else st_str(e, v.s);
}

// letX_vect (row false) and letX_vect_2 (row true): array, subscript, value.
template <cls K, bool ROW, char S, char V>
Q4_HOT void store_row(interp_ctx_t* c) {
    int64_t k = subscript<S>(c, op_w(c, 1));
    value v = fetch<K, V>(c, op_w(c, 2));
    descr_t* e = find_row(op_A(c, op_w(c, 0)), k, ROW);
    if (__builtin_expect(!e, 0)) {
        if (K == STRING) sd_release(v.s);
        return bad_subscript(c);
    }
    put<K>(c, e, v);
    pc_step(c, 3);
}

// ---- whole arrays ---------------------------------------------------------------------------

// The elements of a whole-array operand; null (after error 42) for an array never dimensioned.
Q4_HOT descr_t* all_elems(interp_ctx_t* c, arr_entry_t* a, int* count) {
    *count = a->rows * a->cols;
    if (__builtin_expect(a->elems != nullptr || *count == 0, 1)) return a->elems;
    _P_abort(DIM_ABORT);
    h_exit(c, 2);
    return nullptr;
}

}  // namespace

H(_clone_mat_2088) {
    arr_entry_t* t = op_A(c, op_w(c, 0));
    arr_entry_t* s = op_A(c, op_w(c, 1));
    int n;
    if (!all_elems(c, s, &n) && n) return;
    if (t == s) {
        pc_step(c, 2);
        return;
    }
    // Elements that live in the frame are released there; the new shape gets a block of its own.
    if (t->elems && t->elems == tesk_interp_array_home(c, (int)op_w(c, 0))) {
        for (int64_t i = 0; i < (int64_t)t->rows * t->cols; ++i) d_release(&t->elems[i]);
        t->elems = nullptr;
    }
    _P_newdim((array_entry_t*)t, s->rows, s->cols);
    _P_let_dmat_dmat(t->elems, t->rows * t->cols, s->elems, n);
    pc_step(c, 2);
}
namespace {

// MAT A = value: the value read by its class before the elements are touched, then given to every
// element by the run time.
template <char K>
Q4_HOT void mat_value(interp_ctx_t* c) {
    arr_entry_t* a = op_A(c, op_w(c, 0));
    uint32_t w = op_w(c, 1);
    int64_t i = 0;
    double r = 0;
    sdata_t* s = nullptr;
    descr_t* d = nullptr;
    if constexpr (K == 'i') i = op_I(c, w);
    else if constexpr (K == 'r') r = (w & opw::SPACES) ? rd_R(c, w) : c->rtemps[w];
    else if constexpr (K == 's' || K == 'y') s = op_S(c, w);
    else d = op_D(c, w);
    int n;
    descr_t* e = all_elems(c, a, &n);
    if (!e && n) {
        sd_release(s);
        return;
    }
    if constexpr (K == 'i') _P_let_dmati(e, n, i);
    else if constexpr (K == 'r') _P_let_dmatr(e, n, r);
    else if constexpr (K == 's') _P_let_dmats(e, n, s);
    else if constexpr (K == 'y') _P_let_dmat_dyn(e, n, s);
    else _P_let_dmatd(e, n, d);
    pc_step(c, 2);
}

}  // namespace

H(_let_dmat_i_2080) { mat_value<'i'>(c); }
H(_let_dmat_r_2081) { mat_value<'r'>(c); }
H(_let_dmat_s_2082) { mat_value<'s'>(c); }
H(_let_dmat_d_2083) { mat_value<'d'>(c); }
// MAT A = dynamic array: one attribute per element.
H(_let_dmat_dyn_2086) { mat_value<'y'>(c); }
H(_let_dyn_dmat_2085) {
    descr_t* d = op_D(c, op_w(c, 0));
    int n;
    descr_t* e = all_elems(c, op_A(c, op_w(c, 1)), &n);
    if (!e && n) return;
    _P_let_dyn_dmat(st_str_target(d), e, n);
    pc_step(c, 2);
}

// ---- the element handlers, one line per slot (letters as the slot table gives them) --------------
H(_cvta_vect_1442) { read_row<REF, false, 'a', 't'>(c); }
H(_cvta_vect_1443) { read_row<REF, false, 'd', 'x'>(c); }
H(_cvta_vect_1444) { read_row<REF, false, 'd', 't'>(c); }
H(_cvta_vect_1445) { read_row<REF, false, 'd', 'I'>(c); }
H(_cvta_vect_1446) { read_row<REF, false, 'D', 'I'>(c); }
H(_cvta_vect_2_1447) { read_row<REF, true, 'a', 'x'>(c); }
H(_cvta_vect_2_1448) { read_row<REF, true, 'a', 't'>(c); }
H(_cvta_vect_2_1449) { read_row<REF, true, 'd', 'x'>(c); }
H(_cvta_vect_2_1450) { read_row<REF, true, 'd', 't'>(c); }
H(_cvta_vect_2_1451) { read_row<REF, true, 'd', 'I'>(c); }
H(_cvta_vect_2_1452) { read_row<REF, true, 'D', 'I'>(c); }
H(_cvtb_vect_1453) { read_row<TRUTH, false, 'x', 't'>(c); }
H(_cvtb_vect_1454) { read_row<TRUTH, false, 'x', 'I'>(c); }
H(_cvtb_vect_2_1455) { read_row<TRUTH, true, 'x', 'x'>(c); }
H(_cvtb_vect_2_1456) { read_row<TRUTH, true, 'x', 't'>(c); }
H(_cvtb_vect_2_1457) { read_row<TRUTH, true, 'x', 'I'>(c); }
H(_cvti_vect_1458) { read_row<INTEGER, false, 'x', 't'>(c); }
H(_cvti_vect_1459) { read_row<INTEGER, false, 'x', 'I'>(c); }
H(_cvti_vect_2_1460) { read_row<INTEGER, true, 'x', 'x'>(c); }
H(_cvti_vect_2_1461) { read_row<INTEGER, true, 'x', 't'>(c); }
H(_cvti_vect_2_1462) { read_row<INTEGER, true, 'x', 'I'>(c); }
H(_cvtr_vect_1463) { read_row<REAL, false, 'y', 't'>(c); }
H(_cvtr_vect_1464) { read_row<REAL, false, 'y', 'I'>(c); }
H(_cvtr_vect_2_1465) { read_row<REAL, true, 'y', 'x'>(c); }
H(_cvtr_vect_2_1466) { read_row<REAL, true, 'y', 't'>(c); }
H(_cvtr_vect_2_1467) { read_row<REAL, true, 'y', 'I'>(c); }
H(_cvts_vect_1468) { read_row<STRING, false, 'z', 't'>(c); }
H(_cvts_vect_1469) { read_row<STRING, false, 'z', 'I'>(c); }
H(_cvts_vect_2_1470) { read_row<STRING, true, 'z', 'x'>(c); }
H(_cvts_vect_2_1471) { read_row<STRING, true, 'z', 't'>(c); }
H(_cvts_vect_2_1472) { read_row<STRING, true, 'z', 'I'>(c); }
H(_cvta_mat_1473) { read_mat<REF, 'a', 'x', 'c'>(c); }
H(_cvta_mat_1474) { read_mat<REF, 'a', 'x', 'x'>(c); }
H(_cvta_mat_1475) { read_mat<REF, 'a', 't', 't'>(c); }
H(_cvta_mat_1476) { read_mat<REF, 'a', 'I', 'I'>(c); }
H(_cvta_mat_1477) { read_mat<REF, 'd', 'I', 'I'>(c); }
H(_cvta_mat_1478) { read_mat<REF, 'D', 'I', 'I'>(c); }
H(_cvtb_mat_1479) { read_mat<TRUTH, 'x', 'x', 'c'>(c); }
H(_cvtb_mat_1480) { read_mat<TRUTH, 'x', 'x', 'x'>(c); }
H(_cvtb_mat_1481) { read_mat<TRUTH, 'x', 't', 't'>(c); }
H(_cvtb_mat_1482) { read_mat<TRUTH, 'x', 'I', 'I'>(c); }
H(_cvti_mat_1483) { read_mat<INTEGER, 'x', 'x', 'c'>(c); }
H(_cvti_mat_1484) { read_mat<INTEGER, 'x', 'x', 'x'>(c); }
H(_cvti_mat_1485) { read_mat<INTEGER, 'x', 't', 't'>(c); }
H(_cvti_mat_1486) { read_mat<INTEGER, 'x', 'I', 'I'>(c); }
H(_cvtr_mat_1487) { read_mat<REAL, 'y', 'x', 'c'>(c); }
H(_cvtr_mat_1488) { read_mat<REAL, 'y', 'x', 'x'>(c); }
H(_cvtr_mat_1489) { read_mat<REAL, 'y', 't', 't'>(c); }
H(_cvtr_mat_1490) { read_mat<REAL, 'y', 'I', 'I'>(c); }
H(_cvts_mat_1491) { read_mat<STRING, 'z', 'x', 'c'>(c); }
H(_cvts_mat_1492) { read_mat<STRING, 'z', 'x', 'x'>(c); }
H(_cvts_mat_1493) { read_mat<STRING, 'z', 't', 't'>(c); }
H(_cvts_mat_1494) { read_mat<STRING, 'z', 'I', 'I'>(c); }
H(_letd_vect_1495) { store_row<REF, false, 'x', 'd'>(c); }
H(_letd_vect_1496) { store_row<REF, false, 'I', 'D'>(c); }
H(_letd_vect_2_1497) { store_row<REF, true, 't', 'd'>(c); }
H(_letd_vect_2_1498) { store_row<REF, true, 'x', 'd'>(c); }
H(_letd_vect_2_1499) { store_row<REF, true, 'I', 'D'>(c); }
H(_leti_vect_1500) { store_row<INTEGER, false, 'x', 'c'>(c); }
H(_leti_vect_1501) { store_row<INTEGER, false, 'I', 'x'>(c); }
H(_leti_vect_1502) { store_row<INTEGER, false, 'I', 'I'>(c); }
H(_leti_vect_2_1503) { store_row<INTEGER, true, 't', 'c'>(c); }
H(_leti_vect_2_1504) { store_row<INTEGER, true, 'x', 'c'>(c); }
H(_leti_vect_2_1505) { store_row<INTEGER, true, 'I', 'x'>(c); }
H(_leti_vect_2_1506) { store_row<INTEGER, true, 'I', 'I'>(c); }
H(_letr_vect_1507) { store_row<REAL, false, 'x', 'r'>(c); }
H(_letr_vect_1508) { store_row<REAL, false, 'I', 'y'>(c); }
H(_letr_vect_1509) { store_row<REAL, false, 'I', 'R'>(c); }
H(_letr_vect_2_1510) { store_row<REAL, true, 't', 'r'>(c); }
H(_letr_vect_2_1511) { store_row<REAL, true, 'x', 'r'>(c); }
H(_letr_vect_2_1512) { store_row<REAL, true, 'I', 'y'>(c); }
H(_letr_vect_2_1513) { store_row<REAL, true, 'I', 'R'>(c); }
H(_lets_vect_1514) { store_row<STRING, false, 'x', 's'>(c); }
H(_lets_vect_1515) { store_row<STRING, false, 'I', 'z'>(c); }
H(_lets_vect_1516) { store_row<STRING, false, 'I', 'S'>(c); }
H(_lets_vect_2_1517) { store_row<STRING, true, 't', 's'>(c); }
H(_lets_vect_2_1518) { store_row<STRING, true, 'x', 's'>(c); }
H(_lets_vect_2_1519) { store_row<STRING, true, 'I', 'z'>(c); }
H(_lets_vect_2_1520) { store_row<STRING, true, 'I', 'S'>(c); }
H(_cvta_vect_2115) { read_row<REF, false, 'a', 'x'>(c); }
H(_cvta_vect_2_2116) { read_row<REF, true, 'a', 'c'>(c); }
H(_cvtb_vect_2117) { read_row<TRUTH, false, 'x', 'x'>(c); }
H(_cvtb_vect_2_2118) { read_row<TRUTH, true, 'x', 'c'>(c); }
H(_cvti_vect_2119) { read_row<INTEGER, false, 'x', 'x'>(c); }
H(_cvti_vect_2_2120) { read_row<INTEGER, true, 'x', 'c'>(c); }
H(_cvtr_vect_2121) { read_row<REAL, false, 'y', 'x'>(c); }
H(_cvtr_vect_2_2122) { read_row<REAL, true, 'y', 'c'>(c); }
H(_cvts_vect_2123) { read_row<STRING, false, 'z', 'x'>(c); }
H(_cvts_vect_2_2124) { read_row<STRING, true, 'z', 'c'>(c); }
H(_cvta_mat_2125) { read_mat<REF, 'a', 'c', 'x'>(c); }
H(_cvtb_mat_2126) { read_mat<TRUTH, 'x', 'c', 'x'>(c); }
H(_cvti_mat_2127) { read_mat<INTEGER, 'x', 'c', 'x'>(c); }
H(_cvtr_mat_2128) { read_mat<REAL, 'y', 'c', 'x'>(c); }
H(_cvts_mat_2129) { read_mat<STRING, 'z', 'c', 'x'>(c); }
H(_letd_vect_2130) { store_row<REF, false, 't', 'd'>(c); }
H(_letd_vect_2_2131) { store_row<REF, true, 'c', 'd'>(c); }
H(_leti_vect_2132) { store_row<INTEGER, false, 't', 'c'>(c); }
H(_leti_vect_2_2133) { store_row<INTEGER, true, 'c', 'c'>(c); }
H(_letr_vect_2134) { store_row<REAL, false, 't', 'r'>(c); }
H(_letr_vect_2_2135) { store_row<REAL, true, 'c', 'r'>(c); }
H(_lets_vect_2136) { store_row<STRING, false, 't', 's'>(c); }
H(_lets_vect_2_2137) { store_row<STRING, true, 'c', 's'>(c); }
