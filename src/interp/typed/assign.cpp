// Assignments to a scalar variable (let_dd, let_di, let_dr, let_ds and their W forms) and the
// in-place increments inc_i and inc_r. The target comes first, the value second, except in the W
// forms, where W is always the target (after the value in the _l forms, before it in the _lx forms).
#include <cstdlib>
#include "interp/hot.h"
#include "runtime/elemarith.h"
#include "runtime/longnum.h"

// Handlers that write a value into a variable's descriptor. The let handlers decode their operand
// words, resolve target and value and store with one call, while the real increments go through
// inc_real, which chooses between adding doubles and adding on the digit text of a number.
// Operands are numbered by word, not by position: a W fills two words, so forms with W step the
// program counter by 3 and the others by 2. The inc_i handlers don't step it here; they pass the
// context to inc_int and do nothing after it.
#define H(name) extern "C" void name(interp_ctx_t* c)

namespace {

// let_dr from a real temporary: its decimal text goes with it.
inline void real_from_y(interp_ctx_t* c, descr_t* d, uint32_t y) {
    // Only a flag of -1 says that rtemp_str[y] belongs to the current value; with any other flag
    // the slot is not read and a null text is passed.
    bool text = c->rtemp_flag[y] == -1;
    st_real_text(d, c->rtemps[y], text ? c->rtemp_str[y] : nullptr, text);
}

// The first number of a text of several numbers plus a step, the rest of the text kept.
sdata_t* list_add(scan_rec_t* rec, sdata_t* text, int precision, double step) {
    // _P_addar_ works from the record, so the text is filled in when the scan left none there.
    if (!rec->str) rec->str = text;
    sdata_t* out = nullptr;
    _P_addar_(&out, rec, precision, step);
    // A null result becomes _str_null, so the caller can store what it gets without a test.
    return out ? out : _str_null;
}

// Result of _P_addsr_: a double, or a new digit text.
inline void store_sum(descr_t* d, int r, double res, sdata_t* out) {
    // The double is taken when r is 0 or no text came back. A temporary text returned along with
    // it would have no owner, so it is freed here; in the other branch the text goes into the
    // descriptor.
    if (r == 0 || !out) {
        st_real(d, res);
        if (out && out->f == sd::TMP) str_free(&out);
    } else {
        st_str(d, out);
    }
}

// Adds a to the number in d, in place. A target scanned from text keeps its form: a LONG one is
// added through _P_addsr_, a list through list_add. A target already held as a number uses
// inc_text if that scans as LONG. Whatever is left is a plain sum of doubles.
void inc_real(interp_ctx_t* c, descr_t* d, double a, sdata_t* inc_text) {
    int p = c->precision;
    // True when d holds no ready number: FLT rules it out, and so does INT without STR. INT and
    // STR together still count as scanned, since the masked flags then differ from INT.
    bool scanned = !(d->f & df::FLT) && (d->f & (df::INT | df::STR)) != df::INT;
    scan_rec_t trec{};
    double b = rd_real(d, &trec, p);
    // Only a LONG scan yields a text to look after, so the list branch below has nothing to drop.
    sdata_t* ttext = trec.state == scan_state::LONG ? trec.str : nullptr;
    auto drop_ttext = [&]() {
        // The scan's text may be the very one d holds, and that one must survive; only a separate
        // temporary is freed.
        if (ttext && ttext->f == sd::TMP && !((d->f & df::STR) && d->p == ttext)) str_free(&ttext);
    };
    if (scanned && trec.state == scan_state::LONG && ttext) {
        sdata_t* out = nullptr;
        double res = 0;
        int r = _P_addsr_(&out, &trec, &res, 0, p, a);
        // Must come before store_sum: the test compares with d->p, which the store may replace.
        drop_ttext();
        store_sum(d, r, res, out);
        return;
    }
    // STR is required because d->p is handed over as the text of the list.
    if (scanned && trec.state == scan_state::LIST && (d->f & df::STR)) {
        sdata_t* out = list_add(&trec, d->p, p, a);
        st_str(d, out);
        return;
    }
    drop_ttext();
    // The roles swap here: the increment's digit text is the long operand and the target's value b
    // is the step, which gives the same sum. inc_text is not consulted for a scanned target.
    if (!scanned && inc_text) {
        scan_rec_t irec{};
        _sr_(inc_text, &irec, 255, p);
        if (irec.state == scan_state::LONG && irec.str) {
            sdata_t* out = nullptr;
            double res = 0;
            int r = _P_addsr_(&out, &irec, &res, 0, p, b);
            // The scan may have put a text of its own in the record. It is freed only after the
            // addition has read it, and never when it is inc_text itself, which belongs to the
            // caller.
            if (irec.str != inc_text && irec.str->f == sd::TMP) str_free(&irec.str);
            store_sum(d, r, res, out);
            return;
        }
    }
    // For example, an integer target of 5 with a = 0.25 and no increment text is not scanned,
    // skips both text branches and becomes the real 5.25.
    st_real(d, b + a);
}

// Passes the temporary's text only under the flag -1, as real_from_y does, so that inc_real never
// scans a text left from another value.
inline void inc_real_y(interp_ctx_t* c, descr_t* d, uint32_t y) {
    inc_real(c, d, c->rtemps[y], c->rtemp_flag[y] == -1 ? c->rtemp_str[y] : nullptr);
}

}  // namespace

// ---- let_dd -------------------------------------------------------------------------------------
H(_let_dd_2077) { _P_copy_descr(op_d(c, op_w(c, 0)), op_d(c, op_w(c, 1))); pc_step(c, 2); }
H(_let_dd_1410) { _P_copy_descr(op_d(c, op_w(c, 0)), op_a(c, op_w(c, 1))); pc_step(c, 2); }
H(_let_dd_1411) { _P_copy_descr(op_a(c, op_w(c, 0)), op_d(c, op_w(c, 1))); pc_step(c, 2); }
H(_let_dd_1412) { _P_copy_descr(op_a(c, op_w(c, 0)), op_a(c, op_w(c, 1))); pc_step(c, 2); }
H(_let_dd_1413) { _P_copy_descr(op_D(c, op_w(c, 0)), op_D(c, op_w(c, 1))); pc_step(c, 2); }
// The value is word 0 and W fills words 1 and 2. The source is resolved before op_W is called.
H(_let_dd_l_2160) { descr_t* s = op_D(c, op_w(c, 0)); _P_copy_descr(op_W(c, 1), s); pc_step(c, 3); }
// Here W fills words 0 and 1, so the value is word 2, not word 1.
H(_let_dd_lx_2161) { descr_t* t = op_W(c, 0); _P_copy_descr(t, op_D(c, op_w(c, 2))); pc_step(c, 3); }

// ---- let_di -------------------------------------------------------------------------------------
H(_let_di_2074) { st_int(op_d(c, op_w(c, 0)), op_c(op_w(c, 1))); pc_step(c, 2); }
H(_let_di_1414) { st_int(op_d(c, op_w(c, 0)), *op_x(c, op_w(c, 1))); pc_step(c, 2); }
H(_let_di_1415) { st_int(op_d(c, op_w(c, 0)), op_i(c, op_w(c, 1))); pc_step(c, 2); }
// op_c gets the operand word alone, without the context: the number comes from the instruction
// itself, not from a variable or temporary.
H(_let_di_1416) { st_int(op_a(c, op_w(c, 0)), op_c(op_w(c, 1))); pc_step(c, 2); }
H(_let_di_1417) { st_int(op_a(c, op_w(c, 0)), *op_x(c, op_w(c, 1))); pc_step(c, 2); }
H(_let_di_1418) { st_int(op_a(c, op_w(c, 0)), op_i(c, op_w(c, 1))); pc_step(c, 2); }
H(_let_di_1419) { st_int(op_D(c, op_w(c, 0)), *op_x(c, op_w(c, 1))); pc_step(c, 2); }
H(_let_di_1420) { st_int(op_D(c, op_w(c, 0)), op_i(c, op_w(c, 1))); pc_step(c, 2); }
// The integer is copied out before op_W resolves the target, so resolving it can't change the
// value stored.
H(_let_di_l_2162) { int64_t v = op_i(c, op_w(c, 0)); st_int(op_W(c, 1), v); pc_step(c, 3); }
H(_let_di_l_1539) { int64_t v = *op_x(c, op_w(c, 0)); st_int(op_W(c, 1), v); pc_step(c, 3); }
H(_let_di_lx_2163) { descr_t* t = op_W(c, 0); st_int(t, op_i(c, op_w(c, 2))); pc_step(c, 3); }
H(_let_di_lx_1540) { descr_t* t = op_W(c, 0); st_int(t, *op_x(c, op_w(c, 2))); pc_step(c, 3); }

// ---- let_dr -------------------------------------------------------------------------------------
H(_let_dr_2075) { real_from_y(c, op_d(c, op_w(c, 0)), op_w(c, 1)); pc_step(c, 2); }
// op_r delivers a bare double, so no decimal text is passed on, unlike the forms that go through
// real_from_y.
H(_let_dr_1421) { st_real(op_d(c, op_w(c, 0)), op_r(c, op_w(c, 1))); pc_step(c, 2); }
H(_let_dr_1422) { real_from_y(c, op_a(c, op_w(c, 0)), op_w(c, 1)); pc_step(c, 2); }
H(_let_dr_1423) { st_real(op_a(c, op_w(c, 0)), op_r(c, op_w(c, 1))); pc_step(c, 2); }
H(_let_dr_1424) { real_from_y(c, op_D(c, op_w(c, 0)), op_w(c, 1)); pc_step(c, 2); }
H(_let_dr_1425) { st_real(op_D(c, op_w(c, 0)), op_r(c, op_w(c, 1))); pc_step(c, 2); }
H(_let_dr_l_2164) { double x = op_r(c, op_w(c, 0)); st_real(op_W(c, 1), x); pc_step(c, 3); }
H(_let_dr_l_1541) { double x = c->rtemps[op_w(c, 0)]; st_real(op_W(c, 1), x); pc_step(c, 3); }
H(_let_dr_lx_2165) { descr_t* t = op_W(c, 0); st_real(t, op_r(c, op_w(c, 2))); pc_step(c, 3); }
H(_let_dr_lx_1542) { descr_t* t = op_W(c, 0); st_real(t, c->rtemps[op_w(c, 2)]); pc_step(c, 3); }

// ---- let_ds -------------------------------------------------------------------------------------
H(_let_ds_2076) { st_str(op_d(c, op_w(c, 0)), op_z(c, op_w(c, 1))); pc_step(c, 2); }
H(_let_ds_1426) { st_str(op_d(c, op_w(c, 0)), op_s(c, op_w(c, 1))); pc_step(c, 2); }
H(_let_ds_1427) { st_str(op_a(c, op_w(c, 0)), op_z(c, op_w(c, 1))); pc_step(c, 2); }
H(_let_ds_1428) { st_str(op_a(c, op_w(c, 0)), op_s(c, op_w(c, 1))); pc_step(c, 2); }
H(_let_ds_1429) { st_str(op_D(c, op_w(c, 0)), op_z(c, op_w(c, 1))); pc_step(c, 2); }
H(_let_ds_1430) { st_str(op_D(c, op_w(c, 0)), op_s(c, op_w(c, 1))); pc_step(c, 2); }
// The string is fetched in operand order, before the target is resolved.
H(_let_ds_l_2166) { sdata_t* s = op_s(c, op_w(c, 0)); st_str(op_W(c, 1), s); pc_step(c, 3); }
H(_let_ds_l_1543) { sdata_t* s = op_z(c, op_w(c, 0)); st_str(op_W(c, 1), s); pc_step(c, 3); }
H(_let_ds_lx_2167) { descr_t* t = op_W(c, 0); st_str(t, op_s(c, op_w(c, 2))); pc_step(c, 3); }
H(_let_ds_lx_1544) { descr_t* t = op_W(c, 0); st_str(t, op_z(c, op_w(c, 2))); pc_step(c, 3); }

// ---- inc_i, inc_r -------------------------------------------------------------------------------
H(_inc_i_2078) { inc_int(c, op_d(c, op_w(c, 0)), op_c(op_w(c, 1))); }
H(_inc_i_1431) { inc_int(c, op_d(c, op_w(c, 0)), *op_x(c, op_w(c, 1))); }
H(_inc_i_1432) { inc_int(c, op_D(c, op_w(c, 0)), *op_x(c, op_w(c, 1))); }
H(_inc_i_1433) { inc_int(c, op_d(c, op_w(c, 0)), op_i(c, op_w(c, 1))); }
H(_inc_i_1434) { inc_int(c, op_D(c, op_w(c, 0)), op_i(c, op_w(c, 1))); }
H(_inc_r_2079) { inc_real_y(c, op_d(c, op_w(c, 0)), op_w(c, 1)); pc_step(c, 2); }
H(_inc_r_1435) { inc_real_y(c, op_D(c, op_w(c, 0)), op_w(c, 1)); pc_step(c, 2); }
// The null text makes inc_real skip the increment's digit-text branch; a target that is itself a
// long number or a list still gets its text addition.
H(_inc_r_1436) { inc_real(c, op_d(c, op_w(c, 0)), op_r(c, op_w(c, 1)), nullptr); pc_step(c, 2); }
H(_inc_r_1437) { inc_real(c, op_D(c, op_w(c, 0)), op_r(c, op_w(c, 1)), nullptr); pc_step(c, 2); }
