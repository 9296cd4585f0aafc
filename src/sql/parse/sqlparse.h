// Parsing SQL texts: the statement preprocessor and ParseMain.
#pragma once
#include "sql/parse/sqltree.h"

extern TProcessor ParseMode;
extern TParserInstance* CurrentParserInstance;
extern char* sql_stmt;

extern "C" {
// Parses the statements of a text into the parser instance (a fresh one, left in
// CurrentParserInstance, when inst is null). Returns 0 when the text was accepted and 1 when it was
// refused; then errorc holds the message number and the instance's SyntaxErrorPosition the byte
// offset in its SQLText of the token at which parsing stopped. An instance that is not in state
// NULL_READY is left alone (result 0).
int ParseMain(const char* InputString, int mode, TParserInstance* inst);
}

// Replaces *text (freed) by the preprocessed text: every word outside quotes ends with a blank,
// doubled quotes inside quotes and 8-bit bytes become the codes 1 to 8.
void StatementPreprocessor(char** text);

int yyparse(void);
