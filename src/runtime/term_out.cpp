// Terminal output of BASIC programs: PRINT and CRT with and without a line end, the printer and
// terminal switches, HEADING, FOOTING, PAGE, PROMPT, and the cursor function @(col, row) with its
// per-level choice of how the terminal type positions the cursor (a loaded @-function program, the
// type's compiled cursor-control program from the terminal definitions, or the monitor's codes).
//
// Each statement is one gate call with its fixed code word; a TMP string argument is freed after
// it. The level's record keeps the printer-page flag, the PRINTER flag, the prompt character and
// the @-function choice (term_prog: entry, or program text / _str_null in its name word).
#include <cstring>
#include "monitor/gate/gate_calls.h"
#include "runtime/files.h"
#include "runtime/level.h"
#include "runtime/system.h"
#include "runtime/term.h"
#include "runtime/value.h"

namespace {

// HEADING's gate result for a heading the monitor refuses; fatal run-time error 32 follows.
constexpr int HEADING_REFUSED = -23;
constexpr int RTE_HEADING = 32;
constexpr unsigned char NO_PROMPT = 0xFF;
constexpr int RESULT_BLOCK = 12;

void* ctx() { return __CPid[__level & 15]; }

void text_call(gate::code<gate::print_view> code, sdata_t* s) {
    gate::call(ctx(), code, &s);
    sd_release(s);
}

void clear_page_flag() {
    if (level_state_t* ls = _P_ls()) ls->printer_page = 0;
}

// A string the monitor left at *r: TMP unless it is a constant.
sdata_t* monitor_string(sdata_t* r) {
    if (!r) return _str_null;
    if (!(r->f & sd::STATIC)) r->f = sd::TMP;
    return r;
}

sdata_t* fresh_result() {
    sdata_t* r = str_alloc(RESULT_BLOCK, sd::TMP);
    r->l = 0;
    return r;
}

sdata_t* monitor_at(int col, int row) {
    sdata_t* r = fresh_result();
    gate::at_monitor(ctx(), &r, col, row);
    return monitor_string(r);
}

// A loaded @-function program: called with a result and the two numbers.
sdata_t* call_entry(pload_req_t* req, int col, int row) {
    descr_t args[3] = {};
    args[1].f = df::V_INT;
    args[1].i = col;
    args[2].f = df::V_INT;
    args[2].i = row;
    __statp = req->statp;
    __modname = req->modname;
    req->entry(3, args, nullptr);
    sdata_t* out = _str_null;
    if (args[0].f & df::STR) {
        out = _copy_sdata(args[0].p);
        out->f = out == _str_null ? out->f : sd::TMP;
    }
    for (descr_t& d : args) d_release(&d);
    return out;
}

// The type's compiled cursor program from the terminal definitions, or _str_null when there is
// none (no file, no item, not a program, a type name that may not be spliced into an item id).
sdata_t* read_definition(level_state_t* ls, const sdata_t* type) {
    if (!term_type_ok(type->s, type->l)) return _str_null;
    file_ref fr{};
    if (!_P_open(&fr, _cs_("dict"), _cs_("dm,devices,"), 0)) return _str_null;
    sdata_t* prog = _str_null;
    if (ls->printer_on == 0) {
        sdata_t* id = str_alloc(3 + type->l, sd::TMP);
        std::memcpy(id->s, "io.", 3);
        std::memcpy(id->s + 3, type->s, size_t(type->l));
        int64_t found = 0;
        prog = str_alloc(0, sd::VAR);
        if (!_P_read(gate::READ, &prog, &fr, id, &found) || !_P_interp_reloc_ccl(prog)) str_free(&prog);
        if (!prog) prog = _str_null;
        else if (!(prog->f & sd::STATIC)) prog->f = sd::VAR;
    }
    _P_close(&fr);
    return prog;
}

// The first @(col, row) of a level: the choice is made and kept until _reset_at.
sdata_t* first_at(level_state_t* ls, int col, int row) {
    sdata_t* type = _P_system_(7, -1);
    if (!(type->f & sd::STATIC)) type->f = sd::VAR;
    pload_req_t* req = &ls->term_prog;
    req->name = read_definition(ls, type);
    str_free(&type);
    if (req->name == _str_null) return monitor_at(col, row);
    return _P_interp_ccl(req->name, col, row);
}

}  // namespace

extern "C" {

void _P_print(sdata_t* s) { text_call(gate::PRINT, s); }

void _P_print_n(sdata_t* s) {
    level_state_t* ls = _P_ls();
    if (ls && ls->printer_page) {
        sd_release(s);
        return;
    }
    text_call(gate::PRINT_N, s);
}

void _P_crt(sdata_t* s) { text_call(gate::CRT, s); }
void _P_crt_n(sdata_t* s) { text_call(gate::CRT_N, s); }
void _P_crtf(void) { gate::crtf(ctx()); }
void _P_print_on(int n) { gate::print_on(ctx(), n); }

void _P_printer(int flag) {
    if (level_state_t* ls = _P_ls()) {
        ls->printer_on = flag;
        ls->printer_page = 0;
    }
    gate::printer(ctx(), flag);
}

void _P_echo(int flag) { gate::echo(ctx(), flag); }

void _P_break(int flag) {
    __nobreak = flag == 0 ? 1 : 0;
    gate::break_set(ctx(), flag);
}

void _P_capturing(int flag) { gate::capturing_set(ctx(), flag); }
void _P_out(int n) { gate::out(ctx(), n); }

void _P_heading(sdata_t* s) {
    clear_page_flag();
    const int r = gate::heading(ctx(), &s);
    sd_release(s);
    if (r == HEADING_REFUSED) _P_abort(RTE_HEADING);
}

void _P_footing(sdata_t* s) {
    clear_page_flag();
    text_call(gate::FOOTING, s);
}

void _P_page(void) {
    clear_page_flag();
    gate::page(ctx());
}

void _P_page_n(int n) {
    clear_page_flag();
    gate::page_n(ctx(), n);
}

void _P_prompt(sdata_t* s) {
    gate::prompt(ctx(), &s);
    if (level_state_t* ls = _P_ls()) ls->prompt = char(s && s->l > 0 ? (unsigned char)s->s[0] : NO_PROMPT);
    sd_release(s);
}

sdata_t* _P_at2_(int col, int row) {
    level_state_t* ls = _P_ls();
    if (!ls) return monitor_at(col, row);
    pload_req_t* req = &ls->term_prog;
    if (req->entry) return call_entry(req, col, row);
    if (!req->name) return first_at(ls, col, row);
    if (req->name == _str_null || ls->printer_on >= 1) return monitor_at(col, row);
    return _P_interp_ccl(req->name, col, row);
}

sdata_t* _P_at1_(int n) {
    sdata_t* r = fresh_result();
    gate::at1(ctx(), &r, n);
    return monitor_string(r);
}

sdata_t* _P_at3_(int a, int b, int c) {
    sdata_t* r = fresh_result();
    gate::at3(ctx(), &r, b, a, c);
    return monitor_string(r);
}

void _reset_at(void) {
    for (level_state_t* ls : __structure) {
        if (!ls) continue;
        if (ls->term_prog.name) str_free(&ls->term_prog.name);
        std::memset(&ls->term_prog, 0, sizeof ls->term_prog);
    }
}

}  // extern "C"
