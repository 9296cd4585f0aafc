// Decimal arithmetic run by the interpreter against the same run-time routines called from a C++
// loop, in the same run: 10,000,000 rounds of an addition and a multiplication at precision 4 (a
// running total plus 0.0001, times 1.0001), with the interpreter's loop counter, compare and branch.
// The floating mode's figures (the same program in mode 3 against plain C++ doubles) are printed too.
// Last line: ratio=N, decimal interpreter time / decimal C++ time (fastest of the repetitions of
// each, against the noise of a shared machine).
#include <benchmark/benchmark.h>
#include "common/bench_ratio.h"
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "interp/interp.h"
#include "monitor/gate/gate_codes.h"
#include "runtime/level.h"
#include "runtime/longnum.h"
#include "runtime/m61.h"
#include "fakes/tesk_fake.h"
#include "vobjlib/vobj_asm.h"

namespace {

constexpr int64_t kRounds = 10000000;
constexpr int kPrecision = 4;
constexpr double kStart = 1.25, kStep = 0.0001, kFactor = 1.0001;

// The loop; ADD and MUL are replaced by the uRr handlers of the mode.
const char* kLoop = R"(
.main
.locals 4
.itemps 1
.precision 4
.int 10000000
.real 1.25
.real 0.0001
.real 1.0001
    let_di_2074 d0 #0
    let_di_1415 d1 i0
    let_dr_1421 d2 r0
top:
    ADD d2 d2 r1
    MUL d3 d2 r2
    inc_i_2078 d0 #1
    lt_60 x0 d0 d1
    b_true_1002 @top x0
    exit_69
)";

std::vector<uint8_t> g_decimal, g_floating;
std::jmp_buf g_jmp;
double g_total, g_product;

void end_hook(interp_ctx_t* ctx) {
    g_total = ctx->locals[2].r;
    g_product = ctx->locals[3].r;
}

std::string program(const char* add, const char* mul) {
    std::string s = kLoop;
    s.replace(s.find("ADD"), 3, add);
    s.replace(s.find("MUL"), 3, mul);
    return s;
}

// One run of the module as a main program, from an image as the program cache leaves it (not
// verified yet); the level's disconnect comes back here.
__attribute__((noinline)) void run_once(const std::vector<uint8_t>& module) {
    static std::vector<char> image;
    image.assign(pld_img::OBJECT + module.size() + 8, 0);
    std::memcpy(image.data() + pld_img::OBJECT, module.data(), module.size());
    *(int32_t*)(image.data() + pld_img::LOADING) = 1;
    *(uint32_t*)(image.data() + pld_img::OBJ_SIZE) = (uint32_t)module.size();
    static char* img;
    img = image.data();
    static char name[] = "BENCH";
    __statp = &img;
    __modname = name;
    if (setjmp(g_jmp) == 0) _P_vm_interp_main();
}

void run_module(benchmark::State& state, const std::vector<uint8_t>& module, double want_total) {
    for (auto _ : state) {
        run_once(module);
        if (g_total != want_total) state.SkipWithError("wrong total");
    }
}

// The same rounds through the routines the decimal handlers call on their fast paths.
__attribute__((noinline)) double decimal_rounds(double* product) {
    double x = kStart, y = 0;
    for (int64_t i = 0; i < kRounds; ++i) {
        x = _P_add_(kPrecision, x, kStep);
        y = _P_mul_(kPrecision, x, kFactor);
        benchmark::DoNotOptimize(y);
    }
    *product = y;
    return x;
}

__attribute__((noinline)) double floating_rounds(double* product) {
    // Read through volatile so that the compiler cannot fold the loop.
    static volatile double vstep = kStep, vfactor = kFactor;
    double x = kStart, y = 0, step = vstep, factor = vfactor;
    for (int64_t i = 0; i < kRounds; ++i) {
        x = x + step;
        y = x * factor;
        benchmark::DoNotOptimize(y);
    }
    *product = y;
    return x;
}

double g_decimal_want, g_floating_want;

void BM_decimal_interp(benchmark::State& state) { run_module(state, g_decimal, g_decimal_want); }
void BM_decimal_cpp(benchmark::State& state) {
    for (auto _ : state) {
        double y;
        if (decimal_rounds(&y) != g_decimal_want) state.SkipWithError("wrong total");
    }
}
void BM_floating_interp(benchmark::State& state) { run_module(state, g_floating, g_floating_want); }
void BM_floating_cpp(benchmark::State& state) {
    for (auto _ : state) {
        double y;
        if (floating_rounds(&y) != g_floating_want) state.SkipWithError("wrong total");
    }
}

BENCHMARK(BM_decimal_interp)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decimal_cpp)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_floating_interp)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_floating_cpp)->Repetitions(5)->Unit(benchmark::kMillisecond);

bool build(const std::string& src, std::vector<uint8_t>& module) {
    std::string err;
    if (vobj_assemble(src, module, err)) return true;
    std::fprintf(stderr, "bench_arith: %s\n", err.c_str());
    return false;
}

// Both sides must compute the same numbers, or the figures compare different work.
bool same_results(const std::vector<uint8_t>& module, double want_total, double want_product) {
    run_once(module);
    if (g_total == want_total && g_product == want_product) return true;
    std::fprintf(stderr, "bench_arith: the interpreter gave %.17g and %.17g, the C++ loop %.17g and %.17g\n",
                 g_total, g_product, want_total, want_product);
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // The gate: only the level's disconnect matters here, and it comes back to run_once.
    tesk_fake::on(gate::DISCONNECT_LEVEL, [](const tesk_fake::call&) -> int { std::longjmp(g_jmp, 1); });
    tesk_interp_end_hook = end_hook;
    if (!build(program("add_1073", "multiply_1056"), g_decimal) ||
        !build(program("add_1074", "multiply_1057"), g_floating)) {
        std::printf("ratio=0\n");
        return 1;
    }
    // The run-time routines work on the level's state, which the first run sets up.
    run_once(g_floating);
    double dec_product, flt_product;
    g_decimal_want = decimal_rounds(&dec_product);
    g_floating_want = floating_rounds(&flt_product);
    if (!same_results(g_decimal, g_decimal_want, dec_product) ||
        !same_results(g_floating, g_floating_want, flt_product)) {
        std::printf("ratio=0\n");
        return 1;
    }
    q4bench::Collect rep;
    q4bench::run(&argc, argv, rep);
    double fi = rep.fastest("BM_floating_interp"), fc = rep.fastest("BM_floating_cpp");
    std::printf("floating: interpreter %.1f ms, C++ %.1f ms, ratio %.3f\n", fi, fc, fc > 0 ? fi / fc : 0.0);
    return q4bench::print_ratio(rep.fastest("BM_decimal_interp"), rep.fastest("BM_decimal_cpp"));
}
