// Compiled cursor-control programs: relocation of a terminal definition item read from the database
// and the byte-code interpreter that turns (col, row) into the terminal's escape sequence.
//
// A definition is outside input: every offset it holds is checked against its length before it is
// used, the program only runs forward to its end, output beyond the length the program announces
// is dropped, and a division by zero leaves 0 in the accumulator. No item can make the interpreter
// read or write outside its two blocks.
#include <cstring>
#include "runtime/term.h"
#include "runtime/value.h"

namespace {

// A program's layout after relocation, checked against its length.
struct layout {
    int codes_at;   // T
    int values_end; // E
    int lens_at;    // L
    int cursor_at;  // C
    int ncodes;     // C - L
};

uint16_t native16(const sdata_t* p, int at) {
    uint16_t v;
    std::memcpy(&v, p->s + at, 2);
    return v;
}

bool has_magic(const sdata_t* p) {
    return p && p->l >= ccl::HEADER && std::memcmp(p->s, ccl::MAGIC, ccl::MAGIC_LEN) == 0;
}

// The header's four offsets in order and inside the text; the 16-bit area a whole number of words;
// the cursor program at least one byte (its result length).
bool check_layout(int len, int t, int e, int l, int c, layout* out) {
    if (t < ccl::HEADER || e < t || e > len || (e - t) % 2) return false;
    if (l < ccl::HEADER || c < l || c >= len) return false;
    *out = {t, e, l, c, c - l};
    return true;
}

bool relocated_layout(const sdata_t* p, layout* out) {
    if (!has_magic(p)) return false;
    return check_layout(p->l, native16(p, ccl::CODE_TABLE_AT), native16(p, ccl::VALUES_END_AT),
                        native16(p, ccl::LEN_TABLE_AT), native16(p, ccl::CURSOR_AT), out);
}

// Where code n's bytes lie, or false when the tables do not hold it inside the text.
bool code_span(const sdata_t* p, const layout& g, int64_t n, int* at, int* len) {
    if (n < 0 || n >= g.ncodes) return false;
    const int64_t slot = g.codes_at + 2 * n;
    if (slot + 2 > g.values_end) return false;
    const int16_t off = int16_t(native16(p, int(slot)));
    const int ln = (unsigned char)p->s[g.lens_at + n];
    if (off < 0 || off + ln > p->l) return false;
    *at = off;
    *len = ln;
    return true;
}

sdata_t* copy_bytes(const char* s, int n) {
    if (n <= 0) return _str_null;
    sdata_t* r = str_alloc(n, sd::TMP);
    std::memcpy(r->s, s, size_t(n));
    return r;
}

// @(-n): code n's sequence, empty when the program has no such code.
sdata_t* code_text(const sdata_t* p, const layout& g, int64_t n) {
    int at, len;
    if (!code_span(p, g, n, &at, &len)) return _str_null;
    return copy_bytes(p->s + at, len);
}

// @(col): a carriage return and col copies of the column code, within the result bound.
sdata_t* column_text(const sdata_t* p, const layout& g, int col) {
    int at = 0, len = 0;
    if (!code_span(p, g, ccl::CODE_COLUMN, &at, &len)) len = 0;
    int64_t total = 1 + int64_t(col) * len;
    if (total > ccl::MAX_RESULT) total = 1 + (ccl::MAX_RESULT - 1) / (len ? len : 1) * len;
    sdata_t* r = str_alloc(int(total), sd::TMP);
    r->s[0] = '\r';
    for (int64_t k = 1; len > 0 && k + len <= total; k += len) std::memcpy(r->s + k, p->s + at, size_t(len));
    return r;
}

// The output of a running cursor program: bounded by the length it announced.
struct out_buf {
    sdata_t* r;
    int n = 0;
    bool counted = false;   // a decimal instruction ran: the result is as long as what was written
    void put(int ch) {
        if (n < r->l) r->s[n] = char(ch);
        ++n;
    }
    void dec(int v, bool pad2, bool pad3) {
        if (v > 99 || pad3) put('0' + v / 100 % 10);
        if (v > 9 || pad2 || v > 99 || pad3) put('0' + v / 10 % 10);
        put('0' + v % 10);
    }
    // The "without leading zeros" form: hundreds above 99, tens above 9 or after a hundreds digit.
    void plain(int v) {
        v &= 0xFF;
        dec(v, false, false);
    }
    void width(int v, int code) {
        v &= 0xFF;
        const bool hundreds = code <= 2 && v > 99;
        if (hundreds) put('0' + v / 100);
        if (code <= 1 && (v % 100 > 9 || hundreds)) put('0' + v % 100 / 10);
        put('0' + v % 10);
    }
};

// ESC [ row+1 ; col+1 H, the numbers padded to two digits (three above 99) or plain.
void ansi(out_buf& o, int col, int row, bool pad) {
    o.put(0x1B);
    o.put('[');
    const int r = row + 1, c = col + 1;
    if (pad) o.dec(r, true, false); else o.dec(r, false, false);
    o.put(';');
    if (pad) o.dec(c, true, false); else o.dec(c, false, false);
    o.put('H');
    o.counted = true;
}

// Runs the cursor program from pc to its end; col and row as the instructions change them.
void run(const sdata_t* p, int pc, int col, int row, out_buf& o) {
    uint8_t a = 0;
    auto operand = [&](uint8_t* b) {
        if (pc >= p->l) return false;
        *b = (uint8_t)p->s[pc++];
        return true;
    };
    while (pc < p->l) {
        const uint8_t op = (uint8_t)p->s[pc++];
        uint8_t b = 0;
        const bool takes = op == ccl::EMIT || op == ccl::MUL || op == ccl::DIV || op == ccl::ADD ||
                           op == ccl::SUB || op == ccl::OR || op == ccl::DEC_COL_W || op == ccl::DEC_ROW_W;
        if (takes && !operand(&b)) return;
        const uint8_t c8 = uint8_t(col), r8 = uint8_t(row);
        switch (op) {
        case ccl::END: return;
        case ccl::EMIT: o.put(b); break;
        case ccl::A_COL: a = c8; break;
        case ccl::A_ROW: a = r8; break;
        case ccl::EMIT_A: o.put(a); break;
        case ccl::MUL: a = uint8_t(a * b); break;
        case ccl::MUL_COL: a = uint8_t(a * c8); break;
        case ccl::MUL_ROW: a = uint8_t(a * r8); break;
        // A division by zero gives 0: a definition must not stop the program.
        case ccl::DIV: a = b ? uint8_t(a / b) : 0; break;
        case ccl::DIV_COL: a = c8 ? uint8_t(a / c8) : 0; break;
        case ccl::DIV_ROW: a = r8 ? uint8_t(a / r8) : 0; break;
        case ccl::ADD: a = uint8_t(a + b); break;
        case ccl::ADD_COL: a = uint8_t(a + c8); break;
        case ccl::ADD_ROW: a = uint8_t(a + r8); break;
        case ccl::SUB: a = uint8_t(a - b); break;
        case ccl::SUB_COL: a = uint8_t(a - c8); break;
        case ccl::SUB_ROW: a = uint8_t(a - r8); break;
        case ccl::OR: a = uint8_t(a | b); break;
        case ccl::NEG: a = uint8_t(-a); break;
        case ccl::INC_COL: ++col; break;
        case ccl::INC_ROW: ++row; break;
        case ccl::DEC_COL: o.plain(col); o.counted = true; break;
        case ccl::DEC_ROW: o.plain(row); o.counted = true; break;
        case ccl::DEC_COL_W: o.width(col, b); o.counted = true; break;
        case ccl::DEC_ROW_W: o.width(row, b); o.counted = true; break;
        case ccl::ESC_Y:
            o.put(0x1B), o.put('Y'), o.put(r8 + 32), o.put(c8 + 32);
            o.counted = false;
            return;
        case ccl::ESC_y:
            o.put(0x1B), o.put('y'), o.put(' '), o.put(r8 + 32), o.put(c8 / 32 + 32), o.put(c8 % 32 + 64);
            o.counted = false;
            return;
        case ccl::ANSI0: ansi(o, col, row, true); return;
        case ccl::ANSI: ansi(o, col, row, false); return;
        case ccl::ESC_EQ:
            o.put(0x1B), o.put('='), o.put(r8 + 32), o.put(c8 + 32);
            o.counted = false;
            return;
        default: break;   // 2 and 31..255 do nothing
        }
    }
}

sdata_t* cursor_text(const sdata_t* p, const layout& g, int col, int row) {
    const int want = (unsigned char)p->s[g.cursor_at];
    sdata_t* r = str_alloc(want, sd::TMP);
    if (r == _str_null) return _str_null;
    std::memset(r->s, 0, size_t(want));
    out_buf o{r};
    run(p, g.cursor_at + 1, col, row, o);
    if (o.counted && o.n < r->l) r->l = o.n;
    if (r->l == 0) str_free(&r), r = _str_null;
    return r;
}

}  // namespace

bool term_type_ok(const char* p, int64_t n) {
    if (!p || n < 1 || n > 32) return false;
    for (int64_t k = 0; k < n; ++k) {
        const unsigned char ch = (unsigned char)p[k];
        const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                        ch == '-' || ch == '_';
        if (!ok) return false;
    }
    return true;
}

extern "C" {

// The stored words are two 7-bit bytes (first x 128 + second); relocation makes them native. All
// of them are read and checked before any is written, so a refused item stays as it was.
int _P_interp_reloc_ccl(sdata_t* prog) {
    if (!has_magic(prog) || (prog->f & sd::STATIC)) return 0;
    auto stored = [&](int at) { return (unsigned char)prog->s[at] * 128 + (unsigned char)prog->s[at + 1]; };
    layout g;
    if (!check_layout(prog->l, stored(ccl::CODE_TABLE_AT), stored(ccl::VALUES_END_AT), stored(ccl::LEN_TABLE_AT),
                      stored(ccl::CURSOR_AT), &g))
        return 0;
    auto put = [&](int at) {
        const uint16_t v = uint16_t(stored(at));
        std::memcpy(prog->s + at, &v, 2);
    };
    for (int at = ccl::CODE_TABLE_AT; at < ccl::HEADER; at += 2) put(at);
    for (int at = g.codes_at; at < g.values_end; at += 2) put(at);
    return 1;
}

sdata_t* _P_interp_ccl(sdata_t* prog, int col, int row) {
    layout g;
    if (!relocated_layout(prog, &g)) return _str_null;
    if (row < 0 && col < 0) return code_text(prog, g, -int64_t(col));
    if (row < 0) return column_text(prog, g, col);
    return cursor_text(prog, g, col, row);
}

}  // extern "C"
