#include "interp_fixture.h"
#include <gtest/gtest.h>
#include <csetjmp>
#include <cstring>
#include "fakes/level_reset.h"
#include "fakes/tesk_fake.h"
#include "monitor/gate/gate_codes.h"
#include "vobjlib/standin.h"
#include "q4/cp_context.h"
#include "vobjlib/vobj_asm.h"
#include "runtime/level.h"
#include "runtime/value.h"

namespace {
std::jmp_buf g_jmp;
bool g_armed = false;
run_result* g_res = nullptr;

void end_hook(interp_ctx_t* ctx) {
    if (!g_res) return;
    g_res->hook = true;
    g_res->exit = ctx->exit;
    g_res->dump = vobj_dump_vars(ctx);
}
}  // namespace

bool (*run_gate_extra)(uint32_t code, const int64_t* ops, int* result) = nullptr;

namespace {
// The gate as the programs see it: every call recorded into the running result, messages and
// errors sorted out, and the level's disconnect returning to the test that started the program.
int64_t operand(const tesk_fake::call& c, size_t i) { return (c.code >> 24) > i ? tesk_fake::arg(c, i) : 0; }

int record_call(const tesk_fake::call& c) {
    if (!g_res) return 0;
    int64_t a0 = operand(c, 0), a1 = operand(c, 1);
    if (c.code == gate::MSG_OUTPUT) {
        sdata_t** pp = (sdata_t**)a0;
        std::string text = pp && *pp ? std::string((*pp)->s, (size_t)(*pp)->l) : std::string();
        g_res->output.push_back(text);
        g_res->calls.push_back(gate_call{c.code, a0, a1, text});
        return 0;
    }
    if (c.code == gate::RT_MESSAGE) {
        if (a0 == 66) {
            g_res->errors.push_back(a1);
        } else {
            g_res->messages.push_back(a0);
            g_res->messages.push_back(a1);
        }
    }
    g_res->calls.push_back(gate_call{c.code, a0, a1, ""});
    // Dates, times, SYSTEM and commands as a program without a machine sees them.
    int64_t ops[8] = {};
    for (size_t i = 0; i < 8; ++i) ops[i] = operand(c, i);
    int answer;
    if (run_gate_extra && run_gate_extra(c.code, ops, &answer)) return answer;
    if (vobj_standin_answer(c.code, ops, &answer)) return answer;
    return 0;
}

// Leaves by longjmp: nothing with a destructor may be live here then.
int disconnect(const tesk_fake::call& c) {
    if (!g_res) return 0;
    int64_t a0 = operand(c, 0);
    g_res->calls.push_back(gate_call{c.code, a0, operand(c, 1), ""});
    g_res->ended = true;
    g_res->disconnect_code = (int)a0;
    if (g_armed) {
        g_armed = false;
        std::longjmp(g_jmp, 1);
    }
    return 0;
}

void install_gate() {
    tesk_fake::reset();
    tesk_fake::on_any(record_call);
    tesk_fake::on(gate::DISCONNECT_LEVEL, disconnect);
}
}  // namespace

std::vector<uint8_t> assemble(const std::string& src) {
    std::vector<uint8_t> m;
    std::string err;
    bool ok = vobj_assemble(src, m, err);
    EXPECT_TRUE(ok) << err;
    return m;
}

std::vector<uint8_t> make_image(const std::vector<uint8_t>& module, bool verified) {
    std::vector<uint8_t> image(pld_img::OBJECT + module.size() + 8, 0);
    std::memcpy(image.data() + pld_img::OBJECT, module.data(), module.size());
    *(int32_t*)(image.data() + pld_img::LOADING) = verified ? 0 : 1;
    *(uint32_t*)(image.data() + pld_img::OBJ_SIZE) = (uint32_t)module.size();
    std::strcpy((char*)image.data() + pld_img::NAME, "TESTPROG");
    return image;
}

namespace {
char* g_img;
// The gate context of the fixture's level: no main program recorded, so no module list.
void* fixture_context() {
    static cp_context ctx;
    ctx = cp_context{};
    return &ctx;
}
char g_name[] = "TESTPROG";
}  // namespace

run_result run_image(std::vector<uint8_t>& image) {
    static run_result res;
    res = run_result{};
    install_gate();
    reset_levels();
    __CPid[0] = fixture_context();   // a level without a module list: every CALL asks the gate
    g_img = (char*)image.data();
    __statp = &g_img;
    __modname = g_name;
    g_res = &res;
    tesk_interp_end_hook = end_hook;
    if (setjmp(g_jmp) == 0) {
        g_armed = true;
        _P_vm_interp_main();
        ADD_FAILURE() << "a main program returned from its entry";
    }
    g_armed = false;
    g_res = nullptr;
    tesk_interp_end_hook = nullptr;
    reset_levels();
    return res;
}

run_result run_main(const std::vector<uint8_t>& module, bool verified) {
    std::vector<uint8_t> image = make_image(module, verified);
    return run_image(image);
}

run_result call_sub(std::vector<uint8_t>& image, int nargs, descr_t* args, arr_entry_t* arrs, int* ret) {
    static run_result res;
    res = run_result{};
    install_gate();
    __CPid[0] = fixture_context();
    g_res = &res;
    if (!__structure[0]) _P_main_init();
    __structure[0]->exit_routine = _P_vm_interp_exit;   // as the main program of the level set it
    g_img = (char*)image.data();
    __statp = &g_img;
    __modname = g_name;
    *ret = -1;
    if (setjmp(g_jmp) == 0) {
        g_armed = true;
        *ret = _P_vm_interp_sub(nargs, args, arrs);
    }
    g_armed = false;
    g_res = nullptr;
    return res;
}

run_result run_src(const std::string& src) { return run_main(assemble(src)); }
