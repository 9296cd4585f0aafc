// The statement manager's shared state (stmt_state.h): its variables and the list of stale texts.
#include "sql/stmt/stmt_state.h"

#include <cstdlib>

#include "sql/support/caller.h"
#include "sql/support/sqlsup.h"

// Defaults of the run flags, and the one layer record whose stale list MarkStale pushes onto and
// StaleText searches by text pointer.
TCaller Caller = ISQL_TESK_CALLER;
int GlobalCaller = ISQL_TESK_CALLER;
int SilenceFlag, NoPagingFlag, NoHeadingFlag, NoOptimizeFlag, CasingOnFlag, CasingFlag, PhysicalFlag,
    NullAsEmptyFlag, PrinterOnFlag;
int Precision = 2;
int TermWidth = 78, TermDepth = 24, LineCounter = 0;
int RowsModified = 0;
int SQL_ConvertNum = 0;
char SQL_DecimalChar = '.';
char* TESK_user_id = nullptr;

static TStmtLayer Layer;

TStmtLayer* StmtLayer(void) { return &Layer; }

TStaleText* StaleText(TParserInstance* inst, int take) {
    // Walks the links, not the records, so unlinking the head needs no case of its own.
    for (TStaleText** p = &Layer.StaleTexts; *p; p = &(*p)->next)
        if ((*p)->inst == inst) {
            TStaleText* r = *p;
            if (take) *p = r->next;
            return r;
        }
    return nullptr;
}

void MarkStale(TParserInstance* inst, int fetching) {
    // The first mark wins: a text marked with fetching 0 keeps 0 even if a later call passes 1,
    // which PreparedFetching answers once no cursor is left.
    if (StaleText(inst, 0)) return;
    TStaleText* r = (TStaleText*)CALLOC(1, sizeof(TStaleText));
    if (!r) return;
    r->inst = inst;
    r->fetching = fetching;
    r->next = Layer.StaleTexts;
    Layer.StaleTexts = r;
}
