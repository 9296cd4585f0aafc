// The index statements: ROOT opens the root of a file's index into an integer variable, KEY walks
// that index (with or without a value position, with or without a THEN/ELSE result), and ACCESS(n)
// reads or sets an item the query processor offers the subroutine it calls.
//
// Contract: ROOT's variable is released and made the integer 0 before the call, which leaves the
// monitor's answer in it (a handle, or the negative answer of a root that failed). KEY's key and id
// variables become string variables in place before the call, so that the monitor may replace the
// strings they point to; its position variable is a plain integer while its address is passed.
#include "opcodes/fileio_ops.h"
#include "runtime/files.h"
#include "runtime/numbers.h"

namespace {

using namespace sop;

// ROOT: the two names and the root variable after the result word (ISSD) or without one (nSSD);
// the later name goes to the run time first.
template <uint64_t F>
void root_stmt(interp_ctx_t* c) {
    sdata_t* first = S_<F, 1>(c);
    sdata_t* second = S_<F, 2>(c);
    descr_t* root = D_<F, 3>(c);
    st_int(root, 0);
    int ok = _P_root(second, first, &root->i);
    if constexpr (letter(F, 0) != 'n') put_int<F>(c, ok);
    next<F>(c);
}

// A KEY variable as a string variable: a number by its text (an integer by its low 32 bits), an
// unassigned variable the empty string; the block is the variable's own (VAR unless STATIC).
void string_var(descr_t* d) {
    if (!(d->f & (df::STR | df::SEL))) {
        if ((d->f & ~df::NCOM) == 0) d->p = _str_null;
        else if (d->f & df::FLT) d->p = _rs_(d->r);
        else if (d->f & df::INT) d->p = _is_((int64_t)(int32_t)d->i);
        else d->p = _s1_(d);
    }
    if (!d->p) d->p = _str_null;
    if (d->p && !(d->p->f & sd::STATIC)) {
        d->p->f |= sd::VAR;
        d->p->r = 0;
    }
    d->f = df::V_STR;
}

// A KEY position variable as a plain integer (a double truncated in place).
int64_t* int_var(descr_t* d) {
    int64_t v = rd_int(d);
    st_int(d, v);
    return &d->i;
}

// KEY: operation, root, key and id variables, and for six-letter forms the position variable;
// a result word first unless the form starts with n.
template <uint64_t F>
void key_stmt(interp_ctx_t* c) {
    constexpr bool with_pos = nletters(F) == 6;
    sdata_t* op = S_<F, 1>(c);
    int root = I32_<F, 2>(c);
    descr_t* key = D_<F, 3>(c);
    descr_t* id = D_<F, 4>(c);
    descr_t* pos = nullptr;
    if constexpr (with_pos) pos = D_<F, 5>(c);
    string_var(key);
    string_var(id);
    int64_t* at = pos ? int_var(pos) : nullptr;
    int ok = _P_key(op, root, &key->p, &id->p, at);
    if constexpr (letter(F, 0) != 'n') put_int<F>(c, ok);
    next<F>(c);
}

template <uint64_t F>
void access_get_stmt(interp_ctx_t* c) {
    descr_t* d = D_<F, 1>(c);
    int n = I32_<F, 2>(c);
    _P_access_(d, n);
    next<F>(c);
}

template <uint64_t F>
void access_set_stmt(interp_ctx_t* c) {
    int n = I32_<F, 1>(c);
    sdata_t* value = S_<F, 2>(c);
    _P_access(n, value);
    next<F>(c);
}

}  // namespace

#define Q4_OP_22_load_rootfid(h, f) Q4_OP_DEFINE(h, f, root_stmt)
#define Q4_OP_24_load_rootfid(h, f) Q4_OP_DEFINE(h, f, root_stmt)
#define Q4_OP_28_key_vc(h, f) Q4_OP_DEFINE(h, f, key_stmt)
#define Q4_OP_2e_key_vc(h, f) Q4_OP_DEFINE(h, f, key_stmt)
#define Q4_OP_b8_key(h, f) Q4_OP_DEFINE(h, f, key_stmt)
#define Q4_OP_ca_key(h, f) Q4_OP_DEFINE(h, f, key_stmt)
#define Q4_OP_bc_access(h, f) Q4_OP_DEFINE(h, f, access_get_stmt)
#define Q4_OP_19_store_access(h, f) Q4_OP_DEFINE(h, f, access_set_stmt)
#include "slots_opcodes.h"
