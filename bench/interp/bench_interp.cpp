// The interpreter loop against a switch-dispatched interpreter of the same instruction words, in the
// same run: 10,000,000 rounds of an integer increment, a compare and a conditional branch. Second
// figure: a string-building loop (concatenation, and REPLACE and EXTRACT on a growing dynamic array,
// 100,000 rounds) through the interpreter against the same run-time calls made directly. Last line:
// ratio=N, the larger of the two ratios (fastest of the repetitions of each, against the noise of a
// shared machine).
#include <benchmark/benchmark.h>
#include "common/bench_ratio.h"
#include <unistd.h>
#include <algorithm>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include "interp/interp.h"
#include "monitor/gate_codes.h"
#include "vobjlib/vobj_asm.h"
#include "interp/handler.h"
#include "runtime/compare.h"
#include "runtime/dynarray.h"
#include "runtime/level.h"
#include "runtime/strings.h"
#include "runtime/value.h"

namespace {

const char* kLoop = R"(
.main
.locals 2
.itemps 1
.int 10000000
    let_di_2074 d0 #0
    let_di_1415 d1 i0
top:
    inc_i_2078 d0 #1
    lt_60 x0 d0 d1
    b_true_1002 @top x0
    exit_69
)";

std::vector<uint8_t> g_module;
std::jmp_buf g_jmp;
int64_t g_count;

void end_hook(interp_ctx_t* ctx) { g_count = ctx->locals[0].i; }

// One run of the module as a main program; the level's disconnect comes back here.
__attribute__((noinline)) void run_loop_once(char* image) {
    static char* img;
    img = image;
    static char name[] = "BENCH";
    __statp = &img;
    __modname = name;
    *(int32_t*)(image + pld_img::LOADING) = 0;
    if (setjmp(g_jmp) == 0) _P_vm_interp_main();
}

// The same instruction words, dispatched by a switch over a frame laid out as the interpreter lays
// it out (context, locals, temporaries and constants in memory); only pc lives in a register. Like
// the loop it stops before an instruction once the context's fast flag is cleared (a break or the
// debugger clears it from outside).
__attribute__((noinline)) int64_t run_switch_once(interp_ctx_t* c) {
    std::memset((void*)c->locals, 0, 2 * sizeof(descr_t));
    const uint16_t* pc = c->pc;
    while (c->fast) {
        switch (*pc) {
        case 2074: st_int(&c->locals_b[pc[1]], (int16_t)pc[2]); pc += 3; break;
        case 1415: st_int(&c->locals_b[pc[1]], c->ci_b[pc[2]]); pc += 3; break;
        case 2078: {
            descr_t* d = &c->locals_b[pc[1]];
            int64_t inc = (int16_t)pc[2];
            if ((d->f & (df::aINT | df::STR)) == df::aINT) {
                d->i = (int64_t)((uint64_t)d->i + (uint64_t)inc);
                d->f = df::V_INT;
            } else {
                _incir(d, _r_(d) + (double)inc, c->precision);
            }
            pc += 3;
            break;
        }
        case 60: {
            descr_t* a = &c->locals_b[pc[2]];
            descr_t* b = &c->locals_b[pc[3]];
            int v = (a->f & b->f & df::INT) ? a->i < b->i : _P_cmp_(a, b) < 0;
            st_itemp(c, pc[1], v);
            pc += 4;
            break;
        }
        case 1002: pc = c->itemps[pc[2]] ? pc + (int16_t)pc[1] : pc + 3; break;
        case 69: return c->locals[0].i;
        default: return -1;
        }
    }
    return -1;
}

std::vector<char> make_image() {
    std::vector<char> image(pld_img::OBJECT + g_module.size() + 8, 0);
    std::memcpy(image.data() + pld_img::OBJECT, g_module.data(), g_module.size());
    return image;
}

void BM_interp_loop(benchmark::State& state) {
    std::vector<char> image = make_image();
    for (auto _ : state) {
        run_loop_once(image.data());
        if (g_count != 10000000) state.SkipWithError("wrong count");
    }
}

void BM_switch_loop(benchmark::State& state) {
    const objhdr_t* h = (const objhdr_t*)g_module.data();
    const int32_t* ints = (const int32_t*)(g_module.data() + h->int_off);
    // The frame: context, two locals, one integer temporary, the integer constant widened.
    struct frame {
        interp_ctx_t ctx;
        descr_t locals[2];
        int64_t itemps[1];
        int64_t ints[1];
    };
    frame* f = new frame();
    interp_ctx_t* c = &f->ctx;
    c->locals = f->locals;
    c->locals_b = (descr_t*)((uintptr_t)f->locals - 0x8000 * sizeof(descr_t));
    c->itemps = f->itemps;
    f->ints[0] = ints[0];
    c->ci_b = (int64_t*)((uintptr_t)f->ints - 0x4000 * sizeof(int64_t));
    c->pc = (uint16_t*)(g_module.data() + h->code_off);
    c->fast = 1;
    for (auto _ : state) {
        int64_t n = run_switch_once(c);
        if (n != 10000000) state.SkipWithError("wrong count");
        benchmark::DoNotOptimize(n);
    }
    delete f;
}

BENCHMARK(BM_interp_loop)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_switch_loop)->Repetitions(5)->Unit(benchmark::kMillisecond);

// ---- string building: A<I> = "X" : "Y"; B = A<I>; C = B : B, for I = 1 to 100,000 ------------

constexpr int kStringRounds = 100000;

const char* kStrings = R"(
.main
.locals 5
.itemps 1
.stemps 1
.int 100000
.int 0
.str "X"
.str "Y"
    let_di_2074 d1 #1
    let_di_1415 d4 i0
top:
    cat_1120 z0 s0 s1
    let_replace_1308 d0 d1 i1 i1 z0
    extract_1328 d2 d0 d1
    cat_58 d3 d2 d2
    inc_i_2078 d1 #1
    le_37 x0 d1 d4
    b_true_1002 @top x0
    exit_69
)";

std::vector<uint8_t> g_strings;
int64_t g_built;   // length of A when the program ended

void strings_end_hook(interp_ctx_t* ctx) {
    descr_t* a = &ctx->locals[0];
    g_built = (a->f & df::STR) ? a->p->l : -1;
    // The program's strings are given back here, as the bench owns no level clean-up.
    for (int k = 0; k < 5; ++k) d_release(&ctx->locals[k]);
}

// What the loop builds: 100,000 attributes "XY" and 99,999 marks.
constexpr int64_t kBuiltLength = 3LL * kStringRounds - 1;

void BM_interp_strings(benchmark::State& state) {
    std::vector<char> image(pld_img::OBJECT + g_strings.size() + 8, 0);
    std::memcpy(image.data() + pld_img::OBJECT, g_strings.data(), g_strings.size());
    tesk_interp_end_hook = strings_end_hook;
    for (auto _ : state) {
        run_loop_once(image.data());
        if (g_built != kBuiltLength) state.SkipWithError("wrong length");
    }
    tesk_interp_end_hook = end_hook;
}

// The same run-time calls, made directly.
void BM_direct_strings(benchmark::State& state) {
    sdata_t* x = _cs_("X");
    sdata_t* y = _cs_("Y");
    x->f = y->f = sd::STATIC;
    for (auto _ : state) {
        descr_t a{}, b{}, c{};
        for (int i = 1; i <= kStringRounds; ++i) {
            _P_let_replace(&a, i, 0, 0, _P_cat_(x, y));
            _lets_tmp(&b, _P_extract_att_(a.p, i));
            _lets_tmp(&c, _P_cat_(b.p, b.p));
        }
        if (a.p->l != kBuiltLength) state.SkipWithError("wrong length");
        d_release(&a);
        d_release(&b);
        d_release(&c);
    }
    x->f = y->f = sd::TMP;
    str_free(&x);
    str_free(&y);
}

// Three repetitions: past attribute 7,999 the array's walk goes through the side record of its
// hint, so a repetition costs what the first 7,999 attributes cost per attribute.
BENCHMARK(BM_interp_strings)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_direct_strings)->Repetitions(3)->Unit(benchmark::kMillisecond);

}  // namespace

// The gate: only the level's disconnect matters here.
extern "C" int tesk(void* context, uint32_t code, ...) {
    (void)context;
    if (code == gate::DISCONNECT_LEVEL) std::longjmp(g_jmp, 1);
    return 0;
}

// The machine's error log: there is no machine, so a record goes to standard error.
extern "C" void logperr(int code, int length, const void* data) {
    std::fprintf(stderr, "error log %d: %.*s\n", code, length, (const char*)data);
}

int main(int argc, char** argv) {
    std::string err;
    if (!vobj_assemble(kLoop, g_module, err) ||
        tesk_interp_check((objhdr_t*)g_module.data(), g_module.size()) != vobj_err::OK ||
        !vobj_assemble(kStrings, g_strings, err) ||
        tesk_interp_check((objhdr_t*)g_strings.data(), g_strings.size()) != vobj_err::OK) {
        std::fprintf(stderr, "bench_interp: %s\n", err.c_str());
        std::printf("ratio=0\n");
        return 1;
    }
    tesk_interp_end_hook = end_hook;
    q4bench::Collect rep;
    q4bench::run(&argc, argv, rep);
    double loop = rep.fastest("BM_interp_loop"), sw = rep.fastest("BM_switch_loop");
    double strings = rep.fastest("BM_interp_strings"), direct = rep.fastest("BM_direct_strings");
    double r_loop = sw > 0 ? loop / sw : 0, r_strings = direct > 0 ? strings / direct : 0;
    std::printf("loop ratio %.3f, string-building ratio %.3f\n", r_loop, r_strings);
    // The last line is the larger ratio.
    if (r_loop >= r_strings) return q4bench::print_ratio(loop, sw);
    return q4bench::print_ratio(strings, direct);
}
