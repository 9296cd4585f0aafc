// The interpreter loop against a switch-dispatched interpreter of the same instruction words, in the
// same run: 10,000,000 rounds of an integer increment, a compare and a conditional branch. Second
// figure: a string-building loop (concatenation, and REPLACE and EXTRACT on a growing dynamic array,
// 100,000 rounds) through the interpreter against the same run-time calls made directly. Last line:
// ratio=N, the larger of the two ratios. Each figure runs in pairs, the two sides back to back in
// alternating order, and its ratio is the median of the pairs' ratios: on a shared machine whose
// speed drifts by a factor of two within a run, the two passes of a pair see the same machine, and
// the median is not moved by the pairs a burst of other work fell on.
#include <benchmark/benchmark.h>
#include "common/bench_ratio.h"
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include "interp/interp.h"
#include "monitor/gate/gate_codes.h"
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

// One pass of the loop through the interpreter; false when it counted wrong.
bool interp_loop_pass(char* image) {
    run_loop_once(image);
    return g_count == 10000000;
}

// The frame of the switch interpreter: context, two locals, one integer temporary, the integer
// constant widened.
struct switch_frame {
    interp_ctx_t ctx;
    descr_t locals[2];
    int64_t itemps[1];
    int64_t ints[1];
};

void init_switch_frame(switch_frame* f) {
    const objhdr_t* h = (const objhdr_t*)g_module.data();
    const int32_t* ints = (const int32_t*)(g_module.data() + h->int_off);
    interp_ctx_t* c = &f->ctx;
    c->locals = f->locals;
    c->locals_b = (descr_t*)((uintptr_t)f->locals - 0x8000 * sizeof(descr_t));
    c->itemps = f->itemps;
    f->ints[0] = ints[0];
    c->ci_b = (int64_t*)((uintptr_t)f->ints - 0x4000 * sizeof(int64_t));
    c->pc = (uint16_t*)(g_module.data() + h->code_off);
    c->fast = 1;
}

bool switch_loop_pass(interp_ctx_t* c) {
    int64_t n = run_switch_once(c);
    benchmark::DoNotOptimize(n);
    return n == 10000000;
}

// The passes of one figure: each side's times and each pair's ratio.
struct pairs_t {
    std::vector<double> ours, base, ratio;
};
pairs_t g_loop_pairs, g_string_pairs;

template <class F>
double timed(F f, bool* ok) {
    auto t0 = std::chrono::steady_clock::now();
    *ok = f() && *ok;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Runs one pair: our pass and the baseline's, the order alternating from pair to pair.
template <class A, class B>
void run_pair(pairs_t* p, A ours, B base, bool* ok) {
    double to, tb;
    if (p->ratio.size() % 2) {
        to = timed(ours, ok);
        tb = timed(base, ok);
    } else {
        tb = timed(base, ok);
        to = timed(ours, ok);
    }
    p->ours.push_back(to);
    p->base.push_back(tb);
    p->ratio.push_back(to / tb);
}

void BM_loop_paired(benchmark::State& state) {
    std::vector<char> image = make_image();
    switch_frame* f = new switch_frame();
    init_switch_frame(f);
    bool ok = true;
    for (auto _ : state)
        run_pair(&g_loop_pairs, [&] { return interp_loop_pass(image.data()); }, [&] { return switch_loop_pass(&f->ctx); },
                 &ok);
    if (!ok) state.SkipWithError("wrong count");
    delete f;
}

BENCHMARK(BM_loop_paired)->Iterations(41)->Unit(benchmark::kMillisecond);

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

// One pass of the program through the interpreter; false when it built the wrong length.
bool interp_strings_pass(char* image) {
    tesk_interp_end_hook = strings_end_hook;
    run_loop_once(image);
    tesk_interp_end_hook = end_hook;
    return g_built == kBuiltLength;
}

// One pass of the same run-time calls, made directly.
bool direct_strings_pass(sdata_t* x, sdata_t* y) {
    descr_t a{}, b{}, c{};
    for (int i = 1; i <= kStringRounds; ++i) {
        _P_let_replace(&a, i, 0, 0, _P_cat_(x, y));
        _lets_tmp(&b, _P_extract_att_(a.p, i));
        _lets_tmp(&c, _P_cat_(b.p, b.p));
    }
    bool ok = a.p->l == kBuiltLength;
    d_release(&a);
    d_release(&b);
    d_release(&c);
    return ok;
}

// Each iteration is a pair: an interpreted pass and a direct one.
void BM_strings_paired(benchmark::State& state) {
    std::vector<char> image(pld_img::OBJECT + g_strings.size() + 8, 0);
    std::memcpy(image.data() + pld_img::OBJECT, g_strings.data(), g_strings.size());
    sdata_t* x = _cs_("X");
    sdata_t* y = _cs_("Y");
    x->f = y->f = sd::STATIC;
    bool ok = true;
    for (auto _ : state)
        run_pair(&g_string_pairs, [&] { return interp_strings_pass(image.data()); },
                 [&] { return direct_strings_pass(x, y); }, &ok);
    if (!ok) state.SkipWithError("wrong length");
    x->f = y->f = sd::TMP;
    str_free(&x);
    str_free(&y);
}

// 101 pairs (a pass is short): past attribute 7,999 the array's walk goes through the side record of
// its hint, so a pass costs what the first 7,999 attributes cost per attribute.
BENCHMARK(BM_strings_paired)->Iterations(101)->Unit(benchmark::kMillisecond);

double median_of(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
double fastest_of(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

// A figure's line: its pairs and each side's fastest pass; its ratio, 0 when it did not run.
double report(const char* what, const char* ours, const char* base, const pairs_t& p) {
    std::printf("%s: %zu pairs, fastest %s %.2f ms, fastest %s %.2f ms\n", what, p.ratio.size(), ours,
                fastest_of(p.ours), base, fastest_of(p.base));
    return median_of(p.ratio);
}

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
    double r_loop = report("loop passes", "interpreted", "switch", g_loop_pairs);
    double r_strings = report("string-building passes", "interpreted", "direct", g_string_pairs);
    std::printf("loop ratio %.3f, string-building ratio %.3f\n", r_loop, r_strings);
    // The last line is the larger ratio.
    return q4bench::print_ratio(std::max(r_loop, r_strings), 1.0);
}
