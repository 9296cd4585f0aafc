// TPARS table-driven parser engine: the matchers of the token classes, the character class table and
// the engine loop. See tpars.h for the contract.
#include "sql/codes/tpars.h"

#include <cstring>

// Recognises text by walking an array of records, trying each at _pstpt with the matcher of its
// token class. A matcher moves nothing: it leaves the token's length in _pstcn and, for some
// classes, its value in _pnum or _pchar. The loop then runs the record's action and advances by
// _pstcn last, so an action sees the token's start and can change both. All of this is global, so
// a nested parse overwrites the outer one's state.
const char* _pstpt = nullptr;
long _pstcn = 0;
int64_t _pnum = 0;
int _pchar = 0;
int _pflag = 0;
const char* LastValid_pstpt = nullptr;
TUsrFunc _tpdeb = nullptr;
void* UsrFparm1 = nullptr;
int UsrFparm2 = 0;

static int tpars_depth = 0;

// Character classes, code page 866 national letters included.
static constexpr unsigned char class_of(int c) {
    if (c >= '0' && c <= '9') return TC_DIGIT | TC_HEX;
    if (c >= 'A' && c <= 'F') return TC_LETTER | TC_HEX;
    if (c >= 'G' && c <= 'Z') return TC_LETTER;
    if (c >= 'a' && c <= 'f') return TC_LETTER | TC_HEX | TC_LOWER;
    if (c >= 'g' && c <= 'z') return TC_LETTER | TC_LOWER;
    if (c == '_') return TC_UNDERSCORE;
    if (c == ' ' || c == 0x14) return TC_BLANK;
    if ((c >= 0x80 && c <= 0x9F) || c == 0xF0) return TC_LETTER | TC_NATIONAL;
    if ((c >= 0xA0 && c <= 0xAF) || (c >= 0xE0 && c <= 0xEF) || c == 0xF1) return TC_LETTER | TC_NATIONAL | TC_LOWER;
    return 0;
}

struct TstCharTable {
    unsigned char t[256];
    constexpr TstCharTable() : t() {
        for (int i = 0; i < 256; i++) t[i] = class_of(i);
    }
};
static constexpr TstCharTable tst_char_table;
const unsigned char TstChar[256] = {
#define R8(i) tst_char_table.t[i], tst_char_table.t[i + 1], tst_char_table.t[i + 2], tst_char_table.t[i + 3], \
              tst_char_table.t[i + 4], tst_char_table.t[i + 5], tst_char_table.t[i + 6], tst_char_table.t[i + 7]
#define R64(i) R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R8
};

// The cast keeps national letters, negative where char is signed, from indexing before the table.
static int cls(int c) { return TstChar[(unsigned char)c]; }

int ToUpper(int c) {
    unsigned char u = (unsigned char)c;
    if (!(cls(u) & TC_LOWER)) return u;
    if (cls(u) & TC_NATIONAL) {
        if (u == 0xF1) return 0xF0;
        int r = u - 0x20;
        // Lower-case national letters lie in two ranges, upper-case ones in a single run. 0xA0
        // becomes 0x80 directly, but 0xE0 becomes 0xC0 and needs the further 0x30 to reach 0x90.
        if (r > 0xBF) r -= 0x30;
        return r;
    }
    return u - 0x20;
}

int validNCh(int c, int base) {
    static const char digits[] = "0123456789ABCDEF";
    unsigned char u = (unsigned char)c;
    if (u > 0x60) u = (unsigned char)(u - 0x20);
    for (int i = 0; i < base && i < 16; i++)
        if (digits[i] == u) return i;
    return -1;
}

// Matches a prefix without checking for a word end, so "IN" also matches "INTO" and the longer
// keyword must come first among alternatives. Only the input is folded: with TPF_UPPER_KEYWORDS
// the keyword itself must be in upper case.
static int f_KeyWord_(const void* kw) {
    const char* k = (const char*)kw;
    if (!k) return 1;
    long n = 0;
    for (; k[n]; n++) {
        int c = (unsigned char)_pstpt[n];
        if (!c) return 1;
        if (_pflag & TPF_UPPER_KEYWORDS) c = ToUpper(c);
        if (c != (unsigned char)k[n]) return 1;
    }
    _pstcn = n;
    return 0;
}

static int one_of(int mask) {
    if (!*_pstpt || !(cls(*_pstpt) & mask)) return 1;
    _pchar = (unsigned char)*_pstpt;
    _pstcn = 1;
    return 0;
}

static int f_Alfa_(const void*) { return one_of(TC_LETTER); }
static int f_Digit_(const void*) { return one_of(TC_DIGIT); }

static int f_Any_(const void*) {
    if (!*_pstpt) return 1;
    _pchar = (unsigned char)*_pstpt;
    _pstcn = 1;
    return 0;
}

static int f_Numb_(const void*) {
    const char* p = _pstpt;
    int base = 10;
    if (*p == '0') {
        p++;
        base = 8;
        if (*p == 'x' || *p == 'X') {
            p++;
            base = 16;
        }
    }
    uint64_t v = 0;
    const char* digits = p;
    // Stops at the first character that is no digit of the base: "017" gives 15, while "09" gives
    // 0 and leaves the 9 unread. Overflow wraps modulo 2^64.
    for (int d; *p && (d = validNCh(*p, base)) >= 0; p++) v = v * (uint64_t)base + (uint64_t)d;
    // A lone "0" has been taken as the octal prefix and has no digits left, yet is a valid zero;
    // only base 10 requires a digit.
    if (p == digits && base == 10) return 1;
    _pnum = (int64_t)v;
    _pstcn = p - _pstpt;
    return 0;
}

static int f_Eos_(const void*) {
    if (*_pstpt && *_pstpt != '\n') return 1;
    _pchar = (unsigned char)*_pstpt;
    _pstcn = 0;
    return 0;
}

static int f_Blank_(const void*) {
    long n = 0;
    while (_pstpt[n] == ' ' || _pstpt[n] == '\t') n++;
    if (!n) return 1;
    _pstcn = n;
    return 0;
}

static int f_String_(const void*) {
    // TC_BLANK does not cover the tab, so a tab ends the string even with TPF_BLANKS_IN_STRING.
    int mask = TC_LETTER | TC_DIGIT | ((_pflag & TPF_BLANKS_IN_STRING) ? TC_BLANK : 0);
    long n = 0;
    while (_pstpt[n] && (cls(_pstpt[n]) & mask)) n++;
    if (!n) return 1;
    _pstcn = n;
    return 0;
}

static int f_Symbol_(const void* kw) {
    if (!kw || !*_pstpt || (unsigned char)*_pstpt != *(const unsigned char*)kw) return 1;
    _pchar = (unsigned char)*_pstpt;
    _pstcn = 1;
    return 0;
}

typedef int (*TMatcher)(const void*);
// Indexed by token class; classes without a matcher (sub-grammar, empty) are handled by the loop.
static const TMatcher mfun[TP_CLASSES] = {
    nullptr, f_KeyWord_, f_Alfa_, nullptr, f_Any_, f_Numb_, f_Eos_, f_Blank_, nullptr, f_Digit_, f_String_, f_Symbol_,
};

// Skips the remaining alternatives of the current state: from the first of three records it
// returns the fourth.
static const STATE* after_state(const STATE* s) {
    for (;; s++) {
        // The array's end record fails the grammar when reached, so the walk stops there.
        if ((s->TypeMask & TP_CLASS_MASK) == TP_END) return s;
        if (s->TypeMask & TP_LAST) return s + 1;
    }
}

// Tries the current record; 0 on a match with _pstcn set, 1 when it does not match.
static int match_record(const STATE* s) {
    int c = s->TypeMask & TP_CLASS_MASK;
    if (c == TP_EMPTY) return 0;
    if (c == TP_SUB) {
        const char* at = _pstpt;
        if (TPARS((const STATE*)s->keyword, at)) {
            _pstpt = at;
            return 1;
        }
        // An accepting record returns before its token is consumed, so the end is _pstpt + _pstcn.
        // A sub-grammar entered at offset 4 that accepts a 3-byte token at offset 9 counts as one
        // 8-byte token.
        _pstcn = (_pstpt + _pstcn) - at;
        _pstpt = at;
        return 0;
    }
    if (mfun[c](s->keyword)) return 1;
    LastValid_pstpt = _pstpt;
    return 0;
}

static int tpars_loop(const STATE* s) {
    for (;;) {
        _pstcn = 0;
        int c = s->TypeMask & TP_CLASS_MASK;
        // Also keeps an unknown class from indexing past mfun.
        if (c == TP_END || c >= TP_CLASSES) return 1;
        if (match_record(s)) {
            // There is no backtracking into earlier states, and effects of actions already run
            // remain.
            if (s->TypeMask & TP_LAST) return 1;
            s++;
            continue;
        }
        if (s->UsrFunc) {
            // Set right before the call because nested grammars overwrite them; an action that
            // re-enters TPARS must read them first.
            UsrFparm1 = s->parm1;
            UsrFparm2 = s->parm2;
            if (s->UsrFunc() == 1) return 1;
        }
        if (s->TypeMask & TP_ACCEPT) return 0;
        _pstpt += _pstcn;
        if (_tpdeb) _tpdeb();
        s = s->next_state ? s->next_state : after_state(s);
    }
}

int TPARS(const STATE* StateP, const char* str) {
    if (!StateP || !str || tpars_depth >= TPARS_MAX_DEPTH) return 1;
    _pstpt = str;
    tpars_depth++;
    int r = tpars_loop(StateP);
    tpars_depth--;
    return r;
}

int SetNumber(void) {
    *(int*)UsrFparm1 = UsrFparm2;
    return 0;
}

int SetFlag(void) {
    *(int*)UsrFparm1 |= UsrFparm2;
    return 0;
}

// One common bit is enough to pass; with none, the whole grammar fails, not just this alternative.
int CheckFlag(void) { return (*(int*)UsrFparm1 & UsrFparm2) ? 0 : 1; }

int SAVENUMBER(void) {
    *(int*)UsrFparm1 = (int)_pnum;
    return 0;
}

// Runs before the loop's advance, so after a 5-byte token parsing continues 4 bytes on and its
// last byte is read again.
int UNGETCH(void) {
    _pstpt--;
    return 0;
}

// Cancels the advance the loop is about to make, so the next state reads the same token again.
int UNGETTOKEN(void) {
    _pstpt -= _pstcn;
    return 0;
}

int SquezzySpaces(void) {
    while (*_pstpt == ' ' || *_pstpt == '\t') _pstpt++;
    return 0;
}
