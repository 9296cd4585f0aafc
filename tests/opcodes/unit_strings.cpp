// String handlers run as assembled programs: concatenation of two to seven operands, the in-place
// append, the PRINT-comma zone join, substrings and the string-building functions, with their
// edges and the length limit.
#include <gtest/gtest.h>
#include "prog_table.h"
#include "runtime/strings.h"
#include "runtime/value.h"

namespace {

// Concatenation, multi-operand joins and the zone join.
const prog_table::prog kJoin[] = {
    {"cat of two locals, a result that is also a source", ".str \"AB\"\n.str \"CD\"\n",
     " let_ds_1426 d1 s0\n let_ds_1426 d2 s1\n cat_58 d0 d1 d2\n cat_58 d1 d1 d2\n",
     "d0 f=0x404 str \"ABCD\"\nd1 f=0x404 str \"ABCD\"\n", {}},
    {"cat with constants and temporaries", ".str \"AB\"\n.str \"\"\n",
     " let_ds_1426 d1 s0\n cat_1118 d0 s0 d1\n cat_1119 d2 d1 s1\n cat_1120 z0 s1 s1\n let_ds_2076 d3 z0\n"
     " cat_1121 z1 d1 s0\n cat_1121 d4 z1 z1\n",
     "d0 f=0x404 str \"ABAB\"\nd1 f=0x404 str \"AB\"\nd2 f=0x404 str \"AB\"\nd3 f=0x404 str \"\"\n"
     "d4 f=0x404 str \"ABABABAB\"\n", {}},
    {"two-operand multicat slots", ".str \"x\"\n.str \"y\"\n",
     " let_ds_1426 d1 s0\n let_ds_1426 d2 s1\n multicat_02_674 d0 d1 d2\n multicat_02_1011 d3 s1 d1\n"
     " multicat_02_1012 d4 d2 s0\n multicat_02_1013 z0 s0 d2\n let_ds_2076 d5 z0\n multicat_02_1014 d6 s1 s1\n",
     "d0 f=0x404 str \"xy\"\nd3 f=0x404 str \"yx\"\nd4 f=0x404 str \"yx\"\nd5 f=0x404 str \"xy\"\n"
     "d6 f=0x404 str \"yy\"\n", {}},
    {"three to seven operands, numbers joined by their text and cached", ".str \"a\"\n",
     " let_ds_1426 d1 s0\n let_di_2074 d2 #12\n multicat_03_675 d0 d1 d2 d1\n"
     " multicat_04_676 d3 d1 d1 d1 d2\n multicat_05_677 d4 d2 d1 d1 d1 d1\n"
     " multicat_06_678 d5 d1 d1 d1 d1 d1 d1\n multicat_07_679 d6 d2 d1 d2 d1 d2 d1 d2\n",
     "d0 f=0x404 str \"a12a\"\nd2 f=0x105 int 12 str \"12\"\nd3 f=0x404 str \"aaa12\"\nd4 f=0x404 str \"12aaaa\"\n"
     "d5 f=0x404 str \"aaaaaa\"\nd6 f=0x404 str \"12a12a12a12\"\n", {}},
    {"three to seven any-string operands", ".str \"p\"\n.str \"q\"\n",
     " let_ds_1426 d1 s1\n multicat_03_1018 d0 s0 d1 s0\n multicat_04_1019 z0 s0 s0 s0 d1\n let_ds_2076 d2 z0\n"
     " multicat_05_1020 d3 s0 s1 s0 s1 s0\n multicat_06_1021 d4 s0 s0 s0 s0 s0 s1\n"
     " multicat_07_1022 d5 s1 s1 s1 s1 s1 s1 s0\n",
     "d0 f=0x404 str \"pqp\"\nd2 f=0x404 str \"pppq\"\nd3 f=0x404 str \"pqpqp\"\nd4 f=0x404 str \"pppppq\"\n"
     "d5 f=0x404 str \"qqqqqqp\"\n", {}},
    {"zone join pads from the left value's first byte", ".str \"\"\n.str \"A\"\n.str \"12345678901234567\"\n"
     ".str \"123456789012345678\"\n.str \"1234567890123456789\"\n.str \"|\"\n",
     " tab_1153 d0 s0 d7\n let_ds_1426 d7 s5\n let_ds_1426 d6 s1\n tab_79 d1 d6 d7\n tab_1154 d2 d6 s5\n"
     " tab_1155 z0 s2 s5\n let_ds_2076 d3 z0\n tab_1156 d4 s3 s5\n tab_1156 d5 s4 s5\n",
     "d1 f=0x404 str \"A                 |\"\nd2 f=0x404 str \"A                 |\"\n"
     "d3 f=0x404 str \"12345678901234567 |\"\nd4 f=0x404 str \"123456789012345678                  |\"\n"
     "d5 f=0x404 str \"1234567890123456789                 |\"\n", {10}},
};

// X = X : s in place.
const prog_table::prog kAppend[] = {
    {"append to an integer drops its number", ".str \"A\"\n",
     " let_di_2074 d0 #12\n let_cat_2112 d0 s0\n", "d0 f=0x404 str \"12A\"\n", {}},
    {"append of the variable's own block", ".str \"xy\"\n",
     " let_ds_1426 d0 s0\n let_cat_1017 d0 d0\n let_cat_1017 d0 d0\n",
     "d0 f=0x404 str \"xyxyxyxy\"\n", {}},
    {"append from a temporary and through a reference", ".str \"ab\"\n.str \"c\"\n",
     " let_ds_1426 d0 s0\n cat_1120 z0 s1 s1\n let_cat_1015 d0 z0\n let_cat_1016 d0 s1\n",
     "d0 f=0x404 str \"abccc\"\n", {}},
    {"append to an unassigned variable", ".str \"q\"\n", " let_cat_2112 d0 s0\n",
     "d0 f=0x404 str \"0q\"\n", {10}},
};

// Substrings and string building.
const prog_table::prog kBuild[] = {
    {"substrings of ABCDE by immediates", ".str \"ABCDE\"\n",
     " let_ds_1426 d7 s0\n substr_71 d0 d7 #0 #2\n substr_71 d1 d7 #-5 #2\n substr_1134 z0 d7 #4 #10\n"
     " let_ds_2076 d2 z0\n substr_1137 d3 s0 #6 #1\n substr_1137 d4 s0 #2 #0\n substr_1137 d5 s0 #2 #-1\n",
     "d0 f=0x404 str \"AB\"\nd1 f=0x404 str \"AB\"\nd2 f=0x404 str \"DE\"\nd3 f=0x404 str \"\"\n"
     "d4 f=0x404 str \"\"\nd5 f=0x404 str \"\"\n", {}},
    {"substrings with counted starts and a whole length", ".str \"ABCDE\"\n.int 1\n.real 2147483648\n.int 3\n",
     " let_ds_1426 d7 s0\n let_di_2074 d6 #2\n substr_1135 d0 d7 d6 #2\n substr_1136 z0 d7 d6 #9\n"
     " let_ds_2076 d1 z0\n let_dr_1421 d5 r0\n substr_1138 d2 s0 i0 d5\n substr_1138 d3 d7 d6 i1\n"
     " substr_1138 d7 d7 d6 i1\n",
     "d0 f=0x404 str \"BC\"\nd1 f=0x404 str \"BCDE\"\nd2 f=0x404 str \"ABCDE\"\nd3 f=0x404 str \"BCD\"\n"
     "d7 f=0x404 str \"BCD\"\n", {}},
    {"a double start is used truncated and stays an integer", ".str \"ABCDE\"\n.real 2.7\n",
     " let_dr_1421 d6 r0\n let_ds_1426 d5 s0\n substr_1135 d0 d5 d6 #1\n", "d0 f=0x404 str \"B\"\nd6 f=0x101 int 2\n", {}},
    {"right-hand substrings", ".str \"ABCDE\"\n.int 3\n.int 9\n.int 0\n.int -1\n",
     " rsubstr_367 d0 s0 i0\n rsubstr_367 d1 s0 i1\n rsubstr_367 d2 s0 i2\n rsubstr_367 d3 s0 i3\n",
     "d0 f=0x404 str \"CDE\"\nd1 f=0x404 str \"ABCDE\"\nd2 f=0x404 str \"\"\nd3 f=0x404 str \"\"\n", {}},
    {"SPACE", ".int 2\n.int -3\n",
     " space_83 d0 #3\n space_1158 d1 #0\n space_1159 d2 i0\n space_1160 d3 i1\n",
     "d0 f=0x404 str \"   \"\nd1 f=0x404 str \"\"\nd2 f=0x404 str \"  \"\nd3 f=0x404 str \"\"\n", {}},
    {"CHAR wraps modulo 256 and 255 is empty", ".int 256\n",
     " char_99 z0 #65\n let_ds_2076 d0 z0\n char_1182 d1 #321\n char_1182 d2 #-1\n let_di_2074 d7 #255\n"
     " char_1183 z1 d7\n let_ds_2076 d3 z1\n char_1184 d4 d7\n char_1185 d5 i0\n char_1182 d6 #-256\n",
     "d0 f=0x404 str \"A\"\nd1 f=0x404 str \"A\"\nd2 f=0x404 str \"\"\nd3 f=0x404 str \"\"\n"
     "d4 f=0x404 str \"\"\nd5 f=0x404 str \"\\x00\"\nd6 f=0x404 str \"\\x00\"\n", {}},
    {"SEQ", ".str \"\"\n.str \"\xFE" "A\"\n.str \"a\"\n",
     " seq_107 d0 s0\n let_ds_1426 d7 s1\n seq_1200 d1 d7\n cat_1120 z0 s2 s0\n seq_1201 d2 z0\n"
     " seq_1202 x0 s2\n let_di_1414 d3 x0\n seq_1203 x1 d7\n let_di_1414 d4 x1\n cat_1120 z1 s1 s2\n"
     " seq_1204 x2 z1\n let_di_1414 d5 x2\n seq_1205 d6 s2\n",
     "d0 f=0x101 int 255\nd1 f=0x101 int 254\nd2 f=0x101 int 97\nd3 f=0x101 int 97\nd4 f=0x101 int 254\n"
     "d5 f=0x101 int 254\nd6 f=0x101 int 97\n", {}},
    {"LEN, a number's text cached beside it", ".str \"\"\n.str \"abcd\"\n",
     " len_108 d0 s0\n let_di_2074 d7 #123\n len_1206 d1 d7\n len_1207 x0 s1\n let_di_1414 d2 x0\n"
     " len_1208 x1 d7\n let_di_1414 d3 x1\n cat_1120 z0 s1 s1\n len_1209 d4 z0\n",
     "d0 f=0x101 int 0\nd1 f=0x101 int 3\nd2 f=0x101 int 4\nd3 f=0x101 int 3\nd4 f=0x101 int 8\n"
     "d7 f=0x105 int 123 str \"123\"\n", {}},
    {"TRIM", ".str \"   \"\n.str \"  a  b\tc  \"\n",
     " trim_97 d0 s0\n trim_1179 d1 s1\n cat_1120 z0 s1 s1\n trim_1180 d2 z0\n",
     "d0 f=0x404 str \"\"\nd1 f=0x404 str \"a b\\x09c\"\nd2 f=0x404 str \"a b\\x09c a b\\x09c\"\n", {}},
    {"ETRIM by type", ".str \"--a--b--\"\n.str \"-\"\n.str \"T\"\n.str \"\"\n.str \"A\"\n.str \"B\"\n.str \"L\"\n"
     ".str \"---\"\n.str \"R\"\n",
     " etrim_306 d0 s0 s1 s2\n etrim_306 d1 s0 s1 s3\n etrim_306 d2 s0 s1 s4\n etrim_306 d3 s0 s1 s5\n"
     " etrim_306 d4 s0 s1 s6\n etrim_306 d5 s7 s1 s5\n etrim_306 d6 s7 s1 s8\n",
     "d0 f=0x404 str \"--a--b\"\nd1 f=0x404 str \"-a-b-\"\nd2 f=0x404 str \"ab\"\nd3 f=0x404 str \"a--b\"\n"
     "d4 f=0x404 str \"a--b--\"\nd5 f=0x404 str \"\"\nd6 f=0x404 str \"-\"\n", {}},
    {"FOLD", ".str \"THE QUICK BROWN\"\n.str \"10\"\n.str \"\"\n.str \"AB  CD\"\n.str \"3\"\n"
     ".str \"abcdefghijabcdefghijabcdefghij\"\n.str \"*\"\n",
     " fold_214 d0 s0 s1 s2\n fold_214 d1 s3 s4 s2\n fold_214 d2 s5 s1 s6\n fold_214 d3 s5 s2 s2\n",
     "d0 f=0x404 str \"THE QUICK\\xFDBROWN\"\nd1 f=0x404 str \"AB \\xFDCD\"\n"
     "d2 f=0x404 str \"abcdefghij*abcdefghij*abcdefghij\"\n"
     "d3 f=0x404 str \"abcdefghijabcdefghijabcde\\xFDfghij\"\n", {}},
    {"SCAN stops at a listed byte or a mark", ".str \"abc\"\n.str \"c\xFD" "b\"\n.str \"\"\n.str \"ab\xFD" "c\"\n",
     " scan_305 d0 s0 s1\n scan_305 d1 s2 s1\n scan_305 d2 s3 s2\n scan_305 x0 s0 s2\n let_di_1414 d3 x0\n",
     "d0 f=0x101 int 2\nd1 f=0x101 int 0\nd2 f=0x101 int 3\nd3 f=0x101 int 0\n", {}},
    {"an integer result into temporary 15 clears its status", ".str \"ab\"\n",
     " len_1207 x15 s0\n len_1207 x16 s0\n let_di_1414 d0 x15\n let_di_1414 d1 x16\n",
     "d0 f=0x101 int 2\nd1 f=0x101 int 2\n", {}},
};

}  // namespace

// The zone join pads the left text to the next multiple of 18, and a text that already ends on a
// zone gets a whole further zone: 17 characters take 1 space, 18 take 18 and 19 take 17. A number
// joined as text keeps its integer and gains the text beside it, so d2 goes from flags 0x101 to
// 0x105 with 12 and "12". The d1 = d1 : d2 case requires the source to be read before the target
// is replaced. The 10 in the last row belongs to the unassigned d7.
TEST(StringPrograms, Joins) { prog_table::check(kJoin, std::size(kJoin)); }
// Appending a variable to itself doubles it each time, "xy" to "xyxy" to "xyxyxyxy", so the source
// length and bytes must survive any change to the target block. In contrast to a join, which only
// caches the text of a number, an append turns the target into a plain string: 12 becomes "12A"
// with flags 0x404. An unassigned target counts as 0, giving "0q" along with code 10.
TEST(StringPrograms, AppendInPlace) { prog_table::check(kAppend, std::size(kAppend)); }
// Substring starts below 1 count as 1 without shortening the length, so start -5 length 2 gives
// "AB"; lengths past the end are cut, and 2147483648, one more than a signed 32-bit integer holds,
// still means the whole string. A start of 2.7 is used as 2 and its variable is left as integer 2.
// CHAR of 321 is 321 - 256 = 65, "A", while -1 wraps to 255 and gives the empty string, matching
// SEQ of an empty string, 255. FOLD drops the space it breaks at, and an empty width folds at 25.
TEST(StringPrograms, SubstringsAndBuilding) { prog_table::check(kBuild, std::size(kBuild)); }
// A repeated string beyond the block limit ends the program with 907 instead of a wrapped size.
TEST(StringPrograms, RepeatBeyondTheLimitIs907) {
    // The product is 4 * 1073741824 = 4294967296, exactly 2 to the power 32, which wraps to 0 in
    // 32 bits. A size computed that way would look tiny and pass a limit test, so the limit has to
    // be tested without wrapping.
    run_result r = run_src(prog_table::source({"STR", ".str \"ABCD\"\n.int 1073741824\n", " str_1225 d0 s0 i0\n", "", {}}));
    EXPECT_FALSE(r.hook);
    EXPECT_TRUE(r.ended);
    // This has to stop the test when the list is empty, since the next check reads its first
    // element.
    ASSERT_FALSE(r.errors.empty());
    EXPECT_EQ(r.errors[0], 907);
}

// The zone join and the in-place append test the summed length before copying (headers only).
TEST(StringPrograms, ZoneJoinAndAppendBeyondTheLimitAre907) {
    // Both blocks have room for just 8 bytes. Only their headers will claim more, so the limit
    // test must fire before a single byte is copied.
    sdata_t* a = str_alloc(8, sd::VAR);
    sdata_t* b = str_alloc(8, sd::VAR);
    // Each length fits a signed 32-bit integer by itself, but 0x7ffffff0 + 0x10 = 0x80000000 is
    // one past the largest. The zone join adds padding on top, which takes the sum further over.
    a->l = 0x7ffffff0;
    b->l = 0x10;
    // The statement runs in a child process, so its exit leaves this process and both blocks as
    // they were for the next check. An exit status keeps only its low 8 bits, hence the mask: 907
    // & 0xff is 139. The empty pattern accepts whatever is written to the error stream.
    EXPECT_EXIT({ _P_tab_(a, b); }, ::testing::ExitedWithCode(907 & 0xff), "");
    descr_t d{};
    // The descriptor is set up by hand as a string so that the append works on the oversized block
    // itself. It only borrows the block: the release below goes through a, and releasing through
    // d.p as well would free it twice.
    d.f = df::V_STR;
    d.p = a;
    EXPECT_EXIT({ _P_let_cat(&d, b); }, ::testing::ExitedWithCode(907 & 0xff), "");
    // The false lengths are taken back before the release, so that nothing there can act on bytes
    // the blocks never had.
    a->l = b->l = 0;
    str_free(&a);
    str_free(&b);
}

// A block with room takes the appended text without moving.
TEST(StringPrograms, AppendKeepsABlockWithRoom) {
    descr_t d{};
    // The descriptor starts zeroed, so this assignment gives it its first block, holding 26
    // characters.
    _lets(&d, _cs_("abcdefghijklmnopqrstuvwxyz"));
    sdata_t* before = d.p;
    // This is the precondition of the test: the append needs one spare byte. In a full block a
    // move would be legitimate, and comparing the pointers would prove nothing.
    ASSERT_GT(before->b, before->l);
    _P_let_cat(&d, _cs_("!"));
    // The same address shows that the text was extended in place; the content check that follows
    // shows that the old 26 characters are intact and the length has grown to 27.
    EXPECT_EQ(d.p, before);
    // The string is built from the stored length, so the comparison does not depend on a
    // terminating zero and also catches a length that was not updated.
    EXPECT_EQ(std::string(d.p->s, (size_t)d.p->l), "abcdefghijklmnopqrstuvwxyz!");
    str_free(&d.p);
}
