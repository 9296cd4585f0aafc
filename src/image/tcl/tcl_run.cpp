// Cataloged programs run as commands: a sentence whose first word is no verb but the name of a
// program in the account's catalog (catalog.h) runs that program as the main program of the next
// program level, with the sentence as its command line (TCLREAD). What it PRINTs goes where the
// command's output goes: the innermost capture in force, else the terminal. A cataloged subroutine
// has no main entry: named as a command (or by ENTER) it is refused with a message, and nothing runs.
//
// How a level is run from inside a routine: the command processor is itself a routine that a gate
// call entered, and the program's statements make gate calls of their own through the process's one
// gate context. The runner keeps that context as the routine's call left it, raises the level (the
// PCB's, so every gate call of the program comes back on it), connects the level for the program
// (Pstartup) and calls the program's entry. A program always ends through the run time's wrap-up,
// whose disconnect comes to the image's disconnect routine: that routine hands control back here
// (level_ended), where the level's main module is given back, the context and the level restored,
// and the command ends. ENTER names the program that runs next on the same level once the running
// one has ended (its COMMON kept); on a level that no command started (a session's first program)
// the entered program runs from the disconnect itself. Nothing here keeps an object with a
// destructor across the program's run.
//
// A native entry of the run time (the SQL entry) runs on the next level the same way: its start
// record comes from the run time's own load (a control block and a stack, no loaded image, so no
// main module is given back), and its exit routine's disconnect comes back here as a program's does.
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include "image/catalog.h"
#include "image/tcl/tcl.h"
#include "image/routines/common.h"
#include "monitor/gate/gate.h"
#include "monitor/blocks.h"
#include "monitor/pool.h"
#include "q4/cp_context.h"
#include "q4/objhdr.h"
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
    int64_t next[7];         // the loader's words of the program to run next on the level
};
level_run g_runs[kLevels];
// The program an ENTER named on each level, run once the level's program has ended ("" none).
char g_entered[kLevels][catalog::kNameMax + 1];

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
    if (!md || vr::read_item(md, vr::text{reinterpret_cast<const uint8_t*>(name), std::strlen(name)}, &item) != HF_OK)
        return false;
    const bool is = catalog::is_catalog_item(item.p, item.n);
    hf_text_free(&item);
    return is;
}

// Whether the account's catalog holds a subroutine of that name: a module whose header names its
// arguments (a main program's count is negative), in either byte order. A subroutine has no main
// entry; started as a level's program it would run on arguments that are not there.
bool subroutine(const char* name) {
    const file_ref* md = vr::account();
    hf_text item{nullptr, 0};
    if (!md || vr::read_item(md, vr::text{reinterpret_cast<const uint8_t*>(name), std::strlen(name)}, &item) != HF_OK)
        return false;
    catalog::parts p;
    bool sub = false;
    constexpr size_t kHead = offsetof(objhdr_t, nargs) + sizeof(int32_t);
    if (catalog::split(item.p, item.n, &p) && p.module_n >= kHead) {
        uint8_t head[kHead];
        catalog::parts first = p;
        first.module_n = kHead;
        if (catalog::decode(first, head)) {
            int32_t magic, nargs;
            std::memcpy(&magic, head + offsetof(objhdr_t, magic), sizeof magic);
            std::memcpy(&nargs, head + offsetof(objhdr_t, nargs), sizeof nargs);
            if (magic == VOBJ_MAGIC_SWAPPED) nargs = int32_t(__builtin_bswap32(uint32_t(nargs)));
            sub = (magic == VOBJ_MAGIC || magic == VOBJ_MAGIC_SWAPPED) && nargs >= 0;
        }
    }
    hf_text_free(&item);
    return sub;
}

constexpr char kIsSubroutine[] = "it is a subroutine";

// A main program's entry takes the argument form of a subroutine's, with none.
void enter_program(const level_start_rec& rec) {
    reinterpret_cast<pload_entry_t>(reinterpret_cast<void*>(rec.entry))(0, nullptr, nullptr);
}

// The loader's words of the program an ENTER named on level lv (which is then forgotten) in next:
// 0, or the loader's failure (its message given).
int take_entered(out* o, int lv, int64_t* next) {
    char name[catalog::kNameMax + 1];
    std::memcpy(name, g_entered[lv], sizeof name);
    g_entered[lv][0] = 0;
    if (subroutine(name)) {
        msg(o, m::PROGRAM_NOT_RUN, name, kIsSubroutine);
        return kNotCataloged;
    }
    const int rc = vr::load_cataloged(name, next);
    if (rc == kDamaged || rc == kNotCataloged) msg(o, m::RT_BAD_MODULE, name);
    else if (rc != 0) msg(o, m::PROGRAM_NOT_RUN, name, "no memory for its image");
    return rc;
}

// Connects level lv for the start record in r.rec and runs its entry there until the level ends
// (the wrap-up's disconnect comes back through level_ended); false when the level could not be
// connected. A native entry takes no arguments; a loaded program's takes a subroutine's.
bool run_entry(level_run& r, int lv, bool native) {
    mon::pcb()->level = uint8_t(lv);
    __level = lv;
    if (!Pstartup(&r.rec)) return false;
    r.running = true;
    if (setjmp(r.back) == 0) {
        if (native) r.rec.entry();
        else enter_program(r.rec);
    }
    r.running = false;
    // An entry that came back without the wrap-up leaves its level's state behind.
    if (__structure[lv]) _P_cleanup_all(1);
    return true;
}

// Runs the loaded program (the loader's seven words in block) as the main program of level lv, and
// after it each program an ENTER named on the level.
void run_level(out* o, const char* name, int lv, const int64_t* block) {
    cp_context* ctx = gate_context();
    if (!ctx) return msg(o, m::PROGRAM_NOT_RUN, name, "no gate context");
    level_run& r = g_runs[lv];
    keep(r, ctx);
    r.cpid = __CPid[lv];
    std::memcpy(r.next, block, sizeof r.next);
    g_entered[lv][0] = 0;
    for (;;) {
        std::memcpy(&r.rec, r.next, sizeof r.rec);
        if (!run_entry(r, lv, false)) {
            release_main(r.rec.module);
            msg(o, m::PROGRAM_NOT_RUN, name, "the level could not be connected");
            break;
        }
        // While the PCB is still on the ended level: the clean-up slot works on that level.
        release_main(r.rec.module);
        if (!g_entered[lv][0] || take_entered(o, lv, r.next) != 0) break;
    }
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
    if (subroutine(name)) {
        msg(o, m::PROGRAM_NOT_RUN, name, kIsSubroutine);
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

bool run_native(out* o, const char* name, native_load_fn load) {
    const int lv = (mon::pcb()->level & 15) + 1;
    if (lv >= kLevels) {
        msg(o, m::PROGRAM_NOT_RUN, name, "too many program levels");
        return false;
    }
    cp_context* ctx = gate_context();
    if (!ctx) {
        msg(o, m::PROGRAM_NOT_RUN, name, "no gate context");
        return false;
    }
    level_run& r = g_runs[lv];
    keep(r, ctx);
    r.cpid = __CPid[lv];
    g_entered[lv][0] = 0;
    std::memset(&r.rec, 0, sizeof r.rec);
    // The load keeps the entry's blocks per level: they belong to the new one.
    __level = lv;
    const bool ran = load(&r.rec) != nullptr && run_entry(r, lv, true);
    if (!ran) msg(o, m::PROGRAM_NOT_RUN, name, "the level could not be connected");
    // An ENTER has nothing to name on a native level.
    g_entered[lv][0] = 0;
    put_back(r, ctx, lv);
    std::memset(&r.rec, 0, sizeof r.rec);
    return ran;
}

void level_ended(int level) {
    if (level < 0 || level >= kLevels) return;
    level_run& r = g_runs[level];
    if (r.running) {
        r.running = false;
        longjmp(r.back, 1);
    }
    if (!g_entered[level][0]) return;
    // A level that no command started (a session's first program): the entered program runs here,
    // on the same level; nothing is left to return to, and its own end ends the session as the
    // first program's would have.
    out none{false, {}, {}};
    if (take_entered(&none, level, r.next) == 0) {
        std::memcpy(&r.rec, r.next, sizeof r.rec);
        if (Pstartup(&r.rec)) enter_program(r.rec);
    }
    flush(&none);
    release(&none.text);
    release(&none.codes);
}

}  // namespace tcl

namespace vr {

// ENTER: the program-name string itself. The program runs on this level once the running program
// has ended (the run time wraps it up on an answer of 0, keeping its COMMON). A name the catalog
// does not hold answers the loader's code for it, which the run time reports.
int r_enter(gate::enter_view v, int, int) {
    const sdata_t* s = v.name();
    char name[catalog::kNameMax + 1];
    size_t n = s && s->l > 0 ? size_t(s->l) : 0;
    const char* p = s ? s->s : "";
    if (n && p[0] == '_') ++p, --n;
    if (n == 0 || n > catalog::kNameMax || std::memchr(p, ' ', n) || std::memchr(p, 0, n))
        return tcl::kNotCataloged;
    std::memcpy(name, p, n);
    name[n] = 0;
    if (!tcl::cataloged(name)) return tcl::kNotCataloged;
    std::memcpy(tcl::g_entered[mon::pcb()->level & 15], name, n + 1);
    return 0;
}

}  // namespace vr
