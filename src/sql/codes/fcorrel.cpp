// F-correlative evaluator and its multivalued run time. The FS_ grammar tables drive TPARS; the
// actions keep a stack of NUL-terminated texts. Binary operations pair the values of their operands
// (value marks at level 0, subvalue marks at level 1); an operand written with R repeats its first
// value where it has fewer values than the other.
#include "sql/codes/fcorrel.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "q4/sdata.h"
#include "sql/codes/pcodes.h"
#include "sql/support/sqlsup.h"
#include "sql/files/teskfile.h"
#include "sql/codes/tpars.h"

// Evaluates F code from left to right as the parser accepts it: operand actions push texts,
// operator actions pop them and push one result, and what is on top at the end is the answer.
// ProcessCorrelation sets the shared state below, runs TPARS over the tables and clears the stack
// before and after, so one evaluation cannot run inside another. Operators go through
// BinaryMVCalculate or UnaryMVCalculate, which split the texts at their marks and work on single
// values. Memory failures are collected in NoMemory and looked at once the parse is over.
Stack* RuntimeStack = nullptr;
// The id and body are borrowed from the caller of ProcessCorrelation for one evaluation and set
// back to null at its end.
CPSTR GItemId = nullptr;
CPSTR GItemBody = nullptr;
struct tagTeskFile* GpFile = nullptr;
int CaseSensitiveFlag = 0;

// Has two uses: the repeat flag of the attribute being pushed, and the kind of the jump being
// parsed. The grammar sets it just before the action that reads it.
static int FLAG1 = 0;
// Scale of the current multiplication, the number written after "*"; FS_Multiply sets it to 0 when
// there is none.
static int Power10 = 0;
// Start and end of the label last scanned. Both point into the code text itself, so that text must
// stay in place during the parse.
static const char* CP1 = nullptr;
static const char* CP2 = nullptr;
// Set when the run time could not get memory: the evaluation then reports message 100.
static int NoMemory = 0;

// Value delimiter and the delimiter that ends the values, by level.
static const unsigned char DELIMITERS[4][2] = {{mk::VM, 0}, {mk::SVM, mk::VM}, {0, 0}, {mk::SVM, 0}};

// Values of FLAG1 while a jump is parsed; jump_taken reads them.
enum { JUMP_TRUE = 1, JUMP_FALSE = 2, JUMP_ALWAYS = 3 };

// ---- growing result text ----

typedef struct TBuf {
    char* s;
    // n leaves out the closing NUL, while cap counts it.
    size_t n, cap;
} TBuf;

// Appends n bytes and keeps the text NUL-terminated. Once NoMemory is set it does nothing, so
// callers can chain calls and leave the check to tb_take. t must not point into b->s, because
// growing may move the buffer.
static int tb_add(TBuf* b, const char* t, size_t n) {
    if (NoMemory) return 1;
    if (b->n + n + 1 > b->cap) {
        // Doubles what is needed: 5 bytes added to an empty buffer reserve (0 + 5 + 1) * 2 = 12,
        // so another 5 fit without growing again.
        size_t cap = (b->n + n + 1) * 2;
        char* s = (char*)REALLOC(b->s, cap);
        if (!s) {
            NoMemory = 1;
            return 1;
        }
        b->s = s;
        b->cap = cap;
    }
    memcpy(b->s + b->n, t, n);
    b->n += n;
    b->s[b->n] = 0;
    return 0;
}

static int tb_str(TBuf* b, const char* t) { return tb_add(b, t, strlen(t)); }

// Hands the text over to the caller, who frees it. After a memory failure it drops the partial
// text and returns null.
static char* tb_take(TBuf* b) {
    if (NoMemory) {
        free(b->s);
        return nullptr;
    }
    // A buffer that was never written still gives an allocated empty text, so null can only mean
    // that memory ran out.
    if (!b->s) tb_add(b, "", 0);
    return b->s;
}

// Copies n bytes into a text the caller owns, and records a failure in NoMemory so that it is not
// taken for a syntax error.
static char* own(const char* t, size_t n) {
    char* s = BlockToString(t, n);
    if (!s) NoMemory = 1;
    return s;
}

// ---- value walkers ----

static int ends_value(unsigned char c, int level) {
    // A second delimiter of 0 means that there is none; at level 2 both are 0 and only the NUL
    // ends a value. The mask keeps the level inside the table.
    return c == 0 || c == DELIMITERS[level & 3][0] || (DELIMITERS[level & 3][1] && c == DELIMITERS[level & 3][1]);
}

int64_t P_strlen(const char* text, int level) {
    int64_t n = 0;
    while (!ends_value((unsigned char)text[n], level)) n++;
    return n;
}

// Counts delimiters plus one, so null or empty text has one value. For a, SVM, b, SVM, c, VM, d
// the count is 2 at level 0, and 3 at level 1, where the value mark ends the count.
int64_t Dcount(const char* text, int level) {
    if (!text) return 1;
    unsigned char d = DELIMITERS[level & 3][0], fin = DELIMITERS[level & 3][1];
    int64_t n = 1;
    for (const unsigned char* p = (const unsigned char*)text; *p && !(fin && *p == fin); p++)
        if (*p == d) n++;
    return n;
}

int64_t FetchValue(const char* text, int level) {
    int64_t n = P_strlen(text, level);
    // An empty value gives -1, as in GetNextValue, where 0 is kept for the end of the values.
    return n ? n : -1;
}

// The walk points into text without copying it, so the text must outlive the walk. Null is walked
// as an empty text, which has one empty value.
void Init_Pstr(Pstr* p, const char* text, int level) {
    p->Start = p->Pointer = text ? text : "";
    p->Nvalues = Dcount(p->Start, level);
    p->CurrentValue = 0;
    p->LastSize = 0;
    p->Delimiter = DELIMITERS[level & 3][0];
    p->FinalDelimiter = DELIMITERS[level & 3][1];
}

// Moves to the next value and returns its length, -1 for an empty value, or 0 when there are no
// more. For A, VM, VM, B the calls return 1, -1, 1 and then 0.
int64_t GetNextValue(Pstr* p) {
    if (p->CurrentValue >= p->Nvalues) {
        p->LastSize = -1;
        return 0;
    }
    // The first call stays at the start; later ones step over the previous value and the delimiter
    // behind it.
    if (p->CurrentValue > 0) {
        p->Pointer += p->LastSize > 0 ? p->LastSize : 0;
        if (*p->Pointer) p->Pointer++;
    }
    p->CurrentValue++;
    int64_t n = 0;
    while (p->Pointer[n] && (unsigned char)p->Pointer[n] != p->Delimiter &&
           !(p->FinalDelimiter && (unsigned char)p->Pointer[n] == p->FinalDelimiter))
        n++;
    p->LastSize = n;
    return n ? n : -1;
}

// ---- numbers and comparison ----

int IsItANumber(const char* text, int* length, int* AllZero, int* PointPos) {
    // Accepts an optional sign, digits and at most one point, up to a NUL or a mark, and returns 1
    // without a point, 2 with one and 0 for anything else. Blanks and empty text are not numbers.
    // The length and the point's position include the sign: "-1.5" gives length 4 and point 2.
    const unsigned char* p = (const unsigned char*)text;
    int digits = 0, zero = 1, point = -1;
    if (*p == '+' || *p == '-') p++;
    for (; *p && *p < mk::SVM; p++) {
        if (*p >= '0' && *p <= '9') {
            digits++;
            if (*p != '0') zero = 0;
        } else if (*p == '.' && point < 0) {
            point = (int)(p - (const unsigned char*)text);
        } else {
            return 0;
        }
    }
    if (!digits) return 0;
    if (length) *length = (int)(p - (const unsigned char*)text);
    if (AllZero) *AllZero = zero;
    if (PointPos) *PointPos = point;
    return point < 0 ? 1 : 2;
}

int CmpStr(const char* a, const char* b, int CaseFlag) {
    // Two numbers compare by value, so "10" is above "9" and "1.0" equals "1". If either is not a
    // number, both are compared as text.
    if (IsItANumber(a, nullptr, nullptr, nullptr) && IsItANumber(b, nullptr, nullptr, nullptr)) {
        double x = strtod(a, nullptr), y = strtod(b, nullptr);
        return x < y ? -1 : x > y ? 1 : 0;
    }
    size_t la = strlen(a), lb = strlen(b), n = la < lb ? la : lb;
    for (size_t i = 0; i < n; i++) {
        int ca = (unsigned char)a[i], cb = (unsigned char)b[i];
        if (!CaseFlag) {
            ca = ToUpper(ca);
            cb = ToUpper(cb);
        }
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    // With equal beginnings the shorter text is the lower one.
    return la < lb ? -1 : la > lb ? 1 : 0;
}

// A value as an integer the way "%ld" reads it: a text that is not a number counts as 0.
static long to_long(const char* s) { return strtol(s, nullptr, 10); }

// Integer arithmetic wraps instead of overflowing; dividing the lowest number by -1 is no trap.
static long wrap(unsigned long v) { return (long)v; }

// Returns 10 to the power scale - 1, so scale 3 runs the loop twice and gives 100. The test
// against LONG_MAX / 10 stops the growth before d could overflow, however large the scale is.
static long pow10_divisor(int scale) {
    long d = 1;
    for (int i = 1; i < scale && d <= LONG_MAX / 10; i++) d *= 10;
    return d;
}

// top was pushed last and second before it, so pushing 7 and then 2 makes FOP_SUB compute 7 - 2 =
// 5.
static long numeric(int code, long top, long second) {
    switch (code) {
    case FOP_ADD: return wrap((unsigned long)second + (unsigned long)top);
    case FOP_SUB: return wrap((unsigned long)second - (unsigned long)top);
    case FOP_MUL: {
        long p = wrap((unsigned long)top * (unsigned long)second);
        // With scale 3, 150 times 200 is 30000, divided by 100 it leaves 300. Scales 0 and 1 leave
        // the product as it is.
        return Power10 >= 2 ? p / pow10_divisor(Power10) : p;
    }
    case FOP_DIV:
        // Division by zero gives 0 and does not fail the evaluation.
        if (top == 0) return 0;
        return top == -1 ? wrap(0ul - (unsigned long)second) : second / top;
    case FOP_REM:
        // The remainder by -1 is 0 for every number; answering it here avoids the overflow that
        // the lowest number would cause in the % below.
        if (top == 0 || top == -1) return 0;
        return second % top;
    default: return 0;
    }
}

static int present(const char* v) { return *v != 0; }
static int is_zero_number(const char* v) { return IsItANumber(v, nullptr, nullptr, nullptr) && strtod(v, nullptr) == 0; }

static int logic(int code, const char* top, const char* second) {
    int pa = present(top), pb = present(second);
    int na = IsItANumber(top, nullptr, nullptr, nullptr), nb = IsItANumber(second, nullptr, nullptr, nullptr);
    // An empty operand makes AND false. A zero does so only when both operands are numbers.
    if (code == FOP_AND) return pa && pb && (!na || !nb || (!is_zero_number(top) && !is_zero_number(second)));
    if (!pa && !pb) return 0;
    // Reached when at least one operand has text; OR is then false only if both are numeric zeros.
    return !(pa && pb && is_zero_number(top) && is_zero_number(second));
}

static int compare(int code, const char* top, const char* second) {
    // The top of the stack is the left side: with 5 pushed before 3, FOP_LT asks whether 3 < 5 and
    // gives 1.
    int c = CmpStr(top, second, CaseSensitiveFlag);
    switch (code) {
    case FOP_EQ: return c == 0;
    case FOP_NE: return c != 0;
    case FOP_LT: return c < 0;
    case FOP_GT: return c > 0;
    case FOP_GE: return c >= 0;
    case FOP_LE: return c <= 0;
    default: return 0;
    }
}

static void substring(TBuf* out, const char* text, const char* start, const char* length) {
    // A start that is not a number counts as 1 and such a length as 0, which gives an empty
    // result. A start below 1 is raised to 1.
    long from = IsItANumber(start, nullptr, nullptr, nullptr) ? to_long(start) : 1;
    long n = IsItANumber(length, nullptr, nullptr, nullptr) ? to_long(length) : 0;
    if (from < 1) from = 1;
    size_t len = strlen(text);
    if (n <= 0 || (size_t)from > len) return;
    // from lies within the text here, so at least one character is available. "ABCDE" from 4 with
    // length 10 has 2 available and gives "DE".
    size_t avail = len - (size_t)(from - 1);
    tb_add(out, text + from - 1, (size_t)n < avail ? (size_t)n : avail);
}

// One value of a binary operation.
static void scalar(TBuf* out, int op, const char* top, const char* second, const char* third) {
    int code = op & FOP_CODE_MASK;
    char num[32];
    // The grammar gives comparisons both FOP_COMPARE and FOP_LOGIC, so the comparison test has to
    // come before the logic test; the other way round "=" would run as a logical operation.
    if (op & FOP_NUMERIC) {
        snprintf(num, sizeof num, "%ld", numeric(code, to_long(top), to_long(second)));
        tb_str(out, num);
    } else if (op & FOP_COMPARE) {
        tb_str(out, compare(code, top, second) ? "1" : "0");
    } else if (op & FOP_LOGIC) {
        tb_str(out, logic(code, top, second) ? "1" : "0");
    } else if (code == FOP_CAT) {
        // second was pushed first, so the texts are joined in the order in which the code names
        // them.
        tb_str(out, second);
        tb_str(out, top);
    } else if (code == FOP_SUBSTR) {
        // A substring takes three operands, pushed as text, start and length, so the length is on
        // top.
        substring(out, third ? third : "", second, top);
    }
}

// ---- value by value ----

typedef struct MVOperand {
    Pstr walk;
    int repeat;
    // Points into the operand's text and is kept apart because walk moves on while the first value
    // may still be needed.
    const char* first;
    int64_t first_len;
} MVOperand;

static void mv_init(MVOperand* m, const char* text, int flag, int level) {
    Init_Pstr(&m->walk, text, level);
    // Compares with MV_REPEAT itself, since push stores operands without repeat under flag 1, not
    // 0.
    m->repeat = flag == MV_REPEAT;
    m->first = m->walk.Start;
    m->first_len = P_strlen(m->walk.Start, level);
}

// The operand's next value as an owned text: its own, its first when it repeats, else empty.
static char* mv_next(MVOperand* m, int64_t position) {
    // The walk moves by one value per call, so calls must come with positions 0, 1, 2 and so on;
    // position only tells whether the operand still has values of its own.
    if (position < m->walk.Nvalues) {
        GetNextValue(&m->walk);
        // The length comes from LastSize, because GetNextValue returns -1 for an empty value while
        // LastSize is then 0.
        return own(m->walk.Pointer, (size_t)m->walk.LastSize);
    }
    if (m->repeat) return own(m->first, (size_t)m->first_len);
    return own("", 0);
}

static int has_subvalues(const char* v) { return v && strchr(v, (char)mk::SVM) != nullptr; }

static void mv_pair(TBuf* out, int op, MVOperand* ops, int nops, int64_t position, int level) {
    char* v[3] = {nullptr, nullptr, nullptr};
    for (int i = 0; i < nops; i++) v[i] = mv_next(&ops[i], position);
    if (!NoMemory) {
        // Subvalues in any operand send the whole pair one level down, where they are paired in
        // the same way. The repeat flags go along: 1, SVM, 2 plus a repeating 10 gives 11, SVM,
        // 12. At level 1 there is no further descent.
        if (level == 0 && (has_subvalues(v[0]) || has_subvalues(v[1]) || has_subvalues(v[2]))) {
            char* r = BinaryMVCalculate(op, v[0], ops[0].repeat ? MV_REPEAT : 0, v[1], ops[1].repeat ? MV_REPEAT : 0,
                                        nops > 2 ? v[2] : nullptr, 1);
            if (r) tb_str(out, r);
            free(r);
        } else {
            scalar(out, op, v[0], v[1], nops > 2 ? v[2] : nullptr);
        }
    }
    for (int i = 0; i < nops; i++) free(v[i]);
}

// a is the top of the stack, b the one below and c the text of a substring, or null for two
// operands. The result has as many values as the longest operand: 1, VM, 2 plus 10 gives 11, VM,
// 2, and 11, VM, 12 if the 10 repeats. The caller owns the result, which is null only when memory
// ran out.
char* BinaryMVCalculate(int op, const char* a, int aflag, const char* b, int bflag, const char* c, int level) {
    MVOperand ops[3];
    int nops = c ? 3 : 2;
    mv_init(&ops[0], a, aflag, level);
    mv_init(&ops[1], b, bflag, level);
    // The third operand never repeats; where it has no more values, an empty text is used.
    if (c) mv_init(&ops[2], c, 0, level);
    int64_t n = 0;
    for (int i = 0; i < nops; i++)
        if (ops[i].walk.Nvalues > n) n = ops[i].walk.Nvalues;
    TBuf out = {nullptr, 0, 0};
    char delimiter = (char)DELIMITERS[level & 3][0];
    for (int64_t i = 0; i < n && !NoMemory; i++) {
        if (i) tb_add(&out, &delimiter, 1);
        mv_pair(&out, op, ops, nops, i, level);
    }
    return tb_take(&out);
}

// Adds values and subvalues alike: 1, VM, 2, SVM, 3 gives 6. Each number ends at its mark because
// to_long stops at the first character that is not a digit.
static long sum_values(const char* text) {
    unsigned long sum = 0;
    const char* p = text;
    while (*p) {
        sum += (unsigned long)to_long(p);
        while (*p && (unsigned char)*p != mk::VM && (unsigned char)*p != mk::SVM) p++;
        if (*p) p++;
    }
    return wrap(sum);
}

// Conversions inside the code of an evaluation for code outside a statement (FCorrelationValue).
static FConversion OwnConversion = nullptr;

static void apply_code(TBuf* out, const char* value, size_t n, const char* code, struct tagTeskFile* file) {
    // A nested F code would need the globals of the evaluation now running, so it is not carried
    // out and the value becomes empty.
    if (ToUpper(code[0]) == 'F') return;
    char* result = nullptr;
    // The callback takes the value with its length and needs no copy. On both paths a failed
    // conversion adds nothing, which leaves this value empty while the others go on.
    if (OwnConversion) {
        if (OwnConversion(value, n, code, &result) == 0 && result) tb_str(out, result);
        free(result);
        return;
    }
    // value points into a longer text and does not end in a NUL after n bytes, so PCodesProcess
    // gets a copy of its own.
    char* v = own(value, n);
    if (!v) return;
    CPSTR id = GItemId ? GItemId : _CP_str_null, body = GItemBody ? GItemBody : _CP_str_null;
    if (PCodesProcess(code, file, id, body, TF_NestIndex(file, 1), v, &result) == 0 && result) tb_str(out, result);
    free(result);
    free(v);
}

// Without a code it returns the sum of all values. With one, it converts every value and subvalue
// separately and copies the marks between them unchanged, so the result has the same structure.
// The caller owns the result.
char* UnaryMVCalculate(const char* operand, const char* code, struct tagTeskFile* file) {
    TBuf out = {nullptr, 0, 0};
    if (!code) {
        char num[32];
        snprintf(num, sizeof num, "%ld", sum_values(operand));
        tb_str(&out, num);
        return tb_take(&out);
    }
    const char* p = operand;
    for (;;) {
        size_t n = 0;
        while (p[n] && (unsigned char)p[n] != mk::VM && (unsigned char)p[n] != mk::SVM) n++;
        apply_code(&out, p, n, code, file);
        // Tested after the conversion, so an empty operand, or an empty value behind a last mark,
        // is converted too.
        if (!p[n]) break;
        tb_add(&out, p + n, 1);
        p += n + 1;
    }
    return tb_take(&out);
}

// ---- the stack machine ----

// Pushes an owned text; an operand without repeat is stored with flag 1 (Push_Stack takes ownership
// for negative types only, so 0 cannot be passed on).
static int push(char* text, int flag) {
    // Null counts as a failure, so callers can pass on the result of own or BinaryMVCalculate
    // without testing it. Any other text belongs to push from here on: the stack keeps it or it is
    // freed below.
    if (!text) return 1;
    if (Push_Stack(&RuntimeStack, text, -(flag == MV_REPEAT ? MV_REPEAT : 1), 0) == 0) return 0;
    free(text);
    NoMemory = 1;
    return 1;
}

static int push_copy(const char* text, int flag) { return push(own(text, strlen(text)), flag); }

// The caller must free the returned text and test it for null. The flag is handed back with it so
// that it can be pushed again unchanged.
static char* pop(int* flag) {
    int t = 0;
    char* e = Pop_Stack(&RuntimeStack, &t);
    if (flag) *flag = t;
    return e;
}

static int F_PushString(void) {
    const char* text = (const char*)UsrFparm1;
    // The address tells the two uses apart: OperandBuf means a held string, anything else is a
    // constant written in the grammar.
    if (text != OperandBuf) return push_copy(text, 0);
    // The held text still has its opening character (the quote or the C) and its terminator.
    size_t n = strlen(OperandBuf);
    // Removes one character at each end, so a held "AB" with its quotes loses both and a held C12;
    // becomes 12.
    return push(own(n >= 2 ? OperandBuf + 1 : "", n >= 2 ? n - 2 : 0), 0);
}

static int F_UngetTerminator(void) {
    // Steps the scanner back so that FS_correlation finds the ";" it needs after an element. A
    // terminator that A_HoldString supplied itself was never in the text, so there is nothing to
    // give back.
    if (HoldStringTerminated) _pstpt--;
    return 0;
}

static int push_number(long v) {
    char num[32];
    snprintf(num, sizeof num, "%ld", v);
    return push_copy(num, 0);
}

static int F_pushDate(void) {
    int day = -1;
    _CP_date(&day);
    return push_number(day);
}

static int F_pushTime(void) {
    int secs = -1;
    _CP_time(&secs);
    return push_number(secs);
}

static const char* cp_or_empty(CPSTR s) { return s ? CPTEXT(s) : ""; }
static int cp_len(CPSTR s) { return s ? CPLEN(s) : 0; }

static int F_pushAttrNum(void) {
    int64_t n = _pnum;
    // Number 0 stands for the item id and 999 for the length of the body; other numbers are taken
    // from the body.
    if (n == 0) return push(own(cp_or_empty(GItemId), (size_t)cp_len(GItemId)), FLAG1);
    if (n == 999) return push_number(cp_len(GItemBody));
    // _CP_extract is called with an int, so a larger number is answered here with an empty
    // operand.
    if (n > INT_MAX) return push_copy("", FLAG1);
    CPSTR out = _CP_str_null;
    if (_CP_extract(&out, GItemBody ? GItemBody : _CP_str_null, (int)n, TF_NestIndex(GpFile, 1),
                    TF_NestIndex(GpFile, 2)) < 0)
        return push_copy("", FLAG1);
    int r = push(own(CPTEXT(out), (size_t)CPLEN(out)), FLAG1);
    _CP_str_free(out);
    return r;
}

static int F_BiOperation(void) {
    int op = UsrFparm2;
    int ta = 0, tb = 0;
    char* a = pop(&ta);
    char* b = pop(&tb);
    // Only the substring takes a third operand. The numeric flag is tested with the code, because
    // the code alone does not tell the class of the operation.
    char* c = (op & FOP_CODE_MASK) == FOP_SUBSTR && !(op & FOP_NUMERIC) ? pop(nullptr) : nullptr;
    int missing = !a || !b || ((op & FOP_CODE_MASK) == FOP_SUBSTR && !(op & FOP_NUMERIC) && !c);
    int r = 1;
    // The result is pushed without repeat, so an R holds for a single operation only. If the
    // calculation ran out of memory, push receives null and reports it.
    if (!missing) r = push(BinaryMVCalculate(op, a, ta, b, tb, c, 0), 0);
    free(a);
    free(b);
    free(c);
    return r;
}

static int F_SumOperation(void) {
    char* a = pop(nullptr);
    if (!a) return 1;
    int r = push(UnaryMVCalculate(a, nullptr, GpFile), 0);
    free(a);
    return r;
}

// The old top goes back first and ends up below. Each text keeps its own repeat flag.
static int F_StackExchange(void) {
    int ta, tb;
    char* a = pop(&ta);
    char* b = pop(&tb);
    if (!a || !b) {
        free(a);
        free(b);
        return 1;
    }
    // A failed push has already freed a, so only b is left to free.
    if (push(a, ta)) {
        free(b);
        return 1;
    }
    return push(b, tb);
}

static int F_StackDup(void) {
    if (!RuntimeStack) return 1;
    return push_copy(RuntimeStack->Element, RuntimeStack->ElementType);
}

static int F_SetPower10(void) {
    Power10 = _pnum > INT_MAX ? INT_MAX : (int)_pnum;
    return 0;
}

static int F_CheckStack(void) { return 0; }

// The codes held in OperandBuf ("(code]code...)") applied in turn to the top of the stack.
static int F_ProcessingCode(void) {
    size_t n = strlen(OperandBuf);
    if (n < 2) return 0;
    char* codes = own(OperandBuf + 1, n - 2);
    int flag;
    char* value = pop(&flag);
    if (!codes || !value) {
        free(codes);
        free(value);
        return 1;
    }
    // The codes are separated by value marks and each works on the result of the one before. The
    // mark is overwritten with a NUL to cut off the current code, so next has to be found first.
    for (char *code = codes, *next; code && !NoMemory; code = next) {
        next = strchr(code, (char)mk::VM);
        if (next) *next++ = 0;
        if (!*code) continue;
        char* r = UnaryMVCalculate(value, code, GpFile);
        free(value);
        value = r;
        if (!value) break;
    }
    free(codes);
    // The operand keeps its repeat flag, so an attribute written with R still repeats after its
    // conversion.
    return value ? push(value, flag) : 1;
}

static int F_HoldStringAdress(void) {
    // The grammar passes 0 at the start of a label and 2 at its end.
    if (UsrFparm2 == 0) CP1 = _pstpt;
    else CP2 = _pstpt;
    return 0;
}

static int label_end(unsigned char c) { return c == 0 || c == ';' || c == ' ' || c >= mk::VM; }

// Whether the pending jump is taken; JT and JF take their condition off the stack.
static int jump_taken(void) {
    // An unconditional jump leaves the stack alone; the other two remove one text.
    if (FLAG1 == JUMP_ALWAYS) return 1;
    char* v = pop(nullptr);
    // Empty, missing or non-numeric text is false, so JF jumps on it. Both tests stop at a mark,
    // so the first value decides: 1, VM, 0 is true.
    int truth = v && IsItANumber(v, nullptr, nullptr, nullptr) && strtod(v, nullptr) != 0;
    free(v);
    return FLAG1 == JUMP_TRUE ? truth : !truth;
}

// Continues after the first definition "~name" that follows the jump. Only a whole label matches:
// ~%1 is not taken for ~%10.
static int F_FindLabel(void) {
    if (!CP1 || !CP2 || CP2 < CP1) return 1;
    size_t n = (size_t)(CP2 - CP1);
    while (n && (CP1[n - 1] == ' ' || CP1[n - 1] == '\t')) n--;
    // Must run once for each jump, since it removes the condition. When the jump is not taken,
    // parsing simply goes on behind the label name.
    if (!jump_taken()) return 0;
    // The search begins at the end of the jump's own label and only moves forward, so a jump
    // cannot form a loop. A label defined only before the jump is not found and the action fails.
    for (const char* p = strchr(CP2, '~'); p; p = strchr(p + 1, '~')) {
        if (strncmp(p + 1, CP1, n) == 0 && label_end((unsigned char)p[1 + n])) {
            // Parsing resumes right behind the name in the definition; everything between the jump
            // and that point is skipped without being evaluated.
            _pstpt = p + 1 + n;
            _pstcn = 0;
            return 0;
        }
    }
    return 1;
}

// ---- the grammar ----

#define E(name, cls, flags, kw, next, fn, p1, p2) {name, (int)(cls) | (int)(flags), (const void*)(kw), next, fn, (void*)(p1), p2}
#define END_OF_GRAMMAR {nullptr, TP_END, nullptr, nullptr, nullptr, nullptr, 0}
#define ACC TP_ACCEPT
#define LAST TP_LAST

extern const STATE FS_Label3[], FS_correlationStart[], FS_correlation[], FS_element[], FS_operands[],
    FS_NumericConst[], FS_NumAttribute[], FS_Quoted_string[], FS_Ncorrelatives[], FS_operators[], FS_Multiply[],
    FS_ProcessingCode[], FS_RelationalOperators[], FS_Branching[], FS_Label[], FS_Label2[], FS_Label4[];

const STATE FS_Label3[] = {
    E(nullptr, TP_EMPTY, ACC | LAST, nullptr, nullptr, nullptr, nullptr, 0),
    END_OF_GRAMMAR,
};
const STATE FS_correlationStart[] = {
    E("Start1", TP_KEYWORD, LAST, "F", nullptr, nullptr, nullptr, 0),
    E("Start2", TP_SYMBOL, 0, ";", FS_correlation, nullptr, nullptr, 0),
    E("Start3", TP_EMPTY, LAST, nullptr, FS_correlation, nullptr, nullptr, 0),
    END_OF_GRAMMAR,
};
// After an element there must be a ";" or the end of the text. The end is also accepted in place
// of an element, so a trailing ";" does no harm.
const STATE FS_correlation[] = {
    E("Cor1", TP_SUB, 0, FS_element, nullptr, nullptr, nullptr, 0),
    E("Cor2", TP_EOS, ACC | LAST, nullptr, nullptr, nullptr, nullptr, 0),
    E("Cor3", TP_SYMBOL, 0, ";", FS_correlation, nullptr, nullptr, 0),
    E("Cor4", TP_EOS, ACC | LAST, nullptr, nullptr, nullptr, nullptr, 0),
    END_OF_GRAMMAR,
};
const STATE FS_element[] = {
    E("el1", TP_SUB, ACC, FS_Label, FS_element, nullptr, nullptr, 0),
    E("el2", TP_SUB, ACC, FS_operands, nullptr, nullptr, nullptr, 0),
    E("el3", TP_SUB, ACC, FS_operators, nullptr, nullptr, nullptr, 0),
    E("el4", TP_SUB, ACC, FS_RelationalOperators, nullptr, nullptr, nullptr, 0),
    E("el5", TP_SUB, ACC | LAST, FS_Branching, nullptr, nullptr, nullptr, 0),
    END_OF_GRAMMAR,
};
const STATE FS_operands[] = {
    E("op1", TP_NUMBER, 0, nullptr, FS_NumAttribute, nullptr, nullptr, 0),
    E("op2", TP_KEYWORD, ACC, "D", nullptr, F_pushDate, nullptr, 0),
    E("op3", TP_KEYWORD, ACC, "LPV", nullptr, F_PushString, "1", 0),
    E("op4", TP_KEYWORD, ACC, "T", nullptr, F_pushTime, nullptr, 0),
    E("op5", TP_KEYWORD, ACC, "X", nullptr, F_CheckStack, nullptr, 0),
    E("op6", TP_KEYWORD, 0, "C", FS_NumericConst, A_HoldString, OperandBuf, 0x1000 | ';'),
    E("op7", TP_KEYWORD, 0, "N", FS_Ncorrelatives, nullptr, nullptr, 0),
    E("op8", TP_SUB, ACC | LAST, FS_Quoted_string, nullptr, nullptr, nullptr, 0),
    END_OF_GRAMMAR,
};
// The constant's terminator is left for the element separator; a constant ending the text has none.
const STATE FS_NumericConst[] = {
    E(nullptr, TP_EMPTY, LAST, nullptr, nullptr, F_UngetTerminator, nullptr, 0),
    E(nullptr, TP_EMPTY, ACC | LAST, nullptr, nullptr, F_PushString, OperandBuf, 0),
    END_OF_GRAMMAR,
};
// Both alternatives set FLAG1, so an R or a jump seen earlier has no effect on this attribute. The
// attribute is pushed before the optional codes, because those work on the top of the stack.
const STATE FS_NumAttribute[] = {
    E("NumAt1", TP_KEYWORD, 0, "R", nullptr, SetNumber, &FLAG1, MV_REPEAT),
    E("NumAt2", TP_EMPTY, LAST, nullptr, nullptr, SetNumber, &FLAG1, 0),
    E("NumAt2", TP_EMPTY, LAST, nullptr, nullptr, F_pushAttrNum, &_pnum, 1),
    E("NumAt2", TP_SUB, ACC, FS_ProcessingCode, nullptr, nullptr, nullptr, 0),
    E("NumAt2", TP_EMPTY, ACC | LAST, nullptr, nullptr, nullptr, nullptr, 0),
    END_OF_GRAMMAR,
};
const STATE FS_Quoted_string[] = {
    E(nullptr, TP_SYMBOL, 0, "\"", nullptr, A_HoldString, OperandBuf, 0x800 | '"'),
    E(nullptr, TP_SYMBOL, LAST, "'", nullptr, A_HoldString, OperandBuf, 0x800 | '\''),
    E(nullptr, TP_EMPTY, ACC | LAST, nullptr, nullptr, F_PushString, OperandBuf, 0),
    END_OF_GRAMMAR,
};
const STATE FS_Ncorrelatives[] = {
    E(nullptr, TP_KEYWORD, ACC, "B", nullptr, F_PushString, "1", 0),
    E(nullptr, TP_KEYWORD, ACC, "D", nullptr, F_PushString, "1", 0),
    E(nullptr, TP_KEYWORD, ACC, "I", nullptr, F_PushString, "1", 0),
    E(nullptr, TP_KEYWORD, ACC, "S", nullptr, F_PushString, "1", 0),
    E(nullptr, TP_KEYWORD, ACC | LAST, "V", nullptr, F_PushString, "1", 0),
    END_OF_GRAMMAR,
};
// The last column reaches F_BiOperation as UsrFparm2 and carries the class flag together with the
// operation code.
const STATE FS_operators[] = {
    E(nullptr, TP_SYMBOL, ACC, "/", nullptr, F_BiOperation, nullptr, FOP_NUMERIC | FOP_DIV),
    E(nullptr, TP_KEYWORD, ACC, "R", nullptr, F_BiOperation, nullptr, FOP_NUMERIC | FOP_REM),
    E(nullptr, TP_SYMBOL, ACC, "+", nullptr, F_BiOperation, nullptr, FOP_NUMERIC | FOP_ADD),
    E(nullptr, TP_SYMBOL, ACC, "-", nullptr, F_BiOperation, nullptr, FOP_NUMERIC | FOP_SUB),
    E(nullptr, TP_SYMBOL, ACC, ":", nullptr, F_BiOperation, nullptr, FOP_STRING | FOP_CAT),
    E(nullptr, TP_KEYWORD, ACC, "[]", nullptr, F_BiOperation, nullptr, FOP_STRING | FOP_SUBSTR),
    E(nullptr, TP_KEYWORD, ACC, "S", nullptr, F_SumOperation, nullptr, 16),
    E(nullptr, TP_KEYWORD, ACC, "Q", nullptr, nullptr, nullptr, 0),
    E(nullptr, TP_SYMBOL, ACC, "_", nullptr, F_StackExchange, nullptr, 0),
    E(nullptr, TP_KEYWORD, ACC, "P", nullptr, F_StackDup, nullptr, 0),
    E(nullptr, TP_SUB, ACC, FS_Multiply, nullptr, nullptr, nullptr, 0),
    E(nullptr, TP_SUB, ACC | LAST, FS_ProcessingCode, nullptr, nullptr, nullptr, 0),
    END_OF_GRAMMAR,
};
// Both alternatives set Power10, so the scale of one multiplication does not carry over to the
// next.
const STATE FS_Multiply[] = {
    E(nullptr, TP_SYMBOL, LAST, "*", nullptr, nullptr, nullptr, 0),
    E(nullptr, TP_NUMBER, 0, nullptr, nullptr, F_SetPower10, &_pnum, 1),
    E(nullptr, TP_EMPTY, LAST, nullptr, nullptr, SetNumber, &Power10, 0),
    E(nullptr, TP_EMPTY, ACC | LAST, nullptr, nullptr, F_BiOperation, nullptr, FOP_NUMERIC | FOP_MUL),
    END_OF_GRAMMAR,
};
const STATE FS_ProcessingCode[] = {
    E(nullptr, TP_SYMBOL, LAST, "(", nullptr, A_HoldProcessingCode, OperandBuf, 0),
    E(nullptr, TP_EMPTY, ACC | LAST, nullptr, nullptr, F_ProcessingCode, &_pnum, 1),
    END_OF_GRAMMAR,
};
// The two-character forms stand before "=" and "<"; otherwise "=>" would be taken as "=" and leave
// the ">" behind.
const STATE FS_RelationalOperators[] = {
    E(nullptr, TP_KEYWORD, ACC, "!", nullptr, F_BiOperation, nullptr, FOP_LOGIC | FOP_OR),
    E(nullptr, TP_KEYWORD, ACC, "&", nullptr, F_BiOperation, nullptr, FOP_LOGIC | FOP_AND),
    E(nullptr, TP_KEYWORD, ACC, "=>", nullptr, F_BiOperation, nullptr, FOP_COMPARE | FOP_LOGIC | FOP_GE),
    E(nullptr, TP_KEYWORD, ACC, "<=", nullptr, F_BiOperation, nullptr, FOP_COMPARE | FOP_LOGIC | FOP_LE),
    // The translation writes ">=" as "=<" (operands come off the stack the other way round).
    E(nullptr, TP_KEYWORD, ACC, "=<", nullptr, F_BiOperation, nullptr, FOP_COMPARE | FOP_LOGIC | FOP_LE),
    E(nullptr, TP_SYMBOL, ACC, "=", nullptr, F_BiOperation, nullptr, FOP_COMPARE | FOP_LOGIC | FOP_EQ),
    E(nullptr, TP_SYMBOL, ACC, "<", nullptr, F_BiOperation, nullptr, FOP_COMPARE | FOP_LOGIC | FOP_LT),
    E(nullptr, TP_SYMBOL, ACC, ">", nullptr, F_BiOperation, nullptr, FOP_COMPARE | FOP_LOGIC | FOP_GT),
    E(nullptr, TP_SYMBOL, ACC | LAST, "#", nullptr, F_BiOperation, nullptr, FOP_COMPARE | FOP_LOGIC | FOP_NE),
    END_OF_GRAMMAR,
};
// The order matters: the kind of jump goes into FLAG1, then the start of the label is noted, then
// FS_Label2 finds its end, and only then can F_FindLabel compare names.
const STATE FS_Branching[] = {
    E(nullptr, TP_KEYWORD, 0, "JT", nullptr, SetNumber, &FLAG1, JUMP_TRUE),
    E(nullptr, TP_KEYWORD, 0, "JF", nullptr, SetNumber, &FLAG1, JUMP_FALSE),
    E(nullptr, TP_KEYWORD, LAST, "J", nullptr, SetNumber, &FLAG1, JUMP_ALWAYS),
    E(nullptr, TP_EMPTY, LAST, nullptr, nullptr, F_HoldStringAdress, nullptr, 0),
    E(nullptr, TP_SUB, ACC | LAST, FS_Label2, nullptr, F_FindLabel, nullptr, 0),
    END_OF_GRAMMAR,
};
const STATE FS_Label[] = {
    E(nullptr, TP_SYMBOL, LAST, "~", FS_Label2, F_HoldStringAdress, nullptr, 0),
    END_OF_GRAMMAR,
};
// Takes one character at a time until something ends the label. A ";" is given back to the
// scanner, because FS_correlation still needs it as the separator.
const STATE FS_Label2[] = {
    E(nullptr, TP_SYMBOL, 0, "\xFF", FS_Label3, F_HoldStringAdress, nullptr, 2),
    E(nullptr, TP_SYMBOL, 0, "\xFE", FS_Label3, F_HoldStringAdress, nullptr, 2),
    E(nullptr, TP_SYMBOL, 0, "\xFD", FS_Label3, F_HoldStringAdress, nullptr, 2),
    E(nullptr, TP_SYMBOL, 0, " ", FS_Label3, F_HoldStringAdress, nullptr, 2),
    E(nullptr, TP_SYMBOL, 0, ";", FS_Label4, UNGETCH, nullptr, 0),
    // A label may also end the text (a definition written last, without a separator).
    E(nullptr, TP_EOS, 0, nullptr, FS_Label3, F_HoldStringAdress, nullptr, 2),
    E(nullptr, TP_ANY, LAST, nullptr, FS_Label2, nullptr, nullptr, 0),
    END_OF_GRAMMAR,
};
// Notes the end only after the ";" has been given back, so the name between CP1 and CP2 does not
// include it.
const STATE FS_Label4[] = {
    E(nullptr, TP_EMPTY, LAST, nullptr, FS_Label3, F_HoldStringAdress, nullptr, 2),
    END_OF_GRAMMAR,
};

// ---- entry ----

CPSTR ProcessCorrelation(struct tagTeskFile* file, CPSTR ItemId, CPSTR ItemBody, const char* code) {
    GpFile = file;
    GItemId = ItemId;
    GItemBody = ItemBody;
    ReleaseStack(&RuntimeStack);
    NoMemory = 0;
    FLAG1 = 0;
    Power10 = 0;
    CP1 = CP2 = nullptr;
    if (!code) code = "";
    // The same scanner options as the translation that made the text: blanks skipped between
    // tokens, keywords in either case.
    _tpdeb = SquezzySpaces;
    _pflag = 0x13;
    // Gives the error message a place to quote from: the text behind the first character, or the
    // empty text itself.
    LastValid_pstpt = code[0] ? code + 1 : code;
    int r = TPARS(FS_correlationStart, code);
    CPSTR result = _CP_str_null;
    if (!r && !NoMemory) {
        // Only the top element becomes the result; anything below it is released. Code that pushed
        // nothing gives the empty string.
        result = RuntimeStack ? _CP_mkstr(RuntimeStack->Element) : _CP_str_null;
    } else {
        free(ErrorMessage);
        ErrorMessage = ShowError("Syntax Error in :%s", LastValid_pstpt);
        // An action that ran out of memory also stops the parse, so NoMemory decides which of the
        // two messages is reported.
        errorc = NoMemory ? (int)MSG_NO_MEMORY : (int)MSG_CORRELATIVE;
    }
    ReleaseStack(&RuntimeStack);
    GItemId = GItemBody = nullptr;
    return result;
}

// Value value_no of a result (the whole result when value_no is 0 or less or it has no value
// marks), as a new C string.
static char* value_of_result(const char* text, size_t n, int value_no) {
    const char* end = text + n;
    if (value_no > 0 && memchr(text, (char)mk::VM, n)) {
        // Skips value_no - 1 marks. For A, VM, B, VM, C and value_no 2 it stops at B and the next
        // mark ends the value; with value_no 5 it runs to the end and returns an empty text.
        for (int k = 1; k < value_no && text < end; k++) {
            const char* vm = (const char*)memchr(text, (char)mk::VM, (size_t)(end - text));
            text = vm ? vm + 1 : end;
        }
        const char* vm = (const char*)memchr(text, (char)mk::VM, (size_t)(end - text));
        if (vm) end = vm;
    }
    char* out = (char*)malloc((size_t)(end - text) + 1);
    if (!out) return nullptr;
    memcpy(out, text, (size_t)(end - text));
    out[end - text] = 0;
    return out;
}

char* FCorrelationValue(CPSTR ItemId, CPSTR ItemBody, const char* code, int value_no, FConversion convert,
                        int* message) {
    static int evaluating = 0;
    // convert may lead back here while the outer evaluation still uses the globals, so a nested
    // call is refused with MSG_CORRELATIVE and null.
    if (evaluating) {
        *message = MSG_CORRELATIVE;
        return nullptr;
    }
    evaluating = 1;
    // The caller is no statement: a failure inside is reported here, and the message of a statement
    // that may be running further up (its program asked for the conversion) is kept.
    const int saved_errorc = errorc;
    char* saved_message = ErrorMessage;
    // Taken out of the global because ProcessCorrelation frees ErrorMessage when it fails, which
    // would destroy the caller's text.
    ErrorMessage = nullptr;
    // Cleared first, so that a value other than 0 after the call can only come from this
    // evaluation.
    errorc = 0;
    // Set for this one call only; evaluations inside a statement find it null and use
    // PCodesProcess.
    OwnConversion = convert;
    CPSTR r = ProcessCorrelation(nullptr, ItemId, ItemBody, code);
    OwnConversion = nullptr;
    char* out = nullptr;
    *message = errorc;
    if (!errorc) {
        out = value_of_result(CPTEXT(r), (size_t)CPLEN(r), value_no);
        if (!out) *message = MSG_NO_MEMORY;
    }
    _CP_str_free(r);
    // Frees the message of this evaluation, whose number is already in *message, and then puts the
    // caller's state back.
    free(ErrorMessage);
    ErrorMessage = saved_message;
    errorc = saved_errorc;
    evaluating = 0;
    return out;
}
