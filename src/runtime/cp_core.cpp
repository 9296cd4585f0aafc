// The host-program interface's common ground: its error number and static strings, the string and
// number functions, the table of CP handles, the terminal-environment and level queries, and the
// calls that pass one operand to the monitor (terminal output, date and time, SORT).
//
// Contract (runtime/cp.h): results first as out-parameters; 0, a handle or the monitor's
// non-negative result on success; -1 with a negative _CP_errno on failure, which is never reset.
// Strings handed out are VAR or STATIC, never TMP, because the run time's routines free TMP operands.
#include <cstring>
#include "monitor/gate/gate.h"
#include "runtime/cp.h"
#include "runtime/cp_gate.h"
#include "runtime/level.h"
#include "runtime/numbers.h"
#include "runtime/value.h"

namespace {
// The interface's static strings: "" and "0".
sdata_const_t<1> cp_str_n = {0, 0, 0, 0, sd::STATIC, {0, 0}};
sdata_const_t<1> cp_str_z = {1, 0, 0, 0, sd::STATIC, {'0', 0}};

// The number of handle entries added when the tables are full.
constexpr int32_t CP_FD_GROWTH = 5;
}  // namespace

extern "C" {

int _CP_errno = 0;
CPSTR _CP_str_null = reinterpret_cast<sdata_t*>(&cp_str_n);
CPSTR _CP_str0 = reinterpret_cast<sdata_t*>(&cp_str_z);

cp_fd_entry* CPfd = nullptr;
cp_fdp_entry* CPfdP = nullptr;
int32_t CPmaxfd = 0;

int32_t _CP_environ = 0;
int32_t _CP_brk = 0;
int32_t _CP_interrupt = 0;

}  // extern "C"

// ---- helpers shared by the interface's files ---------------------------------------------------

void* cp_gate_ctx() { return __CPid[__level & 15]; }

int cp_result(int r) {
    if (r < 0) {
        _CP_errno = r;
        return -1;
    }
    return r;
}

void cp_flag(CPSTR s) {
    if (!(s->f & sd::STATIC)) s->f |= sd::VAR;
}

void cp_terminate(CPSTR s) {
    cp_flag(s);
    // The spare byte after the text always lies inside the block, also in the static constants.
    s->s[s->l] = 0;
}

void cp_store(CPSTR* out, CPSTR result) {
    CPSTR old = *out;
    if (old && old != result && !(old->f & sd::STATIC)) str_free(&old);
    cp_flag(result);
    *out = result;
}

bool cp_handle_ok(int handle) {
    return handle >= 0 && handle < CPmaxfd && CPfd[handle].state != CP_FD_FREE;
}

extern "C" {

// ---- strings ----------------------------------------------------------------------------------

CPSTR _CP_str_alloc(int n) {
    if (n <= 0) return _str_null;
    CPSTR s = str_alloc(n, sd::VAR);
    s->s[n] = 0;
    return s;
}

void _CP_str_free(CPSTR s) {
    if (s && !(s->f & sd::STATIC)) str_free(&s);
}

CPSTR _CP_str_realloc(CPSTR s, int n) {
    CPSTR r = pstralloc(s, n);
    cp_terminate(r);
    return r;
}

CPSTR _CP_mkstr(const char* c) {
    size_t n = std::strlen(c);
    if (n == 0) return _str_null;
    CPSTR s = str_alloc((int)n, sd::VAR);
    std::memcpy(s->s, c, n);
    return s;
}

CPSTR _CP_mkstrl(const char* c, int n) {
    if (n <= 0) return _str_null;
    CPSTR s = str_alloc(n, sd::VAR);
    // The text stops at the first NUL among the n bytes; the rest of the string is zero bytes.
    size_t k = strnlen(c, (size_t)n);
    std::memcpy(s->s, c, k);
    std::memset(s->s + k, 0, (size_t)n - k);
    return s;
}

CPSTR _CP_str_copy(CPSTR s) {
    CPSTR c = _copy_sdata(s);
    cp_flag(c);
    if (c != _str_null) c->s[c->l] = s->s[s->l];
    return c;
}

int _CP_cat(CPSTR* out, CPSTR a, CPSTR b) {
    int n = a->l + b->l;
    CPSTR r = str_alloc(n, sd::VAR);
    if (a->l) std::memcpy(r->s, a->s, (size_t)a->l);
    if (b->l) std::memcpy(r->s + a->l, b->s, (size_t)b->l);
    if (r != _str_null) r->s[n] = 0;
    cp_store(out, r);
    return 0;
}

// ---- numbers ----------------------------------------------------------------------------------

CPSTR _CP_is_(int n) {
    CPSTR s = _is_(n);
    cp_flag(s);
    return s;
}

CPSTR _CP_rs_(double x) {
    CPSTR s = _rs_(x);
    cp_flag(s);
    return s;
}

double _CP_sr_(CPSTR s) { return _sr_(s, nullptr, mk::SM, 1); }

int _CP_si_(CPSTR s) { return (int)_si_(s); }

void _CP_precision(int n) {
    call_stack_t* cs = _P_cs();
    if (cs) cs->precision = n;
}

// ---- CP handles -------------------------------------------------------------------------------

int _CP_new_fd(void) {
    for (int32_t i = 0; i < CPmaxfd; ++i)
        if (CPfd[i].state == CP_FD_FREE) return i;
    int32_t first = CPmaxfd;
    int32_t n = CPmaxfd + CP_FD_GROWTH;
    CPfd = static_cast<cp_fd_entry*>(_P_mem_realloc(CPfd, sizeof(cp_fd_entry) * (size_t)n));
    CPfdP = static_cast<cp_fdp_entry*>(_P_mem_realloc(CPfdP, sizeof(cp_fdp_entry) * (size_t)n));
    std::memset(CPfd + first, 0, sizeof(cp_fd_entry) * CP_FD_GROWTH);
    std::memset(CPfdP + first, 0, sizeof(cp_fdp_entry) * CP_FD_GROWTH);
    CPmaxfd = n;
    return first;
}

int _CP_free_fd(int* handle) {
    if (!handle) {
        _CP_errno = -35;
        return -1;
    }
    if (*handle >= 0 && *handle < CPmaxfd) CPfd[*handle].state = CP_FD_FREE;
    *handle = -1;
    return 0;
}

// ---- environment and level queries ------------------------------------------------------------
// The slave runs without a terminal of its own, so switching modes only records which side the
// caller asked for; the host's terminal-mode routines take over once a line has a terminal.

int _CP_tesk_env(void) {
    _CP_environ = 0;
    return 0;
}

int _CP_unix_env(void) {
    _CP_environ = 1;
    return 0;
}

int _CP_reset_env(void) { return _CP_environ == 1 ? _CP_unix_env() : _CP_tesk_env(); }

int _CP_tesk_break(void) {
    _CP_brk = 0;
    return 0;
}

int _CP_unix_break(void) {
    _CP_brk = 1;
    return 0;
}

int _CP_set_interrupt(int n) {
    _CP_interrupt = n;
    if (n == 10 && _CP_brk) return 1;
    if (_CP_environ == 1) {
        // Back to the database's modes for the break, but the recorded side stays the host's, so
        // that a later _CP_reset_env restores it.
        _CP_tesk_env();
        _CP_environ = 1;
    }
    return 0;
}

int _CP_level(void) { return __level; }

}  // extern "C"
