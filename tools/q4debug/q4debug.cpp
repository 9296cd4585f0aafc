// q4debug: the error log, core files and the system debugger for a person at a terminal.
//
//   q4debug log [FILE]     prints the records of the error log (default: yx.log in the user
//                          temporary folder, Q4_USRTMP) as text, oldest first
//   q4debug core [FILE]    prints the sections of a core file (default: yx.core there)
//   q4debug enter --machine NAME --user NAME --password-file FILE --account NAME
//                          logs on to the machine and enters its system debugger on this terminal;
//                          refused (exit 1) unless the machine's configuration has "debugger on"
//
// Exit status: 0 done, 1 the file could not be read or is damaged / the entry was refused, 2 usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>
#include "debug/sdb.h"
#include "q4/errlog_rec.h"
#include "q4/hwswap.h"
#include "q4/mpcb.h"
#include "q4/paths.h"
#include "toollogon.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: q4debug log [FILE] | core [FILE] | enter --machine NAME --user NAME "
                         "--password-file FILE --account NAME\n");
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

// One record per line: time, key, line, code, label, length and the data in hexadecimal.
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
        std::printf("%s key=%x line=%u code=%u release=%s length=%u", when, unsigned(h.key), h.line, h.code,
                    label, h.length);
        if (h.length) {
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string cmd = argv[1];
    if (cmd == "log" && argc <= 3) return print_log(argc == 3 ? argv[2] : default_path("yx.log"));
    if (cmd == "core" && argc <= 3) return print_core(argc == 3 ? argv[2] : default_path("yx.core"));
    if (cmd == "enter") return enter(argc - 1, argv + 1);
    return usage();
}
