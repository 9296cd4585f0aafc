// Compiled cursor-control programs: the definitions q4mkmachine writes for vt100 and xterm, the
// instructions of the cursor program, relocation, and definitions that are damaged or hostile (every
// offset out of range, output longer than announced, division by zero, random bytes): none may make
// the interpreter read or write outside its blocks.
#include <gtest/gtest.h>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include "image/mk/terminals.h"
#include "runtime/term.h"
#include "runtime/value.h"

namespace {

sdata_t* block(const std::vector<uint8_t>& bytes) {
    sdata_t* s = str_alloc(int(bytes.size()), sd::VAR);
    if (!bytes.empty()) std::memcpy(s->s, bytes.data(), bytes.size());
    return s;
}

std::string take(sdata_t* s) {
    std::string t(s->s, size_t(s->l));
    str_free(&s);
    return t;
}

// A relocated program with no codes but the cursor program given.
struct program {
    sdata_t* p;
    explicit program(const std::vector<uint8_t>& cursor, const std::vector<std::string>& codes = {})
        : program(mk_ccl_program(codes, cursor), 0) {}
    program(const std::vector<uint8_t>& stored, int) : p(block(stored)) { EXPECT_EQ(1, _P_interp_reloc_ccl(p)); }
    ~program() { str_free(&p); }
    std::string at(int col, int row) { return take(_P_interp_ccl(p, col, row)); }
};

const std::string ESC = "\x1b";

TEST(CursorPrograms, TheMachinesTerminalTypes) {
    program vt(mk_terminal_program("vt100"), 0), xt(mk_terminal_program("xterm"), 0);
    EXPECT_EQ(ESC + "[10;05H", vt.at(4, 9));
    EXPECT_EQ(ESC + "[10;5H", xt.at(4, 9));
    EXPECT_EQ(ESC + "[01;01H", vt.at(0, 0));
    EXPECT_EQ(ESC + "[101;200H", vt.at(199, 100));
    EXPECT_EQ(ESC + "[H" + ESC + "[2J", vt.at(-1, -1));
    EXPECT_EQ(ESC + "[K", xt.at(-4, -1));
    EXPECT_EQ("", vt.at(-200, -1));                          // beyond the code table
    EXPECT_EQ("\r" + ESC + "[C" + ESC + "[C" + ESC + "[C", vt.at(3, -1));
    EXPECT_EQ("\r", vt.at(0, -1));
    EXPECT_TRUE(mk_terminal_program("../etc").empty());
}

TEST(CursorPrograms, Instructions) {
    struct { std::vector<uint8_t> prog; int col, row; std::string out; } cases[] = {
        {{10, ccl::ANSI0, 0}, 4, 9, ESC + "[10;05H"},
        {{10, ccl::ANSI, 0}, 4, 9, ESC + "[10;5H"},
        {{4, ccl::ESC_Y}, 0, 0, ESC + "Y  "},
        {{6, ccl::ESC_y}, 79, 23, ESC + "y 7\"O"},
        {{4, ccl::ESC_EQ}, 1, 2, ESC + "=\"!"},
        {{3, ccl::DEC_COL_W, 2, 0}, 105, 0, "15"},
        {{3, ccl::DEC_COL_W, 0, 0}, 105, 0, "105"},
        {{3, ccl::DEC_COL_W, 3, 0}, 105, 0, "5"},
        {{3, ccl::DEC_ROW_W, 1, 0}, 0, 42, "42"},
        {{5, ccl::DEC_COL, ccl::EMIT, ';', ccl::DEC_ROW, 0}, 7, 123, "7;123"},
        // arithmetic on the 8-bit accumulator, col and row stepped by 20 and 21
        {{2, ccl::A_ROW, ccl::ADD, 32, ccl::EMIT_A, ccl::A_COL, ccl::MUL, 2, ccl::EMIT_A, 0}, 3, 1, "!\x06"},
        {{1, ccl::INC_COL, ccl::INC_COL, ccl::A_COL, ccl::EMIT_A, 0}, 'a', 0, "c"},
        {{1, ccl::A_COL, ccl::SUB, 1, ccl::NEG, ccl::OR, 0x40, ccl::EMIT_A, 0}, 2, 0, "\xFF"},
        {{2, ccl::EMIT, 'x', ccl::NOP, 99, ccl::EMIT, 'y'}, 0, 0, "xy"},    // 99 does nothing; no end byte
        // a length as allocated when no decimal instruction ran: the rest stays zero
        {{3, ccl::EMIT, 'z', 0}, 0, 0, std::string("z\0\0", 3)},
        // instructions that end the program stop it where they stand
        {{4, ccl::ESC_Y, ccl::EMIT, 'q'}, 0, 0, ESC + "Y  "},
    };
    for (auto& k : cases) {
        program p(k.prog);
        EXPECT_EQ(k.out, p.at(k.col, k.row)) << int(k.prog[1]);
    }
}

// What the definitions may not do: write past their announced length, divide by zero, name code
// bytes outside the item.
TEST(CursorPrograms, BoundedWhateverTheDefinitionHolds) {
    program longer({2, ccl::ANSI0});                     // announces 2, would write 8
    EXPECT_EQ(ESC + "[", longer.at(4, 9));
    program zero({1, ccl::A_COL, ccl::DIV, 0, ccl::ADD, 'A', ccl::EMIT_A, 0});
    EXPECT_EQ("A", zero.at(77, 0));
    program zero2({1, ccl::A_COL, ccl::DIV_ROW, ccl::ADD, 'B', ccl::EMIT_A, 0});
    EXPECT_EQ("B", zero2.at(5, 0));
    program operand_cut({3, ccl::EMIT});                 // an operand past the end
    EXPECT_EQ(std::string(3, '\0'), operand_cut.at(0, 0));

    // A code whose offset points past the item: empty, never a read beyond it.
    std::vector<uint8_t> bad = mk_ccl_program({"abc", "def"}, {1, 0});
    bad[ccl::HEADER + 2] = 0x7F;                         // code 1 at 0x7F80
    sdata_t* p = block(bad);
    ASSERT_EQ(1, _P_interp_reloc_ccl(p));
    EXPECT_EQ("\r", take(_P_interp_ccl(p, 0, -1)));
    EXPECT_EQ("", take(_P_interp_ccl(p, -1, -1)));
    EXPECT_EQ("", take(_P_interp_ccl(p, -2, -1)));      // beyond the table
    EXPECT_EQ("", take(_P_interp_ccl(p, INT32_MIN, -1)));
    // a column move far beyond any screen is cut at the result bound
    sdata_t* wide = _P_interp_ccl(p, 2000000000, -1);
    EXPECT_LE(wide->l, ccl::MAX_RESULT);
    str_free(&wide);
    str_free(&p);
}

TEST(CursorPrograms, RelocationRefusesWhatIsNotAProgram) {
    std::vector<uint8_t> good = mk_ccl_program({"a"}, {1, ccl::EMIT, 'x', 0});
    struct { const char* what; std::vector<uint8_t> bytes; } cases[] = {
        {"no magic", [&] { auto b = good; b[4] = '1'; return b; }()},
        {"too short", std::vector<uint8_t>(good.begin(), good.begin() + 10)},
        {"table beyond the end", [&] { auto b = good; b[ccl::VALUES_END_AT] = 0x7F; return b; }()},
        {"cursor beyond the end", [&] { auto b = good; b[ccl::CURSOR_AT] = 0x7F; return b; }()},
        {"lengths after the cursor", [&] { auto b = good; b[ccl::LEN_TABLE_AT + 1] = 0x7F; return b; }()},
        {"odd value area", [&] { auto b = good; b[ccl::VALUES_END_AT + 1] += 1; return b; }()},
    };
    for (auto& k : cases) {
        sdata_t* p = block(k.bytes);
        EXPECT_EQ(0, _P_interp_reloc_ccl(p)) << k.what;
        EXPECT_EQ(0, std::memcmp(p->s, k.bytes.data(), k.bytes.size())) << k.what << ": changed";
        EXPECT_EQ("", take(_P_interp_ccl(p, 1, 1))) << k.what;   // an unrelocated item runs as nothing
        str_free(&p);
    }
    EXPECT_EQ(0, _P_interp_reloc_ccl(_str_null));
}

// Random definitions (the magic kept, everything else random) relocated and run: no read or write
// outside the item or the result (the sanitizer build checks), results within their bound.
TEST(CursorPrograms, RandomDefinitionsStayInBounds) {
    std::mt19937 rng(20261214);
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> b(size_t(rng() % 80 + 5));
        for (auto& x : b) x = uint8_t(rng());
        std::memcpy(b.data(), ccl::MAGIC, ccl::MAGIC_LEN);
        if (b.size() >= ccl::HEADER)
            for (int at = ccl::CODE_TABLE_AT; at < ccl::HEADER; at += 2) b[size_t(at)] = uint8_t(rng() % 2);
        sdata_t* p = block(b);
        _P_interp_reloc_ccl(p);
        for (int k = 0; k < 6; ++k) {
            sdata_t* r = _P_interp_ccl(p, int(rng() % 600) - 300, int(rng() % 600) - 300);
            EXPECT_LE(r->l, ccl::MAX_RESULT);
            str_free(&r);
        }
        str_free(&p);
    }
}

TEST(TerminalTypes, OnlyPlainNamesMaySpliceIntoIds) {
    struct { const char* name; bool ok; } cases[] = {
        {"vt100", true}, {"xterm-256color", true}, {"ansi_x", true}, {"A1", true},
        {"", false}, {"../x", false}, {"vt100 ", false}, {"a,b", false}, {"x\xFE", false},
        {"io.vt100", false}, {"012345678901234567890123456789012", false},
    };
    for (auto& k : cases) EXPECT_EQ(k.ok, term_type_ok(k.name, int64_t(std::strlen(k.name)))) << k.name;
}

}  // namespace
