// q4debug: the error log, core files and the system debugger for a person at a terminal.
//
//   q4debug log [FILE]     prints the records of the error log (default: yx.log in the user
//                          temporary folder, Q4_USRTMP) as text, oldest first
//   q4debug core [FILE]    prints the sections of a core file (default: yx.core there)
//   q4debug enter --machine NAME --user NAME --password-file FILE --account NAME
//                          logs on to the machine and enters its system debugger on this terminal;
//                          refused (exit 1) unless the machine's configuration has "debugger on"
//   q4debug run MODULE NAME --machine NAME --user NAME --password-file FILE --account NAME
//                          runs the object module in MODULE as the main program NAME ("file item":
//                          its source is item "item" of file "file") of a line process on this
//                          terminal, stopped at its first line in the symbolic debugger (when the
//                          machine allows the debugger; otherwise it simply runs)
//
// Exit status: 0 done, 1 the file could not be read or is damaged / the entry was refused, 2 usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>
#include "api/api.h"
#include "debug/sdb.h"
#include "interp/interp.h"
#include "runtime/cp.h"
#include "runtime/level.h"
#include "runtime/logon.h"
#include "q4/errlog_rec.h"
#include "q4/hwswap.h"
#include "q4/mpcb.h"
#include "q4/paths.h"
#include "toollogon.h"

namespace {

const char* const kHelp =
    "Usage: q4debug log [FILE]\n"
    "       q4debug core [FILE]\n"
    "       q4debug enter LOG-ON\n"
    "       q4debug run MODULE NAME LOG-ON\n"
    "  log     print the records of the error log, oldest first, a message's\n"
    "          text (a run-time error's number and text) quoted [FILE: yx.log in\n"
    "          the machine's folder, $Q4_USRTMP]\n"
    "  core    print the sections of a core file [yx.core there]\n"
    "  enter   log on and enter the machine's system debugger on this terminal\n"
    "          (refused unless the configuration says \"debugger on\")\n"
    "  run     run the object module in MODULE as the main program NAME (\"file\n"
    "          item\": its source is item \"item\" of file \"file\") on this terminal,\n"
    "          stopped at its first line in the symbolic debugger (when the machine\n"
    "          allows the debugger; otherwise it simply runs)\n"
    "  -h, --help  show this help\n"
    "Exit status: 0 done, 1 the file could not be read or is damaged, or the entry\n"
    "was refused, 2 bad usage.\n";

int usage() {
    std::fprintf(stderr, "usage: q4debug log [FILE] | core [FILE] | enter LOG-ON | run MODULE NAME LOG-ON\n"
                         "Try 'q4debug --help'.\n");
    return 2;
}

bool slurp(const std::string& path, std::vector<uint8_t>* out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        std::fprintf(stderr, "q4debug: %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    uint8_t b[65536];
    for (size_t n; (n = std::fread(b, 1, sizeof b, f)) > 0;) out->insert(out->end(), b, b + n);
    std::fclose(f);
    return true;
}

std::string default_path(const char* name) {
    char p[1100];
    q4::path_join(p, sizeof p, q4::usrtmpdir(), name);
    return p;
}

void hex_bytes(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) std::printf("%s%02x", i && i % 4 == 0 ? " " : "", p[i]);
}

// The data of a record whose writer keeps a message there: the text, quoted, with bytes that
// would steer a terminal (and the quote and backslash) as \xHH escapes.
void quoted_text(const uint8_t* p, size_t n) {
    std::printf("\"");
    for (size_t i = 0; i < n; ++i) {
        const uint8_t c = p[i];
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\')
            std::printf("\\x%02x", c);
        else
            std::printf("%c", c);
    }
    std::printf("\"");
}

// The codes whose data is a text (a run-time message, a resume's note, the check's findings).
bool is_text_record(int code) {
    return code == q4::kLogRunTime || code == q4::kLogAutoResume || code == q4::kLogCheckFinding;
}

// The names the records are printed with, by code (codes of other writers print without one).
struct code_name {
    int code;
    const char* name;
};
constexpr code_name kCodeNames[] = {
    {q4::kLogBoot, "boot"},
    {q4::kLogPowerDown, "power-down"},
    {q4::kLogTerminated, "terminated"},
    {q4::kLogProcessStuck, "process-stuck"},
    {q4::kLogFatalSignal, "fatal-signal"},
    {q4::kLogDebugQuit, "debugger-quit"},
    {q4::kLogTapeError, "tape-error"},
    {q4::kLogTapeNoBuffer, "tape-no-buffer"},
    {q4::kLogQueueRead, "queue-read"},
    {q4::kLogTermWrite, "terminal-write"},
    {q4::kLogBlockWrite, "block-write"},
    {q4::kLogTermOpen, "terminal-open"},
    {q4::kLogPowerDownAlone, "power-down"},
    {q4::kLogPowerDownDirty, "power-down-unflushed"},
    {q4::kLogTermReader, "terminal-reader"},
    {q4::kLogBrokenLock, "broken-lock"},
    {q4::kLogPcbMoved, "pcb-moved"},
    {q4::kLogPoolFull, "pool-full"},
    {q4::kLogLineReclaimed, "line-reclaimed"},
    {q4::kLogPowerDownFailed, "power-down-write-failed"},
    {q4::kLogAutoResume, "daemon-text"},
    {q4::kLogCheckFinding, "file-check"},
    {q4::kLogRunTime, "run-time"},
    {q4::kLogDebugEntry, "debugger-entry"},
    {q4::kLogDebugRefused, "debugger-refused"},
    {q4::kLogSymDebugEntry, "basic-debugger-entry"},
    {q4::kLogSymDebugRefused, "basic-debugger-refused"},
};

const char* code_name_of(int code) {
    for (const code_name& c : kCodeNames)
        if (c.code == code) return c.name;
    return nullptr;
}

// One record per line: time, key, line, code (and its name), label, length and the data: a
// message's text quoted, anything else in hexadecimal.
int print_log(const std::string& path) {
    std::vector<uint8_t> f;
    if (!slurp(path, &f)) return 1;
    size_t at = 0;
    while (at < f.size()) {
        if (f.size() - at < sizeof(errlog_head) + 4) {
            std::fprintf(stderr, "q4debug: %s: record at %zu is cut short\n", path.c_str(), at);
            return 1;
        }
        errlog_head h;
        std::memcpy(&h, &f[at], sizeof h);
        const size_t padded = (size_t(h.length) + 3) & ~size_t(3);
        uint32_t trailer;
        if (h.length > q4::kErrlogMaxData || f.size() - at < sizeof h + padded + 4 ||
            (std::memcpy(&trailer, &f[at + sizeof h + padded], 4), trailer != sizeof h + padded)) {
            std::fprintf(stderr, "q4debug: %s: record at %zu is damaged\n", path.c_str(), at);
            return 1;
        }
        char when[32];
        const time_t t = time_t(h.time);
        struct tm tm;
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", gmtime_r(&t, &tm));
        char label[sizeof h.label + 1];
        std::memcpy(label, h.label, sizeof h.label);
        label[sizeof h.label] = 0;
        std::printf("%s key=%x line=%u code=%u", when, unsigned(h.key), h.line, h.code);
        if (const char* name = code_name_of(h.code)) std::printf(" name=%s", name);
        std::printf(" release=%s length=%u", label, h.length);
        if (h.length && is_text_record(h.code)) {
            std::printf(" text=");
            quoted_text(&f[at + sizeof h], h.length);
        } else if (h.length) {
            std::printf(" data=");
            hex_bytes(&f[at + sizeof h], h.length);
        }
        std::printf("\n");
        at += sizeof h + padded + 4;
    }
    return 0;
}

// One section per line: letter, identifier, line, address, length, and the first bytes.
int print_core(const std::string& path) {
    std::vector<uint8_t> f;
    if (!slurp(path, &f)) return 1;
    constexpr size_t kHead = 16, kShown = 16;
    size_t at = 0;
    while (at < f.size()) {
        if (f.size() - at < kHead) {
            std::fprintf(stderr, "q4debug: %s: section at %zu is cut short\n", path.c_str(), at);
            return 1;
        }
        const uint8_t* h = &f[at];
        uint32_t addr, len_ws, id_ws;
        uint16_t line;
        std::memcpy(&addr, h, 4);
        std::memcpy(&len_ws, h + 4, 4);
        std::memcpy(&id_ws, h + 8, 4);
        std::memcpy(&line, h + 12, 2);
        const uint32_t len = q4::get_hw(&len_ws);
        const size_t padded = (size_t(len) + 3) & ~size_t(3);
        if (f.size() - at - kHead < padded) {
            std::fprintf(stderr, "q4debug: %s: section at %zu is cut short\n", path.c_str(), at);
            return 1;
        }
        std::printf("%c id=%u line=%u addr=%08x length=%u", char(h[15]), q4::get_hw(&id_ws), line, addr, len);
        if (h[15] == 'M') std::printf(" release=%.*s", int(len ? len - 1 : 0), reinterpret_cast<const char*>(h + kHead));
        else if (len) {
            std::printf(" data=");
            hex_bytes(h + kHead, len < kShown ? len : kShown);
        }
        std::printf("\n");
        at += kHead + padded;
    }
    return 0;
}

int enter(int argc, char** argv) {
    if (int r = tool_logon(&argc, argv, "q4debug")) return r;
    int rc = 0;
    gmpcb.ftty[0] = 0;
    gmpcb.ftty[1] = 1;
    // The debugger itself refuses (and logs) an entry the machine does not allow.
    sdb_enter(0);
    if (!sdb_allowed()) {
        std::fprintf(stderr, "q4debug: the machine's configuration does not allow the debugger\n");
        rc = 1;
    }
    tool_logoff();
    return rc;
}

// The log-on of a line process on this terminal (the flags of a host program, with the terminal).
constexpr int kLineProcess = -LOGON_HOST_PROGRAM;
constexpr int32_t kStartInDebugger = 0x10000000;

struct run_opts {
    std::string machine, user, password_file, account;
};

bool run_options(int argc, char** argv, int first, run_opts* o) {
    for (int k = first; k + 1 < argc; k += 2) {
        const std::string a = argv[k];
        std::string* to = a == "--machine" ? &o->machine : a == "--user" ? &o->user
                        : a == "--password-file" ? &o->password_file : a == "--account" ? &o->account : nullptr;
        if (!to) return false;
        *to = argv[k + 1];
    }
    return (argc - first) % 2 == 0 && !o->machine.empty() && !o->user.empty() && !o->account.empty() &&
           !o->password_file.empty();
}

// The image as the program cache leaves it for the entry: the module behind the loader's words,
// not verified yet, under the program's name.
char* program_image(const std::vector<uint8_t>& module, const char* name) {
    static std::vector<char> image;
    image.assign(pld_img::OBJECT + module.size() + 8, 0);
    std::memcpy(image.data() + pld_img::OBJECT, module.data(), module.size());
    *reinterpret_cast<int32_t*>(image.data() + pld_img::LOADING) = 1;
    *reinterpret_cast<uint32_t*>(image.data() + pld_img::OBJ_SIZE) = uint32_t(module.size());
    std::snprintf(image.data() + pld_img::NAME, 64, "%s", name);
    return image.data();
}

int run(int argc, char** argv) {
    // Static: the level's end leaves this frame by a jump.
    static std::vector<uint8_t> module;
    static run_opts o;
    static std::string password;
    static char* img;
    if (argc < 3 || !run_options(argc, argv, 3, &o)) return usage();
    if (!slurp(argv[1], &module) || module.size() < 4 ||
        (std::memcmp(module.data(), "VOBJ", 4) != 0 && std::memcmp(module.data(), "JBOV", 4) != 0)) {
        std::fprintf(stderr, "q4debug: %s is no object module\n", argv[1]);
        return 1;
    }
    std::vector<uint8_t> pw;
    if (!slurp(o.password_file, &pw)) return 1;
    password.assign(pw.begin(), pw.end());
    std::fill(pw.begin(), pw.end(), 0);
    password.resize(password.find_first_of("\r\n") == std::string::npos ? password.size() : password.find_first_of("\r\n"));
    q4_product_start();
    CPSTR m = _CP_mkstr(o.machine.c_str()), u = _CP_mkstr(o.user.c_str()), a = _CP_mkstr(o.account.c_str());
    CPSTR p = _CP_mkstr(password.c_str());
    std::fill(password.begin(), password.end(), '\0');
    const int r = _CP_logon(m, u, p, a, _CP_str_null, -1, kLineProcess);
    std::memset(p->s, 0, size_t(p->l));
    for (CPSTR s : {m, u, p, a}) _CP_str_free(s);
    if (r != 0) {
        std::fprintf(stderr, "q4debug: the machine refused the log-on\n");
        return 1;
    }
    img = program_image(module, argv[2]);
    __statp = &img;
    __modname = img + pld_img::NAME;
    // The level's record made here, with the mode bit that starts the program in the debugger.
    _P_main_init();
    __structure[__level & 15]->mode_bits |= kStartInDebugger;
    _P_vm_interp_main();
    _CP_logoff();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (tool_help(argc, argv, kHelp)) return 0;
    if (argc < 2) return usage();
    const std::string cmd = argv[1];
    if (cmd == "log" && argc <= 3) return print_log(argc == 3 ? argv[2] : default_path("yx.log"));
    if (cmd == "core" && argc <= 3) return print_core(argc == 3 ? argv[2] : default_path("yx.core"));
    if (cmd == "enter") return enter(argc - 1, argv + 1);
    if (cmd == "run") return run(argc - 1, argv + 1);
    return usage();
}
