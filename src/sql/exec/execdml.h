// The executor's nodes that change data: INSERT (a VALUES row or the rows of a SELECT, handed to the
// row writer), UPDATE and DELETE (the current item of their table changed in memory; the read loop
// writes it back when it leaves the item, after the table's constraint subroutine approved it) and
// the catalog change of CREATE, ALTER and DROP TABLE and DROP VIEW; the stored form of a value in a
// column and the constraint call.
//
// Failures: 73 an empty key, 49 a key changed by UPDATE, 109 a value that does not fit its column,
// 70 and 48 a row the constraint subroutine rejected; any failed call of an existing constraint
// subroutine fails the statement (only a table without one is written unchecked).
#pragma once
#include "sql/exec/nodes.h"
#include "sql/support/sql_cp.h"

struct tagTeskFile;
struct tagTeskVar;

enum {
    MSG_KEY_CHANGED = 49, MSG_CONSTRAINT_REJECTED = 70, MSG_CONSTRAINT_DUPLICATE = 48, MSG_EMPTY_KEY = 73,
};
enum { COMPLETE_INSERT = 505, COMPLETE_CREATE_TABLE = 500, COMPLETE_ALTER_TABLE = 502, COMPLETE_DROP_TABLE = 501,
       COMPLETE_DROP_VIEW = 513 };

// Whatever the run-function table's entries return.
typedef decltype(RunNULL_ENTRY_node(nullptr)) TRunResult;

TRunResult Run__INSERT_ST_node(TNodePtr node);
TRunResult Run__UPDATE_node(TNodePtr node);
TRunResult Run__DELETE_node(TNodePtr node);
TRunResult Run__MODIFY_TABLE_node(TNodePtr node);

// The stored text of a value of type tp for column v into *slot (its old text freed); 109 in errorc
// for a value that does not fit the column.
void ConvertToTesk(CPSTR* slot, TType tp, TSingleValue* val, struct tagTeskVar* v);
// Removes the current row's value (level 2) or subvalue (level 3) from every column whose level is
// at least lvl, del values of the item having been deleted before it.
void del_vals(struct tagTeskFile* f, struct tagTeskVar** columns, int del, int lvl);
// The table's declared rules, then its constraint subroutine (sqlinsert.h), on its changed item
// (deletes too, with an empty body).
void CheckConstraints(struct tagTeskFile* f);
