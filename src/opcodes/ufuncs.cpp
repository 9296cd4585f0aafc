// The host-file and host-process U-functions: UOPEN, UCREATE, UCLOSE, UDELETE, UERROR, UREAD,
// UREADLINE, UWRITE, ULSEEK, ULOCK, UEXECUTE, UWAITFOR, UMESSAGEPROC, UMESSAGELINE and USYSTEM.
// Each handler fetches its operands in word order, calls the one u-command routine of the run time
// (which makes the monitor call and consumes TMP strings), stores the result where the form has one
// and moves pc. A read's target is made a plain string first, so a file or select list it held is
// released rather than lost.
#include "opcodes/strops.h"
#include "runtime/ucommands.h"

namespace {

using namespace sop;

template <uint64_t F>
void uopen(interp_ctx_t* c) {
    sdata_t* name = S_<F, 1>(c);
    int mode = I32_<F, 2>(c), flags = I32_<F, 3>(c);
    descr_t* v = D_<F, 4>(c);
    put_int<F>(c, _P_uopen(name, mode, flags, v));
    next<F>(c);
}

template <uint64_t F>
void ucreate(interp_ctx_t* c) {
    sdata_t* name = S_<F, 1>(c);
    int mode = I32_<F, 2>(c);
    descr_t* v = D_<F, 3>(c);
    put_int<F>(c, _P_ucreate(name, mode, v));
    next<F>(c);
}

template <uint64_t F>
void uclose(interp_ctx_t* c) {
    descr_t* v = D_<F, 1>(c);
    put_int<F>(c, _P_uclose(v));
    next<F>(c);
}

template <uint64_t F>
void uerror(interp_ctx_t* c) {
    put_int<F>(c, _P_uerror());
    next<F>(c);
}

template <uint64_t F>
void uread(interp_ctx_t* c) {
    descr_t* v = D_<F, 1>(c);
    int length = I32_<F, 2>(c);
    descr_t* target = D_<F, 3>(c);
    st_str_target(target);
    put_int<F>(c, _P_uread(v, length, target));
    next<F>(c);
}

template <uint64_t F>
void ureadline(interp_ctx_t* c) {
    descr_t* v = D_<F, 1>(c);
    sdata_t* s = S_<F, 2>(c);
    descr_t* target = D_<F, 3>(c);
    st_str_target(target);
    put_int<F>(c, _P_ureadline(v, s, target));
    next<F>(c);
}

template <uint64_t F>
void uwrite(interp_ctx_t* c) {
    descr_t* v = D_<F, 1>(c);
    sdata_t* s = S_<F, 2>(c);
    put_int<F>(c, _P_uwrite(v, s));
    next<F>(c);
}

template <uint64_t F>
void ulseek(interp_ctx_t* c) {
    descr_t* v = D_<F, 1>(c);
    int offset = I32_<F, 2>(c), origin = I32_<F, 3>(c);
    put_int<F>(c, _P_ulseek(v, offset, origin));
    next<F>(c);
}

template <uint64_t F>
void ulock(interp_ctx_t* c) {
    descr_t* v = D_<F, 1>(c);
    int a = I32_<F, 2>(c), b = I32_<F, 3>(c);
    put_int<F>(c, _P_ulock(v, a, b));
    next<F>(c);
}

template <uint64_t F>
void uexecute(interp_ctx_t* c) {
    sdata_t* command = S_<F, 1>(c);
    int mode = I32_<F, 2>(c);
    descr_t* v = D_<F, 3>(c);
    _P_uexecute(command, mode, v);
    next<F>(c);
}

template <uint64_t F>
void uwaitfor(interp_ctx_t* c) {
    descr_t* v = D_<F, 1>(c);
    int seconds = I32_<F, 2>(c);
    put_int<F>(c, _P_uwaitfor(v, seconds));
    next<F>(c);
}

template <uint64_t F>
void umessageproc(interp_ctx_t* c) {
    descr_t* v = D_<F, 1>(c);
    int a = I32_<F, 2>(c), b = I32_<F, 3>(c);
    sdata_t* text = S_<F, 4>(c);
    _P_umessageProc(v, a, b, text);
    next<F>(c);
}

template <uint64_t F>
void umessageline(interp_ctx_t* c) {
    int a = I32_<F, 1>(c), b = I32_<F, 2>(c), d = I32_<F, 3>(c);
    sdata_t* text = S_<F, 4>(c);
    _P_umessageLine(a, b, d, text);
    next<F>(c);
}

}  // namespace

#define Q4_OP_c766_uopen(h, f) Q4_OP_DEFINE(h, f, uopen)
#define Q4_OP_c765_ucreate(h, f) Q4_OP_DEFINE(h, f, ucreate)
#define Q4_OP_c75e_uclose(h, f) Q4_OP_DEFINE(h, f, uclose)
#define Q4_OP_c760_udelete(h, f) Q4_OP_CALL(h, f, _P_udelete)
#define Q4_OP_c761_uerror(h, f) Q4_OP_DEFINE(h, f, uerror)
#define Q4_OP_c767_uread(h, f) Q4_OP_DEFINE(h, f, uread)
#define Q4_OP_c768_ureadline(h, f) Q4_OP_DEFINE(h, f, ureadline)
#define Q4_OP_c76b_uwrite(h, f) Q4_OP_DEFINE(h, f, uwrite)
#define Q4_OP_c764_ulseek(h, f) Q4_OP_DEFINE(h, f, ulseek)
#define Q4_OP_c763_ulock(h, f) Q4_OP_DEFINE(h, f, ulock)
#define Q4_OP_c762_uexecute(h, f) Q4_OP_DEFINE(h, f, uexecute)
#define Q4_OP_c76a_uwaitfor(h, f) Q4_OP_DEFINE(h, f, uwaitfor)
#define Q4_OP_c76c_umessageproc(h, f) Q4_OP_DEFINE(h, f, umessageproc)
#define Q4_OP_c76d_umessageline(h, f) Q4_OP_DEFINE(h, f, umessageline)
#define Q4_OP_c769_usystem(h, f) Q4_OP_CALL(h, f, _P_usystem)
#include "slots_opcodes.h"
