// The terminal definitions of a new machine (see terminals.h): vt100 and xterm, both ANSI, with the
// @-function codes the run time's @(-n) gives and a cursor program of the ANSI form.
#include "image/mk/terminals.h"
#include <cstdio>
#include <cstring>
#include "image/store/dptr.h"
#include "image/store/registry.h"
#include "q4/sdata.h"
#include "runtime/term.h"

namespace {

constexpr file_ref kNoFile{};
constexpr uint32_t kMdModulo = 11, kDevicesModulo = 3;

// A 16-bit value as the stored form keeps it: two bytes, first x 128 + second.
void put_word(std::vector<uint8_t>& p, size_t at, int v) {
    p[at] = uint8_t(v / 128);
    p[at + 1] = uint8_t(v % 128);
}

// The ANSI @-function codes, code n for @(-n).
const std::vector<std::string> kAnsiCodes = {
    "",                  // 0
    "\x1b[H\x1b[2J",     // 1 clear the screen
    "\x1b[H",            // 2 home
    "\x1b[J",            // 3 clear to the end of the screen
    "\x1b[K",            // 4 clear to the end of the line
    "\x1b[5m", "\x1b[25m",   // 5, 6 blink on, off
    "", "",              // 7, 8 protect on, off
    "\b",                // 9 back one column
    "\x1b[A", "\x1b[B",  // 10, 11 up, down one line
    "\x1b[0m",           // 12 all attributes off
    "\x1b[7m", "\x1b[27m",   // 13, 14 reverse on, off
    "\x1b[4m", "\x1b[24m",   // 15, 16 underline on, off
    "", "",              // 17, 18 slave printer on, off
    "\x1b[C",            // 19 forward one column
};

struct terminal {
    const char* type;
    int width, depth;
    const char* what;
    uint8_t cursor_op;   // the ANSI instruction: with or without leading zeros
};
const terminal kTerminals[] = {
    {"vt100", 80, 24, "VT100 and compatible terminals", ccl::ANSI0},
    {"xterm", 80, 24, "X terminal emulators", ccl::ANSI},
};

int fail(char* err, size_t n, const char* what, int rc) {
    std::snprintf(err, n, "terminal definitions: %s: %s", what, hf_strerror(rc));
    return -1;
}

int put(hf_store* s, const file_ref* f, const std::string& id, const std::vector<uint8_t>& t) {
    return hf_write(s, f, reinterpret_cast<const uint8_t*>(id.data()), id.size(), t.data(), t.size());
}

int put_dptr(hf_store* s, const file_ref* in, const char* id, const file_ref* target) {
    uint8_t t[64];
    const int n = dptr_format(target, t, sizeof t);
    if (n < 0) return HF_BADFILE;
    return put(s, in, id, std::vector<uint8_t>(t, t + n));
}

}  // namespace

std::vector<uint8_t> mk_ccl_program(const std::vector<std::string>& codes, const std::vector<uint8_t>& cursor) {
    const size_t n = codes.size();
    const size_t t = ccl::HEADER, e = t + 2 * n;
    size_t bytes = 0;
    for (const std::string& c : codes) bytes += c.size();
    const size_t l = e + bytes, c = l + n;
    std::vector<uint8_t> p(c + cursor.size(), 0);
    std::memcpy(p.data(), ccl::MAGIC, ccl::MAGIC_LEN);
    put_word(p, ccl::CODE_TABLE_AT, int(t));
    put_word(p, ccl::VALUES_END_AT, int(e));
    put_word(p, ccl::LEN_TABLE_AT, int(l));
    put_word(p, ccl::CURSOR_AT, int(c));
    size_t at = e;
    for (size_t k = 0; k < n; ++k) {
        put_word(p, t + 2 * k, int(at));
        p[l + k] = uint8_t(codes[k].size());
        std::memcpy(p.data() + at, codes[k].data(), codes[k].size());
        at += codes[k].size();
    }
    std::memcpy(p.data() + c, cursor.data(), cursor.size());
    return p;
}

std::vector<uint8_t> mk_terminal_program(const char* type) {
    for (const terminal& k : kTerminals)
        if (std::strcmp(k.type, type) == 0) {
            // ESC [ rrr ; ccc H is at most ten bytes.
            return mk_ccl_program(kAnsiCodes, {10, k.cursor_op, ccl::END});
        }
    return {};
}

int mk_terminals(hf_store* s, const file_ref* sys, const file_ref* reg, char* err, size_t errn) {
    file_ref md = kNoFile, dict = kNoFile;
    int rc = freg::create(s, reg, kMdModulo, fr_mod::UPDATES, freg::USER, &md);
    if (rc == HF_OK) rc = freg::create(s, reg, kDevicesModulo, fr_mod::UPDATES, freg::USER, &dict);
    if (rc == HF_OK) rc = put_dptr(s, sys, "DM", &md);
    if (rc == HF_OK) rc = put_dptr(s, &md, "MD", &md);
    if (rc == HF_OK) rc = put_dptr(s, &md, "DEVICES", &dict);
    if (rc != HF_OK) return fail(err, errn, "account DM", rc);
    for (const terminal& k : kTerminals) {
        char size[160];
        const int n = std::snprintf(size, sizeof size, "%d%c%d%c%s", k.width, mk::AM, k.depth, mk::AM, k.what);
        rc = put(s, &dict, k.type, std::vector<uint8_t>(size, size + n));
        if (rc == HF_OK) rc = put(s, &dict, std::string("io.") + k.type, mk_terminal_program(k.type));
        if (rc != HF_OK) return fail(err, errn, k.type, rc);
    }
    return 0;
}
