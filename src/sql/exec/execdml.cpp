// INSERT, UPDATE, DELETE, the catalog change, the stored form of values and the constraint call
// (see execdml.h). These run under the statement's recovery point: a message set here (sql_fail)
// ends the row's work and the run leaves with it; nothing with a destructor lives across a call.
#include "sql/exec/execdml.h"
#include "sql/exec/exec_int.h"

#include <cassert>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sql/exec/levelrecs.h"
#include "sql/catalog/sqlcatalog.h"
#include "sql/support/sqldate.h"
#include "sql/catalog/sqldesc.h"
#include "sql/files/sqlfile.h"
#include "sql/catalog/sqlinfo.h"
#include "sql/exec/sqlinsert.h"
#include "sql/catalog/sqlrules.h"
#include "sql/support/sqlsup.h"
#include "sql/support/stmtflags.h"

// ---- stored form of a value ----

// A complete decimal number: an optional sign, digits, an optional point and digits (one digit at
// least).
static int is_decimal(const char* s) {
    if (*s == '-' || *s == '+') s++;
    int digits = 0;
    while (*s >= '0' && *s <= '9') s++, digits++;
    if (*s == '.') {
        s++;
        while (*s >= '0' && *s <= '9') s++, digits++;
    }
    return digits > 0 && *s == 0;
}

// An integer: an optional leading minus and at least one digit.
static int is_integer(const char* s) {
    if (*s == '-') s++;
    if (!*s) return 0;
    for (; *s; s++)
        if (*s < '0' || *s > '9') return 0;
    return 1;
}

static void set_slot(CPSTR* slot, const char* text) {
    _CP_str_full_free(slot);
    *slot = _CP_mkstr(text);
}

// Exponents a number's text may carry: wider ones would write out hundreds of zeros.
enum { EXPONENT_MAX = 400 };

// A number's text times 10^shift, written out in plain decimal form (no exponent, no leading or
// trailing zero, never "-0"), digit by digit, so that no digit is lost to a double: the scanner's
// numbers with an exponent (5.E3, 1.5E3) and a double's printed form (-5e-05) alike. A new string,
// or null when text is no number (or its exponent is past EXPONENT_MAX).
static char* plain_number(const char* text, int shift) {
    const char* p = text;
    const bool minus = *p == '-';
    if (*p == '-' || *p == '+') p++;
    const size_t room = strlen(p) + 1;
    char* digits = (char*)MALLOC(room);
    if (!digits) return nullptr;
    size_t n = 0;
    long point = -1;  // digits before the point
    for (; (*p >= '0' && *p <= '9') || (*p == '.' && point < 0); p++)
        if (*p == '.') point = (long)n;
        else digits[n++] = *p;
    if (point < 0) point = (long)n;
    long exponent = 0;
    if (n > 0 && (*p == 'e' || *p == 'E')) {
        p++;
        const bool negative = *p == '-';
        if (*p == '-' || *p == '+') p++;
        if (*p < '0' || *p > '9') n = 0;
        for (; *p >= '0' && *p <= '9' && exponent <= EXPONENT_MAX; p++) exponent = exponent * 10 + (*p - '0');
        if (negative) exponent = -exponent;
    }
    if (n == 0 || *p || exponent > EXPONENT_MAX || exponent < -EXPONENT_MAX) return free(digits), nullptr;
    point += exponent + shift;
    // the significant digits and where the point falls among them
    size_t first = 0, last = n;
    while (first < n && digits[first] == '0') first++;
    while (last > first && digits[last - 1] == '0') last--;
    if (first == last) return free(digits), STRDUP("0");
    point -= (long)first;
    const long count = (long)(last - first);
    const long whole = point > 0 ? point : 0;
    char* r = (char*)MALLOC((size_t)(count + (whole > count ? whole - count : 0) + (point < 0 ? -point : 0) + 4));
    if (!r) return free(digits), nullptr;
    char* o = r;
    if (minus) *o++ = '-';
    if (point <= 0) {
        *o++ = '0';
        *o++ = '.';
        for (long i = point; i < 0; i++) *o++ = '0';
        memcpy(o, digits + first, (size_t)count), o += count;
    } else if (point >= count) {
        memcpy(o, digits + first, (size_t)count), o += count;
        for (long i = count; i < point; i++) *o++ = '0';
    } else {
        memcpy(o, digits + first, (size_t)point), o += point;
        *o++ = '.';
        memcpy(o, digits + first + point, (size_t)(count - point)), o += count - point;
    }
    *o = 0;
    free(digits);
    return r;
}

// The significant digits of a plain number (from its first digit not zero to its last).
static int significant_digits(const char* plain) {
    int count = 0, zeros = 0;
    bool started = false;
    for (const char* p = plain; *p; p++) {
        if (*p < '0' || *p > '9') continue;
        if (*p != '0') started = true, count += zeros + 1, zeros = 0;
        else if (started) zeros++;
    }
    return count;
}

static char* date_text(const char* text) {
    CPSTR in = _CP_mkstr(text), code = _CP_mkstr("d"), out = _CP_str_null;
    char* r = nullptr;
    if (_CP_iconv(&out, in, code) >= 0) r = BlockToString(CPTEXT(out), (size_t)CPLEN(out));
    _CP_str_free(in);
    _CP_str_free(code);
    _CP_str_free(out);
    return r;
}

static char* time_text(const char* text) {
    DateTimeFields t{};
    char* copy = STRDUP(text);
    if (!copy) return nullptr;
    ParseDateTimeString(&t, copy);
    free(copy);
    if (!t.bValidTime) return STRDUP("");
    return LongToString(totalseconds(t.hour, t.minute, t.second));
}

// Whether a number's text is already as CanonicalNumber would write it: an optional minus, digits
// without a leading zero, and a fraction without a trailing zero; never "-0".
static bool canonical(const char* t) {
    const char* p = t + (*t == '-');
    const char* whole = p;
    if (*p < '0' || *p > '9' || (*p == '0' && p[1] >= '0' && p[1] <= '9')) return false;
    while (*p >= '0' && *p <= '9') p++;
    if (*p == '.') {
        const char* f = ++p;
        while (*p >= '0' && *p <= '9') p++;
        if (p == f || p[-1] == '0') return false;
    }
    return !*p && !(*t == '-' && whole[0] == '0' && !whole[1]);
}

// Significant digits a number column keeps: its values are read as doubles, which hold 15 decimal
// digits exactly. A number of more digits would be read back as another number.
enum { NUMBER_DIGITS_MAX = 15 };

// Why stored_form found no stored text (NOT_A_NUMBER also for an impossible date or time).
enum TStoreRefusal { NOT_A_NUMBER = 1, TOO_MANY_DIGITS = 2 };

// A number's stored text for a column of scale `scale` (its stored numbers are the values times
// scale, a power of ten): text itself when it is stored as written, else a new string; null with
// *why set when it is no number or has more digits than the column keeps.
static char* stored_number(char* text, long scale, int* why) {
    if (scale < 2 && canonical(text)) {
        if (significant_digits(text) <= NUMBER_DIGITS_MAX) return text;
        *why = TOO_MANY_DIGITS;
        return nullptr;
    }
    char* plain = plain_number(text, 0);
    if (!plain) return *why = NOT_A_NUMBER, nullptr;
    if (significant_digits(plain) > NUMBER_DIGITS_MAX) {
        free(plain);
        *why = TOO_MANY_DIGITS;
        return nullptr;
    }
    if (scale < 2) return plain;
    int shift = 0;
    for (long t = scale; t >= 10; t /= 10) shift++;
    char* scaled = plain_number(plain, shift);
    free(plain);
    if (!scaled) *why = NOT_A_NUMBER;
    return scaled;
}

// The stored text of a value's text for column v: text itself (the caller's string, given up) or a
// new string; null with *why set when it does not fit.
static char* stored_form(char* text, const TTeskVar* v, int* why) {
    *why = NOT_A_NUMBER;
    switch (v->rt_type) {
    case IT_ARITH: return !*text ? text : stored_number(text, v->TeskScale, why);
    case IT_DATE:
    case IT_TIME: {
        if (!*text || is_decimal(text)) return text;
        char* r = v->rt_type == IT_DATE ? date_text(text) : time_text(text);
        if (r && !*r) free(r), r = nullptr;
        return r;
    }
    case IT_INTEGER: {
        // a sign was refused once, so -5 gave 109: a leading minus is a number like any other
        if (!*text || (is_integer(text) && canonical(text))) return text;
        char* r = stored_number(text, 1, why);
        if (r && !is_integer(r)) {
            if (r != text) free(r);
            *why = NOT_A_NUMBER;
            return nullptr;
        }
        return r;
    }
    default: return text;
    }
}

// The message of a value column v cannot hold: 109, or the digits one for a number too long (its
// column and value named).
static void refuse_value(int why, const TTeskVar* v, const char* text) {
    if (why != TOO_MANY_DIGITS) return sql_fail(MSG_NOT_A_NUMBER);
    errorc = MSG_TOO_MANY_DIGITS;
    free(argerr);
    const char* name = v->name ? v->name : "";
    argerr = (char*)MALLOC(strlen(name) + strlen(text) + 4);
    if (argerr) sprintf(argerr, "%s = %s", name, text);
}

// The slot's string set to text: its block taken again when large enough (a statement's slots get
// a value for every row it changes).
static void refill_slot(CPSTR* slot, const char* text) {
    const int n = (int)strlen(text);
    if (n == 0 || !*slot || *slot == _CP_str_null) return set_slot(slot, text);
    *slot = _CP_str_realloc(*slot, n);
    memcpy(CPTEXT(*slot), text, (size_t)n);
    (*slot)->r = 0;
}

// A whole number of at most 15 digits (not 0) into a number or integer column stored as written
// (scale below 2) is its digits, which the conversion to text and the stored form make of it too:
// written into the slot straight (a row of numbers made and freed three texts a column). False for
// any other value or column, which goes the general way.
static bool whole_number_to_slot(CPSTR* slot, TType tp, const TSingleValue* val, const TTeskVar* v) {
    if (tp != IT_ARITH || (v->rt_type != IT_ARITH && v->rt_type != IT_INTEGER) || v->TeskScale >= 2) return false;
    char buf[WHOLE_NUMBER_ROOM];
    const char* digits = WholeNumberText(val->AsDouble, buf);
    if (!digits) return false;
    refill_slot(slot, digits);
    return true;
}

void ConvertToTesk(CPSTR* slot, TType tp, TSingleValue* val, TTeskVar* v) {
    if (whole_number_to_slot(slot, tp, val, v)) return;
    if (v->rt_type == IT_LONGVARBINARY) {
        _CP_str_full_free(slot);
        // the value's text: its length in decimal, a NUL, the bytes
        const char* t = tp == IT_MULTITYPE && val->AsMulti ? val->AsMulti->AsChar : val->AsCharPtr;
        if (!t) return set_slot(slot, "");
        long n = atol(t);
        *slot = _CP_mkstrl(t + strlen(t) + 1, (int)n);
        return;
    }
    char* text = tp > IT_UNKNOWN && (int)tp < IT_TYPES && tp != IT_NULL ? ConvertToString[tp](*val) : nullptr;
    if (!text) text = STRDUP("");
    if (!text) return _CP_str_full_free(slot);
    int why;
    char* stored = stored_form(text, v, &why);
    if (!stored) {
        _CP_str_full_free(slot);
        refuse_value(why, v, text);
        return free(text);
    }
    if (stored != text) free(text);
    refill_slot(slot, stored);
    free(stored);
}

// ---- running values ----

// A message about a column that ends the row's work: set, not raised, so that the read loop ends
// without writing the item and the argument survives.
static void fail_with(int message, const TTeskVar* v) {
    errorc = message;
    free(argerr);
    argerr = STRDUP(v->name ? v->name : "");
}

static TSingleValue* run_value(TNodePtr n, TType* type) {
    *type = ((GenericTNode*)n)->ResultType;
    return (TSingleValue*)Runtime[((GenericTNode*)n)->type](n);
}

static int is_key(const TTeskVar* v) { return v->PrimaryLevel > 0 || v->counter == 0; }

// Whether a value's emptiness is told only by its stored text: a non-null value of a type whose
// text ConvertToTesk writes unchanged when empty, into a column that is not a long binary. Such a
// key is converted once and judged by its slot.
static int judged_by_slot(TType tp, TSingleValue* val, const TTeskVar* v) {
    return val && tp > IT_UNKNOWN && (int)tp < IT_TYPES && tp != IT_NULL && tp != IT_BINARY &&
           v->rt_type != IT_LONGVARBINARY && !IsSqlNull[tp](*val);
}

static int empty_value(TType tp, TSingleValue* val) {
    if (!val || tp == IT_NULL || tp == IT_UNKNOWN) return 1;
    if ((int)tp < IT_TYPES && tp != IT_BINARY && IsSqlNull[tp](*val)) return 1;
    char* t = (int)tp < IT_TYPES && tp != IT_BINARY ? ConvertToString[tp](*val) : nullptr;
    int empty = !t || !*t;
    free(t);
    return empty;
}

// The value and subvalue of the table's current row, by the value levels the statement uses.
static void row_position(const TTeskFile* f, int* value, int* subvalue) {
    *value = f->FileValueLevel >= 2 ? f->nestidx[1] : 0;
    *subvalue = f->FileValueLevel >= 3 ? f->nestidx[2] : 0;
}

// The rows of the current item (level 2) or value (level 3) that positioned DELETEs removed before
// the current row, which therefore sits that many places lower in the changed item.
static int positioned_shift(TTeskFile* f) {
    if (f->FileValueLevel >= 3 && f->PosDeletesIn != f->nestidx[1]) {
        f->PosDeletes = 0;
        f->PosDeletesIn = f->nestidx[1];
    }
    return f->FileValueLevel >= 2 ? f->PosDeletes : 0;
}

// A positioned change is checked and written at once, while the cursor stays on its row; once
// written, the changed item is the item the table's next change of the row starts from. A refused
// change leaves the item as the file has it.
static void flush_positioned(TTeskFile* f) {
    CheckConstraints(f);
    if (errorc) {
        f->Updated = 0;
        _CP_str_full_free(&f->NewBody);
        f->NewBody = nullptr;
        return;
    }
    TF_Flush(f);
    if (errorc || !f->NewBody) return;
    _CP_str_full_free(&f->ItemBody);
    f->ItemBody = _CP_str_copy(f->NewBody);
}

static int same_text(CPSTR a, CPSTR b) {
    int la = a ? CPLEN(a) : 0, lb = b ? CPLEN(b) : 0;
    return la == lb && (la == 0 || memcmp(CPTEXT(a), CPTEXT(b), (size_t)la) == 0);
}

static void start_new_body(TTeskFile* f) {
    f->Updated = 1;
    if (!f->NewBody) f->NewBody = _CP_str_copy(f->ItemBody ? f->ItemBody : _CP_str_null);
}

// ---- UPDATE ----

// A key keeps its value: the item id for a level-1 key, else the current value at its position.
static void check_key_kept(TTeskFile* f, TTeskVar* v, CPSTR slot, int value, int subvalue) {
    CPSTR current = _CP_str_null;
    int same;
    if (v->PrimaryLevel == 1 || v->counter == 0) {
        same = same_text(slot, f->ItemId);
    } else {
        _CP_extract(&current, f->ItemBody ? f->ItemBody : _CP_str_null, v->counter, value, subvalue);
        same = same_text(slot, current);
        _CP_str_free(current);
    }
    if (!same) fail_with(MSG_KEY_CHANGED, v);
}

TRunResult Run__UPDATE_node(TNodePtr node) {
    __UPDATE_node* n = (__UPDATE_node*)node;
    TTeskFile* f = n->f;
    // a row read without its lock is locked now; one gone or changed since is not this row
    if (!n->Positioned && !TF_LockRow(f)) return (TRunResult)node;
    int value, subvalue;
    row_position(f, &value, &subvalue);
    if (n->Positioned) *(f->FileValueLevel >= 3 ? &subvalue : &value) -= positioned_shift(f);
    for (int i = 0; n->updated && n->updated[i] && !errorc; i++) {
        TTeskVar* v = n->updated[i];
        TType tp;
        TSingleValue* val = run_value(n->values[i], &tp);
        if (is_key(v) && empty_value(tp, val)) {
            fail_with(MSG_EMPTY_KEY, v);
            break;
        }
        ConvertToTesk(&n->str[i], tp, val, v);
    }
    if (errorc) return (TRunResult)node;
    f->Updated = 1;
    for (int i = 0; n->updated && n->updated[i] && !errorc; i++) {
        TTeskVar* v = n->updated[i];
        if (is_key(v)) {
            check_key_kept(f, v, n->str[i], value, subvalue);
            continue;
        }
        // the first change of the item is made from its text as read: no copy of it first
        CPSTR out = _CP_str_null;
        _CP_replace(&out, f->NewBody ? f->NewBody : f->ItemBody ? f->ItemBody : _CP_str_null, v->counter, value, subvalue,
                    n->str[i]);
        if (f->NewBody) _CP_str_free(f->NewBody);
        f->NewBody = out;
    }
    start_new_body(f);  // only keys were set (or one failed): the item as it is
    if (!errorc && n->Positioned) flush_positioned(f);
    // an item written counts once: the value rows changed in it count each (as DELETE counts them)
    else if (!errorc && f->FileValueLevel >= 2) RowsModified++;
    return (TRunResult)node;
}

// ---- DELETE ----

void del_vals(TTeskFile* f, TTeskVar** columns, int del, int lvl) {
    int value = f->nestidx[1], subvalue = 0;
    if (lvl == 2)
        value -= del;
    else
        subvalue = f->nestidx[2] - del;
    for (int i = 0; columns && columns[i]; i++) {
        TTeskVar* v = columns[i];
        if (v->LevelsNumber < lvl || v->counter <= 0) continue;
        CPSTR out = _CP_str_null;
        _CP_delete(&out, f->NewBody, v->counter, value, subvalue);
        _CP_str_free(f->NewBody);
        f->NewBody = out;
    }
}

TRunResult Run__DELETE_node(TNodePtr node) {
    __DELETE_node* n = (__DELETE_node*)node;
    TTeskFile* f = n->pfile;
    if (!n->Positioned && !TF_LockRow(f)) return (TRunResult)node;
    f->Updated = 1;
    if (f->FileValueLevel < 2) {
        // the whole item goes: the write-back deletes it (NewBody stays null)
        _CP_str_full_free(&f->NewBody);
        f->NewBody = nullptr;
    } else if (n->Positioned) {
        // the earlier deletes of this item were written already: the shift is the table's
        int shift = positioned_shift(f);
        start_new_body(f);
        del_vals(f, n->deletes, shift, f->FileValueLevel);
        del_vals(f, n->references, shift, f->FileValueLevel);
        RowsModified++;
    } else {
        if (!f->NewBody) {
            start_new_body(f);
            n->del = 0;
        }
        del_vals(f, n->deletes, n->del, f->FileValueLevel);
        del_vals(f, n->references, n->del, f->FileValueLevel);
        RowsModified++;
        n->del++;
    }
    if (n->Positioned) {
        flush_positioned(f);
        if (!errorc && f->FileValueLevel >= 2) f->PosDeletes++;
    }
    return (TRunResult)node;
}

// ---- the constraint call ----

void CheckConstraints(TTeskFile* f) {
    if (CheckDeclaredRules(f, f->ItemBody)) return;
    if (!f->iNoConstraintFlag) CallConstraintSubroutine(f);
}

// ---- INSERT ----

// The default text of a catalogued column, or null.
static const char* column_default(TTeskFile* f, const TTeskVar* v) {
    if (!f->FileInfo || !f->FileInfo->AttributeList || !v->name) return nullptr;
    for (TAttributeItem* a = f->FileInfo->AttributeList->first; a; a = a->next)
        if (a->AttributeName && cistrcmp(a->AttributeName, v->name) == 0) return a->Default ? a->DefaultValue : nullptr;
    return nullptr;
}

// Fills the slots of one row: 0, or the message that ends the row.
static int fill_row(__INSERT_ST_node* n, TSingleValue* line, const TType* line_types) {
    for (int i = 0; n->updated && n->updated[i]; i++) {
        TTeskVar* v = n->updated[i];
        if (v->ResultIndex < 0) {
            if (n->str[i] && CPLEN(n->str[i]) > 0) continue;
            const char* d = column_default(n->f, v);
            if (!d && is_key(v)) return fail_with(MSG_EMPTY_KEY, v), errorc;
            // a default is kept as written (a date as its day number): stored as a value would be
            char* written = STRDUP(d ? d : "");
            int why = NOT_A_NUMBER;
            char* stored = written ? stored_form(written, v, &why) : nullptr;
            if (!stored && written && why == TOO_MANY_DIGITS) refuse_value(why, v, written);
            if (stored != written) free(written);
            if (!stored) return errorc ? errorc : (fail_with(MSG_NOT_A_NUMBER, v), errorc);
            set_slot(&n->str[i], stored);
            free(stored);
            continue;
        }
        TType tp;
        TSingleValue* val;
        if (line) {
            tp = line_types[v->ResultIndex];
            val = &line[v->ResultIndex];
        } else {
            val = run_value(n->values[v->ResultIndex], &tp);
        }
        // a key's stored text is empty exactly when its value's text is (stored_form keeps an empty
        // text as it is and never makes one empty): its text is made once
        const bool key = is_key(v), by_slot = key && judged_by_slot(tp, val, v);
        if (key && !by_slot && empty_value(tp, val)) return fail_with(MSG_EMPTY_KEY, v), errorc;
        ConvertToTesk(&n->str[i], tp, val, v);
        if (errorc) return errorc;
        if (by_slot && CPLEN(n->str[i]) == 0) return fail_with(MSG_EMPTY_KEY, v), errorc;
    }
    return 0;
}

static int write_row(__INSERT_ST_node* n) {
    // one buffer for every row of the process, grown to the widest table: reachable from here when a
    // message leaves through the recovery point, so nothing is lost
    static TRowColumn* cols = nullptr;
    static int room = 0;
    int count = 0;
    while (n->updated && n->updated[count]) count++;
    if (count > room) {
        cols = (TRowColumn*)REALLOC(cols, sizeof(TRowColumn) * (size_t)count);
        if (!cols) return room = 0, errorc;
        room = count;
    }
    for (int i = 0; i < count; i++) {
        TTeskVar* v = n->updated[i];
        cols[i] = TRowColumn{v->name, v->counter, v->LevelsNumber, v->PrimaryLevel, 0, -1};
    }
    int r = insert_row_columns(n->f, cols, count, n->str, n->primary);
    if (r) return errorc = r;
    returnc = COMPLETE_INSERT;
    return 0;
}

// The level of INSERT ... SELECT's query, or null for a query of several (a UNION).
static __SELECT_node* select_level(TNodePtr sel) {
    GenericTNode* g = (GenericTNode*)sel;
    if (g && g->type == __GLOBAL_SELECT) g = (GenericTNode*)((__GLOBAL_SELECT_node*)g)->SubLevelNode;
    return g && g->type == __SELECT ? (__SELECT_node*)g : nullptr;
}

// ---- the query's rows, each once ----
// The query's rows are inserted once each, as those of SELECT DISTINCT. A query of one level keeps
// its rows in a list in the order it makes them (InsertStatementKL asks for that in place of
// DISTINCT's sorted tree), and a row equal to one before it, by the comparisons DISTINCT makes on
// the level's ordering columns, is passed over here. Equal rows must hash alike: a column adds to a
// row's hash only where its comparison is one known here, the others are left to the comparison.

struct DistinctRows {
    struct Slot {
        uint64_t hash;
        const TValue* line;  // null when free
    };
    Slot* slot;
    uint64_t mask;
    const __SELECT_node* level;
    unsigned char fold[256];  // the letters as the text comparison folds them
};

// Every bit of v reaches the low bits the slots are chosen by (a number's low bits are mostly 0).
static uint64_t mix(uint64_t h, uint64_t v) {
    v = (h ^ v) * 0xff51afd7ed558ccdull;
    v ^= v >> 33;
    v *= 0xc4ceb9fe1a85ec53ull;
    return v ^ (v >> 33);
}

// A text's hash as vcistrcmp compares it: folded, and ending where its end would compare (a byte that
// folds as the terminating NUL ends the comparison as the NUL does).
static uint64_t text_hash(const char* text, const unsigned char* fold) {
    if (!text) return 2;
    uint64_t h = 0xcbf29ce484222325ull;
    for (const unsigned char* p = (const unsigned char*)text; fold[*p] != fold[0]; p++) h = (h ^ fold[*p]) * 0x100000001b3ull;
    return h;
}

static uint64_t cell_hash(TType type, TSingleValue v, const unsigned char* fold) {
    const TCompareFunc c = Compare[TSlot(type)];
    if (c == Compare[IT_ARITH]) {
        // nulls hash alike, and so do the values that are no number
        if (IsSqlNull[IT_ARITH](v) || v.AsDouble != v.AsDouble) return 1;
        const double d = v.AsDouble == 0 ? 0.0 : v.AsDouble;  // -0 equals 0
        uint64_t bits;
        memcpy(&bits, &d, sizeof bits);
        return bits;
    }
    if (c == Compare[IT_INTEGER]) return (uint64_t)(uint32_t)v.AsInt;
    if (c == Compare[IT_LSTRING] || c == Compare[IT_RSTRING]) return text_hash(v.AsCharPtr, fold);
    if (c == Compare[IT_MULTITYPE]) return text_hash(v.AsMulti ? v.AsMulti->AsChar : nullptr, fold);
    return 0;
}

static uint64_t line_hash(const DistinctRows* d, const TValue* line) {
    uint64_t h = 0xcbf29ce484222325ull;
    const __SELECT_node* s = d->level;
    for (int k = 0; k < s->OrderByRecordSize; k++) {
        const int i = s->OrderByRecord[k].Index;
        h = mix(h, cell_hash(s->ResultsTableLineType[i], line[i], d->fold));
    }
    return h;
}

// A column of the NULL literal's type holds nothing but nulls, equal to each other: its type has no
// comparison of values, which would fail the statement as a bad argument.
static bool lines_equal(const __SELECT_node* s, const TValue* a, const TValue* b) {
    for (int k = 0; k < s->OrderByRecordSize; k++) {
        const int i = s->OrderByRecord[k].Index;
        const int slot = TSlot(s->ResultsTableLineType[i]);
        if (slot != IT_NULL && Compare[slot](a[i], b[i])) return false;
    }
    return true;
}

// The slots of the statement running, reachable when a message leaves through the recovery point,
// and kept for the next statements up to kKeptSlots: a block taken afresh each time costs a page
// fault for every page its rows touch, more than clearing one kept.
static DistinctRows::Slot* distinct_slots = nullptr;
static uint64_t distinct_room = 0;
constexpr uint64_t kKeptSlots = 1 << 16;

static void distinct_rows_end() {
    if (distinct_room <= kKeptSlots) return;
    free(distinct_slots);
    distinct_slots = nullptr;
    distinct_room = 0;
}

// Room for every row of the list at most half full; false without memory.
static bool distinct_rows_begin(DistinctRows* d, const __SELECT_node* s, unsigned long rows) {
    uint64_t room = 16;
    while (room < 2 * (uint64_t)rows) room *= 2;
    if (room <= distinct_room) {
        memset(distinct_slots, 0, (size_t)room * sizeof *distinct_slots);
    } else {
        free(distinct_slots);
        distinct_slots = (DistinctRows::Slot*)CALLOC((size_t)room, sizeof *distinct_slots);
        distinct_room = distinct_slots ? room : 0;
    }
    d->slot = distinct_slots;
    d->mask = room - 1;
    d->level = s;
    const unsigned char* casing = _CP_GetCasing();
    for (int c = 0; c < 256; c++) d->fold[c] = casing ? casing[c] : (unsigned char)toupper(c);
    return d->slot != nullptr;
}

// True for a row (of hash h) none before it equals; it is then kept for the rows after it.
static bool first_of_its_kind(DistinctRows* d, const TValue* line, uint64_t h) {
    uint64_t i = h & d->mask;
    for (; d->slot[i].line; i = (i + 1) & d->mask)
        if (d->slot[i].hash == h && lines_equal(d->level, d->slot[i].line, line)) return false;
    d->slot[i] = DistinctRows::Slot{h, line};
    return true;
}

// The rows' hashes are made a few rows ahead of their turn, each row's slot fetched then, so that its
// probe seldom waits for memory: the slots of a large query are spread over more than a cache holds.
enum { kHashedAhead = 8 };  // a power of two
struct RowsAhead {
    TTableIter it;
    uint64_t hash[kHashedAhead];
    unsigned long made, taken;
};

static void hash_one_ahead(RowsAhead* a, const DistinctRows* d) {
    const TValue* line = (const TValue*)TableIterNext(&a->it);
    if (!line) return;
    const uint64_t h = line_hash(d, line);
    __builtin_prefetch(&d->slot[h & d->mask]);
    a->hash[a->made++ % kHashedAhead] = h;
}

static void rows_ahead_start(RowsAhead* a, const DistinctRows* d, TTable* rows) {
    a->made = a->taken = 0;
    TableIterStart(&a->it, rows);
    for (int i = 0; i < kHashedAhead; i++) hash_one_ahead(a, d);
}

// The hash of the next row in the walk's order, the one kHashedAhead after it made.
static uint64_t next_row_hash(RowsAhead* a, const DistinctRows* d) {
    assert(a->taken < a->made);
    const uint64_t h = a->hash[a->taken++ % kHashedAhead];
    hash_one_ahead(a, d);
    return h;
}

TRunResult Run__INSERT_ST_node(TNodePtr node) {
    __INSERT_ST_node* n = (__INSERT_ST_node*)node;
    TF_WritesBegin(n->f);
    if (!n->select) {
        if (!fill_row(n, nullptr, nullptr)) write_row(n);
        return (TRunResult)node;
    }
    TTable* rows = (TTable*)Runtime[((GenericTNode*)n->select)->type](n->select);
    const __SELECT_node* level = select_level(n->select);
    const TType* types = level ? level->ResultsTableLineType : nullptr;
    if (!rows || !types) return (TRunResult)node;
    // a list is the query's rows as made, duplicates among them; a tree has kept each once
    DistinctRows distinct{};
    const bool listed = rows->TableType == TT_LIST;
    if (listed && !distinct_rows_begin(&distinct, level, Table_Size(rows))) return sql_fail(MSG_NO_MEMORY), (TRunResult)node;
    _pSQL_release_trans();
    returnc = COMPLETE_INSERT;
    // every row is the query's before the first is written: the writes do not change what it read
    TTableIter it;
    TableIterStart(&it, rows);
    RowsAhead ahead;
    if (listed) rows_ahead_start(&ahead, &distinct, rows);
    for (void* line = TableIterNext(&it); line && !errorc; line = TableIterNext(&it)) {
        if (listed && !first_of_its_kind(&distinct, (const TValue*)line, next_row_hash(&ahead, &distinct))) continue;
        if (!fill_row(n, (TSingleValue*)line, types)) write_row(n);
    }
    distinct_rows_end();
    return (TRunResult)node;
}

// ---- CREATE, ALTER and DROP TABLE, DROP VIEW ----

TRunResult Run__MODIFY_TABLE_node(TNodePtr node) {
    __MODIFY_TABLE_node* n = (__MODIFY_TABLE_node*)node;
    TCreateInfo* d = n->CreateInfo;
    if (!d || ModifyCatalogEntry(d)) return (TRunResult)node;
    switch (d->action) {
    case ACTION_CREATE: returnc = COMPLETE_CREATE_TABLE; break;
    case ACTION_ALTER: returnc = COMPLETE_ALTER_TABLE; break;
    case ACTION_DROP_TABLE: returnc = COMPLETE_DROP_TABLE; break;
    case ACTION_DROP_VIEW: returnc = COMPLETE_DROP_VIEW; break;
    default: break;
    }
    return (TRunResult)node;
}

const TRunEntry ExecDmlEntries[] = {
    {&__INSERT_ST, Run__INSERT_ST_node},
    {&__UPDATE, Run__UPDATE_node},
    {&__DELETE, Run__DELETE_node},
    {&__MODIFY_TABLE, Run__MODIFY_TABLE_node},
    {nullptr, nullptr},
};
