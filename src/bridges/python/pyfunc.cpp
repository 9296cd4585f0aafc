// The host-function call of table 12 from a running BASIC program (_P_pyfunc): the call code and the
// arguments the parameter instructions prepared go to the bridge's entry, the three exception
// @-variables are set after every call, and a result that is not an integer is stored whole, by the
// descriptor rules of an assignment, where the program would store the integer: into the call's own
// descriptor target, into the target of the store instruction that follows the call, or into the
// parameter descriptor that stands for the call's integer temporary.
//
// Contract with the interpreter (interp_pyfunc): pc moves only past what was stored here; the
// store that follows is taken over only when it reads the temporary the call writes.
#include <cstring>

#include "bridges/python/pybridge.h"
#include "interp/handler.h"
#include "interp/slots.h"
#include "runtime/conv.h"
#include "runtime/dimarray.h"
#include "runtime/hooks.h"

namespace {

// The call code: slot in bits 8-15, argument count in 16-19.
int code_slot(int64_t code) { return static_cast<int>((code >> 8) & 0xFF); }
int code_argc(int64_t code) { return static_cast<int>((code >> 16) & 15); }

// Words of the call instruction (opcode, target, code); the next instruction starts after them.
constexpr int CALL_WORDS = 3;
constexpr int STORE_WORDS = 3;
// Stores of the call's integer temporary that the bridge performs itself with the whole result.
enum : uint16_t {
    LET_DI_LOCAL = 1414,   // let_di d, x
    LET_DI_REF = 1417,     // let_di a, x
    LET_DI_DESC = 1419,    // let_di D, x
    CVT_ID_LOCAL = 1391,   // cvt_id t, x
    CVT_IR_TEMP = 2058,    // cvt_ir y, x
    LET_DMAT_I = 2080,     // let_dmat_i A, I
};
// The @-variables' assignment through the conversion's user exit, and its longest value.
constexpr int EXC_VALUE_MAX = 1023;

// Sets one @-variable: its name (with the attribute mark the constant ends in) and the text.
void set_at_variable(sdata_t* name_am, const char* text) {
    size_t n = static_cast<size_t>(name_am->l), t = std::strlen(text);
    if (n + t > EXC_VALUE_MAX) t = n < EXC_VALUE_MAX ? EXC_VALUE_MAX - n : 0;
    sdata_t* v = str_alloc(static_cast<int>(n + t), sd::TMP);
    std::memcpy(v->s, name_am->s, n);
    if (t > 0) std::memcpy(v->s + n, text, t);
    v->l = static_cast<int>(n + t);
    sdata_t* r = _P_oconv_(v, _str_U91);
    if (r && r->f == sd::TMP) str_free(&r);
}

void publish(int64_t r) {
    bool failed = r == -1 || getExceptionMsg()[0] != 0 || getExceptionType()[0] != 0;
    set_at_variable(_str_PYEXCEPTIONTYPE, failed ? getExceptionType() : "");
    set_at_variable(_str_PYEXCEPTIONMSG, failed ? getExceptionMsg() : "");
    set_at_variable(_str_PYEXCEPTIONTRACEBACK, failed ? getExceptionTrace() : "");
}

// The descriptor that the store after the call writes, when it reads the call's temporary wr.
descr_t* following_target(interp_ctx_t* c, uint32_t wr, const uint16_t* next) {
    if (next[2] != wr) return nullptr;
    switch (next[0]) {
    case LET_DI_LOCAL:
    case CVT_ID_LOCAL: return op_d(c, next[1]);
    case LET_DI_DESC: return op_D(c, next[1]);
    case LET_DI_REF: return op_a(c, next[1]);
    default: return nullptr;
    }
}

// A whole result (not an integer) where the program stores the call's value; false when the
// program's own store takes the integer *r.
bool store_whole(interp_ctx_t* c, uint32_t wr, descr_t* result, int64_t* r) {
    if (op_is_desc(wr)) {
        _P_copy_descr(op_desc(c, wr), result);
        c->pc += CALL_WORDS;
        return true;
    }
    const uint16_t* next = c->pc + CALL_WORDS;
    if (descr_t* t = following_target(c, wr, next)) {
        _P_copy_descr(t, result);
        c->pc += CALL_WORDS + STORE_WORDS;
        *r = 0;
        return true;
    }
    if (next[0] == CVT_IR_TEMP && next[2] == wr) {
        st_rtemp_of(c, next[1], result);
        c->pc += CALL_WORDS + STORE_WORDS;
        *r = 0;
        return true;
    }
    if (next[0] == LET_DMAT_I && next[2] == wr && (result->f & df::STR)) {
        arr_entry_t* a = op_A(c, next[1]);
        if (!a->elems && a->rows * a->cols != 0) return false;   // the store's own abort
        _P_let_dmats(a->elems, a->rows * a->cols, _copy_sdata(result->p));
        c->pc += CALL_WORDS + STORE_WORDS;
        *r = 0;
        return true;
    }
    if (wr == 0 || wr >= 16) return false;
    // The temporary stands for the whole result in its parameter descriptor.
    _P_copy_descr(&c->params[16 + wr], result);
    c->itemps[wr] = *r;
    c->itemp_status[wr] = 1;
    c->pc += CALL_WORDS;
    return true;
}

}  // namespace

extern "C" {

int64_t _P_pyfunc(interp_ctx_t* c) {
    uint32_t wr = op_w(c, 0);
    int64_t code = op_I(c, op_w(c, 1));
    if (!op_is_desc(wr) && wr < 16) c->itemp_status[wr] = 0;
    c->itemps[0] = code_argc(code);
    int type = PYR_INT;
    int64_t r = q4py_dispatch(code_slot(code), c->param_slots, c->itemps, c->params, &type);
    publish(r);
    if (type == PYR_INT) return r;
    descr_t* result = &c->params[0];
    q4py_store(result, r, type);
    // The integer the program sees when it stores the value itself: a real truncated, a string 0.
    if (type == PYR_OBJECT) r = result->i;
    else if (type == PYR_DOUBLE) r = dbl_trunc(result->r);
    else r = 0;
    store_whole(c, wr, result, &r);
    q4py_store(result, 0, PYR_INT);
    return r;
}

void q4py_install(void) {
    interp_pyfunc = _P_pyfunc;
    rt_hooks.pyfuncref = q4py_funcref;
    rt_hooks.pyfuncexit = q4py_funcexit;
}

}  // extern "C"
