// Where the loader and the program cache meet the host: the px_bi_sv slots through which the
// machine's virtual code reaches them, the host's call of pld_mem_init once it has attached the BASIC
// segment, the run time's calls of the loader, and the monitor's unload of a level (slot 75).
// Filled once at the product's start-up, before tesk_init.
#include "interp/interp.h"
#include "monitor/gate/gate_calls.h"
#include "runtime/hooks.h"
#include "runtime/level.h"
#include "vmhost/hostfn.h"
#include "vmhost/vmhost.h"

namespace {

template <typename R, typename... T>
px_fn slot_fn(R (*f)(T...)) { return reinterpret_cast<px_fn>(f); }

// The cache over the segment as the host attached it.
int mem_init_attached(int mode) {
    pld_attach(pld_mem_base, pld_mem_basesize);
    return pld_mem_init(mode);
}

}  // namespace

extern "C" {

void pld_cleanup(pld_node_t* node) {
    __level = px_getlevel() & 15;
    const int lv = __level;
    if (__structure[lv]) {
        wrphndl_t w = __wrphndl[lv];
        __wrphndl[lv] = nullptr;
        if (w) w(1);
        pld_cleansub();
        __structure[lv] = nullptr;
        __sighndl[lv] = nullptr;
        gate::disconnect_level(__CPid[lv], 0);
    }
    pld_cleanmain(node);
}

void interp_host_slots_fill(void) {
    px_upper[PXU_SHMEM_INFO] = slot_fn(pld_shmem_info);
    px_upper[PXU_PLD_KILL] = slot_fn(pld_kill);
    px_upper[PXU_PLD_MEM_INIT] = slot_fn(mem_init_attached);
    px_upper[PXU_OBSOLETE] = slot_fn(PLD_Obsolete);
    px_upper[PXU_PLD_CLEANUP] = slot_fn(pld_cleanup);
    px_upper[PXU_PLD_MEM_ALLOC] = slot_fn(pld_mem_alloc);
    px_upper[PXU_LISTMODES] = slot_fn(PLD_ListModes);
    px_upper[PXU_PLD_MEM_FREE] = slot_fn(pld_mem_free);
    px_upper[PXU_PLD_MCHK] = slot_fn(pld_mchk);
    px_upper[PXU_PFIND] = slot_fn(Pfind);
    vm_up.pld_mem_init = mem_init_attached;
    rt_hooks.pload = Pload;
    rt_hooks.pld_cleansub = pld_cleansub;
    rt_hooks.module_args = pld_module_args;
}

}  // extern "C"
