// F-correlative evaluator: runs the stack-ordered F form over one item. The text is parsed by TPARS
// with the FS_ grammar, whose actions drive a stack machine; arithmetic, comparisons and string
// operations work value by value over value-mark separated lists and recurse into subvalues.
// A failure (syntax, a jump to a label that does not follow) gives the empty string with errorc 117;
// running out of memory gives the empty string with errorc 100.
#pragma once
#include <cstddef>
#include <cstdint>

#include "sql/codes/correl.h"
#include "sql/support/sql_cp.h"

struct tagTeskFile;

enum { MSG_CORRELATIVE = 117 };

// Operation codes of F_BiOperation: the kind in the high bits, the operation in the low ones.
enum {
    FOP_NUMERIC = 0x8000,
    FOP_COMPARE = 0x4000,
    FOP_LOGIC = 0x2000,
    FOP_STRING = 0x1000,
    FOP_CODE_MASK = 0x00FF,
    FOP_ADD = 1, FOP_SUB = 2, FOP_MUL = 3, FOP_DIV = 4, FOP_REM = 5, FOP_CAT = 6, FOP_SUBSTR = 7,
    FOP_EQ = 8, FOP_LT = 9, FOP_GT = 10, FOP_NE = 11, FOP_GE = 12, FOP_LE = 13, FOP_AND = 14, FOP_OR = 15,
};

// Repeat flag of a run-time stack element: the operand's first value stands in for missing ones.
enum { MV_REPEAT = 2 };

typedef struct Pstr {
    const char* Start;
    const char* Pointer;
    int64_t Nvalues;
    int64_t CurrentValue;
    int64_t LastSize;
    unsigned char Delimiter;
    unsigned char FinalDelimiter;
} Pstr;

typedef struct Attribute {
    int ValueNumber;
    int SubvalueNumber;
    char* Data;
} Attribute;

extern Stack* RuntimeStack;
extern CPSTR GItemId;
extern CPSTR GItemBody;
extern struct tagTeskFile* GpFile;
extern int CaseSensitiveFlag;

CPSTR ProcessCorrelation(struct tagTeskFile* file, CPSTR ItemId, CPSTR ItemBody, const char* code);

// A conversion of one value (n bytes) by a code written inside an F code, done by the caller's own
// conversion processor: 0 and *out (malloc), or -1. A value that does not convert is given back
// unchanged, as the run time's output conversion gives it.
typedef int (*FConversion)(const char* value, size_t n, const char* code, char** out);

// The one F evaluator of the system as a service to code outside a statement (the image's user exit
// U85 and its conversion with an item): the F code over an item, value value_no of the result (the
// whole result for value_no 0 or less, or when it holds no value marks). Returns a new C string
// (malloc), or null with *message 117 (the code fails) or 100 (no memory). It never jumps to a
// statement's recovery point and leaves errorc and the evaluator's state as they were; an F code
// reached again from inside an evaluation (a CALL code's program converting with U85) fails with
// 117 instead of overwriting the outer evaluation's state.
// Its caller runs inside a gate call, which cannot be entered again on the same program level: the
// conversions the code names (an A correlative's "(DM)") go to `convert`, never to the host-program
// interface, and a code that only the interface could apply (CALL) gives its value unchanged.
char* FCorrelationValue(CPSTR ItemId, CPSTR ItemBody, const char* code, int value_no, FConversion convert,
                        int* message);

// Value-by-value run time. Results are new C strings (MALLOC), null when memory ran out.
char* BinaryMVCalculate(int op, const char* a, int aflag, const char* b, int bflag, const char* c, int level);
char* UnaryMVCalculate(const char* operand, const char* code, struct tagTeskFile* file);
int CmpStr(const char* a, const char* b, int CaseFlag);
// 0: not a number; 1: an integer; 2: a number with a decimal point.
int IsItANumber(const char* text, int* length, int* AllZero, int* PointPos);
void Init_Pstr(Pstr* p, const char* text, int level);
int64_t GetNextValue(Pstr* p);
int64_t FetchValue(const char* text, int level);
int64_t P_strlen(const char* text, int level);
int64_t Dcount(const char* text, int level);
