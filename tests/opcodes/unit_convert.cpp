// Formatting and conversion handlers run as assembled programs: FMT, ICONV, OCONV, the item
// conversion, STR, ASCII and EBCDIC, SOUNDEX and the quote extractions.
#include <gtest/gtest.h>
#include "prog_table.h"

namespace {

// Each row holds a name, the constants, the program text, the expected dump lines and the expected
// error numbers. s0, i0 and r0 count constants of their own kind from 0. Results in z temporaries
// are copied to a d variable, where the dump can show them. Error 13 for an empty code does not
// end the program: both conversions report it and pass "abc" through. The 32767-character repeat
// is checked by its length in d4. In SOUNDEX, Pfister gives P123 because the f after P is still
// coded, while Lloyd drops its second l and gives L300.
const prog_table::prog kConvert[] = {
    {"FMT with an empty mask and a local mask", ".str \"12.5\"\n.str \"\"\n.str \"R2\"\n",
     " format_74 z0 s0 s1\n let_ds_2076 d0 z0\n let_ds_1426 d7 s0\n format_1141 z1 d7 s2\n let_ds_2076 d1 z1\n"
     " format_1142 d2 d7 s1\n format_1143 d3 d7 s2\n format_1144 d4 s0 s1\n",
     "d0 f=0x404 str \"12.5\"\nd1 f=0x404 str \"12.50\"\nd2 f=0x404 str \"12.5\"\nd3 f=0x404 str \"12.50\"\n"
     "d4 f=0x404 str \"12.5\"\n", {}},
    {"ICONV and OCONV with an empty code give the value after error 13",
     ".str \"abc\"\n.str \"\"\n.str \"MCU\"\n",
     " iconv_110 z0 s0 s1\n let_ds_2076 d0 z0\n oconv_111 z1 s0 s1\n let_ds_2076 d1 z1\n",
     "d0 f=0x404 str \"abc\"\nd1 f=0x404 str \"abc\"\n", {13, 13}},
    {"ICONV and OCONV forms", ".str \"abc\"\n.str \"MCU\"\n.str \"MCL\"\n",
     " let_ds_1426 d7 s0\n iconv_1210 z0 d7 s1\n let_ds_2076 d0 z0\n iconv_1211 d1 d7 s1\n"
     " iconv_1212 d2 d1 s2\n iconv_1213 d3 d7 s1\n oconv_1214 z1 d7 s1\n let_ds_2076 d4 z1\n"
     " oconv_1215 d5 d4 s2\n oconv_1216 d6 d7 s1\n oconv_1217 d7 d7 s1\n",
     "d0 f=0x404 str \"ABC\"\nd1 f=0x404 str \"ABC\"\nd2 f=0x404 str \"abc\"\nd3 f=0x404 str \"ABC\"\n"
     "d4 f=0x404 str \"ABC\"\nd5 f=0x404 str \"abc\"\nd6 f=0x404 str \"ABC\"\nd7 f=0x404 str \"ABC\"\n", {}},
    {"item conversion with nothing stored gives the empty string", ".str \"a\"\n.str \"b\"\n.str \"c\"\n",
     " item_conv_193 d0 s0 s1 s2\n", "d0 f=0x404 str \"\"\n", {}},
    {"STR repeats", ".str \"AB\"\n.str \"\"\n.str \"z\"\n.int 3\n",
     " let_di_2074 d7 #3\n str_115 z0 s0 d7\n let_ds_2076 d0 z0\n str_1218 d1 s2 d7\n let_ds_1426 d6 s0\n"
     " let_di_2074 d5 #0\n str_1219 z1 d6 d5\n let_ds_2076 d2 z1\n str_1220 d3 d6 d7\n str_1221 z2 d6 #-2\n"
     " let_ds_2076 d4 z2\n str_1222 d5 d6 #1\n str_1223 z3 s1 #5\n let_ds_2076 d7 z3\n",
     "d0 f=0x404 str \"ABABAB\"\nd1 f=0x404 str \"zzz\"\nd2 f=0x404 str \"\"\nd3 f=0x404 str \"ABABAB\"\n"
     "d4 f=0x404 str \"\"\nd5 f=0x404 str \"AB\"\nd7 f=0x404 str \"\"\n", {}},
    {"STR by immediates and any kind", ".str \"z\"\n.int 4\n",
     " str_1224 d0 s0 #4\n str_1225 d1 s0 i0\n str_1224 d2 s0 #-1\n str_1224 d3 s0 #32767\n len_1206 d4 d3\n",
     "d0 f=0x404 str \"zzzz\"\nd1 f=0x404 str \"zzzz\"\nd2 f=0x404 str \"\"\nd4 f=0x101 int 32767\n", {}},
    {"ASCII and EBCDIC", ".str \"A[\"\n.str \"\xC1\x80\"\n",
     " ebcdic_114 d0 s0\n ascii_113 d1 s1\n ebcdic_114 z0 s0\n ascii_113 d2 z0\n",
     "d0 f=0x404 str \"\\xC1\\x80\"\nd1 f=0x404 str \"A[\"\nd2 f=0x404 str \"A[\"\n", {}},
    {"SOUNDEX of type 0", ".str \"Robert\"\n.str \"Pfister\"\n.str \"Lloyd\"\n.str \"\"\n.str \"9lives\"\n.int 0\n",
     " soundex_189 d0 s0 i0\n soundex_189 d1 s1 i0\n soundex_189 d2 s2 i0\n soundex_189 d3 s3 i0\n"
     " soundex_189 d4 s4 i0\n",
     "d0 f=0x404 str \"R163\"\nd1 f=0x404 str \"P123\"\nd2 f=0x404 str \"L300\"\nd3 f=0x404 str \"\"\n"
     "d4 f=0x404 str \"9412\"\n", {}},
    {"SQUOTE and DQUOTE", ".str \"say 'hi' now\"\n.str \"it's\"\n.str \"no quotes\"\n.str \"a\\\"\\\"b\"\n",
     " squote_307 d0 s0\n squote_307 d1 s1\n dquote_311 d2 s2\n cat_1120 z0 s0 s0\n squote_307 d3 z0\n dquote_311 d4 s3\n",
     "d0 f=0x404 str \"hi\"\nd1 f=0x404 str \"\"\nd2 f=0x404 str \"\"\nd3 f=0x404 str \"hi\"\nd4 f=0x404 str \"\"\n", {}},
};

}  // namespace

TEST(ConvertPrograms, Conversions) { prog_table::check(kConvert, std::size(kConvert)); }

// ASCII(EBCDIC(s)) is s for every byte.
TEST(ConvertPrograms, TranslationRoundTrip) {
    // Holds 252 of the 256 byte values, each once and in rising order.
    std::string all;
    // Zero is left out because the text travels through c_str(), which would end there. A quote, a
    // backslash or a newline would end or change the quoted .str line, so those three are skipped
    // as well.
    for (int b = 1; b < 256; ++b)
        if (b != '"' && b != '\\' && b != '\n') all += (char)b;
    // This string has to outlive both runs, since each row keeps only the pointer from c_str().
    std::string consts = ".str \"" + all + "\"\n";
    run_result r = run_src(prog_table::source({"round trip", consts.c_str(), " ebcdic_114 z0 s0\n ascii_113 d0 z0\n", "", {}}));
    ASSERT_TRUE(r.hook);
    // A plain copy of the same constant supplies the expected dump, so the test needs no
    // hand-written escapes for bytes above 127. Both programs must leave their result in d0 and
    // set no other variable, or the dumps would differ.
    run_result same = run_src(prog_table::source({"copy", consts.c_str(), " let_ds_1426 d0 s0\n", "", {}}));
    EXPECT_EQ(r.dump, same.dump);
}
