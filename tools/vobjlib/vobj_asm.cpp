// Assembler and disassembler of object modules (see vobj_asm.h for the source language).
#include "vobjlib/vobj_asm.h"
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include "interp/interp.h"
#include "q4/descr.h"

namespace {

// ---- little helpers ---------------------------------------------------------------------------

// Whether len bytes at off lie inside m (an offset computed from a damaged header may have wrapped).
bool fits(const std::vector<uint8_t>& m, size_t off, size_t len) { return off <= m.size() && m.size() - off >= len; }
// An offset whose four bytes do not all lie inside the module reads as 0 instead of failing, so
// callers that must tell a missing word from a real zero check the range themselves with fits or
// in. The memcpy allows any alignment of off.
uint32_t rd32(const std::vector<uint8_t>& m, size_t off) {
    uint32_t v = 0;
    if (fits(m, off, 4)) std::memcpy(&v, &m[off], 4);
    return v;
}
// The 16-bit counterpart of rd32, also giving 0 outside the module. A code word that is cut off by
// the end of the data therefore reads as slot 0.
uint16_t rd16(const std::vector<uint8_t>& m, size_t off) {
    uint16_t v = 0;
    if (fits(m, off, 2)) std::memcpy(&v, &m[off], 2);
    return v;
}
// Unlike the readers, the two writers do no range check. They may be used only where the bytes are
// known to exist: in build, after the vector has got its final size, and in sw32, after fits.
void wr32(std::vector<uint8_t>& m, size_t off, uint32_t v) { std::memcpy(&m[off], &v, 4); }
void wr16(std::vector<uint8_t>& m, size_t off, uint16_t v) { std::memcpy(&m[off], &v, 2); }
// The sw helpers reverse the bytes of one value in place and leave the module untouched when the
// value does not lie wholly inside it. Applying one twice restores the value, so each field must
// be converted exactly once.
void sw16(std::vector<uint8_t>& m, size_t off) {
    if (fits(m, off, 2)) std::swap(m[off], m[off + 1]);
}
void sw32(std::vector<uint8_t>& m, size_t off) {
    if (fits(m, off, 4)) wr32(m, off, __builtin_bswap32(rd32(m, off)));
}
void sw64(std::vector<uint8_t>& m, size_t off) {
    if (!fits(m, off, 8)) return;
    uint64_t v;
    std::memcpy(&v, &m[off], 8);
    v = __builtin_bswap64(v);
    std::memcpy(&m[off], &v, 8);
}

// Base 0 lets the prefix choose the radix: 0x10 is 16, a leading zero means octal, so 010 is 8,
// and anything else is decimal. The whole token must be consumed, which makes 12abc fail, and an
// empty token fails before strtoll could read it as 0.
bool parse_int(const std::string& t, int64_t& v) {
    if (t.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long long x = std::strtoll(t.c_str(), &end, 0);
    if (*end || errno) {
        unsigned long long u = std::strtoull(t.c_str(), &end, 0);
        if (*end || errno) return false;
        v = (int64_t)u;
        return true;
    }
    v = x;
    return true;
}

// Splits a line into tokens: whitespace separated, a double-quoted string is one token (quotes kept).
std::vector<std::string> tokens(const std::string& line) {
    // A semicolon ends the line only outside quotes, so a string may contain one. Inside quotes a
    // backslash takes the next character with it, which keeps \" from closing the token. A line
    // that is blank or only a comment gives an empty list, and the assembler skips it.
    std::vector<std::string> out;
    size_t i = 0, n = line.size();
    while (i < n) {
        while (i < n && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        if (i >= n || line[i] == ';') break;
        size_t s = i;
        if (line[i] == '"') {
            ++i;
            while (i < n && line[i] != '"') i += (line[i] == '\\' && i + 1 < n) ? 2 : 1;
            if (i < n) ++i;
        } else {
            while (i < n && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' && line[i] != ';') ++i;
        }
        out.push_back(line.substr(s, i - s));
    }
    return out;
}

bool unquote(const std::string& t, std::string& out) {
    if (t.size() < 2 || t.front() != '"' || t.back() != '"') return false;
    out.clear();
    for (size_t i = 1; i + 1 < t.size(); ++i) {
        char c = t[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        // Steps to the character after the backslash and fails when that is the closing quote,
        // since then nothing is left to escape.
        if (++i + 1 > t.size() - 1) return false;
        char e = t[i];
        if (e == 'n') out += '\n';
        else if (e == 'r') out += '\r';
        else if (e == 't') out += '\t';
        else if (e == 'x') {
            if (i + 2 >= t.size()) return false;
            out += (char)std::strtol(t.substr(i + 1, 2).c_str(), nullptr, 16);
            i += 2;
        } else out += e;
    }
    return true;
}

// Writes any bytes as one token that survives tokens() and unquote(): quotes and backslashes get a
// backslash, and everything outside printable ASCII becomes \x with two hex digits, so a newline
// is \x0A. The length is passed in, so zero bytes within a string are kept as \x00.
std::string quote(const char* p, size_t n) {
    std::string o = "\"";
    for (size_t i = 0; i < n; ++i) {
        // The unsigned cast matters where char is signed: byte 0xE9 would otherwise be negative,
        // and the format would print it as FFFFFFE9 instead of E9.
        unsigned char c = (unsigned char)p[i];
        if (c == '"' || c == '\\') {
            o += '\\';
            o += (char)c;
        } else if (c < 0x20 || c >= 0x7F) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02X", c);
            o += b;
        } else {
            o += (char)c;
        }
    }
    return o + "\"";
}

// digits is a minimum width padded with zeros, not a limit: hex(300, 1) gives 0x12C and hex(10, 4)
// gives 0x000A. The 0x prefix is what lets parse_int and parse_word read the result back.
std::string hex(uint64_t v, int digits) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%0*llX", digits, (unsigned long long)v);
    return b;
}

// The position in this table is the index of the 32-bit header word, so an entry must not be moved
// or dropped. Words without a name hold nullptr, as do the entries after "relocated", which the
// initializer leaves out.
const char* const HDR_NAMES[64] = {
    "magic", "version", nullptr, nullptr, "nargs", "options", "precision", "common_size", "nlocals",
    nullptr, "nrefs", "refs_bytes", "nitemps", "itemps_bytes", "nrtemps", nullptr, "nstemps",
    "stemps_bytes", "ncalls", "calls_bytes", "code_off", "code_len", "str_off", nullptr, "nstrs",
    "real_off", "nreals", "int_off", "nints", "arr_off", "narrs", "arr_bytes", "ncom_off", "nncom",
    "argkinds_off", "label_off", "nlabels", "line_off", "nlines", "sym_off", "nsyms", nullptr,
    "frame_bytes", "relocated"};
// Turns the first operand of .hdr into a word index from 0 to 63, or -1. The two checksums lie
// beyond the named run and are matched apart. A plain number reaches any word, which is how the
// disassembler refers to those without a name.
int hdr_index(const std::string& name) {
    for (int k = 0; k < 64; ++k)
        if (HDR_NAMES[k] && name == HDR_NAMES[k]) return k;
    if (name == "hdr_sum") return 62;
    if (name == "obj_sum") return 63;
    int64_t v;
    if (parse_int(name, v) && v >= 0 && v < 64) return (int)v;
    return -1;
}

// A handler's symbol without the underscore and the opcode (lt_60 for _3c_lt_60, cvt_id_1391).
std::string short_name(int slot) {
    std::string n = interp_slot_name[slot] + 1;
    size_t u = n.find('_');
    if ((u == 2 || u == 4) && n.find_first_not_of("0123456789abcdef") >= u) n = n.substr(u + 1);
    return n;
}

// Built on the first call and kept for the life of the program. Each filled slot can be written in
// three ways: its full symbol, the symbol without the first underscore, and the short name the
// disassembler prints. When two slots share a spelling, the later slot number replaces the earlier
// one.
std::map<std::string, int>& handler_names() {
    static std::map<std::string, int> m;
    if (m.empty()) {
        for (int s = 0; s < INTERP_SLOTS; ++s) {
            const char* n = interp_slot_name[s];
            if (!n) continue;
            m[n] = s;
            m[n + 1] = s;
            m[short_name(s)] = s;
        }
    }
    return m;
}

// ---- the assembler ----------------------------------------------------------------------------

struct fixup {
    size_t word;      // index in code of the operand word
    size_t instr;     // index of the opcode word
    char letter;      // l or L
    std::string name;
    int line;
};

// Everything one source text declares, collected by assemble_lines and laid out by build. Offsets
// cannot be fixed earlier, because the size of each table is known only after the last line.
// Directives may therefore stand in any order, but entries within one table keep their source
// order, since code refers to them by index.
struct asm_state {
    // A negative count marks a main program, which is also what a source with neither .main nor
    // .sub gets. A subroutine without arguments has 0.
    int64_t nargs = -1;
    bool big = false;
    int64_t precision = 0, options = 0, common = 0, locals = 0, refs = 0, itemps = 0, rtemps = 0,
            stemps = 0, calls = 0;
    std::vector<int32_t> ints;
    std::vector<double> reals;
    std::vector<std::string> strs;
    std::vector<vobj_array_t> arrays;
    std::vector<vobj_ncom_t> ncoms;
    std::string argkinds;
    struct sym { std::string name; uint32_t flags, offset; };
    std::vector<sym> syms;
    // raw is -1 for an entry made by .label, which is looked up by name in build. An entry from
    // .labelat has no name and carries its byte offset here, which goes into the table unchanged.
    struct label { std::string name; int64_t raw; };
    std::vector<label> labels;
    std::vector<int64_t> lines;   // word offsets
    std::vector<int32_t> pages;
    bool have_pages = false;
    // Pairs of header word index and value from .hdr, applied in source order, so a later one for
    // the same word wins.
    std::vector<std::pair<int, int64_t>> overrides;
    std::vector<uint16_t> code;
    std::vector<vobj_source_line> code_lines;   // each instruction's first code word and its line
    // Label name to index in code of the word that follows it. A label after the last instruction
    // gets code.size(), which is a valid position.
    std::map<std::string, size_t> pos;
    std::vector<fixup> fixups;
};

// Packs a storage place into one word: the kind or named COMMON number in the top byte and the
// rest in the low 24 bits. Variables are given by index but stored as byte offsets of 24 bytes
// each, so local:2 becomes 48 under the LOCAL byte. An argument number is stored as it is.
bool parse_loc(const std::string& t, uint32_t& loc) {
    int64_t a, b;
    auto part = [&](size_t p) { return t.substr(p); };
    if (t == "none") { loc = vobj_loc::NONE << 24; return true; }
    if (t.rfind("local:", 0) == 0 && parse_int(part(6), a)) { loc = vobj_loc::LOCAL << 24 | (uint32_t)(a * 24); return true; }
    if (t.rfind("common:", 0) == 0 && parse_int(part(7), a)) { loc = vobj_loc::COMMON << 24 | (uint32_t)(a * 24); return true; }
    if (t.rfind("arg:", 0) == 0 && parse_int(part(4), a)) { loc = vobj_loc::ARG << 24 | (uint32_t)a; return true; }
    if (t.rfind("ncom:", 0) == 0) {
        size_t c = t.find(':', 5);
        if (c == std::string::npos || !parse_int(t.substr(5, c - 5), a) || !parse_int(t.substr(c + 1), b)) return false;
        loc = (uint32_t)a << 24 | (uint32_t)(b * 24);
        return true;
    }
    if (parse_int(t, a)) { loc = (uint32_t)a; return true; }
    return false;
}

// Reads the 32-bit operand of letter W, written W:kind:index. Here the low 24 bits hold the index
// itself and not a byte offset as in parse_loc, so W:local:5 gives 0x82000005. W: with a bare
// number sets the whole word, which serves top bytes that have no name.
bool parse_W(const std::string& t, uint32_t& v) {
    if (t.rfind("W:", 0) != 0) return false;
    std::string r = t.substr(2);
    int64_t a, b;
    auto kind = [&](const char* k, uint32_t top) {
        size_t n = std::strlen(k);
        if (r.rfind(k, 0) == 0 && parse_int(r.substr(n), a)) { v = top << 24 | (uint32_t)(a & 0xFFFFFF); return true; }
        return false;
    };
    if (kind("local:", 0x82) || kind("common:", 0x81) || kind("int:", 0x84) || kind("real:", 0x85) ||
        kind("str:", 0x86))
        return true;
    if (r.rfind("ncom:", 0) == 0) {
        size_t c = r.find(':', 5);
        if (c == std::string::npos || !parse_int(r.substr(5, c - 5), a) || !parse_int(r.substr(c + 1), b)) return false;
        v = (uint32_t)a << 24 | (uint32_t)(b & 0xFFFFFF);
        return true;
    }
    if (parse_int(r, a)) { v = (uint32_t)a; return true; }
    return false;
}

// One-word operand by letter; false when the token does not fit the letter.
bool parse_word(char letter, const std::string& t, uint32_t& w, std::string& why) {
    int64_t v;
    // An index has 14 bits, because the top two bits of an operand word choose the space it counts
    // in. The limit of 0x4000 keeps a large index from spilling into those bits and naming another
    // space.
    auto num = [&](size_t skip) { return parse_int(t.substr(skip), v) && v >= 0 && v < 0x4000; };
    // A hex token is taken as the finished word whatever the letter is. The disassembler falls
    // back on this for a word that does not suit its letter, so this test has to come before the
    // check against the allowed kinds.
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        if (!parse_int(t, v) || v < 0 || v > 0xFFFF) { why = "raw word out of range"; return false; }
        w = (uint32_t)v;
        return true;
    }
    // The first characters an operand may have under this letter. The letter restricts which
    // spaces an instruction accepts, so a wrong kind of operand is reported here instead of being
    // encoded.
    std::string allowed;
    switch (letter) {
    case 'c': case 'p': case 'm': allowed = "#"; break;
    case 'i': allowed = "i"; break;
    case 'x': allowed = "x"; break;
    case 'o': allowed = "x-"; break;
    case 't': case 'u': case 'v': case 'd': allowed = "d"; break;
    case 'I': case 'B': allowed = "xidC"; break;
    case 'r': allowed = "r"; break;
    case 'y': allowed = "y"; break;
    case 'R': allowed = "yrdC"; break;
    case 's': allowed = "s"; break;
    case 'z': allowed = "z"; break;
    case 'S': allowed = "zsdC"; break;
    case 'D': allowed = "dC&"; break;
    case 'a': allowed = "&"; break;
    case 'A': allowed = "A"; break;
    default: why = "bad letter"; return false;
    }
    char k = t.empty() ? 0 : t[0];
    if (t.rfind("cm", 0) == 0) k = 'C';
    if (!k || allowed.find(k) == std::string::npos) {
        why = std::string("operand '") + t + "' does not fit letter " + letter;
        return false;
    }
    switch (k) {
    case '#':
        // Signed and unsigned spellings are both accepted and cut to 16 bits, so #-1 and #65535
        // both give 0xFFFF. How the word is read is up to the instruction.
        if (!parse_int(t.substr(1), v) || v < -32768 || v > 65535) { why = "bad immediate"; return false; }
        w = (uint32_t)(v & 0xFFFF);
        return true;
    case '-': w = 0xFFFF; return true;
    case 'x': case 'y': case 'z': case '&': case 'A':
        if (!num(1)) break;
        w = (uint32_t)v;
        return true;
    // The space is added as the top two bits: i5 becomes 0x4005, d5 becomes 0x8005 and cm5 becomes
    // 0xC005, while the kinds of the case above stay below 0x4000. Since i, r and s share one bit
    // pattern, only the letter in the instruction's format tells them apart.
    case 'i': case 'r': case 's':
        if (!num(1)) break;
        w = 0x4000 + (uint32_t)v;
        return true;
    case 'd':
        if (!num(1)) break;
        w = 0x8000 + (uint32_t)v;
        return true;
    case 'C':
        if (!num(2)) break;
        w = 0xC000 + (uint32_t)v;
        return true;
    }
    why = "bad operand '" + t + "'";
    return false;
}

// The operands of ".sym NAME FLAGS OFFSET"; false with the reason a line is not one.
bool sym_record(const std::vector<std::string>& tk, std::string& name, int64_t& fl, int64_t& off, std::string& why) {
    // The directive itself is the first token, so three operands make four tokens. The reason text
    // has no line number or directive name; the caller puts both in front.
    if (tk.size() != 4) {
        why = "takes NAME FLAGS OFFSET, not " + std::to_string(tk.size() - 1) + " operand(s)";
        return false;
    }
    name = tk[1];
    if (name[0] == '"' && !unquote(tk[1], name)) {
        why = "name " + tk[1] + " is no well-formed quoted text";
        return false;
    }
    if (!parse_int(tk[2], fl) || fl < 0 || fl > 0xFFFFFFFFll) {
        why = "FLAGS " + tk[2] + " is no 32-bit number";
        return false;
    }
    if (fl == 0) {
        why = "FLAGS 0 names no kind of symbol (local, COMMON, argument, array...)";
        return false;
    }
    if (!parse_int(tk[3], off) || off < 0 || off > 0xFFFFFFFFll) {
        why = "OFFSET " + tk[3] + " is no 32-bit number";
        return false;
    }
    return true;
}

std::string errline(int line, const std::string& m) { return "line " + std::to_string(line) + ": " + m; }

// Reads the text once, filling A and stopping at the first mistake with err set. It needs err to
// be empty at the start, because some directives use that to see whether need() has already given
// a more exact message.
bool assemble_lines(const std::string& text, asm_state& A, std::string& err) {
    std::istringstream in(text);
    std::string raw;
    int line = 0;
    while (std::getline(in, raw)) {
        ++line;
        std::vector<std::string> tk = tokens(raw);
        if (tk.empty()) continue;
        const std::string& d = tk[0];
        int64_t v = 0, v2 = 0;
        auto need = [&](size_t n) {
            if (tk.size() != n + 1) {
                err = errline(line, d + " takes " + std::to_string(n) + " operand(s)");
                return false;
            }
            return true;
        };
        auto num1 = [&](int64_t& out) {
            if (!need(1)) return false;
            if (!parse_int(tk[1], out)) { err = errline(line, "bad number " + tk[1]); return false; }
            return true;
        };
        // Only a label standing alone on its line counts. It takes the position of the next code
        // word and emits nothing, so several labels may share one position, but a name may be
        // defined just once.
        if (d.back() == ':' && tk.size() == 1) {
            std::string name = d.substr(0, d.size() - 1);
            if (A.pos.count(name)) { err = errline(line, "label " + name + " defined twice"); return false; }
            A.pos[name] = A.code.size();
            continue;
        }
        if (d[0] == '.') {
            if (d == ".main") { if (!need(0)) return false; A.nargs = -1; }
            else if (d == ".sub") { if (!num1(A.nargs)) return false; }
            else if (d == ".order") {
                if (!need(1)) return false;
                if (tk[1] == "big") A.big = true;
                else if (tk[1] == "little") A.big = false;
                else { err = errline(line, "order is little or big"); return false; }
            }
            else if (d == ".precision") { if (!num1(A.precision)) return false; }
            else if (d == ".options") { if (!num1(A.options)) return false; }
            else if (d == ".common") { if (!num1(A.common)) return false; }
            else if (d == ".locals") { if (!num1(A.locals)) return false; }
            else if (d == ".refs") { if (!num1(A.refs)) return false; }
            else if (d == ".itemps") { if (!num1(A.itemps)) return false; }
            else if (d == ".rtemps") { if (!num1(A.rtemps)) return false; }
            else if (d == ".stemps") { if (!num1(A.stemps)) return false; }
            else if (d == ".calls") { if (!num1(A.calls)) return false; }
            else if (d == ".int") { if (!num1(v)) return false; A.ints.push_back((int32_t)v); }
            else if (d == ".real") {
                if (!need(1)) return false;
                double x;
                // The bits: form copies a 64-bit pattern straight into the double. It exists
                // beside the decimal form for values such as NaNs, whose exact bits a decimal text
                // cannot give.
                if (tk[1].rfind("bits:", 0) == 0) {
                    if (!parse_int(tk[1].substr(5), v)) { err = errline(line, "bad bits"); return false; }
                    std::memcpy(&x, &v, 8);
                } else {
                    char* end;
                    x = std::strtod(tk[1].c_str(), &end);
                    if (*end) { err = errline(line, "bad real " + tk[1]); return false; }
                }
                A.reals.push_back(x);
            }
            else if (d == ".str") {
                std::string s;
                // need() runs first, and its message is kept when the operand count is wrong. Only
                // a token that fails in unquote gets the general text.
                if (!need(1) || !unquote(tk[1], s)) { if (err.empty()) err = errline(line, "bad string"); return false; }
                A.strs.push_back(s);
            }
            else if (d == ".array") {
                if (tk.size() != 4 && tk.size() != 5) { err = errline(line, ".array ROWS COLS LOC [W]"); return false; }
                vobj_array_t a{};
                uint32_t loc;
                if (!parse_int(tk[1], v) || !parse_int(tk[2], v2) || !parse_loc(tk[3], loc)) {
                    err = errline(line, "bad array record");
                    return false;
                }
                a.rows = (int32_t)v;
                a.cols = (int32_t)v2;
                a.loc = loc;
                if (tk.size() == 5) {
                    if (!parse_int(tk[4], v)) { err = errline(line, "bad word"); return false; }
                    a.unused = (uint32_t)v;
                }
                A.arrays.push_back(a);
            }
            else if (d == ".ncom") {
                if (!need(2) || !parse_int(tk[1], v) || !parse_int(tk[2], v2)) { if (err.empty()) err = errline(line, "bad .ncom"); return false; }
                A.ncoms.push_back(vobj_ncom_t{(uint32_t)v, (int32_t)v2});
            }
            else if (d == ".argkinds") { if (!need(1)) return false; A.argkinds = tk[1]; }
            else if (d == ".sym") {
                std::string name, why;
                int64_t fl = 0, off = 0;
                if (!sym_record(tk, name, fl, off, why)) { err = errline(line, ".sym " + why); return false; }
                A.syms.push_back({name, (uint32_t)fl, (uint32_t)off});
            }
            else if (d == ".label") { if (!need(1)) return false; A.labels.push_back({tk[1], -1}); }
            else if (d == ".labelat") { if (!num1(v)) return false; A.labels.push_back({"", v}); }
            else if (d == ".line") { if (!need(0)) return false; A.lines.push_back((int64_t)A.code.size()); }
            else if (d == ".lineat") { if (!num1(v)) return false; A.lines.push_back(v); }
            else if (d == ".pages") {
                // Giving .pages at all, even with no numbers, turns off the computed page entries
                // in build. Repeated directives add to the same list.
                A.have_pages = true;
                for (size_t k = 1; k < tk.size(); ++k) {
                    if (!parse_int(tk[k], v)) { err = errline(line, "bad page entry"); return false; }
                    A.pages.push_back((int32_t)v);
                }
            }
            else if (d == ".hdr") {
                if (!need(2)) return false;
                int k = hdr_index(tk[1]);
                if (k < 0 || !parse_int(tk[2], v)) { err = errline(line, "bad .hdr"); return false; }
                A.overrides.push_back({k, v});
            }
            else { err = errline(line, "unknown directive " + d); return false; }
            continue;
        }
        // An instruction.
        int slot = -1;
        auto& names = handler_names();
        auto it = names.find(d);
        if (it != names.end()) slot = it->second;
        else if (parse_int(d, v) && v >= 0 && v < 65536) slot = (int)v;
        if (slot < 0) { err = errline(line, "unknown handler " + d); return false; }
        const char* fmt = interp_format((uint32_t)slot);
        size_t instr = A.code.size();
        A.code_lines.push_back({(int64_t)instr, line});
        A.code.push_back((uint16_t)slot);
        size_t t = 1;
        // The format string drives the encoding: each letter takes one token and yields one word,
        // W yields two, and n and w take no token and yield none. The same skipping is done in
        // vobj_swap_order and in listing, so a change to the letters must be made in all three.
        for (const char* f = fmt; *f; ++f) {
            char c = *f;
            if (c == 'n' || c == 'w') continue;
            if (t >= tk.size()) { err = errline(line, std::string("missing operand for letter ") + c + " (format " + fmt + ")"); return false; }
            const std::string& o = tk[t++];
            if (c == 'W') {
                uint32_t wv;
                if (!parse_W(o, wv)) { err = errline(line, "bad W operand " + o); return false; }
                // The low half goes first, so that on a little-endian host the two words read back
                // as one 32-bit value with rd32.
                A.code.push_back((uint16_t)(wv & 0xFFFF));
                A.code.push_back((uint16_t)(wv >> 16));
                continue;
            }
            // The operand's position is noted before the placeholder is pushed, and the opcode's
            // position goes along because a branch distance counts from the opcode and not from
            // the operand.
            if ((c == 'l' || c == 'L') && !o.empty() && o[0] == '@') {
                A.fixups.push_back({A.code.size(), instr, c, o.substr(1), line});
                A.code.push_back(0);
                continue;
            }
            uint32_t w;
            std::string why;
            if (c == 'l' || c == 'L') {
                // A branch without a label is a raw distance in words, with or without #. Both -6
                // and 0xFFFA give the same word, and the second is how the disassembler writes a
                // target that is not the start of an instruction.
                if (!parse_int(!o.empty() && o[0] == '#' ? o.substr(1) : o, v) || v < -32768 || v > 0xFFFF) { err = errline(line, "bad branch operand " + o); return false; }
                w = (uint32_t)(v & 0xFFFF);
            } else if (!parse_word(c, o, w, why)) {
                err = errline(line, why);
                return false;
            }
            A.code.push_back((uint16_t)w);
        }
        if (t != tk.size()) { err = errline(line, std::string("too many operands for format ") + fmt); return false; }
    }
    return true;
}

// Rounds v up to a multiple of a: align(21, 4) is 24 and align(24, 4) stays 24.
size_t align(size_t v, size_t a) { return (v + a - 1) / a * a; }

// Turns the collected parts into the bytes of a module. It first computes every offset and then
// allocates and fills, so the two halves must agree on sizes. All work is done in the host's
// order; a big-endian module is converted as the very last step. On false, m may hold an
// unfinished module.
bool build(asm_state& A, std::vector<uint8_t>& m, std::string& err) {
    // Label table and fixups.
    std::map<std::string, int> label_index;
    std::vector<uint32_t> label_off;
    for (auto& l : A.labels) {
        if (l.raw >= 0) { label_off.push_back((uint32_t)l.raw); continue; }
        auto p = A.pos.find(l.name);
        if (p == A.pos.end()) { err = "label " + l.name + " is not defined"; return false; }
        // A label listed twice gets two table entries, and references by name use the first. Table
        // entries are byte offsets, hence the word position times 2.
        if (!label_index.count(l.name)) label_index[l.name] = (int)label_off.size();
        label_off.push_back((uint32_t)(p->second * 2));
    }
    for (auto& f : A.fixups) {
        // L operands hold an index into the label table, so the label needs a .label entry as well
        // as a definition. The other letter, l, holds a distance and needs only the definition.
        if (f.letter == 'L') {
            auto p = label_index.find(f.name);
            if (p == label_index.end()) { err = errline(f.line, "no .label entry for " + f.name); return false; }
            A.code[f.word] = (uint16_t)p->second;
        } else {
            auto p = A.pos.find(f.name);
            if (p == A.pos.end()) { err = errline(f.line, "label " + f.name + " is not defined"); return false; }
            // The distance is counted in words from the opcode and is negative for a backward
            // branch: an opcode at word 10 with its label at word 4 gives -6, stored as 0xFFFA. It
            // must fit a signed 16-bit word.
            int64_t d = (int64_t)p->second - (int64_t)f.instr;
            if (d < -32768 || d > 32767) { err = errline(f.line, "branch too far"); return false; }
            A.code[f.word] = (uint16_t)(d & 0xFFFF);
        }
    }
    objhdr_t h{};
    h.magic = VOBJ_MAGIC;
    h.version = interp_base_version;
    h.nargs = (int32_t)A.nargs;
    h.options = (int32_t)A.options;
    h.precision = (int32_t)A.precision;
    h.common_size = (int32_t)A.common;
    h.nlocals = (int32_t)A.locals;
    h.nrefs = (int32_t)A.refs;
    h.refs_bytes = (int32_t)(8 * A.refs);
    h.nitemps = (int32_t)A.itemps;
    h.itemps_bytes = (int32_t)(8 * A.itemps);
    h.nrtemps = (int32_t)A.rtemps;
    h.nstemps = (int32_t)A.stemps;
    h.stemps_bytes = (int32_t)(8 * A.stemps);
    h.ncalls = (int32_t)A.calls;
    h.calls_bytes = (int32_t)(40 * A.calls);
    size_t off = VOBJ_HDR_BYTES;
    h.code_off = (int32_t)off;
    h.code_len = (int32_t)(A.code.size() * 2);
    // The real constants come directly after the code and are 8-byte values, so the code is padded
    // to a multiple of 8. The tables that follow are made of 4-byte words and need no padding of
    // their own until the 16-bit line entries.
    off = align(off + A.code.size() * 2, 8);
    h.real_off = (int32_t)off;
    h.nreals = (int32_t)A.reals.size();
    off += 8 * A.reals.size();
    h.int_off = (int32_t)off;
    h.nints = (int32_t)A.ints.size();
    off += 4 * A.ints.size();
    h.str_off = (int32_t)off;
    h.nstrs = (int32_t)A.strs.size();
    // String offsets count from the end of the offset table and not from the start of the module.
    // Readers must therefore know nstrs to find a string, as vobj_swap_order and listing do.
    size_t table_end = off + 4 * A.strs.size();
    std::vector<uint32_t> str_rel;
    off = table_end;
    for (auto& s : A.strs) {
        str_rel.push_back((uint32_t)(off - table_end));
        // Each string takes a 16-byte header, its text and a zero byte, rounded up so that the
        // next header is aligned. Three characters need exactly 20 bytes; four need 21 and take
        // 24.
        off = align(off + 16 + s.size() + 1, 4);
    }
    h.arr_off = (int32_t)off;
    h.narrs = (int32_t)A.arrays.size();
    h.arr_bytes = (int32_t)(16 * A.arrays.size());
    off += 16 * A.arrays.size();
    h.ncom_off = (int32_t)off;
    h.nncom = (int32_t)A.ncoms.size();
    off += 8 * A.ncoms.size();
    h.label_off = (int32_t)off;
    h.nlabels = (int32_t)label_off.size();
    off += 4 * label_off.size();
    h.line_off = (int32_t)off;
    h.nlines = (int32_t)A.lines.size();
    // A line entry has only 16 bits, so the code is divided into pages of 65536 words, or 131072
    // bytes, which is the shift by 17. The added 1 gives even empty code a page, and gives code
    // that ends exactly on a page limit a page for an entry at its end.
    int pages = (h.code_len >> 17) + 1;
    std::vector<int32_t> page_ent = A.pages;
    if (!A.have_pages) {
        page_ent.assign((size_t)pages, 0);
        for (int p = 0; p < pages; ++p) {
            // The page entry is the number of the first line entry that belongs to the page. With
            // lines at words 10 and 70000 in 80000 words of code there are two pages with entries
            // 0 and 1, and the second line is stored as 70000 - 65536 = 4464. The count stops at
            // the first larger offset, so it suits ascending lines.
            size_t k = 0;
            while (k < A.lines.size() && A.lines[k] < (int64_t)p * 65536) ++k;
            page_ent[(size_t)p] = (int32_t)k;
        }
    }
    // The line entries start right after the page entries, so there must be exactly as many as the
    // code has pages. A .pages list that is too short is filled with 0, and a longer one is cut.
    page_ent.resize((size_t)pages, 0);
    off = align(off + 4 * pages + 2 * A.lines.size(), 4);
    h.sym_off = (int32_t)off;
    // One record more than there are symbols is counted and left zero as the end of the table.
    // Readers stop one short of nsyms, and the names begin only after this extra record.
    h.nsyms = (int32_t)A.syms.size() + 1;
    off += 12 * (A.syms.size() + 1);
    size_t names_off = off;
    std::vector<uint32_t> name_ref;
    for (auto& s : A.syms) {
        name_ref.push_back((uint32_t)(off - names_off));
        off += s.name.size() + 1;
    }
    h.argkinds_off = (int32_t)off;
    off += A.argkinds.size() + 1;
    size_t total = align(off, 8);
    h.arr_bytes = (int32_t)(16 * A.arrays.size());
    // The space one activation needs: 16 bytes for each real temporary, 24 for each local, 8 for
    // each named COMMON record and the byte counts already set above. One local and two references
    // alone make 24 + 16 = 40. The sum is made before the overrides, so a .hdr for a count does
    // not change it.
    h.frame_bytes = (int32_t)(16 * A.rtemps + 24 * A.locals + h.arr_bytes + h.refs_bytes + h.itemps_bytes +
                              h.stemps_bytes + h.calls_bytes + 8 * (int64_t)A.ncoms.size());

    // Filling with zeros supplies the padding, the zero byte after each string and name, and the
    // closing symbol record, none of which is written below.
    m.assign(total, 0);
    for (size_t k = 0; k < A.code.size(); ++k) wr16(m, (size_t)h.code_off + 2 * k, A.code[k]);
    for (size_t k = 0; k < A.reals.size(); ++k) std::memcpy(&m[(size_t)h.real_off + 8 * k], &A.reals[k], 8);
    for (size_t k = 0; k < A.ints.size(); ++k) wr32(m, (size_t)h.int_off + 4 * k, (uint32_t)A.ints[k]);
    for (size_t k = 0; k < A.strs.size(); ++k) {
        wr32(m, (size_t)h.str_off + 4 * k, str_rel[k]);
        size_t b = table_end + str_rel[k];
        // The first two words of the string header both receive the length. The other eight bytes
        // keep their zeros.
        wr32(m, b, (uint32_t)A.strs[k].size());
        wr32(m, b + 4, (uint32_t)A.strs[k].size());
        if (!A.strs[k].empty()) std::memcpy(&m[b + 16], A.strs[k].data(), A.strs[k].size());
    }
    for (size_t k = 0; k < A.arrays.size(); ++k) std::memcpy(&m[(size_t)h.arr_off + 16 * k], &A.arrays[k], 16);
    for (size_t k = 0; k < A.ncoms.size(); ++k) std::memcpy(&m[(size_t)h.ncom_off + 8 * k], &A.ncoms[k], 8);
    for (size_t k = 0; k < label_off.size(); ++k) wr32(m, (size_t)h.label_off + 4 * k, label_off[k]);
    for (int p = 0; p < pages; ++p) wr32(m, (size_t)h.line_off + 4 * p, (uint32_t)page_ent[(size_t)p]);
    for (size_t k = 0; k < A.lines.size(); ++k)
        wr16(m, (size_t)h.line_off + 4 * pages + 2 * k, (uint16_t)(A.lines[k] & 0xFFFF));
    for (size_t k = 0; k < A.syms.size(); ++k) {
        size_t r = (size_t)h.sym_off + 12 * k;
        wr32(m, r, A.syms[k].flags);
        wr32(m, r + 4, A.syms[k].offset);
        wr32(m, r + 8, name_ref[k]);
        std::memcpy(&m[names_off + name_ref[k]], A.syms[k].name.data(), A.syms[k].name.size());
    }
    if (!A.argkinds.empty()) std::memcpy(&m[(size_t)h.argkinds_off], A.argkinds.data(), A.argkinds.size());
    int32_t* w = (int32_t*)&h;
    // Overrides of ordinary words go in before the checksum is taken, so that it covers the
    // altered header. Those for the two checksum words must wait until the end, or the computed
    // sums would overwrite them.
    for (auto& o : A.overrides)
        if (o.first < 62) w[o.first] = (int32_t)o.second;
    std::memcpy(&m[0], &h, sizeof h);
    objhdr_t* mh = (objhdr_t*)m.data();
    mh->hdr_sum = gen_interp_sum_hdr(mh);
    // The object checksum walks the code as the header now describes it: only when the layout is
    // sound (an override may have damaged it on purpose).
    bool sound = mh->code_off >= VOBJ_HDR_BYTES && mh->code_len >= 0 &&
                 (size_t)mh->code_off + (size_t)mh->code_len <= m.size();
    if (sound) {
        // The check can convert a module in place, so it runs on a copy and whatever it changes
        // stays out of the result. Only its answer in inside is used: the object checksum is
        // stored when the tables were found inside the module, and otherwise the word stays 0.
        std::vector<uint8_t> copy = m;
        objhdr_t* ch = (objhdr_t*)copy.data();
        int inside = 0;
        tesk_interp_check_ex(ch, copy.size(), &inside);
        if (inside)
            mh->obj_sum = gen_interp_sum_total(mh, &m[(size_t)mh->code_off]);
    }
    for (auto& o : A.overrides)
        if (o.first >= 62) ((int32_t*)mh)[o.first] = (int32_t)o.second;
    // Both checksums have been computed on the native form by now. The conversion needs a native
    // header and filled opcodes, so it has to come last, and it can fail when an override has
    // damaged the code's range or when an empty slot was assembled.
    if (A.big && !vobj_swap_order(m)) {
        err = "cannot convert the module to big-endian order";
        return false;
    }
    return true;
}

}  // namespace

// Reads the text and then lays out the module. When lines is given it is filled as soon as the
// text has been read, so it is available even if build then fails. err is cleared first because
// assemble_lines relies on that.
bool vobj_assemble(const std::string& text, std::vector<uint8_t>& out, std::string& err,
                   std::vector<vobj_source_line>* lines) {
    asm_state A;
    err.clear();
    if (!assemble_lines(text, A, err)) return false;
    if (lines) *lines = A.code_lines;
    return build(A, out, err);
}

int vobj_line_of_word(const std::vector<vobj_source_line>& lines, int64_t word) {
    int at = 0;
    for (const vobj_source_line& l : lines) {
        if (l.word > word) break;
        at = l.line;
    }
    return at;
}

namespace {

// How many of count entries of size bytes from off lie inside the module, after its header.
int64_t entries_inside(const std::vector<uint8_t>& m, int64_t off, int64_t count, int64_t size) {
    // Gives a loop limit that is safe for offsets and counts out of a header. With 1000 bytes and
    // 5 entries of 4 bytes from 990, beyond the header, it gives 10 / 4 = 2. A table that starts
    // inside the header gives 0, so header words are not converted twice.
    if (off < VOBJ_HDR_BYTES || count <= 0 || off > (int64_t)m.size()) return 0;
    return std::min(count, ((int64_t)m.size() - off) / size);
}

}  // namespace

// Converts a module from the host's order to the opposite one, so its header must still be native
// on entry. The header is copied first, and every size and offset comes from that copy while the
// bytes change. A false return may leave part of the code converted, so the bytes must not be used
// after it. Text needs no conversion.
bool vobj_swap_order(std::vector<uint8_t>& m) {
    if (m.size() < (size_t)VOBJ_HDR_BYTES) return false;
    objhdr_t h;
    std::memcpy(&h, m.data(), sizeof h);
    int64_t nwords = h.code_len / 2;
    if (h.code_off < 0 || h.code_len < 0 || (int64_t)h.code_off + h.code_len > (int64_t)m.size()) return false;
    size_t code = (size_t)h.code_off;
    for (int64_t i = 0; i < nwords;) {
        // The opcode is read before it is swapped, because its format says how many words follow
        // and how wide they are. An empty slot has no format to go by, so the walk cannot continue
        // past one.
        uint32_t op = rd16(m, code + 2 * i);
        if (!interp_slot_filled(op)) return false;
        sw16(m, code + 2 * i);
        int64_t k = i + 1;
        for (const char* f = interp_format(op); *f; ++f) {
            if (*f == 'n' || *f == 'w') continue;
            int words = *f == 'W' ? 2 : 1;
            // An instruction whose operands would run past the end of the code is refused before
            // they are touched.
            if (k + words > nwords) return false;
            // A W operand is one 32-bit value, so its four bytes are reversed together. Swapping
            // the two halves separately would leave the halves in the wrong order.
            if (words == 2) sw32(m, code + 2 * k); else sw16(m, code + 2 * k);
            k += words;
        }
        i = k;
    }
    // Tables are converted as far as they lie inside the module after the header (a damaged header
    // may say more).
    int64_t table_end = (int64_t)h.str_off + 4 * (int64_t)h.nstrs;
    for (int64_t k = 0, n = entries_inside(m, h.str_off, h.nstrs, 4); k < n; ++k) {
        size_t e = (size_t)h.str_off + 4 * k;
        // The offset must be read while it is still native. The string's header then follows as
        // three 32-bit words and two 16-bit ones, and its text is left alone.
        int64_t block = table_end + rd32(m, e);
        sw32(m, e);
        if (block < VOBJ_HDR_BYTES) continue;
        size_t b = (size_t)block;
        sw32(m, b);
        sw32(m, b + 4);
        sw32(m, b + 8);
        sw16(m, b + 12);
        sw16(m, b + 14);
    }
    for (int64_t k = 0, n = entries_inside(m, h.real_off, h.nreals, 8); k < n; ++k) sw64(m, (size_t)h.real_off + 8 * k);
    for (int64_t k = 0, n = entries_inside(m, h.int_off, h.nints, 4); k < n; ++k) sw32(m, (size_t)h.int_off + 4 * k);
    // Records made only of 32-bit fields are handled as a flat run of words: four for each array,
    // two for each named COMMON and three for each symbol. A record that is cut off at the end of
    // the module is converted as far as whole words reach.
    for (int64_t k = 0, n = entries_inside(m, h.arr_off, 4 * (int64_t)h.narrs, 4); k < n; ++k)
        sw32(m, (size_t)h.arr_off + 4 * k);
    for (int64_t k = 0, n = entries_inside(m, h.ncom_off, 2 * (int64_t)h.nncom, 4); k < n; ++k)
        sw32(m, (size_t)h.ncom_off + 4 * k);
    for (int64_t k = 0, n = entries_inside(m, h.label_off, h.nlabels, 4); k < n; ++k)
        sw32(m, (size_t)h.label_off + 4 * k);
    int64_t pages = (h.code_len >> 17) + 1;
    for (int64_t k = 0, n = entries_inside(m, h.line_off, pages, 4); k < n; ++k) sw32(m, (size_t)h.line_off + 4 * k);
    int64_t line_words = (int64_t)h.line_off + 4 * pages;
    for (int64_t k = 0, n = entries_inside(m, line_words, h.nlines, 2); k < n; ++k) sw16(m, (size_t)(line_words + 2 * k));
    for (int64_t k = 0, n = entries_inside(m, h.sym_off, 3 * (int64_t)h.nsyms, 4); k < n; ++k)
        sw32(m, (size_t)h.sym_off + 4 * k);
    // All 64 header words are converted, the checksums and the magic number included. The swapped
    // magic is what later tells the disassembler that the module is big-endian.
    for (int k = 0; k < 64; ++k) sw32(m, 4 * (size_t)k);
    return true;
}

// ---- the disassembler -------------------------------------------------------------------------

namespace {

// Writes one operand so that parse_word or the branch code turns it back into the same word. A
// word whose top bits do not suit its letter is written as four hex digits instead. instr is the
// word position of the opcode, and marks collects the branch targets that need a label line.
std::string operand_text(char c, uint32_t w, int64_t instr, int64_t nwords, const std::vector<uint8_t>& starts,
                         int nlabels, std::map<int64_t, std::string>& marks) {
    uint32_t sp = w >> 14, ix = w & 0x3FFF;
    auto raw = [&]() { return hex(w, 4); };
    auto n = [&](const char* p, uint32_t v) { return std::string(p) + std::to_string(v); };
    switch (c) {
    // These letters print the word as signed and p as unsigned, so 0xFFFF shows as #-1 or #65535.
    // Both assemble to the same word.
    case 'c': case 'm': return "#" + std::to_string((int16_t)w);
    case 'p': return "#" + std::to_string(w);
    case 'l': {
        // The target counts from the opcode. It is named only if an instruction starts there,
        // since a label can be placed only between instructions; a target inside an instruction or
        // outside the code stays a hex distance. A branch of -6 at word 10 becomes @b_4.
        int64_t t = instr + (int16_t)w;
        if (t >= 0 && t < nwords && starts[(size_t)t]) {
            std::string name = "b_" + std::to_string(t);
            if (!marks.count(t)) marks[t] = name;
            return "@" + marks[t];
        }
        return raw();
    }
    case 'L': return (int)w < nlabels ? "@L" + std::to_string(w) : raw();
    case 'i': return sp == 1 ? n("i", ix) : raw();
    case 'r': return sp == 1 ? n("r", ix) : raw();
    case 's': return sp == 1 ? n("s", ix) : raw();
    case 'x': return w < 0x4000 ? n("x", w) : raw();
    case 'y': return w < 0x4000 ? n("y", w) : raw();
    case 'z': return w < 0x4000 ? n("z", w) : raw();
    case 'o': return w == 0xFFFF ? "-" : (w < 0x4000 ? n("x", w) : raw());
    case 't': case 'u': case 'v': case 'd': return sp == 2 ? n("d", ix) : raw();
    case 'I': case 'B': case 'R': case 'S': {
        const char* t0 = c == 'R' ? "y" : (c == 'S' ? "z" : "x");
        const char* t1 = c == 'R' ? "r" : (c == 'S' ? "s" : "i");
        const char* p[4] = {t0, t1, "d", "cm"};
        // The top two bits pick the prefix and the low 14 the number. Under I, the word 0x4003 is
        // i3, 0x8003 is d3 and 0xC003 is cm3, and under R the word 0x4003 is r3.
        return n(p[sp], ix);
    }
    case 'D': return sp == 2 ? n("d", ix) : sp == 3 ? n("cm", ix) : n("&", w);
    case 'a': return w < 0x4000 ? n("&", w) : raw();
    case 'A': return w < 0x4000 ? n("A", w) : raw();
    }
    return raw();
}

// The reverse of parse_W. Top bytes below 0x80 are named COMMON numbers, and a top byte without a
// name is printed as the whole word in hex, which parse_W also accepts.
std::string W_text(uint32_t v) {
    uint32_t top = v >> 24, ix = v & 0xFFFFFF;
    std::string i = std::to_string(ix);
    if (top < 0x80) return "W:ncom:" + std::to_string(top) + ":" + i;
    if (top == 0x81) return "W:common:" + i;
    if (top == 0x82) return "W:local:" + i;
    if (top == 0x84) return "W:int:" + i;
    if (top == 0x85) return "W:real:" + i;
    if (top == 0x86) return "W:str:" + i;
    return "W:" + hex(v, 8);
}

std::string loc_text(uint32_t loc) {
    uint32_t top = loc >> 24, low = loc & 0xFFFFFF;
    if (top == vobj_loc::NONE && low == 0) return "none";
    if (top == vobj_loc::ARG) return "arg:" + std::to_string(low);
    // Only an offset that is a whole number of 24-byte variables can be given as an index. Offset
    // 48 is index 2, while 50 falls through to the hex form so that nothing is lost in rounding.
    if (low % 24 == 0) {
        if (top == vobj_loc::LOCAL) return "local:" + std::to_string(low / 24);
        if (top == vobj_loc::COMMON) return "common:" + std::to_string(low / 24);
        if (top < 0x80) return "ncom:" + std::to_string(top) + ":" + std::to_string(low / 24);
    }
    return hex(loc, 8);
}

// The sum is made in 64 bits, so offsets and lengths taken from 32-bit header words cannot wrap.
// Negative values, as a damaged header may hold, are refused.
bool in(const std::vector<uint8_t>& m, int64_t off, int64_t len) {
    return off >= 0 && len >= 0 && off + len <= (int64_t)m.size();
}

// The listing without .hdr corrections; body_ok says whether the code and tables can be read.
std::string listing(const std::vector<uint8_t>& m, bool big, bool body_ok) {
    // Expects the header in native order. Directives are written only for values that differ from
    // what the assembler starts with, and counts are given before the early return, so even an
    // unreadable body yields the frame's sizes.
    objhdr_t h;
    std::memcpy(&h, m.data(), sizeof h);
    std::ostringstream o;
    if (h.nargs < 0) o << ".main\n";
    else o << ".sub " << h.nargs << "\n";
    if (big) o << ".order big\n";
    if (h.precision) o << ".precision " << h.precision << "\n";
    if (h.options) o << ".options " << hex((uint32_t)h.options, 1) << "\n";
    if (h.common_size) o << ".common " << h.common_size << "\n";
    if (h.nlocals) o << ".locals " << h.nlocals << "\n";
    if (h.nrefs) o << ".refs " << h.nrefs << "\n";
    if (h.nitemps) o << ".itemps " << h.nitemps << "\n";
    if (h.nrtemps) o << ".rtemps " << h.nrtemps << "\n";
    if (h.nstemps) o << ".stemps " << h.nstemps << "\n";
    if (h.ncalls) o << ".calls " << h.ncalls << "\n";
    if (!body_ok) return o.str();
    // Tables that do not lie inside the module are not listed.
    auto area = [&](const char* what, int64_t off, int64_t count, int64_t size) {
        // The count is limited to the module's size before it is multiplied. The note begins with
        // a semicolon, so the assembler passes over it.
        if (count >= 0 && count <= (int64_t)m.size() && in(m, off, count * size)) return true;
        o << "; " << what << " lie outside the module\n";
        return false;
    };
    bool ints_ok = area("integer constants", h.int_off, h.nints, 4);
    bool reals_ok = area("real constants", h.real_off, h.nreals, 8);
    bool strs_ok = area("string offsets", h.str_off, h.nstrs, 4);
    bool arrs_ok = area("array records", h.arr_off, h.narrs, 16);
    bool ncom_ok = area("named COMMON records", h.ncom_off, h.nncom, 8);
    bool syms_ok = area("symbol records", h.sym_off, h.nsyms, 12);
    bool labels_ok = area("labels", h.label_off, h.nlabels, 4);
    int pages = (h.code_len >> 17) + 1;
    bool lines_ok = h.nlines >= 0 && in(m, h.line_off, 4 * (int64_t)pages + 2 * (int64_t)h.nlines);
    if (!lines_ok) o << "; line table lies outside the module\n";
    for (int k = 0; ints_ok && k < h.nints && in(m, h.int_off + 4 * (int64_t)k, 4); ++k)
        o << ".int " << (int32_t)rd32(m, (size_t)h.int_off + 4 * k) << "\n";
    for (int k = 0; reals_ok && k < h.nreals && in(m, h.real_off + 8 * (int64_t)k, 8); ++k) {
        double x;
        std::memcpy(&x, &m[(size_t)h.real_off + 8 * k], 8);
        // Seventeen significant digits are enough for any finite double to read back as the same
        // value. Infinities and NaNs are written as bits, since text would not keep a NaN's
        // pattern.
        if (std::isfinite(x)) {
            char b[40];
            std::snprintf(b, sizeof b, "%.17g", x);
            o << ".real " << b << "\n";
        } else {
            uint64_t bits;
            std::memcpy(&bits, &x, 8);
            o << ".real bits:" << hex(bits, 16) << "\n";
        }
    }
    int64_t table_end = (int64_t)h.str_off + 4 * (int64_t)h.nstrs;
    for (int k = 0; strs_ok && k < h.nstrs; ++k) {
        int64_t b = table_end + rd32(m, (size_t)h.str_off + 4 * k);
        // The length is read only when the whole 16-byte string header lies inside the module. The
        // -1 otherwise leads to the same note as a text that runs past the end.
        int32_t len = in(m, b, 16) ? (int32_t)rd32(m, (size_t)b) : -1;
        if (len < 0 || !in(m, b + 16, len)) {
            o << "; string " << k << " lies outside the module\n";
            continue;
        }
        o << ".str " << quote((const char*)&m[(size_t)b + 16], (size_t)len) << "\n";
    }
    for (int k = 0; arrs_ok && k < h.narrs && in(m, h.arr_off + 16 * (int64_t)k, 16); ++k) {
        vobj_array_t a;
        std::memcpy(&a, &m[(size_t)h.arr_off + 16 * k], 16);
        o << ".array " << a.rows << " " << a.cols << " " << loc_text(a.loc);
        if (a.unused) o << " " << hex(a.unused, 1);
        o << "\n";
    }
    for (int k = 0; ncom_ok && k < h.nncom && in(m, h.ncom_off + 8 * (int64_t)k, 8); ++k)
        o << ".ncom " << rd32(m, (size_t)h.ncom_off + 8 * k) << " " << (int32_t)rd32(m, (size_t)h.ncom_off + 8 * k + 4) << "\n";
    if (h.nargs > 0 && in(m, h.argkinds_off, 1)) {
        std::string kinds;
        // No length is stored for this text, so it runs as long as the letters D and A continue
        // and ends at any other byte or at the end of the module.
        for (int64_t k = h.argkinds_off; k < (int64_t)m.size() && (m[(size_t)k] == 'D' || m[(size_t)k] == 'A'); ++k)
            kinds += (char)m[(size_t)k];
        if (!kinds.empty()) o << ".argkinds " << kinds << "\n";
    }
    int64_t names = (int64_t)h.sym_off + 12 * (int64_t)h.nsyms;
    for (int k = 0; syms_ok && k + 1 < h.nsyms && in(m, h.sym_off + 12 * (int64_t)k, 12); ++k) {
        size_t r = (size_t)h.sym_off + 12 * k;
        std::string name;
        for (int64_t p = names + rd32(m, r + 8); p < (int64_t)m.size() && m[(size_t)p]; ++p) name += (char)m[(size_t)p];
        // A name that is empty or holds a blank, tab, semicolon or quote would not come through
        // tokens() as one token, so it is quoted.
        bool plain = !name.empty() && name.find_first_of(" \t;\"") == std::string::npos;
        o << ".sym " << (plain ? name : quote(name.data(), name.size())) << " " << hex(rd32(m, r), 1) << " "
          << rd32(m, r + 4) << "\n";
    }
    // Code: instruction starts first, so that branches can be named.
    int64_t nwords = h.code_len / 2;
    size_t code = (size_t)h.code_off;
    // Marks the words at which an instruction begins; label, line and branch names are allowed
    // only there. An empty slot counts as one word, and the printing loop below steps in the same
    // way, so the two must be kept in agreement.
    std::vector<uint8_t> starts((size_t)nwords + 1, 0);
    for (int64_t i = 0; i < nwords;) {
        starts[(size_t)i] = 1;
        uint32_t op = rd16(m, code + 2 * i);
        i += 1 + (interp_slot_filled(op) ? interp_operand_words(interp_format(op)) : 0);
    }
    std::map<int64_t, std::string> marks;
    std::multimap<int64_t, int> label_at;
    for (int k = 0; labels_ok && k < h.nlabels; ++k) {
        uint32_t off = rd32(m, (size_t)h.label_off + 4 * k);
        // The table holds byte offsets, so an odd one cannot name a word. The end of the code is
        // accepted besides instruction starts, because the listing has a place for labels there
        // too. Anything else is written as a number with .labelat.
        if (!(off & 1) && off / 2 <= (uint64_t)nwords && (off / 2 == (uint64_t)nwords || starts[off / 2])) {
            o << ".label L" << k << "\n";
            label_at.insert({(int64_t)(off / 2), k});
        } else {
            o << ".labelat " << off << "\n";
        }
    }
    // Line entries: .line in the code when they ascend on instruction starts, else .lineat here.
    std::vector<int64_t> lines;
    bool inline_lines = true;
    int page = 0;
    int64_t prev = -1;
    for (int k = 0; lines_ok && k < h.nlines; ++k) {
        while (page + 1 < pages && (int32_t)rd32(m, (size_t)h.line_off + 4 * (page + 1)) <= k) ++page;
        int64_t wo = (int64_t)page * 65536 + rd16(m, (size_t)h.line_off + 4 * pages + 2 * k);
        // .line can express an entry only at an instruction start or at the end of the code, and
        // only in ascending order. One entry that breaks this puts the whole table into .lineat,
        // because mixing the two forms would change the order of the entries.
        if (wo < prev || wo > nwords || (wo < nwords && !starts[(size_t)wo])) inline_lines = false;
        prev = wo;
        lines.push_back(wo);
    }
    if (!inline_lines)
        for (int64_t wo : lines) o << ".lineat " << wo << "\n";
    // The code goes into a separate text first, because a branch further down may still name a
    // position already passed. Each instruction is preceded by a line with # and its position,
    // which the last pass replaces with labels. Other lines begin with blanks, so they cannot be
    // mistaken for such a mark.
    std::ostringstream body;
    size_t li = 0;
    for (int64_t i = 0; i < nwords;) {
        uint32_t op = rd16(m, code + 2 * i);
        std::ostringstream ins;
        int64_t k = i + 1;
        if (!interp_slot_filled(op)) {
            ins << "    " << op << "    ; empty slot";
        } else {
            ins << "    " << short_name((int)op);
            for (const char* f = interp_format(op); *f; ++f) {
                if (*f == 'n' || *f == 'w') continue;
                if (*f == 'W') {
                    ins << " " << W_text(rd32(m, code + 2 * k));
                    k += 2;
                } else {
                    ins << " " << operand_text(*f, rd16(m, code + 2 * k), i, nwords, starts, h.nlabels, marks);
                    ++k;
                }
            }
        }
        body << "#" << i << "\n";
        // Writes every line entry for this position before the instruction, since .line records
        // the position of what comes after it.
        if (inline_lines)
            while (li < lines.size() && lines[li] == i) {
                body << "    .line\n";
                ++li;
            }
        body << ins.str() << "\n";
        i = k;
    }
    // A last mark for the end of the code, where labels may stand although no instruction follows.
    body << "#" << nwords << "\n";
    if (inline_lines)
        while (li < lines.size()) {
            body << "    .line\n";
            ++li;
        }
    // Put the position marks in.
    std::istringstream bs(body.str());
    std::string ln;
    while (std::getline(bs, ln)) {
        if (!ln.empty() && ln[0] == '#') {
            int64_t at = std::atoll(ln.c_str() + 1);
            // Several table entries may point to one position, and each gets its own L label. A
            // branch target there adds its b_ name as another label.
            auto r = label_at.equal_range(at);
            for (auto it = r.first; it != r.second; ++it) o << "L" << it->second << ":\n";
            if (marks.count(at)) o << marks[at] << ":\n";
            continue;
        }
        o << ln << "\n";
    }
    // Page entries that the assembler would not compute the same way.
    std::vector<int32_t> want;
    for (int p = 0; lines_ok && p < pages; ++p) want.push_back((int32_t)rd32(m, (size_t)h.line_off + 4 * p));
    bool same = true;
    for (int p = 0; lines_ok && p < pages; ++p) {
        // Repeats the count that build makes. Only when the stored entries differ from it is
        // .pages written, so an ordinary module has no such directive. With an unreadable line
        // table nothing is compared.
        size_t kk = 0;
        while (kk < lines.size() && lines[kk] < (int64_t)p * 65536) ++kk;
        if ((int32_t)kk != want[(size_t)p]) same = false;
    }
    if (!same) {
        o << ".pages";
        for (int32_t v : want) o << " " << v;
        o << "\n";
    }
    return o.str();
}

}  // namespace

// Lists a module and then tests the listing by assembling it. It works on a copy, because the
// check converts a big-endian module in place. False is returned only for data shorter than a
// header or without a known magic number; any other damage is described in comment lines of the
// listing.
bool vobj_disassemble(const uint8_t* data, size_t n, std::string& out, std::string& err) {
    if (n < (size_t)VOBJ_HDR_BYTES) {
        err = "shorter than an object header";
        return false;
    }
    std::vector<uint8_t> m(data, data + n);
    objhdr_t* h = (objhdr_t*)m.data();
    // The order must be noted before the check runs, as the check may turn the header into native
    // form.
    bool big = h->magic == VOBJ_MAGIC_SWAPPED;
    if (!big && h->magic != VOBJ_MAGIC) {
        err = "not an object module (bad magic)";
        return false;
    }
    int inside = 0;
    int rc = tesk_interp_check_ex(h, m.size(), &inside);
    // The body is native (and readable) unless the check stopped before converting it.
    bool body_ok = !big || !(rc == vobj_err::HDR_SUM || rc == vobj_err::VERSION || rc == vobj_err::TRUNCATED ||
                             rc == vobj_err::CODE);
    // Listing reads words by the header's code range, so the range is tested here again,
    // independently of the verification's result. Code may not begin inside the header.
    bool sound = h->code_off >= VOBJ_HDR_BYTES && h->code_len >= 0 && (size_t)h->code_off + (size_t)h->code_len <= m.size();
    body_ok = body_ok && sound;
    std::ostringstream o;
    o << "; object module: " << n << " bytes, " << (big ? "big" : "little") << "-endian\n";
    o << "; header checksum: stored " << hex((uint32_t)h->hdr_sum, 8) << ", computed "
      << hex((uint32_t)gen_interp_sum_hdr(h), 8) << "\n";
    // The object checksum walks every table: only once verification found them inside the module.
    if (inside)
        o << "; object checksum: stored " << hex((uint32_t)h->obj_sum, 8) << ", computed "
          << hex((uint32_t)gen_interp_sum_total(h, &m[(size_t)h->code_off]), 8) << "\n";
    else
        o << "; object checksum: stored " << hex((uint32_t)h->obj_sum, 8) << "\n";
    o << "; verification: " << tesk_interp_errtext(rc) << "\n";
    if (!body_ok) o << "; the code and tables cannot be read\n";
    std::string text = listing(m, big, body_ok);
    // Header words that the assembler would not produce from the listing alone.
    std::vector<uint8_t> again;
    std::string e2;
    // The first listing is assembled to see which header words it does not reproduce. Each
    // differing word becomes a .hdr line, appended after the rest.
    if (vobj_assemble(text, again, e2) && again.size() >= (size_t)VOBJ_HDR_BYTES) {
        // The reassembled module is big-endian as well, while m has been converted to native
        // order. The check brings this one to the same form, or every word would seem to differ.
        if (big) tesk_interp_check((objhdr_t*)again.data(), again.size());
        const int32_t* a = (const int32_t*)again.data();
        const int32_t* b = (const int32_t*)m.data();
        std::string fix;
        for (int k = 0; k < 64; ++k) {
            // The magic number is left out because .order already decides it.
            if (k == 0 || a[k] == b[k]) continue;
            fix += ".hdr " + std::string(k < 44 && HDR_NAMES[k] ? HDR_NAMES[k] : k == 62 ? "hdr_sum" : k == 63 ? "obj_sum" : std::to_string(k)) +
                   " " + std::to_string(b[k]) + "\n";
        }
        text += fix;
        std::vector<uint8_t> third;
        // The final proof compares with the caller's original bytes, in their own order, and not
        // with the converted copy. Any difference, in length or content, adds the note but does
        // not make the call fail.
        if (!vobj_assemble(text, third, e2) || third.size() != n || std::memcmp(third.data(), data, n) != 0)
            text += "; note: this listing does not reassemble to the same bytes\n";
    } else {
        text += "; note: this listing does not reassemble (" + e2 + ")\n";
    }
    out = o.str() + text;
    return true;
}

// ---- variable dump ----------------------------------------------------------------------------

namespace {

std::string real_text(double x) {
    char b[40];
    // Fifteen digits give the familiar text, such as 0.1, and are kept if they read back as the
    // same value. Otherwise 17 are used, so the sum of 0.1 and 0.2 shows as 0.30000000000000004
    // and is not mistaken for 0.3.
    std::snprintf(b, sizeof b, "%.15g", x);
    if (std::strtod(b, nullptr) != x) std::snprintf(b, sizeof b, "%.17g", x);
    return b;
}

std::string descr_text(const descr_t* d) {
    std::string o = "f=" + hex((uint32_t)d->f, 1);
    int32_t f = d->f;
    // The NCOM flag says nothing about the kind of value, so a variable with no flag besides it is
    // unassigned. After this the kinds are tested one by one, and a variable that carries several
    // shows each of its values.
    if ((f & ~df::NCOM) == 0) return o + " unassigned";
    if (f & df::INT) o += " int " + std::to_string((long long)d->i);
    if (f & df::FLT) o += " real " + real_text(d->r);
    // A null pointer is shown as null, apart from a string of length 0, which shows as an empty
    // pair of quotes. A negative length is treated as 0.
    if (f & df::STR) o += " str " + (d->p ? quote(d->p->s, (size_t)(d->p->l > 0 ? d->p->l : 0)) : std::string("null"));
    if (f & df::SEL) o += " sel " + (d->p ? quote(d->p->s, (size_t)(d->p->l > 0 ? d->p->l : 0)) : std::string("null"));
    if (f & df::FILE) o += " file";
    return o;
}

}  // namespace

// Prints one line for each scalar variable of a loaded program, by name where the module has
// symbols. It reads the tables through the header in memory without checking their offsets, so ctx
// must hold a module that is already in native order and has been accepted for running.
std::string vobj_dump_vars(interp_ctx_t* ctx) {
    std::ostringstream o;
    objhdr_t* h = ctx->hdr;
    const char* base = (const char*)h;
    const vobj_sym_t* sym = (const vobj_sym_t*)(base + h->sym_off);
    // The names follow all nsyms records, the closing empty one included, and each record's name
    // field is an offset from here.
    const char* names = base + h->sym_off + 12 * (size_t)h->nsyms;
    int shown = 0;
    for (int k = 0; k + 1 < h->nsyms; ++k) {
        // Symbols store a byte offset, and a variable takes 24 bytes, so offset 72 is variable 3.
        // The index is unsigned and compared with the declared count before it is used.
        uint32_t fl = sym[k].flags, off = sym[k].offset / 24;
        // Arrays and arguments are passed over, since their offsets are not looked up in the
        // locals or COMMON used below.
        if (fl & (vobj_sym::DIM | vobj_sym::ARG)) continue;
        const descr_t* d = nullptr;
        if ((fl & vobj_sym::LOCAL) && off < (uint32_t)h->nlocals) d = &ctx->locals[off];
        else if ((fl & vobj_sym::COMMON) && ctx->common && off < (uint32_t)h->common_size) d = &ctx->common[off];
        if (!d) continue;
        o << (names + sym[k].name) << " " << descr_text(d) << "\n";
        ++shown;
    }
    // When no symbol led to a printed variable, the locals are listed under the names d0, d1 and
    // so on, the same spelling the disassembler gives their operands. COMMON is not listed in this
    // case.
    if (!shown)
        for (int k = 0; k < h->nlocals; ++k) o << "d" << k << " " << descr_text(&ctx->locals[k]) << "\n";
    return o.str();
}
