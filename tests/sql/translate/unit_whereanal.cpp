// Operator result types and predicate weights of WHERE and HAVING analysis.
#include "sql/translate/whereanal.h"
#include "sql/sql_fixture.h"

namespace {

// The zeroed struct leaves every field not set here at 0. An operand is NOTNULL unless the caller
// says otherwise, which lets the nullability checks vary just that one property.
TValueType dec(int p, int s, TNullable n = NOTNULL) {
    TValueType t = {};
    t.TypeId = ID_DECIMAL;
    t.Nullable = n;
    t.type_desc.num_type.precision = (int16_t)p;
    t.type_desc.num_type.scale = (int16_t)s;
    return t;
}
TValueType text(TValueTypeId id, int n) {
    TValueType t = {};
    t.TypeId = id;
    t.type_desc.char_type.length = t.type_desc.char_type.width = n;
    return t;
}
TValueType date() {
    TValueType t = {};
    t.TypeId = ID_DATE;
    return t;
}

class WhereAnalysis : public SqlTest {};

TEST_F(WhereAnalysis, ResultTypesOfOperators) {
    // Each row gives an operator, its two operands and the expected result. Adding (5,2) and (7,0)
    // expects (8,2): one digit more than the larger precision, with the larger scale. Multiplying
    // (5,2) by (7,1) adds the scales to 3, but expects precision 10 although 5 + 7 is 12.
    // Concatenating lengths 200 and 100 expects 254, not 300. A number added to a date must have
    // scale 0, so (3,1) expects message 11.
    const struct {
        int kind;
        TValueType l, r;
        TValueTypeId id;
        int a, b;  // precision and scale, or length and width
        int message;
    } cases[] = {
        {NK_ADD, dec(5, 2), dec(7, 0), ID_DECIMAL, 8, 2, 0},
        {NK_SUB, dec(5, 2), dec(7, 3), ID_DECIMAL, 8, 3, 0},
        {NK_MUL, dec(5, 2), dec(7, 1), ID_DECIMAL, 10, 3, 0},
        {NK_DIV, dec(5, 2), dec(5, 2), ID_DECIMAL, 5, 2, 0},
        {NK_DIV, dec(5, 1), dec(5, 3), ID_DECIMAL, 5, 3, 0},
        {NK_DIV, dec(9, 0), dec(4, 0), ID_DECIMAL, 9, 2, 0},
        {NK_ADD, dec(6, 1), text(ID_UNKNOWN, 8), ID_DECIMAL, 6, 1, 0},
        {NK_MUL, text(ID_UNKNOWN, 8), dec(4, 2), ID_DECIMAL, 4, 2, 0},
        {NK_ADD, text(ID_UNKNOWN, 8), text(ID_UNKNOWN, 12), ID_DECIMAL, 11, 0, 0},
        {NK_DIV, text(ID_UNKNOWN, 3), text(ID_UNKNOWN, 2), ID_DECIMAL, 2, 0, 0},
        {NK_ADD, dec(3, 0), date(), ID_DATE, 0, 0, 0},
        {NK_ADD, date(), dec(3, 0), ID_DATE, 0, 0, 0},
        {NK_SUB, date(), text(ID_UNKNOWN, 4), ID_DATE, 0, 0, 0},
        {NK_SUB, date(), date(), ID_DECIMAL, 10, 0, 0},
        {NK_ADD, dec(3, 1), date(), ID_UNKNOWN, 0, 0, 11},
        {NK_SUB, dec(3, 0), date(), ID_UNKNOWN, 0, 0, 11},
        {NK_ADD, date(), date(), ID_UNKNOWN, 0, 0, 11},
        {NK_MUL, text(ID_CHAR, 2), dec(3, 0), ID_UNKNOWN, 0, 0, 11},
        {NK_CONCATOP, text(ID_CHAR, 3), text(ID_CHAR, 4), ID_CHAR, 7, 7, 0},
        {NK_CONCATOP, text(ID_CHAR, 3), text(ID_VARCHAR, 4), ID_VARCHAR, 7, 7, 0},
        {NK_CONCATOP, text(ID_VARCHAR, 200), text(ID_UNKNOWN, 100), ID_VARCHAR, 254, 254, 0},
        {NK_CONCATOP, text(ID_CHAR, 3), dec(3, 0), ID_UNKNOWN, 0, 0, 11},
    };
    for (auto& c : cases) {
        // Reset for each row, because errorc is compared below and an 11 from an earlier row could
        // otherwise linger.
        errorc = 0;
        TValueType out = {};
        int m = GetNodeType(c.kind, &c.l, &c.r, &out);
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " " << c.l.TypeId << "," << c.r.TypeId);
        EXPECT_EQ(m, c.message);
        EXPECT_EQ(errorc, c.message);
        // A refused operation has no result to compare, so the ID_UNKNOWN in those rows is never
        // checked.
        if (m) continue;
        EXPECT_EQ(out.TypeId, c.id);
        // A and b mean different things by type; for a date they are ignored and only the type id
        // counts.
        if (c.id == ID_DECIMAL) {
            EXPECT_EQ(out.type_desc.num_type.precision, c.a);
            EXPECT_EQ(out.type_desc.num_type.scale, c.b);
        } else if (c.id != ID_DATE) {
            EXPECT_EQ(out.type_desc.char_type.length, c.a);
            EXPECT_EQ(out.type_desc.char_type.width, c.b);
        }
    }
    // arithmetic is nullable when either operand is; a difference of dates always
    TValueType out = {};
    TValueType a = dec(4, 0), b = dec(4, 0, NULLABLE), d = date();
    GetNodeType(NK_ADD, &a, &b, &out);
    EXPECT_EQ(out.Nullable, NULLABLE);
    // Out still holds NULLABLE from the addition, so this passes only if the call writes the field
    // anew.
    GetNodeType(NK_MUL, &a, &a, &out);
    EXPECT_EQ(out.Nullable, NOTNULL);
    GetNodeType(NK_SUB, &d, &d, &out);
    EXPECT_EQ(out.Nullable, NULLABLE);
}

TEST_F(WhereAnalysis, PenaltiesAddOverheadsAndMultiplyProbabilities) {
    // 0 and 1 are the neutral starts for a sum and a product; a starting probability of 0 would
    // stay 0.
    TPenaltyInfo p = {0, 1};
    AddPenaltyInfo(&p, &EQPenalty);
    AddPenaltyInfo(&p, &ArithPenalty);
    EXPECT_EQ(p.OverheadPenalty, 3);
    EXPECT_EQ(p.Probability, 10);
    // LikePenalty adds 25 to the overhead (3 to 28) and multiplies the probability by 5 (10 to
    // 50).
    AddPenaltyInfo(&p, &LikePenalty);
    EXPECT_EQ(p.OverheadPenalty, 28);
    EXPECT_EQ(p.Probability, 50);
}

TEST_F(WhereAnalysis, InListsAndScales) {
    // The expected overhead is twice the number of binary digits in n, so 7 (three digits) gives 6
    // and 8 (four) gives 8. The probability is 10 * n + 11.
    const struct {
        int n, overhead, probability;
    } lists[] = {{1, 2, 21}, {2, 4, 31}, {7, 6, 81}, {8, 8, 91}, {1000, 20, 10011}};
    for (auto& l : lists) {
        TPenaltyInfo p = InListPenalty(l.n);
        EXPECT_EQ(p.OverheadPenalty, l.overhead) << l.n;
        EXPECT_EQ(p.Probability, l.probability) << l.n;
    }
    EXPECT_EQ(Scale("12"), 0);
    EXPECT_EQ(Scale("12."), 0);
    EXPECT_EQ(Scale("12.345"), 3);
    EXPECT_EQ(Scale(".5"), 1);
    // The exponent neither counts as digits nor shifts the scale.
    EXPECT_EQ(Scale("1.25E3"), 2);
}

}  // namespace
