// The row writer of INSERT: one row's column values (one text slot per column of the table, in the
// order of its column list) placed into a new item, or into a new value or subvalue of an existing
// item when the table's rows are nested in multivalued attributes, checked and written.
#pragma once
#include "sql/support/sql_cp.h"
#include "sql/files/teskfile.h"

// Messages of the row writer.
enum { MSG_ROW_EXISTS = 48, MSG_NO_PARENT_ROW = 47, MSG_ROW_NOT_WRITTEN = 25 };

// What the writer needs of one column.
typedef struct tagRowColumn {
    const char* name;
    int counter;          // attribute number (0 the item id, below 0 a value number)
    int LevelsNumber;     // the value level the column belongs to
    int PrimaryLevel;     // 1, 2 or 3 for the key of that level, else 0
    int bBlobDataLevelOpen;
    int BlobDataHandle;   // the data level of a long binary column's bytes
} TRowColumn;

// Writes one row: cols and slots have n entries; primary[k] is the index of the level-(k+1) key
// column or -1. 0, or a message: 48 a row with that key exists (or a UNIQUE set of the table would
// repeat a value), 47 the item or value a nested row belongs to does not exist, 25 a level-3 row for
// a missing item, a table level outside 1 to 3 or a failed write.
int insert_row_columns(TTeskFile* f, const TRowColumn* cols, int n, CPSTR* slots, const int primary[3]);

// The table's constraint subroutine ("ACC,FILE,sql_constraints_transact_ACC_NAME") called on its
// changed item (the id, the new body, or an empty one for a delete, and a return code): errorc 70
// (argument: the subroutine) when it rejects the change or its call fails, 48 for its second
// refusal. A table without such a subroutine is marked and not called again. Inserted rows are
// checked by it as changed ones are.
void CallConstraintSubroutine(TTeskFile* f);
