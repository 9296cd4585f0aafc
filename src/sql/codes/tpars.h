// TPARS: a small recursive-descent recogniser driven by tables of transitions. A grammar is an array
// of TRANS records grouped into states (runs of alternatives ending with TP_LAST); each record names a
// token class, the state to continue with and an action. The scanner state lives in globals so that
// actions can read and move the input position; a grammar that re-enters TPARS from an action saves
// and restores _pstpt and _pstcn around the call. TPARS returns 0 when an accepting transition is
// reached and 1 on failure; LastValid_pstpt then holds the start of the last token matched.
#pragma once
#include <cstdint>

typedef int (*TUsrFunc)(void);

typedef struct TRANS {
    const char* Name;             // label, for debugging only
    int TypeMask;                 // token class in the low byte, TP_ACCEPT / TP_LAST / TP_FIRST
    const void* keyword;          // keyword text, symbol (first byte) or sub-grammar
    const struct TRANS* next_state;  // null: the state after the current one
    TUsrFunc UsrFunc;             // action after a match; 1 fails the grammar
    void* parm1;
    int parm2;
} STATE;

// Token classes.
enum {
    TP_END = 0,       // ends a grammar array; reaching it fails
    TP_KEYWORD = 1,   // keyword text as a prefix
    TP_ALFA = 2,      // one letter
    TP_SUB = 3,       // a sub-grammar
    TP_ANY = 4,       // any character but NUL
    TP_NUMBER = 5,    // unsigned decimal, octal (0...) or hexadecimal (0x...) number
    TP_EOS = 6,       // end of text: NUL or line feed, consuming nothing
    TP_BLANK = 7,     // blanks and tabs
    TP_EMPTY = 8,     // always matches, consuming nothing
    TP_DIGIT = 9,     // one digit
    TP_STRING = 10,   // letters and digits (and blanks with TPF_BLANKS_IN_STRING)
    TP_SYMBOL = 11,   // one given byte
    TP_CLASSES = 12,
};

// Record flags.
enum { TP_CLASS_MASK = 0xFF, TP_ACCEPT = 0x100, TP_LAST = 0x200, TP_FIRST = 0x400 };

// Option bits of _pflag.
enum { TPF_UPPER_KEYWORDS = 0x10, TPF_BLANKS_IN_STRING = 0x20 };

// Character classes of TstChar.
enum {
    TC_BLANK = 0x01, TC_LETTER = 0x02, TC_DIGIT = 0x04, TC_HEX = 0x08, TC_UNDERSCORE = 0x10,
    TC_NATIONAL = 0x20, TC_LOWER = 0x40,
};

extern const unsigned char TstChar[256];

extern const char* _pstpt;
extern long _pstcn;
extern int64_t _pnum;
extern int _pchar;
extern int _pflag;
extern const char* LastValid_pstpt;
extern TUsrFunc _tpdeb;
extern void* UsrFparm1;
extern int UsrFparm2;

// Grammars nest (sub-grammars, actions that re-enter); beyond this depth a parse fails instead of
// exhausting the native stack on deeply bracketed text.
enum { TPARS_MAX_DEPTH = 1000 };

int TPARS(const STATE* StateP, const char* str);
int ToUpper(int c);
int validNCh(int c, int base);

// Generic actions.
int SetNumber(void);
int SetFlag(void);
int CheckFlag(void);
int SAVENUMBER(void);
int UNGETCH(void);
int UNGETTOKEN(void);
int SquezzySpaces(void);
