// The extended intrinsic function dispatcher (ext.h): each number either calls the run-time routine
// that does the work or makes one gate call with a fixed code. Strings follow the ownership rule of
// the run time: a routine called here consumes its TMP operands; where the dispatcher itself hands a
// string to the monitor, it frees a TMP one afterwards.
#include "runtime/ext.h"
#include <cstdarg>
#include "monitor/gate/gate_calls.h"
#include "q4/descr.h"
#include "q4/file_ref.h"
#include "runtime/compare.h"
#include "runtime/conv.h"
#include "runtime/dynarray.h"
#include "runtime/files.h"
#include "runtime/level.h"
#include "runtime/mathfn.h"
#include "runtime/numbers.h"
#include "runtime/select.h"
#include "runtime/strings.h"
#include "runtime/translate.h"
#include "runtime/value.h"

namespace {

// Fatal run-time error of an unknown function number.
constexpr int ERR_BAD_FUNCTION = 1;
// Kinds of _P_minmax_.
constexpr int MM_MAX = 1, MM_MIN = 2, MM_SUM = 3;
// The form of FILELOCK that answers whether the lock was refused, and the form that waits.
constexpr int FILELOCK_REPORTS = 1, FILELOCK_WAITS = 0;

inline void* ctx() { return __CPid[__level & 15]; }

// A gate call with the address of a string pointer; a TMP string is freed afterwards.
int gate_str(gate::code<gate::stuffib_view> code, sdata_t* s) {
    int r = gate::call(ctx(), code, &s);
    sd_release(s);
    return r;
}

int64_t ptr(sdata_t* s) { return reinterpret_cast<int64_t>(s); }

// The quoting routines leave their operand to the caller: here the dispatcher is that caller.
int64_t quoted(sdata_t* (*quote)(sdata_t*, int), sdata_t* s, int q) {
    sdata_t* r = quote(s, q);
    sd_release(s);
    return ptr(r);
}

int64_t minmax(int kind, sdata_t* s, double* out) {
    *out = _P_minmax_(kind, s);
    return 0;
}

// A number, or two joined by a value mark when the second is 2 or more.
int64_t value_pair(int a, int b) {
    sdata_t* s = _is_(a);
    if (b < 2) return ptr(s);
    return ptr(_P_mcat_(3, s, _str_vm, _is_(b)));
}

int64_t efield(sdata_t* s, sdata_t* delim, int field, int count) {
    s->s[s->l] = (char)mk::SM;
    const int d = delim->l ? (unsigned char)delim->s[0] : 0;
    sd_release(delim);
    return ptr(_P_field_group_(s, field - 1, d, count));
}

int64_t convert_fn(sdata_t* s, sdata_t* from, sdata_t* to) {
    sdata_t* copy = _copy_sdata(s);
    copy->f = sd::TMP;
    sd_release(s);
    _P_convert(&copy, to, from);
    return ptr(copy);
}

// The text goes with its end mark in the spare byte; a temporary text is the dispatcher's to free.
int64_t printchar(sdata_t* s) {
    s->s[s->l] = (char)mk::SM;
    sdata_t* text = s;
    gate::printchar(ctx(), &text);
    sd_release(text);
    return 0;
}

int64_t unknown() {
    _P_abort(ERR_BAD_FUNCTION);
    _P_wrapup(0, 1);
}

#define A(t) va_arg(ap, t)
#define S() va_arg(ap, sdata_t*)
#define I() int(va_arg(ap, int64_t))

// The numbers that take arguments, in groups: strings and dynamic arrays, then statements.
int64_t dispatch_strings(int fn, va_list ap) {
    switch (fn) {
        case ext::SWAP: {
            sdata_t *s = S(), *a = S(), *b = S();
            int n = I(), k = I();
            return ptr(_P_swap_(s, a, b, n, k));
        }
        case ext::SCAN: {
            sdata_t *s = S(), *l = S();
            return _P_scan_(s, l);
        }
        case ext::ETRIM: {
            sdata_t *s = S(), *c = S(), *m = S();
            return ptr(_P_etrim_(s, c, m));
        }
        case ext::SQUOTE: return quoted(_P_quote_, S(), '\'');
        case ext::DQUOTE: return quoted(_P_quote_, S(), '"');
        case ext::MINIMUM: {
            sdata_t* s = S();
            return minmax(MM_MIN, s, A(double*));
        }
        case ext::MAXIMUM: {
            sdata_t* s = S();
            return minmax(MM_MAX, s, A(double*));
        }
        case ext::SUMMATION: {
            sdata_t* s = S();
            return minmax(MM_SUM, s, A(double*));
        }
        case ext::CONVERT: {
            sdata_t *s = S(), *from = S(), *to = S();
            return convert_fn(s, from, to);
        }
        case ext::EXCHANGE: {
            sdata_t *s = S(), *a = S(), *b = S();
            return ptr(_P_exchange_(s, a, b));
        }
        case ext::COMPAREST: {
            sdata_t **only = A(sdata_t**), **both = A(sdata_t**);
            sdata_t *a = S(), *b = S();
            _P_comparest(a, b, only, both);
            return 0;
        }
        case ext::BLOCK: {
            sdata_t** out = A(sdata_t**);
            sdata_t *v = S(), *l = S();
            _P_block(out, v, l);
            return 0;
        }
        case ext::REMOVE: {
            sdata_t** out = A(sdata_t**);
            int64_t *code = A(int64_t*), *pos = A(int64_t*);
            _P_remove(out, S(), pos, code);
            return 0;
        }
        case ext::SORTX: {
            sdata_t* s = S();
            int a = I(), b = I();
            return ptr(_P_sortx_(s, a, b, S()));
        }
        case ext::EFIELD: {
            sdata_t *s = S(), *d = S();
            int f = I(), n = I();
            return efield(s, d, f, n);
        }
        case ext::ELOCATE: {
            int u = I();
            sdata_t *x = S(), *arr = S();
            int at = I(), v = I(), st = I();
            int64_t* pos = A(int64_t*);
            return _P_elocate(u, x, arr, at, v, st, pos, S());
        }
        case ext::VALUE_PAIR: {
            int a = I();
            return value_pair(a, I());
        }
        case ext::DQUOTE_MA: return quoted(_P_quote_ma, S(), '"');
        case ext::SQUOTE_MA: return quoted(_P_quote_ma, S(), '\'');
        case ext::LOWER: return ptr(_P_lowraise(1, S()));
        case ext::RAISE: return ptr(_P_lowraise(-1, S()));
    }
    return unknown();
}

int64_t dispatch_statements(int fn, va_list ap) {
    switch (fn) {
        case ext::INPUTCLEAR: gate::inputclear(ctx()); return 0;
        case ext::HUSH: gate::hush(ctx(), I()); return 0;
        case ext::CLEARSELECT: _P_clearselect_var(A(descr_t*)); return 0;
        case ext::PASSLIST: _P_passlist_var(A(descr_t*)); return 0;
        case ext::RTNLIST: _P_rtnlist_var(A(descr_t*)); return 0;
        case ext::AUX: gate::aux(ctx(), I()); return 0;
        case ext::SPOOLQ: gate::spoolq(ctx(), I()); return 0;
        case ext::INPUTPARITY: gate::inputparity(ctx(), I()); return 0;
        case ext::PRINTCHAR: return printchar(S());
        case ext::OUTX: gate::outx(ctx(), I()); return 0;
        case ext::SPOOLER: {
            sdata_t* a = S();
            sd_release(a);
            sd_release(S());
            return 0;
        }
        case ext::CHAP: (void)I(); return 0;
        case ext::FILELOCK_WAIT: return _P_filelock(A(file_ref*), FILELOCK_WAITS);
        case ext::FILELOCK: return _P_filelock(A(file_ref*), FILELOCK_REPORTS);
        case ext::FILEUNLOCK: return _P_fileunlock(A(file_ref*));
        case ext::TRANS_STMT:
        case ext::TRANS: {
            int op = I(), v = I();
            return _P_trans(op, v, S());
        }
        case ext::TA: return gate::ta(ctx(), I()) >= 0 ? 1 : 0;
        case ext::INPUTCTRL: return gate::inputctrl(ctx(), I()) >= 0 ? 1 : 0;
        case ext::STUFFIB: gate_str(gate::STUFFIB, S()); return 0;
        case ext::FILLCHARS: gate_str(gate::FILLCHARS, S()); return 0;
        case ext::DELETE: {
            file_ref* fr = A(file_ref*);
            _P_delete_item(gate::DELETE_ONERR, fr, S());
            return 0;
        }
        case ext::CLEARFILE: return _P_clearfile_onerr(A(file_ref*));
        case ext::CLEARDATA: gate::cleardata(ctx()); return 0;
        case ext::WRITEX: return _P_writex();
        case ext::HUSH_STATUS: {
            int n = I();
            descr_t* d = A(descr_t*);
            gate::hush_status(ctx(), n, &d->i);
            return 0;
        }
    }
    return dispatch_strings(fn, ap);
}

#undef A
#undef S
#undef I

}  // namespace

extern "C" int64_t _P_ext_(int count, int fn, ...) {
    (void)count;
    switch (fn) {
        case ext::AM: return ptr(_str_am);
        case ext::VM: return ptr(_str_vm);
        case ext::SVM: return ptr(_str_svm);
        case ext::INMAT: return __inmat[__level & 15];
    }
    if (fn <= 0 || fn > ext::LAST) return unknown();
    va_list ap;
    va_start(ap, fn);
    int64_t r = dispatch_statements(fn, ap);
    va_end(ap);
    return r;
}
