// Typed values and their operation tables.
#include "sql/support/sqltypes.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sql/support/sqlsup.h"

// Zero until Types_Init has run, and arith_null does not take zero for null, so Types_Init must
// come before the first use of a double cell.
double SqlNull_Value;
// The largest int is set aside as the null of integer, date and time cells, which leaves
// 2147483646 as the greatest ordinary value.
int SqlNull_Int_Value = 2147483647;

void Types_Init(void) {
    // All bits set is a NaN, which is unequal even to itself under ==; hence the comparison of
    // bits in arith_null.
    memset(&SqlNull_Value, 0xFF, sizeof SqlNull_Value);
    SqlNull_Int_Value = 2147483647;
}

static TSingleValue cell_int(int v) {
    TSingleValue r;
    // The double is cleared first so that the bytes the int does not cover have a definite value.
    r.AsDouble = 0;
    r.AsInt = v;
    return r;
}
static TSingleValue cell_double(double v) {
    TSingleValue r;
    r.AsDouble = v;
    return r;
}
static TSingleValue cell_ptr(char* p) {
    TSingleValue r;
    r.AsDouble = 0;
    r.AsCharPtr = p;
    return r;
}

// SqlNull_Value is every bit set (Types_Init); compared as bits, it never equals a number.
static int arith_null(double d) {
    uint64_t bits;
    // Copying the bytes reads the pattern without breaking the aliasing rules. A NaN with any
    // other pattern is not null.
    memcpy(&bits, &d, sizeof bits);
    return bits == UINT64_MAX;
}

// ---- the fillers of slots where an operation does not apply ----

#define ERR_FUNCS(name, msg)                                                                    \
    [[maybe_unused]] static TSingleValue name##_make(void) {                                                     \
        sql_fail(msg);                                                                          \
        return cell_ptr(nullptr);                                                               \
    }                                                                                           \
    [[maybe_unused]] static int name##_isnull(TSingleValue) {                                                    \
        sql_fail(msg);                                                                          \
        return 0;                                                                               \
    }                                                                                           \
    [[maybe_unused]] static TSingleValue name##_fromtesk(const char*, int, int, unsigned) {                      \
        sql_fail(msg);                                                                          \
        return cell_ptr(nullptr);                                                               \
    }                                                                                           \
    [[maybe_unused]] static int name##_compare(TSingleValue, TSingleValue) {                                     \
        sql_fail(msg);                                                                          \
        return 0;                                                                               \
    }                                                                                           \
    [[maybe_unused]] static TSingleValue name##_binary(TSingleValue, TSingleValue) {                             \
        sql_fail(msg);                                                                          \
        return cell_ptr(nullptr);                                                               \
    }                                                                                           \
    [[maybe_unused]] static TSingleValue name##_unary(TSingleValue) {                                            \
        sql_fail(msg);                                                                          \
        return cell_ptr(nullptr);                                                               \
    }                                                                                           \
    [[maybe_unused]] static void name##_clean(TSingleValue) { sql_fail(msg); }                                   \
    [[maybe_unused]] static char* name##_tostring(TSingleValue) {                                                \
        sql_fail(msg);                                                                          \
        return nullptr;                                                                         \
    }

// Each line makes eight functions, one per signature used in the tables below. They report the
// message and return a zero or null result, so a table needs no empty slots and a caller can index
// it by type without a test.
ERR_FUNCS(ErrUnknownType, MSG_UNKNOWN_TYPE)
ERR_FUNCS(ErrBadArgForOp, MSG_BAD_ARG_FOR_OP)
ERR_FUNCS(ErrCannotConvert, MSG_CANNOT_CONVERT)

static int ErrBadArgForOp_vtc(TValueType*, TValueType*) {
    // 1 means "does not fit", as in the other functions of ValueTypeCompare.
    sql_fail(MSG_BAD_ARG_FOR_OP);
    return 1;
}

// ---- null and zero ----

static TSingleValue SqlNull_ARITH(void) { return cell_double(SqlNull_Value); }
// A null text is the null pointer, distinct from the empty text that Zero_STRING allocates.
static TSingleValue SqlNull_STRING(void) { return cell_ptr(nullptr); }
static TSingleValue SqlNull_MULTITYPE(void) { return cell_ptr(nullptr); }
static TSingleValue SqlNull_DATE_T(void) { return cell_int(SqlNull_Int_Value); }

static TSingleValue Zero_ARITH(void) { return cell_double(0.0); }
// Allocated although empty, because Clean_String frees each text it is given.
static TSingleValue Zero_STRING(void) { return cell_ptr(STRDUP("")); }
static TSingleValue Zero_MULTITYPE(void) {
    TMultiType* m = (TMultiType*)CALLOC(1, sizeof(TMultiType));
    // All three bits are set: 1 for the text, 2 for the double, 4 for the int. The cleared block
    // is valid as each of them, and ConvertMultiToDouble returns its 0 instead of reading the
    // empty text, which it would turn into null.
    if (m) m->Flags = 7;
    TSingleValue r = cell_ptr(nullptr);
    r.AsMulti = m;
    return r;
}

static int IsSqlNull_ARITH(TSingleValue v) { return arith_null(v.AsDouble); }
static int IsSqlNull_STRING(TSingleValue v) { return v.AsCharPtr == nullptr; }
static int IsSqlNull_MULTITYPE(TSingleValue v) { return v.AsMulti == nullptr; }
// Serves integer, date and time cells alike, which share one null value.
static int IsSqlNull_Integer(TSingleValue v) { return v.AsInt == SqlNull_Int_Value; }
// A cell of the NULL type is null whatever it holds.
static int IsSqlNull_NULL(TSingleValue) { return 1; }

// ---- values from item texts ----

TMultiType* NewMultiType(const char* text, int length) {
    // Only length bytes are added for the text, so sizeof(TMultiType) itself must provide the room
    // for the closing zero.
    TMultiType* m = (TMultiType*)CALLOC(1, sizeof(TMultiType) + (size_t)length);
    if (!m) return nullptr;
    // With length 0 the text pointer is not touched and so may be null.
    if (length) memcpy(m->AsChar, text, (size_t)length);
    m->AsChar[length] = 0;
    // Only the text is valid so far. ConvertMultiToInt and ConvertMultiToDouble work out the
    // numbers when first asked and then set their own bits.
    m->Flags = 1;
    return m;
}

// Reads a number from an item's text as sscanf's "%lf" does (leading blanks, then the longest number;
// 0 when there is none). Short texts are read from a stack copy.
static int text_number(const char* text, int length, double* d) {
    // The common stored form, a whole number of at most 15 digits, is exact in a double.
    int i = length > 0 && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    // At least one digit must follow the sign. "-42" gives i = 1, v = 42 and k = 3, the whole
    // length; "1.5" stops at the point and goes on to strtod below.
    if (length > i && length - i <= 15) {
        int64_t v = 0;
        int k = i;
        for (; k < length && text[k] >= '0' && text[k] <= '9'; k++) v = v * 10 + (text[k] - '0');
        // The sign is applied to the double and not to v, so "-0" gives -0.0 just as strtod does.
        if (k == length) {
            *d = text[0] == '-' ? -(double)v : (double)v;
            return 1;
        }
    }
    // strtod needs a closing zero, which the text of an item is not required to have. Up to 63
    // characters fit here; longer texts take an allocated copy.
    char small[64];
    char* copy = length < (int)sizeof small ? small : BlockToString(text, (size_t)length);
    if (!copy) return 0;
    if (copy == small) {
        memcpy(small, text, (size_t)length);
        small[length] = 0;
    }
    char* end;
    *d = strtod(copy, &end);
    // strtod leaves end at the start when it found no number. Characters after the number are
    // accepted: "12abc" reads as 12.
    int ok = end != copy;
    if (copy != small) free(copy);
    return ok;
}

static TSingleValue ConvertTESKTo_ARITH(const char* text, int length, int Nullable, unsigned Scale) {
    // An empty text is not an error: it is null in a nullable column and 0 in any other.
    if (length == 0) return cell_double(Nullable ? SqlNull_Value : 0.0);
    double d = 0;
    if (!text_number(text, length, &d)) {
        sql_fail(MSG_NOT_A_NUMBER);
        return cell_double(SqlNull_Value);
    }
    // Scale is the divisor itself, not a number of decimals: "1234" with Scale 100 gives 12.34. 0
    // means no division.
    if (Scale) d /= (double)Scale;
    return cell_double(d);
}

static TSingleValue ConvertTESKTo_STRING(const char* text, int length, int Nullable, unsigned) {
    // In a column that is not nullable an empty text stays an empty text, with a block of its own.
    if (length == 0 && Nullable) return cell_ptr(nullptr);
    return cell_ptr(BlockToString(text, (size_t)length));
}

static TSingleValue ConvertTESKTo_DATE_T(const char* text, int length, int Nullable, unsigned) {
    if (length == 0) return cell_int(Nullable ? SqlNull_Int_Value : 0);
    char* copy = BlockToString(text, (size_t)length);
    int v = 0;
    // A copy that could not be made takes the same way as a text without a number. free accepts
    // the null pointer.
    int ok = copy && sscanf(copy, "%d", &v) == 1;
    free(copy);
    if (!ok) {
        sql_fail(MSG_NOT_A_NUMBER);
        return cell_int(SqlNull_Int_Value);
    }
    return cell_int(v);
}

static TSingleValue ConvertTESKTo_MULTITYPE(const char* text, int length, int Nullable, unsigned) {
    TSingleValue r = cell_ptr(nullptr);
    if (length == 0 && Nullable) return r;
    // The text is stored unread; whether it is a number shows only when a conversion asks for one.
    r.AsMulti = NewMultiType(text, length);
    return r;
}

// ---- comparisons ----

static int sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

static int Compare_ARITH(TSingleValue a, TSingleValue b) {
    // Nulls are sorted out first: the null is a NaN, for which < and > are both false, so it would
    // otherwise equal every number. A null sorts before every number.
    int na = arith_null(a.AsDouble), nb = arith_null(b.AsDouble);
    if (na || nb) return na && nb ? 0 : na ? -1 : 1;
    return a.AsDouble < b.AsDouble ? -1 : a.AsDouble > b.AsDouble ? 1 : 0;
}

// A null text sorts before every other text; two nulls are equal.
static int Compare_LSTRING(TSingleValue a, TSingleValue b) { return sign(vcistrcmp(a.AsCharPtr, b.AsCharPtr)); }

int Compare_RSTRING(TSingleValue a, TSingleValue b) {
    if (!a.AsCharPtr || !b.AsCharPtr) return a.AsCharPtr ? 1 : b.AsCharPtr ? -1 : 0;
    // The shorter text comes first and only equal lengths are compared by content. Digits without
    // leading zeros so sort by their number: "9" comes before "10".
    size_t la = strlen(a.AsCharPtr), lb = strlen(b.AsCharPtr);
    if (la != lb) return la < lb ? -1 : 1;
    return sign(vcistrcmp(a.AsCharPtr, b.AsCharPtr));
}

static int Compare_MULTITYPE(TSingleValue a, TSingleValue b) {
    // The texts are compared even when the numbers of both values have already been worked out.
    return sign(vcistrcmp(a.AsMulti ? a.AsMulti->AsChar : nullptr, b.AsMulti ? b.AsMulti->AsChar : nullptr));
}

// The null is the largest int and so sorts last here, unlike in Compare_ARITH. Comparing instead
// of subtracting avoids an overflow for values far apart.
static int Compare_INTEGER(TSingleValue a, TSingleValue b) { return a.AsInt < b.AsInt ? -1 : a.AsInt > b.AsInt ? 1 : 0; }

// Day number and seconds of a stored timestamp "day*seconds".
static void timestamp_parts(const char* s, long* day, long* secs) {
    // For "100*5" strtol stops at the star, giving day 100 and 5 seconds; without a star the
    // seconds are 0.
    char* end;
    *day = strtol(s, &end, 10);
    *secs = *end == '*' ? strtol(end + 1, nullptr, 10) : 0;
}

int Compare_TIMESTAMP(TSingleValue a, TSingleValue b) {
    if (!a.AsCharPtr || !b.AsCharPtr) return a.AsCharPtr ? 1 : b.AsCharPtr ? -1 : 0;
    long da, sa, db, sb;
    // Both parts are compared as numbers, since as plain text "100*10" would come before "100*9".
    timestamp_parts(a.AsCharPtr, &da, &sa);
    timestamp_parts(b.AsCharPtr, &db, &sb);
    if (da != db) return da < db ? -1 : 1;
    return sa < sb ? -1 : sa > sb ? 1 : 0;
}

// ---- arithmetic ----
// A null operand gives a null result. Integer arithmetic wraps in 32 bits; integer division by 0
// gives the null value; doubles follow IEEE (division by 0.0 is an infinity).

static TSingleValue Add_ARITH(TSingleValue a, TSingleValue b) {
    // The null is tested for and not left to the addition: IEEE arithmetic would give some NaN,
    // but not surely the one with every bit set that arith_null looks for.
    if (arith_null(a.AsDouble) || arith_null(b.AsDouble)) return cell_double(SqlNull_Value);
    return cell_double(a.AsDouble + b.AsDouble);
}
static TSingleValue Subtract_ARITH(TSingleValue a, TSingleValue b) {
    if (arith_null(a.AsDouble) || arith_null(b.AsDouble)) return cell_double(SqlNull_Value);
    return cell_double(a.AsDouble - b.AsDouble);
}
static TSingleValue Multiply_ARITH(TSingleValue a, TSingleValue b) {
    if (arith_null(a.AsDouble) || arith_null(b.AsDouble)) return cell_double(SqlNull_Value);
    return cell_double(a.AsDouble * b.AsDouble);
}
static TSingleValue Divide_ARITH(TSingleValue a, TSingleValue b) {
    if (arith_null(a.AsDouble) || arith_null(b.AsDouble)) return cell_double(SqlNull_Value);
    return cell_double(a.AsDouble / b.AsDouble);
}
static TSingleValue Negate_ARITH(TSingleValue a) {
    // This test has to come first, as flipping the top bit of the null would leave a pattern that
    // is no longer null.
    if (arith_null(a.AsDouble)) return a;
    uint64_t bits;
    memcpy(&bits, &a.AsDouble, 8);
    // Only the sign bit changes, so 0.0 becomes -0.0; ShownDecimal and whole_units later keep that
    // sign out of the text.
    bits ^= 0x8000000000000000ULL;
    memcpy(&a.AsDouble, &bits, 8);
    return a;
}

static int int_null(int v) { return v == SqlNull_Int_Value; }

static TSingleValue Add_INTEGER(TSingleValue a, TSingleValue b) {
    if (int_null(a.AsInt) || int_null(b.AsInt)) return cell_int(SqlNull_Int_Value);
    // Unsigned addition wraps by definition where signed overflow would be undefined: 2147483646 +
    // 2 gives -2147483648.
    return cell_int((int)((uint32_t)a.AsInt + (uint32_t)b.AsInt));
}
static TSingleValue Subtract_INTEGER(TSingleValue a, TSingleValue b) {
    if (int_null(a.AsInt) || int_null(b.AsInt)) return cell_int(SqlNull_Int_Value);
    return cell_int((int)((uint32_t)a.AsInt - (uint32_t)b.AsInt));
}
static TSingleValue Multiply_INTEGER(TSingleValue a, TSingleValue b) {
    if (int_null(a.AsInt) || int_null(b.AsInt)) return cell_int(SqlNull_Int_Value);
    // The product of two ints always fits in 64 bits, and the low 32 are kept: 65536 * 65536 gives
    // 0.
    return cell_int((int)(uint32_t)((int64_t)a.AsInt * (int64_t)b.AsInt));
}
static TSingleValue Divide_INTEGER(TSingleValue a, TSingleValue b) {
    if (int_null(a.AsInt) || int_null(b.AsInt) || b.AsInt == 0) return cell_int(SqlNull_Int_Value);
    // The true quotient, 2147483648, does not fit in an int, and the division would be undefined.
    // The result given is the wrapped one, in line with the other operations.
    if (a.AsInt == INT_MIN && b.AsInt == -1) return cell_int(INT_MIN);
    return cell_int(a.AsInt / b.AsInt);
}
static TSingleValue Negate_INTEGER(TSingleValue a) {
    if (int_null(a.AsInt)) return a;
    // Subtracting from an unsigned 0 keeps INT_MIN defined: it stays INT_MIN.
    return cell_int((int)(0u - (uint32_t)a.AsInt));
}

// ---- copy and clean ----

static TSingleValue Copy_Simple(TSingleValue v) { return v; }
// The copy has a block of its own, so it and its source are each cleaned once.
static TSingleValue Copy_String(TSingleValue v) { return cell_ptr(v.AsCharPtr ? STRDUP(v.AsCharPtr) : nullptr); }
static TSingleValue Copy_Multi(TSingleValue v) {
    if (!v.AsMulti) return v;
    // The block is sized by the text up to its first zero. Copying the head with it carries over
    // Flags and any numbers already worked out, so the copy need not read its text again.
    size_t n = strlen(v.AsMulti->AsChar);
    TMultiType* m = (TMultiType*)MALLOC(sizeof(TMultiType) + n);
    if (m) memcpy(m, v.AsMulti, sizeof(TMultiType) + n);
    TSingleValue r = cell_ptr(nullptr);
    r.AsMulti = m;
    return r;
}
static TSingleValue Copy_Blob(TSingleValue v) {
    if (!v.AsCharPtr) return v;
    // The value is a decimal count, a zero byte and then that many raw bytes. For a count of "3"
    // head is 1 and total is 1 + 1 + 3 = 5. strlen alone would miss the data.
    size_t head = strlen(v.AsCharPtr);
    long count = strtol(v.AsCharPtr, nullptr, 10);
    // A negative count is taken as no data, since as a size_t it would become huge.
    if (count < 0) count = 0;
    size_t total = head + 1 + (size_t)count;
    char* p = (char*)MALLOC(total);
    if (p) memcpy(p, v.AsCharPtr, total);
    return cell_ptr(p);
}

static void Clean_Simple(TSingleValue) {}
// Nulls need no test here or in Clean_Multi, because free ignores the null pointer.
static void Clean_String(TSingleValue v) { free(v.AsCharPtr); }
static void Clean_Multi(TSingleValue v) { free(v.AsMulti); }

// ---- conversions ----

static TSingleValue ReturnAsIs(TSingleValue v) { return v; }
static TSingleValue ConvertIntToDouble(TSingleValue v) {
    // The null has to be translated, or it would come out as the ordinary number 2147483647.
    if (int_null(v.AsInt)) return cell_double(SqlNull_Value);
    return cell_double((double)v.AsInt);
}
// The source cell is not looked at in these three: a value of the NULL type simply becomes the
// null of the target type.
static TSingleValue ConvertNullToDouble(TSingleValue) { return cell_double(SqlNull_Value); }
static TSingleValue ConvertNullToInt(TSingleValue) { return cell_int(SqlNull_Int_Value); }
static TSingleValue ConvertNullToMulti(TSingleValue) { return cell_ptr(nullptr); }

static TSingleValue ConvertMultiToInt(TSingleValue v) {
    TMultiType* m = v.AsMulti;
    if (!m) return cell_int(SqlNull_Int_Value);
    // Bit 4 says that AsInt is valid. The result is kept in the value itself, so a conversion
    // writes to the block all holders of this pointer share, and the text is read at most once
    // when it succeeds.
    if (!(m->Flags & 4)) {
        if (m->AsChar[0] == 0) {
            m->AsInt = 0;
        } else if (sscanf(m->AsChar, "%d", &m->AsInt) != 1) {
            sql_fail(MSG_NOT_A_NUMBER);
            // The bit stays clear, so the next conversion tries again and reports again.
            return cell_int(SqlNull_Int_Value);
        }
        m->Flags |= 4;
    }
    return cell_int(m->AsInt);
}

static TSingleValue ConvertMultiToDouble(TSingleValue v) {
    TMultiType* m = v.AsMulti;
    if (!m) return cell_double(SqlNull_Value);
    // The same scheme as in ConvertMultiToInt, with bit 2 for AsDouble; the two numbers are read
    // from the text independently of each other.
    if (!(m->Flags & 2)) {
        if (m->AsChar[0] == 0) {
            m->AsDouble = SqlNull_Value;
        } else if (sscanf(m->AsChar, "%lf", &m->AsDouble) != 1) {
            sql_fail(MSG_NOT_A_NUMBER);
            return cell_double(SqlNull_Value);
        }
        m->Flags |= 2;
    }
    return cell_double(m->AsDouble);
}

// The result points into the value's own block. It lives only as long as the value and must not be
// passed to Clean_String.
static TSingleValue ConvertMultiToString(TSingleValue v) { return cell_ptr(v.AsMulti ? v.AsMulti->AsChar : nullptr); }

static char* ConvertDoubleToString(TSingleValue v) {
    // A null gives no text at all, not an empty one; the other functions of ConvertToString do the
    // same.
    if (arith_null(v.AsDouble)) return nullptr;
    return DoubleToString(v.AsDouble);
}
static char* ConvertIntegerToString(TSingleValue v) {
    if (int_null(v.AsInt)) return nullptr;
    return LongToString(v.AsInt);
}
// Unlike ConvertMultiToString, this and the next function give a new block that the caller has to
// free.
static char* ConvertStringToString(TSingleValue v) { return v.AsCharPtr ? STRDUP(v.AsCharPtr) : nullptr; }
static char* ConvertMultiTypeToString(TSingleValue v) { return v.AsMulti ? STRDUP(v.AsMulti->AsChar) : nullptr; }

// ---- SQL column types ----

static int vtc_unknown(TValueType*, TValueType* b) { return b->TypeId == ID_UNKNOWN ? 0 : 1; }
// 0 means that b fits and 1 that it does not. A null fits every type that calls for a particular
// one.
static int vtc_decimal(TValueType*, TValueType* b) { return b->TypeId == ID_DECIMAL || b->TypeId == ID_NULL ? 0 : 1; }
// The relation is not symmetric: a text type accepts UNKNOWN, but vtc_unknown accepts UNKNOWN
// only, so the order of the arguments matters.
static int vtc_char(TValueType*, TValueType* b) {
    switch (b->TypeId) {
    case ID_UNKNOWN:
    case ID_CHAR:
    case ID_VARCHAR:
    case ID_NULL: return 0;
    default: return 1;
    }
}
static int vtc_same(TValueType* a, TValueType* b) { return b->TypeId == a->TypeId || b->TypeId == ID_NULL ? 0 : 1; }
static int vtc_null(TValueType*, TValueType*) { return 0; }

// ---- the tables ----


TMakeFunc SqlNull[IT_TYPES] = {ErrUnknownType_make,         SqlNull_ARITH,     SqlNull_STRING, SqlNull_STRING,
                               ErrBadArgForOp_make,         SqlNull_DATE_T,    ErrBadArgForOp_make,       SqlNull_MULTITYPE,
                               SqlNull_MULTITYPE, SqlNull_DATE_T,   SqlNull_STRING, SqlNull_STRING};
// The slots of every table here stand in the order given above Convert, from UNKNOWN to LVB; a new
// type needs its entry at the same position in each of them.
TMakeFunc Zero[IT_TYPES] = {ErrUnknownType_make, Zero_ARITH,     Zero_STRING, Zero_STRING, ErrBadArgForOp_make, ErrBadArgForOp_make,
                            ErrBadArgForOp_make, Zero_MULTITYPE, ErrBadArgForOp_make,    ErrBadArgForOp_make,    ErrBadArgForOp_make, ErrBadArgForOp_make};
// This table covers INTEGER and NULL, so a test for null works on more types than Zero has a value
// for.
TIsNullFunc IsSqlNull[IT_TYPES] = {ErrUnknownType_isnull,        IsSqlNull_ARITH,   IsSqlNull_STRING, IsSqlNull_STRING,
                                   ErrBadArgForOp_isnull,        IsSqlNull_Integer, IsSqlNull_Integer, IsSqlNull_MULTITYPE,
                                   IsSqlNull_NULL,    IsSqlNull_Integer, IsSqlNull_STRING, IsSqlNull_STRING};
TFromTeskFunc ConvertTESKTo[IT_TYPES] = {
    ErrUnknownType_fromtesk,         ConvertTESKTo_ARITH,  ConvertTESKTo_STRING,    ConvertTESKTo_STRING,
    ErrBadArgForOp_fromtesk,         ConvertTESKTo_DATE_T, ErrBadArgForOp_fromtesk,            ConvertTESKTo_MULTITYPE,
    ErrBadArgForOp_fromtesk,         ConvertTESKTo_DATE_T, ConvertTESKTo_STRING,    ConvertTESKTo_STRING};
// BINARY, DATE, INTEGER and TIME cells are all compared as ints. RSTRING differs from LSTRING only
// here: its length counts first.
TCompareFunc Compare[IT_TYPES] = {ErrUnknownType_compare,     Compare_ARITH,    Compare_LSTRING,   Compare_RSTRING,
                                  Compare_INTEGER, Compare_INTEGER,  Compare_INTEGER,   Compare_MULTITYPE,
                                  ErrBadArgForOp_compare,     Compare_INTEGER,  Compare_TIMESTAMP, ErrBadArgForOp_compare};
// Sums and differences are defined for dates and times as well as for numbers, all as 32-bit ints
// except ARITH.
TBinaryFunc Add[IT_TYPES] = {ErrUnknownType_binary,  Add_ARITH,   ErrBadArgForOp_binary,  ErrBadArgForOp_binary, Add_INTEGER, Add_INTEGER,
                             Add_INTEGER, ErrBadArgForOp_binary,  ErrBadArgForOp_binary,  Add_INTEGER, ErrBadArgForOp_binary, ErrBadArgForOp_binary};
TBinaryFunc Subtract[IT_TYPES] = {ErrUnknownType_binary,       Subtract_ARITH, ErrBadArgForOp_binary, ErrBadArgForOp_binary,
                                  Subtract_INTEGER, Subtract_INTEGER, Subtract_INTEGER, ErrBadArgForOp_binary,
                                  ErrBadArgForOp_binary,       Subtract_INTEGER, ErrBadArgForOp_binary, ErrBadArgForOp_binary};
// Products, quotients and negation exist for ARITH and INTEGER only; a date or time ends in the
// error filler.
TBinaryFunc Multiply[IT_TYPES] = {ErrUnknownType_binary, Multiply_ARITH,   ErrBadArgForOp_binary, ErrBadArgForOp_binary, ErrBadArgForOp_binary, ErrBadArgForOp_binary,
                                  Multiply_INTEGER, ErrBadArgForOp_binary, ErrBadArgForOp_binary, ErrBadArgForOp_binary, ErrBadArgForOp_binary, ErrBadArgForOp_binary};
TBinaryFunc Divide[IT_TYPES] = {ErrUnknownType_binary, Divide_ARITH,   ErrBadArgForOp_binary, ErrBadArgForOp_binary, ErrBadArgForOp_binary, ErrBadArgForOp_binary,
                                Divide_INTEGER, ErrBadArgForOp_binary, ErrBadArgForOp_binary, ErrBadArgForOp_binary, ErrBadArgForOp_binary, ErrBadArgForOp_binary};
TUnaryFunc Negate[IT_TYPES] = {ErrUnknownType_unary, Negate_ARITH,   ErrBadArgForOp_unary, ErrBadArgForOp_unary, ErrBadArgForOp_unary, ErrBadArgForOp_unary,
                               Negate_INTEGER, ErrBadArgForOp_unary, ErrBadArgForOp_unary, ErrBadArgForOp_unary, ErrBadArgForOp_unary, ErrBadArgForOp_unary};
// Copy and Clean belong together: a type whose Copy allocates must have a Clean that frees, and
// one with Copy_Simple must have Clean_Simple.
TUnaryFunc Copy[IT_TYPES] = {ErrUnknownType_unary,   Copy_Simple, Copy_String, Copy_String, Copy_Simple, Copy_Simple,
                             Copy_Simple, Copy_Multi,  ErrBadArgForOp_unary,   Copy_Simple, Copy_String, Copy_Blob};
// A blob is one block in spite of its two parts, so Clean_String serves it too.
TCleanFunc Clean[IT_TYPES] = {ErrUnknownType_clean,    Clean_Simple, Clean_String, Clean_String, Clean_Simple, Clean_Simple,
                              Clean_Simple, Clean_Multi,  ErrBadArgForOp_clean,    Clean_Simple, Clean_String, Clean_String};
TToStringFunc ConvertToString[IT_TYPES] = {
    ErrUnknownType_tostring,           ConvertDoubleToString,  ConvertStringToString,    ConvertStringToString,
    ErrCannotConvert_tostring, ConvertIntegerToString, ConvertIntegerToString, ConvertMultiTypeToString,
    ErrBadArgForOp_tostring,           ConvertIntegerToString, ConvertStringToString,    ErrBadArgForOp_tostring};

// Marks a pair without a conversion: the call reports an error and gives a null pointer cell.
#define X ErrCannotConvert_unary
// The cell is passed on unchanged, so a text result is the source's own pointer and only one of
// the two may be cleaned. The NULL column can use it for texts because SqlNull makes that type a
// null pointer. The first index is the target: row ARITH, column INTEGER holds ConvertIntToDouble.
#define R ReturnAsIs
// Columns: the source type, UNKNOWN ARITH LSTRING RSTRING BINARY DATE INTEGER MULTI NULL TIME TIMESTAMP LVB.
TUnaryFunc Convert[IT_TYPES][IT_TYPES] = {
    /* UNKNOWN   */ {X, X, X, X, X, X, X, X, X, X, X, X},
    /* ARITH     */ {X, R, X, X, X, ConvertIntToDouble, ConvertIntToDouble, ConvertMultiToDouble, ConvertNullToDouble, X, X, X},
    /* LSTRING   */ {X, X, R, R, X, X, X, ConvertMultiToString, R, X, X, R},
    /* RSTRING   */ {X, X, R, R, X, X, X, ConvertMultiToString, R, X, X, X},
    /* BINARY    */ {X, X, X, X, X, X, X, X, X, X, X, X},
    /* DATE      */ {X, X, X, X, X, R, X, ConvertMultiToInt, ConvertNullToInt, X, X, X},
    /* INTEGER   */ {X, X, X, X, X, X, R, ConvertMultiToInt, ConvertNullToInt, X, X, X},
    /* MULTITYPE */ {X, X, X, X, X, X, X, R, ConvertNullToMulti, X, X, X},
    /* NULL      */ {R, R, R, R, R, R, R, R, R, R, R, R},
    /* TIME      */ {X, X, X, X, X, X, X, ConvertMultiToInt, ConvertNullToInt, R, X, X},
    /* TIMESTAMP */ {X, X, X, X, X, X, X, ConvertMultiToString, ConvertNullToMulti, X, R, X},
    /* LVB       */ {X, X, X, X, X, X, X, X, X, X, X, R},
};

TValueTypeCompareFunc ValueTypeCompare[9] = {vtc_unknown, vtc_decimal, vtc_char, vtc_char, vtc_same,
                                             vtc_same,    vtc_same,    ErrBadArgForOp_vtc, vtc_null};

double ShownDecimal(double value, int scale) {
    char text[64];
    // Printing and reading back shows whether the value rounds to zero: -0.004 at scale 2 prints
    // as "-0.00", so 0.0 is returned and the minus disappears. A number too long for the buffer is
    // cut at its end, but its leading digits still tell it from zero.
    snprintf(text, sizeof text, "%.*f", scale < 0 ? 0 : scale > 30 ? 30 : scale, value);
    return strtod(text, nullptr) == 0 ? 0.0 : value;
}

// Powers of ten a double holds exactly, for the scales the quick form takes.
static const double kTens[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
// The largest count of units the quick form takes: a product below it that is a whole number lies
// within 2^-13 of the value's exact product (a double's rounding of it), so "%.*f" rounds to it too.
constexpr double kQuickUnitsMax = 1099511627776.0;  // 2^40

// The value as a whole number of units of the scale (zero without a sign), when it is one that the
// quick form may write; false otherwise.
static bool whole_units(double value, int scale, long long* units) {
    // The table has the powers 0 to 15; other scales are left to snprintf.
    if (scale < 0 || scale >= (int)(sizeof kTens / sizeof kTens[0])) return false;
    const double p = value * kTens[scale];
    // Written as a negated range so that a NaN, which fails both comparisons, is refused. It must
    // precede the cast, which is undefined for values a long long cannot hold.
    if (!(p > -kQuickUnitsMax && p < kQuickUnitsMax)) return false;  // NaN too
    const long long n = (long long)p;
    // Rounding is left to snprintf: 2.5 at scale 2 is 250 units and passes, 0.125 is 12.5 units
    // and does not.
    if ((double)n != p) return false;
    *units = n;
    return true;
}

// The digits of units with a point before its last `scale` digits ("%.*f" of units / 10^scale).
static int units_text(long long units, int scale, char* out, size_t room) {
    char digits[48];
    int n = 0;
    // Negating as unsigned is defined even for the smallest long long.
    unsigned long long u = units < 0 ? 0ULL - (unsigned long long)units : (unsigned long long)units;
    do {
        // The digits are collected from the last to the first and turned round below. For -1234 at
        // scale 2 they are 4, 3, 2, 1, and the text becomes "-12.34" with length 6.
        digits[n++] = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    while (n <= scale) digits[n++] = '0';  // "0.05": a digit before the point
    // Units below 2^40 have at most 13 digits and the scale is at most 15, so 16 digits, a sign
    // and a point are the most that is written.
    char text[64];
    int len = 0;
    if (units < 0) text[len++] = '-';
    for (int i = n - 1; i >= 0; i--) {
        text[len++] = digits[i];
        if (i == scale && scale > 0) text[len++] = '.';
    }
    // Follows snprintf: at most room - 1 characters and a zero are written, nothing when room is
    // 0, and the full length is returned so that the caller can see a cut.
    if (room > 0) {
        const size_t kept = (size_t)len < room ? (size_t)len : room - 1;
        memcpy(out, text, kept);
        out[kept] = 0;
    }
    return len;
}

// Returns the length of the whole text without its closing zero, even if room was too small. Both
// ways below give the same text; the first merely avoids the cost of snprintf.
int DecimalText(double value, int scale, char* out, size_t room) {
    if (scale < 0) scale = 0;
    long long units = 0;
    if (whole_units(value, scale, &units)) return units_text(units, scale, out, room);
    // Reached by -0.004 at scale 2, for example, whose product is no whole number; ShownDecimal
    // makes it 0.0 and the text "0.00".
    return snprintf(out, room, "%.*f", scale, ShownDecimal(value, scale));
}

// The text is allocated and belongs to the caller; null means that formatting or the allocation
// failed.
char* FormatDecimal(double value, int scale) {
    char text[64];
    int n = DecimalText(value, scale, text, sizeof text);
    if (n < 0) return nullptr;
    char* p = (char*)MALLOC((size_t)n + 1);
    if (!p) return nullptr;
    // A length of 64 or more means the text was cut, so it is written again into the block of the
    // right size: 1e80 at scale 2 needs 84 characters. The 1 added is for the closing zero.
    if ((size_t)n < sizeof text) memcpy(p, text, (size_t)n + 1);
    else DecimalText(value, scale, p, (size_t)n + 1);
    return p;
}
