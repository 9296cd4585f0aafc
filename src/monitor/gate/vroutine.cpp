// The registry of virtual routines and the hand-over from the ABS stubs.
#include <cstdint>
#include "monitor/blocks.h"
#include "monitor/gate/gate_calls.h"
#include "monitor/gate/gate_codes.h"
#include "monitor/gate/vroutine.h"
#include "monitor/pool.h"
#include "q4/addr_reg.h"
#include "q4/buffer.h"
#include "q4/cp_context.h"
#include "q4/hwswap.h"
#include "q4/mpcb.h"
#include "q4/pcb.h"

namespace {
constexpr int kOps = 16;
vroutine_fn g_by_op[256][kOps];
vroutine_fn g_any[256];
vroutine_fn g_entry[256];

int function_of(uint32_t code) { return int((code >> 8) & 0xFF); }
int op_of(uint32_t code) { return int(code & 0xFF); }

// Whether the table of gate codes names the function (op -1: with any operation) and operation: a
// routine for a code no caller sends would never run, so its registration is a mistake.
bool known(int function, int op) {
    for (const auto& row : gate::kGateCodes)
        if (function_of(row.code) == function && (op < 0 || op_of(row.code) == op)) return true;
    return false;
}

// The gate calls whose routines are running, innermost last: the context each was called through and
// a stack address inside its dispatch. A routine may ask for a service of its own level (the
// conversion processor's F code asks for the date); that call comes through the same context while
// the first one's return point is still needed, so it is served here directly and never replaces it.
// A routine that left by a jump (a level's end, an abort) leaves its record behind: a call made from
// above the record's stack address cannot be inside it, and a connect or disconnect of its context
// ends everything of that context.
struct serving {
    const void* ctx;
    uintptr_t sp;
};
constexpr int kMaxServing = 64;
serving g_serving[kMaxServing];
int g_nserving = 0;

void drop_left_behind(uintptr_t sp) {
    while (g_nserving > 0 && g_serving[g_nserving - 1].sp < sp) --g_nserving;
}

// The context frame's buffer as the dispatch last found it (no count held): a call whose frame is
// still there is spared the lookup that only shows it resident, as the lookup's own answer is no
// more than that either (its count is given back before the routine runs). It is trusted only while
// it lies in the current machine's header table and still names the frame.
const buffer_header* g_ctx_seen = nullptr;

const buffer_header* ctx_resident(uint32_t fid) {
    using namespace mon;
    const MCB* m = mcb();
    const buffer_header* s = g_ctx_seen;
    const uint64_t a = reinterpret_cast<uint64_t>(s);
    if (s && a >= m->headers && a < m->headers + uint64_t(ws(m->nheaders)) * sizeof(buffer_header) &&
        __atomic_load_n(&s->fid, __ATOMIC_ACQUIRE) == q4::hw_swap(fid))
        return s;
    buffer_header* h = hash_lookup(fid);
    if (!h) return nullptr;
    use_add(h, -1);
    g_ctx_seen = h;
    return h;
}

}

extern "C" void vroutine_served_context_ends(const void* ctx) {
    int k = 0;
    for (int i = 0; i < g_nserving; ++i)
        if (g_serving[i].ctx != ctx) g_serving[k++] = g_serving[i];
    g_nserving = k;
}

extern "C" int vroutine_nested(const void* ctx, uint32_t code, const uint64_t* regargs, const uint64_t* stackargs,
                               int count, uintptr_t gate_sp, int* result) {
    drop_left_behind(gate_sp);
    if (g_nserving == 0 || g_serving[g_nserving - 1].ctx != ctx) return 0;
    const int func = function_of(code), op = op_of(code);
    if (((code >> 16) & 0xFF) != 1 || func < 2) return 0;   // a connect or disconnect is never nested
    // Gathered only for a call that is nested: every other call is copied into cp_args by the gate.
    uint64_t args[q4::kMaxCpArgs] = {};
    for (int i = 0; i < count && i < q4::kMaxCpArgs; ++i) args[i] = i < 4 ? regargs[i] : stackargs[i - 4];
    const vroutine_fn fn = vroutine_find(func, op);
    *result = fn ? fn(args, count, op) : kVRoutineNone;
    return 1;
}

extern "C" int vroutine_register_entry(int n, vroutine_fn fn) {
    if (n < 1 || n > 255) return -1;
    g_entry[n] = fn;
    return 0;
}

extern "C" vroutine_fn vroutine_entry(int n) { return n >= 1 && n <= 255 ? g_entry[n] : nullptr; }

extern "C" int vroutine_register(int function, int op, vroutine_fn fn) {
    if (function < 1 || function > 255 || op < -1 || op > 255 || !known(function, op)) return -1;
    if (op < 0 || op >= kOps) {
        if (op >= kOps) return -1;
        g_any[function] = fn;
    } else {
        g_by_op[function][op] = fn;
    }
    return 0;
}

extern "C" vroutine_fn vroutine_find(int function, int op) {
    if (function < 1 || function > 255) return nullptr;
    if (op >= 0 && op < kOps && g_by_op[function][op]) return g_by_op[function][op];
    return g_any[function];
}

extern "C" void vroutine_dispatch(int entry) {
    using namespace mon;
    if (!(reg(0)->flags & q4::kRegAttached)) return;
    PCB* pc = pcb();
    if (entry != 0) {
        const int n = entry & 0xFF;
        vroutine_fn fn = (entry > 0 && entry < 256) ? g_entry[n] : nullptr;
        const int result = fn ? fn(gmpcb.cp_args, 0, n) : kVRoutineNone;
        set_ws(pc->acc_lo, uint32_t(result));
        return;
    }
    int func, op, count;
    if (q4::get_hw(&gmpcb.g_func) == 1) {   // a disconnect
        func = 1;
        op = gmpcb.g_op;
        count = gmpcb.g_count;
    } else {
        func = pc->g_func;
        op = pc->g_op;
        count = pc->g_count;
    }
    if (count > q4::kMaxCpArgs) count = q4::kMaxCpArgs;
    const uint64_t* args = reinterpret_cast<const uint64_t*>(pc->cp_args);
    vroutine_fn fn = vroutine_find(func, op);
    const buffer_header* seen = ctx_resident(ws(pc->ctx_fid));
    if (!seen) return;
    const void* ctx = reinterpret_cast<const uint8_t*>(seen->buffer) + q4::kCtxDisp;
    const int mark = g_nserving;
    drop_left_behind(reinterpret_cast<uintptr_t>(&mark));
    const bool kept = func != 1 && g_nserving < kMaxServing;
    if (kept) g_serving[g_nserving++] = serving{ctx, reinterpret_cast<uintptr_t>(&mark)};
    int result = fn ? fn(args, count, op) : kVRoutineNone;
    if (kept) drop_left_behind(reinterpret_cast<uintptr_t>(&mark) + 1);
    buffer_header* h = hash_lookup(ws(pc->ctx_fid));
    if (!h) return;
    q4::put_hw(buf_of(h) + q4::kCtxResultDisp, uint32_t(result));
    h->modified = 1;
    use_add(h, -1);
}

extern "C" int vroutine_gaps(uint32_t* codes, int max) {
    int n = 0;
    for (const auto& row : gate::kGateCodes) {
        const bool call = ((row.code >> 16) & 0xFF) == 1 || function_of(row.code) == 1;
        if (!call || vroutine_find(function_of(row.code), op_of(row.code))) continue;
        if (n < max) codes[n] = row.code;
        ++n;
    }
    return n;
}
