// The terminal statement handlers called directly: the code words the INPUT forms choose with and
// without a pending INPUTIF, targets made strings (a file in one closed first), GET's operand shapes,
// the cursor function's immediates, and EDITIN's exit keys with and without an EDITTRAP before it.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "fakes/tesk_fake.h"
#include "q4/interp_ctx.h"
#include "monitor/gate/gate_codes.h"
#include "runtime/level.h"
#include "runtime/value.h"

extern "C" {
void _49_input_73(interp_ctx_t*);
void _49_input_1140(interp_ctx_t*);
void _97_input_ln_151(interp_ctx_t*);
void _96_input_l_150(interp_ctx_t*);
void _96_input_l_1313(interp_ctx_t*);
void _86_input_n_134(interp_ctx_t*);
void _c771_inputif_369(interp_ctx_t*);
void _46_inputnull_70(interp_ctx_t*);
void _b9_in_1329(interp_ctx_t*);
void _c720_get_288(interp_ctx_t*);
void _c720_get_1347(interp_ctx_t*);
void _79_cursor_121(interp_ctx_t*);
void _44_editin_1133(interp_ctx_t*);
void _44_editin_68(interp_ctx_t*);
void _7e_edittrap_126(interp_ctx_t*);
void _c772_capturing_370(interp_ctx_t*);
}

namespace {

using tesk_fake::arg;
using tesk_fake::arg_ptr;

// One instruction at code[0] with its operand words; descriptors d0.. are words 0x8000 + n, integer
// and string temporaries words 0.. (every string temporary starts as the empty string).
struct bench {
    interp_ctx_t c{};
    uint16_t code[16] = {};
    int64_t itemps[20] = {};
    descr_t locals[8] = {};
    sdata_t* consts[4] = {};
    sdata_t* stemps[4] = {};
    static char gate_ctx;

    explicit bench(std::initializer_list<uint16_t> words) {
        tesk_fake::reset();
        __CPid[__level & 15] = &gate_ctx;
        size_t k = 1;
        for (uint16_t w : words) code[k++] = w;
        c.pc = code;
        c.itemps = itemps;
        c.locals_b = locals - 0x8000;
        c.dbase[2] = c.locals_b;
        c.ibase[0] = itemps;
        c.sbase[0] = stemps;
        c.cs_b = consts;
        c.stemps = stemps;
        for (auto& s : consts) s = _str_null;
        for (auto& s : stemps) s = _str_null;
    }
    ~bench() {
        for (descr_t& d : locals)
            if ((d.f & df::STR) && d.p) str_free(&d.p);
    }
    descr_t& d(int n) { return locals[n]; }
    int words_moved() const { return int(c.pc - code) - 1; }
};
char bench::gate_ctx;

constexpr uint16_t D(int n) { return uint16_t(0x8000 | n); }

TEST(TerminalHandlers, InputifMakesTheNextStatusFormPlain) {
    bench b({1, D(0), 2});
    b.itemps[2] = 30;                      // the extra integer
    _c771_inputif_369(&b.c);
    EXPECT_EQ(1, b.c.inputif);
    b.code[1] = D(0);
    b.c.pc = b.code;
    _49_input_1140(&b.c);                  // a plain INPUT leaves the flag alone
    EXPECT_EQ(1, b.c.inputif);
    b.code[1] = 1, b.code[2] = D(0), b.code[3] = 2;
    b.c.pc = b.code;
    _49_input_73(&b.c);
    EXPECT_EQ(0, b.c.inputif);
    b.c.pc = b.code;
    _49_input_73(&b.c);
    auto calls = tesk_fake::calls();
    ASSERT_EQ(4u, calls.size());
    EXPECT_EQ(gate::INPUTIF, calls[0].code);
    EXPECT_EQ(gate::INPUT, calls[1].code);
    EXPECT_EQ(gate::INPUT, calls[2].code);
    EXPECT_EQ(1u, calls[2].args.size());
    EXPECT_EQ(gate::INPUT_X, calls[3].code);
    EXPECT_EQ(30, arg(calls[3], 1));
    EXPECT_EQ(1, b.itemps[1]);
    EXPECT_EQ(3, b.words_moved());
}

// Each form's operands in their slots: the length before the wait, and a form without a length or a
// wait sends neither.
TEST(TerminalHandlers, InputFormsSendTheirOwnOperands) {
    bench b({1, D(1), 2, 3});
    b.itemps[2] = 5;                       // the length
    b.itemps[3] = 30;                      // the wait
    const uint64_t target = uint64_t(uintptr_t(&b.d(1).p));
    _96_input_l_150(&b.c);                 // INPUT var, length with THEN/ELSE
    b.c.pc = b.code;
    b.c.inputif = 1;
    _96_input_l_150(&b.c);                 // the same after INPUTIF: the plain form
    b.code[1] = D(1), b.code[2] = 2;
    b.c.pc = b.code;
    _96_input_l_1313(&b.c);                // INPUT var, length
    b.code[1] = 1, b.code[2] = D(1), b.code[3] = 3;
    b.c.pc = b.code;
    _86_input_n_134(&b.c);                 // INPUT var: with THEN/ELSE and no line end
    const std::vector<uint64_t> want[] = {{target, 5, 30}, {target, 5}, {target, 5}, {target, 30}};
    const uint32_t codes[] = {gate::INPUT_L_X, gate::INPUT_L, gate::INPUT_L, gate::INPUT_N_X};
    const auto calls = tesk_fake::calls();
    ASSERT_EQ(4u, calls.size());
    for (size_t k = 0; k < calls.size(); ++k) {
        EXPECT_EQ(codes[k], calls[k].code) << k;
        EXPECT_EQ(want[k], calls[k].args) << k;
    }
}

TEST(TerminalHandlers, InputTargetGivesUpAFileFirst) {
    bench b({1, D(1), 2, 3});
    b.d(1).f = df::FILE;
    b.itemps[2] = 5;
    _97_input_ln_151(&b.c);
    auto calls = tesk_fake::calls();
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(gate::CLOSE_HOLDER, calls[0].code);      // released before the read
    EXPECT_EQ(gate::INPUT_LN_X, calls[1].code);
    EXPECT_EQ(df::V_STR, b.d(1).f);
    EXPECT_EQ(uint64_t(uintptr_t(&b.d(1).p)), calls[1].args[0]);
    EXPECT_EQ(4, b.words_moved());
}

TEST(TerminalHandlers, InputTargetKeepsItsStringBlock) {
    bench b({D(2)});
    sdata_t* s = str_alloc(3, sd::VAR);
    std::memcpy(s->s, "abc", 3);
    s->r = 12345;
    b.d(2).f = df::V_STR;
    b.d(2).p = s;
    _49_input_1140(&b.c);
    EXPECT_EQ(s, b.d(2).p);
    EXPECT_EQ(0, s->r);
}

TEST(TerminalHandlers, InAndInputnull) {
    bench b({D(0)});
    b.d(0).f = df::V_STR;
    b.d(0).p = _str_null;
    tesk_fake::on(gate::IN, [](const tesk_fake::call&) { return 'q'; });
    _b9_in_1329(&b.c);
    EXPECT_EQ(df::V_INT, b.d(0).f);
    EXPECT_EQ('q', b.d(0).i);
    EXPECT_EQ(-1, arg(tesk_fake::calls_with(gate::IN)[0], 0));
    bench n({0});
    _46_inputnull_70(&n.c);
    EXPECT_EQ(0xFF, n.c.inputnull);
}

TEST(TerminalHandlers, GetOperandShapes) {
    // status x0, length, target d0, three integers, string s0, second target d1, fifth integer
    bench b({D(3), 0, D(0), 1, 2, 3, 0, D(1), 0});
    b.d(3).f = df::V_INT;
    b.d(0).f = df::V_INT;                 // a number becomes the empty string
    _c720_get_288(&b.c);
    auto g = tesk_fake::calls_with(gate::GET);
    ASSERT_EQ(1u, g.size());
    EXPECT_EQ(9u, g[0].args.size());
    EXPECT_EQ(uint64_t(uintptr_t(&b.d(1).p)), g[0].args[6]);
    EXPECT_EQ(df::V_STR, b.d(0).f);
    EXPECT_EQ(_str_null, b.d(0).p);
    EXPECT_EQ(df::V_INT, b.d(3).f);
    EXPECT_EQ(1, b.d(3).i);
    EXPECT_EQ(9, b.words_moved());

    bench n({0, D(0), 1, 2, 3, 0x8000 | 0x7FFF, 0x8000 | 0x7FFF, 0});
    bool cell_null = false;
    tesk_fake::on(gate::GET, [&](const tesk_fake::call& k) {
        cell_null = *arg_ptr<sdata_t*>(k, 5) == nullptr;   // the cell lives only during the call
        return 0;
    });
    _c720_get_1347(&n.c);
    auto h = tesk_fake::calls_with(gate::GET);
    ASSERT_EQ(1u, h.size());
    EXPECT_TRUE(cell_null);
    EXPECT_EQ(0u, h[0].args[6]);
    EXPECT_EQ(8, n.words_moved());
}

TEST(TerminalHandlers, CursorImmediatesAreSigned) {
    bench b({1, 0xFFFF, 0xFFFE});
    _79_cursor_121(&b.c);
    auto a = tesk_fake::calls_with(gate::AT_MONITOR);
    ASSERT_EQ(1u, a.size());
    EXPECT_EQ(-1, int32_t(arg(a[0], 1)));
    EXPECT_EQ(-2, int32_t(arg(a[0], 2)));
    EXPECT_NE(nullptr, b.stemps[1]);
    sd_release(b.stemps[1]);
    EXPECT_EQ(3, b.words_moved());
}

// EDITIN d0, length, conversion s0, position s1, d0, keys d5, switch d6.
TEST(TerminalHandlers, EditinExitKeyGoesToTheTrapOrOn) {
    for (bool trapped : {false, true}) {
        bench b({D(0), 0, 0, 1, D(0), D(5), D(6)});
        b.d(0).f = df::V_INT;
        b.d(0).i = 42;
        sdata_t* keys = str_alloc(2, sd::VAR);
        std::memcpy(keys->s, "xy", 2);
        b.d(5).f = df::V_STR;
        b.d(5).p = keys;
        b.d(6).f = df::V_INT;
        b.d(6).i = 1;
        tesk_fake::on(gate::INPUT_LN, [](const tesk_fake::call& k) {
            sdata_t** v = arg_ptr<sdata_t*>(k, 0);
            if (*v && !((*v)->f & sd::STATIC)) str_free(v);
            *v = str_alloc(1, sd::VAR);
            (*v)->s[0] = 'y';
            return 0;
        });
        uint16_t trap[4] = {};
        if (trapped) {
            b.c.pc = trap;
            _7e_edittrap_126(&b.c);
            EXPECT_EQ(trap + 1, b.c.pc);
            EXPECT_EQ(trap + 3, b.c.edittrap_pc);
            b.c.pc = b.code;
        }
        _44_editin_1133(&b.c);
        EXPECT_EQ(2, b.itemps[0]);                        // the second exit key
        EXPECT_EQ(df::V_STR, b.d(0).f);
        EXPECT_EQ("42", std::string(b.d(0).p->s, size_t(b.d(0).p->l)));   // unchanged by an exit key
        if (trapped) EXPECT_EQ(trap + 3, b.c.pc);
        else EXPECT_EQ(7, b.words_moved());               // no resume point: the next instruction
    }
}

TEST(TerminalHandlers, EditinIntoAWorkingVariable) {
    bench b({D(0), 0, 0, 1, D(1), 0, 0});
    b.d(0).f = df::V_STR;
    b.d(0).p = str_alloc(2, sd::VAR);
    std::memcpy(b.d(0).p->s, "ab", 2);
    b.d(1).f = df::FILE;                                  // released fully before it is assigned
    tesk_fake::on(gate::INPUT_LN, [](const tesk_fake::call& k) {
        sdata_t** v = arg_ptr<sdata_t*>(k, 0);
        EXPECT_EQ("ab", std::string((*v)->s, size_t((*v)->l)));
        if (!((*v)->f & sd::STATIC)) str_free(v);
        *v = str_alloc(3, sd::VAR);
        std::memcpy((*v)->s, "new", 3);
        return 0;
    });
    _44_editin_68(&b.c);
    EXPECT_EQ(1u, tesk_fake::calls_with(gate::CLOSE_HOLDER).size());
    EXPECT_EQ("new", std::string(b.d(0).p->s, size_t(b.d(0).p->l)));
    EXPECT_EQ("new", std::string(b.d(1).p->s, size_t(b.d(1).p->l)));
    EXPECT_NE(b.d(0).p, b.d(1).p);
    EXPECT_EQ(0, b.itemps[0]);
    EXPECT_EQ(7, b.words_moved());
}

TEST(TerminalHandlers, CapturingRecordsTheDescriptor) {
    bench b({D(4)});
    _c772_capturing_370(&b.c);
    EXPECT_EQ(&b.d(4), b.c.capturing);
    EXPECT_TRUE(tesk_fake::calls().empty());
}

}  // namespace
