// The u-commands (ucommands.h): BASIC values marshalled into the monitor's u-command routine and
// its answers stored back. A TMP string operand is consumed after the call; nothing here raises a
// run-time error.
#include "runtime/ucommands.h"
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "monitor/gate/gate_calls.h"
#include "q4/file_ref.h"
#include "runtime/level.h"
#include "runtime/value.h"

namespace {

// Close kinds of UCLOSE.
constexpr int CLOSE_KIND_HOST = -1, CLOSE_KIND_DEFAULT = -2;
// What USYSTEM passes for -1 (which means "text follows" to the monitor).
constexpr int USYSTEM_MINUS_ONE = -2;
constexpr int USYSTEM_TEXT_RESULT = -1;

inline void* ctx() { return __CPid[__level & 15]; }

inline file_ref* ref_of(descr_t* v) { return reinterpret_cast<file_ref*>(&v->rf); }

bool host_file(descr_t* v) { return (v->f & df::FILE) && (ref_of(v)->ff & fr_ff::HOST_FILE); }

int close_kind(descr_t* v) { return (ref_of(v)->ff & fr_ff::HOST_CLOSE) ? CLOSE_KIND_HOST : CLOSE_KIND_DEFAULT; }

int64_t host_handle(descr_t* v) { return ref_of(v)->base; }

// What the variable held before it receives a host file or process: a host file is closed through
// the monitor, a database file as by CLOSE, a string freed.
void release_previous(descr_t* v) {
    if (host_file(v)) {
        gate::uclose(ctx(), close_kind(v), host_handle(v));
        v->f = 0;
        return;
    }
    d_release(v);
    v->f = 0;
}

// A host file into the variable: the reference's flags, modulo 0, the handle as its base.
void store_host_file(descr_t* v, int handle, bool ncom) {
    release_previous(v);
    file_ref* fr = ref_of(v);
    fr->ff = fr_ff::HOST_FILE | (ncom ? fr_ff::NCOM_HOLDER : 0);
    fr->mod = 0;
    fr->base = handle;
    v->f = df::FILE;
}

// The target of a read: a string or select-list block it holds stays (its hint cleared), else it
// starts as the empty string; afterwards it holds a string.
void prepare_target(descr_t* t) {
    if ((t->f & (df::STR | df::SEL)) && t->p) t->p->r = 0;
    else t->p = _str_null;
}

}  // namespace

extern "C" {

int _P_uclose(descr_t* v) {
    if (!(v->f & df::FILE)) return 0;
    if (v->f & df::NCOM) ref_of(v)->ff |= fr_ff::NCOM_HOLDER;
    if (!host_file(v)) return 0;
    int r = gate::uclose(ctx(), close_kind(v), host_handle(v));
    v->f = 0;
    return r == 0 ? 1 : 0;
}

int _P_ucreate(sdata_t* name, int mode, descr_t* v) {
    int r = gate::ucreate(ctx(), &name, mode);
    sd_release(name);
    if (r < 0) return 0;
    store_host_file(v, r, false);
    return 1;
}

int _P_uopen(sdata_t* name, int mode, int flags, descr_t* v) {
    const bool ncom = (v->f & df::NCOM) != 0;
    int r = gate::uopen(ctx(), &name, mode, flags);
    sd_release(name);
    if (r < 0) return 0;
    store_host_file(v, r, ncom);
    return 1;
}

int _P_udelete(sdata_t* name, int mode) {
    int r = gate::udelete(ctx(), &name, mode);
    sd_release(name);
    return r >= 0 ? 1 : 0;
}

int _P_uerror(void) { return gate::uerror(ctx()); }

void _P_uexecute(sdata_t* command, int mode, descr_t* v) {
    int r = gate::uexecute(ctx(), &command, mode);
    sd_release(command);
    release_previous(v);
    if (r <= 0) {
        // A command that did not start is no process: the program sees the failure as a number.
        v->i = r;
        v->f = df::V_INT;
        return;
    }
    v->i = (int64_t)(uint32_t)r | ((int64_t)mode << 32);
    v->f = df::HOSTPROC;
}

int _P_ulock(descr_t* v, int a, int b) {
    return gate::ulock(ctx(), host_handle(v), a, b) >= 0 ? 1 : 0;
}

int _P_ulseek(descr_t* v, int offset, int origin) {
    return gate::ulseek(ctx(), host_handle(v), offset, origin);
}

void _P_umessageLine(int a, int b, int c, sdata_t* text) {
    gate::umessage_line(ctx(), a, b, c, &text);
    sd_release(text);
}

void _P_umessageProc(descr_t* v, int a, int b, sdata_t* text) {
    gate::umessage_proc(ctx(), v->i, a, b, &text);
    sd_release(text);
}

int _P_uread(descr_t* v, int length, descr_t* target) {
    prepare_target(target);
    int r = gate::uread(ctx(), host_handle(v), length, &target->p);
    target->f = df::V_STR;
    return r > 0 ? 1 : 0;
}

int _P_ureadline(descr_t* v, sdata_t* s, descr_t* target) {
    prepare_target(target);
    int r = gate::ureadline(ctx(), host_handle(v), s, &target->p);
    target->f = df::V_STR;
    sd_release(s);
    return r;
}

int _P_uwrite(descr_t* v, sdata_t* text) {
    int r = gate::uwrite(ctx(), host_handle(v), &text);
    sd_release(text);
    return r;
}

int _P_uwaitfor(descr_t* v, int times) {
    if (!(v->f & df::HOSTPROC)) return 1;
    for (;;) {
        if (gate::uwaitfor(ctx(), v->i) <= 0) {
            v->f = 0;
            return 1;
        }
        if (times <= 0) return 0;
        sleep(1);
        --times;
    }
}

// The block holds the argument's text and room for the monitor's answer: never less than the
// argument, so a long argument is never copied past the block's end.
sdata_t* _P_usystem(int n, sdata_t* arg) {
    const int room = arg->l > USYSTEM_BLOCK ? arg->l : USYSTEM_BLOCK;
    sdata_t* block = str_alloc(room, sd::TMP);
    if (arg->l) std::memcpy(block->s, arg->s, (size_t)arg->l);
    int64_t number = -1;
    if (n == USYSTEM_TEXT || n >= USYSTEM_TEXT_FROM) {
        block->l = arg->l;
    } else {
        block->s[arg->l] = 0;
        number = std::strtol(block->s, nullptr, 10);
        if (number == -1) number = USYSTEM_MINUS_ONE;
        block->s[0] = (char)mk::SM;
        block->l = 0;
    }
    int r = gate::usystem(ctx(), number, n, &block);
    if (r == USYSTEM_TEXT_RESULT) {
        const void* end = std::memchr(block->s, mk::SM, (size_t)block->l);
        if (end) block->l = int32_t(static_cast<const char*>(end) - block->s);
    } else {
        block->l = std::snprintf(block->s, (size_t)block->b + 1, "%d", r);
    }
    block->f = sd::TMP;
    sd_release(arg);
    return block;
}

}  // extern "C"
