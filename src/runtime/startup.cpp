// The start of a program level that the machine's virtual code begins (host slot 72, Pstartup), the
// run time's completion of a client log-on (slot 47, then 72, then the level's entry), and the host
// slots of px_bi_sv whose functions the run time owns.
//
// Pstartup connects the level through the gate and records the new context in the level's __CPid
// slot; a failed connect changes nothing and answers null. No object with a destructor lives across
// a gate call or the entry (which leaves by _P_longjmp).
#include <cstring>
#include "monitor/gate/gate_calls.h"
#include "runtime/compare.h"
#include "runtime/cp.h"
#include "runtime/level.h"
#include "runtime/logon.h"
#include "runtime/value.h"
#include "vmhost/hostfn.h"

static_assert(sizeof(level_main_node) <= LEVEL_NODE_ROOM);
static_assert(sizeof(level_start_rec) == 7 * sizeof(uint64_t));
static_assert(nec::STACK_SIZE >= LEVEL_NODE_ROOM);

namespace {

template <typename R, typename... T>
px_fn slot_fn(R (*f)(T...)) { return reinterpret_cast<px_fn>(f); }

// A host function of px_bi_sv called as the virtual code calls it: through the directory.
int64_t call_sv(int slot, int argc, int64_t a0) {
    const int64_t args[PX_MAXARGS] = {a0};
    const unsigned number = unsigned(PXT_SV) << 12 | unsigned(argc) << 8 | unsigned(slot);
    int err = 0;
    return px_call(px_tbl, number, args, &err);
}

}  // namespace

extern "C" {

void* Pstartup(level_start_rec* rec) {
    void* ctx = nullptr;
    if (!rec || gate::connect(&ctx, 0, rec) != 0 || !ctx) return nullptr;
    const int lv = __level & 15;
    __CPid[lv] = ctx;
    rec->cpid_slot = &__CPid[lv];
    if (rec->module) {
        level_main_node* n = reinterpret_cast<level_main_node*>(rec->module - LEVEL_NODE_ROOM);
        std::memcpy(n->rec, rec, sizeof n->rec);
        n->prev = nullptr;
        n->next = nullptr;
    }
    __statp = rec->statp;
    __modname = rec->image ? static_cast<char*>(rec->image) + LEVEL_IMAGE_NAME_AT : nullptr;
    return ctx;
}

int _CP_logon_accept(void) {
    // The record stays valid for the level's life: the main node and the context refer to it.
    static level_start_rec rec;
    std::memset(&rec, 0, sizeof rec);
    // An empty slot answers -1, a failure null: neither is a record or a context.
    if (call_sv(PXU_LOGON_LOAD, 1, int64_t(&rec)) <= 0 || !rec.entry) return -1;
    if (call_sv(PXU_PSTARTUP, 1, int64_t(&rec)) <= 0) return -1;
    rec.entry();
    return -1;
}

void rt_host_slots_fill(void) {
    px_upper[PXU_SET_INTERRUPT] = slot_fn(_CP_set_interrupt);
    px_upper[PXU_LOGON_LOAD] = slot_fn(_P_logon_load);
    px_upper[PXU_LOGOFF] = slot_fn(_P_logoff);
    px_upper[PXU_TESK_ENV] = slot_fn(_CP_tesk_env);
    px_upper[PXU_RESET_ENV] = slot_fn(_CP_reset_env);
    px_upper[PXU_PSTARTUP] = slot_fn(Pstartup);
    px_upper[PXU_PSTRALLOC] = slot_fn(pstralloc);
    px_upper[PXU_NCOMMON_FREE] = slot_fn(_P_ncommon_free);
    px_upper[PXU_ACCESS_LOAD] = slot_fn(_P_access_load);
    // The virtual code's import slots of the run time: the level records and character tables.
    ld_import_set(LDI_SIGHNDL, __sighndl);
    ld_import_set(LDI_STRUCTURE, __structure);
    ld_import_set(LDI_CHARS_CLASSES, _chars_classes);
    ld_import_set(LDI_CHARS_FLP, _chars_flp);
    ld_import_set(LDI_CHARS_STD, _chars_std);
    ld_import_set(LDI_CHARS_UPR, _chars_upr);
}

}  // extern "C"
