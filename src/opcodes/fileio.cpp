// The file statements: OPEN in its THEN/ELSE and its fatal form, CLOSE, READ, READU, READV, READVU,
// MATREAD, MATREADU, WRITE, WRITEU, WRITEV, WRITEVU, DELETE, CLEARFILE, WRITEX and the transaction
// boundary. Each handler reads its operands in word order, takes the file reference of its file
// operand, chooses the gate code of the statement's form and calls one run-time routine.
//
// Contract: no handler branches; THEN, ELSE and LOCKED clauses are branches on the integer
// temporaries the handlers fill. A file operand that holds no open file ends the program with
// run-time error 12 before the monitor is asked (should the abort return, the statement does
// nothing and stores 0). The statements that honour ON ERROR (the writes, DELETE and CLEARFILE)
// consume the marker whichever way they end; the others leave it alone.
#include "opcodes/fileio_ops.h"
#include "runtime/dimarray.h"
#include "runtime/files.h"

namespace {

using namespace sop;
using namespace fileops;

constexpr int RTE_UPDATE_REFUSED = 209;
constexpr int RTE_NOT_DIMENSIONED = 42;

// ---- OPEN and CLOSE

template <uint64_t F>
void open_stmt(interp_ctx_t* c) {
    constexpr bool with_result = letter(F, 0) != 'n';
    descr_t* fv = D_<F, 1>(c);
    sdata_t* dict = S_<F, 2>(c);
    sdata_t* name = S_<F, 3>(c);
    int ok = _P_open_d(fv, dict, name, with_result ? 0 : 1);
    if constexpr (with_result) put_int<F>(c, ok);
    next<F>(c);
}

template <uint64_t F>
void close_stmt(interp_ctx_t* c) {
    _P_close_d(D_<F, 1>(c));
    next<F>(c);
}

// ---- READ family

// The target of a READ: a string or list block stays as the buffer to fill (its extraction hint
// cleared), anything else reads into the empty string; the flag word stays as it was until the read
// has succeeded, so a failed READ leaves a number a number.
sdata_t** read_target(descr_t* d) {
    if ((d->f & (df::STR | df::SEL)) && d->p) {
        if (!(d->p->f & sd::STATIC)) d->p->r = 0;
    } else {
        d->p = _str_null;
    }
    return &d->p;
}

// A successful READ makes the target a string; an open file or a Python object it held is given
// back first, so that no holder is lost behind the new string.
void read_done(descr_t* d, int ok) {
    if (!ok) return;
    if (d->f & (df::FILE | df::PYOBJ)) _P_release_held(d, df::FILE | df::PYOBJ);
    d->f = df::V_STR;
}

// The code of the update forms: the plain code, or with a found operand the one that asks for the
// lock status.
template <auto Plain, auto Status>
auto read_code(const int64_t* found) {
    return found ? Status : Plain;
}

// READ and READU (letters xoDDS), READV and READVU (xoDDSI).
template <uint64_t F, auto Plain, auto Status>
void read_stmt(interp_ctx_t* c) {
    constexpr bool by_attr = nletters(F) == 6;
    int64_t* found = op_o(c, op_w(c, 1));
    descr_t* t = D_<F, 2>(c);
    descr_t* fv = D_<F, 3>(c);
    sdata_t* id = S_<F, 4>(c);
    int attr = 0;
    if constexpr (by_attr) attr = I32_<F, 5>(c);
    sdata_t** into = read_target(t);
    file_ref* fr = file_of(fv);
    int ok = 0;
    if (fr) {
        const auto code = read_code<Plain, Status>(found);
        if constexpr (by_attr) ok = _P_readv(code, into, fr, id, attr, found);
        else ok = _P_read(code, into, fr, id, found);
    } else {
        sd_release(id);
    }
    read_done(t, ok);
    put_int<F>(c, ok);
    next<F>(c);
}

// MATREAD and MATREADU (xoADSD): the item into the descriptor op6, then one attribute per element.
template <uint64_t F, auto Plain, auto Status>
void matread_stmt(interp_ctx_t* c) {
    int64_t* found = op_o(c, op_w(c, 1));
    arr_entry_t* a = op_A(c, op_w(c, 2));
    descr_t* fv = D_<F, 3>(c);
    sdata_t* id = S_<F, 4>(c);
    descr_t* text = D_<F, 5>(c);
    sdata_t** into = st_str_target(text);
    file_ref* fr = file_of(fv);
    int ok = 0;
    if (fr) {
        ok = _P_read(read_code<Plain, Status>(found), into, fr, id, found);
    } else {
        sd_release(id);
    }
    if (ok) {
        // An array never dimensioned has no elements to receive the item.
        if (a->elems && a->rows * a->cols > 0) _P_let_dmat_dyn(a->elems, a->rows * a->cols, text->p);
        else _P_abort(RTE_NOT_DIMENSIONED);
    }
    put_int<F>(c, ok);
    next<F>(c);
}

// ---- updates

// WRITE and WRITEU (nSDS), WRITEV and WRITEVU (nSDSI). Without a pending ON ERROR a file opened
// without update permission ends the program before anything is sent.
template <uint64_t F, auto Plain, auto OnError>
void write_stmt(interp_ctx_t* c) {
    constexpr bool by_attr = nletters(F) == 5;
    sdata_t* item = S_<F, 1>(c);
    descr_t* fv = D_<F, 2>(c);
    sdata_t* id = S_<F, 3>(c);
    int attr = 0;
    if constexpr (by_attr) attr = I32_<F, 4>(c);
    file_ref* fr = file_of(fv);
    const bool on_error = c->onerror != 0;
    if (fr && !on_error && !(fr->mod & fr_mod::UPDATES)) {
        _P_abort(RTE_UPDATE_REFUSED);
        fr = nullptr;
    }
    if (fr) {
        const auto code = on_error ? OnError : Plain;
        if constexpr (by_attr) _P_writev(code, item, fr, id, attr);
        else _P_write(code, item, fr, id);
    } else {
        sd_release(item);
        sd_release(id);
    }
    c->onerror = 0;
    next<F>(c);
}

template <uint64_t F>
void delete_stmt(interp_ctx_t* c) {
    descr_t* fv = D_<F, 1>(c);
    sdata_t* id = S_<F, 2>(c);
    file_ref* fr = file_of(fv);
    if (fr) _P_delete_item(c->onerror ? gate::DELETE_ONERR : gate::DELETE, fr, id);
    else sd_release(id);
    c->onerror = 0;
    next<F>(c);
}

template <uint64_t F>
void clearfile_stmt(interp_ctx_t* c) {
    file_ref* fr = file_of(D_<F, 1>(c));
    if (fr && c->onerror) _P_clearfile_onerr(fr);
    else if (fr) _P_clearfile(fr);
    c->onerror = 0;
    next<F>(c);
}

template <uint64_t F>
void writex_stmt(interp_ctx_t* c) {
    _P_writex();
    next<F>(c);
}

// The transaction boundary: operation, value and text after the result word (IIIS), or without a
// result (nIIS).
template <uint64_t F>
void trans_stmt(interp_ctx_t* c) {
    int op = I32_<F, 1>(c), value = I32_<F, 2>(c);
    sdata_t* text = S_<F, 3>(c);
    int ok = _P_trans(op, value, text);
    if constexpr (letter(F, 0) != 'n') put_int<F>(c, ok);
    next<F>(c);
}

}  // namespace

#define Q4_OP_30_open(h, f) Q4_OP_DEFINE(h, f, open_stmt)
#define Q4_OP_7a_open(h, f) Q4_OP_DEFINE(h, f, open_stmt)
#define Q4_OP_11_close(h, f) Q4_OP_DEFINE(h, f, close_stmt)
#define Q4_OP_38_read(h, f) Q4_OP_DEFINE2(h, f, read_stmt, gate::READ, gate::READ)
#define Q4_OP_34_readu(h, f) Q4_OP_DEFINE2(h, f, read_stmt, gate::READU, gate::READU_STATUS)
#define Q4_OP_35_readv(h, f) Q4_OP_DEFINE2(h, f, read_stmt, gate::READV, gate::READV)
#define Q4_OP_29_readvu(h, f) Q4_OP_DEFINE2(h, f, read_stmt, gate::READVU, gate::READVU_STATUS)
#define Q4_OP_3e_matread(h, f) Q4_OP_DEFINE2(h, f, matread_stmt, gate::READ, gate::READ)
#define Q4_OP_2c_matreadu(h, f) Q4_OP_DEFINE2(h, f, matread_stmt, gate::READU, gate::READU_STATUS)
#define Q4_OP_39_write(h, f) Q4_OP_DEFINE2(h, f, write_stmt, gate::WRITE, gate::WRITE_ONERR)
#define Q4_OP_9a_writeu(h, f) Q4_OP_DEFINE2(h, f, write_stmt, gate::WRITEU, gate::WRITEU_ONERR)
#define Q4_OP_36_writev(h, f) Q4_OP_DEFINE2(h, f, write_stmt, gate::WRITEV, gate::WRITEV_ONERR)
#define Q4_OP_9b_writevu(h, f) Q4_OP_DEFINE2(h, f, write_stmt, gate::WRITEVU, gate::WRITEVU_ONERR)
#define Q4_OP_31_delete_item(h, f) Q4_OP_DEFINE(h, f, delete_stmt)
#define Q4_OP_32_clearfile(h, f) Q4_OP_DEFINE(h, f, clearfile_stmt)
#define Q4_OP_c702_writex(h, f) Q4_OP_DEFINE(h, f, writex_stmt)
#define Q4_OP_c758_trans(h, f) Q4_OP_DEFINE(h, f, trans_stmt)
#include "slots_opcodes.h"
