// SQL scanner: globals shared with the grammar and ParseMain.
#pragma once
#include "sql/parse/sqltree.h"

struct tbl_t {
    const char* nam;
    int tok;
};
struct ndx_t {
    const tbl_t* tbl;
    int siz;
};

extern const ndx_t resndx[14];
extern const char* const odbc_scalar_funcs[46];

extern int yyleng;
extern int inside;
extern int tok1;
extern int MakeNames;
extern char* Title;

// Byte offsets in the scanned text of the start of the token just returned and of the next one.
extern int ScanTokenStart;
extern int ScanTokenEnd;
// 1 once the scanner has refused a token (too long for the token buffer); yylex then returns 0.
extern int ScanFailed;

int yylex(void);
int is_reswrd(const char* text);
node_t* is_odbcscalar_func(const char* name);
void ConvertSpecialChars(char* text);
int CheckDate(const char* text);
int CheckTime(const char* text);
int CheckTimeStamp(const char* text);
void upcase(char* text);
// Appends a token's text to the heading in Title (a blank after DISTINCT), growing its block by
// doubling; TitleGrowths counts the times the block grew.
void ins_token(const char* text);
extern int TitleGrowths;

// Installs a text for the scanner and resets its state; releases it after the parse.
void sql_scan_begin(const char* text);
void sql_scan_end(void);
