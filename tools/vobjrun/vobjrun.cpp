// vobjrun: runs an object module (or assembler source) as a main program on a level of its own,
// without a machine: a small stand-in for the gate shows the run-time messages and ends the level.
//   vobjrun [--dump] [--quiet] [--modules DIR] FILE
// A CALL loads the program it names from DIR (default: FILE's folder): an object module or source.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include "interp/interp.h"
#include "monitor/gate/gate_codes.h"
#include "vobjlib/standin.h"
#include "vobjlib/vobj_asm.h"
#include "runtime/level.h"

namespace {
const char* const kHelp =
    "Usage: vobjrun [--dump] [--quiet] [--modules DIR] FILE\n"
    "Run an object module (or its assembler source, docs/vobjasm.md) as a main\n"
    "program without a machine: a stand-in shows the run-time messages; whatever\n"
    "needs a machine (files, commands) fails.\n"
    "  --dump, -d      print every variable when the program ends [no]\n"
    "  --quiet, -q     print no run-time messages [no]\n"
    "  --modules DIR   where a CALL finds the programs it names [FILE's folder]\n"
    "  -h, --help      show this help\n";
bool g_dump = false;
bool g_quiet = false;

void show(const char* what, sdata_t* s) {
    std::string t = s ? std::string(s->s, (size_t)(s->l > 0 ? s->l : 0)) : "";
    for (char& c : t)
        if ((unsigned char)c == 0xFE) c = ' ';
    std::printf("%s%s\n", what, t.c_str());
}

void end_hook(interp_ctx_t* ctx) {
    if (g_dump) std::fputs(vobj_dump_vars(ctx).c_str(), stdout);
    if (!g_quiet) std::printf("exit %d\n", ctx->exit);
}
}  // namespace

// The gate: the stand-in answers what it can, messages are printed, the level's disconnect ends the
// run.
extern "C" int tesk(void* context, uint32_t code, ...) {
    (void)context;
    va_list ap;
    va_start(ap, code);
    int64_t a[5] = {0, 0, 0, 0, 0};
    for (unsigned i = 0; i < (code >> 24) && i < 5; ++i) a[i] = va_arg(ap, int64_t);
    va_end(ap);
    int answer;
    if (vobj_standin_answer(code, a, &answer)) return answer;
    if (code == gate::RT_MESSAGE) {
        sdata_t** sp = (sdata_t**)a[3];
        if (a[0] == 66)
            std::printf("run-time error %lld\n", (long long)a[1]);
        else
            std::printf("message %lld %lld%s\n", (long long)a[0], (long long)a[1], sp && *sp ? "" : "");
        if (sp && *sp && (*sp)->l > 0) show("  ", *sp);
    } else if (code == gate::MSG_OUTPUT) {
        sdata_t** sp = (sdata_t**)a[0];
        show("", sp ? *sp : nullptr);
    } else if (code == gate::DISCONNECT_LEVEL) {
        std::fflush(stdout);
        std::exit((int)(a[0] & 0xff));
    }
    return 0;
}

// The machine's error log: there is no machine, so a record goes to standard error.
extern "C" void logperr(int code, int length, const void* data) {
    std::fprintf(stderr, "error log %d: %.*s\n", code, length, (const char*)data);
}

int main(int argc, char** argv) {
    const char* file = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (!std::strcmp(argv[i], "--dump") || !std::strcmp(argv[i], "-d")) g_dump = true;
        else if (!std::strcmp(argv[i], "--quiet") || !std::strcmp(argv[i], "-q")) g_quiet = true;
        else if (!std::strcmp(argv[i], "--modules") && i + 1 < argc) vobj_standin_folder = argv[++i];
        else if (!file && argv[i][0] != '-') file = argv[i];
        else {
            std::fprintf(stderr, "usage: vobjrun [--dump] [--quiet] [--modules DIR] FILE\n");
            return 2;
        }
    }
    if (!file) {
        std::fprintf(stderr, "usage: vobjrun [--dump] [--quiet] [--modules DIR] FILE\n");
        return 2;
    }
    std::ifstream f(file, std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "vobjrun: cannot read %s\n", file);
        return 1;
    }
    std::vector<uint8_t> m((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (m.size() < 4 || (std::memcmp(m.data(), "JBOV", 4) != 0 && std::memcmp(m.data(), "VOBJ", 4) != 0)) {
        std::string err;
        std::vector<uint8_t> a;
        if (!vobj_assemble(std::string(m.begin(), m.end()), a, err)) {
            std::fprintf(stderr, "vobjrun: %s: %s\n", file, err.c_str());
            return 1;
        }
        m.swap(a);
    }
    // The image as the program cache leaves it: not verified yet.
    std::vector<char> image(pld_img::OBJECT + m.size() + 8, 0);
    std::memcpy(image.data() + pld_img::OBJECT, m.data(), m.size());
    *(int32_t*)(image.data() + pld_img::LOADING) = 1;
    *(uint32_t*)(image.data() + pld_img::OBJ_SIZE) = (uint32_t)m.size();
    std::string name = file;
    size_t slash = name.rfind('/');
    if (vobj_standin_folder.empty()) vobj_standin_folder = slash == std::string::npos ? "." : name.substr(0, slash);
    if (slash != std::string::npos) name.erase(0, slash + 1);
    std::strncpy(image.data() + pld_img::NAME, name.c_str(), 63);
    static char* img;
    img = image.data();
    __statp = &img;
    __modname = image.data() + pld_img::NAME;
    __level = 0;
    tesk_interp_end_hook = end_hook;
    _P_vm_interp_main();
    return 0;
}
