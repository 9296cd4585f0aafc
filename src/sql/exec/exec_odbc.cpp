// The executor's ODBC scalar functions: the functions without arguments (RAND computed each time,
// the others fixed when the node was built) and those with up to three arguments, computed into the
// node's result (a number, or text in the node's own growable buffer). A null argument gives a
// null result, as does a function with no value for its input (the square root of a negative
// number, the length of a null text).
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sql/exec/exec_int.h"
#include "sql/support/sqldate.h"

// Two run functions, listed in the table at the end, evaluate the nodes. The one for functions
// with arguments runs the child nodes, stops at a null, then sends the call to conversion, to the
// date routines or to ODBCScalarFunctions, which in turn hands most work to a text or a numeric
// helper. Text results live in a heap buffer whose pointer and size stay on the node between rows,
// so both must be stored back together after a call that may grow it. Numbers are worked out aside
// and then cast to the node's type.
enum { MSG_ODBC_UNKNOWN = 107, MSG_ODBC_ARGUMENT = 108, MSG_ODBC_BUFFER = 116 };

static double num_of(const TSingleValue* v, TType t) { return ConvertView(IT_ARITH, t, *v).AsDouble; }
static const char* text_of(const TSingleValue* v, TType t) {
    TSingleValue s = ConvertView(IT_LSTRING, t, *v);
    return s.AsCharPtr ? s.AsCharPtr : "";
}

// The result buffer holds at least n characters and the end; returns its size.
static int ensure(TSingleValue* result, int size, size_t n) {
    // The size counts the closing zero, so a size of 6 holds 5 characters: n = 5 keeps the buffer,
    // n = 6 reallocates it to 7.
    if (size > 0 && (size_t)size > n) return size;
    char* b = (char*)REALLOC(result->AsCharPtr, n + 1);
    if (!b) sql_raise(MSG_NO_MEMORY);
    // The pointer is replaced only after the check, so on failure the result still owns its old
    // block. The block may have moved, so callers must reread AsCharPtr.
    result->AsCharPtr = b;
    return (int)n + 1;
}

// Copies n characters of s, which need not end there, and closes them with a zero. The source must
// not lie in the result's own buffer, which may be moved before the copy.
static int put_text(TSingleValue* result, int size, const char* s, size_t n) {
    size = ensure(result, size, n);
    memcpy(result->AsCharPtr, s, n);
    result->AsCharPtr[n] = 0;
    return size;
}

static int text_function(TSingleValue* result, int size, int func, const char* s, const TSingleValue* in2,
                         const TSingleValue* in3, TType t2) {
    size_t len = strlen(s);
    switch (func) {
    case FN_LCASE: case FN_UCASE: {
        size = put_text(result, size, s, len);
        for (char* c = result->AsCharPtr; *c; c++) *c = (char)(func == FN_LCASE ? tolower((unsigned char)*c) : toupper((unsigned char)*c));
        return size;
    }
    // Only spaces are cut, not tabs or line ends; a text of nothing but spaces becomes empty.
    case FN_RTRIM: {
        while (len && s[len - 1] == ' ') len--;
        return put_text(result, size, s, len);
    }
    case FN_LEFT: case FN_RIGHT: {
        if (!in2) sql_raise(MSG_ODBC_ARGUMENT);
        double d = num_of(in2, t2);
        // The count is compared as a double before the cast, so a huge one is capped at the
        // length. Fractions are dropped: 2.7 on "hello" takes 2 characters, "he" for LEFT, and
        // "lo" for RIGHT, which starts at 5 - 2 = 3.
        size_t n = d <= 0 ? 0 : d >= (double)len ? len : (size_t)d;
        return put_text(result, size, func == FN_LEFT ? s : s + len - n, n);
    }
    case FN_SUBSTRING: {
        // Unlike LEFT and RIGHT, a missing argument here gives an empty text and not an error.
        if (!in2 || !in3) return put_text(result, size, "", 0);
        long start = (long)num_of(in2, t2), count = (long)num_of(in3, t2);
        if (start > (long)len) start = (long)len;
        if (start < 1) start = 1;
        size_t from = len ? (size_t)start - 1 : 0;
        // The count is capped at what remains after the start. For "hello" with start 2 and count
        // 10, from is 1 and n is 4, giving "ello".
        size_t n = count <= 0 ? 0 : (size_t)count > len - from ? len - from : (size_t)count;
        return put_text(result, size, s + from, n);
    }
    case FN_SOUNDEX: {
        CPSTR in = _CP_mkstr(s);
        CPSTR out = nullptr;
        int r = _CP_soundex(&out, in, 0);
        // The characters are copied into the result before the two CPSTR values are released; a
        // failed call gives an empty text.
        size = r < 0 || !out ? put_text(result, size, "", 0) : put_text(result, size, CPTEXT(out), (size_t)CPLEN(out));
        _CP_str_free(in);
        if (out) _CP_str_free(out);
        return size;
    }
    default: return size;
    }
}

// A numeric function of the first input (and the second for MOD and POWER); 0 when it has no value.
static int numeric_function(double* r, int func, double x, TType t1, const TSingleValue* in2, TType t2) {
    // An integer input is already whole, so CEILING and FLOOR return it as it is.
    int integer = TSlot(t1) == IT_INTEGER;
    switch (func) {
    case FN_ABS: *r = fabs(x); return 1;
    case FN_ACOS: *r = acos(x); break;
    case FN_ASIN: *r = asin(x); break;
    case FN_ATAN: *r = atan(x); break;
    case FN_COS: *r = cos(x); break;
    case FN_SIN: *r = sin(x); break;
    case FN_TAN: *r = tan(x); break;
    case FN_EXP: *r = exp(x); break;
    // Zero is refused along with negatives because log(0) is minus infinity, which the NaN test at
    // the end would let through.
    case FN_LOG: if (x <= 0) return 0; *r = log(x); break;
    case FN_CEILING: *r = integer ? x : ceil(x); return 1;
    case FN_FLOOR: *r = integer ? x : floor(x); return 1;
    case FN_DEGREES: *r = x * 180 / 3.141592653589793; return 1;
    case FN_RADIANS: *r = 3.141592653589793 * x / 180; return 1;
    case FN_SIGN: *r = x > 0 ? 1 : x < 0 ? -1 : 0; return 1;
    case FN_SQRT: if (x < 0) return 0; *r = sqrt(x); return 1;
    case FN_MOD: case FN_POWER: {
        if (!in2) sql_raise(MSG_ODBC_ARGUMENT);
        double y = num_of(in2, t2);
        if (func == FN_MOD) {
            if (y == 0) return 0;
            *r = fmod(x, y);
        } else {
            *r = pow(x, y);
        }
        break;
    }
    // The return has three states: 1 for a value, 0 for a null result, -1 for a function code not
    // handled here.
    default: return -1;
    }
    // Inputs outside a function's domain show up as NaN and become null, such as ACOS of 2 or
    // POWER of -8 and 0.5. An infinite result, such as EXP of 1000, counts as a value.
    return !std::isnan(*r);
}

// Returns the text buffer's size, passed through unchanged for numbers, or -1 on failure. The
// caller must know which field was set: AsInt for ASCII and LENGTH, AsDouble for the other
// numbers, AsCharPtr for text.
int ODBCScalarFunctions(TSingleValue* result, TSingleValue* in1, TType t1, TSingleValue* in2, TSingleValue* in3,
                        TType t2, int func, int size, int* is_null) {
    if (!result || size == -1) sql_raise(MSG_ODBC_BUFFER);
    *is_null = 0;
    if (func == FN_RAND) return result->AsDouble = (double)rand(), size;
    if (!in1) sql_raise(MSG_ODBC_ARGUMENT);
    if (func == FN_SPACE) return size;
    if (func == FN_CONCAT) {
        if (!in2) sql_raise(MSG_ODBC_ARGUMENT);
        const char* a = text_of(in1, t1);
        const char* b = text_of(in2, t2);
        size = ensure(result, size, strlen(a) + strlen(b));
        snprintf(result->AsCharPtr, (size_t)size, "%s%s", a, b);
        return size;
    }
    if (func == FN_ASCII || func == FN_LENGTH) {
        const char* s = text_of(in1, t1);
        size_t len = strlen(s);
        // Trailing spaces do not count, so "ab  " has length 2.
        if (func == FN_LENGTH) while (len && s[len - 1] == ' ') len--;
        result->AsInt = func == FN_ASCII ? (s[0] & 0x7F) : (int)len;
        return size;
    }
    if (func == FN_LCASE || func == FN_UCASE || func == FN_RTRIM || func == FN_LEFT || func == FN_RIGHT ||
        func == FN_SUBSTRING || func == FN_SOUNDEX)
        return text_function(result, size, func, text_of(in1, t1), in2, in3, t2);
    double v = 0;
    int ok = numeric_function(&v, func, num_of(in1, t1), t1, in2, t2);
    // The code goes into errorc first, as the caller raises it when it sees -1.
    if (ok < 0) return errorc = MSG_ODBC_UNKNOWN, -1;
    if (!ok) *is_null = 1;
    result->AsDouble = v;
    return size;
}

// Numeric results are kept in the node's type (an integer or a double).
static void settle_number(__ODBCFUNC_node* n, double v) {
    // The cast drops the fraction toward zero: 2.9 gives 2 and -2.9 gives -2.
    if (TSlot(n->ResultType) == IT_INTEGER) n->Result.AsInt = (int)v;
    else n->Result.AsDouble = v;
}

static int is_text_function(int f) {
    return f == FN_LCASE || f == FN_UCASE || f == FN_RTRIM || f == FN_LEFT || f == FN_RIGHT || f == FN_SUBSTRING ||
           f == FN_SOUNDEX || f == FN_CONCAT || f == FN_SPACE || f == FN_DAYNAME || f == FN_MONTHNAME;
}

static int is_date_function(int f) {
    switch (f) {
    case FN_DAYNAME: case FN_DAYOFMONTH: case FN_DAYOFWEEK: case FN_DAYOFYEAR: case FN_HOUR: case FN_MINUTE:
    case FN_MONTH: case FN_MONTHNAME: case FN_QUARTER: case FN_SECOND: case FN_WEEK: case FN_YEAR: return 1;
    default: return 0;
    }
}

// The null result of the node: no text, or the null of its number type.
static void* null_result(__ODBCFUNC_node* n) {
    // Static because its address is returned. All nodes share this one cell and the next null
    // overwrites it, while the node's own Result keeps its buffer pointer.
    static TSingleValue none;
    none = NullCell(n->ResultType);
    return &none;
}

// CONVERT to a date or a timestamp reads a date as its day number and any other value as its ODBC
// text (a time, a stored timestamp and an untyped column's text alike).
static void* run_convert(__ODBCFUNC_node* n, TSingleValue* a) {
    if (n->iConvert == SQL_DATE_CODE || n->iConvert == SQL_TIMESTAMP_CODE) {
        // Works on a copy, so that pointing it at the text leaves the child's value unchanged.
        TSingleValue in = *a;
        char* text = nullptr;
        if (n->iInputType != CONVERT_IN_DATE) in.AsCharPtr = text = ODBCValueText(a, TSlot(n->type1));
        if (n->iConvert == SQL_DATE_CODE) n->Result.AsInt = ODBCConvertToDay(&in, n->iInputType);
        else n->iLenChar = ODBCConvert(n->Result.AsCharPtr, &in, n->iConvert, n->iInputType, n->iLenChar);
        // For a date input no text was made and the pointer is still null, which free accepts.
        free(text);
        return &n->Result;
    }
    if (n->iConvert == SQL_CHAR_CODE || n->iConvert == SQL_VARCHAR_CODE) {
        char* s = ConvertToString[TSlot(n->type1)](*a);
        n->iLenChar = put_text(&n->Result, n->iLenChar, s ? s : "", s ? strlen(s) : 0);
        free(s);
        return &n->Result;
    }
    settle_number(n, num_of(a, n->type1));
    return &n->Result;
}

static void* Run__ODBCFUNC_node(TNodePtr p) {
    __ODBCFUNC_node* n = (__ODBCFUNC_node*)p;
    if (n->iHaveError) sql_raise(MSG_ODBC_ARGUMENT);
    TSingleValue* a = n->Child1 ? RunValue(n->Child1) : nullptr;
    // iNumChild runs one ahead of the arguments: the second is evaluated from 3 on and the third
    // from 4 on. An argument left out stays a null pointer, which the functions test for.
    TSingleValue* b = n->Child2 && n->iNumChild > 2 ? RunValue(n->Child2) : nullptr;
    TSingleValue* c = n->Child3 && n->iNumChild > 3 ? RunValue(n->Child3) : nullptr;
    if ((n->Child1 && ValueIsNull(n->type1, a)) || (b && ValueIsNull(n->type2, b)) || (c && ValueIsNull(n->type3, c)))
        return null_result(n);
    if (n->iFuncId == FN_CONVERT) return run_convert(n, a);
    if (is_date_function(n->iFuncId)) {
        int text = n->iFuncId == FN_DAYNAME || n->iFuncId == FN_MONTHNAME;
        int iv = 0;
        // The name functions receive the address of the node's buffer pointer, the others that of
        // a local int that is settled into the node's type below.
        void* out = text ? (void*)&n->Result.AsCharPtr : (void*)&iv;
        n->iLenChar = ODBCTimeDateInfo(out, a, n->type1, ODBC_ARG_EXPRESSION, n->iFuncId, n->iLenChar);
        if (!text) settle_number(n, iv);
        return &n->Result;
    }
    int is_null = 0;
    // A copy takes the raw result, so a number reaches the node only through settle_number, in the
    // node's type.
    TSingleValue r = n->Result;
    if (!is_text_function(n->iFuncId) && !n->iLenChar) n->iLenChar = 0;
    int size = ODBCScalarFunctions(&r, a, n->type1, b, c, n->type2, n->iFuncId, n->iLenChar, &is_null);
    if (size == -1) sql_raise(errorc ? errorc : MSG_ODBC_UNKNOWN);
    if (is_text_function(n->iFuncId)) {
        // The buffer may have been reallocated, so the new pointer and its size are stored
        // together; the old pointer may no longer be valid.
        n->Result = r;
        n->iLenChar = size;
        return &n->Result;
    }
    if (is_null) return null_result(n);
    if (n->iFuncId == FN_ASCII || n->iFuncId == FN_LENGTH) settle_number(n, r.AsInt);
    else settle_number(n, r.AsDouble);
    return &n->Result;
}

// Only RAND is computed here, anew on each run and as the plain rand() value from 0 to RAND_MAX;
// other functions return the Result already in the node.
static void* Run__ODBC_NOPARAMS_node(TNodePtr p) {
    __ODBC_NOPARAMS_node* n = (__ODBC_NOPARAMS_node*)p;
    if (n->iFuncId == FN_RAND) {
        if (TSlot(n->ResultType) == IT_INTEGER) n->Result.AsInt = rand();
        else n->Result.AsDouble = (double)rand();
    }
    return &n->Result;
}

// Pairs each node kind with its run function; the null pair marks the end and must stay last.
const TRunEntry ExecOdbcEntries[] = {
    {&__ODBCFUNC, Run__ODBCFUNC_node},
    {&__ODBC_NOPARAMS, Run__ODBC_NOPARAMS_node},
    {nullptr, nullptr},
};
