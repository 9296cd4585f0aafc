// The engine's entry points for a host process that serves ODBC statements: a vector of the engine's
// functions (prepare and run SQL, fetch, describe and read result columns) and a raw command
// interpreter through which the host performs database operations and receives a flat answer: a
// status of at least four digits and an attribute mark, then the data. Nothing in this system calls
// either; a host is built against them.
#pragma once
#include "sql/stmt/cursor.h"
#include "sql/support/sql_cp.h"

typedef struct odbc_stmt_s {
    unsigned long id;
    char idstr[20];
    int type;  // the answer layout: 2 one cell, 3 one row per attribute, 4 one column per attribute, 5 cells of 250 bytes
    int rows;
    int columns;
    int column_pos[100];
    int row;
    CPSTR string;  // the answer
    struct tagStatementInstance* pStatementInstance;
    TCursor* pCursor;
    int do_gradual;
    char* cursor_name;
    int need_results;
    int flat_cache;
    long cur_buf_rows;
    long max_buf_rows;
    char* pBlobStream;
    long lBlobStreamLength;
    int bDisableExtFetch;
    struct odbc_stmt_s* next;
} odbc_stmt;

enum { RAW_ANSWER_CELL = 250, RAW_READNEXT_LIMIT = 1900, RAW_CALL_MAX_ARGS = 16 };

// 0 when the command was performed (the answer in stmt->string), -1 for an unknown command (the
// answer is then empty).
int ODBCRawFunc(odbc_stmt* stmt, const char* buf);
// The answer of a command: its status (0 for a result of 0 or more, else the magnitude of _CP_errno,
// or 1) as at least four digits (a longer status is kept whole), an attribute mark, then the data.
CPSTR ODBCRawResult(int code, CPSTR data);
// The command letter of the word at *p (upper-cased in place), or 0; *p is left after the word.
char ODBCGetRawCmd(char** p);

int SQLFetch(const char* cursorName);
int ISQLFetchInit(const char* cursorName);
int ISQLFetchClose(const char* cursorName);
int SQLExtendedFetch(const char* cursorName, int fFetchType, long irow, unsigned long* pcrow, unsigned short* status);
// Writes a 4-byte length (native order) and the value's text of column ColNum of the cursor's
// current row; returns the bytes written (4 for a null, whose length is -1); 45 for no cursor.
int SQLGetData(TCursor* cursor, char* buffer, int ColNum, int TypeFlag);

// The entry vector: cell 0 the count, then the functions in their fixed order.
extern void* SQLfunc[17];
