// SQL engine support library.
#include "sql/support/sqlsup.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sql/support/undo.h"

// Holds the engine's shared error and completion state and the helpers built around it:
// allocation, messages, C-string and field editing, run-time strings and transaction boundaries. A
// failure is recorded in errorc and either returned to the caller through sql_fail or thrown to
// ErrorRecoveryPoint through sql_raise, which needs RunTimeActive set. error_msg and
// cmd_complete_msg later print that state through do_err. Several string helpers consume their
// arguments, so ownership has to be checked at each call. The transaction calls keep the undo
// journal and the record locks in step with the database.
int errorc = 0;
char* argerr = nullptr;
int RunTimeActive = 0;
jmp_buf ErrorRecoveryPoint;
int returnc = 0;
int argreturn = 0;
int trans_lvl = 2;
int trans_acc = 1;

// ---- memory ----

// The allocation wrappers never leave: without memory they record message 100 and give null, which
// their caller checks (the executor's run functions then raise it).

void* MALLOC(size_t size) {
    void* p = malloc(size);
    // malloc may give null for size 0 without being out of memory; a small block is asked for
    // instead, so that null means failure.
    if (!p && size == 0) p = malloc(4);
    if (!p) sql_fail(MSG_NO_MEMORY);
    return p;
}

void* CALLOC(size_t count, size_t size) {
    void* p = calloc(count, size);
    // As in MALLOC, a zero-sized request gets a small block rather than a null that looks like
    // exhausted memory.
    if (!p && (count == 0 || size == 0)) p = calloc(1, size + 4);
    if (!p) sql_fail(MSG_NO_MEMORY);
    return p;
}

void* REALLOC(void* p, size_t size) {
    if (!p) return MALLOC(size);
    void* q = realloc(p, size);
    if (!q && size == 0) q = realloc(p, 4);
    if (!q) sql_fail(MSG_NO_MEMORY);
    return q;
}

char* STRDUP(const char* s) {
    // A null text gives null without recording an error, so null alone does not prove a lack of
    // memory.
    if (!s) return nullptr;
    size_t n = strlen(s) + 1;
    char* p = (char*)MALLOC(n);
    if (p) memcpy(p, s, n);
    return p;
}

// ---- errors and messages ----

static void record(int message) {
    // The old argument belongs to an earlier message and must not be shown with the new one; a
    // caller that wants an argument sets argerr after this.
    free(argerr);
    argerr = nullptr;
    errorc = message;
}

void sql_fail(int message) {
    record(message);
    // Message 101 is reported as 3 on this path only; sql_raise keeps the number it was given.
    if (errorc == MSG_CANNOT_OPEN) errorc = 3;
}

void sql_raise(int message) {
    record(message);
    sql_leave();
}

void sql_leave(void) {
    if (!RunTimeActive) {
        // no recovery point is set: a caller that raises outside a run is a fault of the engine
        sql_log("message %d raised while no tree runs", errorc);
        abort();
    }
    // Cleared before the jump, so a second raise without a new recovery point aborts instead of
    // jumping to a dead one. Locks are released first because longjmp does not come back here.
    RunTimeActive = 0;
    _CP_release_all();
    longjmp(ErrorRecoveryPoint, errorc);
}

int (*SqlStopAsked)(void) = nullptr;

// Without a hook installed the answer is 0 and the work goes on.
int StopRequested(void) { return SqlStopAsked && SqlStopAsked(); }

void sql_log(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    fputs("sql: ", stderr);
    vfprintf(stderr, format, ap);
    fputc('\n', stderr);
    va_end(ap);
}

// A message's name: its number through the conversion MR(SQL%3) ("SQL005"), "SQL" and three digits
// where the conversion gives none. The conversion depends on the number alone, so each name below
// kNamesKept is worked out once for the process (a statement's completion shows one every time).
enum { kNamesKept = 1000 };

static CPSTR message_name(int msgnum) {
    static char* kept[kNamesKept];
    // Numbers outside 0 to 999 have no slot and are converted on each call.
    char** slot = msgnum >= 0 && msgnum < kNamesKept ? &kept[msgnum] : nullptr;
    // The caller releases the name it gets, so a kept name is handed out as a fresh run-time
    // string.
    if (slot && *slot) return _CP_mkstr(*slot);
    char num[16];
    snprintf(num, sizeof num, "%d", msgnum);
    CPSTR value = _CP_mkstr(num);
    CPSTR code = _CP_mkstr("mr(SQL%3)");
    CPSTR name = _CP_str_null;
    // A failed or empty conversion falls back to the padded number: 5 gives "SQL005".
    if (_CP_oconv(&name, value, code) < 0 || !name || CPLEN(name) == 0) {
        char buf[16];
        snprintf(buf, sizeof buf, "SQL%03d", msgnum);
        if (name != _CP_str_null) _CP_str_free(name);
        name = _CP_mkstr(buf);
    }
    _CP_str_free(code);
    _CP_str_free(value);
    // kept with plain malloc: a name not kept is worked out again, never a message of its own
    if (slot && !memchr(CPTEXT(name), 0, (size_t)CPLEN(name)) && (*slot = (char*)malloc((size_t)CPLEN(name) + 1))) {
        memcpy(*slot, CPTEXT(name), (size_t)CPLEN(name));
        (*slot)[CPLEN(name)] = 0;
    }
    return name;
}

// The message is built in order, name first and then the argument, and then sent; a null argument
// counts as empty.
void do_err(int msgnum, const char* arg) {
    CPSTR name = message_name(msgnum);
    CPSTR a = _CP_mkstr(arg ? arg : "");
    _CP_build_msg(name);
    _CP_build_msg(a);
    _CP_out_msg();
    _CP_str_free(a);
    _CP_str_free(name);
}

void error_msg(void) {
    // errorc keeps its value after printing; only the argument is used up.
    do_err(errorc, argerr ? argerr : "");
    free(argerr);
    argerr = nullptr;
}

static char* CompletionText = nullptr;

void SetCompletionText(const char* text) {
    // The old copy is freed before the new one is made, so text must not point into it.
    free(CompletionText);
    CompletionText = text ? STRDUP(text) : nullptr;
}

void cmd_complete_msg(void) {
    // With nothing to report, a leftover text is still dropped so that it cannot appear in a later
    // statement's completion.
    if (returnc == 0) {
        SetCompletionText(nullptr);
        return;
    }
    char buf[24] = "";
    // a statement that completes as not implemented (GRANT, REVOKE) has no count to show
    if (returnc != MSG_NOT_IMPLEMENTED) snprintf(buf, sizeof buf, "%d", argreturn);
    // A text set for this statement takes the place of the count in argreturn.
    do_err(returnc, CompletionText ? CompletionText : buf);
    SetCompletionText(nullptr);
}

// ---- comparisons and C strings ----

static int table_compare(const unsigned char* t, const char* s1, const char* s2) {
    // A null text sorts before any other, and two nulls are equal.
    if (!s1) return s2 ? -1 : 0;
    if (!s2) return 1;
    const unsigned char* a = (const unsigned char*)s1;
    const unsigned char* b = (const unsigned char*)s2;
    for (;; a++, b++) {
        int ca = t ? t[*a] : toupper(*a);
        int cb = t ? t[*b] : toupper(*b);
        // Characters are compared after mapping, and the loop ends at the first difference or at
        // the shared terminator. The sign of the result gives the order.
        if (ca != cb || *a == 0) return ca - cb;
    }
}

int cistrcmp(const char* s1, const char* s2) { return table_compare(_CP_GetUpperTable(), s1, s2); }

int vcistrcmp(const char* s1, const char* s2) { return table_compare(_CP_GetCasing(), s1, s2); }

char* CanonicalNumber(const char* text) {
    const char* p = text;
    int minus = *p == '-';
    if (*p == '-' || *p == '+') p++;
    while (*p == '0' && p[1] >= '0' && p[1] <= '9') p++;
    // The extra room covers the terminator and the zero put before a leading point, as when ".5"
    // becomes "0.5".
    char* r = (char*)MALLOC(strlen(text) + 3);
    if (!r) return nullptr;
    char* o = r;
    if (minus) *o++ = '-';
    if (*p == '.') *o++ = '0';
    while (*p >= '0' && *p <= '9') *o++ = *p++;
    if (*p == '.') {
        // last marks the final non-zero decimal. Without one the point is dropped too, so "5.00"
        // becomes "5".
        const char* f = ++p;
        const char* last = nullptr;
        for (; *p >= '0' && *p <= '9'; p++)
            if (*p != '0') last = p;
        if (last) {
            *o++ = '.';
            memcpy(o, f, (size_t)(last - f + 1));
            o += last - f + 1;
        }
    }
    *o = 0;
    // "-0.00" has been reduced to "-0" by now, and zero must have a single form.
    if (strcmp(r, "-0") == 0) strcpy(r, "0");
    return r;
}

void ConvertStringToUpperCase(const char* input, char* output) {
    while (*input) *output++ = (char)toupper((unsigned char)*input++);
    *output = 0;
}

// The source needs no terminator; size alone decides how much is copied.
char* BlockToString(const char* source, size_t size) {
    char* p = (char*)MALLOC(size + 1);
    if (!p) return nullptr;
    if (size) memcpy(p, source, size);
    p[size] = 0;
    return p;
}

// Takes over both texts: s1 is resized into the result and s2 is freed, so neither pointer may be
// used afterwards and they must not be the same block.
char* ConcatStrings(char* s1, char* s2) {
    size_t n1 = s1 ? strlen(s1) : 0, n2 = s2 ? strlen(s2) : 0;
    char* p = (char*)REALLOC(s1, n1 + n2 + 1);
    if (!p) {
        free(s2);
        return nullptr;
    }
    if (n2) memcpy(p + n1, s2, n2);
    p[n1 + n2] = 0;
    free(s2);
    return p;
}

char* StringOfChars(char ch, int len) {
    if (len < 0) len = 0;
    char* p = (char*)MALLOC((size_t)len + 1);
    if (!p) return nullptr;
    memset(p, ch, (size_t)len);
    p[len] = 0;
    return p;
}

// pos counts from 0, and both numbers are cut to the text: "abcdef" with pos 4 and len 5 gives
// "ef". The input is freed, so the caller keeps only the result.
char* StringToPart(char* s, int pos, int len) {
    int n = s ? (int)strlen(s) : 0;
    if (pos > n) pos = n;
    if (pos < 0) pos = 0;
    if (len < 0) len = 0;
    if (len > n - pos) len = n - pos;
    char* p = BlockToString(s ? s + pos : "", (size_t)len);
    free(s);
    return p;
}

void ReplaceString(char** s1, int left, int len, const char* s2) {
    int n = *s1 ? (int)strlen(*s1) : 0;
    int n2 = s2 ? (int)strlen(s2) : 0;
    // The cut range is forced inside the text first. With "abcdef", left 2, len 3 and "X", the
    // total is 6 - 3 + 1 = 4 and the result "abXf".
    if (left > n) left = n;
    if (left < 0) left = 0;
    if (len > n - left) len = n - left;
    if (len < 0) len = 0;
    int total = n - len + n2;
    char* p = (char*)MALLOC((size_t)total + 1);
    // Without memory the caller's text stays as it was.
    if (!p) return;
    if (left) memcpy(p, *s1, (size_t)left);
    if (n2) memcpy(p + left, s2, (size_t)n2);
    if (n - left - len > 0) memcpy(p + left + n2, *s1 + left + len, (size_t)(n - left - len));
    p[total] = 0;
    free(*s1);
    *s1 = p;
}

char* LongToString(long n) {
    char buf[32];
    snprintf(buf, sizeof buf, "%ld", n);
    return STRDUP(buf);
}

const char* WholeNumberText(double x, char* buf) {
    // The range test comes before the cast, which is undefined for values that do not fit, and its
    // negated form also rejects NaN. Zero is left out because minus zero compares equal to it.
    if (!(x > -1e15 && x < 1e15) || x == 0 || x != (double)(long long)x) return nullptr;
    const long long n = (long long)x;
    // Digits are written backwards from the end of the room, so the result points inside buf,
    // usually not at its start, and lives only as long as buf.
    char* o = buf + WHOLE_NUMBER_ROOM;
    *--o = 0;
    for (unsigned long long u = n < 0 ? 0ULL - (unsigned long long)n : (unsigned long long)n; u; u /= 10)
        *--o = (char)('0' + u % 10);
    if (n < 0) *--o = '-';
    return o;
}

char* DoubleToString(double x) {
    char buf[64];
    // a whole number of at most 15 digits is its digits under %.15lg too: sums, counts and `v + 1`
    // skip the floating formatter (minus zero keeps its sign through it)
    if (const char* whole = WholeNumberText(x, buf)) return STRDUP(whole);
    snprintf(buf, sizeof buf, "%.15lg", x);
    return STRDUP(buf);
}

int ExtractNextToDelim(const char** target, int* targetLen, const char* source, int* pos, char delimiter,
                       int* found) {
    *targetLen = 0;
    // A trailing empty field is not returned: with "a," the second call gives 0, and only found
    // from the first call shows that a delimiter ended the text.
    if (!source || source[*pos] == 0) return 0;
    const char* start = source + *pos;
    *target = start;
    const char* d = strchr(start, delimiter);
    int len = d ? (int)(d - start) : (int)strlen(start);
    *targetLen = len;
    *pos += len;
    // A zero delimiter makes strchr find the terminator, and pos must not step over it. found is
    // only ever set here, so the caller clears it.
    if (d && delimiter) {
        *pos += 1;
        *found = 1;
    }
    return 1;
}

int ExtractFields(const char** target, int* targetLen, const char* source, int FieldIndex, int FieldCount,
                  char delimiter) {
    *targetLen = 0;
    if (!source) return FieldIndex;
    const char* p = source;
    int field = 1;
    while (field < FieldIndex) {
        const char* d = strchr(p, delimiter);
        if (!d || delimiter == 0) {
            *target = p + strlen(p);
            // Returns how many fields are lacking: field 4 of "a,b" stops at field 2 and gives 2.
            // A result of 0 means that the field exists.
            return FieldIndex - field;
        }
        p = d + 1;
        field++;
    }
    *target = p;
    const char* e = p;
    for (int i = 0; i < FieldCount; i++) {
        const char* d = strchr(e, delimiter);
        if (!d || delimiter == 0) {
            e += strlen(e);
            break;
        }
        // Delimiters between the wanted fields stay in the result, the one after the last does
        // not: fields 2 and 3 of "a,b,c,d" give "b,c".
        if (i + 1 < FieldCount)
            e = d + 1;
        else
            e = d;
    }
    *targetLen = (int)(e - p);
    return 0;
}

int ExtractField(const char** target, int* targetLen, const char* source, int FieldIndex, char delimiter) {
    return ExtractFields(target, targetLen, source, FieldIndex, 1, delimiter);
}

// True when c is the delimiter of level l or of any level outside it (1..l).
static int is_delim_upto(char c, const char* Delimiters, int l) {
    for (int i = 1; i <= l; i++)
        if (c == Delimiters[i]) return 1;
    return 0;
}

// Counters and Delimiters are used from index 1, outermost level first. With delimiters ',' and
// ';', counters 3 and 2 and the text "a,b", inserting "x" adds one ',' and then one ';' and gives
// "a,b,;x".
int Replace(char** S, const int* Counters, const char* Delimiters, int LevelsNumber, const char* ToIns) {
    if (!*S) *S = STRDUP("");
    if (!*S) return 0;
    int start = 0;  // start of the current element at the current level
    for (int level = 1; level <= LevelsNumber; level++) {
        char d = Delimiters[level];
        int want = Counters[level];
        int n = 1;
        int p = start;
        int len = (int)strlen(*S);
        // A counter of -1 appends a new element at this level instead of looking for an existing
        // one.
        if (want == -1) {
            // to the end of this element's parent, then one new delimiter
            while (p < len && !is_delim_upto((*S)[p], Delimiters, level - 1)) p++;
            char ins[2] = {d, 0};
            ReplaceString(S, p, 0, ins);
            start = p + 1;
            continue;
        }
        while (n < want) {
            while (p < len && !is_delim_upto((*S)[p], Delimiters, level)) p++;
            if (p < len && (*S)[p] == d) {
                p++;
                n++;
                continue;
            }
            // element missing: insert the missing delimiters here
            int missing = want - n;
            char* ins = StringOfChars(d, missing);
            ReplaceString(S, p, 0, ins);
            free(ins);
            p += missing;
            n = want;
            len = (int)strlen(*S);
        }
        start = p;
    }
    int len = (int)strlen(*S);
    int e = start;
    while (e < len && !is_delim_upto((*S)[e], Delimiters, LevelsNumber)) e++;
    ReplaceString(S, start, e - start, ToIns ? ToIns : "");
    return 0;
}

// ---- run-time strings ----

void _CP_str_full_free(CPSTR* s) {
    // Leaves the variable at _CP_str_null, so a repeated call releases nothing twice.
    if (*s && *s != _CP_str_null) _CP_str_free(*s);
    *s = _CP_str_null;
}

int GetIntegerFromCPSTR(CPSTR s, int* value) {
    if (!s || CPLEN(s) == 0) {
        *value = 0;
        return 0;
    }
    // sscanf needs a terminator, so the string must have a writable byte after its text.
    CPTEXT(s)[CPLEN(s)] = 0;
    int v;
    // Leading digits are enough: "12abc" gives 12. Without a number the result is 1 and value is
    // untouched.
    if (sscanf(CPTEXT(s), "%d", &v) == 1) {
        *value = v;
        return 0;
    }
    return 1;
}

char* ExtractCharFromCP(CPSTR CPItem, int AttrNumber) {
    CPSTR out = _CP_str_null;
    _CP_extract(&out, CPItem, AttrNumber, 0, 0);
    char* r;
    // The caller gets a C text of its own to free, empty when the extraction leaves no string.
    if (!out) {
        r = STRDUP("");
    } else {
        r = BlockToString(CPTEXT(out), (size_t)CPLEN(out));
        if (out != _CP_str_null) _CP_str_free(out);
    }
    return r;
}

// ---- transactions ----

void _pSQL_start_trans(void) {
    _CP_trans(1, 0, _CP_str_null);
    _CP_trans(6, 0, _CP_str_null);
    // Only level 4 passes 1 here; the default level 2 passes 0.
    _CP_trans(5, trans_lvl == 4 ? 1 : 0, _CP_str_null);
}

void _pSQL_release_trans(void) { _CP_trans(6, 1, _CP_str_null); }

// The engine's own undo journal (undo.h) follows the transaction: a commit keeps the changes, a
// rollback puts the changed items back, since the database's boundary does not.
int _pSQL_commit(void) {
    int r = _CP_trans(2, 0, _CP_str_null);
    // The journal is dropped only after a commit that succeeded, so after a failed one a rollback
    // can still restore the items. The locks go in either case.
    if (r > 0) TF_JournalClear();
    _CP_release_all();
    return r;
}

// A transaction level of 0 gives 0 at once.
int _pSQL_outer_trans(void) { return _CP_trans_level() && _CP_trans_level() <= _CP_level(); }

int _pSQL_rollback(void) {
    // The items are put back before the transaction ends and while the record locks are still
    // held.
    TF_JournalUndo();
    int r = _CP_trans(3, 0, _CP_str_null);
    _CP_release_all();
    return r;
}
