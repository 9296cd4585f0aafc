// Fuzz target over object modules through the loader to a running program: the input is a module,
// any bytes, as a user's hand writes it. It is cataloged (the catalog item the loader reads, split
// and decoded again), laid out as the loader lays out an image (its loading flag set, its size
// known), and the program entry verifies, relocates and runs it as the main program of level 0
// against a stand-in gate (every call answered as a program without a machine sees it). A module the
// verifier refuses must end its level with the refusal; an accepted one runs until it ends, or
// until a look asked after kRunMs stops it as a request to end would: at its next gate call.
//
// Leaks are not looked for: a temporary a module writes and never reads is the module's leak (the
// interpreter's README), not a fault of the loader or of a handler.
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/time.h>

#include <vector>

#include "fakes/level_reset.h"
#include "fakes/tesk_fake.h"
#include "image/catalog.h"
#include "interp/interp.h"
#include "monitor/gate/gate_codes.h"
#include "q4/cp_context.h"
#include "runtime/level.h"
#include "vobjlib/standin.h"

extern "C" int __lsan_is_turned_off(void) { return 1; }

namespace {

constexpr long kRunMs = 20;

jmp_buf g_jmp;
volatile sig_atomic_t g_armed = 0, g_stop = 0;
char g_name[] = "FUZZPROG";
char* g_img = nullptr;

// Leaves the run: nothing with a destructor is live between the setjmp and here.
[[noreturn]] void leave() {
    g_armed = 0;
    longjmp(g_jmp, 1);
}

int answer(const tesk_fake::call& c) {
    if (g_stop && g_armed) leave();
    int64_t ops[8] = {};
    for (size_t i = 0; i < 8 && i < (c.code >> 24); ++i) ops[i] = tesk_fake::arg(c, i);
    int result = 0;
    if (vobj_standin_answer(c.code, ops, &result)) return result;
    return 0;
}

int disconnect(const tesk_fake::call&) {
    if (g_armed) leave();
    return 0;
}

void look(int) {
    g_stop = 1;
    tesk_interp_look();
}

void arm_timer(long ms) {
    itimerval v{};
    v.it_value.tv_sec = ms / 1000;
    v.it_value.tv_usec = (ms % 1000) * 1000;
    setitimer(ITIMER_REAL, &v, nullptr);
}

// The module as the loader has it from the catalog: encoded into an item, split and decoded back
// (it must come back whole), in an image of the loader's layout.
bool load_image(const uint8_t* d, size_t n, std::vector<uint8_t>& image) {
    std::vector<uint8_t> item(catalog::item_size(n));
    item.resize(catalog::encode(d, n, item.data()));
    catalog::parts p;
    if (!catalog::split(item.data(), item.size(), &p) || p.module_n != n) abort();
    image.assign(pld_img::OBJECT + n + 8, 0);
    if (!catalog::decode(p, image.data() + pld_img::OBJECT)) abort();
    if (memcmp(image.data() + pld_img::OBJECT, d, n) != 0) abort();
    *(int32_t*)(image.data() + pld_img::LOADING) = 1;
    *(uint32_t*)(image.data() + pld_img::OBJ_SIZE) = (uint32_t)n;
    strcpy((char*)image.data() + pld_img::NAME, g_name);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    struct sigaction sa {};
    sa.sa_handler = look;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
    tesk_interp_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
    if (n == 0) return 0;   // a size of 0 means "unknown" to the verifier
    static std::vector<uint8_t> image;
    load_image(d, n, image);
    tesk_fake::reset();
    tesk_fake::on_any(answer);
    tesk_fake::on(gate::DISCONNECT_LEVEL, disconnect);
    reset_levels();
    static cp_context ctx;
    ctx = cp_context{};
    __CPid[0] = &ctx;   // a level without a module list: every CALL asks the gate
    // The level ends through its exit routine (the disconnect below), as a started level does.
    _P_main_init();
    __structure[0]->exit_routine = _P_vm_interp_exit;
    g_img = (char*)image.data();
    __statp = &g_img;
    __modname = g_name;
    g_stop = 0;
    if (setjmp(g_jmp) == 0) {
        g_armed = 1;
        arm_timer(kRunMs);
        _P_vm_interp_main();
        abort();   // a main program never returns from its entry
    }
    arm_timer(0);
    g_armed = 0;
    reset_levels();
    return 0;
}
