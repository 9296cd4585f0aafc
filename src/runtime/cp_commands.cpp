// The host-program interface's command calls: EXECUTE of a sentence with its captured output and
// returned codes, and the SYSTEM(n) questions a host-program caller may ask. Each is the host-program
// form of the BASIC statement that sends the same entry code (runtime/commands.h).
//
// Contract (runtime/cp.h): 0 or the monitor's non-negative result; -1 with a negative _CP_errno
// (written only on failure). A result variable always holds a valid string afterwards: a variable
// that the monitor left without a string holds the interface's empty string.
#include <cstdio>
#include <cstring>
#include "runtime/cp.h"
#include "runtime/cp_gate.h"
#include "runtime/value.h"

namespace {

// The host-program kinds of EXECUTE (which result variables it fills).
enum exec_kind { KIND_PLAIN = 0, KIND_RETURNING = 1, KIND_CAPTURING = 2, KIND_BOTH = 3 };
// SYSTEM numbers the interface answers itself.
enum { SYS_EMPTY = 33, SYS_FOUR = 36, SYS_INTERRUPT = 37 };
constexpr int CPE_BAD_ARGUMENT = -34;

// A result variable after the monitor: a string it can hold, flagged VAR unless STATIC.
void settle(CPSTR* v) {
    if (!*v) *v = _CP_str_null;
    cp_flag(*v);
}

void replace(CPSTR* out, const char* text) {
    _CP_str_free(*out);
    *out = _CP_mkstr(text);
}

}  // namespace

extern "C" {

int _CP_execute(int kind, CPSTR command, CPSTR* capturing, CPSTR* returning) {
    if (((kind == KIND_RETURNING || kind == KIND_BOTH) && !returning) ||
        ((kind == KIND_CAPTURING || kind == KIND_BOTH) && !capturing)) {
        _CP_errno = CPE_BAD_ARGUMENT;
        return -1;
    }
    int r;
    switch (kind) {
    case KIND_RETURNING:
        r = gate::execute_returning(cp_gate_ctx(), &command, returning);
        settle(returning);
        break;
    case KIND_CAPTURING:
        r = gate::execute_capturing(cp_gate_ctx(), &command, capturing);
        settle(capturing);
        break;
    case KIND_BOTH:
        r = gate::execute_both(cp_gate_ctx(), &command, capturing, returning);
        settle(capturing);
        settle(returning);
        break;
    default: r = gate::execute(cp_gate_ctx(), &command); break;
    }
    return cp_result(r);
}

int _CP_system(CPSTR* out, int n, int m) {
    if (!out) {
        _CP_errno = CPE_BAD_ARGUMENT;
        return -1;
    }
    if (!*out) *out = _CP_str_null;
    int r = 0;
    char t[16];
    switch (n) {
    case SYS_EMPTY:
        if ((*out)->l) (*out)->l = 0;
        break;
    case SYS_FOUR: replace(out, "4"); break;
    case SYS_INTERRUPT:
        std::snprintf(t, sizeof t, "%d", _CP_interrupt);
        replace(out, t);
        break;
    default: r = gate::system(cp_gate_ctx(), n, out, m); break;
    }
    if (!*out) *out = _CP_str_null;
    cp_terminate(*out);
    return cp_result(r);
}

int _CP_data(CPSTR s) { return cp_result(gate::data(cp_gate_ctx(), &s)); }

int _CP_sleep(CPSTR s) { return cp_result(gate::sleep(cp_gate_ctx(), &s)); }

}  // extern "C"
