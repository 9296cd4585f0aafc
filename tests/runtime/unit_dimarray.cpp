// DIM and the MAT assignments.
#include <cstring>
#include "rt_fixture.h"
#include "runtime/conv.h"
#include "runtime/dimarray.h"

namespace {

// These tests run the array calls on one array, a_, and read its elements back as text through el,
// or compare the string that a build call returns. Elements are descriptors whose flags tell
// unassigned, string and number apart, and a string element owns its block. The calls that split a
// string also leave a count in __inmat, which is checked next to the elements. Since a_ starts out
// zeroed, a test dimensions it before use, and TearDown releases whatever it then holds.
class DimArray : public RtTest {
protected:
    // The strings go first, because the descriptors that point to them lie in the block freed
    // last. An array that was not dimensioned has null elems and is skipped.
    void TearDown() override {
        if (a_.elems) {
            int n = a_.rows * a_.cols;
            for (int i = 0; i < n; ++i)
                if ((a_.elems[i].f & df::STR) && a_.elems[i].p) str_free(&a_.elems[i].p);
            _P_mem_free(a_.elems);
        }
        RtTest::TearDown();
    }
    // The "i" before a number keeps the integer 5 apart from the string "5", so a change of type
    // shows up in a comparison.
    std::string el(int i) {
        descr_t& d = a_.elems[i];
        if (d.f == 0) return "<unassigned>";
        if (d.f & df::STR) return std::string(d.p->s, (size_t)d.p->l);
        if (d.f & df::INT) return "i" + std::to_string(d.i);
        return "?";
    }
    int n() { return a_.rows * a_.cols; }
    array_entry_t a_{};
};

}  // namespace

TEST_F(DimArray, RedimKeepsTheLinearOrder) {
    _P_redim(&a_, 2, 3);
    for (int i = 0; i < 6; ++i) _leti(&a_.elems[i], i + 1);
    _P_redim(&a_, 3, 2);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(el(i), "i" + std::to_string(i + 1));
    // Puts a string in the last cell, so that shrinking to four has a block to release and not
    // just integers to forget.
    _lets(&a_.elems[5], T("text"));
    _P_redim(&a_, 2, 2);  // the last two are released
    EXPECT_EQ(n(), 4);
    _P_redim(&a_, 3, 2);
    EXPECT_EQ(el(4), "<unassigned>");
    EXPECT_EQ(el(5), "<unassigned>");
    // Unlike a redim, this keeps no values, even for cells that exist in both shapes.
    _P_newdim(&a_, 1, 2);
    EXPECT_EQ(el(0), "<unassigned>");
}

TEST_F(DimArray, BadDimensionsAbort42) {
    EXPECT_EXIT({ _P_redim(&a_, 0, 3); }, ::testing::ExitedWithCode(42), "");
    EXPECT_EXIT({ _P_redim(&a_, 3, -1); }, ::testing::ExitedWithCode(42), "");
    // Rows times columns beyond what an array can hold is refused, not wrapped.
    EXPECT_EXIT({ _P_redim(&a_, 65536, 65537); }, ::testing::ExitedWithCode(42), "");
    // Wrapped to 32 bits this product would be 1, and 65536 times 65537 would be 65536: sizes that
    // look valid but fall far short of the dimensions.
    EXPECT_EXIT({ _P_newdim(&a_, 2147483647, 2147483647); }, ::testing::ExitedWithCode(42), "");
    // EXPECT_EXIT runs its statement in a child process, so the array seen here has not been
    // touched.
    EXPECT_EQ(a_.elems, nullptr);
}

TEST_F(DimArray, MatFromADynamicArray) {
    _P_redim(&a_, 3, 1);
    // Two attributes for three elements: the third becomes an empty string, not unassigned, and
    // the count is 2.
    _P_let_dmat_dyn(a_.elems, 3, T(M("X^Y")));
    EXPECT_EQ(el(0), "X");
    EXPECT_EQ(el(1), "Y");
    EXPECT_EQ(el(2), "");
    EXPECT_EQ(__inmat[0], 2);
    EXPECT_EQ(take_raw(_P_oconv_(T("x"), T("U1C"))), "2");
    // With three attributes and one element, the last element takes the whole rest, marks
    // included, and __inmat holds -1 instead of a count.
    _P_let_dmat_dyn(a_.elems, 1, T(M("X^Y^Z")));
    EXPECT_EQ(el(0), M("X^Y^Z"));
    EXPECT_EQ(__inmat[0], -1);
}

TEST_F(DimArray, MatParse) {
    _P_redim(&a_, 5, 1);
    // An empty delimiter puts one character in each element. The bounds 0, 0 cover the whole
    // array, so elements 4 and 5 are emptied.
    EXPECT_EQ(_P_matparse_(a_.elems, 5, 0, 0, T("abc"), T("")), 3);
    EXPECT_EQ(el(0) + el(1) + el(2), "abc");
    EXPECT_EQ(el(3), "");
    EXPECT_EQ(el(4), "");
    EXPECT_EQ(__inmat[0], 3);
    EXPECT_EQ(_P_matparse_(a_.elems, 5, 2, 3, T("a,b,c"), T(",")), 2);
    EXPECT_EQ(el(1), "a");
    EXPECT_EQ(el(2), "b,c");  // the last of the range takes the rest
    // Three parts meet two elements here, as in the call before. That one named its end, 3, and
    // returned 2; this one leaves the end at 0 and returns -1.
    EXPECT_EQ(_P_matparse_(a_.elems, 5, 4, 0, T(M("p^q^r")), nullptr), -1);
    EXPECT_EQ(el(3), "p");
    EXPECT_EQ(el(4), M("q^r"));
    EXPECT_EQ(_P_matparse_(a_.elems, 5, 1, 5, T(""), T(",")), 1);
}

TEST_F(DimArray, MatBuild) {
    _P_redim(&a_, 4, 1);
    _lets(&a_.elems[0], T("A"));
    _lets(&a_.elems[1], T("B"));
    _lets(&a_.elems[2], T(""));
    _lets(&a_.elems[3], T(""));
    // The two empty elements at the end leave no trailing marks.
    EXPECT_EQ(take_raw(_P_matbuild_(a_.elems, 4, nullptr, nullptr, nullptr)), M("A^B"));
    EXPECT_EQ(take_raw(_P_matbuild_(a_.elems, 4, T("2"), nullptr, nullptr)), "B");
    // The same argument was a start position when it held "2". A comma is not a number, so it is
    // taken as the delimiter.
    EXPECT_EQ(take_raw(_P_matbuild_(a_.elems, 4, T(","), nullptr, nullptr)), "A,B");
    EXPECT_EQ(take_raw(_P_matbuild_(a_.elems, 4, T("1"), T("1"), T("-"))), "A");
    // Bounds outside the array are brought into it: 0 to 9 acts as 1 to 4.
    EXPECT_EQ(take_raw(_P_matbuild_(a_.elems, 4, T("0"), T("9"), T("-"))), "A-B");
    sdata_t* v = V("2");
    EXPECT_EQ(take_raw(_P_matbuild_(a_.elems, 4, v, nullptr, nullptr)), "B");
    EXPECT_EQ(v->l, 1);
    str_free(&v);
    // An unassigned element counts as 0 after error 10.
    _P_newdim(&a_, 2, 1);
    _lets(&a_.elems[0], T("A"));
    EXPECT_EQ(take_raw(_P_matbuild_(a_.elems, 2, nullptr, nullptr, nullptr)), M("A^0"));
    EXPECT_EQ(rt_errors(), std::vector<int>{10});
}

TEST_F(DimArray, DynamicArrayFromMat) {
    _P_redim(&a_, 4, 1);
    _lets(&a_.elems[0], T("A"));
    _lets(&a_.elems[2], T("C"));
    sdata_t* target = _str_null;
    // The unassigned second element keeps its place as an empty attribute and the fourth is
    // dropped, with no 0 put in as _P_matbuild_ does.
    _P_let_dyn_dmat(&target, a_.elems, 4);
    EXPECT_EQ(std::string(target->s, (size_t)target->l), M("A^^C"));
    EXPECT_EQ(target->f, sd::VAR);
    _leti(&a_.elems[3], 7);
    _P_let_dyn_dmat(&target, a_.elems, 4);
    EXPECT_EQ(std::string(target->s, (size_t)target->l), M("A^^C^7"));
    str_free(&target);
}

TEST_F(DimArray, WholeArrayAssignments) {
    _P_redim(&a_, 3, 1);
    _lets(&a_.elems[0], T("one"));
    // The source is itself an element of the target, so it must keep its value while the array is
    // being filled.
    _P_let_dmatd(a_.elems, 3, &a_.elems[0]);
    EXPECT_EQ(el(0) + el(1) + el(2), "oneoneone");
    EXPECT_NE(a_.elems[1].p, a_.elems[0].p);  // each element owns its copy
    _P_let_dmati(a_.elems, 3, -4);
    EXPECT_EQ(el(2), "i-4");
    _P_let_dmatr(a_.elems, 3, 1.5);
    EXPECT_EQ(a_.elems[1].f, df::V_FLT);
    _P_let_dmats(a_.elems, 3, T("s"));
    EXPECT_EQ(el(0) + el(1) + el(2), "sss");

    descr_t b[4] = {};
    _lets(&b[0], T("b1"));
    _lets(&b[1], T("b2"));
    _lets(&b[2], T("b3"));
    _leti(&b[3], 4);
    // Four values go into two elements: the last takes "b2", "b3" and 4 joined by marks, the
    // integer turned into text.
    _P_let_dmat_dmat(a_.elems, 2, b, 4);
    EXPECT_EQ(el(0), "b1");
    EXPECT_EQ(el(1), M("b2^b3^4"));
    _P_let_dmat_dmat(a_.elems, 3, b, 1);
    EXPECT_EQ(el(0), "b1");
    EXPECT_EQ(el(1), "");
    EXPECT_EQ(el(2), "");
    // TearDown looks after a_ alone, so the strings held by this local array are freed here.
    for (auto& d : b)
        if ((d.f & df::STR) && d.p) str_free(&d.p);
}
