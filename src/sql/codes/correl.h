// Correlative translation: A-correlatives (algebraic expressions) and IF-correlatives are turned into
// the stack-ordered F form that the database executes; F-correlatives and any other processing code
// come back unchanged. The translation is a grammar for TPARS whose actions run an operator-precedence
// conversion with two stacks and number the labels of IF jumps. All state is global and reset by each
// TranslateCorrelation; a named attribute N(name) is translated inside its parent's translation.
// Buffers are bounded: a text or a result beyond them fails the translation, as does a syntax error.
#pragma once
#include "sql/support/sql_cp.h"

// One element of the translator's stacks and of the F evaluator's run-time stack.
typedef struct Stack {
    int ElementType;       // priority of an operator or marker, or the repeat flag of an operand
    struct Stack* Link;    // the element below
    char* Element;         // owned text
} Stack;

enum {
    OPERAND_BUF_SIZE = 10240,   // an operand, and at the end the whole F-correlative, with its NUL
    ATTRIBUTE_NAME_SIZE = 64,   // a name in N(name), with its NUL
    MAX_IF_NEST = 200,          // IF depths numbered apart
    MAX_NAMED_NEST = 6,         // named attributes translated inside one another
};

// Priorities and flags of A_OPERATION's parameter.
enum {
    OP_PRIORITY_MASK = 0xFF,
    OP_OPENING = 0x1000,   // a marker, pushed without popping anything
    OP_CLOSING = 0x2000,
    OP_END = 0x4000,       // end of the text
    OP_SEPARATOR = 0x8000, // THEN, ELSE, comma: pops back to its marker and keeps it
    OP_IS_OPERATOR = 100,  // priorities above this are operators, others markers
    PRI_THEN = 1,
    PRI_ELSE = 2,
    PRI_END = 3,
    PRI_SUBSTRING = 5,
    PRI_PAREN = 6,         // "(" and IF: dropped when closed
    PRI_REMAINDER = 7,
    PRI_SUM = 9,
    PRI_LOGIC = 103,
    PRI_COMPARE = 105,
    PRI_ADD = 107,
    PRI_MUL = 109,
};

extern Stack* OperationStack;
extern Stack* OutputStack;
extern Stack* OperationStackBottom;
extern char OperandBuf[OPERAND_BUF_SIZE];
extern char NewAttribute[ATTRIBUTE_NAME_SIZE];
extern char* AttributeName;
extern int LabelNumber;
extern int IFNestLevel;
extern int MaxLabelNumber[MAX_IF_NEST];
extern int ThenElseFlag;
extern int DFh;
extern char* ErrorMessage;

// Translates the correlative Cor of attribute AName (the shared empty string: read it from the
// attribute's definition in the dictionary). Returns a new run-time string, or _CP_str_null itself
// when the translation fails (ErrorMessage then says why).
CPSTR TranslateCorrelation(int DictFileDiscriptor, const char* AName, CPSTR Cor);

// Reads the definition item of an attribute; on success returns the text of its correlative
// (attribute 8), which *cor holds, and leaves the item in *item; null when it cannot be read.
const char* GetADI(int dict, const char* name, CPSTR* item, CPSTR* cor);

char* ShowError(const char* format, const char* text);

void InitStacks(void);
// A negative type pushes value itself (taking ownership) with the type's absolute value; otherwise a
// copy of size bytes (strlen + 2 when size is 0) ending in two NULs. Returns 0, or -1 without memory.
int Push_Stack(Stack** stack, char* value, int type, int size);
char* Pop_Stack(Stack** stack, int* type);
void ReleaseStack(Stack** stack);

void VConvert(char from, char to, char* text);

// Grammar actions shared with the F evaluator.
int A_HoldString(void);
int A_HoldProcessingCode(void);
// Whether the last A_HoldString met its terminator in the text (0: it supplied it at the end).
extern int HoldStringTerminated;

// The translator's entry grammar.
struct TRANS;
extern const struct TRANS AS_StatementStart[];
