// Dynamic-array handlers: INSERT, REPLACE, EXTRACT and DELETE with their in-place forms, the
// attribute extraction var<a>, the comparison with extracted elements, LOCATE in its two search
// forms, REMOVE, the mark constants, the substring overlay and assignment, and the item write-back;
// and the field functions FIELD, FIELDSTORE and EFIELD. Positions pass to the run-time routines as
// signed 32-bit words, as the program gave them; every scan of the routines stops at the first
// segment mark.
#include "opcodes/hot_ops.h"
#include "opcodes/strops.h"
#include "runtime/compare.h"
#include "runtime/conv.h"
#include "runtime/dynarray.h"
#include "runtime/files.h"
#include "runtime/strings.h"

namespace {

using namespace sop;

// Run-time error of a write-back through a variable that holds no open file.
constexpr int ERR_NOT_A_FILE = 12;

template <uint64_t F>
void compare_extract(interp_ctx_t* c) {
    int32_t op = I32_<F, 1>(c), walk = I32_<F, 2>(c);
    sdata_t* s = S_<F, 3>(c);
    int32_t a = I32_<F, 4>(c), v = I32_<F, 5>(c), sv = I32_<F, 6>(c);
    descr_t* value = D_<F, 7>(c);
    put_int<F>(c, _P_compare_extract(op, walk, s, a, v, sv, value));
    next<F>(c);
}

// LOCATE's operands: sequence, array, attribute, value, start, searched value (letters 2 to 7),
// fetched in word order.
struct locate_ops {
    sdata_t* order;
    sdata_t* array;
    int32_t a, v, start;
    sdata_t* x;
};
template <uint64_t F>
Q4_HOT locate_ops locate_fetch(interp_ctx_t* c) {
    locate_ops o;
    o.order = S_<F, 2>(c);
    o.array = S_<F, 3>(c);
    o.a = I32_<F, 4>(c);
    o.v = I32_<F, 5>(c);
    o.start = I32_<F, 6>(c);
    o.x = S_<F, 7>(c);
    return o;
}

template <uint64_t F>
void locate(interp_ctx_t* c) {
    int64_t* place = op_o(c, op_w(c, 1));
    locate_ops o = locate_fetch<F>(c);
    int32_t pos = 0;
    int found = _P_locate(o.x, o.array, o.a, o.v, o.start, &pos, o.order);
    st_itemp(c, op_w(c, 0), found);
    if (place) st_itemp(c, op_w(c, 1), pos);
    next<F>(c);
}

// The extended search (form 1 or 2: the search does not depend on it).
template <int FORM>
struct elocate {
    template <uint64_t F>
    static void run(interp_ctx_t* c) {
        int64_t* place = op_o(c, op_w(c, 1));
        locate_ops o = locate_fetch<F>(c);
        int64_t pos = 0;
        int found = _P_elocate(FORM, o.x, o.array, o.a, o.v, o.start, &pos, o.order);
        st_itemp(c, op_w(c, 0), found);
        if (place) st_itemp(c, op_w(c, 1), pos);
        next<F>(c);
    }
};
template <uint64_t F>
void elocate1(interp_ctx_t* c) { elocate<1>::run<F>(c); }
template <uint64_t F>
void elocate2(interp_ctx_t* c) { elocate<2>::run<F>(c); }

Q4_HOT bool held_text(const descr_t* d, const sdata_t* s) { return (d->f & (df::STR | df::SEL)) && d->p == s; }

// REMOVE target FROM array AT column SETTING code. The target becomes a plain string (a select
// list, a file or a Python reference it held released first; a cached number dropped); the column
// is kept as an integer, a negative one read as 0 by the routine.
template <uint64_t F>
void remove_next(interp_ctx_t* c) {
    descr_t* target = D_<F, 1>(c);
    descr_t* code = D_<F, 2>(c);
    descr_t* col = D_<F, 3>(c);
    sdata_t* array = S_<F, 4>(c);
    // The array may be the text of one of the three variables, which are about to be rewritten: it
    // is walked from a copy of its own.
    if (array->f != sd::TMP && (held_text(target, array) || held_text(code, array) || held_text(col, array)))
        array = _copy_sdata(array);
    // The code and the column become integers before the target is prepared, so that a program
    // naming one variable twice leaves no freed text behind the pointer the routine fills.
    st_int(code, 0);
    st_int(col, rd_int(col));
    sdata_t** out = st_str_target(target);
    _P_remove(out, array, &col->i, &code->i);
    next<F>(c);
}

// @AM, @VM, @SVM: the static mark, copied into a descriptor.
template <sdata_t** MARK>
struct mark {
    template <uint64_t F>
    static void run(interp_ctx_t* c) {
        put_str<F>(c, *MARK);
        next<F>(c);
    }
};
template <uint64_t F>
void am(interp_ctx_t* c) { mark<&_str_am>::run<F>(c); }
template <uint64_t F>
void vm(interp_ctx_t* c) { mark<&_str_vm>::run<F>(c); }
template <uint64_t F>
void svm(interp_ctx_t* c) { mark<&_str_svm>::run<F>(c); }

// s[start, length] overlaid with a text, into a result.
template <uint64_t F>
void ovly_subs(interp_ctx_t* c) {
    int32_t start = I32_<F, 1>(c), length = I32_<F, 2>(c);
    sdata_t* s = S_<F, 3>(c);
    sdata_t* t = S_<F, 4>(c);
    put_str<F>(c, _P_ovly_subs_(s, t, start, length));
    next<F>(c);
}

// var[start, length] = text.
template <uint64_t F>
void let_subs(interp_ctx_t* c) {
    int32_t start = I32_<F, 1>(c), length = I32_<F, 2>(c);
    descr_t* d = D_<F, 3>(c);
    sdata_t* t = S_<F, 4>(c);
    _P_let_subs(d, t, start, length);
    next<F>(c);
}

// The item write-back of an open file.
template <uint64_t F>
void write_back(interp_ctx_t* c) {
    descr_t* d = D_<F, 1>(c);
    sdata_t* item = S_<F, 2>(c);
    sdata_t* id = S_<F, 3>(c);
    if (!(d->f & df::FILE)) {
        if (id != item) sd_release(id);
        sd_release(item);
        _P_abort(ERR_NOT_A_FILE);
        next<F>(c);
        return;
    }
    _P_replace(reinterpret_cast<file_ref*>(&d->rf), item, id);
    next<F>(c);
}

// ---- fields ---------------------------------------------------------------------------------

template <uint64_t F>
void field_store(interp_ctx_t* c) {
    sdata_t* delim = S_<F, 1>(c);
    int32_t start = I32_<F, 2>(c);
    sdata_t* s = S_<F, 3>(c);
    sdata_t* t = S_<F, 4>(c);
    int32_t count = I32_<F, 5>(c);
    put_str<F>(c, _P_field_store_(s, t, delim, start, count));
    next<F>(c);
}

// EFIELD: count fields from field start, delimiters between them kept, matched without regard to
// case. An empty delimiter is the segment mark (a text without one is a single field); a negative
// count runs to the end.
template <uint64_t F>
void efield(interp_ctx_t* c) {
    sdata_t* s = S_<F, 1>(c);
    sdata_t* delim = S_<F, 2>(c);
    int64_t start = I32_<F, 3>(c);
    int64_t count = I32_<F, 4>(c);
    int d = delim->l ? (unsigned char)delim->s[0] : mk::SM;
    if (delim != s) sd_release(delim);
    if (start < 1 || count == 0) {
        sd_release(s);
        put_str<F>(c, _str_null);
    } else {
        put_str<F>(c, _P_field_group_(s, start - 1, d, count < 0 ? INT32_MAX : count));
    }
    next<F>(c);
}

}  // namespace

#define Q4_OP_91_insert(h, f) Q4_OP_CALL(h, f, _P_insert_)
#define Q4_OP_92_replace(h, f) Q4_OP_CALL(h, f, _P_replace_)
#define Q4_OP_let_replace(h, f) Q4_OP_DEFINE(h, f, let_replace)
#define Q4_OP_93_extract(h, f) Q4_OP_CALL(h, f, _P_extract_)
#define Q4_OP_94_delete(h, f) Q4_OP_CALL(h, f, _P_delete_)
#define Q4_OP_b7_extract(h, f) Q4_OP_DEFINE(h, f, extract_att)
#define Q4_OP_cc_extract(h, f) Q4_OP_DEFINE(h, f, compare_extract)
#define Q4_OP_95_locate(h, f) Q4_OP_DEFINE(h, f, locate)
#define Q4_OP_c753_elocates1(h, f) Q4_OP_DEFINE(h, f, elocate1)
#define Q4_OP_c754_elocates2(h, f) Q4_OP_DEFINE(h, f, elocate2)
#define Q4_OP_c73f_remove(h, f) Q4_OP_DEFINE(h, f, remove_next)
#define Q4_OP_c71a_am(h, f) Q4_OP_DEFINE(h, f, am)
#define Q4_OP_c71b_vm(h, f) Q4_OP_DEFINE(h, f, vm)
#define Q4_OP_c71c_svm(h, f) Q4_OP_DEFINE(h, f, svm)
#define Q4_OP_dc_ovly_subs(h, f) Q4_OP_DEFINE(h, f, ovly_subs)
#define Q4_OP_let_subs(h, f) Q4_OP_DEFINE(h, f, let_subs)
#define Q4_OP_cd_replace(h, f) Q4_OP_DEFINE(h, f, write_back)
#define Q4_OP_66_field(h, f) Q4_OP_CALL(h, f, _P_field_)
#define Q4_OP_5b_field_store(h, f) Q4_OP_DEFINE(h, f, field_store)
#define Q4_OP_c74c_efield(h, f) Q4_OP_DEFINE(h, f, efield)
#include "slots_opcodes.h"
