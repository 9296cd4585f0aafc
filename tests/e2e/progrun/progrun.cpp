// q4progrun: runs an object module as the main program of a process logged on to a booted machine,
// for the end-to-end suites. The process starts as the product does (q4_product_start), logs on
// with _CP_logon, and hands the module to the interpreter on its level, whose statements reach the
// machine's monitor through the gate. When the program ends, its variables are printed on standard
// output ("name f=... value" lines, then "exit N"), and the level's disconnect ends the session.
//   q4progrun MODULE MACHINE USER PASSWORD-FILE ACCOUNT [--terminal]
// MODULE is an object module or assembler source (tools/vobjasm's language). With --terminal the
// process logs on as a line process on the terminal of its standard input (its terminal queue paired
// with its process queue) instead of as a client API process without a terminal.
// The machine's places come from the environment (Q4_LIBDIR, Q4_TMPDIR, Q4_USRTMP).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include "interp/interp.h"
#include "runtime/cp.h"
#include "runtime/level.h"
#include "vobjlib/vobj_asm.h"

extern "C" void q4_product_start(void);

namespace {

void end_hook(interp_ctx_t* ctx) {
    std::fputs(vobj_dump_vars(ctx).c_str(), stdout);
    std::printf("exit %d\n", ctx->exit);
    std::fflush(stdout);
}

bool read_file(const char* path, std::string* out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const bool terminal = argc == 7 && std::strcmp(argv[6], "--terminal") == 0;
    if (argc != 6 && !terminal) {
        std::fprintf(stderr, "usage: q4progrun MODULE MACHINE USER PASSWORD-FILE ACCOUNT [--terminal]\n");
        return 2;
    }
    // Static: the level's end may leave main's frame by a jump.
    static std::string module, password;
    if (!read_file(argv[1], &module) || !read_file(argv[4], &password)) {
        std::fprintf(stderr, "q4progrun: cannot read %s or %s\n", argv[1], argv[4]);
        return 2;
    }
    if (module.size() < 4 || (module.compare(0, 4, "JBOV") != 0 && module.compare(0, 4, "VOBJ") != 0)) {
        static std::vector<uint8_t> assembled;
        static std::string err;
        if (!vobj_assemble(module, assembled, err)) {
            std::fprintf(stderr, "q4progrun: %s: %s\n", argv[1], err.c_str());
            return 2;
        }
        module.assign(assembled.begin(), assembled.end());
    }
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
    q4_product_start();
    CPSTR machine = _CP_mkstr(argv[2]), user = _CP_mkstr(argv[3]), pw = _CP_mkstr(password.c_str());
    CPSTR account = _CP_mkstr(argv[5]);
    // The log-on's flags: negative for a client API process, positive for a line process.
    const int flags = 0x42 | 0x800;
    const int r = _CP_logon(machine, user, pw, account, _CP_str_null, -1, terminal ? flags : -flags);
    for (CPSTR s : {machine, user, pw, account}) _CP_str_free(s);
    if (r != 0) {
        std::printf("logon failed %d\n", _CP_errno);
        return 3;
    }
    std::printf("logon 0\n");
    std::fflush(stdout);
    // The image as the program cache leaves it: not verified yet, named after the module's file.
    static std::vector<char> image;
    image.assign(pld_img::OBJECT + module.size() + 8, 0);
    std::memcpy(image.data() + pld_img::OBJECT, module.data(), module.size());
    *(int32_t*)(image.data() + pld_img::LOADING) = 1;
    *(uint32_t*)(image.data() + pld_img::OBJ_SIZE) = (uint32_t)module.size();
    std::strncpy(image.data() + pld_img::NAME, "PROGRAM", 63);
    static char* img;
    img = image.data();
    __statp = &img;
    __modname = image.data() + pld_img::NAME;
    tesk_interp_end_hook = end_hook;
    _P_vm_interp_main();
    std::printf("returned\n");
    _CP_logoff();
    return 0;
}
