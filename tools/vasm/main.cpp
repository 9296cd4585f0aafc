// vasm: assembles a small text file of virtual-code templates into one frame image (4,096 bytes).
//
//   vasm SOURCE OUTPUT
//
// One statement per line; '#' starts a comment; NAME: defines a label at the current position.
//   op SLOT REG [RDX]       call of branch slot SLOT with r9 = address register REG (r8 = R8)
//   oprr SLOT D S [RDX]     call of branch slot SLOT with r8 = register D, r9 = register S
//   svc N                   service N through mcal_uex
//   b_m DISP MODE           branch to an inline target
//   bsl_m DISP MODE         subroutine call to an inline target
//   rtn                     return from a subroutine
//   jmp8 LABEL, jmp32 LABEL the 2-byte and 5-byte jumps that follow two-way calls
//   import SLOT             call of an import-table slot
//   gate_stub               the hand-over of gate calls to the registry of virtual routines
//   entry N                 hand-over to entry N of the registry (result in the PCB's operand)
//   entries DISP MODE       an entry table: entries 2..255 at DISP/MODE
//   org DISP                continue at displacement DISP
//   byte V...               raw bytes
// Numbers are decimal or 0x-prefixed hexadecimal.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include "monitor/vasm.h"

namespace {

struct patch { int at; std::string label; bool wide; int line; };

bool num(const char* s, long* v) {
    if (!s) return false;
    char* end = nullptr;
    *v = std::strtol(s, &end, 0);
    return end && end != s && *end == 0;
}

int fail(int line, const char* what) {
    std::fprintf(stderr, "vasm: line %d: %s\n", line, what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
        std::fputs("Usage: vasm SOURCE OUTPUT\n"
                   "Assemble a small text file of native virtual-code templates into one frame\n"
                   "image of 4,096 bytes (for the machine's own frames; BASIC programs are made\n"
                   "with vobjasm). The statements are listed at the head of tools/vasm/main.cpp.\n",
                   stdout);
        return 0;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: vasm SOURCE OUTPUT\n");
        return 2;
    }
    FILE* in = std::fopen(argv[1], "r");
    if (!in) { std::perror(argv[1]); return 1; }
    static uint8_t frame[4096];
    vasm::code c;
    c.buf = frame;
    std::map<std::string, int> labels;
    std::vector<patch> patches;
    char line[512];
    int ln = 0;
    while (std::fgets(line, sizeof line, in)) {
        ++ln;
        if (char* h = std::strchr(line, '#')) *h = 0;
        std::vector<char*> w;
        for (char* t = std::strtok(line, " \t\r\n,"); t; t = std::strtok(nullptr, " \t\r\n,")) w.push_back(t);
        if (w.empty()) continue;
        std::string op = w[0];
        if (op.back() == ':') {
            labels[op.substr(0, op.size() - 1)] = c.pos;
            continue;
        }
        long a[4] = {0, 0, 0, 0};
        const size_t nargs = w.size() - 1;
        bool numeric = true;
        for (size_t i = 1; i < w.size() && i <= 4; ++i)
            if (!num(w[i], &a[i - 1])) numeric = false;
        auto need = [&](size_t lo, size_t hi) { return nargs >= lo && nargs <= hi && numeric; };
        if (op == "op" && need(2, 3)) {
            if (a[0] < 0 || a[0] > 212 || a[1] < 0 || a[1] > 15) return fail(ln, "slot or register out of range");
            vasm::op_r(c, int(a[0]), int(a[1]), uint32_t(a[2]));
        } else if (op == "oprr" && need(3, 4)) {
            if (a[0] < 0 || a[0] > 212 || a[1] < 0 || a[1] > 15 || a[2] < 0 || a[2] > 15)
                return fail(ln, "slot or register out of range");
            vasm::op_rr(c, int(a[0]), int(a[1]), int(a[2]), uint32_t(a[3]));
        } else if (op == "svc" && need(1, 1)) {
            if (a[0] < 0 || a[0] > 64) return fail(ln, "service out of range");
            vasm::svc(c, int(a[0]));
        } else if ((op == "b_m" || op == "bsl_m") && need(2, 2)) {
            if (a[0] < 0 || a[0] >= 4000 || a[1] <= 0 || a[1] > 32767) return fail(ln, "bad target");
            if (op == "b_m") vasm::b_m(c, uint16_t(a[0]), int16_t(a[1]));
            else vasm::bsl_m(c, uint16_t(a[0]), int16_t(a[1]));
        } else if (op == "rtn" && nargs == 0) {
            vasm::rtn(c);
        } else if ((op == "jmp8" || op == "jmp32") && nargs == 1) {
            const bool wide = op == "jmp32";
            int at = wide ? vasm::jmp32(c) : vasm::jmp8(c);
            patches.push_back({at, w[1], wide, ln});
        } else if (op == "import" && need(1, 1)) {
            if (a[0] < 0 || a[0] >= vcode::kImportSlots) return fail(ln, "import slot out of range");
            vasm::import_call(c, int(a[0]));
        } else if (op == "entry" && need(1, 1)) {
            if (a[0] < 1 || a[0] > 255) return fail(ln, "entry out of range");
            vasm::entry_call(c, int(a[0]));
        } else if (op == "gate_stub" && nargs == 0) {
            vasm::gate_stub(c);
        } else if (op == "entries" && need(2, 2)) {
            for (int n = 2; n < 256; ++n) {
                c.pos = 4 * n;
                vasm::target(c, uint16_t(a[0]), int16_t(a[1]));
            }
        } else if (op == "org" && need(1, 1)) {
            if (a[0] < 0 || a[0] >= 4000) return fail(ln, "displacement out of range");
            c.pos = int(a[0]);
        } else if (op == "byte" && nargs >= 1) {
            for (size_t i = 1; i < w.size(); ++i) {
                long v;
                if (!num(w[i], &v) || v < 0 || v > 255) return fail(ln, "bad byte");
                vasm::byte(c, uint8_t(v));
            }
        } else {
            return fail(ln, "unknown statement or bad operands");
        }
        if (c.overflow) return fail(ln, "code runs past the frame's 4,000 data bytes");
    }
    std::fclose(in);
    for (const patch& p : patches) {
        auto it = labels.find(p.label);
        if (it == labels.end()) return fail(p.line, "unknown label");
        if (p.wide) {
            vasm::patch32(c, p.at, it->second);
        } else {
            const int d = it->second - (p.at + 1);
            if (d < -128 || d > 127) return fail(p.line, "label too far for jmp8");
            vasm::patch8(c, p.at, it->second);
        }
    }
    FILE* out = std::fopen(argv[2], "wb");
    if (!out || std::fwrite(frame, 1, sizeof frame, out) != sizeof frame || std::fclose(out) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    return 0;
}
