// Program entries (_P_vm_interp_main, _P_vm_interp_sub) and the exit routine of a main program's
// level.
#include <cstring>
#include "interp/interp.h"
#include "monitor/gate.h"
#include "opcodes/handler.h"
#include "runtime/conv.h"

extern "C" {
// Run-time and loader routines called when linked in.
void _P_get_load_info(char** name, char** rest) __attribute__((weak));
void pld_cleansub(void) __attribute__((weak));
}

namespace {

// The program's name and the text after its first blank, into the caller's buffers.
void load_info(char* name, size_t nn, char* rest, size_t nr) {
    name[0] = rest[0] = 0;
    const char* full = nullptr;
    char* n = nullptr;
    char* r = nullptr;
    if (_P_get_load_info) {
        _P_get_load_info(&n, &r);
        if (n) std::strncpy(name, n, nn - 1), name[nn - 1] = 0;
        if (r) std::strncpy(rest, r, nr - 1), rest[nr - 1] = 0;
        return;
    }
    full = __modname ? __modname : "";
    const char* blank = std::strchr(full, ' ');
    size_t len = blank ? (size_t)(blank - full) : std::strlen(full);
    if (len >= nn) len = nn - 1;
    std::memcpy(name, full, len);
    name[len] = 0;
    if (blank) {
        std::strncpy(rest, blank + 1, nr - 1);
        rest[nr - 1] = 0;
    }
}

}  // namespace

extern "C" {

int _P_vm_interp_sub(int nargs, descr_t* args, void* arrs) {
    char* image = __statp ? *(char**)__statp : nullptr;
    if (!image) _P_abort(2);
    objhdr_t* hdr = (objhdr_t*)(image + pld_img::OBJECT);
    char name[256], rest[256];
    load_info(name, sizeof name, rest, sizeof rest);
    int32_t* loading = (int32_t*)(image + pld_img::LOADING);
    if (*loading) {
        uint32_t size = *(uint32_t*)(image + pld_img::OBJ_SIZE);
        if (tesk_interp_reloc_n(hdr, size)) {
            *loading = 0;
        } else {
            int lv = __level & 15;
            size_t n1 = std::strlen(name) + 1, n2 = std::strlen(rest) + 1;
            call_stack_t* cs = (call_stack_t*)_P_mem_calloc(sizeof(call_stack_t) + n1 + n2);
            cs->modname = (char*)(cs + 1);
            cs->name2 = cs->modname + n1;
            std::memcpy(cs->modname, name, n1);
            std::memcpy(cs->name2, rest, n2);
            __call_stack[lv] = cs;
            level_state_t* ls = (level_state_t*)_P_mem_calloc(192);
            ls->exit_routine = _P_vm_interp_exit;
            __structure[lv] = ls;
            _P_err_msg(255, 877, _cs_(name));
            _P_wrapup(0, 1);
        }
    }
    interp_result_t res{0, 0};
    return tesk_interp(&res, hdr, name, rest, nargs, args, (arr_entry_t*)arrs);
}

int _P_vm_interp_main(void) { return _P_vm_interp_sub(0, nullptr, nullptr); }

void _P_vm_interp_exit(int code) {
    int lv = __level & 15;
    __wrphndl[lv] = nullptr;
    __sighndl[lv] = nullptr;
    if (pld_cleansub) pld_cleansub();
    __structure[lv] = nullptr;
    tesk(__CPid[lv], GATE_DISCONNECT_LEVEL, (int64_t)code);
}

void _P_init_shell_variables(interp_ctx_t* ctx) {
    (void)ctx;
    sdata_t* names[3] = {_str_PYEXCEPTIONTYPE, _str_PYEXCEPTIONMSG, _str_PYEXCEPTIONTRACEBACK};
    for (sdata_t* n : names) {
        sdata_t* r = _P_oconv_(n, _str_U91);
        if (r && r->f == sd::TMP) str_free(&r);
    }
}

}  // extern "C"
