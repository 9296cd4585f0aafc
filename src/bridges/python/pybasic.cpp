// The BASIC side of the Python bridge: a call of an entry of px_bi_py with BASIC arguments and its
// result stored as an assignment stores it, the control calls a BASIC program may make, the
// reference counts that descriptors holding Python objects keep, the end of a program level, and the
// terminal callbacks Python reads and prints by (the level's terminal, through the run time).
//
// A control call from BASIC never hands the bridge a BASIC integer as an address: the control block
// is the bridge's own, and the codes that take a thread state are refused.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bridges/python/pybridge.h"
#include "monitor/gate/gate_codes.h"
#include "runtime/level.h"
#include "runtime/term.h"
#include "runtime/value.h"

Q4_PyRT* q4py_rt = nullptr;

namespace {

constexpr int PY_MAX_ARGS = 15;
constexpr int PY_TEMPS = 32;

constexpr auto INPUT_LINE = gate::INPUT;

sdata_t* tmp_text(const char* text, size_t n) {
    sdata_t* s = str_alloc(static_cast<int>(n), sd::TMP);
    if (n > 0) std::memcpy(s->s, text, n);
    s->l = static_cast<int>(n);
    return s;
}

// Python's output goes to the level's terminal as PRINT without a new line sends it.
void term_out_default(const char* text) { _P_print_n(tmp_text(text, std::strlen(text))); }

// A line of the level's terminal, as INPUT reads it with no prompt of its own.
char* term_in_default(void) {
    _P_prompt(_str_null);
    descr_t d{};
    d.p = _str_null;
    d.f = df::V_STR;
    _P_input(INPUT_LINE, &d.p);
    size_t n = (d.f & df::STR) && d.p ? static_cast<size_t>(d.p->l) : 0;
    char* line = static_cast<char*>(std::malloc(n + 1));
    if (line) {
        if (n > 0) std::memcpy(line, d.p->s, n);
        line[n] = 0;
    }
    d_release(&d);
    return line;
}

py_ctl control() { return reinterpret_cast<py_ctl>(px_bi_py[0]); }

void fill_params(int64_t* p) {
    std::memset(p, 0, sizeof(int64_t) * PYP_WORDS);
    p[PYP_RT] = reinterpret_cast<int64_t>(q4py_rt);
    p[PYP_INPUT] = reinterpret_cast<int64_t>(&_P_pyInput);
    p[PYP_PRINT] = reinterpret_cast<int64_t>(&_P_pyPrint);
    p[PYP_NEW_LEVEL] = __level;
}

// The value of one BASIC argument as an entry reads it; strings are copied NUL-terminated.
int64_t arg_value(const descr_t* d, char** copy) {
    *copy = nullptr;
    if (d->f & df::INT) return d->i;
    if (d->f & df::FLT) return static_cast<int64_t>(d->r);
    if ((d->f & df::STR) && d->p) {
        *copy = static_cast<char*>(std::malloc(d->p->l + 1));
        if (!*copy) return 0;
        std::memcpy(*copy, d->p->s, d->p->l);
        (*copy)[d->p->l] = 0;
        return reinterpret_cast<int64_t>(*copy);
    }
    return 0;
}

int64_t refuse(const char* message) {
    U_setPythonException(message);
    return -1;
}

// A malloc'd copy of an exception text, as a string result.
int64_t text_result(const char* text, int* type) {
    char* c = strdup(text ? text : "");
    if (!c) return refuse("Unable to allocate memory for Q4 Python runtime");
    *type = PYR_STRING;
    return reinterpret_cast<int64_t>(c);
}

// A control call made by a BASIC program: argument 1 is the code; code 14 takes the object's
// handle and the change (+1 or -1) as arguments 2 and 3.
int64_t control_from_basic(const int* idx, const int64_t* temps, int* type) {
    int argc = static_cast<int>(temps[0]);
    int code = argc >= 1 ? static_cast<int>(temps[idx[1]]) : 0;
    int64_t p[PYP_WORDS];
    if (!q4py_rt) {
        // The run-time record first, without an interpreter.
        fill_params(p);
        p[PYP_INIT_ONLY] = 1;
        if (control()(PYC_ACQUIRE, p) != 0) return -1;
        q4py_rt = reinterpret_cast<Q4_PyRT*>(p[PYP_RT]);
    }
    fill_params(p);
    switch (code) {
    case PYC_TYPE: return text_result(getExceptionType(), type);
    case PYC_MSG: return text_result(getExceptionMsg(), type);
    case PYC_TRACE: return text_result(getExceptionTrace(), type);
    case PYC_RELEASE:
    case PYC_PENDING: return control()(code, p);
    case PYC_REINIT:
        // Python cannot be finalised under a live sub-interpreter.
        if (q4py_rt->pThreadState) return refuse("Python cannot be initialised again while it is in use");
        return control()(code, p);
    case PYC_WRAPUP: {
        p[PYP_TERM_OR_LEVEL] = __level;
        int64_t r = control()(code, p);
        q4py_rt = reinterpret_cast<Q4_PyRT*>(p[PYP_RT]);
        return r;
    }
    case PYC_REF: {
        if (argc < 3) return refuse("Incorrect number of arguments");
        if (control()(PYC_ACQUIRE, p) != 0) return -1;
        q4py_rt = reinterpret_cast<Q4_PyRT*>(p[PYP_RT]);
        p[PYP_OBJECT] = temps[idx[2]];
        p[PYP_DELTA] = temps[idx[3]] > 0 ? 1 : -1;
        control()(PYC_REF, p);
        control()(PYC_RELEASE, p);
        return 0;
    }
    default: return refuse("Control code not available to BASIC programs");
    }
}

}  // namespace

extern "C" {

void (*q4py_term_out)(const char* text) = term_out_default;
char* (*q4py_term_in)(void) = term_in_default;

char* _P_pyInput(const char* prompt) {
    if (prompt && *prompt) q4py_term_out(prompt);
    return q4py_term_in();
}

void _P_pyPrint(const char* text) {
    if (text && *text) q4py_term_out(text);
}

int64_t q4py_dispatch(int slot, int* idx, int64_t* temps, descr_t* descs, int* type) {
    *type = PYR_INT;
    if (slot < 0 || slot >= PX_BI_PY_SLOTS || !px_bi_py[slot]) return refuse("Invalid Python call");
    if (slot == 0) return control_from_basic(idx, temps, type);
    int64_t params[PYP_WORDS];
    fill_params(params);
    int64_t r = control()(PYC_ACQUIRE, params);
    q4py_rt = reinterpret_cast<Q4_PyRT*>(params[PYP_RT]);
    if (r != 0) return r;
    r = reinterpret_cast<py_entry>(px_bi_py[slot])(idx, temps, descs, type, q4py_rt);
    control()(PYC_RELEASE, params);
    return r;
}

void q4py_store(descr_t* result, int64_t v, int type) {
    // The object's reference goes back through the bridge itself, whether or not the run time's
    // hook is filled (tests call the bridge without the product's start-up).
    if (result->f & df::PYOBJ) {
        q4py_funcref(result, -1);
        result->f &= ~df::PYOBJ;
    }
    d_release(result);
    switch (type) {
    case PYR_OBJECT:
        _leti(result, v);
        if (v > 0) result->f |= df::PYOBJ;
        break;
    case PYR_STRING: {
        char* c = reinterpret_cast<char*>(v);
        _lets_tmp(result, tmp_text(c ? c : "", c ? std::strlen(c) : 0));
        std::free(c);
        break;
    }
    case PYR_DOUBLE: {
        double* d = reinterpret_cast<double*>(v);
        _letr(result, d ? *d : 0);
        std::free(d);
        break;
    }
    default: _leti(result, v); break;
    }
}

int64_t q4py_call(int slot, int argc, descr_t* args, descr_t* result) {
    if (argc < 0 || argc > PY_MAX_ARGS) {
        q4py_store(result, refuse("Invalid Python call"), PYR_INT);
        return -1;
    }
    int idx[PY_MAX_ARGS + 1] = {};
    int64_t temps[PY_TEMPS] = {};
    descr_t descs[PY_TEMPS] = {};
    char* copies[PY_MAX_ARGS + 1] = {};
    temps[0] = argc;
    for (int k = 1; k <= argc; k++) {
        idx[k] = k;
        descs[k] = args[k - 1];
        temps[k] = arg_value(&args[k - 1], &copies[k]);
    }
    int type = PYR_INT;
    int64_t r = q4py_dispatch(slot, idx, temps, descs, &type);
    for (char* c : copies) std::free(c);
    q4py_store(result, r, type);
    return type == PYR_INT ? r : 0;
}

int q4py_funcref(descr_t* d, int delta) {
    if (!px_bi_py[0] || !q4py_rt || !(d->f & df::PYOBJ)) return 0;
    int64_t p[PYP_WORDS];
    fill_params(p);
    if (control()(PYC_ACQUIRE, p) != 0) return 0;
    p[PYP_OBJECT] = d->i;
    p[PYP_DELTA] = delta > 0 ? 1 : -1;
    control()(PYC_REF, p);
    control()(PYC_RELEASE, p);
    return 0;
}

int q4py_funcexit(int wrapup) {
    if (!px_bi_py[0] || !q4py_rt) return 0;
    int64_t p[PYP_WORDS];
    fill_params(p);
    control()(PYC_RELEASE, p);
    if (wrapup) {
        p[PYP_TERM_OR_LEVEL] = __level;
        control()(PYC_WRAPUP, p);
        q4py_rt = reinterpret_cast<Q4_PyRT*>(p[PYP_RT]);
    }
    return 0;
}

}  // extern "C"
