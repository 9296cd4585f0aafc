// The engine's undo of its own item changes. The database's transaction boundary does not take
// back what a statement wrote, so the engine keeps the text of every item before it changes it
// (the row writer, the write-back of UPDATE and DELETE, SELECT ... INTO) until the commit; a
// rollback puts the items back as they were, latest change first. Catalog changes (table
// definitions) are not kept: they are not part of a transaction.
#pragma once
#include "sql/support/sql_cp.h"

// Keeps the item's text before a write or delete of it (or that it did not exist).
void TF_JournalBefore(int handle, CPSTR id);
// Keeps a copy of before as the item's text before a write or delete: a text read under the item's
// lock, which is therefore the item's text now, so the item is not read again.
void TF_JournalKeep(int handle, CPSTR id, CPSTR before);
// Records that the item was not there (read so under its lock): undone, it is deleted.
void TF_JournalAbsent(int handle, CPSTR id);
// Puts back every kept item (latest first) and forgets them; the number of items that could not
// be put back.
int TF_JournalUndo(void);
// Forgets the kept items (the changes stand).
void TF_JournalClear(void);
