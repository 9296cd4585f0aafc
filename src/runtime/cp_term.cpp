// Host-program calls that pass one operand to a virtual routine of the monitor: terminal output,
// the printer and echo switches, DATE, TIME, TIMEDATE and SORT. Each is the host-program form of the
// BASIC statement that sends the same entry code; a negative result goes to _CP_errno and gives -1.
#include <cstring>
#include "runtime/cp.h"
#include "runtime/cp_gate.h"
#include "runtime/level.h"
#include "runtime/value.h"

namespace {

// PRINT and CRT output is dropped while the level's printer-page flag is set.
bool page_dropped() {
    level_state_t* ls = _P_ls();
    return ls && ls->printer_page;
}

int text_out(gate::code<gate::print_view> code, CPSTR s) {
    if (page_dropped()) return 0;
    return cp_result(gate::call(cp_gate_ctx(), code, &s));
}

int int_out(gate::code<gate::out_view> code, int n) { return cp_result(gate::call(cp_gate_ctx(), code, n)); }

int day_or_time(gate::code<gate::date_view> code, int* out) {
    int r = gate::call(cp_gate_ctx(), code);
    if (r < 0) {
        *out = -1;
        _CP_errno = r;
        return -1;
    }
    *out = r;
    return 0;
}

}  // namespace

extern "C" {

int _CP_print(CPSTR s) { return text_out(gate::PRINT, s); }
int _CP_print_n(CPSTR s) { return text_out(gate::PRINT_N, s); }
int _CP_crt(CPSTR s) { return text_out(gate::CRT, s); }
int _CP_crt_n(CPSTR s) { return text_out(gate::CRT_N, s); }

int _CP_crtf(void) {
    if (page_dropped()) return 0;
    return cp_result(gate::crtf(cp_gate_ctx()));
}

int _CP_print_on(int n) { return int_out(gate::PRINT_ON, n); }
// Only tells the monitor: the level's PRINTER state and printer-page flag stay as they are.
int _CP_printer(int n) { return int_out(gate::PRINTER, n); }
int _CP_echo(int n) { return int_out(gate::ECHO, n); }
int _CP_out(int n) { return int_out(gate::OUT, n); }
int _CP_break(int n) { return int_out(gate::BREAK_SET, n); }

int _CP_date(int* out) { return day_or_time(gate::DATE, out); }
int _CP_time(int* out) { return day_or_time(gate::TIME, out); }

int _CP_timedate(CPSTR* out) {
    int r = gate::timedate(cp_gate_ctx(), out);
    cp_terminate(*out);
    return r < 0 ? cp_result(r) : 0;
}

// The monitor writes the sorted array into a result block of the array's size that this call makes
// (as BASIC's SORT does), never into the caller's string, which may be short or static.
int _CP_sort(CPSTR* out, CPSTR array) {
    level_state_t* ls = _P_ls();
    int64_t casing = ls ? ls->casing : 0;
    CPSTR result = str_alloc(array->l, sd::VAR);
    if (result != _str_null) result->l = 0;
    CPSTR in = array;
    int r = gate::sort(cp_gate_ctx(), &result, &in, casing);
    if (result->l > result->b && !(result->f & sd::STATIC)) result->l = result->b;
    cp_store(out, result);
    cp_terminate(*out);
    return cp_result(r);
}

}  // extern "C"
