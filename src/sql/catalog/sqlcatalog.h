// Changes of the SQL catalog: the engine never writes the catalog (file TABLES of account SQL) or a
// file's dictionary itself; it describes each change to the catalog program of the image and takes
// its answer. The description is two dynamic arrays:
//   table name  value 1 the SQL name, 2 the account, 3 the database file
//   changes     one attribute per row; value 1 of a row says what it describes:
//     4 table        2 action (1 create, 2 alter, 3 drop table, 4 drop view), 3 modulo (-1 default),
//                    4 subaction (1 the table of SELECT ... INTO)
//     2 nested key   2 operation, 3 columns (subvalues), 4 constraint name, 5 the parent table
//     3 primary key  2 operation, 3 columns, 4 constraint name
//     6 unique       2 operation, 3 columns, 4 constraint name
//     5 not null     2 operation, 3 the column, 4 constraint name
//     7 reference    2 operation, 3 columns, 4 constraint name, 5 the referenced SQL name, account and
//                    file (subvalues), 6 the referenced columns
//     9 dropped constraint  2 operation (3), 3 constraint name
//     1 column       2 action (1 add, 2 change the default, 3 drop, 0 a SELECT ... INTO column),
//                    3 name, 4 retrieve type, 5 attribute number (-1 new), 7 default, 8 nullable,
//                    9 type code, 10 length or precision, 11 scale
//     8 index        2 operation (1 create, 3 drop), 3 index name, 4 columns, 5 1 for UNIQUE
// (an operation is 1 add, 2 change, 3 drop). The answer is a message number (0 or empty: done) and
// its argument. Names and defaults holding a mark byte are refused before anything is passed, since
// they would shift the fields of the description.
// The kinds, actions and operations are named in q4/sqlcat_change.h, which the catalog program
// includes as well.
#pragma once
#include "q4/sqlcat_change.h"
#include "sql/catalog/sqlinfo.h"
#include "sql/files/teskfile.h"

// Completion messages of the index statements; the message of a name or default holding a mark.
enum { MSG_INDEX_CREATED = 510, MSG_INDEX_DROPPED = 511, MSG_MARK_IN_NAME = 26 };
// CREATE INDEX completed with columns the machine keeps no index of (argument: their names).
enum { MSG_INDEX_CATALOGUED = 512 };

// One index statement: the index, its columns in statement order (CREATE INDEX), whether UNIQUE was
// written, and the indexed table (a record holding only its names).
typedef struct tagIndexDescription {
    char* IndexName;
    char** ColumnNames;
    int NumberOfColumns;
    int Unique;
    TTeskFile* TeskFile;
} TIndexDescription;

// Writes one place of a dynamic array (a subvalue of -1 appends one).
void chg_val(CPSTR* array, int attribute, int value, const char* text);
void chg_val_num(CPSTR* array, int attribute, int value, int number);
void chg_sval(CPSTR* array, int attribute, int value, int subvalue, const char* text);

// The description of a table change (sqlcatalog.h) and of an index change, as passed to the catalog
// program: 0 and *table, *args (the caller's), or MSG_MARK_IN_NAME with argerr the name.
int BuildCatalogChange(const TCreateInfo* d, CPSTR* table, CPSTR* args);
int BuildIndexChange(const TIndexDescription* d, int operation, CPSTR* table, CPSTR* args);

// Passes a table change to the catalog program; errorc and argerr hold its answer (18 with the SQL
// name when the program could not be run).
int ModifyCatalogEntry(TCreateInfo* d);
// Pass an index change; returnc becomes 510 or 511 (errorc shows instead when set), or 512 for
// an index catalogued over columns that are not character, which the machine keeps no index of.
int CreateIndex(TIndexDescription* d);
int DropIndex(TIndexDescription* d);

// The index descriptions of CREATE INDEX ([13](name, table, columns), number 1 for UNIQUE) and
// DROP INDEX ([24](name, table) or [24](dotted name)): 0, or 100 without memory.
int CreateIndexStatementKL(node_t* root, TIndexDescription** d);
int DropIndexStatementKL(node_t* root, TIndexDescription** d);
void IndexDescriptionDestructor(TIndexDescription* d);
