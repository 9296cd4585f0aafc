// SUM, the step of a multi-valued variable and the element-by-element operators.
#include <cstring>
#include "rt_fixture.h"
#include "runtime/elemarith.h"

namespace {

// Each string a test builds through rec() is owned by held_, not by the record that points at it.
// The functions under test may therefore read a record's string but must not free it, since
// TearDown frees it once more.
class ElemArith : public RtTest {
protected:
    // A record of a scan that met a mark, holding a VAR copy of the text.
    scan_rec_t rec(const std::string& readable) {
        scan_rec_t r;
        // Zeroing leaves vtab and atab null, so a null table after a call shows that the operator
        // left no table behind in the record.
        std::memset(&r, 0, sizeof r);
        r.str = V(M(readable));
        held_.push_back(r.str);
        return r;
    }
    void TearDown() override {
        for (sdata_t* s : held_) str_free(&s);
        RtTest::TearDown();
    }
    // Runs one two-operand function on fresh records and returns the result text. Besides the
    // value, it checks that the call returns -1 and leaves the records as it found them: the
    // operator may repoint str or build tables while it works, but must undo that before
    // returning.
    std::string pair(int (*fn)(sdata_t**, scan_rec_t*, scan_rec_t*, int), const std::string& a,
                     const std::string& b, int p) {
        scan_rec_t ra = rec(a), rb = rec(b);
        sdata_t* sa = ra.str;
        sdata_t* out = nullptr;
        EXPECT_EQ(fn(&out, &ra, &rb, p), -1);
        EXPECT_EQ(ra.str, sa);  // the record points at its own string again
        EXPECT_EQ(ra.vtab, nullptr);
        EXPECT_EQ(rb.atab, nullptr);
        return take_raw(out);
    }
    std::vector<sdata_t*> held_;
};

std::string sum(const std::string& a, int p = 0) { return take_raw(_P_sum_(T(M(a)), p)); }

}  // namespace

TEST_F(ElemArith, SumOverMarkLevels) {
    // Only the lowest mark level present in an element is folded, and higher marks survive:
    // 1]2^3]4 gives 3^7, while 1]2\3]4 adds just 2\3 and gives 1]5]4. Text and empty elements
    // count as 0. The row starting with 4503599627370495 (2^52 - 1) crosses 2^52 in mid-sum, and
    // the 20-digit rows hold more digits than a double can carry.
    struct { const char* in; int p; const char* want; } cases[] = {
        {"", 0, "0"},        {"1^2^3", 0, "6"},        {"1]2^3]4", 0, "3^7"},   {"1\\2]3\\4", 0, "3]7"},
        {"1]2\\3]4", 0, "1]5]4"}, {"abc", 0, "0"},     {"1]abc]2", 0, "3"},     {"^", 0, "0"},
        {"1\\2^^3\\4", 0, "3^0^7"}, {"1.5^2.5", 4, "4"}, {"05]a", 0, "5"},      {"0.1^0.2", 4, "0.3"},
        {"12345678901234567890^1", 0, "12345678901234567891"},
        {"4503599627370495^1^1", 0, "4503599627370497"},
        {"-12345678901234567890^12345678901234567890", 0, "0"},
        {"99999999999999999999.5^0.25", 4, "99999999999999999999.75"},
    };
    for (auto& c : cases) EXPECT_EQ(sum(c.in, c.p), M(c.want)) << c.in;
}

TEST_F(ElemArith, SumIsSilentAndRestoresTheModeBits) {
    // The x would normally raise an error that these bits act on. SUM has to keep quiet about it,
    // with no gate call at all, and yet hand back the same bits.
    ls()->mode_bits = lsm::ACT_ON_ERROR | 0x10;
    EXPECT_EQ(sum("1]x]2"), "3");
    EXPECT_EQ(ls()->mode_bits, lsm::ACT_ON_ERROR | 0x10);
    EXPECT_TRUE(tesk_fake::calls().empty());
    sdata_t* v = V(M("1^2"));
    EXPECT_EQ(take_raw(_P_sum_(v, 0)), "3");
    EXPECT_EQ(v->l, 3);  // a VAR array is not consumed
    str_free(&v);
}

TEST_F(ElemArith, StepOfAMultiValuedVariable) {
    auto step = [&](const std::string& s, int len1, double value, int p, double st) {
        scan_rec_t r = rec(s);
        // len1 and value describe the first element as already scanned: its length in characters
        // and its number. They must agree with the text, hence 16 for the 16-digit rows below.
        r.len1 = len1;
        r.value = value;
        r.state = scan_state::LIST;
        sdata_t* out = nullptr;
        EXPECT_EQ(_P_addar_(&out, &r, p, st), -1);
        return take_raw(out);
    };
    EXPECT_EQ(step("1]5", 1, 1, 0, 1), M("2]5"));
    EXPECT_EQ(step("1]5", 1, 1, 4, 1), M("2.0000]5"));
    EXPECT_EQ(step("1]5", 1, 1, 0, -1), M("]5"));
    EXPECT_EQ(step("4503599627370496]7", 16, 4503599627370496.0, 0, 1), M("4503599627370497]7"));
    EXPECT_EQ(step("4503599627370495]7", 16, 4503599627370495.0, 0, 2), M("4503599627370497]7"));
    // A record without a string still returns -1, but yields the shared _str_null and reports
    // error 16.
    scan_rec_t none;
    std::memset(&none, 0, sizeof none);
    sdata_t* out = nullptr;
    EXPECT_EQ(_P_addar_(&out, &none, 0, 1), -1);
    EXPECT_EQ(out, _str_null);
    EXPECT_EQ(rt_errors(), std::vector<int>{16});
}

TEST_F(ElemArith, ElementByElementAddition) {
    // Elements pair up by position at each level, and one without a partner is copied: 1]2]5 + 3]4
    // keeps the 5. A short attribute does not shift the next one, so in 1]2]5^9 + 3]4^8 the 9
    // still meets the 8. A zero sum becomes an empty element, hence 0]0 + 0]0 gives a lone mark.
    struct { const char* a; const char* b; const char* want; } cases[] = {
        {"1]2", "3]4", "4]6"},       {"1\\2]7", "3]1", "4\\2]8"}, {"1]2]5", "3]4", "4]6]5"},
        {"0]2", "3]0", "3]2"},       {"1.50]1", "1]1", "2.5]2"},  {"0]0", "0]0", "]"},
        {"1^2", "3^4^5", "4^6^5"},   {"1^2^3", "1^1", "2^3^3"},   {"1]2]5^9", "3]4^8", "4]6]5^17"},
        {"4503599627370496]1", "1]1", "4503599627370497]2"},
        {"12345678901234567890]1", "12345678901234567890]1", "24691357802469135780]2"},
    };
    for (auto& c : cases) EXPECT_EQ(pair(_P_addaa_, c.a, c.b, 2), M(c.want)) << c.a << " + " << c.b;
    EXPECT_TRUE(rt_errors().empty());
    // Text counts as 0, so x + 3 is 3, and error 16 is raised once.
    EXPECT_EQ(pair(_P_addaa_, "x]2", "3]4", 2), M("3]6"));
    EXPECT_EQ(rt_errors(), std::vector<int>{16});
}

TEST_F(ElemArith, ProductsAndQuotients) {
    EXPECT_EQ(pair(_P_mulaa_, "2]3", "5]6", 2), M("10]18"));
    EXPECT_EQ(pair(_P_mulaa_, "0]3", "5]2", 2), M("]6"));
    EXPECT_EQ(pair(_P_mulaa_, "1.5]2", "2]0.5", 1), M("3]1"));
    // Unlike in addition, elements without a partner vanish: the 4 and the 9 leave neither a value
    // nor a mark.
    EXPECT_EQ(pair(_P_mulaa_, "2]3]4^5", "5]6^7^9", 0), M("10]18^35"));
    EXPECT_EQ(pair(_P_mulaa_, "99999999999]2", "99999999999]2", 0), M("9999999999800000000001]4"));
    EXPECT_TRUE(rt_errors().empty());
    EXPECT_EQ(pair(_P_divaa_, "6]8", "3]4", 2), M("2]2"));
    // 0 divided by 0 is an empty element without an error, as the check on rt_errors() below
    // confirms. Only a nonzero dividend over zero raises 24.
    EXPECT_EQ(pair(_P_divaa_, "0]6", "0]3", 2), M("]2"));
    EXPECT_EQ(pair(_P_divaa_, "1]1", "3]3", 2), M("0.33]0.33"));
    EXPECT_EQ(pair(_P_divaa_, "-6]1", "3]1", 2), M("-2]1"));
    EXPECT_EQ(pair(_P_divaa_, "1]1", "1000]1", 2), M("]1"));  // below one unit of the last place
    EXPECT_TRUE(rt_errors().empty());
    EXPECT_EQ(pair(_P_divaa_, "6]8", "0]2", 2), M("]4"));
    EXPECT_EQ(rt_errors(), std::vector<int>{24});
    tesk_fake::reset();
    // The 9 has no divisor, which counts as a division by zero: error 24 once, and the element is
    // dropped. The reset before it clears the recorded errors so that each case sees only its own.
    EXPECT_EQ(pair(_P_divaa_, "6]8]9", "3]4", 2), M("2]2"));
    EXPECT_EQ(rt_errors(), std::vector<int>{24});
    tesk_fake::reset();
    EXPECT_EQ(pair(_P_divaa_, "6]8^4^9", "3]4^2", 2), M("2]2^2"));
    EXPECT_EQ(rt_errors(), std::vector<int>{24});
}

TEST_F(ElemArith, SubtractionAndArrayWithNumber) {
    EXPECT_EQ(pair(_P_subaa_, "5]7", "2]3", 0), M("3]4"));
    EXPECT_EQ(pair(_P_subaa_, "5]2", "5]7", 0), M("]-5"));
    scan_rec_t r = rec("4]5^6");
    r.len1 = 1;
    r.value = 4;
    sdata_t* out = nullptr;
    // The number takes part in the first element only: 10 - 4 = 6, while the others are subtracted
    // from 0 and give -5 and -6. Multiplication and division below apply it to every element.
    _P_subra_(&out, &r, 0, 10);
    EXPECT_EQ(take_raw(out), M("6]-5^-6"));
    _P_mular_(&out, &r, 0, 3);
    EXPECT_EQ(take_raw(out), M("12]15^18"));
    _P_divar_(&out, &r, 1, 2);
    EXPECT_EQ(take_raw(out), M("2]2.5^3"));
    // len1 and value stay zero here, so the quotient 8 / 2 = 4 has to come from the text itself. 8
    // / 0 leaves an empty element and error 24.
    scan_rec_t z = rec("2]0");
    _P_divra_(&out, &z, 0, 8);
    EXPECT_EQ(take_raw(out), M("4]"));
    EXPECT_EQ(rt_errors(), std::vector<int>{24});
    scan_rec_t a = rec("1]2");
    a.len1 = 1;
    scan_rec_t b = rec("12345678901234567890");
    _P_addas_(&out, &a, &b, 0);
    EXPECT_EQ(take_raw(out), M("12345678901234567891]2"));
}

TEST_F(ElemArith, ScanDelimetersTables) {
    scan_rec_t r = rec("1\\2]3^^4^");
    // The tables read up to a NUL stop: give the text one.
    sdata_t* c = str_alloc(r.str->l + 1, sd::VAR);
    std::memcpy(c->s, r.str->s, (size_t)r.str->l);
    c->l = r.str->l;
    // The NUL lies outside the counted length, which is why one byte more was allocated.
    c->s[c->l] = 0;
    // The string it replaces in the record is already in held_ from rec(), so both copies are
    // freed.
    held_.push_back(c);
    r.str = c;
    EXPECT_EQ(ScanDelimeters(&r), 5);
    ASSERT_NE(r.atab, nullptr);
    EXPECT_EQ(r.atab[0].nvals, 2);
    EXPECT_EQ(r.atab[0].first[0].nsub, 2);
    EXPECT_EQ(r.atab[1].nvals, 1);   // an empty attribute between two marks has one empty value
    EXPECT_EQ(r.atab[1].first[0].start, r.atab[1].first[0].end);
    EXPECT_EQ(r.atab[2].nvals, 1);
    EXPECT_EQ(r.atab[3].nvals, 0);   // the empty attribute after the last mark
    // A count of -1 ends the table. A loop over attributes must stop there and not at 0, which is
    // a valid count for an empty last attribute.
    EXPECT_EQ(r.atab[4].nvals, -1);
    // A direct call leaves both tables to the caller, whereas the operators run through pair()
    // clear theirs.
    _P_mem_free(r.vtab);
    _P_mem_free(r.atab);
}
