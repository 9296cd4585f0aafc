// The BASIC side of the Python bridge: a call of an entry of px_bi_py with BASIC arguments and its
// result stored as an assignment stores it, the reference counts that descriptors holding Python
// objects keep, the end of a program level, and the terminal callbacks Python reads and prints by.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bridges/python/pybridge.h"
#include "runtime/level.h"
#include "runtime/value.h"

Q4_PyRT* q4py_rt = nullptr;

namespace {

constexpr int PY_MAX_ARGS = 15;
constexpr int PY_TEMPS = 32;
constexpr int PY_LINE = 4096;

void term_out_default(const char* text) {
    size_t n = std::strlen(text);
    while (n > 0) {
        ssize_t k = write(1, text, n);
        if (k <= 0) return;
        text += k;
        n -= k;
    }
}

char* term_in_default(void) {
    char line[PY_LINE];
    if (!std::fgets(line, sizeof line, stdin)) line[0] = 0;
    line[std::strcspn(line, "\r\n")] = 0;
    return strdup(line);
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

// Drops what the result descriptor holds of Python before it is assigned again.
void reset_result(descr_t* r) {
    if (r->f & df::PYOBJ) {
        q4py_funcref(r, -1);
        r->f &= ~df::PYOBJ;
    }
}

void store_result(descr_t* result, int64_t v, int type) {
    reset_result(result);
    switch (type) {
    case PYR_OBJECT:
        _leti(result, v);
        if (v > 0) result->f |= df::PYOBJ;
        break;
    case PYR_STRING: {
        char* c = reinterpret_cast<char*>(v);
        int n = c ? static_cast<int>(std::strlen(c)) : 0;
        sdata_t* s = str_alloc(n, sd::TMP);
        if (n > 0) std::memcpy(s->s, c, n);
        if (n > 0) s->l = n;
        _lets_tmp(result, s);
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

int64_t q4py_call(int slot, int argc, descr_t* args, descr_t* result) {
    if (argc < 0 || argc > PY_MAX_ARGS || slot < 0 || slot >= PX_BI_PY_SLOTS || !px_bi_py[slot]) {
        U_setPythonException("Invalid Python call");
        store_result(result, -1, PYR_INT);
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
    int64_t params[PYP_WORDS];
    fill_params(params);
    int64_t r;
    int type = PYR_INT;
    if (slot == 0) {
        r = control()(static_cast<int>(temps[1]), params);
    } else if ((r = control()(PYC_ACQUIRE, params)) == 0) {
        q4py_rt = reinterpret_cast<Q4_PyRT*>(params[PYP_RT]);
        r = reinterpret_cast<py_entry>(px_bi_py[slot])(idx, temps, descs, &type, q4py_rt);
        control()(PYC_RELEASE, params);
    } else {
        q4py_rt = reinterpret_cast<Q4_PyRT*>(params[PYP_RT]);
    }
    for (char* c : copies) std::free(c);
    store_result(result, r, type);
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
