// The statement manager's state (stmt.h) that its run steps (stmt_run.h) read and set: the flags of
// the text being run, the rows a statement changed, the process's prepared texts and the texts to
// be translated again before they next run. One text is prepared and run at a time (no threads).
#pragma once

#include "sql/parse/sqltree.h"
#include "sql/support/stmtflags.h"

extern TParserInstance* InstanceList;
extern int Dynamic;  // with an ESQLC caller: the grammar's dynamic mode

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
