// The run steps of the statement kinds (stmt_run.cpp): the table through which the statement manager
// (stmt.h) runs a translated statement, the cursors of a prepared text's SELECTs and what running a
// statement made. A step returns 0 or the message (also in errorc); the manager reads and sets the
// shared state of stmt_state.h, and so do the steps.
#pragma once

#include "sql/stmt/cursor.h"
#include "sql/parse/sqltree.h"

// What the steps answer besides a message: a SELECT kept for gradual fetching, and the completions.
enum { MSG_SUSPENDED = 499 };
enum { COMPLETE_SELECT = 503, COMPLETE_DELETE = 504, COMPLETE_UPDATE = 506 };

typedef int (*TStatementRun)(TStatementInstance* st);
// The run step of a statement kind (TStatementInstance::StatementType), or null for a kind no step runs.
TStatementRun StatementRunStep(int kind);

// Gives every SELECT of a prepared text its cursor (forward only when bDisableExtFetch is set).
void AttachCursors(TParserInstance* inst, int bDisableExtFetch);
// Frees what running a statement made (its report state, its cursor).
void StatementRunDestructor(TStatementInstance* st);
// Whether the text's caller is a host that fetches a SELECT's rows through its cursor (ODBC, an
// embedded host) rather than the SQL command, which reports them.
int HostFetches(void);
int InitRuntime(TStatementInstance* st);
int InitNIRuntime(TStatementInstance* st);
int InitSelectRuntime(TStatementInstance* st);
// The run step of positioned DELETE and UPDATE (message 92 when the cursor is on no row to change).
int InitPosRuntime(TStatementInstance* st);
enum { MSG_NO_CURSOR_ROW = 92 };
// A cursor is freed: every prepared text with a positioned statement that names it loses its trees
// and is translated again (finding the cursor by name anew) before it next runs.
void ForgetPositionedOn(const TCursor* c);
// The fetching a text was prepared with, as its SELECTs' cursors keep it (forward only when none).
int PreparedFetching(TParserInstance* inst);

// The cursor a SELECT statement's rows go to (made when its text is prepared), or null.
TCursor* StatementCursor(TStatementInstance* st);
