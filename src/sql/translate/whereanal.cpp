// WHERE and HAVING analysis: predicate weights and operator result types. A DECIMAL's precision
// and scale follow the operation; a column of unknown type (an untyped dictionary column) takes
// the other operand's type, or a DECIMAL as wide as its display.
#include "sql/translate/whereanal.h"

#include <cstring>

#include "sql/support/sqlsup.h"

const TPenaltyInfo EQPenalty = {2, 10}, NEQPenalty = {2, 1}, CMPPenalty = {2, 2}, LikePenalty = {25, 5},
                   InPenalty = {2, 10}, ExistsPenalty = {2, 1}, SubqCorrelPenalty = {1000, 1}, AnyAllPenalty = {2, 1},
                   SubqSimplePenalty = {2, 1}, ArithPenalty = {1, 1};

// The neutral total to start from is {0, 1}. Adding EQPenalty {2, 10} and then LikePenalty {25, 5}
// gives {27, 50}: 27 units of overhead and about one row in fifty passing.
void AddPenaltyInfo(TPenaltyInfo* total, const TPenaltyInfo* added) {
    total->OverheadPenalty += added->OverheadPenalty;
    total->Probability *= added->Probability;
}

TPenaltyInfo InListPenalty(int n) {
    int steps = 0;
    // For n = 5 the loop sees 5 and 2 and stops at 1, so steps is 2 and the result is {6, 61}.
    // Lists of no or one value take no step and keep an overhead of 2.
    for (int v = n; v > 1; v /= 2) steps++;  // the integer part of the binary logarithm
    TPenaltyInfo p = {2 * (steps + 1), 10 * (n + 1) + 1};
    return p;
}

int Scale(const char* number) {
    const char* dot = strchr(number, '.');
    if (!dot) return 0;
    int n = 0;
    // Counting stops at the first character that is not a digit, so "12.50" gives 2, "1.5E3" gives
    // 1 and "12." gives 0.
    for (const char* p = dot + 1; *p >= '0' && *p <= '9'; p++) n++;
    return n;
}

static TValueType decimal(int p, int s) { return DecimalType(p, s); }

static int imax(int a, int b) { return a > b ? a : b; }

TValueType DecimalType(int p, int s) {
    TValueType t = {};
    t.TypeId = ID_DECIMAL;
    t.type_desc.num_type.precision = (int16_t)p;
    t.type_desc.num_type.scale = (int16_t)s;
    return t;
}

static int prec(const TValueType* t) { return t->type_desc.num_type.precision; }
static int scale(const TValueType* t) { return t->type_desc.num_type.scale; }
static int width(const TValueType* t) { return t->type_desc.char_type.width; }
static int is(const TValueType* t, TValueTypeId id) { return t->TypeId == id; }
// A whole number or an untyped value: what a day count added to a date may be.
static int day_count(const TValueType* t) { return is(t, ID_UNKNOWN) || (is(t, ID_DECIMAL) && scale(t) == 0); }

// ADD, SUB, MUL and DIV; 0 when the operands do not combine.
static int arithmetic(int kind, const TValueType* l, const TValueType* r, TValueType* out) {
    // Operand types are tried in a fixed order. DECIMAL(5,2) with DECIMAL(3,1) gives DECIMAL(8,3)
    // for MUL, DECIMAL(5,2) for DIV and DECIMAL(6,2) for ADD or SUB. A DIV of equal scales always
    // gets scale 2. Only pairs that are not made up of DECIMAL and unknown operands reach the date
    // rules.
    int ld = is(l, ID_DECIMAL), rd = is(r, ID_DECIMAL), lu = is(l, ID_UNKNOWN), ru = is(r, ID_UNKNOWN);
    if (ld && rd) {
        if (kind == NK_MUL)
            *out = decimal(imax(prec(l), prec(r)) + scale(l) + scale(r), scale(l) + scale(r));
        else if (kind == NK_DIV)
            *out = decimal(imax(prec(l), prec(r)), scale(l) == scale(r) ? 2 : imax(scale(l), scale(r)));
        else
            *out = decimal(imax(prec(l), prec(r)) + 1, imax(scale(l), scale(r)));
    } else if (ld && ru) {
        *out = *l;
    } else if (lu && rd) {
        *out = *r;
    } else if (lu && ru) {
        *out = decimal(imax(width(l), width(r)) - 1, 0);
    } else if (kind == NK_ADD && day_count(l) && is(r, ID_DATE)) {
        *out = *r;
    } else if ((kind == NK_ADD || kind == NK_SUB) && is(l, ID_DATE) && day_count(r)) {
        *out = *l;
    } else if (kind == NK_SUB && is(l, ID_DATE) && is(r, ID_DATE)) {
        *out = decimal(10, 0);
        // A difference of two dates is nullable even when both operands are NOTNULL, so this
        // branch returns before the common rule below can overwrite it.
        out->Nullable = NULLABLE;
        return 1;
    } else {
        return 0;
    }
    // The operands are read again after *out has been written, so out must not point at either of
    // them.
    out->Nullable = l->Nullable == NULLABLE || r->Nullable == NULLABLE ? NULLABLE : NOTNULL;
    return 1;
}

static int is_text(const TValueType* t) { return is(t, ID_UNKNOWN) || is(t, ID_CHAR) || is(t, ID_VARCHAR); }

static int concatenation(const TValueType* l, const TValueType* r, TValueType* out) {
    if (!is_text(l) || !is_text(r)) return 0;
    TValueType t = {};
    // The result stays CHAR only when both sides are CHAR; an untyped or VARCHAR side makes it
    // VARCHAR.
    t.TypeId = is(l, ID_CHAR) && is(r, ID_CHAR) ? ID_CHAR : ID_VARCHAR;
    int len = l->type_desc.char_type.length + r->type_desc.char_type.length;
    int w = width(l) + width(r);
    // Length and display width are capped separately at 254: lengths 200 and 100 give 254, not
    // 300.
    t.type_desc.char_type.length = len > 254 ? 254 : len;
    t.type_desc.char_type.width = w > 254 ? 254 : w;
    t.type_desc.char_type.justif = 0;
    *out = t;
    return 1;
}

int GetNodeType(int kind, const TValueType* left, const TValueType* right, TValueType* result) {
    int ok = 0;
    if (kind == NK_ADD || kind == NK_SUB || kind == NK_MUL || kind == NK_DIV)
        ok = arithmetic(kind, left, right, result);
    else if (kind == NK_CONCATOP)
        ok = concatenation(left, right, result);
    // On failure the result is left unwritten and errorc is set as well as returned, so callers
    // need not set a message. Success does not clear an earlier errorc.
    if (ok) return 0;
    errorc = MSG_TYPE_MISMATCH;
    return MSG_TYPE_MISMATCH;
}
