// Conversions: the code parser, the local conversions by family and what goes to the monitor.
#include <cstring>
#include "monitor/gate/gate_codes.h"
#include "rt_fixture.h"
#include "runtime/conv.h"
#include "runtime/translate.h"

namespace {

// Runs conversion codes through the output, input and format conversions and compares the
// resulting raw text byte for byte. Tables of cases go through one checker, which also demands
// that the work was done locally, without a conversion call at the gate. The parser is tested on
// its own by looking at the fields it fills, and its verdict on whether a code is local decides
// which path a conversion takes. Later tests install gate handlers to see what the monitor is sent
// and how its answer comes back. Precision, punctuation and casing come from the fixture's level
// and process state.
enum Mode { OCONV, ICONV, FMT };

// Code, input and expected text are written with readable marks; check makes them raw before use,
// so '^' and ']' in a table stand for real attribute and value marks.
struct Case {
    const char* code;
    const char* input;
    Mode mode;
    const char* want;
};

// Builds new temporary strings for value and code on every call and does not free them itself;
// take_raw releases the result.
std::string run(Mode m, const std::string& code, const std::string& in) {
    switch (m) {
        case OCONV: return take_raw(_P_oconv_(T(in), T(code)));
        case ICONV: return take_raw(_P_iconv_(T(in), T(code)));
        default: return take_raw(_P_fmt_(T(in), T(code)));
    }
}

const char* mode_name(Mode m) { return m == OCONV ? "OCONV" : m == ICONV ? "ICONV" : "FMT"; }

class Conv : public RtTest {
protected:
    void check(const Case* cs, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            const Case& c = cs[i];
            EXPECT_EQ(run(c.mode, M(c.code), M(c.input)), M(c.want))
                << mode_name(c.mode) << " " << c.code << " of '" << c.input << "'";
        }
        // A right answer is not enough: a code that went to the monitor fails here even if the
        // text matches. The record covers everything since the last reset, not just this table.
        EXPECT_TRUE(tesk_fake::calls_with(gate::OCONV).empty());
        EXPECT_TRUE(tesk_fake::calls_with(gate::ICONV).empty());
    }
    conv_t parse(const std::string& code, int mode, int precision = 0) {
        conv_t c;
        // The filler makes a field the parser left unwritten show up as a wrong number, so an
        // expected 0 proves that it was stored.
        std::memset(&c, 0x5a, sizeof c);
        last_local_ = _P_parse_conv_(code.data(), (int64_t)code.size(), mode, &c, precision);
        return c;
    }
    int last_local_ = 0;
};

}  // namespace

TEST_F(Conv, ParserFields) {
    conv_t c = parse("mr2", conv_mode::OCONV);
    EXPECT_TRUE(last_local_);
    EXPECT_EQ(c.kind, 1);
    EXPECT_EQ(c.just, 'R');
    EXPECT_EQ(c.decimals, 2);
    EXPECT_EQ(c.scale, 2);
    EXPECT_EQ(c.zeros, -2);
    // mask_off is where the format mask begins. Without a mask it equals the code length, 3 for
    // mr2; in MR2(#10) further down it is the position of the bracket, also 3.
    EXPECT_EQ(c.mask_off, 3);
    // The same text can be local in one mode and not in another: R2 belongs to the format
    // conversion, while MD2 further down is local for output and refused for format.
    parse("R2", conv_mode::OCONV);
    EXPECT_FALSE(last_local_);
    parse("R2", conv_mode::FMT);
    EXPECT_TRUE(last_local_);
    c = parse("MR2,", conv_mode::OCONV);
    EXPECT_EQ(c.decimals, 2);
    EXPECT_EQ(c.commas, 1);
    // A comma without digits means 0 decimals, whereas a bare MR leaves them at -1, which keeps
    // 12.5 as it is.
    c = parse("MR,", conv_mode::OCONV);
    EXPECT_EQ(c.decimals, 0);
    c = parse("MR", conv_mode::OCONV);
    EXPECT_EQ(c.decimals, -1);
    c = parse("MR23", conv_mode::OCONV);
    EXPECT_EQ(c.decimals, 2);
    EXPECT_EQ(c.scale, 3);
    // A format code works on a value that is not yet scaled, so the precision is taken off the
    // second digit: 3 - 4 = -1. MR23 above keeps scale 3.
    c = parse("R23", conv_mode::FMT, 4);
    EXPECT_EQ(c.scale, -1);
    EXPECT_EQ(c.zeros, 0);
    c = parse("MR2(#10)", conv_mode::OCONV);
    EXPECT_EQ(c.fill, ' ');
    EXPECT_EQ(c.fill_count, 10);
    EXPECT_EQ(c.mask_off, 3);
    c = parse("MR2#10", conv_mode::OCONV);
    EXPECT_EQ(c.fill_count, 10);
    // Text after the count makes this more than a simple fill: the code stays local, but
    // fill_count is 0 and the mask has to be worked through.
    c = parse("MR2#10X", conv_mode::OCONV);
    EXPECT_TRUE(last_local_);
    EXPECT_EQ(c.fill_count, 0);
    c = parse("MR2*", conv_mode::OCONV);
    EXPECT_EQ(c.fill, '*');
    EXPECT_EQ(c.fill_count, 1);
    c = parse("MR2%5", conv_mode::OCONV);
    EXPECT_EQ(c.fill, '0');
    // Of several sign letters the last one wins, here M after C, D and E.
    c = parse("MR2CDEM$NZZ", conv_mode::OCONV);
    EXPECT_EQ(c.sign, 'M');
    EXPECT_EQ(c.currency, 1);
    EXPECT_EQ(c.nosign, 1);
    EXPECT_EQ(c.zeros, 0);
    parse(M("MR2#5]"), conv_mode::OCONV);   // a mark in the mask
    EXPECT_FALSE(last_local_);
    parse(M("R2#5]"), conv_mode::FMT);
    EXPECT_TRUE(last_local_);
    parse("MD2", conv_mode::FMT);
    EXPECT_FALSE(last_local_);
    c = parse("MD2", conv_mode::OCONV);
    EXPECT_EQ(c.just, 'R');
    parse("10#", conv_mode::FMT);
    EXPECT_TRUE(last_local_);
    parse("#10", conv_mode::FMT);
    EXPECT_TRUE(last_local_);
}

TEST_F(Conv, ParserCharacterAndGroupCodes) {
    // The middle column is the parser's mode. Modes 3 and 2 swap the two hexadecimal codes, so
    // MCDX for input gives the same number 9 as MCXD for output; mode 1 accepts the code without
    // its leading M, as in CU.
    struct { const char* code; int mode; int num; } mc[] = {
        {"MCA", 3, 1},   {"MCAN", 3, 13}, {"MCNA", 3, 13}, {"MCDX", 3, 2},  {"MCD?", 3, 2}, {"MCDX", 2, 9},
        {"MCXD", 3, 9},  {"MCXD", 2, 2},  {"MCL", 3, 3},   {"MCN", 3, 4},   {"MCP", 3, 5},  {"mcs", 3, 6},
        {"MCT", 3, 7},   {"MCU", 3, 8},   {"MC/A", 3, 10}, {"MC/N", 3, 11}, {"MC/AN", 3, 12}, {"CU", 1, 8},
        {"MCD", 3, 0},   {"MCDXX", 3, 0}, {"MC/NA", 3, 0}, {"MCAX", 3, 0},  {"MCZ", 3, 0},  {"CZ", 1, 0},
        {"MC", 3, 0},
    };
    for (auto& t : mc) {
        conv_t c = parse(t.code, t.mode);
        // An expected 0 means refused. mcnum is read only after the parser accepted the code, as
        // it may otherwise still hold the filler.
        EXPECT_EQ(last_local_ ? c.mcnum : 0, t.num) << t.code;
    }
    conv_t c = parse("G0 1", conv_mode::OCONV);
    EXPECT_TRUE(last_local_);
    EXPECT_EQ(c.kind, 2);
    EXPECT_EQ(c.skip, 0);
    EXPECT_EQ(c.delim, ' ');
    EXPECT_EQ(c.count, 1);
    c = parse("G", conv_mode::OCONV);
    EXPECT_TRUE(last_local_);
    EXPECT_EQ(c.count, 0);
    // A trailing character or a system mark as delimiter makes a group code non-local, so it goes
    // to the monitor instead of being half applied.
    parse("G1*2X", conv_mode::OCONV);
    EXPECT_FALSE(last_local_);
    parse(M("G1]2"), conv_mode::OCONV);
    EXPECT_FALSE(last_local_);
}

TEST_F(Conv, MaskedDecimalOutput) {
    // Output divides by the scale and then rounds half away from zero: 12345.6 with MR2 is
    // 123.456, shown as 123.46, and 500 with MR03 is 0.5, shown as 1. The long inputs have more
    // digits than a 64-bit integer holds. Signs that do not apply leave blanks, so 1.50CR and the
    // positive amount keep the same width.
    static const Case cases[] = {
        {"MR2", "12345", OCONV, "123.45"},      {"MR2", "5", OCONV, "0.05"},
        {"MR2", "-5", OCONV, "-0.05"},          {"MR2", "99999", OCONV, "999.99"},
        {"MR2", "123.456", OCONV, "1.23"},      {"MR2", "12345.6", OCONV, "123.46"},
        {"MR2", "", OCONV, ""},                 {"MR03", "500", OCONV, "1"},
        {"MR03", "50", OCONV, "0"},             {"MR2", "abc", OCONV, "a.bc"},
        {"MR", "12.5", OCONV, "12.5"},          {"MR2", "99999999999999999999999", OCONV, "999999999999999999999.99"},
        {"MR03", "999999999999999999999500", OCONV, "1000000000000000000000"},
        {"MR0", "-0.5", OCONV, "-1"},           {"MR1", "0.04", OCONV, "0.0"},
        {"R2", "9.999", FMT, "10.00"},          {"R2", "-9.999", FMT, "-10.00"},
        {"R2$", "9.999", FMT, "$10.00"},        {"R2", "", FMT, "0.00"},
        {"R23", "1234.5678", FMT, "12345.68"},  {"MR2,", "123456789", OCONV, "1,234,567.89"},
        {"MR0,", "-1234", OCONV, "-1,234"},     {"MR2,$", "1234567", OCONV, "$12,345.67"},
        {"MR2,$E", "-1234567", OCONV, "$<12,345.67>"}, {"MR2,", "12345", OCONV, "123.45"},
        {"MR2,", "123456", OCONV, "1,234.56"},
        {"MR2C", "-150", OCONV, "1.50CR"},      {"MR2C", "150", OCONV, "1.50  "},
        {"MR2D", "150", OCONV, "1.50DB"},       {"MR2D", "-150", OCONV, "1.50  "},
        {"MR2E", "-150", OCONV, "<1.50>"},      {"MR2E", "150", OCONV, " 1.50 "},
        {"MR2M", "-150", OCONV, "1.50-"},       {"MR2M", "150", OCONV, "1.50 "},
        {"MR2Z", "0", OCONV, ""},               {"MR2Z", "50", OCONV, ".50"},
        {"MR2Z$", "0", OCONV, ""},              {"MR2Z", "-50", OCONV, "-.50"},
        {"MR2N", "-150", OCONV, "1.50"},        {"MR2NC", "-150", OCONV, "1.50CR"},
        {"MR$", "", OCONV, ""},                 {"MR$", "5", OCONV, "$5"},
    };
    // With precision 4 for the FMT cases that take it.
    precision(4);
    // Precision 4 matters for R23: its scale becomes 3 - 4 = -1, so 1234.5678 is multiplied by 10
    // to 12345.678 and shown with two decimals as 12345.68.
    check(cases, sizeof cases / sizeof cases[0]);
}

TEST_F(Conv, FormatMasks) {
    // Justification decides which end is lost when the field is too narrow: 123.45 in three places
    // is .45 on the right and 123 on the left. Only the outermost brackets of a mask are dropped,
    // so (#2)-(#2) keeps its inner pair and turns 1234 into 12)-(34. A mask without placeholders,
    // such as X, is the result itself.
    static const Case cases[] = {
        {"MR2#10", "12345", OCONV, "    123.45"}, {"ML2#10", "12345", OCONV, "123.45    "},
        {"MR2*10", "12345", OCONV, "****123.45"}, {"MR%6", "-12", OCONV, "-00012"},
        {"MR%6", "12", OCONV, "000012"},          {"MR2#3", "12345", OCONV, ".45"},
        {"ML2#3", "12345", OCONV, "123"},         {"MR2(###-###)", "12345", OCONV, "123-.45"},
        {"MR2(#10)", "12345", OCONV, "    123.45"}, {"L#5", "", FMT, "     "},
        {"R#5", "ab", FMT, "   ab"},              {"#5", "ab", FMT, "ab   "},
        {"X", "anything", FMT, "X"},              {"MX", "1", FMT, "X"},
        {"L%4", "7", FMT, "7000"},                {"R(#2)-(#2)", "1234", FMT, "12)-(34"},
        {"R#0", "ab", FMT, ""},                   {"R*3", "abcdef", FMT, "def"},
        {"MR2#10", "", OCONV, ""},                {"R2#10", "", FMT, "      0.00"},
    };
    check(cases, sizeof cases / sizeof cases[0]);
}

TEST_F(Conv, OneTemporaryAsValueAndMask) {
    // The same TMP block as value and code is given back once, also when a format mask follows.
    const char* codes[] = {"MR2#8", "ML2*8", "MR2", "MCU", "G0M1"};
    for (const char* code : codes) {
        sdata_t* x = T(code);
        // The second call gets two separate blocks with the same text as reference, so a
        // difference can only come from the sharing.
        EXPECT_EQ(take_raw(_P_oconv_(x, x)), take_raw(_P_oconv_(T(code), T(code)))) << code;
        x = T(code);
        EXPECT_EQ(take_raw(_P_iconv_(x, x)), take_raw(_P_iconv_(T(code), T(code)))) << code;
    }
    sdata_t* x = T("R2#8");
    EXPECT_EQ(take_raw(_P_fmt_(x, x)), take_raw(_P_fmt_(T("R2#8"), T("R2#8"))));
}

// The limit is on the total width: 32768 still works, while 40000, two fields of 20000 together,
// and a count too long for an integer all give an empty result and the message.
TEST_F(Conv, MaskWiderThanTheLimitShowsB900) {
    std::string seen;
    tesk_fake::on(gate::MSG_OUTPUT, [&](const tesk_fake::call& c) {
        sdata_t* m = *tesk_fake::arg_ptr<sdata_t*>(c, 0);
        seen.assign(m->s, (size_t)m->l);
        return 0;
    });
    EXPECT_EQ(run(OCONV, "MR#40000", "5"), "");
    EXPECT_EQ(seen, "B900");
    seen.clear();
    EXPECT_EQ(run(FMT, "R#20000#20000", "5"), "");
    EXPECT_EQ(seen, "B900");
    seen.clear();
    EXPECT_EQ(run(FMT, "R#99999999999999999999999", "5"), "");
    EXPECT_EQ(seen, "B900");
    EXPECT_EQ(run(FMT, "R#32768", "5").size(), 32768u);
}

TEST_F(Conv, MaskedDecimalInput) {
    // Input drops the thousands marks, multiplies by the scale and rounds: 1,234.567 becomes
    // 123456.7 and then 123457. A letter in the whole part, as in 12A, returns the text unchanged,
    // but after the decimal point it just ends the number, so 1.2x9 gives 120.
    static const Case cases[] = {
        {"MR2", "1,234.567", ICONV, "123457"}, {"MR2", ".05", ICONV, "5"},   {"MR2", "-.006", ICONV, "-1"},
        {"MR2", "9.996", ICONV, "1000"},       {"MR2", "12A", ICONV, "12A"}, {"MR2", "+5", ICONV, "+5"},
        {"MR2", "7", ICONV, "700"},            {"MR2", "", ICONV, ""},       {"MR0", "-.5", ICONV, "-1"},
        {"MR2", "007.5", ICONV, "750"},        {"MR2", "1.2x9", ICONV, "120"}, {"MR0", "12", ICONV, "12"},
        {"MR2", "0", ICONV, "0"},              {"MR2", "99999999999999999999.995", ICONV, "10000000000000000000000"},
    };
    check(cases, sizeof cases / sizeof cases[0]);
}

TEST_F(Conv, NationalPunctuationOfTheProcess) {
    // _P_nls points at the fixture's own bytes, so these writes change this test's punctuation and
    // not a shared table.
    _P_nls[0] = 0xA3;  // currency
    _P_nls[1] = '.';   // thousands
    _P_nls[2] = ',';   // decimal
    static const Case cases[] = {
        {"MR2,", "123456789", OCONV, "1.234.567,89"}, {"MR2,$", "-1234567", OCONV, "\xA3-12.345,67"},
        {"MR2", "12345,6", OCONV, "123,46"},          {"MR2", "1.234,567", ICONV, "123457"},
        {"MR2Z", "0", OCONV, ""},                     {"MR$", "", FMT, "\xA3" "0"},
        {"MR$", "", OCONV, ""},
    };
    check(cases, sizeof cases / sizeof cases[0]);
    // The bytes are read at every use: a change takes effect at once.
    _P_nls[2] = '.';
    _P_nls[1] = ',';
    EXPECT_EQ(run(OCONV, "MR2,", "123456"), "1,234.56");
}

TEST_F(Conv, CharacterConversions) {
    // The letter and digit filters keep system marks, so ab1c]d2 loses its digits but not its
    // value mark. Byte 0xFF ends the text for MCA and MCT. It is written as a separate literal
    // because a following c or d would be read as part of the hexadecimal escape. MCDX shows -1 as
    // twelve F digits, and from 12AB it uses the leading 12.
    static const Case cases[] = {
        {"MCA", "ab1c]d2", OCONV, "abc]d"},   {"MC/A", "ab1c]d2", OCONV, "1]2"},
        {"MCAN", "a-b_c1", OCONV, "abc1"},    {"MC/AN", "a-b_c1", OCONV, "-_"},
        {"MCN", "a1^2b", OCONV, "1^2"},       {"MC/N", "a1b2", OCONV, "ab"},
        {"MCA", "123", OCONV, ""},            {"MCL", "ABC1", OCONV, "abc1"},
        {"MCU", "abc1", OCONV, "ABC1"},       {"MCU", "abc1", ICONV, "ABC1"},
        {"MCS", "hello. world! 3.5 apples", OCONV, "Hello. World! 3.5 Apples"},
        {"MCS", "pi is 3.14 today", OCONV, "Pi is 3.14 today"},
        {"MCS", "e.g. THIS", OCONV, "E.g. THIS"},
        {"MCT", "HELLO wORLD", OCONV, "Hello World"}, {"MCT", "it's", OCONV, "It's"},
        {"MCT", "o'neil", OCONV, "O'Neil"},   {"MCT", "4th street", OCONV, "4th Street"},
        {"MCDX", "255", OCONV, "FF"},         {"MCDX", "-1", OCONV, "FFFFFFFFFFFF"},
        {"MCDX", "12AB", OCONV, "C"},         {"MCDX", "FF", ICONV, "255"},
        {"MCXD", "FF", OCONV, "255"},         {"MCXD", "255", ICONV, "FF"},
        {"CU", "abc", FMT, "ABC"},            {"MCT", "ab\xFF" "cd", OCONV, "Ab"},
        {"MCA", "ab\xFF" "cd", OCONV, "ab"},
    };
    check(cases, sizeof cases / sizeof cases[0]);
    sdata_t* v = V("abc");
    EXPECT_EQ(take_raw(_P_conv_mcu_(v)), "ABC");
    EXPECT_EQ(std::string(v->s, 3), "abc");  // a VAR value is left alone
    str_free(&v);
    EXPECT_EQ(take_raw(_P_conv_mcx_(T("ff"))), "255");
}

TEST_F(Conv, PrintableWithAndWithoutThe8BitFlag) {
    unsigned char status = 0;
    unsigned char* saved = _P_pib_status3;
    // The flag byte is a local variable, so the pointer must be put back before the test returns.
    _P_pib_status3 = &status;
    EXPECT_EQ(run(OCONV, "MCP", "a\tb"), "a.b");
    EXPECT_EQ(run(OCONV, "MCP", M("a]b\xE9")), "a.b.");
    EXPECT_EQ(run(OCONV, "MCP", "ab\xFF" "cd"), "ab");
    // With bit 2 set, marks, 0xE9 and even 0xFF pass through, while a tab still becomes a dot.
    status = 2;
    EXPECT_EQ(run(OCONV, "MCP", M("a]b\xE9")), M("a]b\xE9"));
    EXPECT_EQ(run(OCONV, "MCP", "a\tb\xFF" "c"), "a.b\xFF" "c");
    _P_pib_status3 = saved;
}

TEST_F(Conv, GroupExtraction) {
    // The first number is how many groups to skip, the last how many to take: G1*2 on A*B*C skips
    // A and gives B*C. A system mark ends the search, so nothing after the '^' is returned. The
    // delimiter matches in either case even though the level is case-sensitive: x splits AXbxc
    // into A, b and c.
    static const Case cases[] = {
        {"G0*1", "A*B*C", OCONV, "A"},   {"G1*1", "A*B*C", OCONV, "B"},    {"G1*2", "A*B*C", OCONV, "B*C"},
        {"G0*3", "A*B*", OCONV, "A*B*"}, {"G0*2", "A*B*", OCONV, "A*B"},   {"G2*1", "A*B", OCONV, ""},
        {"G0*2", "A*B^C*D", OCONV, "A*B"}, {"G0 1", "ab cd", OCONV, "ab"}, {"G", "ab cd", OCONV, ""},
        {"G1x1", "AXbxc", OCONV, "b"},   {"G0*1", "", OCONV, ""},          {"G5*1", "A*B]C*D", OCONV, ""},
        {"G0*9", "A*B", ICONV, "A*B"},
    };
    check(cases, sizeof cases / sizeof cases[0]);
    // The level's casing is restored.
    EXPECT_EQ(ls()->casing, 1);
    EXPECT_EQ(take_raw(_P_field_group_(T("a*b*c*d"), 1, '*', 2)), "b*c");
    EXPECT_EQ(take_raw(_P_field_group_(T("a*b"), 5, '*', 1)), "");
    EXPECT_EQ(take_raw(_P_field_group_(T("aXbxc"), 1, 'x', 1)), "b");
    EXPECT_EQ(take_raw(_P_rjust_(T("abc"), '0', 5)), "00abc");
    // Too small a width cuts the text: right justification keeps the end, left justification the
    // beginning.
    EXPECT_EQ(take_raw(_P_rjust_(T("abc"), '0', 2)), "bc");
    EXPECT_EQ(take_raw(_P_ljust_(T("abc"), '*', 5)), "abc**");
    EXPECT_EQ(take_raw(_P_ljust_(T("abc"), '*', 2)), "ab");
}

TEST_F(Conv, EmptyCodesAndU1C) {
    EXPECT_EQ(run(OCONV, "", "abc"), "abc");
    // An empty code hands the value back in all three modes, but only output and input report
    // error 13; format stays silent.
    EXPECT_EQ(rt_errors(), std::vector<int>{13});
    tesk_fake::reset();
    EXPECT_EQ(run(ICONV, "", "abc"), "abc");
    EXPECT_EQ(rt_errors(), std::vector<int>{13});
    tesk_fake::reset();
    EXPECT_EQ(run(FMT, "", "abc"), "abc");
    EXPECT_TRUE(rt_errors().empty());
    __maxdyncnt = 42;
    // This user code is answered locally with the counter, whatever the value, with either letter
    // case and with or without the leading zero. U1D is not, and goes to the gate.
    EXPECT_EQ(run(OCONV, "u01c", "x"), "42");
    EXPECT_EQ(run(OCONV, "U1C", "x"), "42");
    EXPECT_TRUE(tesk_fake::calls_with(gate::OCONV).empty());
    run(OCONV, "U1D", "x");
    EXPECT_EQ(tesk_fake::calls_with(gate::OCONV).size(), 1u);
    // The counter is global, so it is cleared for the tests that follow.
    __maxdyncnt = 0;
}

TEST_F(Conv, CodesForTheMonitorGoThroughTheGate) {
    struct Seen {
        std::string value, code;
        int32_t room;
        void* ctx;
    };
    std::vector<Seen> seen;
    // Operand 0 is the address of the result pointer, which already holds a block with room for
    // the answer; 1 and 2 are value and code. The texts are copied here because the strings may be
    // gone once the conversion returns.
    auto handler = [&](const tesk_fake::call& c) {
        sdata_t** res = tesk_fake::arg_ptr<sdata_t*>(c, 0);
        sdata_t* v = *tesk_fake::arg_ptr<sdata_t*>(c, 1);
        sdata_t* k = *tesk_fake::arg_ptr<sdata_t*>(c, 2);
        seen.push_back({std::string(v->s, (size_t)v->l), std::string(k->s, (size_t)k->l), (*res)->b, c.ctx});
        std::memcpy((*res)->s, "OUT", 3);
        (*res)->l = 3;
        (*res)->f = sd::VAR;  // the caller makes it TMP again
        return 0;
    };
    tesk_fake::on(gate::OCONV, handler);
    tesk_fake::on(gate::ICONV, handler);
    // The format conversion sends some codes with an M put in front, so CZ arrives as MCZ and MD2
    // as MMD2, but D2/ goes unchanged. The last column is the least spare room beyond the value's
    // length: 5 + 15 = 20 bytes for an output code.
    struct { Mode m; const char* code; uint32_t gate; const char* sent; int room; } cases[] = {
        {OCONV, "D2/", gate::OCONV, "D2/", 15},   {ICONV, "D", gate::ICONV, "D", 15},
        {OCONV, "MT", gate::OCONV, "MT", 15},     {OCONV, "MX", gate::OCONV, "MX", 15},
        {OCONV, "T", gate::OCONV, "T", 15},       {OCONV, "R2", gate::OCONV, "R2", 15},
        {OCONV, "MCD", gate::OCONV, "MCD", 15},   {OCONV, "MC/NA", gate::OCONV, "MC/NA", 15},
        {OCONV, "G1*2X", gate::OCONV, "G1*2X", 15}, {FMT, "D2/", gate::OCONV, "D2/", 20},
        {FMT, "MD2", gate::OCONV, "MMD2", 15},    {FMT, "CZ", gate::OCONV, "MCZ", 15},
        {ICONV, "MCZ", gate::ICONV, "MCZ", 15},
    };
    for (auto& c : cases) {
        // The reset limits the record to one case, and the handlers are installed again after it.
        tesk_fake::reset();
        tesk_fake::on(gate::OCONV, handler);
        tesk_fake::on(gate::ICONV, handler);
        seen.clear();
        EXPECT_EQ(run(c.m, c.code, "12345"), "OUT") << c.code;
        auto calls = tesk_fake::calls_with(c.gate);
        // Stops the test here if no call was recorded, since the next line indexes the first one.
        ASSERT_EQ(calls.size(), 1u) << c.code;
        EXPECT_EQ(calls[0].ctx, kLevelGate);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].value, "12345");
        EXPECT_EQ(seen[0].code, c.sent) << c.code;
        EXPECT_GE(seen[0].room, 5 + c.room);
    }
}

TEST_F(Conv, ItemConversionDateAndTime) {
    sdata_t* stored = _cs_("RESULT");
    std::vector<std::string> args;
    tesk_fake::on(gate::ITEM_CONV, [&](const tesk_fake::call& c) {
        // Unlike the plain conversions, the item conversion passes an empty result pointer, and
        // the monitor supplies the whole string.
        EXPECT_EQ(*tesk_fake::arg_ptr<sdata_t*>(c, 0), nullptr);
        for (int i = 1; i <= 3; ++i) {
            sdata_t* s = *tesk_fake::arg_ptr<sdata_t*>(c, i);
            args.emplace_back(s->s, (size_t)s->l);
        }
        *tesk_fake::arg_ptr<sdata_t*>(c, 0) = stored;
        return 0;
    });
    EXPECT_EQ(take_raw(_P_item_conv_(T("a"), T("b"), T("c"))), "RESULT");
    // The second and third arguments change places on their way to the gate: a, b, c arrives as a,
    // c, b.
    EXPECT_EQ(args, (std::vector<std::string>{"a", "c", "b"}));
    // Date and time come back as the gate call's own return value, while the combined text further
    // down is stored through operand 0.
    tesk_fake::on(gate::DATE, [](const tesk_fake::call&) { return 20000; });
    tesk_fake::on(gate::TIME, [](const tesk_fake::call&) { return 3600; });
    EXPECT_EQ(_P_date_(), 20000);
    EXPECT_EQ(_P_time_(), 3600);
    sdata_t* td = _cs_("12:00:00 01 JAN 2026");
    tesk_fake::on(gate::TIMEDATE, [&](const tesk_fake::call& c) {
        *tesk_fake::arg_ptr<sdata_t*>(c, 0) = td;
        return 0;
    });
    EXPECT_EQ(take_raw(_P_timedate_()), "12:00:00 01 JAN 2026");
}

TEST_F(Conv, LocalTimeOutput) {
    EXPECT_EQ(take_raw(_P_conv_otime_(T("3661"), T("MTS"))), "01:01:01");
    EXPECT_EQ(take_raw(_P_conv_otime_(T("3661"), T("MT"))), "01:01");
    // 46800 seconds are 13 hours, shown as 01 with PM; 60 seconds fall in the hour after midnight,
    // which the 12-hour form calls 12. A negative time keeps its sign in front of the hours.
    EXPECT_EQ(take_raw(_P_conv_otime_(T("46800"), T("MTHS"))), "01:00:00PM");
    EXPECT_EQ(take_raw(_P_conv_otime_(T("60"), T("MTH"))), "12:01AM");
    EXPECT_EQ(take_raw(_P_conv_otime_(T("-60"), T("MT"))), "-00:01");
}
