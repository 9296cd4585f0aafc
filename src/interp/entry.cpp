// Program entries (_P_vm_interp_main, _P_vm_interp_sub) and the exit routine of a main program's
// level.
#include <cstdio>
#include <cstring>
#include "interp/interp.h"
#include "monitor/gate/gate_calls.h"
#include "interp/handler.h"
#include "runtime/conv.h"

namespace {

// The program's name and the text after its first blank, into the caller's buffers.
void load_info(char* name, size_t nn, char* rest, size_t nr) {
    char* n = nullptr;
    char* r = nullptr;
    _P_get_load_info(&n, &r);
    std::snprintf(name, nn, "%s", n ? n : "");
    std::snprintf(rest, nr, "%s", r ? r : "");
}

// Gives the level a zeroed run-time record whose exit routine is the interpreter's. A record the
// level has already is cleared in place; its frame pool, which may hold the callers' frames, is
// kept for the level's clean-up.
void fresh_level_state(int lv) {
    level_state_t* ls = __structure[lv];
    if (!ls) {
        ls = (level_state_t*)_P_mem_calloc(192);
    } else {
        void* pool = ls->frame_pool;
        if (ls->term_prog.name) str_free(&ls->term_prog.name);
        if (ls->pending_msg) str_free(&ls->pending_msg);
        if (ls->cleanup_block) _P_mem_free(ls->cleanup_block);
        std::memset((void*)ls, 0, sizeof(level_state_t));
        ls->frame_pool = pool;
    }
    ls->exit_routine = _P_vm_interp_exit;
    __structure[lv] = ls;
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
        int64_t word = -1;
        const int rc = tesk_interp_reloc_at(hdr, size, &word);
        if (rc == vobj_err::OK) {
            *loading = 0;
        } else {
            int lv = __level & 15;
            // A record that only names the program, so that the message can. It lives here: the
            // wrap-up below does not return, and the level's clean-up unlinks it. It stays linked
            // to the callers' records so that the clean-up gives their frames back.
            call_stack_t cs{};
            cs.caller = __call_stack[lv];
            cs.modname = name;
            cs.name2 = rest;
            __call_stack[lv] = &cs;
            fresh_level_state(lv);
            // The message names the program (from the record above) and says why it was refused.
            char why[200];
            tesk_interp_fault_text(hdr, rc, word, why, sizeof why);
            _P_err_msg(255, 877, _cs_(why));
            _P_host_call_refused();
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
    pld_cleansub();
    __structure[lv] = nullptr;
    gate::disconnect_level(__CPid[lv], code);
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
