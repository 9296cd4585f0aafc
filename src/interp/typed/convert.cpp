// Conversions between value classes (cvt_XY): a source of one class read by its operand letter,
// converted, and stored by the result letter. Operands: the result first, then the source; in the W
// forms the 32-bit operand is the source.
#include "interp/handler.h"

// Turns one operand into another value class for the interpreter and moves past the instruction.
// Each handler decodes its operand words, fetches the source through an accessor picked by operand
// kind, converts it and stores the result, then calls pc_step with the number of words consumed: 2
// normally, 3 when a W operand takes two of them. The state shared between instructions is the
// context's temporaries: itemps, rtemps with their optional text, stemps and refs. Integer
// temporaries 1 to 15 may also stand for a richer value held in params, which the status helpers
// pick up.
#define H(name) extern "C" void name(interp_ctx_t* c)

namespace {


// A string scanned into a real result (temporary or descriptor), its decimal text kept.
inline void str_to_R(interp_ctx_t* c, uint32_t w, sdata_t* s) {
    // The record starts zeroed and receives what the scan finds besides the number. The text is
    // drawn from it afterwards, so the scan has to come first; keep_text then decides from the
    // text and the number whether the result is flagged as carrying text.
    scan_rec_t rec{};
    double x = _sr_(s, &rec, 255, c->precision);
    sdata_t* t = rec_text(rec);
    st_R(c, w, x, t, keep_text(t, t != nullptr, x));
}


// Truth of a string is numeric, not a test for emptiness: a text scanning to 0 gives 0, one
// scanning to 5 gives 1. No record is passed because the decimal text is not needed here.
inline int64_t str_truth(sdata_t* s) { return _sr_(s, nullptr, 255, 9) != 0.0; }

// Integer temporary n standing for a whole host-function result: its params entry, status cleared.
inline descr_t* status_entry(interp_ctx_t* c, uint32_t n) {
    // The range test comes before the lookup, so a larger temporary number never indexes
    // itemp_status. Clearing the mark makes the entry good for one read: a second conversion of
    // the same temporary sees the plain integer. For n = 3 the entry is params[19].
    if (n >= 1 && n <= 15 && c->itemp_status[n]) {
        c->itemp_status[n] = 0;
        return &c->params[16 + n];
    }
    return nullptr;
}

// cvt_ir from an integer temporary that may stand for a whole result.
inline void ir_from_x(interp_ctx_t* c, uint32_t res, uint32_t n) {
    descr_t* e = status_entry(c, n);
    if (e && (e->f & df::STR)) {
        str_to_R(c, res, e->p);
        return;
    }
    // An entry that is neither string nor float falls back to the integer temporary, though its
    // status is already cleared. Integers beyond 2^53 in magnitude may be rounded by the cast.
    double x = (e && (e->f & df::FLT)) ? e->r : (double)c->itemps[n];
    st_R(c, res, x, nullptr, false);
}

}  // namespace

// ---- reference, descriptor and W sources ----------------------------------------------------------

H(_cvt_ab_2091) { st_itemp(c, op_w(c, 0), rd_truth(op_a(c, op_w(c, 1)))); pc_step(c, 2); }
H(_cvt_ai_2049) { st_itemp(c, op_w(c, 0), rd_int(op_a(c, op_w(c, 1)))); pc_step(c, 2); }
H(_cvt_ar_2050) { st_rtemp_of(c, op_w(c, 0), op_a(c, op_w(c, 1))); pc_step(c, 2); }
H(_cvt_as_2051) { c->stemps[op_w(c, 0)] = rd_str(op_a(c, op_w(c, 1))); pc_step(c, 2); }
H(_cvt_db_2092) { st_itemp(c, op_w(c, 0), rd_truth(op_D(c, op_w(c, 1)))); pc_step(c, 2); }
H(_cvt_di_2053) { st_itemp(c, op_w(c, 0), rd_int(op_D(c, op_w(c, 1)))); pc_step(c, 2); }
H(_cvt_dr_2054) { st_rtemp_of(c, op_w(c, 0), op_D(c, op_w(c, 1))); pc_step(c, 2); }
H(_cvt_ds_2055) { c->stemps[op_w(c, 0)] = rd_str(op_D(c, op_w(c, 1))); pc_step(c, 2); }

H(_cvt_db_l_2154) { st_itemp(c, op_w(c, 0), rd_truth(op_W(c, 1))); pc_step(c, 3); }
// In the lx forms the W operand fills words 0 and 1 and the result letter sits in word 2; in the l
// forms the result is word 0 and W starts at word 1. Either way three words are consumed.
H(_cvt_db_lx_2155) { descr_t* d = op_W(c, 0); st_itemp(c, op_w(c, 2), rd_truth(d)); pc_step(c, 3); }
H(_cvt_di_l_2152) { st_itemp(c, op_w(c, 0), rd_int(op_W(c, 1))); pc_step(c, 3); }
H(_cvt_di_lx_2153) { descr_t* d = op_W(c, 0); st_itemp(c, op_w(c, 2), rd_int(d)); pc_step(c, 3); }
H(_cvt_dr_l_2156) { st_rtemp_of(c, op_w(c, 0), op_W(c, 1)); pc_step(c, 3); }
H(_cvt_dr_lx_2157) { descr_t* d = op_W(c, 0); st_rtemp_of(c, op_w(c, 2), d); pc_step(c, 3); }
H(_cvt_ds_l_2158) { c->stemps[op_w(c, 0)] = rd_str(op_W(c, 1)); pc_step(c, 3); }
H(_cvt_ds_lx_2159) { descr_t* d = op_W(c, 0); c->stemps[op_w(c, 2)] = rd_str(d); pc_step(c, 3); }

// cvt_da_l: a reference to the descriptor that W names, or a copy of it.
H(_cvt_da_l_2150) { c->refs[op_w(c, 0)] = op_W(c, 1); pc_step(c, 3); }
H(_cvt_da_l_1535) { _P_copy_descr(op_d(c, op_w(c, 0)), op_W(c, 1)); pc_step(c, 3); }
H(_cvt_da_l_1536) {
    uint32_t w = op_w(c, 0);
    descr_t* s = op_W(c, 1);
    // The result operand decides at run time: one that names a descriptor receives a copy, while
    // any other is taken as a reference index and made to point at the source.
    if (op_is_desc(w))
        _P_copy_descr(op_desc(c, w), s);
    else
        c->refs[w] = s;
    pc_step(c, 3);
}
H(_cvt_da_lx_2151) { descr_t* s = op_W(c, 0); c->refs[op_w(c, 2)] = s; pc_step(c, 3); }
H(_cvt_da_lx_1537) { descr_t* s = op_W(c, 0); _P_copy_descr(op_d(c, op_w(c, 2)), s); pc_step(c, 3); }
H(_cvt_da_lx_1538) {
    descr_t* s = op_W(c, 0);
    uint32_t w = op_w(c, 2);
    if (op_is_desc(w))
        _P_copy_descr(op_desc(c, w), s);
    else
        c->refs[w] = s;
    pc_step(c, 3);
}

// ---- integer sources ----------------------------------------------------------------------------

H(_cvt_id_2057) { st_int(op_d(c, op_w(c, 0)), op_c(op_w(c, 1))); pc_step(c, 2); }
H(_cvt_id_1390) { st_int(op_d(c, op_w(c, 0)), op_i(c, op_w(c, 1))); pc_step(c, 2); }
H(_cvt_id_1391) {
    descr_t* d = op_d(c, op_w(c, 0));
    uint32_t n = op_w(c, 1);
    descr_t* e = status_entry(c, n);
    // The whole entry is copied whatever its type, so a string or float result reaches the
    // variable without passing through an integer.
    if (e)
        _P_copy_descr(d, e);
    else
        st_int(d, c->itemps[n]);
    pc_step(c, 2);
}

H(_cvt_ir_2058) { ir_from_x(c, op_w(c, 0), op_w(c, 1)); pc_step(c, 2); }
H(_cvt_ir_1392) { st_rtemp(c, op_w(c, 0), (double)op_i(c, op_w(c, 1)), nullptr, false); pc_step(c, 2); }
H(_cvt_ir_1393) {
    uint32_t r = op_w(c, 0), s = op_w(c, 1);
    // With no SPACES bits the word is a plain temporary number, the one kind that can have a
    // status entry. Other operands go through op_I and are simply widened to double.
    if (!(s & opw::SPACES))
        ir_from_x(c, r, s);
    else
        st_R(c, r, (double)op_I(c, s), nullptr, false);
    pc_step(c, 2);
}

H(_cvt_is_2059) {
    uint32_t z = op_w(c, 0), n = op_w(c, 1);
    descr_t* e = status_entry(c, n);
    sdata_t* s;
    // A string result is handed on as it is, and a float is formatted from its real value, so its
    // fraction is not lost through the integer temporary. Without a usable entry the integer
    // itself is formatted.
    if (e && (e->f & df::STR))
        s = e->p;
    else if (e && (e->f & df::FLT))
        s = _rs_(e->r);
    else
        s = _is_(c->itemps[n]);
    c->stemps[z] = s;
    pc_step(c, 2);
}
H(_cvt_is_1394) { c->stemps[op_w(c, 0)] = _is_(op_i(c, op_w(c, 1))); pc_step(c, 2); }
H(_cvt_is_1395) {
    uint32_t r = op_w(c, 0);
    int64_t v = op_I(c, op_w(c, 1));
    st_S(c, r, _is_(v));
    pc_step(c, 2);
}

// ---- real sources -------------------------------------------------------------------------------

H(_cvt_rb_2093) { st_itemp(c, op_w(c, 0), !(c->rtemps[op_w(c, 1)] == 0.0)); pc_step(c, 2); }
H(_cvt_rb_1396) { st_itemp(c, op_w(c, 0), !(op_r(c, op_w(c, 1)) == 0.0)); pc_step(c, 2); }
H(_cvt_rb_1397) {
    uint32_t r = op_w(c, 0);
    double x = rd_R(c, op_w(c, 1));
    st_I(c, r, !(x == 0.0));
    pc_step(c, 2);
}

H(_cvt_rd_2061) {
    uint32_t y = op_w(c, 1);
    // A flag of -1 means rtemp_str holds text belonging to this real. Otherwise that slot is not
    // consulted and null is passed, so a stale pointer there cannot reach the variable.
    bool text = c->rtemp_flag[y] == -1;
    st_real_text(op_d(c, op_w(c, 0)), c->rtemps[y], text ? c->rtemp_str[y] : nullptr, text);
    pc_step(c, 2);
}
H(_cvt_rd_1398) { st_real(op_d(c, op_w(c, 0)), op_r(c, op_w(c, 1))); pc_step(c, 2); }

H(_cvt_ri_2062) { st_itemp(c, op_w(c, 0), dbl_trunc(c->rtemps[op_w(c, 1)])); pc_step(c, 2); }
H(_cvt_ri_1399) { st_itemp(c, op_w(c, 0), dbl_trunc(op_r(c, op_w(c, 1)))); pc_step(c, 2); }
H(_cvt_ri_1400) {
    uint32_t r = op_w(c, 0);
    double x = rd_R(c, op_w(c, 1));
    st_I(c, r, dbl_trunc(x));
    pc_step(c, 2);
}

H(_cvt_rs_2063) { c->stemps[op_w(c, 0)] = _rs_(c->rtemps[op_w(c, 1)]); pc_step(c, 2); }
H(_cvt_rs_1401) { c->stemps[op_w(c, 0)] = _rs_(op_r(c, op_w(c, 1))); pc_step(c, 2); }
H(_cvt_rs_1402) {
    uint32_t r = op_w(c, 0);
    double x = rd_R(c, op_w(c, 1));
    st_S(c, r, _rs_(x));
    pc_step(c, 2);
}

// ---- string sources -----------------------------------------------------------------------------

H(_cvt_sb_2094) { st_itemp(c, op_w(c, 0), str_truth(op_z(c, op_w(c, 1)))); pc_step(c, 2); }
H(_cvt_sb_1403) {
    uint32_t r = op_w(c, 0);
    st_I(c, r, str_truth(op_s(c, op_w(c, 1))));
    pc_step(c, 2);
}
H(_cvt_sb_1404) {
    uint32_t r = op_w(c, 0);
    sdata_t* s = op_S(c, op_w(c, 1));
    st_I(c, r, str_truth(s));
    pc_step(c, 2);
}

H(_cvt_sd_2065) { st_str(op_d(c, op_w(c, 0)), op_z(c, op_w(c, 1))); pc_step(c, 2); }
H(_cvt_sd_1405) { st_str(op_d(c, op_w(c, 0)), op_s(c, op_w(c, 1))); pc_step(c, 2); }

H(_cvt_si_2066) { st_itemp(c, op_w(c, 0), _si_(op_z(c, op_w(c, 1)))); pc_step(c, 2); }
H(_cvt_si_1406) { st_itemp(c, op_w(c, 0), _si_(op_s(c, op_w(c, 1)))); pc_step(c, 2); }
H(_cvt_si_1407) {
    uint32_t r = op_w(c, 0);
    sdata_t* s = op_S(c, op_w(c, 1));
    st_I(c, r, _si_(s));
    pc_step(c, 2);
}

// Goes through str_to_R rather than a bare scan, so the decimal text can travel with the number.
H(_cvt_sr_2067) { str_to_R(c, op_w(c, 0), op_z(c, op_w(c, 1))); pc_step(c, 2); }
H(_cvt_sr_1408) { str_to_R(c, op_w(c, 0), op_s(c, op_w(c, 1))); pc_step(c, 2); }
H(_cvt_sr_1409) {
    uint32_t r = op_w(c, 0);
    sdata_t* s = op_S(c, op_w(c, 1));
    str_to_R(c, r, s);
    pc_step(c, 2);
}
