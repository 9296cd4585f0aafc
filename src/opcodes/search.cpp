// Searching, counting, replacing and sorting handlers: INDEX, COUNT, DCOUNT, OCCURS, SORT, SORTX,
// SWAP, the CONVERT function and statement, and EXCHANGE. Byte comparisons go through the level's
// compare table inside the routines; the CONVERT statement rewrites the variable's own text and
// leaves it a plain string.
#include "opcodes/strops.h"
#include "runtime/dynarray.h"
#include "runtime/mathfn.h"
#include "runtime/strings.h"
#include "runtime/translate.h"

namespace {

using namespace sop;

// CONVERT(from, to, s): a converted copy; the operand is left as it was.
template <uint64_t F>
void convert_fn(interp_ctx_t* c) {
    sdata_t* s = S_<F, 1>(c);
    sdata_t* from = S_<F, 2>(c);
    sdata_t* to = S_<F, 3>(c);
    sdata_t* r = s->f == sd::TMP ? s : _copy_sdata(s);
    _P_convert(&r, to, from);
    put_str<F>(c, r);
    next<F>(c);
}

// CONVERT from TO to IN var: the variable's own string rewritten (a constant it shares replaced by
// its own copy). A number is converted to its text first, and the variable ends as that text alone,
// so that no number cached from before the conversion outlives it; a select list is converted as its
// text. An unassigned variable reports error 10 and stays unassigned.
template <uint64_t F>
void convert_stmt(interp_ctx_t* c) {
    descr_t* d = D_<F, 1>(c);
    sdata_t* to = S_<F, 2>(c);
    sdata_t* from = S_<F, 3>(c);
    if (d->f & df::SEL) {
        st_str(d, _s1_(d));
    } else if (!(d->f & df::STR)) {
        sdata_t* s = _s1_(d);
        if (!(d->f & df::STR)) sd_release(s);
    }
    if ((d->f & df::STR) && d->p) {
        if (!sd_static(d->p)) d->p->r = 0;
        _P_convert(&d->p, to, from);
        d->f = df::V_STR;
    } else {
        if (from != to) sd_release(from);
        sd_release(to);
    }
    next<F>(c);
}

}  // namespace

#define Q4_OP_78_index(h, f) Q4_OP_CALL(h, f, _P_index_)
#define Q4_OP_87_count(h, f) Q4_OP_CALL(h, f, _P_count_)
#define Q4_OP_9f_dcount(h, f) Q4_OP_CALL(h, f, _P_dcount_)
#define Q4_OP_bf_occurs(h, f) Q4_OP_CALL(h, f, _P_occurs_)
#define Q4_OP_be_sort(h, f) Q4_OP_CALL(h, f, _P_sort_)
#define Q4_OP_c74a_sortx(h, f) Q4_OP_CALL(h, f, _P_sortx_)
#define Q4_OP_c730_swap(h, f) Q4_OP_CALL(h, f, _P_swap_)
#define Q4_OP_c738_convert_fn(h, f) Q4_OP_DEFINE(h, f, convert_fn)
#define Q4_OP_c739_exchange(h, f) Q4_OP_CALL(h, f, _P_exchange_)
#define Q4_OP_d5_convert(h, f) Q4_OP_DEFINE(h, f, convert_stmt)
#include "slots_opcodes.h"
