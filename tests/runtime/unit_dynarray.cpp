// Dynamic-array access: examples and edge cases, the extraction hint, and a property test against a
// split-edit-join reference.
#include <climits>
#include <cstring>
#include <random>
#include "rt_fixture.h"
#include "runtime/dynarray.h"
#include "runtime/strings.h"

// Tests the dynamic-array routines in two ways: fixed examples for edge cases, and random runs
// compared with a slow model in namespace ref that splits a string at its marks, edits the list
// and joins it again. The short helpers wrap a runtime call so that an example reads as plain
// text. Several tests also read or set the hint word r of a string, which remembers where an
// attribute starts, because an edit that leaves a wrong hint shows up only in a later extraction.
// Blocks flagged VAR stay alive across calls, so their hints carry over from one call to the next.
class DynArray : public RtTest {};

static std::string X(const char* a, int att, int val, int sub) { return take(_P_extract_(S(a), att, val, sub)); }
static std::string REP(const char* a, int att, int val, int sub, const char* n) {
    return take(_P_replace_(S(a), att, val, sub, S(n)));
}
static std::string INS(const char* a, int att, int val, int sub, const char* n) {
    return take(_P_insert_(S(a), att, val, sub, S(n)));
}
static std::string DEL(const char* a, int att, int val, int sub) { return take(_P_delete_(S(a), att, val, sub)); }

TEST_F(DynArray, ExtractEdges) {
    EXPECT_EQ("", X("a^b^c", 0, 0, 0));
    EXPECT_EQ("", X("a^b^c", -1, 0, 0));
    EXPECT_EQ("", X("", 1, 1, 1));
    // Value 0 means the whole attribute, so the subvalue position 5 is not looked at.
    EXPECT_EQ("a", X("a^b^c", 1, 0, 5));
    EXPECT_EQ("b", X("a^b]c\\d^e", 2, 1, 0));
    EXPECT_EQ("c", X("a^b]c\\d^e", 2, 2, 1));
    EXPECT_EQ("d", X("a^b]c\\d^e", 2, 2, 2));
    EXPECT_EQ("c\\d", X("a^b]c\\d^e", 2, 2, 0));
    EXPECT_EQ("", X("a^b]c", 2, -1, 0));
    EXPECT_EQ("", X("a^b]c", 2, 1, -1));
    EXPECT_EQ("", X("a^b]c", 2, 3, 0));
    EXPECT_EQ("", X("a^b", 3, 0, 0));
    // Marks at both ends make three attributes: an empty one, a, and another empty one.
    EXPECT_EQ("", X("^a^", 1, 0, 0));
    EXPECT_EQ("", X("^a^", 3, 0, 0));
    EXPECT_EQ("a", X("^a^", 2, 0, 0));
    // text after an inner segment mark cannot be addressed
    sdata_t* s = S("a^b");
    // Overwrites the attribute mark between a and b, so the string is still three bytes long but
    // has FF in the middle.
    s->s[1] = (char)0xFF;
    EXPECT_EQ("", take(_P_extract_att_(s, 2)));
    // a text mark is data
    EXPECT_EQ("x\xFBy", X("x\xFBy^z", 1, 0, 0));
}

TEST_F(DynArray, ExtractionHint) {
    sdata_t* a = SV("a^b^c");
    EXPECT_EQ("b", take(_P_extract_att_(a, 2)));
    // The hint holds the attribute number from bit 19 up and the byte offset of its first
    // character below that. In a^b^c attribute 2 starts at offset 2 and attribute 3 at offset 4.
    EXPECT_EQ((2u << 19) | 2u, (uint32_t)a->r);
    EXPECT_EQ("c", take(_P_extract_att_(a, 3)));
    EXPECT_EQ((3u << 19) | 4u, (uint32_t)a->r);
    // Asks for an attribute before the hinted one, so a scan that could only go on from the hint
    // at attribute 3 would miss it.
    EXPECT_EQ("a", take(_P_extract_att_(a, 1)));
    str_free(&a);
    // backwards from a hint: attribute 4 hinted, attribute 3 is nearer to it than to the start
    sdata_t* five = SV("aa^bb^cc^dd^ee");
    // Hints are set by hand to fix where the scan starts. Each attribute here takes three bytes
    // with its mark, so attribute 4 starts at 9 and attribute 3 at 6.
    five->r = (int32_t)((4u << 19) | 9u);
    EXPECT_EQ("cc", take(_P_extract_att_(five, 3)));
    EXPECT_EQ((3u << 19) | 6u, (uint32_t)five->r);
    five->r = (int32_t)((4u << 19) | 9u);
    EXPECT_EQ("bb", take(_P_extract_att_(five, 2)));  // equal distances go forward
    five->r = (int32_t)((4u << 19) | 9u);
    EXPECT_EQ("", take(_P_extract_att_(S("^^^x"), 2)));
    str_free(&five);
    // empty attributes around the backward scan
    sdata_t* e = SV("a^^^d^e");
    // The marks stand at offsets 1, 2, 3 and 5, so attribute 5 starts at 6 and the empty attribute
    // 3 at 3. A backward scan that miscounts adjacent marks would return the wrong neighbour.
    e->r = (int32_t)((5u << 19) | 6u);
    EXPECT_EQ("", take(_P_extract_att_(e, 3)));
    e->r = (int32_t)((5u << 19) | 6u);
    EXPECT_EQ("d", take(_P_extract_att_(e, 4)));
    str_free(&e);
    // STATIC strings keep no hint
    EXPECT_EQ("0", take(_P_extract_att_(_str_zero, 1)));
    EXPECT_EQ(0, _str_zero->r);
}

TEST_F(DynArray, Replace) {
    // Positions past the end are padded with marks: attribute 3 of an empty array gives two marks
    // and x. Position -1 appends, and a trailing empty attribute is kept, so a^ becomes a^^x.
    // Attribute 0 puts the text in front. Replacing with an empty text keeps the marks, unlike a
    // delete.
    struct { const char* a; int att, val, sub; const char* n; const char* want; } t[] = {
        {"", 3, 0, 0, "x", "^^x"},       {"a", -1, 0, 0, "x", "a^x"},     {"", -1, 0, 0, "x", "x"},
        {"a^", -1, 0, 0, "x", "a^^x"},   {"a]b", 1, -1, 0, "x", "a]b]x"}, {"a", 0, 0, 0, "x", "x^a"},
        {"a", 1, 3, 2, "x", "a]]\\x"},   {"a^b^c", 2, 0, 0, "x", "a^x^c"}, {"a^b]c^d", 2, 2, 0, "", "a^b]^d"},
        {"a]b", 1, 1, -1, "x", "a\\x]b"}, {"", 0, 0, 0, "x", "x"},          {"a", -1, 3, 2, "x", "a^]]\\x"},
        {"a^b", 1, 0, 0, "", "^b"},       {"a^b", 5, 0, 0, "", "a^b^^^"},
    };
    for (auto& c : t) EXPECT_EQ(c.want, REP(c.a, c.att, c.val, c.sub, c.n)) << c.a << " " << c.att << c.val << c.sub;
}

TEST_F(DynArray, InsertDelete) {
    EXPECT_EQ("a^x^b", INS("a^b", 2, 0, 0, "x"));
    // The third value is empty and the last one, so the insert fills it instead of adding a
    // further mark.
    EXPECT_EQ("a]b]x", INS("a]b]", 1, 3, 0, "x"));
    // An empty attribute in the middle is not taken over; it is pushed back behind x.
    EXPECT_EQ("a^x^^c", INS("a^^c", 2, 0, 0, "x"));
    EXPECT_EQ("x^a", INS("a", 0, 0, 0, "x"));
    EXPECT_EQ("x", INS("", 1, 0, 0, "x"));
    EXPECT_EQ("a^b^x", INS("a^b", -1, 0, 0, "x"));
    EXPECT_EQ("a^c", DEL("a^b^c", 2, 0, 0));
    EXPECT_EQ("b", DEL("a^b", 1, 0, 0));
    // Deleting the sole attribute leaves an empty string.
    EXPECT_EQ("", DEL("a", 1, 0, 0));
    EXPECT_EQ("a^b", DEL("a^b", 3, 0, 0));
    EXPECT_EQ("a^b", DEL("a^b", -1, 0, 0));
    // Delete at attribute 0 removes a leading empty attribute; the next line shows that a filled
    // one stays.
    EXPECT_EQ("a", DEL("^a", 0, 0, 0));
    EXPECT_EQ("a^b", DEL("a^b", 0, 0, 0));
    EXPECT_EQ("a^c", DEL("a^b]c", 2, 1, 0));
    EXPECT_EQ("a^b]c", DEL("a^b]c\\d", 2, 2, 2));
    // DELETE of a TMP array that stays unchanged returns the array itself
    sdata_t* t = S("a^b");
    EXPECT_EQ(t, _P_delete_(t, 9, 0, 0));
    str_free(&t);
}

TEST_F(DynArray, MostNegativePositionsActAsAnyNegativeOne) {
    // A negative value or subvalue position is the position past the end whatever its size, also
    // on an empty array, at attribute 0 and when appending an attribute; the lowest int must not
    // be counted down below it.
    const char* arrays[] = {"", "a^b]c"};
    for (const char* a : arrays)
        for (int att : {-1, 0, 2}) {
            SCOPED_TRACE(std::string(a) + " attribute " + std::to_string(att));
            // With value -1 the subvalue position still counts: inserting at 2,-1,9 in a^b]c adds
            // a value made of eight subvalue marks and x.
            EXPECT_EQ(INS(a, att, -1, 9, "x"), INS(a, att, INT_MIN, 9, "x"));
            EXPECT_EQ(INS(a, att, 1, -1, "x"), INS(a, att, 1, INT_MIN, "x"));
            EXPECT_EQ(REP(a, att, -1, 0, "x"), REP(a, att, INT_MIN, 0, "x"));
            EXPECT_EQ(REP(a, att, 2, -1, "x"), REP(a, att, 2, INT_MIN, "x"));
            EXPECT_EQ(X(a, att, -1, 1), X(a, att, INT_MIN, 1));
            EXPECT_EQ(X(a, att, 1, -1), X(a, att, 1, INT_MIN));
            EXPECT_EQ(DEL(a, att, -1, 1), DEL(a, att, INT_MIN, 1));
            EXPECT_EQ(DEL(a, att, 1, -1), DEL(a, att, 1, INT_MIN));
            int32_t p1 = 0, p2 = 0;
            // The position must agree as well as the result, so each call writes its own variable
            // and the two are compared afterwards.
            EXPECT_EQ(_P_locate(S("x"), S(a), att, -1, 1, &p1, _str_null),
                      _P_locate(S("x"), S(a), att, INT_MIN, 1, &p2, _str_null));
            EXPECT_EQ(p1, p2);
        }
    // Attribute 1 is empty, so x takes its place without a mark in front.
    EXPECT_EQ("x", INS("", 1, INT_MIN, INT_MIN, "x"));
}

TEST_F(DynArray, HintAfterRewrites) {
    sdata_t* a = SV("aa^bb^cc^dd");
    EXPECT_EQ("cc", take(_P_extract_att_(a, 3)));
    // The attributes of aa^bb^cc^dd start at 0, 3, 6 and 9; these are the hint words for the
    // third, fourth and first.
    uint32_t h3 = (3u << 19) | 6u, h4 = (4u << 19) | 9u, h1 = 1u << 19;
    EXPECT_EQ(h3, (uint32_t)a->r);
    // the result takes the hint the locate step left when the address is at or past it
    sdata_t* r1 = _P_replace_(a, 4, 0, 0, S("x"));
    // As a VAR block the result survives the extraction that follows and is freed at the end of
    // the test.
    r1->f = sd::VAR;
    EXPECT_EQ(h4, (uint32_t)a->r);
    EXPECT_EQ(h4, (uint32_t)r1->r);
    EXPECT_EQ("x", take(_P_extract_att_(r1, 4)));
    // The replace above moved the hint of a on to attribute 4, so the next case needs it set back.
    a->r = (int32_t)h3;
    // Attribute 1 grows from two to four bytes, which moves cc from offset 6 to 8. Handing on the
    // old hint would make the extraction start inside the wrong text, so the result is hinted at
    // attribute 1.
    sdata_t* r2 = _P_replace_(a, 1, 1, 0, S("xxxx"));  // before the hinted attribute
    r2->f = sd::VAR;
    EXPECT_EQ(h1, (uint32_t)r2->r);
    EXPECT_EQ("cc", take(_P_extract_att_(r2, 3)));
    a->r = (int32_t)h3;
    // The bytes before the appended text do not move, so attribute 3 is still at offset 6.
    sdata_t* r3 = _P_insert_(a, -1, 0, 0, S("z"));  // append: the hint stays
    r3->f = sd::VAR;
    EXPECT_EQ(h3, (uint32_t)r3->r);
    EXPECT_EQ("cc", take(_P_extract_att_(r3, 3)));
    sdata_t* r4 = _P_delete_(a, 2, 0, 0);  // a new block: no hint
    EXPECT_EQ(0, r4->r);
    str_free(&a);
    // in place: the variable's block is reused while it has room, and its hint follows the rule
    descr_t d{};
    _lets(&d, S("aa^bb^cc^dd^" + std::string(28, 'e')));
    EXPECT_EQ("cc", take(_P_extract_att_(d.p, 3)));
    // Kept to compare addresses only; the block must not be read through this pointer once the
    // variable has grown.
    sdata_t* block = d.p;
    // Adds two bytes to a text of 40, which the block still has room for.
    _P_let_replace(&d, 4, 2, 0, S("y"));
    EXPECT_EQ(block, d.p);
    EXPECT_EQ(h4, (uint32_t)d.p->r);
    EXPECT_EQ("aa^bb^cc^dd]y^" + std::string(28, 'e'), R(d.p));
    d.p->r = (int32_t)h3;
    // bb shrinks to B, so cc moves from offset 6 to 5 and the hint on attribute 3 cannot stay.
    // Attribute 2 still starts at 3, and that is the hint expected next.
    _P_let_replace(&d, 2, 0, 0, S("B"));
    EXPECT_EQ((2u << 19) | 3u, (uint32_t)d.p->r);  // attribute 2 itself is hinted now
    EXPECT_EQ("aa^B^cc^dd]y^" + std::string(28, 'e'), R(d.p));
    EXPECT_EQ("cc", take(_P_extract_att_(d.p, 3)));
    // The text goes from 41 to 139 bytes, so the variable must get another block, with everything
    // behind attribute 1 carried over.
    _P_let_replace(&d, 1, 0, 0, S(std::string(100, 'q').c_str()));  // grows past the capacity
    EXPECT_NE(block, d.p);
    EXPECT_EQ(std::string(100, 'q') + "^B^cc^dd]y^" + std::string(28, 'e'), R(d.p));
    EXPECT_EQ("cc", take(_P_extract_att_(d.p, 3)));
    EXPECT_EQ(df::V_STR, d.f);
    str_free(&d.p);
    str_free(&r1);
    str_free(&r2);
    str_free(&r3);
    str_free(&r4);
}

TEST_F(DynArray, LetReplaceOnNonStrings) {
    descr_t d{};
    _leti(&d, 12);
    // The variable holds the number 12, which has to become text before an attribute can be added
    // to it.
    _P_let_replace(&d, 2, 0, 0, S("x"));
    EXPECT_EQ("12^x", R(d.p));
    str_free(&d.p);
    descr_t s{};
    s.f = df::V_STR;
    // The variable points at the shared constant, so the replace must build a new block. Writing
    // in place would change "0" for the whole program, which the check on _str_zero would show.
    s.p = _str_zero;
    _P_let_replace(&s, 1, 2, 0, S("y"));
    EXPECT_EQ("0]y", R(s.p));
    EXPECT_EQ("0", R(_str_zero));
    str_free(&s.p);
    descr_t u{};
    _lets(&u, S("ab"));
    // Source and target are the same block, so the new text must be read before it is moved or
    // released.
    _P_let_replace(&u, 2, 0, 0, u.p);  // the variable's own text
    EXPECT_EQ("ab^ab", R(u.p));
    str_free(&u.p);
}

static int LOC(const char* x, const char* a, int att, int val, int start, int* pos, const char* order = "") {
    // A value no locate returns, so a call that leaves the position unset is noticed.
    int32_t p = -99;
    int r = _P_locate(S(x), S(a), att, val, start, &p, S(order));
    *pos = p;
    return r;
}

TEST_F(DynArray, Locate) {
    int pos;
    EXPECT_EQ(1, LOC("b", "a^b^c", 0, 0, 1, &pos));
    EXPECT_EQ(2, pos);
    // The array ends in a mark and so has an empty third attribute; a failed search counts it and
    // reports 4, the place for a new one.
    EXPECT_EQ(0, LOC("x", "a^b^", 0, 0, 1, &pos));
    EXPECT_EQ(4, pos);
    EXPECT_EQ(1, LOC("", "a^b^", 0, 0, 1, &pos));
    EXPECT_EQ(3, pos);
    // Attribute 1 also ends in an empty value, but another attribute follows it. That last value
    // is then neither found nor counted, and the position stays at 3.
    EXPECT_EQ(0, LOC("", "a]b]^c", 1, 0, 1, &pos));
    EXPECT_EQ(3, pos);
    // With an ordering a failed search returns the place that keeps the order: bb belongs before
    // c, at 2.
    EXPECT_EQ(0, LOC("bb", "a^c", 0, 0, 1, &pos, "AL"));
    EXPECT_EQ(2, pos);
    // Ordered by right alignment 9 comes before 10; compared from the left it would come after 20.
    EXPECT_EQ(0, LOC("9", "10^20", 0, 0, 1, &pos, "AR"));
    EXPECT_EQ(1, pos);
    EXPECT_EQ(0, LOC("5", "9^7^3^1", 0, 0, 1, &pos, "D"));
    EXPECT_EQ(3, pos);
    // A start past the last element comes back unchanged as the position.
    EXPECT_EQ(0, LOC("x", "a^b^c", 0, 0, 5, &pos));
    EXPECT_EQ(5, pos);
    // Positions count from the first element, not from the start given.
    EXPECT_EQ(1, LOC("c", "a^b^c", 0, 0, 2, &pos));
    EXPECT_EQ(3, pos);
    EXPECT_EQ(1, LOC("y", "a^x]y]z", 2, 0, 1, &pos));
    EXPECT_EQ(2, pos);
    EXPECT_EQ(1, LOC("q", "a^x]y\\q]z", 2, 2, 1, &pos));
    EXPECT_EQ(2, pos);
    EXPECT_EQ(0, LOC("x", "a^x]y", 2, -1, 1, &pos));
    EXPECT_EQ(1, pos);
    EXPECT_EQ(0, LOC("B", "a^b", 0, 0, 1, &pos));
    // Casing is a setting that lasts beyond the call: 0 makes comparisons ignore case. It must go
    // back to 1, or later checks that depend on case would fail.
    _P_casing(0);
    EXPECT_EQ(1, LOC("B", "a^b", 0, 0, 1, &pos));
    EXPECT_EQ(2, pos);
    _P_casing(1);
    int64_t p64 = 0;
    EXPECT_EQ(1, _P_elocate(0, S("c"), S("a^b^c"), 0, 0, 1, &p64, _str_null));
    EXPECT_EQ(3, p64);
}

TEST_F(DynArray, RemoveWalk) {
    sdata_t* s = SV("a]b^c");
    sdata_t* out = nullptr;
    // The column carries the walk from call to call, starting at 0. The code starts at -1 to show
    // that the call sets it.
    int64_t col = 0, code = -1;
    const char* want[] = {"a", "b", "c", "", ""};
    // The code tells which mark ended the element: 3 for a value mark, 2 for an attribute mark, 0
    // at the end of the text. Two more calls after the end must go on giving an empty element and
    // 0.
    int64_t codes[] = {3, 2, 0, 0, 0};
    for (int i = 0; i < 5; ++i) {
        _P_remove(&out, s, &col, &code);
        EXPECT_EQ(want[i], R(out)) << i;
        EXPECT_EQ(codes[i], code) << i;
        // The target gets a new text with each call, so a hint kept from the previous one would be
        // wrong.
        EXPECT_EQ(0, out->r);
    }
    // One past the five bytes of the text, and the extra calls do not move it further.
    EXPECT_EQ(6, col);
    // The last element is empty, so out may be the shared empty string, which must not be freed.
    if (!(out->f & sd::STATIC)) str_free(&out);
    str_free(&s);
    // all delimiters F9..FE and an inner segment mark
    sdata_t* d = SV("1\xF9" "2\xFA" "3\xFB" "4\\5\xFF" "6");
    col = 0;
    // The code is 256 minus the mark byte: F9 gives 7 and FC gives 4. The inner segment mark gives
    // 0 like the end of the text, yet the walk goes on behind it and reads 6 last.
    int64_t expect[] = {7, 6, 5, 4, 0, 0};
    for (int64_t e : expect) {
        _P_remove(&out, d, &col, &code);
        EXPECT_EQ(e, code);
    }
    EXPECT_EQ("6", R(out));
    str_free(&out);
    str_free(&d);
}

TEST_F(DynArray, FieldAndFieldStore) {
    EXPECT_EQ("b", take(_P_field_(S("a,b,c"), S(","), 2)));
    // The columns are the positions of the delimiters around the field, counted from 1. In a,b,c
    // they stand at 2 and 4; when the field does not exist both are 0.
    EXPECT_EQ(2, ls()->col1);
    EXPECT_EQ(4, ls()->col2);
    EXPECT_EQ("", take(_P_field_(S("a,b"), S(","), 5)));
    EXPECT_EQ(0, ls()->col1);
    EXPECT_EQ(0, ls()->col2);
    // An occurrence below 1 counts as 1.
    EXPECT_EQ("a", take(_P_field_(S("a,b"), S(","), 0)));
    EXPECT_EQ("x", take(_P_field_(S("x\xFFy"), _str_null, 1)));
    EXPECT_EQ("y", take(_P_field_(S("x\xFFy"), S(""), 2)));
    _P_casing(0);
    // With case ignored the delimiter x also matches X, so the fields are a, b and c.
    EXPECT_EQ("b", take(_P_field_(S("aXbxc"), S("x"), 2)));
    _P_casing(1);
    // A positive count replaces exactly that many fields, padding a short text (x over three
    // fields gives x,,) and cutting a long one (two of x,y,z,w). Count 0 inserts before the field,
    // and -2 drops b and c and puts x in their place without padding.
    struct { const char* s; const char* n; int start, count; const char* want; } t[] = {
        {"a,b,c", "x", 2, 1, "a,x,c"}, {"a,b,c", "x", 2, 0, "a,x,b,c"}, {"a,b,c", "x", 2, -2, "a,x"},
        {"a", "x", 3, 1, "a,,x"},       {"a,b,c", "x", 1, 3, "x,,"},     {"a,b,c", "x,y,z,w", 2, 2, "a,x,y"},
        {"", "x", 1, 1, "x"},
    };
    for (auto& c : t) EXPECT_EQ(c.want, take(_P_field_store_(S(c.s), S(c.n), S(","), c.start, c.count))) << c.s;
    EXPECT_EQ("a,b", take(_P_field_store_(S("a,b"), S("x"), S(""), 1, 1)));
}

// Whether a freed block sits in the string-block cache.
static bool in_cache(const sdata_t* b) {
    // Each bucket is a chain of freed blocks, with the pointer to the next one stored in the first
    // bytes of the text area. It is copied out with memcpy because that area is plain characters.
    for (sdata_t* s : _str_bucket)
        for (; s; std::memcpy(&s, s->s, sizeof s))
            if (s == b) return true;
    return false;
}

TEST_F(DynArray, ResultBeyondTheLongestStringEndsTheLevelWithItsOperandsReleased) {
    // An edit that would need more than 2^31 bytes is the fatal error 907; the TMP operands are
    // given back before the level ends (the sanitizer build's leak check covers builds without the
    // block cache).
    __start_level = 3;  // the level's end must not empty the cache here
    // One block is allocated and freed to learn whether this build caches blocks at all; without a
    // cache the checks below are skipped.
    sdata_t* probe = S("probe");
    const sdata_t* freed = probe;
    str_free(&probe);
    const bool cache = in_cache(freed);  // left out under the address sanitizer
    // The sizes are just over the limit: attribute 2147483647 needs 2147483646 marks, and with the
    // three bytes of a,b and the two of xy that makes 2147483651. The field store reaches the same
    // field number through its start and count.
    struct edit {
        const char* name;
        sdata_t* (*run)(sdata_t* a, sdata_t* b, sdata_t* c);
    } edits[] = {
        {"REPLACE", [](sdata_t* a, sdata_t* b, sdata_t*) { return _P_replace_(a, INT_MAX, 0, 0, b); }},
        {"INSERT", [](sdata_t* a, sdata_t* b, sdata_t*) { return _P_insert_(a, INT_MAX, 0, 0, b); }},
        {"FIELDSTORE", [](sdata_t* a, sdata_t* b, sdata_t* c) { return _P_field_store_(a, b, c, INT_MAX - 1, 2); }},
    };
    for (const edit& e : edits) {
        // The fatal error ends the level, so each case needs a new one, with its own exit routine
        // and a cleared exit code.
        _P_main_init();
        ls()->mode_bits = lsm::WRAP_ON_ERROR;
        ls()->exit_routine = test_exit_routine;
        g_exit_code = 0;
        sdata_t* a = S("a,b");
        sdata_t* b = S("xy");
        sdata_t* c = S(",");
        // The first return is 0 and runs the edit. The exit routine is expected to jump back here
        // with another value, which leads on to the checks. The three pointers are not assigned
        // after setjmp, so they keep their values across the jump.
        if (setjmp(g_exit_jb) == 0) {
            e.run(a, b, c);
            ADD_FAILURE() << e.name << ": the fatal error returned";
        }
        EXPECT_EQ(907, g_exit_code) << e.name;
        EXPECT_EQ(nullptr, __structure[0]) << e.name;
        if (cache) {
            // The operands are freed by now, so they are compared as addresses and their contents
            // are not touched.
            EXPECT_TRUE(in_cache(a)) << e.name;
            EXPECT_TRUE(in_cache(b)) << e.name;
            // The first letter of the name marks the one edit that takes a third operand; the
            // others leave c to be freed here. A new entry starting with F would be treated as
            // taking it too.
            if (e.name[0] == 'F') {
                EXPECT_TRUE(in_cache(c)) << e.name;
            }
        }
        if (e.name[0] != 'F') str_free(&c);
    }
    // The last case ended its level, so a working one is set up again and the start level put back
    // for what runs next.
    _P_main_init();
    __start_level = -1;
}

TEST_F(DynArray, CountDcountLowRaise) {
    // Matches may overlap: aa is found at offsets 0, 1 and 2.
    EXPECT_EQ(3, _P_count_(S("aaaa"), S("aa")));
    // An empty substring counts the characters of the text.
    EXPECT_EQ(3, _P_count_(S("abc"), _str_null));
    EXPECT_EQ(0, _P_count_(_str_null, _str_null));
    EXPECT_EQ(0, _P_count_(S("ab"), S("abc")));
    EXPECT_EQ(2, _P_count_(S("xabcabxabc"), S("abc")));
    EXPECT_EQ(2, _P_dcount_(S("a^b"), S("^")));
    EXPECT_EQ(0, _P_dcount_(_str_null, S(",")));
    _P_casing(0);
    EXPECT_EQ(4, _P_count_(S("aAaA"), S("a")));
    EXPECT_EQ(2, _P_count_(S("abAB"), S("ab")));
    _P_casing(1);
    sdata_t* s = S("\\]^\xFF\xFBq");
    // Raising moves each mark one level up, and the attribute mark stays because it is the highest
    // one moved; lowering likewise stops at the subvalue mark. FF, FB and ordinary text are left
    // alone, and 7 acts like 1.
    EXPECT_EQ("]^^\xFF\xFBq", take(_P_lowraise(1, s)));
    EXPECT_EQ("\\\\]\xFF\xFBq", take(_P_lowraise(-1, s)));
    EXPECT_EQ("]^^\xFF\xFBq", take(_P_lowraise(7, s)));
    // The same string went through three calls, so it is still owned here.
    str_free(&s);
}

// ---- property test against split, edit, join ---------------------------------------------------

namespace ref {
using V = std::vector<std::string>;
// Returns one element more than there are marks, so an empty string gives one empty element and
// the list is never empty. The back() calls and the index of the first element rely on that.
V split(const std::string& s, char m) {
    V v;
    std::string cur;
    for (char c : s) {
        if (c == m) {
            v.push_back(cur);
            cur.clear();
        } else
            cur += c;
    }
    v.push_back(cur);
    return v;
}
std::string join(const V& v, char m) {
    std::string r;
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) r += m;
        r += v[i];
    }
    return r;
}
const char AM = '\xFE', VM = '\xFD', SVM = '\xFC';

std::string extract(const std::string& s, int a, int v, int sv) {
    // Positions are checked from the outside in, and a 0 ends the address before the deeper one is
    // looked at.
    if (a < 1) return "";
    V at = split(s, AM);
    if (a > (int)at.size()) return "";
    std::string A = at[a - 1];
    if (v == 0) return A;
    if (v < 0) return "";
    V vs = split(A, VM);
    if (v > (int)vs.size()) return "";
    if (sv == 0) return vs[v - 1];
    if (sv < 0) return "";
    V ss = split(vs[v - 1], SVM);
    if (sv > (int)ss.size()) return "";
    return ss[sv - 1];
}

// REPLACE (ins = false) and INSERT (ins = true).
std::string edit(const std::string& s, int a, int v, int sv, const std::string& n, bool ins) {
    // Below a zero position the deeper ones have no meaning, so they are cleared before any branch
    // looks at them.
    if (a == 0) v = 0;
    if (v == 0) sv = 0;
    if (a == 0) return s.empty() ? n : (ins || true ? n + AM + s : s);
    if (a < 0) {
        // A new attribute starts empty, so it needs only its own padding: value 3, subvalue 2
        // gives two value marks, one subvalue mark and the text.
        std::string attr = std::string(v >= 1 ? v - 1 : 0, VM) + std::string(sv >= 1 ? sv - 1 : 0, SVM) + n;
        return s.empty() ? attr : s + AM + attr;
    }
    V at = split(s, AM);
    // an element addressed past the end is filled with empty ones; INSERT takes over an empty last
    // element and otherwise pushes the element at the address back
    auto place = [&](V& list, int k, const std::string& text) {
        if (k > (int)list.size()) {
            list.resize((size_t)k);
            list[k - 1] = text;
        } else if (ins && !(k == (int)list.size() && list[k - 1].empty()))
            list.insert(list.begin() + (k - 1), text);
        else
            list[k - 1] = text;
    };
    if (v == 0) {
        place(at, a, n);
        return join(at, AM);
    }
    // The list must be long enough before A is bound to an element, since a later resize could
    // move the elements and leave the reference dangling.
    if ((int)at.size() < a) at.resize((size_t)a);
    std::string& A = at[a - 1];
    if (v < 0) {
        std::string val = std::string(sv >= 1 ? sv - 1 : 0, SVM) + n;
        // An empty attribute takes the new value without a mark in front, a filled one gets a mark
        // first.
        A = A.empty() ? val : A + VM + val;
        return join(at, AM);
    }
    V vs = split(A, VM);
    if (sv == 0) {
        place(vs, v, n);
    } else {
        if ((int)vs.size() < v) vs.resize((size_t)v);
        std::string& Vv = vs[v - 1];
        if (sv < 0)
            Vv = Vv.empty() ? n : Vv + SVM + n;
        else {
            V ss = split(Vv, SVM);
            place(ss, sv, n);
            Vv = join(ss, SVM);
        }
    }
    A = join(vs, VM);
    return join(at, AM);
}

std::string del(const std::string& s, int a, int v, int sv) {
    if (a == 0) v = 0;
    if (v == 0) sv = 0;
    // There is nothing to delete past the end, so a negative position returns the text unchanged.
    if (a < 0 || v < 0 || sv < 0) return s;
    V at = split(s, AM);
    if (a == 0) {
        // Needs a second attribute behind the empty one, so an empty array stays as it is.
        if (at.size() > 1 && at[0].empty()) at.erase(at.begin());
        return join(at, AM);
    }
    auto drop = [](V& list, int k) {
        // A list keeps at least one element, so the last one is emptied instead of removed. That
        // way deleting the only value of an attribute leaves the attribute in place.
        if (list.size() == 1)
            list[0].clear();
        else
            list.erase(list.begin() + (k - 1));
    };
    if (a > (int)at.size()) return s;
    if (v == 0) {
        drop(at, a);
        return join(at, AM);
    }
    V vs = split(at[a - 1], VM);
    if (v > (int)vs.size()) return s;
    if (sv == 0)
        drop(vs, v);
    else {
        V ss = split(vs[v - 1], SVM);
        if (sv > (int)ss.size()) return s;
        drop(ss, sv);
        vs[v - 1] = join(ss, SVM);
    }
    at[a - 1] = join(vs, VM);
    return join(at, AM);
}

// LOCATE without ordering: the region's elements from start on, in order.
void locate(const std::string& x, const std::string& s, int a, int v, int start, int* res, int* pos) {
    std::string R = s;
    char sep = AM;
    bool at_end = true;  // the region runs to the end of the array
    if (a > 0) {
        V at = split(s, AM);
        // Needed because a trailing empty element counts only when nothing follows it in the whole
        // array.
        at_end = a >= (int)at.size();
        std::string A = a <= (int)at.size() ? at[a - 1] : "";
        if (v < 0)
            R = "";
        else if (v == 0) {
            R = A;
            sep = VM;
        } else {
            V vs = split(A, VM);
            at_end = at_end && v >= (int)vs.size();
            R = v <= (int)vs.size() ? vs[v - 1] : "";
            sep = SVM;
        }
    }
    if (start < 1) start = 1;
    *pos = start;
    *res = 0;
    V el = split(R, sep);
    int seps = (int)el.size() - 1;
    int k = start - 1;
    // A start past the last element finds nothing and reports the start itself.
    if (k > seps) return;
    bool last_empty_after_sep = el.back().empty();  // starts where the region ends
    // Starting right on a trailing empty element finds an empty text there, as in a^b^ from
    // position 3. This also covers an empty region searched from 1.
    if (k == seps && last_empty_after_sep && x.empty()) {
        *res = 1;
        return;
    }
    int stop = (int)el.size();
    // For a^b^ searched from 1 the loop visits a and b and stops; the empty third element is
    // settled after the loop, where it matters whether the region ends the array.
    if (k == 0 && last_empty_after_sep) stop--;  // not visited
    int visited = 0;
    for (int i = k; i < stop; ++i, ++visited) {
        if (el[i] == x) {
            *res = 1;
            return;
        }
        (*pos)++;
    }
    // Looking for x in a^b^ reaches position 3 in the loop and moves to 4 here. In a]b]^c at
    // attribute 1 the region is not the end of the array, so the position stays at 3.
    if (visited && k == 0 && last_empty_after_sep && seps > 0 && at_end) {
        if (x.empty())
            *res = 1;
        else
            (*pos)++;
    }
}

int count(const std::string& s, const std::string& sub) {
    if (s.size() < sub.size()) return 0;
    if (sub.empty()) return (int)s.size();
    int n = 0;
    // Steps by one byte even after a match, so that overlapping ones count.
    for (size_t i = 0; i + sub.size() <= s.size(); ++i)
        if (s.compare(i, sub.size(), sub) == 0) ++n;
    return n;
}
}  // namespace ref

TEST_F(DynArray, PropertyAgainstReference) {
    // The seed is fixed so that a failing iteration turns up again on the next run.
    std::mt19937 rng(2024);
    // Three of the five characters are marks, which makes empty elements and neighbouring marks
    // frequent even in texts of at most 15 bytes.
    const char alpha[] = {'a', 'b', '\xFE', '\xFD', '\xFC'};
    auto rnd_array = [&]() {
        std::string s;
        int n = (int)(rng() % 16);
        for (int i = 0; i < n; ++i) s += alpha[rng() % 5];
        return s;
    };
    auto rnd_text = [&]() { return std::string(rng() % 3, "xyz"[rng() % 3]); };
    // Copies raw bytes by length, since these texts already hold real marks. The block is TMP, so
    // a routine that gets it as an operand releases it.
    auto mk = [](const std::string& t) {
        sdata_t* s = str_alloc((int)t.size(), sd::TMP);
        std::memcpy(s->s, t.data(), t.size());
        return s;
    };
    // Reads the text without releasing the block, unlike take, so each result has to be freed
    // separately.
    auto str = [](sdata_t* s) { return std::string(s->s, (size_t)s->l); };
    for (int iter = 0; iter < 6000; ++iter) {
        std::string A = rnd_array();
        // The ranges reach from -1, the append position, over 0 to numbers past the end of many
        // arrays.
        int a = (int)(rng() % 7) - 1, v = (int)(rng() % 6) - 1, s = (int)(rng() % 5) - 1;
        std::string n = rnd_text();
        SCOPED_TRACE(readable(A) + " @" + std::to_string(a) + "," + std::to_string(v) + "," + std::to_string(s) +
                     " new=" + n);
        // a VAR block carried through several operations, so hints are at work
        sdata_t* var = mk(A);
        // An empty text may come back as the shared empty string, whose flag must not be
        // overwritten. The frees below test for STATIC for the same reason.
        if (var != _str_null) var->f = sd::VAR;
        for (int k = 0; k < 3; ++k) {
            int aa = (int)(rng() % 7) - 1;
            sdata_t* e = _P_extract_att_(var, aa);
            ASSERT_EQ(ref::extract(A, aa, 0, 0), str(e)) << "att " << aa;
            if (!(e->f & sd::STATIC)) str_free(&e);
        }
        sdata_t* e = _P_extract_(var, a, v, s);
        ASSERT_EQ(ref::extract(A, a, v, s), str(e)) << "extract";
        if (!(e->f & sd::STATIC)) str_free(&e);
        sdata_t* r = _P_replace_(var, a, v, s, mk(n));
        ASSERT_EQ(ref::edit(A, a, v, s, n, false), str(r)) << "replace";
        if (!(r->f & sd::STATIC)) r->f = sd::VAR;
        for (int k = 1; k <= 4; ++k) {  // the result's hint must be right
            sdata_t* x = _P_extract_att_(r, k);
            ASSERT_EQ(ref::extract(str(r), k, 0, 0), str(x));
            if (!(x->f & sd::STATIC)) str_free(&x);
        }
        if (!(r->f & sd::STATIC)) str_free(&r);
        sdata_t* in = _P_insert_(var, a, v, s, mk(n));
        ASSERT_EQ(ref::edit(A, a, v, s, n, true), str(in)) << "insert";
        if (!(in->f & sd::STATIC)) str_free(&in);
        sdata_t* d = _P_delete_(var, a, v, s);
        ASSERT_EQ(ref::del(A, a, v, s), str(d)) << "delete";
        // A delete that changes nothing may return var itself, which is still needed and is freed
        // at the end of the iteration.
        if (d != var && !(d->f & sd::STATIC)) str_free(&d);
        // LOCATE of an element that is there, and of one that may not be
        for (int k = 0; k < 2; ++k) {
            std::string x = k == 0 ? ref::extract(A, (int)(rng() % 4) + 1, 0, 0) : rnd_text();
            // Includes 0, which must act like 1.
            int start = (int)(rng() % 4);
            int32_t pos = -9;
            int got = _P_locate(mk(x), var, a, v, start, &pos, _str_null);
            int want, wpos;
            ref::locate(x, A, a, v, start, &want, &wpos);
            ASSERT_EQ(want, got) << "locate " << readable(x) << " from " << start;
            ASSERT_EQ(wpos, pos) << "locate pos " << readable(x) << " from " << start;
        }
        // in place REPLACE through a variable, then the variable's hint must still be right
        descr_t dv{};
        // The in-place edit must not reach var, which is compared with A again further down; both
        // are freed separately.
        _lets(&dv, var);
        { sdata_t* z = _P_extract_att_(dv.p, (int)(rng() % 4) + 1); if (!(z->f & sd::STATIC)) str_free(&z); }
        _P_let_replace(&dv, a, v, s, mk(n));
        std::string want = ref::edit(A, a, v, s, n, false);
        ASSERT_EQ(want, str(dv.p)) << "let_replace";
        for (int k = 1; k <= 4; ++k) {
            sdata_t* x = _P_extract_att_(dv.p, k);
            ASSERT_EQ(ref::extract(want, k, 0, 0), str(x));
            if (!(x->f & sd::STATIC)) str_free(&x);
        }
        if (!(dv.p->f & sd::STATIC)) str_free(&dv.p);
        // COUNT, DCOUNT, FIELD over the marks
        std::string sub = std::string(1, alpha[rng() % 5]) + (rng() % 2 ? std::string(1, alpha[rng() % 5]) : "");
        ASSERT_EQ(ref::count(A, sub), _P_count_(var, mk(sub))) << "count " << readable(sub);
        std::string dl(1, alpha[2 + rng() % 3]);
        // One more than the number of delimiters, except that an empty text has no fields at all.
        ASSERT_EQ(A.empty() ? 0 : ref::count(A, dl) + 1, _P_dcount_(var, mk(dl)));
        int occ = (int)(rng() % 5);
        sdata_t* f = _P_field_(var, mk(dl), occ);
        ref::V parts = ref::split(A, dl[0]);
        int o = occ < 1 ? 1 : occ;
        ASSERT_EQ(o <= (int)parts.size() ? parts[o - 1] : "", str(f)) << "field";
        if (!(f->f & sd::STATIC)) str_free(&f);
        // REMOVE walks the same elements as a split on every mark
        {
            std::vector<std::string> els;
            std::vector<int> codes;
            std::string cur;
            for (char c : A) {
                unsigned char u = (unsigned char)c;
                // The alphabet has no FF, so this matches just the three marks; their codes come
                // out as 2 for FE, 3 for FD and 4 for FC.
                if (u >= 0xFC) {
                    els.push_back(cur);
                    codes.push_back(0xFE - u + 2);
                    cur.clear();
                } else
                    cur += c;
            }
            els.push_back(cur);
            codes.push_back(0);
            sdata_t* out = nullptr;
            int64_t col = 0, code = -1;
            for (size_t i = 0; i < els.size(); ++i) {
                _P_remove(&out, var, &col, &code);
                ASSERT_EQ(els[i], str(out)) << "remove " << i;
                ASSERT_EQ(codes[i], code);
            }
            // One call past the last element must give an empty text and code 0 again.
            _P_remove(&out, var, &col, &code);
            ASSERT_EQ("", str(out));
            ASSERT_EQ(0, code);
            if (out && !(out->f & sd::STATIC)) str_free(&out);
        }
        str_free(&var);
        // The shared empty string went through many of these calls, so each iteration makes sure
        // that none wrote to its flag or length.
        ASSERT_EQ(sd::STATIC, _str_null->f);
        ASSERT_EQ(0, _str_null->l);
    }
}

// Attributes beyond the hint's reach (above 7999): extraction in order stays right after in-place
// rewrites and copies into the same block.
TEST_F(DynArray, LongItemBeyondTheHint) {
    std::string item;
    for (int i = 1; i <= 10000; ++i) item += (i > 1 ? "^" : "") + std::to_string(i);
    descr_t d{};
    _lets(&d, S(item));
    // Runs in order across attribute 7999, the last the hint word can hold, and one step past the
    // last attribute.
    for (int a = 7990; a <= 10001; ++a) {
        std::string want = a <= 10000 ? std::to_string(a) : "";
        ASSERT_EQ(want, take(_P_extract_att_(d.p, a))) << a;
    }
    EXPECT_EQ("9000", take(_P_extract_att_(d.p, 9000)));
    _P_let_replace(&d, 8500, 0, 0, S("x^y"));  // one attribute more from 8500 on
    EXPECT_EQ("8999", take(_P_extract_att_(d.p, 9000)));
    EXPECT_EQ("9000", take(_P_extract_att_(d.p, 9001)));
    // the same block given another text of the same length
    std::string other = item;
    // Changes 10000 to 10009 and 9001 to q001, so the length and the place of every mark stay the
    // same and only the content tells the two texts apart.
    other[other.size() - 1] = '9';
    other[other.find("^9001^") + 1] = 'q';
    sdata_t* o = SV(other);
    descr_t e{};
    _lets(&e, S(item));
    // Extracting here leaves a position remembered for this text just before the block is given
    // the other one.
    EXPECT_EQ("9002", take(_P_extract_att_(e.p, 9002)));
    _lets(&e, o);
    EXPECT_EQ("q001", take(_P_extract_att_(e.p, 9001)));
    EXPECT_EQ("9002", take(_P_extract_att_(e.p, 9002)));
    str_free(&o);
    str_free(&e.p);
    str_free(&d.p);
}

// Arrays far past the hint word's reach (attribute 7999, offset 519999): every routine walks and
// edits them in order and at random places, in place and by copy, and the text after each step is
// the one split, edit and join give; extraction after each edit proves the hints left behind.
TEST_F(DynArray, FarPastTheHintWordAgainstReference) {
    std::mt19937 rng(36);
    auto mk = [](const std::string& t) {
        sdata_t* s = str_alloc((int)t.size(), sd::TMP);
        std::memcpy(s->s, t.data(), t.size());
        return s;
    };
    auto str = [](sdata_t* s) { return std::string(s->s, (size_t)s->l); };
    // Makes the result the variable's new value. After a delete without effect the result can be
    // the variable's own block.
    auto own = [](descr_t* d, sdata_t* r) { _lets_tmp(d, r); };
    // One attribute of the reference by a plain walk over its marks (a split costs too much here).
    auto attr_of = [](const std::string& t, int a) {
        size_t at = 0;
        for (int k = 1; k < a; ++k) {
            at = t.find('\xFE', at);
            // Fewer attributes than asked for give an empty text, as extraction does.
            if (at == std::string::npos) return std::string();
            ++at;
        }
        size_t e = t.find('\xFE', at);
        return t.substr(at, e == std::string::npos ? std::string::npos : e - at);
    };
    auto check_att = [&](descr_t* d, const std::string& want, int a) {
        sdata_t* x = _P_extract_att_(d->p, a);
        EXPECT_EQ(attr_of(want, a), str(x)) << "attribute " << a;
        if (!(x->f & sd::STATIC)) str_free(&x);
    };
    // Built in order the way a program builds a report: A<I> = text, then B = A<I>; the values
    // are long enough that the offsets pass the word's limit as well as the attribute numbers.
    constexpr int kBuilt = 12000;
    descr_t d{};
    std::string want;
    for (int i = 1; i <= kBuilt; ++i) {
        // The padding runs from 0 to 79 characters, and each seventh attribute gets a second
        // value, so lengths and offsets are irregular.
        std::string t = "v" + std::to_string(i) + std::string(i % 80, 'x') + (i % 7 == 0 ? "\xFD" "w" : "");
        // Attribute i is one past the end at this point, so the replace appends it with a single
        // mark.
        _P_let_replace(&d, i, 0, 0, mk(t));
        want += (i > 1 ? "\xFE" : "") + t;
        sdata_t* x = _P_extract_att_(d.p, i);
        ASSERT_EQ(t, str(x)) << i;
        // The text starts with v and is never empty, so the result cannot be the shared empty
        // string and needs no test.
        str_free(&x);
    }
    ASSERT_EQ(want, str(d.p));
    // Guards the purpose of the test: the built text has 550321 bytes, above the highest offset
    // the hint word can hold. Shorter values or a smaller kBuilt could bring it below.
    ASSERT_GT(want.size(), (size_t)sd::HINT_MAX_OFFSET);
    // Random steps near a cursor that wanders over the far part, with the odd jump back.
    int cursor = 8000;
    for (int step = 0; step < 250; ++step) {
        if (rng() % 50 == 0) cursor = 1 + (int)(rng() % kBuilt);
        // Moves by -1 to 3, so the cursor drifts forward but sometimes steps back or stays where
        // it is.
        cursor += (int)(rng() % 5) - 1;
        if (cursor < 1) cursor = 1;
        int a = rng() % 40 == 0 ? -1 : cursor;
        int v = (int)(rng() % 4) - (rng() % 8 == 0 ? 1 : 0), s = (int)(rng() % 3);
        // One text in ten also holds an attribute mark, so a single edit can change the number of
        // all attributes behind it.
        std::string n = std::string(rng() % 3, "xyz"[rng() % 3]) + (rng() % 10 == 0 ? "\xFE" "q" : "");
        int op = (int)(rng() % 9);
        SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op) + " @" + std::to_string(a) + "," +
                     std::to_string(v) + "," + std::to_string(s));
        switch (op) {
            case 0:
                _P_let_replace(&d, a, v, s, mk(n));
                want = ref::edit(want, a, v, s, n, false);
                break;
            case 1:
                // The copying forms return a separate result, so whatever position is remembered
                // must now fit another block.
                own(&d, _P_replace_(d.p, a, v, s, mk(n)));
                want = ref::edit(want, a, v, s, n, false);
                break;
            case 2:
                own(&d, _P_insert_(d.p, a, v, s, mk(n)));
                want = ref::edit(want, a, v, s, n, true);
                break;
            case 3:
                if (a < 1) break;
                own(&d, _P_delete_(d.p, a, v, s));
                want = ref::del(want, a, v, s);
                break;
            case 4: {
                sdata_t* x = _P_extract_(d.p, a, v, s);
                ASSERT_EQ(ref::extract(want, a, v, s), str(x));
                if (!(x->f & sd::STATIC)) str_free(&x);
                break;
            }
            case 5: {  // appending in place keeps what the hint knew
                std::string tail = "\xFE" + n;
                _P_let_cat(&d, mk(tail));
                want += tail;
                break;
            }
            case 6: {  // an overlay in place, of the same length or not, at a random byte
                int at = 1 + (int)(rng() % want.size());
                int len = (int)(rng() % 3);
                // Overwriting bytes can remove a mark and the new text can bring one in, so
                // attributes behind this point may change both number and offset.
                _P_let_subs(&d, mk(n), at, len);
                std::string w = want;
                size_t from = (size_t)at - 1;
                w.replace(from, std::min((size_t)len, w.size() - from), n);
                want = w;
                break;
            }
            case 7: {
                int32_t pos = 0;
                // Looks for the first value of the attribute, which is there unless the position
                // is past the end. At -1 the search goes over the attributes of the whole array
                // instead.
                std::string x = ref::extract(want, a < 1 ? 1 : a, 1, 0);
                int want_found, want_pos;
                ref::locate(x, want, a, 0, 1, &want_found, &want_pos);
                int got = _P_locate(mk(x), d.p, a, 0, 1, &pos, _str_null);
                ASSERT_EQ(want_found, got);
                ASSERT_EQ(want_pos, pos);
                break;
            }
            default:
                check_att(&d, want, a < 1 ? cursor : a);
                break;
        }
        ASSERT_EQ(want.size(), (size_t)d.p->l);
        // Compared inside ASSERT_TRUE so that a failure does not print two texts of half a
        // megabyte each.
        ASSERT_TRUE(want == str(d.p));
        // The extraction at the cursor uses whatever hint the step left; the next one goes on from
        // there, so a wrong offset or attribute number shows at the step that caused it.
        check_att(&d, want, cursor);
        check_att(&d, want, cursor + 1);
    }
    d_release(&d);
}
