// The system debugger's terminal: output to the debugger's output descriptor, the line input with
// its editing keys, and the argument syntax every command shares (numbers, display formats, values).
// The line buffer holds kLineMax bytes: a line keeps at most kLineMax - 1 characters and its end
// mark, and characters typed beyond that are neither stored nor echoed.
#include <cerrno>
#include <cstring>
#include <sys/uio.h>
#include <unistd.h>
#include "debug/sdb_local.h"
#include "q4/hwswap.h"

namespace sdb {

// The state that the functions below share: getline_raw fills line and len and rewinds pos, cur
// and skip walk pos, getnum leaves its digit count in digits, and getfmt leaves fmt and window for
// dump. A len below zero is no length but the key that ended the line, so test its sign before
// using it as a count.
state S;

namespace {

constexpr char kBackspace = 8, kCtrlN = 14, kCtrlP = 16, kCtrlF = 6;

int in_fd() { return gmpcb.ftty[0]; }
int out_fd() { return gmpcb.ftty[1]; }

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One byte from the input descriptor; -1 at end of input or a failed read (an interrupted read is
// repeated).
int read_byte() {
    for (;;) {
        unsigned char c;
        const ssize_t n = read(in_fd(), &c, 1);
        if (n == 1) return c;
        if (n < 0 && errno == EINTR) continue;
        return -1;
    }
}

// Makes ended input look like a typed "q". In a display that is neither a format nor a value, so
// getval answers "CMD?" and the display ends instead of reading a dead descriptor again.
void set_quit_line() {
    S.line[0] = 'q';
    S.line[1] = kCR;
    S.len = 1;
    S.pos = 0;
}

}  // namespace

void out_n(const char* text, int n) {
    // A write may take only part of the text, so the rest is sent again; any error but an
    // interrupt drops it silently.
    while (n > 0 && out_fd() >= 0) {
        const ssize_t w = write(out_fd(), text, size_t(n));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        text += w;
        n -= int(w);
    }
}
void out(const char* text) { out_n(text, int(std::strlen(text))); }
void out_c(char c) { out_n(&c, 1); }
void crlf() { out("\n\r"); }
void cmd_err() { out(" CMD?"); }
void addr_err() { crlf(); out("ADDR"); }
void on_off(bool on) { out(on ? " ON" : " OFF"); }

// Fills b from the right, so digits fixes the width and higher digits of v are lost: hex(0x1234,
// 2) prints 34. The buffer limits digits to 17.
void hex(uint64_t v, int digits) {
    char b[17];
    for (int i = digits - 1; i >= 0; --i, v >>= 4) b[i] = "0123456789ABCDEF"[v & 15];
    out_n(b, digits);
}

void prtra(uint64_t v) {
    out_c('.');
    // The lowest 16 bits come first: 0x123456789ABC prints as .9ABC567812340000.
    for (int w = 0; w < 4; ++w) hex((v >> (16 * w)) & 0xFFFF, 4);
}

void prtva(uint32_t fid, int disp) {
    out_c('.');
    hex(fid & 0xFFFFFF, 6);
    out_c('.');
    hex(uint32_t(disp) & 0xFFFF, 4);
}

void dump(const void* at, int window) {
    out_c(' ');
    const uint8_t* p = static_cast<const uint8_t*>(at);
    if (S.fmt == 'w') out("[.");
    else if (S.fmt == 'x') out_c('.');
    const int step = S.fmt == 'w' ? 2 : 1;
    for (int i = 0; i < window; i += step) {
        uint8_t b[2] = {0, 0};
        // Each unit is probed by itself, so a window that runs into an unmapped page still shows
        // the bytes before it.
        if (!mem_read(p + i, b, step)) { out("ADDR"); break; }
        if (S.fmt == 'w') {
            hex(uint32_t(b[1]) << 8 | b[0], 4);
        } else if (S.fmt == 'c') {
            const uint8_t c = b[0];
            out_c(c >= 0xFB ? char(c & 0x5F) : (c >= 32 && c <= 127 ? char(c) : '.'));
        } else {
            hex(b[0], 2);
        }
    }
    if (S.fmt == 'w') out_c(']');
    out_c('=');
}

bool getline_raw() {
    S.len = 0;
    S.pos = 0;
    if (gmpcb.is_printer) { set_quit_line(); return false; }
    for (;;) {
        const int c = read_byte();
        if (c < 0) { set_quit_line(); return false; }
        if (c == kBackspace) {
            if (S.len > 0) { out("\b \b"); --S.len; }
            continue;
        }
        if (c == kCtrlN || c == kCtrlP || c == kCtrlF) {
            // The characters typed before the key stay parseable although len is overwritten:
            // after_show stores such a value first, then steps.
            S.line[S.len] = kCR;
            S.len = c == kCtrlN ? kKeyNext : c == kCtrlP ? kKeyPrev : kKeyFwd;
            return true;
        }
        if (c == kCR) { S.line[S.len] = kCR; return true; }
        if (c < 32 || c > 127) continue;
        // The last byte of the buffer is kept for the end mark.
        if (S.len >= kLineMax - 1) continue;
        out_c(char(c));
        S.line[S.len++] = char(c);
    }
}

bool getcmd() {
    const char p[4] = {kCR, '\n', S.prompt, '!'};
    if (!gmpcb.is_printer) out_n(p, 4);
    return getline_raw();
}

int read_answer() {
    const int c = read_byte();
    if (c >= 0) out_c(char(c));
    return c;
}

bool confirm() {
    out("  sure?");
    // End of input gives -1, which counts as a no.
    return read_answer() == 'y';
}

char cur() { return S.pos < kLineMax ? S.line[S.pos] : kCR; }
// Clamps to the last index but does not stop at the end mark, so callers test cur() first.
void skip(int n) { S.pos += n; if (S.pos > kLineMax - 1) S.pos = kLineMax - 1; }
bool line_end() { return cur() == kCR; }

// Reads "." and hexadecimal digits, or plain decimal: ".1F" and "31" both give 31. With no digits
// it returns 0, so only S.digits tells a missing number from a typed zero. Too many digits wrap,
// as the sum is unsigned.
int64_t getnum() {
    uint64_t v = 0;
    S.digits = 0;
    if (cur() == '.') {
        skip();
        for (int d; (d = hexval(cur())) >= 0; skip()) v = v * 16 + uint64_t(d), ++S.digits;
    } else {
        if (cur() == ',') skip();
        for (; cur() >= '0' && cur() <= '9'; skip()) v = v * 10 + uint64_t(cur() - '0'), ++S.digits;
    }
    return int64_t(v);
}

bool offset_arg(int64_t* a) {
    // No offset is a success and leaves *a alone.
    if (cur() != '+' && cur() != '-') return true;
    const bool minus = cur() == '-';
    skip();
    const int64_t o = getnum();
    if (!S.digits) { addr_err(); return false; }
    *a = minus ? *a - o : *a + o;
    return true;
}

bool getfmt() {
    const char c = cur();
    if (c != 'x' && c != 'w' && c != 'c') return false;
    S.fmt = c;
    skip();
    const int64_t w = getnum();
    // A missing or out-of-range window keeps the old one; "x0" stores 0, which window() in
    // sdb_show.cpp turns into the default 4.
    if (S.digits && w >= 0 && w <= kFrameWindowMax) S.window = int(w);
    S.len = kKeyFormat;
    return true;
}

namespace {

// Two hexadecimal digits at the line pointer as a byte; -1 when they are not there.
int hex_byte() {
    const int a = hexval(cur());
    if (a < 0) return -1;
    // A digit at pos means the end mark is at pos + 1 or later, so this stays inside the line.
    const int b = hexval(S.line[S.pos + 1]);
    if (b < 0) return -1;
    skip(2);
    return a * 16 + b;
}

int put(uint8_t* at, const void* from, int n) {
    if (mem_write(at, from, n)) return 0;
    addr_err();
    return -1;
}

// A "/" keeps the byte under it: "41/43" writes 41, skips one byte and writes 43. Bytes stored
// before a bad digit or a failed write stay changed.
int val_bytes(uint8_t* at, int w) {
    for (int i = 0; i < w; ++i) {
        if (cur() == '/') { skip(); continue; }
        const int b = hex_byte();
        if (b < 0) break;
        const uint8_t v = uint8_t(b);
        if (put(at + i, &v, 1)) return -1;
    }
    return 0;
}

int val_words(uint8_t* at, int w) {
    if (cur() == '.') skip();
    if (hexval(cur()) < 0) { cmd_err(); return -1; }
    if (w == 1) return val_bytes(at, 1);
    for (int i = 0; w > 0; i += 2, w -= 2) {
        if (cur() == '/') { skip(); continue; }
        const int hi = hex_byte();
        if (hi < 0) break;
        const int lo = hex_byte();
        if (lo < 0) {   // two digits alone: the more significant byte of the word
            const uint8_t v = uint8_t(hi);
            return put(at + i + 1, &v, 1);
        }
        // Typed high byte first, stored low byte first, matching dump: "1234" is stored as 34 12.
        const uint8_t v[2] = {uint8_t(lo), uint8_t(hi)};
        if (put(at + i, v, 2)) return -1;
    }
    return 0;
}

int val_number(uint8_t* at, int w) {
    bool neg = false;
    if (cur() == '+' || cur() == '-') neg = cur() == '-', skip();
    if (cur() < '0' || cur() > '9') { cmd_err(); return -1; }
    int64_t v = getnum();
    if (neg) v = -v;
    if (w != 1 && w != 2 && w != 4) { out(" window"); return -1; }
    // The number is cut to the window: -1 stores FF here and FFFF in a window of 2.
    if (w == 1) { const uint8_t b = uint8_t(v); return put(at, &b, 1); }
    if (w == 2) { const uint16_t h = uint16_t(v); return put(at, &h, 2); }
    uint32_t s;
    // Four bytes use the same form as frame links, so a number typed over a link reads back
    // through get_hw.
    q4::put_hw(&s, uint32_t(v));
    return put(at, &s, 4);
}

}  // namespace

// The first character picks the syntax: in a window of 1 with format x, ".41", "'A" and "65" all
// store 0x41. Returns 1 for an empty line, 0 when the value was accepted and -1 after an error
// message; after_show marks the frame modified only on 0.
int getval(uint8_t* at, int w) {
    const char c = cur();
    if (c == kCR) return 1;
    if (c == '[' || (c == '.' && S.fmt == 'w')) { skip(); return val_words(at, w); }
    if (c == '.') { skip(); return val_bytes(at, w); }
    if (c == '\'') {
        skip();
        for (int i = 0; i < w && cur() != kCR; ++i, skip()) {
            const uint8_t b = uint8_t(cur());
            if (put(at + i, &b, 1)) return -1;
        }
        return 0;
    }
    return val_number(at, w);
}

// The process's own memory through the kernel's copy, which reports an unmapped or read-only page
// as an error instead of a fault inside the debugger.
bool mem_read(const void* at, void* to, int n) {
    if (n <= 0) return true;
    iovec l{to, size_t(n)}, r{const_cast<void*>(at), size_t(n)};
    // A short copy fails the comparison just as -1 does.
    return process_vm_readv(getpid(), &l, 1, &r, 1, 0) == n;
}

bool mem_write(void* at, const void* from, int n) {
    if (n <= 0) return true;
    iovec l{const_cast<void*>(from), size_t(n)}, r{at, size_t(n)};
    return process_vm_writev(getpid(), &l, 1, &r, 1, 0) == n;
}

}  // namespace sdb
