// Cataloged programs run as commands: a sentence whose first word is no verb but the name of a
// program in the account's catalog (catalog.h) runs that program as the main program of the next
// program level, with the sentence as its command line (TCLREAD). What it PRINTs goes where the
// command's output goes: the innermost capture in force, else the terminal.
//
// How a level is run from inside a routine: the command processor is itself a routine that a gate
// call entered, and the program's statements make gate calls of their own through the process's one
// gate context. The runner keeps that context as the routine's call left it, raises the level (the
// PCB's, so every gate call of the program comes back on it), connects the level for the program
// (Pstartup) and calls the program's entry. A program always ends through the run time's wrap-up,
// whose disconnect comes to the image's disconnect routine: that routine hands control back here
// (level_ended), where the level's main module is given back, the context and the level restored,
// and the command ends. Nothing here keeps an object with a destructor across the program's run.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include "image/catalog.h"
#include "image/tcl.h"
#include "image/vr_common.h"
#include "monitor/gate.h"
#include "monitor/monitor.h"
#include "q4/cp_context.h"
#include "q4/pload_req.h"
#include "runtime/level.h"
#include "vmhost/hostfn.h"

namespace tcl {

namespace {

constexpr int kLevels = 16;
constexpr int kNotCataloged = -1, kDamaged = -2;
constexpr int kNodeRoom = 128;   // the level's main node lies in the bytes before its module address

// What the run of a program on a level replaced, put back when it ends.
struct level_run {
    bool running;
    jmp_buf back;
    cp_context ctx;          // the gate context as the command's own gate call left it
    uint64_t stack_base;
    int32_t incrun;
    int32_t level;
    uint8_t pcb_level;
    void* statp;
    char* modname;
    void* cpid;
    level_start_rec rec;     // the level's start record: the main node and the context refer to it
};
level_run g_runs[kLevels];

// The process's gate context, in its resident context frame; null when the frame is not there.
cp_context* gate_context() {
    buffer_header* h = mon::hash_lookup(mon::ws(mon::pcb()->ctx_fid));
    if (!h) return nullptr;
    cp_context* ctx = reinterpret_cast<cp_context*>(mon::buf_of(h) + q4::kCtxDisp);
    mon::use_add(h, -1);
    return ctx;
}

void keep(level_run& r, cp_context* ctx) {
    std::memcpy(&r.ctx, ctx, sizeof r.ctx);
    r.stack_base = gmpcb.stack_base;
    r.incrun = __incrun;
    r.level = __level;
    r.pcb_level = mon::pcb()->level;
    r.statp = __statp;
    r.modname = __modname;
}

void put_back(level_run& r, cp_context* ctx, int lv) {
    std::memcpy(ctx, &r.ctx, sizeof r.ctx);
    gmpcb.stack_base = r.stack_base;
    __incrun = r.incrun;
    mon::pcb()->level = r.pcb_level;
    __level = r.level;
    __statp = r.statp;
    __modname = r.modname;
    __CPid[lv] = r.cpid;
}

// Gives back the level's main node and its use of the program's image (the loader's clean-up host
// slot, which ends a level that is still there first).
void release_main(char* module) {
    if (!module) return;
    const int64_t args[PX_MAXARGS] = {int64_t(module - kNodeRoom)};
    const unsigned number = unsigned(PXT_SV) << 12 | 1u << 8 | unsigned(PXU_PLD_CLEANUP);
    int err = 0;
    px_call(px_tbl, number, args, &err);
}

// Whether the account's catalog holds a program of that name (its item says so).
bool cataloged(const char* name) {
    const file_ref* md = vr::account();
    hf_text item{nullptr, 0};
    if (!md || vr::read_whole(md, vr::text{reinterpret_cast<const uint8_t*>(name), std::strlen(name)}, &item) != HF_OK)
        return false;
    const bool is = catalog::is_catalog_item(item.p, item.n);
    hf_text_free(&item);
    return is;
}

// Runs the loaded program (the loader's seven words in block) as the main program of level lv.
void run_level(out* o, const char* name, int lv, const int64_t* block) {
    cp_context* ctx = gate_context();
    if (!ctx) return msg(o, m::PROGRAM_NOT_RUN, name, "no gate context");
    level_run& r = g_runs[lv];
    keep(r, ctx);
    r.cpid = __CPid[lv];
    std::memcpy(&r.rec, block, sizeof r.rec);
    mon::pcb()->level = uint8_t(lv);
    __level = lv;
    if (!Pstartup(&r.rec)) {
        release_main(r.rec.module);
        put_back(r, ctx, lv);
        return msg(o, m::PROGRAM_NOT_RUN, name, "the level could not be connected");
    }
    r.running = true;
    if (setjmp(r.back) == 0) {
        // A main program's entry takes the argument form of a subroutine's, with none.
        reinterpret_cast<pload_entry_t>(reinterpret_cast<void*>(r.rec.entry))(0, nullptr, nullptr);
    }
    r.running = false;
    // A program whose entry came back without the wrap-up leaves its level's state behind.
    if (__structure[lv]) _P_cleanup_all(1);
    // While the PCB is still on the ended level: the clean-up slot works on that level.
    release_main(r.rec.module);
    put_back(r, ctx, lv);
    std::memset(&r.rec, 0, sizeof r.rec);
}

}  // namespace

bool run_cataloged(out* o, const words* ws) {
    if (ws->n < 1 || ws->quoted[0] || ws->len[0] == 0 || ws->len[0] > catalog::kNameMax) return false;
    char name[catalog::kNameMax + 1];
    std::memcpy(name, ws->w[0], ws->len[0]);
    name[ws->len[0]] = 0;
    const int lv = (mon::pcb()->level & 15) + 1;
    if (lv >= kLevels) {
        if (!cataloged(name)) return false;
        msg(o, m::PROGRAM_NOT_RUN, name, "too many program levels");
        return true;
    }
    int64_t block[7] = {};
    const int rc = vr::load_cataloged(name, block);
    if (rc == kNotCataloged) return false;
    if (rc == kDamaged) {
        msg(o, m::RT_BAD_MODULE, name);
        return true;
    }
    if (rc != 0) {
        msg(o, m::PROGRAM_NOT_RUN, name, "no memory for its image");
        return true;
    }
    run_level(o, name, lv, block);
    return true;
}

void level_ended(int level) {
    if (level < 1 || level >= kLevels || !g_runs[level].running) return;
    g_runs[level].running = false;
    longjmp(g_runs[level].back, 1);
}

}  // namespace tcl
