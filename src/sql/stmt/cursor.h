// Cursors and their fetcher: a SELECT leaves its rows in a named cursor (the engine's own SELECTs use
// DefaultCursorName), and the fetcher moves over them, scrolling or forward only. A cursor owns its
// name (unless it is DefaultCursorName), titles, type arrays and results table; it never owns the
// statement description it points back to. While a SELECT is suspended (gradual fetching) the
// fetcher's SelNode holds its executable root; the executor clears it when the SELECT completes.
// A row is an array of RowCols TSingleValue cells typed by CTypes, of which the first NCols are shown.
#pragma once

#include <cstdint>

#include "sql/stmt/cursor_fetch.h"
#include "sql/support/sqltable.h"
#include "sql/support/sqltypes.h"
#include "sql/stmt/stmt_state.h"

struct tagStatementDescription;

#define DefaultCursorName "#!SQL"

typedef struct tagCursor {
    char* Name;
    int16_t NTables;
    int16_t NCols;     // the columns shown
    int16_t RowCols;   // the cells of a row: the shown columns and any hidden sort columns after them
    int NRows;
    char** Titles;
    TType* CTypes;
    TValueType* SQLTypes;
    int RuntimeActiveFlag;
    TFetcher Fetcher;
    TTable* Results;
    struct tagStatementDescription* SelectDescription;  // the statement that owns the cursor
    struct tagCursor* Next;
    // The place (CurrentPlace) of the row a positioned DELETE removed through the cursor, 0 for none:
    // the cursor is still there, but no row is.
    unsigned long DeletedPlace;
} TCursor;

// The cursors of the process are the statement layer's (StmtLayer()->CursorList, stmt_state.h).

TCursor* LocateCursor(const char* name);
TCursor* Q4CreateCursor(const char* name);
TCursor* AddCursor(const char* name);
TCursor* NameCursor(TCursor* cursor, const char* name);
void ClearCursor(TCursor* cursor);
void FreeCursor(TCursor* cursor);
void FreeCursorList(void);
// The cells of one of the cursor's rows (RowCols, at least NCols).
inline int CursorRowCells(const TCursor* c) { return c->RowCols > c->NCols ? c->RowCols : c->NCols; }

// Whether the cursor is on the row its SELECT read last while the SELECT still runs (a SELECT for
// update stops on each row's items): the only row a positioned UPDATE or DELETE may change.
int CursorOnReadRow(const TCursor* c);
// After a commit or rollback: a cursor for update that still reads goes on inside a transaction of
// its own again, so its reads keep taking item locks.
void CursorsKeepTransaction(void);

int Fetch_Next(TFetcher* fetcher, int ncols, const TType* ctypes);
int Fetch_Prior(TFetcher* fetcher);
int Fetch_First(TFetcher* fetcher);
int Fetch_Last(TFetcher* fetcher);
int Fetch_Absolute(TFetcher* fetcher, unsigned long place);
int Fetch_Relative(TFetcher* fetcher, long offset);
TSingleValue* Fetch_Get(TFetcher* fetcher);
int Fetch_Params(TFetcher* fetcher, int max_rows, int max_reads);
int Fetch_Cache(TFetcher* fetcher, int forced);
void Fetch_Preload(TFetcher* fetcher);
void Fetch_Check(TFetcher* fetcher);

// A result row's cells released by their types, then the row; a results table's rows (list or tree)
// and the table record, the pointer cleared. Both accept null.
void FreeResultRow(TSingleValue* row, int ncols, const TType* types);
void FreeResultTable(TTable** table, int ncols, const TType* types);

// Result access for a host, by cursor name (null: DefaultCursorName); columns count from 0. The
// answers: 0 done, 2 a column out of range, 45 no such cursor (where stated), 1 a type without that
// description, 4 a null value (ISQLGetData).
int ISQLNumResultCols(const char* name);
int ISQLNumResultRows(const char* name);
int ISQLGetErrorMsg(char** msg);
// *name points at a buffer of at least 5 bytes that receives "NULL"; on success *name is replaced
// by the column's title.
int ISQLGetNameCol(int col, char** name, const char* cursorName);
int ISQLGetTypeCol(int col, int* type, const char* cursorName);
int ISQLGetWidthCol(int col, int* width, const char* cursorName);
int ISQLGetScaleCol(int col, int* scale, const char* cursorName);
int ISQLDescribeCol(int col, char** name, int* type, int* width, int* scale, const char* cursorName);
// The current row's value as text: the cell's own text, or (DECIMAL, DATE) a text that stays valid
// until the next call.
int ISQLGetData(int col, char** result, const char* cursorName);

// Cell helpers shared by the accessors and the report (FormatDecimal and ShownDecimal are the typed
// values' own, support/sqltypes.h): a cell read as a number; a cell's own text (no copy) or null.
double CellNumber(TType type, TSingleValue v);
const char* CellText(TType type, TSingleValue v);
