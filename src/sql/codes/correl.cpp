// Correlative translation from A and IF form to F form. The grammar tables below drive TPARS; their
// actions move operands to the output stack and operators through the operation stack by priority,
// and generate the jumps and labels of IF. See correl.h for the contract.
#include "sql/codes/correl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sql/support/sqlsup.h"
#include "sql/codes/tpars.h"

// Operators waiting for their right operand, mixed with the opening markers of brackets, functions
// and IF.
Stack* OperationStack = nullptr;
// The translated elements in postfix order, the latest on top.
Stack* OutputStack = nullptr;
// The element at which popping stops. A nested translation raises it, so that operators of the
// enclosing text stay where they are.
Stack* OperationStackBottom = nullptr;
char OperandBuf[OPERAND_BUF_SIZE];
char NewAttribute[ATTRIBUTE_NAME_SIZE];
char* AttributeName = nullptr;
// The label last given out at the current IF level.
int LabelNumber = 0;
int IFNestLevel = 0;
// The label mark stored for each IF level; A_IncIFNestLevel and A_CheckThenElse save and restore
// LabelNumber through it.
int MaxLabelNumber[MAX_IF_NEST];
// Bit 1 is set for a THEN part and bit 2 for an ELSE part of the IF being parsed.
int ThenElseFlag = 0;
int DFh = -1;
char* ErrorMessage = nullptr;
// Set to 0 when the last A_HoldString reached the end of the text without finding its terminator.
int HoldStringTerminated = 1;

// Text after a value mark directly behind an operand: kept aside and not used.
static char FCorrelativeBuffer[OPERAND_BUF_SIZE];
// Depth of N(name) translations running inside one another, which bounds attributes that refer to
// themselves.
static int NamedNesting = 0;

// ---- stacks ----

void InitStacks(void) {
    ReleaseStack(&OperationStack);
    ReleaseStack(&OutputStack);
}

// The sign of type decides ownership. A negative type hands over value itself, a heap string, and
// is stored as positive; zero or a positive type stores a copy. On failure -1 is returned and the
// caller still owns value.
int Push_Stack(Stack** stack, char* value, int type, int size) {
    Stack* e = (Stack*)MALLOC(sizeof(Stack));
    if (!e) return -1;
    if (type < 0) {
        e->Element = value;
        type = -type;
    } else {
        size_t n = size ? (size_t)size : strlen(value) + 2;
        e->Element = (char*)MALLOC(n + 2);
        if (!e->Element) {
            free(e);
            return -1;
        }
        // Reads at most n bytes and zeroes the rest, so the copy is terminated even when size cuts
        // the text. For "Q" with size 0, n is 3: five bytes are allocated, one is copied and four
        // are cleared.
        size_t copy = strnlen(value, n);
        memcpy(e->Element, value, copy);
        memset(e->Element + copy, 0, n + 2 - copy);
    }
    e->ElementType = type;
    e->Link = *stack;
    *stack = e;
    return 0;
}

// The returned text belongs to the caller, who frees it or pushes it again with a negative type.
// Null means that the stack is empty.
char* Pop_Stack(Stack** stack, int* type) {
    Stack* e = *stack;
    if (!e) return nullptr;
    *stack = e->Link;
    if (type) *type = e->ElementType;
    char* text = e->Element;
    free(e);
    return text;
}

void ReleaseStack(Stack** stack) {
    while (*stack) free(Pop_Stack(stack, nullptr));
}

// ---- helpers ----

char* ShowError(const char* format, const char* text) {
    // Without a text the format is copied as it stands, not run through snprintf.
    if (!text) return STRDUP(format);
    size_t n = strlen(format) + strlen(text) + 1;
    char* m = (char*)MALLOC(n);
    if (m) snprintf(m, n, format, text);
    return m;
}

// Replaces the previous message. ErrorMessage may be null afterwards if memory ran out.
static void set_error(const char* format, const char* text) {
    free(ErrorMessage);
    ErrorMessage = ShowError(format, text);
}

void VConvert(char from, char to, char* text) {
    for (; *text; text++)
        if (*text == from) *text = to;
}

// Appends n bytes to a bounded buffer holding a C string; 1 when they do not fit.
static int buf_append(char* buf, size_t size, const char* text, size_t n) {
    size_t have = strlen(buf);
    // Equality is refused too, because the closing NUL needs a byte: in a buffer of 10 holding 6,
    // three more bytes fit and four do not. The buffer is unchanged on refusal.
    if (have + n >= size) return 1;
    memcpy(buf + have, text, n);
    buf[have + n] = 0;
    return 0;
}

// Empties the buffer first, so text must not lie inside it, and a text that does not fit leaves
// the buffer empty.
static int buf_set(char* buf, size_t size, const char* text, size_t n) {
    buf[0] = 0;
    return buf_append(buf, size, text, n);
}

// Reads the dictionary item called name and extracts its attribute 8. The pointer returned leads
// into *cor and lives only as long as that string. The caller frees both item and cor, also after
// a null result, because the item may have been read before the extraction failed.
const char* GetADI(int dict, const char* name, CPSTR* item, CPSTR* cor) {
    CPSTR id = _CP_mkstr(name);
    int r = _CP_read(0, item, dict, id, nullptr);
    _CP_str_free(id);
    if (r < 0) return nullptr;
    if (_CP_extract(cor, *item, 8, 0, 0) < 0) return nullptr;
    return CPTEXT(*cor);
}

// A definition's text as a C string (run-time strings need not end in NUL).
static char* cp_text(CPSTR s) { return BlockToString(CPTEXT(s), (size_t)CPLEN(s)); }

// ---- actions: operands and operators ----

static int A_OPERAND(void) {
    // Builds an operand from the given text or, without one, from the token just matched. Mode 0
    // starts OperandBuf, mode 2 appends to it and pushes the whole, and other modes push the text
    // directly. For 12R the number stores "12", then the R makes it "12R" and pushes it as one
    // element.
    const char* text = UsrFparm1 ? (const char*)UsrFparm1 : _pstpt;
    size_t n = UsrFparm1 ? strlen(text) : (size_t)_pstcn;
    switch (UsrFparm2) {
    case 0: return buf_set(OperandBuf, sizeof OperandBuf, text, n);
    case 2:
        if (buf_append(OperandBuf, sizeof OperandBuf, text, n)) return 1;
        return Push_Stack(&OutputStack, OperandBuf, 0, 0) ? 1 : 0;
    default: {
        char* copy = BlockToString(text, n);
        if (!copy || Push_Stack(&OutputStack, copy, -1, 0)) {
            free(copy);
            return 1;
        }
        return 0;
    }
    }
}

// Takes ownership of text in both outcomes: the output stack holds it, or it is freed.
static int move_to_output(char* text, int priority) {
    if (Push_Stack(&OutputStack, text, -priority, 0) == 0) return 0;
    free(text);
    return 1;
}

// Moves operators of at least the given priority to the output, down to the stack bottom.
static int pop_operators(int priority) {
    // Operators of equal priority leave too, which makes chains group from the left: 1R-2R-3R
    // yields 1R, 2R, -, 3R, -. An opening marker stops the loop, so an operator inside brackets
    // cannot pull out one that stands before them.
    while (OperationStack && OperationStack != OperationStackBottom && OperationStack->ElementType > OP_IS_OPERATOR &&
           OperationStack->ElementType >= priority) {
        int type;
        char* op = Pop_Stack(&OperationStack, &type);
        if (move_to_output(op, type)) return 1;
    }
    return 0;
}

// The local buffer may be passed on because type 0 makes Push_Stack copy it.
static int push_label_element(const char* format, int a, int b) {
    char text[64];
    snprintf(text, sizeof text, format, a, b);
    return Push_Stack(&OutputStack, text, 0, 0) ? 1 : 0;
}

// THEN and ELSE: the jump over the part that follows.
static int generate_jump(int priority) {
    if (priority == PRI_THEN) return push_label_element("JF %%%-d", ++LabelNumber, 0);
    if (priority != PRI_ELSE) return 0;
    // ELSE after THEN must do two things in one element: jump over the ELSE part and place the
    // label that the THEN jump aims at. With LabelNumber 4 after THEN, it emits "J %5;~%4". An
    // ELSE without THEN gets a JT to a new label instead.
    if (ThenElseFlag & 1) {
        int jf = LabelNumber;
        int m = ++LabelNumber;
        return push_label_element("J %%%-d;~%%%-d", m, jf);
    }
    return push_label_element("JT %%%-d", ++LabelNumber, 0);
}

// Pops operators to the output until a marker comes off, then settles the marker.
static int close_to_marker(int flags) {
    while (OperationStack && OperationStack != OperationStackBottom) {
        int type;
        char* e = Pop_Stack(&OperationStack, &type);
        if (type > OP_IS_OPERATOR) {
            if (move_to_output(e, type)) return 1;
            continue;
        }
        // A comma, THEN or ELSE ends one part but not the construct, so the marker goes back for
        // the closing symbol to find. Only then is the jump emitted, after the operators of the
        // finished part.
        if (flags & OP_SEPARATOR) {
            if (Push_Stack(&OperationStack, e, -type, 0)) {
                free(e);
                return 1;
            }
            return generate_jump(flags & OP_PRIORITY_MASK);
        }
        // A plain bracket only grouped its contents and vanishes. Markers such as "R(" or "[" are
        // operators in their own right and go to the output behind their operands.
        if (type == PRI_PAREN) {
            free(e);
            return 0;
        }
        return move_to_output(e, type);
    }
    // Reaching the bottom without a marker is no error: at the end of the text OP_END uses this
    // path to flush the remaining operators.
    return 0;
}

// Runs for operators, brackets and separators, with the flags in UsrFparm2 choosing the path.
// Closing symbols and separators unwind the operation stack, while opening symbols and operators
// are pushed on it.
static int A_OPERATION(void) {
    int flags = UsrFparm2;
    int p = flags & OP_PRIORITY_MASK;
    if (flags & (OP_CLOSING | OP_END | OP_SEPARATOR)) return close_to_marker(flags);
    // An opening symbol must not pop anything, since the operator before it is still waiting for
    // the bracketed value.
    if (!(flags & OP_OPENING) && pop_operators(p)) return 1;
    // A sum needs an element ahead of its operand as well as one behind it: S(1R+2R) becomes Q,
    // 1R, 2R, +, S.
    if (p == PRI_SUM && Push_Stack(&OutputStack, (char*)"Q", 0, 0)) return 1;
    char* op = BlockToString(_pstpt, (size_t)_pstcn);
    if (!op || Push_Stack(&OperationStack, op, -p, 0)) {
        free(op);
        return 1;
    }
    return 0;
}

// ---- actions: strings, codes and names ----

int A_HoldString(void) {
    // Copies text up to and including a terminator into the target buffer and moves the parse
    // position behind it. The low byte of UsrFparm2 is the terminator. Flag 0x800 means that the
    // text starts with an opening character, and 0x1000 accepts a text that ends without the
    // terminator.
    char* target = (char*)UsrFparm1;
    char term = (char)(UsrFparm2 & 0xFF);
    const char* from = _pstpt;
    // Steps over the opening quote; otherwise it would be taken for the closing one and the
    // constant would end at once.
    const char* p = from + ((UsrFparm2 & 0x800) && *from ? 1 : 0);
    while (*p && *p != term) p++;
    HoldStringTerminated = *p != 0;
    if (!*p && !(UsrFparm2 & 0x1000)) return 1;
    size_t size = target == NewAttribute ? sizeof NewAttribute : OPERAND_BUF_SIZE;
    // The terminator is added even when the text ended without one, so a held string has the same
    // shape in both cases.
    if (buf_set(target, size, from, (size_t)(p - from)) || buf_append(target, size, &term, 1)) return 1;
    _pstpt = *p ? p + 1 : p;
    // The position has already been moved by hand, so no matched characters are left to step over.
    _pstcn = 0;
    return 0;
}

// Holds a bracketed code, outer brackets included, by counting depth. In "(MD2(1))" the depth runs
// 1, 2, 1, 0 and the copy ends at the last bracket. A text that ends before the depth returns to 0
// is an error.
int A_HoldProcessingCode(void) {
    char* target = (char*)UsrFparm1;
    const char* p = _pstpt;
    int depth = 0;
    char quote = 0;
    for (; *p; p++) {
        // Brackets inside quotes do not count, so a quoted ")" cannot end the code early.
        if (quote) {
            if (*p == quote) quote = 0;
        } else if (*p == '"' || *p == '\'') {
            quote = *p;
        } else if (*p == '(') {
            depth++;
        } else if (*p == ')' && --depth == 0) {
            break;
        }
    }
    if (!*p) return 1;
    size_t n = (size_t)(p + 1 - _pstpt);
    if (buf_set(target, OPERAND_BUF_SIZE, _pstpt, n)) return 1;
    // Unlike A_HoldString, this leaves _pstpt alone and reports the length held as the matched
    // count.
    _pstcn = (long)n;
    return 0;
}

static int A_CopyToTheEndOfString(void) {
    size_t n = strlen(_pstpt);
    // A text too long for the buffer is cut, not refused. The count set below comes from the full
    // length, so cutting does not change how much input is passed over.
    size_t keep = n < sizeof FCorrelativeBuffer ? n : sizeof FCorrelativeBuffer - 1;
    memcpy(FCorrelativeBuffer, _pstpt, keep);
    FCorrelativeBuffer[keep] = 0;
    _pstcn = n ? (long)n - 1 : 0;
    return 0;
}

static int A_SetNamePointer(void) {
    AttributeName = (char*)UsrFparm1;
    return 0;
}

// Translates a named attribute's A or IF correlative inside the current translation, onto the same
// output stack and with the same label numbering.
static int translate_nested(const char* text) {
    if (NamedNesting >= MAX_NAMED_NEST) {
        set_error("A-correletive : invalid recursion", nullptr);
        return 1;
    }
    char* own = STRDUP(text);
    if (!own) return 1;
    // TPARS keeps its position in globals, which the inner run overwrites. They are saved here and
    // put back on success and failure alike.
    const char* at = _pstpt;
    long cn = _pstcn;
    int flag = ThenElseFlag;
    Stack* bottom = OperationStackBottom;
    // Raising the bottom closes off the outer operators. In 2R*N(X), with X defined as A;1R+3R,
    // the waiting * must stay put while the inner text is translated and flushed, giving 2R, 1R,
    // 3R, +, *. Without this the inner + could push out the * too early.
    OperationStackBottom = OperationStack;
    NamedNesting++;
    int r = TPARS(AS_StatementStart, own);
    NamedNesting--;
    OperationStackBottom = bottom;
    ThenElseFlag = flag;
    _pstpt = at;
    _pstcn = cn;
    free(own);
    return r;
}

// A named attribute that is not an A or IF correlative: its attribute number with its code.
static int push_plain_attribute(CPSTR item, const char* cor) {
    CPSTR amc = _CP_str_null;
    if (_CP_extract(&amc, item, 2, 0, 0) < 0) return 1;
    // The 3 covers two brackets and the closing NUL. A definition with "5" in attribute 2 and the
    // code MD2 becomes "5(MD2)".
    size_t n = (size_t)CPLEN(amc) + strlen(cor) + 3;
    char* text = (char*)MALLOC(n);
    if (text) snprintf(text, n, "%.*s(%s)", (int)CPLEN(amc), CPTEXT(amc), cor);
    _CP_str_free(amc);
    if (!text || Push_Stack(&OutputStack, text, -1, 0)) {
        free(text);
        return 1;
    }
    return 0;
}

static int place_named(CPSTR item, const char* cor) {
    while (*cor == ' ' || *cor == '\t') cor++;
    // The second character is read only when there is a first, so an empty definition is not read
    // past its end.
    int c0 = ToUpper(cor[0]), c1 = cor[0] ? ToUpper(cor[1]) : 0;
    if (c0 == 'A' || (c0 == 'I' && c1 == 'F')) return translate_nested(cor);
    // An F definition is already in postfix form, so it goes in as a single element without its
    // first two characters: "F;1;2;+" adds "1;2;+".
    if (c0 == 'F') return Push_Stack(&OutputStack, (char*)(cor[1] ? cor + 2 : cor + 1), 0, 0) ? 1 : 0;
    return push_plain_attribute(item, cor);
}

// Looks up the attribute named in N(name) and adds its translation to the output. A_HoldString and
// A_SetNamePointer must have run before it, in that order, as AS_NamedAttr arranges.
static int A_START(void) {
    // A_HoldString keeps the terminator, so the name arrives as "X)" and the bracket has to be cut
    // off before the lookup.
    char* close = strchr(AttributeName, ')');
    if (close) *close = 0;
    CPSTR item = _CP_str_null, cor = _CP_str_null;
    int r = 1;
    if (GetADI(DFh, AttributeName, &item, &cor)) {
        char* text = cp_text(cor);
        if (text) r = place_named(item, text);
        free(text);
    }
    // Freed whatever the outcome, because GetADI can fill the item and still fail.
    _CP_str_free(item);
    _CP_str_free(cor);
    return r;
}

// ---- actions: IF ----

static int A_IncIFNestLevel(void) {
    // Parks the outer level's label and continues from the mark of the inner one. For a first IF
    // the level goes from 0 to 1 and LabelNumber becomes 3, so its THEN uses label 4.
    if (IFNestLevel + 1 >= MAX_IF_NEST) return 1;
    MaxLabelNumber[IFNestLevel] = LabelNumber;
    IFNestLevel++;
    LabelNumber = MaxLabelNumber[IFNestLevel];
    return 0;
}

// Finishes an IF: it places the last label and returns to the outer level's numbering. IF 1R=2R
// THEN 3R ELSE 4R gives 1R, 2R, =, JF %4, 3R, J %5;~%4, 4R, ~%5, X.
static int A_CheckThenElse(void) {
    // The grammar lets THEN and ELSE each be left out; this refuses an IF that has neither.
    if (!(*(int*)UsrFparm1 & UsrFparm2)) return 1;
    int k = LabelNumber;
    if (push_label_element("~%%%-d", k, 0)) return 1;
    // Compares the labels used with the level's mark: in a first IF with both parts, 5 - 3 is 2,
    // so the X is added.
    if (k - MaxLabelNumber[IFNestLevel] < 3 && Push_Stack(&OutputStack, (char*)"X", 0, 0)) return 1;
    MaxLabelNumber[IFNestLevel] = k;
    if (IFNestLevel > 0) IFNestLevel--;
    LabelNumber = MaxLabelNumber[IFNestLevel];
    return 0;
}

// ---- the grammar ----

#define E(cls, flags, kw, next, fn, p1, p2) {nullptr, (int)(cls) | (int)(flags), (const void*)(kw), next, fn, (void*)(p1), p2}
#define END_OF_GRAMMAR {nullptr, TP_END, nullptr, nullptr, nullptr, nullptr, 0}
#define ACC TP_ACCEPT
// In the tables below, LAST closes a group of alternatives. A match without a next table goes on
// to the group that follows, and ACC ends the table successfully. A TP_EMPTY entry at the end of a
// group therefore makes the group optional.
#define LAST TP_LAST

// The tables refer to one another in circles, so they need declaring first. The extern is required
// because a const object at file level otherwise has internal linkage and could not be declared
// without its contents.
extern const STATE AS_APrefix2[], AS_APrefix[], AS_Statement[], AS_SelectionStatement2[],
    AS_SelectionStatementTHENELSE[], AS_SelectionStatementTHEN[], AS_SelectionStatementELSE[], AS_Expression[],
    AS_LogicalORExpression[], AS_LogicalAndExpression[], AS_RelationalExpression[], AS_AdditiveExpression[],
    AS_MultiplicativeExpression[], AS_PostfixExpression[], AS_PostfixExpressionCycle[], AS_SubstringExpression[],
    AS_CreazyProcessingCode[], AS_ProcessingCode[], AS_PrimaryExpression[], AS_NamedAttr[], AS_NumAttr[],
    AS_SpecialAttr[], AS_SpecialAttr2[], AS_RFunction[], AS_SFunction[], AS_Constant[], AS_NewExpression[];

const STATE AS_APrefix2[] = {
    E(TP_NUMBER, LAST, nullptr, nullptr, nullptr, nullptr, 0),
    E(TP_SYMBOL, ACC | LAST, ";", nullptr, nullptr, nullptr, 0),
    END_OF_GRAMMAR,
};
// The prefix is optional, but the end of the text must follow the statement, so trailing
// characters are a syntax error. OP_END then flushes the waiting operators; nested definitions
// enter through this table too.
const STATE AS_StatementStart[] = {
    E(TP_SUB, 0, AS_APrefix, nullptr, nullptr, nullptr, 0),
    E(TP_EMPTY, LAST, nullptr, nullptr, nullptr, nullptr, 0),
    E(TP_SUB, LAST, AS_Statement, nullptr, nullptr, nullptr, 0),
    E(TP_EOS, ACC | LAST, nullptr, nullptr, A_OPERATION, nullptr, OP_END),
    END_OF_GRAMMAR,
};
// Accepts "A", "A;" and "A" with a number before the semicolon. The prefix adds nothing to the
// output.
const STATE AS_APrefix[] = {
    E(TP_KEYWORD, LAST, "A", nullptr, nullptr, nullptr, 0),
    E(TP_SUB, ACC, AS_APrefix2, nullptr, nullptr, nullptr, 0),
    E(TP_SYMBOL, ACC, ";", nullptr, nullptr, nullptr, 0),
    E(TP_EMPTY, ACC | LAST, nullptr, nullptr, nullptr, nullptr, 0),
    END_OF_GRAMMAR,
};
const STATE AS_Statement[] = {
    E(TP_SUB, ACC, AS_Expression, nullptr, nullptr, nullptr, 0),
    E(TP_SUB, ACC | LAST, AS_SelectionStatement2, nullptr, nullptr, nullptr, 0),
    END_OF_GRAMMAR,
};
// IF pushes the same kind of marker as a bracket, so THEN, ELSE and END find their own IF and
// leave operators before it alone. END may be omitted.
const STATE AS_SelectionStatement2[] = {
    E(TP_KEYWORD, LAST, "IF", nullptr, A_OPERATION, nullptr, OP_OPENING | PRI_PAREN),
    E(TP_EMPTY, LAST, nullptr, nullptr, A_IncIFNestLevel, nullptr, 1),
    E(TP_SUB, LAST, AS_Expression, nullptr, nullptr, nullptr, 0),
    E(TP_SUB, LAST, AS_SelectionStatementTHENELSE, nullptr, nullptr, nullptr, 0),
    E(TP_KEYWORD, ACC, "END", nullptr, A_OPERATION, nullptr, OP_CLOSING | PRI_END),
    E(TP_EMPTY, ACC | LAST, nullptr, nullptr, nullptr, nullptr, 0),
    END_OF_GRAMMAR,
};
// The flag is cleared before the parts are parsed, and the check at the end must come after both
// of them because it places the final label.
const STATE AS_SelectionStatementTHENELSE[] = {
    E(TP_EMPTY, LAST, nullptr, nullptr, SetNumber, &ThenElseFlag, 0),
    E(TP_SUB, 0, AS_SelectionStatementTHEN, nullptr, SetFlag, &ThenElseFlag, 1),
    E(TP_EMPTY, LAST, nullptr, nullptr, nullptr, nullptr, 0),
    E(TP_SUB, 0, AS_SelectionStatementELSE, nullptr, SetFlag, &ThenElseFlag, 2),
    E(TP_EMPTY, LAST, nullptr, nullptr, nullptr, nullptr, 0),
    E(TP_EMPTY, ACC | LAST, nullptr, nullptr, A_CheckThenElse, &ThenElseFlag, 3),
    END_OF_GRAMMAR,
};
const STATE AS_SelectionStatementTHEN[] = {
    E(TP_KEYWORD, LAST, "THEN", nullptr, A_OPERATION, nullptr, OP_SEPARATOR | OP_CLOSING | PRI_THEN),
    E(TP_SUB, ACC | LAST, AS_Statement, nullptr, nullptr, nullptr, 0),
    END_OF_GRAMMAR,
};
const STATE AS_SelectionStatementELSE[] = {
    E(TP_KEYWORD, LAST, "ELSE", nullptr, A_OPERATION, nullptr, OP_SEPARATOR | OP_CLOSING | PRI_ELSE),
    E(TP_SUB, ACC | LAST, AS_Statement, nullptr, nullptr, nullptr, 0),
    END_OF_GRAMMAR,
};
const STATE AS_Expression[] = {
    E(TP_SUB, ACC | LAST, AS_LogicalORExpression, nullptr, nullptr, nullptr, 0),
    END_OF_GRAMMAR,
};
// The tables settle what is legal, while grouping comes from the priorities. AND and OR share
// PRI_LOGIC, so D OR T AND NB yields D, T, OR, NB, AND: the OR is applied first.
const STATE AS_LogicalORExpression[] = {
    E(TP_SUB, LAST, AS_LogicalAndExpression, nullptr, nullptr, nullptr, 0),
    E(TP_KEYWORD, 0, "OR", AS_LogicalORExpression, A_OPERATION, nullptr, PRI_LOGIC),
    E(TP_EMPTY, ACC | LAST, nullptr, nullptr, nullptr, nullptr, 0),
    END_OF_GRAMMAR,
};
const STATE AS_LogicalAndExpression[] = {
    E(TP_SUB, LAST, AS_RelationalExpression, nullptr, nullptr, nullptr, 0),
    E(TP_KEYWORD, 0, "AND", AS_LogicalAndExpression, A_OPERATION, nullptr, PRI_LOGIC),
    E(TP_EMPTY, ACC | LAST, nullptr, nullptr, nullptr, nullptr, 0),
    END_OF_GRAMMAR,
};
// The two-character operators stand first because alternatives are tried in order; with ">" ahead
// of ">=", the "=" would be left over as a separate symbol.
const STATE AS_RelationalExpression[] = {
    E(TP_SUB, LAST, AS_AdditiveExpression, nullptr, nullptr, nullptr, 0),
    E(TP_KEYWORD, 0, ">=", AS_RelationalExpression, A_OPERATION, nullptr, PRI_COMPARE),
    E(TP_KEYWORD, 0, "<=", AS_RelationalExpression, A_OPERATION, nullptr, PRI_COMPARE),
    E(TP_KEYWORD, 0, ">", AS_RelationalExpression, A_OPERATION, nullptr, PRI_COMPARE),
    E(TP_KEYWORD, 0, "<", AS_RelationalExpression, A_OPERATION, nullptr, PRI_COMPARE),
    E(TP_KEYWORD, 0, "#", AS_RelationalExpression, A_OPERATION, nullptr, PRI_COMPARE),
    E(TP_KEYWORD, 0, "=", AS_RelationalExpression, A_OPERATION, nullptr, PRI_COMPARE),
    E(TP_EMPTY, ACC | LAST, nullptr, nullptr, nullptr, nullptr, 0),
    END_OF_GRAMMAR,
};
// The colon shares PRI_ADD with + and -, so a mixture of the three is worked from left to right.
const STATE AS_AdditiveExpression[] = {
    E(TP_SUB, LAST, AS_MultiplicativeExpression, nullptr, nullptr, nullptr, 0),
    E(TP_KEYWORD, 0, "+", AS_AdditiveExpression, A_OPERATION, nullptr, PRI_ADD),
    E(TP_KEYWORD, 0, "-", AS_AdditiveExpression, A_OPERATION, nullptr, PRI_ADD),
    E(TP_KEYWORD, 0, ":", AS_AdditiveExpression, A_OPERATION, nullptr, PRI_ADD),
    E(TP_EMPTY, ACC | LAST, nullptr, nullptr, nullptr, nullptr, 0),
    END_OF_GRAMMAR,
};
const STATE AS_MultiplicativeExpression[] = {
    E(TP_SUB, LAST, AS_PostfixExpression, nullptr, nullptr, nullptr, 0),
    E(TP_KEYWORD, 0, "*", AS_MultiplicativeExpression, A_OPERATION, nullptr, PRI_MUL),
    E(TP_KEYWORD, 0, "/", AS_MultiplicativeExpression, A_OPERATION, nullptr, PRI_MUL),
    E(TP_EMPTY, ACC | LAST, nullptr, nullptr, nullptr, nullptr, 0),
    END_OF_GRAMMAR,
};
const STATE AS_PostfixExpression[] = {
    E(TP_SUB, ACC | LAST, AS_PrimaryExpression, nullptr, nullptr, nullptr, 0),
    E(TP_SUB, ACC | LAST, AS_PostfixExpressionCycle, nullptr, nullptr, nullptr, 0),
    E(TP_EMPTY, ACC | LAST, nullptr, nullptr, nullptr, nullptr, 0),
    END_OF_GRAMMAR,
};
// Returns to itself after each substring or processing code, so several can follow one operand and
// are applied in the order written.
const STATE AS_PostfixExpressionCycle[] = {
    E(TP_SUB, 0, AS_SubstringExpression, AS_PostfixExpressionCycle, nullptr, nullptr, 0),
    E(TP_SUB, 0, AS_ProcessingCode, AS_PostfixExpressionCycle, nullptr, nullptr, 0),
    E(TP_EMPTY, ACC | LAST, nullptr, nullptr, nullptr, nullptr, 0),
    END_OF_GRAMMAR,
};
// The comma flushes the operators of the start expression before the length expression begins.
// D["1","2"] becomes D, "1", "2", [].
const STATE AS_SubstringExpression[] = {
    E(TP_SYMBOL, LAST, "[", nullptr, A_OPERATION, nullptr, OP_OPENING | PRI_SUBSTRING),
    E(TP_SUB, LAST, AS_Expression, nullptr, nullptr, nullptr, 0),
    E(TP_SYMBOL, LAST, ",", nullptr, A_OPERATION, nullptr, OP_SEPARATOR | OP_CLOSING),
    E(TP_SUB, LAST, AS_Expression, nullptr, nullptr, nullptr, 0),
    E(TP_SYMBOL, ACC | LAST, "]", nullptr, A_OPERATION, nullptr, OP_CLOSING),
    END_OF_GRAMMAR,
};
const STATE AS_CreazyProcessingCode[] = {
    E(TP_EMPTY, ACC | LAST, nullptr, nullptr, A_CopyToTheEndOfString, FCorrelativeBuffer, 0),
    END_OF_GRAMMAR,
};
// A bracketed code behind an operand is not parsed but becomes an element of its own: 5R(MD2)
// gives 5R and then (MD2).
const STATE AS_ProcessingCode[] = {
    E(TP_SYMBOL, 0, "\xFD", AS_CreazyProcessingCode, nullptr, nullptr, 0),
    E(TP_SYMBOL, LAST, "(", nullptr, A_HoldProcessingCode, OperandBuf, 0),
    E(TP_EMPTY, ACC | LAST, nullptr, nullptr, A_OPERAND, OperandBuf, 1),
    END_OF_GRAMMAR,
};
// Tries the kinds of operand in this order, so N(name) is tested before the two-letter forms that
// begin with N.
const STATE AS_PrimaryExpression[] = {
    E(TP_SUB, 0, AS_NumAttr, nullptr, nullptr, nullptr, 0),
    E(TP_SUB, 0, AS_NamedAttr, nullptr, nullptr, nullptr, 0),
    E(TP_SUB, 0, AS_SpecialAttr, nullptr, nullptr, nullptr, 0),
    E(TP_SUB, 0, AS_Constant, nullptr, nullptr, nullptr, 0),
    E(TP_SUB, 0, AS_RFunction, nullptr, nullptr, nullptr, 0),
    E(TP_SUB, 0, AS_SFunction, nullptr, nullptr, nullptr, 0),
    E(TP_SUB, LAST, AS_NewExpression, nullptr, nullptr, nullptr, 0),
    E(TP_SUB, ACC | LAST, AS_PostfixExpressionCycle, nullptr, nullptr, nullptr, 0),
    END_OF_GRAMMAR,
};
const STATE AS_NamedAttr[] = {
    E(TP_KEYWORD, LAST, "N(", nullptr, nullptr, nullptr, 0),
    E(TP_EMPTY, LAST, nullptr, nullptr, A_HoldString, NewAttribute, ')'),
    E(TP_EMPTY, LAST, nullptr, nullptr, A_SetNamePointer, NewAttribute, 0),
    E(TP_EMPTY, ACC | LAST, nullptr, nullptr, A_START, nullptr, 0),
    END_OF_GRAMMAR,
};
// The number is only stored at first and is pushed by the second step, so that a following R joins
// the same element.
const STATE AS_NumAttr[] = {
    E(TP_NUMBER, LAST, nullptr, nullptr, A_OPERAND, nullptr, 0),
    E(TP_KEYWORD, ACC, "R", nullptr, A_OPERAND, nullptr, 2),
    E(TP_EMPTY, ACC | LAST, nullptr, nullptr, A_OPERAND, "", 2),
    END_OF_GRAMMAR,
};
const STATE AS_SpecialAttr[] = {
    E(TP_KEYWORD, ACC, "D", nullptr, A_OPERAND, nullptr, 1),
    E(TP_KEYWORD, ACC, "T", nullptr, A_OPERAND, nullptr, 1),
    E(TP_KEYWORD, LAST, "N", AS_SpecialAttr2, A_OPERAND, nullptr, 0),
    END_OF_GRAMMAR,
};
// Completes the N stored by AS_SpecialAttr, so NB reaches the output as one element and not as
// two.
const STATE AS_SpecialAttr2[] = {
    E(TP_KEYWORD, ACC, "B", nullptr, A_OPERAND, nullptr, 2),
    E(TP_KEYWORD, ACC, "D", nullptr, A_OPERAND, nullptr, 2),
    E(TP_KEYWORD, ACC, "I", nullptr, A_OPERAND, nullptr, 2),
    E(TP_KEYWORD, ACC, "V", nullptr, A_OPERAND, nullptr, 2),
    E(TP_KEYWORD, ACC | LAST, "S", nullptr, A_OPERAND, nullptr, 2),
    END_OF_GRAMMAR,
};
// The function name goes behind both arguments: R(1R,2R) becomes 1R, 2R, R.
const STATE AS_RFunction[] = {
    E(TP_KEYWORD, LAST, "R(", nullptr, A_OPERATION, nullptr, OP_OPENING | PRI_REMAINDER),
    E(TP_SUB, LAST, AS_Expression, nullptr, nullptr, nullptr, 0),
    E(TP_SYMBOL, LAST, ",", nullptr, A_OPERATION, nullptr, OP_SEPARATOR | OP_CLOSING),
    E(TP_SUB, LAST, AS_Expression, nullptr, nullptr, nullptr, 0),
    E(TP_SYMBOL, ACC | LAST, ")", nullptr, A_OPERATION, nullptr, OP_CLOSING),
    END_OF_GRAMMAR,
};
const STATE AS_SFunction[] = {
    E(TP_KEYWORD, LAST, "S(", nullptr, A_OPERATION, nullptr, OP_OPENING | PRI_SUM),
    E(TP_SUB, LAST, AS_Expression, nullptr, nullptr, nullptr, 0),
    E(TP_SYMBOL, ACC | LAST, ")", nullptr, A_OPERATION, nullptr, OP_CLOSING),
    END_OF_GRAMMAR,
};
// The quotes stay part of the element, which keeps a constant such as "5" distinct from attribute
// 5 in the result.
const STATE AS_Constant[] = {
    E(TP_SYMBOL, 0, "\"", nullptr, A_HoldString, OperandBuf, 0x800 | '"'),
    E(TP_SYMBOL, LAST, "'", nullptr, A_HoldString, OperandBuf, 0x800 | '\''),
    E(TP_EMPTY, ACC | LAST, nullptr, nullptr, A_OPERAND, OperandBuf, 1),
    END_OF_GRAMMAR,
};
// Takes a whole statement and not just an expression, so an IF may stand inside brackets as an
// operand.
const STATE AS_NewExpression[] = {
    E(TP_SYMBOL, LAST, "(", nullptr, A_OPERATION, nullptr, OP_OPENING | PRI_PAREN),
    E(TP_SUB, LAST, AS_Statement, nullptr, nullptr, nullptr, 0),
    E(TP_SYMBOL, ACC | LAST, ")", nullptr, A_OPERATION, nullptr, OP_CLOSING),
    END_OF_GRAMMAR,
};

// ---- output ----

// The F spelling of an element: comparisons turn round (the operands come off the stack in reverse
// order), logic words become symbols, function markers their operators.
static const char* f_spelling(const char* e) {
    // Decides by the first character, and the second only separates "<=" from "<". D<=T thus ends
    // as D;T;=>. Other elements are returned unchanged as the same pointer, so the result must be
    // used before e is freed.
    switch (ToUpper(e[0])) {
    case '<': return e[1] == '=' ? "=>" : ">";
    case '>': return e[1] == '=' ? "=<" : "<";
    case 'A': return "&";
    case 'O': return "!";
    case 'R': return "R";
    case 'S': return "S";
    case '[': return "[]";
    default: return e;
    }
}

// Joins the output stack into "F;" followed by the elements, each with a semicolon behind it. The
// stack has the last element on top, so it is first turned over onto a second stack. OperandBuf
// can take the result because parsing has finished with it.
static int MakeFinalFCorelative(void) {
    Stack* ordered = nullptr;
    int type;
    char* e;
    while ((e = Pop_Stack(&OutputStack, &type)) != nullptr) {
        // Elements pushed as copies have type 0, and minus zero would make Push_Stack copy them
        // again and leave e without an owner. Type 1 forces the handover.
        if (Push_Stack(&ordered, e, -(type ? type : 1), 0)) {
            free(e);
            ReleaseStack(&ordered);
            return 1;
        }
    }
    strcpy(OperandBuf, "F;");
    int r = 0;
    while (!r && (e = Pop_Stack(&ordered, &type)) != nullptr) {
        const char* f = f_spelling(e);
        // A result longer than OperandBuf ends the loop with an error, and the elements not yet
        // written are released below.
        r = buf_append(OperandBuf, sizeof OperandBuf, f, strlen(f)) || buf_append(OperandBuf, sizeof OperandBuf, ";", 1);
        free(e);
    }
    ReleaseStack(&ordered);
    return r;
}

// ---- entry ----

static void reset_translation(const char* text) {
    InitStacks();
    OperationStackBottom = nullptr;
    // Gives each IF level its own starting mark, 0, 3, 6 and so on, from which its labels are
    // counted.
    for (int d = 0; d < MAX_IF_NEST; d++) MaxLabelNumber[d] = 3 * d;
    LabelNumber = 0;
    IFNestLevel = 0;
    NamedNesting = 0;
    LastValid_pstpt = text;
    OperandBuf[0] = 0;
}

// Runs one complete translation on cleared shared state. That state is global, so two translations
// cannot overlap; inner definitions go through translate_nested, which does not reset it.
static CPSTR translate(const char* text) {
    reset_translation(text);
    int r = TPARS(AS_StatementStart, text);
    if (!r) r = MakeFinalFCorelative();
    else set_error("Syntax Error in :%s", LastValid_pstpt ? LastValid_pstpt : text);
    // A failed parse can leave elements on both stacks, so they are emptied before the outcome is
    // looked at.
    InitStacks();
    if (r) return _CP_str_null;
    return _CP_mkstr(OperandBuf);
}

// Translates Cor or, when it is the null string, the definition of AName in the dictionary. Text
// that is neither A nor IF form comes back as a copy. The null string signals failure;
// ErrorMessage alone does not, since success does not clear an earlier message.
CPSTR TranslateCorrelation(int DictFileDiscriptor, const char* AName, CPSTR Cor) {
    // Needed even when Cor is given, because names inside it are looked up in this dictionary.
    DFh = DictFileDiscriptor;
    char* text;
    if (Cor == _CP_str_null) {
        CPSTR item = _CP_str_null, cor = _CP_str_null;
        const char* found = GetADI(DictFileDiscriptor, AName ? AName : "", &item, &cor);
        // The text is copied before cor is freed, because found points into that string.
        text = found ? cp_text(cor) : nullptr;
        _CP_str_free(item);
        _CP_str_free(cor);
        if (!found) {
            set_error("Invalid Attribute:%s", AName ? AName : "");
            return _CP_str_null;
        }
    } else {
        text = cp_text(Cor);
    }
    if (!text) return _CP_str_null;
    _tpdeb = SquezzySpaces;
    _pflag = 0x13;
    int c0 = ToUpper(text[0]), c1 = text[0] ? ToUpper(text[1]) : 0;
    CPSTR result;
    if (c0 == 'A' || (c0 == 'I' && c1 == 'F')) result = translate(text);
    else result = _CP_mkstrl(text, (int)strlen(text));
    free(text);
    return result;
}
