// String blocks, constants and the assignment family.
#include <cstring>
#include <random>
#include "rt_fixture.h"
#include "runtime/dynarray.h"

// Exercises string blocks and the variables that hold them, comparing text, flags and block
// addresses after each step. Ownership follows the flag: _lets stores a TMP block itself and turns
// it into VAR, but copies a VAR or STATIC one, so the caller still has to free its own VAR block.
// _lets_tmp differs by storing the pointer it is given, whatever its flag. The tests therefore
// check whether addresses are equal and then free just what they still own. The last test mixes
// these calls at random over a few shared variables, so that one wrong transfer shows up as a
// double free or a leak.
class Value : public RtTest {};

TEST_F(Value, StrAllocCapacityAndEmptyResult) {
    // The expected capacities equal len + len / 16 with a floor of 6: 16 gives 17, 100 gives 106,
    // and 1000 gives 1000 + 62 = 1062.
    struct { int len, cap; } cases[] = {{1, 6}, {5, 6}, {6, 6}, {16, 17}, {100, 106}, {1000, 1062}};
    for (auto c : cases) {
        sdata_t* s = str_alloc(c.len, sd::VAR);
        EXPECT_EQ(c.cap, s->b) << c.len;
        EXPECT_EQ(c.len, s->l);
        EXPECT_EQ(0, s->r);
        EXPECT_EQ(0, s->a);
        EXPECT_EQ(sd::VAR, s->f);
        std::memset(s->s, 'x', (size_t)s->b + 1);  // the whole capacity and the spare byte are ours
        str_free(&s);
        EXPECT_EQ(nullptr, s);
    }
    // A length of zero or less allocates nothing and yields the shared empty constant. Freeing
    // that only clears the caller's pointer, so the constant can still be read afterwards.
    for (int len : {0, -5}) {
        sdata_t* s = str_alloc(len, sd::VAR);
        EXPECT_EQ(_str_null, s);
        EXPECT_EQ(sd::STATIC, s->f);
        str_free(&s);
        EXPECT_EQ(nullptr, s);
        EXPECT_EQ(0, _str_null->l);
    }
}

TEST_F(Value, StaticConstants) {
    EXPECT_EQ("", R(_str_null));
    EXPECT_EQ("0", R(_str_zero));
    EXPECT_EQ("^", R(_str_am));
    EXPECT_EQ("]", R(_str_vm));
    EXPECT_EQ("\\", R(_str_svm));
    EXPECT_EQ("U91", R(_str_U91));
    EXPECT_EQ("@PYEXCEPTIONTYPE^", R(_str_PYEXCEPTIONTYPE));
    EXPECT_EQ("@PYEXCEPTIONMSG^", R(_str_PYEXCEPTIONMSG));
    EXPECT_EQ("@PYEXCEPTIONTRACEBACK^", R(_str_PYEXCEPTIONTRACEBACK));
    for (sdata_t* s : {_str_null, _str_zero, _str_am, _str_U91, _str_PYEXCEPTIONTRACEBACK}) {
        EXPECT_EQ(sd::STATIC, s->f);
        EXPECT_EQ(0, s->b);
        // str_free clears the pointer it is given, so it works on a copy here.
        sdata_t* p = s;
        str_free(&p);  // never freed
    }
}

TEST_F(Value, Pstralloc) {
    // With no old block a TMP one is made. Its length of 4 gets the minimum capacity of 6, which
    // the next call fills exactly.
    sdata_t* n = pstralloc(nullptr, 4);
    EXPECT_EQ(sd::TMP, n->f);
    EXPECT_EQ(4, n->l);
    sdata_t* same = pstralloc(n, 6);  // capacity 6 suffices: in place
    EXPECT_EQ(n, same);
    EXPECT_EQ(6, same->l);
    // Flag and hint are set by hand to values a new block would not have, so the replacement can
    // show that it took them over.
    same->f = sd::VAR;
    same->r = 0x123;
    // The old block is given up inside pstralloc, so n and same must not be used or freed after
    // this call.
    sdata_t* big = pstralloc(same, 50);  // replaced, VAR kept, hint taken over
    EXPECT_EQ(sd::VAR, big->f);
    EXPECT_EQ(0x123, big->r);
    EXPECT_EQ(50, big->l);
    str_free(&big);
    // A constant cannot be resized in place. A separate VAR block comes back and the constant
    // keeps its text.
    sdata_t* fromstatic = pstralloc(_str_zero, 3);
    EXPECT_EQ(sd::VAR, fromstatic->f);
    EXPECT_EQ("0", R(_str_zero));
    str_free(&fromstatic);
}

TEST_F(Value, CopiesAndSmallMakers) {
    sdata_t* a = SV("abc");
    // A hint other than zero shows that the copy starts again at 0 while the source keeps its own.
    a->r = 77;
    sdata_t* c = _copy_sdata(a);
    EXPECT_NE(a, c);
    EXPECT_EQ("abc", R(c));
    EXPECT_EQ(0, c->r);
    EXPECT_EQ(sd::TMP, c->f);
    EXPECT_EQ(77, a->r);
    str_free(&a);
    str_free(&c);
    // Only the low byte of the code counts: 0x141 becomes 0x41, which is 'A'.
    EXPECT_EQ("A", take(_ccs_(0x141)));
    EXPECT_EQ("hello", take(_cs_("hello")));
    // Empty text gives the shared constant instead of a new block, so there is nothing to free.
    EXPECT_EQ(_str_null, _cs_(""));
}

TEST_F(Value, LetsTakesTmpAndCopiesOthers) {
    descr_t d{};
    sdata_t* t = S("tmp");
    _lets(&d, t);
    // The variable now owns t itself, so the test does not free t separately.
    EXPECT_EQ(t, d.p);
    EXPECT_EQ(sd::VAR, t->f);
    EXPECT_EQ(df::V_STR, d.f);
    sdata_t* v = SV("var");
    _lets(&d, v);
    // A VAR source stays with its owner. Both blocks exist afterwards and each is freed once
    // below.
    EXPECT_NE(v, d.p);
    EXPECT_EQ("var", R(d.p));
    EXPECT_EQ("var", R(v));
    EXPECT_EQ(sd::VAR, v->f);
    str_free(&v);
    str_free(&d.p);
}

TEST_F(Value, BlockReuseAtCapacity) {
    descr_t d{};
    _lets(&d, S(std::string(16, 'a')));
    sdata_t* block = d.p;
    EXPECT_EQ(17, block->b);
    // The source has to be VAR: a TMP block would be taken over as it is, and d.p would change
    // even though the text fits.
    sdata_t* s17 = SV(std::string(17, 'b'));
    _lets(&d, s17);
    EXPECT_EQ(block, d.p);  // 17 fits: reused
    EXPECT_EQ(std::string(17, 'b'), R(d.p));
    sdata_t* s18 = SV(std::string(18, 'c'));
    // 18 characters exceed the capacity of 17, so the variable gets another block.
    _lets(&d, s18);
    EXPECT_NE(block, d.p);
    EXPECT_EQ(std::string(18, 'c'), R(d.p));
    str_free(&s17);
    str_free(&s18);
    str_free(&d.p);
}

TEST_F(Value, LetsNullAndStatic) {
    descr_t d{};
    d.f = df::V_STR;
    d.p = _str_zero;
    // The variable holds a constant, so it is pointed at the empty constant instead of being
    // emptied in place, which would wipe the shared "0".
    _lets_null(&d);
    EXPECT_EQ(_str_null, d.p);
    EXPECT_EQ("0", R(_str_zero));
    _lets(&d, S("abcdef"));
    sdata_t* b = d.p;
    b->r = 5;
    _lets_null(&d);  // emptied in place
    EXPECT_EQ(b, d.p);
    EXPECT_EQ(0, d.p->l);
    EXPECT_EQ(0, d.p->r);
    // The emptied block kept its capacity, so the three characters are copied into it and the
    // address stays the same.
    _lets_stat(&d, _str_U91);
    EXPECT_EQ(b, d.p);
    EXPECT_EQ("U91", R(d.p));
    str_free(&d.p);
    descr_t e{};
    // A variable without a block gets a VAR copy of its own, not a pointer to the constant.
    _lets_stat(&e, _str_zero);
    EXPECT_NE(_str_zero, e.p);
    EXPECT_EQ(sd::VAR, e.p->f);
    str_free(&e.p);
}

TEST_F(Value, LetssAndLetsTmp) {
    sdata_t* v = nullptr;
    _letss(&v, _str_zero);
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(sd::VAR, v->f);
    EXPECT_EQ("0", R(v));
    sdata_t* t = S("new");
    // The block v held before is released inside the call, and t takes its place without a copy.
    _letss(&v, t);
    EXPECT_EQ(t, v);
    EXPECT_EQ(sd::VAR, v->f);
    str_free(&v);
    descr_t d{};
    sdata_t* x = SV("held");
    // Even a VAR block is stored without copying, so x belongs to d from here on and the test must
    // not free it.
    _lets_tmp(&d, x);
    EXPECT_EQ(x, d.p);
    _lets_tmp(&d, _str_zero);
    EXPECT_EQ(_str_zero, d.p);  // x was released
    EXPECT_EQ(sd::STATIC, _str_zero->f);
}

TEST_F(Value, IncirAndMakes) {
    descr_t d{};
    // With 4 as the last argument the fraction is cut off, so 2.75 gives 2. With -1 the result is
    // the nearest integer: 2.75 gives 3 and -2.75 gives -3.
    _incir(&d, 2.75, 4);
    EXPECT_EQ(df::V_INT, d.f);
    EXPECT_EQ(2, d.i);
    _incir(&d, 2.75, -1);
    EXPECT_EQ(3, d.i);
    _incir(&d, -2.75, -1);
    EXPECT_EQ(-3, d.i);
    // This is 2 to the power of 53, from where a double no longer holds every integer. The value
    // stays a float and carries its text along, so there is a block to free.
    _incir(&d, 9007199254740992.0, 4);
    EXPECT_EQ(df::V_FLT_STR, d.f);
    EXPECT_EQ(9007199254740992.0, d.r);
    EXPECT_EQ("9007199254740992", R(d.p));
    str_free(&d.p);
    descr_t n{};
    _leti(&n, 42);
    // _makes drops the number and leaves an empty string, whereas _makes_ext below converts it, so
    // -42 becomes "-42".
    _makes(&n);
    EXPECT_EQ(df::V_STR, n.f);
    EXPECT_EQ("", R(n.p));
    descr_t m{};
    _leti(&m, -42);
    _makes_ext(&m);
    EXPECT_EQ(df::V_STR, m.f);
    EXPECT_EQ("-42", R(m.p));
    str_free(&m.p);
    descr_t r{};
    _letr(&r, 1.5);
    _makes_ext(&r);
    EXPECT_EQ("1.5", R(r.p));
    str_free(&r.p);
    descr_t u{};
    _makes_ext(&u);
    EXPECT_EQ(_str_null, u.p);
}

TEST_F(Value, Inci) {
    descr_t d{};
    _leti(&d, 5);
    _inci(&d, 3, 4, nullptr);
    EXPECT_EQ(8, d.i);
    descr_t s{};
    _lets(&s, S("2.5"));
    _inci(&s, 1, 4, nullptr);
    EXPECT_EQ(df::V_INT, s.f);  // 3.5 truncated at the store
    EXPECT_EQ(3, s.i);
}

// A random sequence of assignments, copies, replaces and frees: run under ASan and LeakSanitizer,
// every block must be freed exactly once and nothing may leak.
TEST_F(Value, RandomOwnershipSequenceRunsClean) {
    // The fixed seed makes a failing sequence repeat exactly.
    std::mt19937 rng(12345);
    descr_t vars[8]{};
    sdata_t* bare[4] = {};
    auto rnd_text = [&]() {
        std::string t;
        int n = (int)(rng() % 40);
        for (int i = 0; i < n; ++i) t += (char)('a' + rng() % 26);
        return t;
    };
    for (int step = 0; step < 4000; ++step) {
        descr_t& d = vars[rng() % 8];
        // d and e can be the same variable, so an assignment may read from the very block it is
        // about to replace.
        descr_t& e = vars[rng() % 8];
        switch (rng() % 15) {
        case 0: _lets(&d, S(rnd_text())); break;
        case 1: {
            sdata_t* v = SV(rnd_text());
            _lets(&d, v);
            str_free(&v);
            break;
        }
        case 2:
            if (e.f & df::STR) _lets(&d, e.p);  // copy from another variable (or itself)
            break;
        case 3: _leti(&d, (int64_t)rng()); break;
        case 4: _letr(&d, rng() / 7.0); break;
        case 5: _lets_null(&d); break;
        case 6: _lets_stat(&d, rng() % 2 ? _str_zero : _str_U91); break;
        case 7: _letss(&bare[rng() % 4], rng() % 2 ? S(rnd_text()) : _str_zero); break;
        case 8: _makes_ext(&d); break;
        // 1e17 is too large for the integer form and brings a text block with it, while 12.5 ends
        // as a plain 12 without one.
        case 9: _incir(&d, rng() % 2 ? 1e17 : 12.5, 4); break;
        case 10: _lets_tmp(&d, _copy_sdata(rng() % 2 ? _str_am : _str_null)); break;
        case 11:  // element assignment in place (or through a new block)
            _P_let_replace(&d, (int)(rng() % 4) - 1, (int)(rng() % 3), 0, rng() % 2 ? S(rnd_text()) : _str_vm);
            break;
        case 12:
            // e.p may belong to d itself, so the result has to be complete before the old block of
            // d is released.
            if (e.f & df::STR) _lets(&d, _P_replace_(e.p, (int)(rng() % 4), 1, 0, S(rnd_text())));
            break;
        case 13:
            if (e.f & df::STR) _lets(&d, _P_extract_att_(e.p, (int)(rng() % 3) + 1));
            break;
        case 14:
            if (e.f & df::STR) {
                int64_t col = 0, code = 0;
                _P_remove(&bare[rng() % 4], e.p, &col, &code);
            }
            break;
        }
    }
    // Whatever the variables and bare slots still hold is released here, otherwise the leak check
    // would report it. Variables without the STR bit hold no block.
    for (auto& d : vars)
        if ((d.f & df::STR) && d.p) str_free(&d.p);
    for (auto& b : bare)
        if (b) str_free(&b);
}
