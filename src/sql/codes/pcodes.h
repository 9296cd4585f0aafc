// Processing-code evaluation. A column's dictionary processing code is applied value by value with
// PCodesProcess: F codes go to the run time's user exit "U85", CALL codes run a cataloged BASIC
// subroutine on the value, T codes look the value up as an item id in another file, every other code
// goes to the run time's output conversion. CALL and T codes are parsed by the small grammar of
// grammar/pcodes.y. Loaded subroutines and opened files are cached for one statement (15 of each, the
// least used evicted and its handle released), and names that failed to load or open are remembered
// so they are not tried again; a file that failed at one level (dictionary or data) is remembered
// for that level only. PCodesInitialize empties the caches and releases their handles.
#pragma once
#include "sql/support/sql_cp.h"

struct tagTeskFile;

enum { PCODES_FAILED = 1000, LIST_CELLS = 15 };

// Token codes of the processing-code grammar; the scanner returns ';' and '*' as themselves.
enum { PC_TOKEN_CALL = 258, PC_TOKEN_DICT = 259, PC_TOKEN_IDENTIFIER = 260, PC_TOKEN_NUMBER = 261,
       PC_TOKEN_T = 262, PC_TOKEN_T_OPTION = 263, PC_TOKEN_T_OPTION_CX = 264 };

typedef struct CallData_struct {
    char* cataloged_subroutine;
} CallData;

typedef struct TranslateData_struct {
    char* file_reference;
    int dict;
    char subcode;
    int vc;
    int inac;
    int outac;
    int breakac;
} TranslateData;

typedef struct ParserOutput_struct {
    int ID;  // PC_TOKEN_CALL or PC_TOKEN_T
    union {
        CallData Call;
        TranslateData Translate;
    } Data;
} TParserOutput;

typedef struct Element_struct {
    char* Key1;
    int Key2;
    int IntegerData;
} Element;

typedef struct Cell_struct {
    int UsageCount;
    Element* ElementInstance;
} Cell;

// What the handle of a list's elements is, so that it is released with the element.
enum { HANDLE_NONE = 0, HANDLE_FILE = 1, HANDLE_SUBROUTINE = 2 };

typedef struct List_struct {
    int NumberOfCells;
    Cell Cells[LIST_CELLS];
    int HandleKind;
} List;

typedef struct PCodesData_struct {
    const char* ParserInput;
    TParserOutput ParserOutput;
    List* CallCache;
    List* UnloadableSubroutines;
    List* TranslateCache;
    List* UnopenableFiles;
} PCodesData;

extern PCodesData* PCodesDataInstance;

int PCodesInitialize(void);
int PCodesDataExists(void);
// Applies a processing code to one value. Returns 0 with *result a new C string (the caller frees
// it), or PCODES_FAILED.
int PCodesProcess(const char* code, struct tagTeskFile* file, CPSTR ItemId, CPSTR ItemBody, int ValueNumber,
                  const char* value, char** result);

int ListCreate(List** list);
void ListDelete(List** list);
Element* ListFindElement(List* list, const char* key1, int key2);
int ListInsertElement(List* list, Element* element);

// The grammar (generated) and its scanner states.
int PCodesparse(void);
int PCodeslex(void);
void PCodeserror(const char* message);
void SetInitialState(void);
void SetCodeState(void);
void SetExpectingState(int token);
// Parses ParserInput into ParserOutput: 0 accepted, 1 refused, 2 the parser's stack overflowed.
// A refused code leaves no name behind and the scanner in its initial state.
int PCodesParseCode(const char* code);
