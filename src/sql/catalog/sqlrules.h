// The rules a catalogued table declares, checked before each item of it is written or deleted: NOT
// NULL columns, UNIQUE column sets, its foreign keys (the row they name must exist in the table they
// refer to) and the foreign keys of other tables that refer to it (a row they name may not go or
// change its key). The files keep no index that could enforce them, so they are checked where the
// engine writes, one row at a time: an INSERT's new item, an UPDATE's changed item, a DELETE's item;
// NOT NULL and UNIQUE there, and a foreign key there or, when it fails there, again once the
// statement has run.
// A nested table's rows are values of its items' attributes: the rows an item's write adds or changes
// are checked as rows, against the item's other rows and the other items' rows, whichever table of
// the file the write goes through (the parent's own columns, or the nested table itself).
//
// Empty is NULL: an empty NOT NULL column is refused, while a UNIQUE set or a foreign key with an
// empty column is not compared (as SQL compares nothing with NULL).
#pragma once
#include "sql/support/sql_cp.h"
#include "sql/files/teskfile.h"

// Messages of the rules: a NOT NULL column empty (70, the column's name); a UNIQUE set repeated (48,
// the constraint's name or its first column); a foreign key naming a row that does not exist, or a
// row that a foreign key names deleted or its key changed (47, the constraint's name or its first
// column); a row of a nested table with a value but no key (73, the key column).
enum { MSG_RULE_NOT_NULL = 70, MSG_RULE_UNIQUE = 48, MSG_RULE_NO_PARENT = 47, MSG_RULE_EMPTY_KEY = 73 };

// Checks the table's item about to be written (f->ItemId and f->NewBody; a null NewBody deletes
// it). before is the item's body as it was (null for a new item): a rule whose columns an UPDATE
// leaves as they were is not checked again. 0, or the message (also in errorc, argerr its argument).
// The rules are read from the catalog on the table's first check and kept with the table.
int CheckDeclaredRules(TTeskFile* f, CPSTR before);

// Frees what the first check kept with the table (closing the other tables' files it opened).
void ReleaseDeclaredRules(TTeskFile* f);

// Foreign keys hold for a statement's result, as SQL checks them when the statement has run: a row
// whose foreign key fails while the statement runs (its parent not written yet, or a row that names
// it not deleted yet) is checked again at the end. RulesStatementBegin starts a statement (deferring
// 0: every check holds at once, as for one positioned row) and forgets what an earlier one left;
// RulesStatementEnd checks what was put off, while the statement's tables are open: 0, or 47 (also
// in errorc, argerr its argument).
void RulesStatementBegin(int deferring);
int RulesStatementEnd(void);
