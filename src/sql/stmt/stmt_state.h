// The statement manager's state (stmt.h) that its run steps (stmt_run.h) read and set: the flags of
// the text being run, the rows a statement changed, the process's prepared texts and the texts to
// be translated again before they next run. One text is prepared and run at a time (no threads).
#pragma once

#include "sql/parse/sqltree.h"
#include "sql/support/stmtflags.h"


// A text whose trees (or some of them) are gone: a run that failed freed them, or a cursor its
// positioned statements named was freed. It is translated again from its parse when it next runs,
// its SELECTs' cursors made with the fetching it was prepared with.
typedef struct tagStaleText {
    TParserInstance* inst;
    int fetching;  // the cursors' fetching the text was prepared with
    struct tagStaleText* next;
} TStaleText;

// The stale record of the text, or null; with take, the record is unlinked and handed over.
TStaleText* StaleText(TParserInstance* inst, int take);
// Marks a text stale (once; without memory for the record it stays as it is).
void MarkStale(TParserInstance* inst, int fetching);

struct tagCursor;
struct tagSelectReport;

// The statement layer's state, one per process, reached through StmtLayer: the prepared texts, the
// texts to be translated again, the cursors, and the report of the SELECT being run.
typedef struct tagStmtLayer {
    TParserInstance* InstanceList;  // the prepared texts, the latest first
    int Dynamic;                    // with an ESQLC caller: the grammar's dynamic mode
    TStaleText* StaleTexts;         // the texts to be translated again before they next run
    struct tagCursor* CursorList;   // the cursors of the process (cursor.h)
    // The report of the SELECT being run (report.h), and whether one runs: page prompts happen only
    // then.
    struct tagSelectReport* SelectReport;
    int SelectWorking;
    // The page prompt's key: the key read, or -1 without a terminal (no prompt). Null: no terminal.
    // Filled at start-up by the product (ReportTerminalKey); tests install their own.
    int (*PagePromptKey)(void);
} TStmtLayer;

// The statement layer's state.
TStmtLayer* StmtLayer(void);
