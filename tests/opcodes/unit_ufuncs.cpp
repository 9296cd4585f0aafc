// The U-function handlers called directly over a small interpreter context and the recording gate:
// the operands each passes to the monitor, in order, what each stores, and pc past the operands.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "fakes/tesk_fake.h"
#include "monitor/gate/gate_codes.h"
#include "q4/file_ref.h"
#include "q4/interp_ctx.h"
#include "runtime/level.h"
#include "runtime/value.h"

extern "C" {
void _c766_uopen_358(interp_ctx_t*);
void _c762_uexecute_354(interp_ctx_t*);
void _c769_usystem_361(interp_ctx_t*);
void _c767_uread_359(interp_ctx_t*);
void _c760_udelete_352(interp_ctx_t*);
}

namespace {

using tesk_fake::arg;
using tesk_fake::call;

// Integer and string temporaries 0.., descriptors at words 0x8000.. (locals).
struct direct_ctx {
    interp_ctx_t c{};
    // Slot 0 takes the place of the opcode word. The tests copy operands in from slot 1, so a
    // handler with five operands must leave pc at code + 6.
    uint16_t code[8] = {};
    int64_t itemps[8] = {};
    sdata_t* stemps[4] = {};
    descr_t locals[4] = {};
    direct_ctx() {
        c.pc = code;
        c.itemps = itemps;
        c.stemps = stemps;
        c.ibase[0] = itemps;
        c.sbase[0] = stemps;
        // Biased so that an operand word indexes it directly: 0x8001 lands on locals[1]. dbase[2]
        // gets the same biased pointer.
        c.locals_b = locals - 0x8000;
        c.dbase[2] = c.locals_b;
    }
    ~direct_ctx() {
        // Releases whatever a handler stored, so a test that leaves a made-up host file in a local
        // has to zero its f first.
        for (descr_t& d : locals) d_release(&d);
    }
};

std::string text(sdata_t* s) { return s ? std::string(s->s, size_t(s->l)) : ""; }

char ctx_word;

class UFuncs : public ::testing::Test {
protected:
    void SetUp() override {
        tesk_fake::reset();
        // The level's context pointer must not be null here; the address of any byte will do.
        __CPid[__level & 15] = &ctx_word;
    }
    void TearDown() override { tesk_fake::reset(); }
};

// The words are result 3, name 0, mode 1, flags 2 and file variable 0x8001. The gate's answer of 6
// becomes the file's base, while the integer result in itemps[3] is just 1 for success.
TEST_F(UFuncs, UopenPassesNameModeFlagsAndHoldsTheHostFile) {
    direct_ctx d;
    std::string name;
    tesk_fake::on(gate::UOPEN, [&](const call& k) {
        name = text(*tesk_fake::arg_ptr<sdata_t*>(k, 0));
        EXPECT_EQ(1, arg(k, 1));
        EXPECT_EQ(4, arg(k, 2));
        return 6;
    });
    d.stemps[0] = str_alloc(3, sd::TMP);
    std::memcpy(d.stemps[0]->s, "f.t", 3);
    d.itemps[1] = 1;
    d.itemps[2] = 4;
    const uint16_t words[] = {3, 0, 1, 2, 0x8001};
    std::memcpy(d.code + 1, words, sizeof words);
    _c766_uopen_358(&d.c);
    EXPECT_EQ("f.t", name);
    EXPECT_EQ(1, d.itemps[3]);
    EXPECT_EQ(df::FILE, d.locals[1].f);
    const file_ref* fr = reinterpret_cast<const file_ref*>(&d.locals[1].rf);
    EXPECT_EQ(fr_ff::HOST_FILE, fr->ff);
    EXPECT_EQ(6, fr->base);
    EXPECT_EQ(d.code + 6, d.c.pc);
    d.locals[1].f = 0;  // the test's gate holds no file to close
}

// This handler has no result word: its outcome goes to the descriptor, here the gate's -1 as an
// integer. Three operands put pc at code + 4.
TEST_F(UFuncs, UexecuteThatFailsLeavesANumber) {
    direct_ctx d;
    tesk_fake::on(gate::UEXECUTE, [](const call&) { return -1; });
    d.stemps[0] = _str_null;
    d.itemps[1] = 3;
    const uint16_t words[] = {0, 1, 0x8002};
    std::memcpy(d.code + 1, words, sizeof words);
    _c762_uexecute_354(&d.c);
    EXPECT_EQ(df::V_INT, d.locals[2].f);
    EXPECT_EQ(-1, d.locals[2].i);
    EXPECT_EQ(d.code + 4, d.c.pc);
}

// The target comes first in the words, then the integer, then the string. The gate gets the last
// two in the opposite order, with the string "12" already converted to the number 12.
TEST_F(UFuncs, UsystemStoresTheAnswerAsText) {
    direct_ctx d;
    tesk_fake::on(gate::USYSTEM, [](const call& k) {
        EXPECT_EQ(12, arg(k, 0));
        EXPECT_EQ(5, arg(k, 1));
        return 42;
    });
    d.stemps[0] = str_alloc(2, sd::TMP);
    std::memcpy(d.stemps[0]->s, "12", 2);
    d.itemps[1] = 5;
    const uint16_t words[] = {0x8000, 1, 0};
    std::memcpy(d.code + 1, words, sizeof words);
    _c769_usystem_361(&d.c);
    EXPECT_EQ(df::V_STR, d.locals[0].f);
    EXPECT_EQ("42", text(d.locals[0].p));
}

// The target starts as the integer 5, and the gate writes through a string pointer, so the handler
// must have turned the descriptor into a string by then. The answer 2 is a byte count; itemps[3]
// still receives 1.
TEST_F(UFuncs, UreadMakesItsTargetAString) {
    direct_ctx d;
    tesk_fake::on(gate::UREAD, [](const call& k) {
        EXPECT_EQ(9, arg(k, 0));
        EXPECT_EQ(10, arg(k, 1));
        sdata_t** t = tesk_fake::arg_ptr<sdata_t*>(k, 2);
        *t = str_alloc(2, sd::VAR);
        std::memcpy((*t)->s, "hi", 2);
        return 2;
    });
    d.locals[1].f = df::FILE;
    // The file reference lies over the descriptor from rf on, so it is filled in by hand with host
    // file 9, the number the gate expects as its first operand.
    reinterpret_cast<file_ref*>(&d.locals[1].rf)->ff = fr_ff::HOST_FILE;
    reinterpret_cast<file_ref*>(&d.locals[1].rf)->base = 9;
    d.locals[2].f = df::V_INT;
    d.locals[2].i = 5;
    d.itemps[1] = 10;
    const uint16_t words[] = {3, 0x8001, 1, 0x8002};
    std::memcpy(d.code + 1, words, sizeof words);
    _c767_uread_359(&d.c);
    EXPECT_EQ(1, d.itemps[3]);
    EXPECT_EQ(df::V_STR, d.locals[2].f);
    EXPECT_EQ("hi", text(d.locals[2].p));
    d.locals[1].f = 0;
}

TEST_F(UFuncs, UdeleteIsTrueForAnAnswerOfZeroOrMore) {
    for (int answer : {0, -1}) {
        tesk_fake::reset();
        // A fresh context for each answer, because the handler advances pc and writes itemps[3].
        direct_ctx d;
        tesk_fake::on(gate::UDELETE, [answer](const call&) { return answer; });
        d.stemps[0] = _str_null;
        d.itemps[1] = 0;
        const uint16_t words[] = {3, 0, 1};
        std::memcpy(d.code + 1, words, sizeof words);
        _c760_udelete_352(&d.c);
        EXPECT_EQ(answer == 0 ? 1 : 0, d.itemps[3]);
    }
}

}  // namespace
