// A main program run on level 0 against a stand-in gate, for the fuzz targets that run modules: every
// gate call is answered as a program without a machine sees it, and the run ends when the level
// disconnects or, once a look asked after a time limit has stopped it, at its next gate call (as a
// request to end would). The image is laid out as the loader lays it out; the program entry verifies,
// relocates and runs it.
#pragma once
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include <vector>

#include "fakes/level_reset.h"
#include "fakes/tesk_fake.h"
#include "interp/interp.h"
#include "monitor/gate/gate_codes.h"
#include "q4/cp_context.h"
#include "runtime/level.h"
#include "vobjlib/standin.h"

namespace level0_run {

inline jmp_buf g_jmp;
inline volatile sig_atomic_t g_armed = 0, g_stop = 0;
inline char* g_img = nullptr;

// Leaves the run: nothing with a destructor is live between the setjmp and here.
[[noreturn]] inline void leave() {
    g_armed = 0;
    longjmp(g_jmp, 1);
}

inline int answer(const tesk_fake::call& c) {
    if (g_stop && g_armed) leave();
    int64_t ops[8] = {};
    for (size_t i = 0; i < 8 && i < (c.code >> 24); ++i) ops[i] = tesk_fake::arg(c, i);
    int result = 0;
    if (vobj_standin_answer(c.code, ops, &result)) return result;
    return 0;
}

inline int disconnect(const tesk_fake::call&) {
    if (g_armed) leave();
    return 0;
}

inline void look(int) {
    g_stop = 1;
    tesk_interp_look();
}

inline void arm_timer(long ms) {
    itimerval v{};
    v.it_value.tv_sec = ms / 1000;
    v.it_value.tv_usec = (ms % 1000) * 1000;
    setitimer(ITIMER_REAL, &v, nullptr);
}

// Once, before the first run: the look's signal and the interpreter.
inline void install() {
    struct sigaction sa {};
    sa.sa_handler = look;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
    tesk_interp_init();
}

// An image of the loader's layout (its loading flag set, its size known) of module m under name.
inline void lay_out(const uint8_t* m, size_t n, const char* name, std::vector<uint8_t>& image) {
    image.assign(pld_img::OBJECT + n + 8, 0);
    memcpy(image.data() + pld_img::OBJECT, m, n);
    *(int32_t*)(image.data() + pld_img::LOADING) = 1;
    *(uint32_t*)(image.data() + pld_img::OBJ_SIZE) = (uint32_t)n;
    strcpy((char*)image.data() + pld_img::NAME, name);
}

// Runs the image as the main program of level 0 for at most run_ms.
inline void run(std::vector<uint8_t>& image, char* name, long run_ms) {
    tesk_fake::reset();
    tesk_fake::on_any(answer);
    tesk_fake::on(gate::DISCONNECT_LEVEL, disconnect);
    reset_levels();
    static cp_context ctx;
    ctx = cp_context{};
    __CPid[0] = &ctx;   // a level without a module list: every CALL asks the gate
    // The level ends through its exit routine (the disconnect), as a started level does.
    _P_main_init();
    __structure[0]->exit_routine = _P_vm_interp_exit;
    g_img = (char*)image.data();
    __statp = &g_img;
    __modname = name;
    g_stop = 0;
    if (setjmp(g_jmp) == 0) {
        g_armed = 1;
        arm_timer(run_ms);
        _P_vm_interp_main();
        abort();   // a main program never returns from its entry
    }
    arm_timer(0);
    g_armed = 0;
    reset_levels();
}

}  // namespace level0_run
