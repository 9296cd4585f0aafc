// What the statement manager's phases hand each other and no other file includes: the prepare
// (stmt_prepare.cpp), the run (stmt.cpp) and the free (stmt_free.cpp) of a text (stmt.h).
#pragma once

#include "sql/parse/sqltree.h"

namespace stmt_int {

// Drops the text's stale record, if it has one.
void forget_stale(TParserInstance* inst);

// Frees the trees of every statement of the text (and what their runs made); the parse stays.
void free_trees(TParserInstance* inst);

// After a failed run: the trees go and the text is marked to be translated again; the failure's
// message stays for the caller.
void drop_failed_trees(TParserInstance* inst);

// GenerateExecutableTrees for a text the manager runs: no level keeps its plan as text, which
// nobody asks a run's text for.
int TranslateForRun(TParserInstance* inst, int bDisableExtFetch);

}  // namespace stmt_int
