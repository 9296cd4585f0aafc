// CONVERT, EXCHANGE, EBCDIC/ASCII, DTX/XTD and BLOCK.
#include <cmath>
#include "rt_fixture.h"
#include "runtime/conv.h"
#include "runtime/translate.h"

using Translate = RtTest;

namespace {
// _P_convert may replace the string behind the pointer, so the result is read through s after the
// call and freed unless it is still a static one. Note the order: the new characters come before
// the old ones.
std::string convert(sdata_t* s, const std::string& to, const std::string& from) {
    _P_convert(&s, T(to), T(from));
    std::string r(s->s, (size_t)s->l);
    if (!(s->f & sd::STATIC)) str_free(&s);
    return r;
}
std::string block(const std::string& values, const std::string& layout) {
    // Starts from the static null string, which _P_block replaces through the pointer.
    sdata_t* out = _str_null;
    _P_block(&out, T(M(values)), T(M(layout)));
    return take_raw(out);
}
}  // namespace

TEST_F(Translate, Convert) {
    // Characters pair up by position and one without a partner is deleted: a becomes x, b becomes
    // y, c disappears.
    EXPECT_EQ(convert(T("abcabc"), "xy", "abc"), "xyxy");
    // When a character is listed twice, its first pairing counts, so a becomes x and not y.
    EXPECT_EQ(convert(T("abab"), "xy", "aa"), "xbxb");
    EXPECT_EQ(convert(T("aAb"), "x", "a"), "xAb");
    EXPECT_EQ(convert(T("abc"), "x", ""), "abc");
    EXPECT_EQ(convert(T("aabc"), "", "a"), "bc");
    casing(false);
    EXPECT_EQ(convert(T("aAb"), "x", "a"), "xxb");
    // A static string is never changed: the caller gets a VAR copy.
    sdata_t* s = _str_zero;
    _P_convert(&s, T("1"), T("0"));
    EXPECT_NE(s, _str_zero);
    EXPECT_EQ(s->f, sd::VAR);
    EXPECT_EQ(std::string(s->s, 1), "1");
    EXPECT_EQ(std::string(_str_zero->s, 1), "0");
    str_free(&s);
}

TEST_F(Translate, Exchange) {
    // Both codes are hexadecimal: 2E is the point, 2D the hyphen.
    EXPECT_EQ(take_raw(_P_exchange_(T("a.b"), T("2E"), T("2D"))), "a-b");
    EXPECT_EQ(take_raw(_P_exchange_(T("xAxa"), T("41"), T("42"))), "xBxa");
    // Text that is not hexadecimal reads as byte 0, so "zz" matches the zero byte between a and b.
    EXPECT_EQ(take_raw(_P_exchange_(T(std::string("a\0b", 3)), T("zz"), T("2D"))), "a-b");
    EXPECT_EQ(take_raw(_P_exchange_(T("aFb"), T("F"), T("2D"))), "aFb");  // one digit: the byte 0x0F
    casing(false);
    // With folding on, the search matches A and a, but both become exactly the byte given, a
    // capital B.
    EXPECT_EQ(take_raw(_P_exchange_(T("xAxa"), T("41"), T("42"))), "xBxB");
    // The 0xFF ends the digits, as a segment mark does at the end of a string.
    const unsigned char p[] = {'7', 'f', 0xFF};
    EXPECT_EQ(get_hex(p), 0x7F);
}

TEST_F(Translate, EbcdicAndAscii) {
    EXPECT_EQ(take_raw(_P_ebcdic_(T("A0 "))), "\xC1\xF0\x40");
    EXPECT_EQ(take_raw(_P_ascii_(T("\xC1"))), "A");
    // All 256 bytes go there and back, which can succeed only if the two tables are exact
    // inverses.
    std::string all;
    for (int i = 0; i < 256; ++i) all += (char)i;
    EXPECT_EQ(take_raw(_P_ascii_(_P_ebcdic_(T(all)))), all);
    // These six bytes map to themselves, among them the segment mark 0xFF, so they keep their
    // meaning in translated text.
    for (int i = 0xFA; i <= 0xFF; ++i) EXPECT_EQ(tblae[i], i);
    sdata_t* v = V("A");
    EXPECT_EQ(take_raw(_P_ebcdic_(v)), "\xC1");
    EXPECT_EQ(v->s[0], 'A');
    str_free(&v);
}

TEST_F(Translate, HexadecimalText) {
    EXPECT_EQ(take_raw(_P_dtx_(255)), "FF");
    EXPECT_EQ(take_raw(_P_dtx_(0.9)), "0");
    // Negative numbers appear in 48-bit two's complement, so -1 is twelve F digits.
    EXPECT_EQ(take_raw(_P_dtx_(-1)), "FFFFFFFFFFFF");
    EXPECT_EQ(take_raw(_P_dtx_(-281474976710655.0)), "1000000000000");
    EXPECT_EQ(take_raw(_P_dtx_(-1e300)), "1000000000000");
    // 2 to the power 1020 is 16 to the power 255: a 1 followed by 255 zeros, so the digits cannot
    // go through a 64-bit integer.
    EXPECT_EQ(take_raw(_P_dtx_(0x1p1020)), "1" + std::string(255, '0'));
    // Beyond the doubles: no digits, as for NaN; the negative side as any large negative number.
    EXPECT_EQ(take_raw(_P_dtx_(HUGE_VAL)), "0");
    EXPECT_EQ(take_raw(_P_dtx_(std::nan(""))), "0");
    EXPECT_EQ(take_raw(_P_dtx_(-HUGE_VAL)), "1000000000000");
    // Four hundred nines exceed the largest double and become infinity, which must give "0"
    // through the conversion codes as well.
    EXPECT_EQ(take_raw(_P_iconv_(T(std::string(400, '9')), T("MCXD"))), "0");
    EXPECT_EQ(take_raw(_P_oconv_(T(std::string(400, '9')), T("MCDX"))), "0");
    EXPECT_EQ(_P_xtd_(T("FF")), 255);
    EXPECT_EQ(_P_xtd_(T("-10")), -16);
    // Read as a signed 48-bit number, the reverse of _P_dtx_(-1). Of a longer text the last 12
    // digits count, so "1234567890ABCDEF" loses its leading 1234.
    EXPECT_EQ(_P_xtd_(T("FFFFFFFFFFFF")), -1);
    EXPECT_EQ(_P_xtd_(T("1234567890ABCDEF")), (double)0x567890ABCDEFLL);
    // 800000000000 is 2 to the power 47, and its negative still fits in 48 bits, so the result
    // must not turn positive.
    EXPECT_EQ(_P_xtd_(T("-800000000000")), -140737488355328.0);
    // Reading stops at the first character that is no hexadecimal digit: 12 is 18.
    EXPECT_EQ(_P_xtd_(T("12G4")), 18);
    EXPECT_EQ(_P_xtd_(T("")), 0);
    EXPECT_EQ(_P_xtd_(T("+a")), 10);
}

TEST_F(Translate, Block) {
    // Each layout entry gives the start column, the width and the type. R puts a number to the
    // right with zeros in front; L fills with blanks behind, so "c" in columns 6 and 7 follows
    // "ab" in columns 1 to 5.
    EXPECT_EQ(block("7", "1,3,R"), "007");
    EXPECT_EQ(block("ab^c", "1,5^6,2,L"), "ab   c ");
    EXPECT_EQ(block("7", "0,3,R"), "");
    EXPECT_EQ(block("7", "1,3"), "");
    EXPECT_EQ(block("65", "1,4,B"), std::string("\0\0\0\x41", 4));
    EXPECT_EQ(block("41", "1,6,X"), std::string("\0\0\0\0\0\x41", 6));
    EXPECT_EQ(block("65", "1,4,I"), std::string("\x41\0\0\0", 4));
    EXPECT_EQ(block("65", "1,2,B"), std::string("\0\0", 2));
    EXPECT_EQ(block("abcdef", "2,3,R"), " abc");
    // "abcdef" is cut to its 2 columns, column 3 has no field and is blank, x goes to column 4,
    // and y has no layout entry and is left out.
    EXPECT_EQ(block("abcdef^x^y", "1,2,L^4,1,R"), "ab x");
    EXPECT_EQ(block("a", "1,2^4,1,R"), "a   ");
    EXPECT_EQ(block("a", "1,99999999999"), "");
    casing(false);
    EXPECT_EQ(block("7", "1,3,r"), "007");
}
