// The run time of BASIC's file statements (see runtime/files.h for the contract they share) and the
// holders of open files: a BASIC variable holds an open file as a FILE descriptor whose words after
// the type word are the file_ref; the monitor counts the holders of each reference, so every copy of
// a FILE value reports one holder more and every FILE value overwritten or released one fewer.
#include <cstring>
#include "monitor/gate/gate_calls.h"
#include "q4/interp_ctx.h"
#include "runtime/files.h"
#include "runtime/level.h"
#include "runtime/numbers.h"
#include "runtime/value.h"

namespace {


// Fatal run-time errors of the file statements.
constexpr int RTE_NO_FILE = 12;
constexpr int RTE_KEY_NO_INDEX = 14;
constexpr int RTE_READV_ATTR = 18;
constexpr int RTE_UPDATE_REFUSED = 209;
constexpr int RTE_BAD_REQUEST = 210;
constexpr int RTE_KEY_FAILED = 300;
constexpr int RTE_ACCESS_ITEM = 200;
// OPEN without ELSE: the message and its argument numbers (a name given, or none at all).
constexpr int MSG_OPEN_FAILED = 255;
constexpr int OPEN_ARG_NAMED = 201;
constexpr int OPEN_ARG_UNNAMED = 10;

void* ctx() { return __CPid[__level & 15]; }

void free_tmp(sdata_t* s) {
    if (s && s->f == sd::TMP) str_free(&s);
}

int then_else(int r) { return r >= 0 ? 1 : 0; }

// Transaction operations that open and close a boundary, and those that set both state words.
constexpr int TRANS_SET = 0, TRANS_BEGIN = 1, TRANS_COMMIT = 2, TRANS_ROLLBACK = 3, TRANS_SET2 = 4;

// What the query processor's item n holds; NONE for a number it does not offer.
file_ref* ref_of(descr_t* d) { return reinterpret_cast<file_ref*>(&d->rf); }

// Writes that the program did not guard with ON ERROR cannot survive a refused update.
bool onerror_set() {
    call_stack_t* cs = _P_cs();
    return cs && cs->ictx && cs->ictx->onerror;
}

void note_update() {
    if (__tbon) __tbcache = 1;
}

[[noreturn]] void open_fatal(sdata_t* dict, sdata_t* name) {
    call_stack_t* cs = _P_cs();
    sdata_t* mod = _cs_(cs && cs->modname ? cs->modname : "");
    int arg = dict->l + name->l != 0 ? OPEN_ARG_NAMED : OPEN_ARG_UNNAMED;
    sdata_t* shown = name->l ? name : dict;
    gate::rt_message(ctx(), MSG_OPEN_FAILED, arg, 0, &shown, &mod);
    free_tmp(mod);
    free_tmp(dict);
    free_tmp(name);
    _P_wrapup(arg, 1);
}

}  // namespace

qp_item qp_kind(int n) {
    switch (n) {
    case 1: case 2: return qp_item::FILE;
    case 3: case 10: case 11: case 19: case 27: return qp_item::STRING;
    case 4: case 5: case 6: case 7: case 8: case 9: case 12: case 13: case 14: case 15: case 16: case 17:
    case 20: case 22: case 23: case 24: case 25: case 26: case 50: return qp_item::NUMBER;
    default: return qp_item::NONE;
    }
}
bool qp_set_number(int n) { return n == 18 || n == 20 || n == 22 || n == 26; }

extern "C" {

int32_t __tbon = 0;
int32_t __tbcache = 0;

int _P_open(file_ref* fr, sdata_t* dict, sdata_t* name, int flag) {
    int r = gate::open(ctx(), fr, &dict, &name);
    if (r == fres::BAD_REQUEST) _P_abort(RTE_BAD_REQUEST);
    else if (r < 0 && flag == 1) open_fatal(dict, name);
    free_tmp(dict);
    free_tmp(name);
    __inmat[__level & 15] = (int32_t)(fr->mod & fr_mod::MODULO);
    return then_else(r);
}

int _P_open_d(descr_t* d, sdata_t* dict, sdata_t* name, int flag) {
    // Built in a scratch reference so that a failed OPEN leaves the variable and its file alone.
    file_ref fr{};
    if (d->f & df::NCOM) fr.ff |= fr_ff::NCOM_HOLDER;
    if (!_P_open(&fr, dict, name, flag)) return 0;
    if (d->f & df::FILE) _P_close_d(d);
    else if ((d->f & df::STR) && d->p) str_free(&d->p);
    std::memcpy(ref_of(d), &fr, sizeof fr);
    d->f = df::FILE;
    return 1;
}

int _P_openinc_d(descr_t* d) {
    if (!(d->f & df::FILE)) return 0;
    // The monitor gets the reference as it was before the descriptor's own flag is set.
    file_ref copy;
    std::memcpy(&copy, ref_of(d), sizeof copy);
    if (d->f & df::NCOM) ref_of(d)->ff |= fr_ff::NCOM_HOLDER;
    gate::open_holder(ctx(), &copy);
    return 0;
}

int _P_close_d(descr_t* d) {
    if (!(d->f & df::FILE)) return 0;
    if (d->f & df::NCOM) ref_of(d)->ff |= fr_ff::NCOM_HOLDER;
    gate::close_holder(ctx(), ref_of(d));
    d->f = 0;
    return 0;
}

int _P_close_dec_d(descr_t* d) { return _P_close_d(d); }

int _P_close(file_ref* fr) { return then_else(gate::close(ctx(), fr)); }

int _P_read(gate::code<gate::read_view> code, sdata_t** target, file_ref* fr, sdata_t* id, int64_t* found) {
    bool id_is_target = *target == id;
    int r = _P_tesk_read_(code, target, fr, id);
    if (found) *found = r == fres::LOCKED ? 0 : 1;
    if (!id_is_target) free_tmp(id);
    return then_else(r);
}

int _P_readv(gate::code<gate::readv_view> code, sdata_t** target, file_ref* fr, sdata_t* id, int attr, int64_t* found) {
    bool id_is_target = *target == id;
    int r = _P_tesk_readv_(code, target, fr, id, attr);
    if (found) *found = r == fres::LOCKED ? 0 : 1;
    if (!id_is_target) free_tmp(id);
    if (r == fres::BAD_ATTR) {
        _P_abort(RTE_READV_ATTR);
        return 0;
    }
    if (r == fres::NO_ATTR) r = 0;
    return then_else(r);
}

int _P_write(gate::code<gate::write_view> code, sdata_t* item, file_ref* fr, sdata_t* id) {
    note_update();
    int r = gate::call(ctx(), code, &id, fr, &item);
    free_tmp(id);
    free_tmp(item);
    if (r == fres::REFUSED && !onerror_set()) {
        _P_abort(RTE_UPDATE_REFUSED);
        return 0;
    }
    return then_else(r);
}

int _P_writev(gate::code<gate::writev_view> code, sdata_t* value, file_ref* fr, sdata_t* id, int attr) {
    note_update();
    int r = gate::call(ctx(), code, attr, &id, fr, &value);
    free_tmp(id);
    free_tmp(value);
    if (r == fres::REFUSED && !onerror_set()) {
        _P_abort(RTE_UPDATE_REFUSED);
        return 0;
    }
    return then_else(r);
}

int _P_delete_item(gate::code<gate::delete_view> code, file_ref* fr, sdata_t* id) {
    note_update();
    int r = gate::call(ctx(), code, &id, fr);
    free_tmp(id);
    return then_else(r);
}

int _P_clearfile(file_ref* fr) {
    note_update();
    int r = gate::clearfile(ctx(), fr);
    if (__break) _P_do_break();
    return then_else(r);
}

int _P_replace(file_ref* fr, sdata_t* item, sdata_t* id) {
    note_update();
    int r = gate::replace_item(ctx(), fr, &item, &id);
    free_tmp(item);
    free_tmp(id);
    return then_else(r);
}

int _P_release(file_ref* fr, sdata_t* id) {
    int r = gate::release(ctx(), &id, fr);
    free_tmp(id);
    return r;
}

int _P_release_all(void) { return gate::release_all(ctx()); }

int _P_lock(gate::code<gate::lock_view> code, int n) { return gate::call(ctx(), code, n) == fres::LOCKED ? 0 : 1; }

int _P_unlock(int n) { return gate::unlock(ctx(), n); }

int _P_unlock_all(void) { return gate::unlock_all(ctx()); }

int _P_root_call(sdata_t* file, sdata_t* index, int64_t* root) {
    level_state_t* ls = _P_ls();
    int64_t casing = ls ? ls->casing : 0;
    int r = gate::root(ctx(), &file, &index, casing);
    *root = r;
    free_tmp(file);
    free_tmp(index);
    return r;
}

// Every negative result is ELSE: a root that is an error code must never reach KEY as a root.
int _P_root(sdata_t* file, sdata_t* index, int64_t* root) {
    int r = _P_root_call(file, index, root);
    if (r == fres::NO_FILE) _P_abort(RTE_NO_FILE);
    else if (r == fres::BAD_REQUEST) _P_abort(RTE_BAD_REQUEST);
    return then_else(r);
}

int _P_key(sdata_t* op, int root, sdata_t** key, sdata_t** id, int64_t* pos) {
    if (root == fres::NO_FILE || root == fres::BAD_REQUEST || root == fres::NO_INDEX || op->l == 0) {
        free_tmp(op);
        return 0;
    }
    int64_t oper = (unsigned char)op->s[0];
    int r;
    if (pos) {
        int p = (int)*pos;
        r = gate::key_pos(ctx(), oper, root, key, id, &p);
        *pos = p;
    } else {
        int zero = 0;
        r = gate::key_nopos(ctx(), oper, root, key, id, &zero);
    }
    free_tmp(op);
    if (r == fres::KEY_FAILED) _P_abort(RTE_KEY_FAILED);
    else if (r == fres::NO_INDEX) _P_abort(RTE_KEY_NO_INDEX);
    return then_else(r);
}

int _P_filelock(file_ref* fr, int report) {
    int r = gate::call(ctx(), report ? gate::FILELOCK : gate::FILELOCK_WAIT, fr);
    return report && r < 0 ? 1 : 0;
}

int _P_fileunlock(file_ref* fr) {
    gate::fileunlock(ctx(), fr);
    return 0;
}

int _P_clearfile_onerr(file_ref* fr) {
    note_update();
    gate::clearfile_onerr(ctx(), fr);
    return 0;
}

int _P_writex(void) {
    note_update();
    gate::writex(ctx());
    return 0;
}

void _P_trans_state(int operation, int value) {
    if (operation == TRANS_BEGIN) {
        __tbon = __level + 1;
        __tbcache = 0;
    } else if (operation == TRANS_COMMIT || operation == TRANS_ROLLBACK) {
        __tbon = __tbcache = 0;
    } else if (operation == TRANS_SET || operation == TRANS_SET2) {
        __tbon = __tbcache = value;
    }
}

int _P_trans(int operation, int value, sdata_t* text) {
    int r = gate::trans(ctx(), operation, value, &text);
    free_tmp(text);
    if (r <= 0) return 0;
    _P_trans_state(operation, value);
    return 1;
}

// Each kind of item is received in the form the monitor fills: a file reference in the cleared
// descriptor, a string through its pointer, a number through a 32-bit word.
int _P_access_(descr_t* d, int n) {
    const qp_item kind = qp_kind(n);
    if (kind == qp_item::NONE) {
        _P_abort(RTE_ACCESS_ITEM);
        return 0;
    }
    // Whatever the variable held (an open file included) is given back before it is overwritten.
    d_release(d);
    int r;
    if (kind == qp_item::FILE) {
        std::memset(d, 0, sizeof *d);
        r = gate::access_get(ctx(), n, ref_of(d));
        if (r >= 0) d->f = df::FILE;
    } else if (kind == qp_item::STRING) {
        d->p = _str_null;
        d->f = df::V_STR;
        r = gate::access_get(ctx(), n, &d->p);
    } else {
        int32_t word = 0;
        d->i = 0;
        d->f = df::V_INT;
        r = gate::access_get(ctx(), n, &word);
        d->i = word;
    }
    if (r < 0) _P_abort(-r);
    return 0;
}

int _P_access(int n, sdata_t* value) {
    int r;
    if (qp_set_number(n)) {
        int64_t v = _si_(value);   // consumes a TMP text
        r = gate::access_set(ctx(), n, (int64_t)(int32_t)v);
    } else {
        r = gate::access_set(ctx(), n, &value);
        free_tmp(value);
    }
    if (r < 0) _P_abort(-r);
    return 0;
}

}  // extern "C"
