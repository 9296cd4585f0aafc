// Table definitions: CREATE TABLE, ALTER TABLE, DROP TABLE and DROP VIEW translated into a table
// description (sqlinfo.h) that the catalog program carries out (sqlcatalog.h): column types, stored
// defaults and the NOT NULL, UNIQUE, PRIMARY KEY, FOREIGN KEY, REFERENCES and NESTED KEY constraints.
// A message ends translation; the description stays the caller's and is freed with the statement.
#pragma once
#include "sql/catalog/sqlinfo.h"
#include "sql/parse/sqltree.h"

// Messages of table definitions.
enum {
    MSG_SECOND_PRIMARY_KEY = 4, MSG_REFERENCE_LENGTHS = 14, MSG_NO_SUCH_COLUMN = 15,
    MSG_COLUMN_TWICE_IN_CONSTRAINT = 31, MSG_ALTER_KEY = 88, MSG_BAD_DEFAULT = 109,
};
// The size units of CREATE TABLE ... STORAGE (INITIAL n[K|M]) as the grammar marks them.
enum { SIZE_BYTES = 402, SIZE_KILO = 403, SIZE_MEGA = 404 };
// The grammar's numbers of the ALTER TABLE actions.
enum { ALTER_ADD_COLUMN = 263, ALTER_COLUMN = 265, ALTER_DROP_COLUMN = 307, ALTER_ADD_CONSTRAINT = 553,
       ALTER_DROP_CONSTRAINT = 597 };

// The translators: the statement's root ([16], [4], [25] or [26]) into d (made empty by the caller
// with TableInfoConstructor); 0 or errorc. DROP takes ACTION_DROP_TABLE or ACTION_DROP_VIEW
// (q4/sqlcat_change.h) as action.
int CreateTableStatementKL(node_t* root, TCreateInfo* d);
int AlterTableStatementKL(node_t* root, TCreateInfo* d);
int DropTableOrViewStatementKL(node_t* root, TCreateInfo* d, int action);

// A column from a definition; inserted into CurrentTableInfo (message 13 for a name it holds).
TAttributeItem* MakeAttributeItem(const char* name, const node_t* type, const node_t* def);
int AttributeInsert(const char* name, const node_t* type, const node_t* def, TAttributeItem** item);
// A column of a SELECT ... INTO table from its SQL type.
TAttributeItem* BuildAttributeItem(int retrieve, const char* name, int levels, int counter, int nullable,
                                   const TValueType* type, const char* oconv, const char* def);
// Checks and stores a default in the column's stored form (day numbers, seconds, "day*seconds").
void GetDefaultValue(TAttributeItem* item, const node_t* def);

int GetColumnsList(TColumnsSet* set, const node_t* list, int mask);
int SetNotNullConstraint(const char* column, const char* name);
int SetUniqueConstraint(const node_t* columns, const char* name, int alter);
int SetPrimaryKeyConstraint(const node_t* columns, const char* name);
int SetReferencesConstraint(const node_t* columns, const node_t* table, const node_t* referenced, const char* name,
                            int alter, TReference** out);
