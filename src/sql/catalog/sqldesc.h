// Table descriptions from the SQL catalog and the dictionaries: every table a statement names becomes
// a TTeskFile of the level being translated, described by its catalog entry when the catalog knows it
// (else by its dictionary alone, at binding) and with its file open.
//
// The catalog entry (an item of file TABLES of account SQL) holds, by attribute: 1 the SQL name, 2 the
// account, 3 the file, 4 the table type (2 synonym, 3 view), 5 the column-list text (for a synonym:
// the SQL name of the table it stands for), then one value per column: 6 names, 7 retrieve types (3:
// another name for the column named in its default-value entry), 8 attribute numbers, 9 delimiter
// sets, 10 defaults, 11 nullability, 12 type codes (sqlinfo.h DT_*), 13 precisions, 14 scales, 15
// Tesk scales, 16 output conversions, 17 correlatives (subvalue marks for value marks); 21 constraint
// types (0 primary key, 2 unique, 3 nested key, 5 not null, 7 foreign key) with 22 their column sets
// (names separated by subvalue marks or commas) and 27 their names; for a foreign key, 28 the catalog
// id of the table it refers to and 29 that table's columns it matches; 25 non-zero when the primary
// key of 21 is not applied; 39 the base path
// (",FILE,ITEM": the file whose dictionary describes the table and the item naming its data); 40 the
// data-level names of long binary columns.
#pragma once
#include "sql/catalog/sqlinfo.h"
#include "sql/files/teskfile.h"

enum {
    CAT_SQLNAME = 1, CAT_ACCOUNT = 2, CAT_FILE = 3, CAT_TYPE = 4, CAT_MACRO = 5, CAT_COLUMNS = 6,
    CAT_RETRIEVE = 7, CAT_ORDINALS = 8, CAT_DELIMITERS = 9, CAT_DEFAULTS = 10, CAT_NULLABLE = 11,
    CAT_DATATYPES = 12, CAT_PRECISIONS = 13, CAT_SCALES = 14, CAT_TESKSCALES = 15, CAT_OCONVS = 16,
    CAT_CORRELATIVES = 17, CAT_CONSTRAINT_TYPES = 21, CAT_CONSTRAINT_SETS = 22, CAT_NO_PRIMARY = 25,
    CAT_INDEX_SETS = 24, CAT_CONSTRAINT_NAMES = 27, CAT_REFERRED_TABLES = 28, CAT_REFERRED_SETS = 29,
    CAT_BASE_PATH = 39, CAT_BLOB_LEVELS = 40,
};
// Catalog table types and constraint types.
enum { TABLE_SYNONYM = 2, TABLE_VIEW = 3 };
enum { CONSTRAINT_PRIMARY = 0, CONSTRAINT_UNIQUE = 2, CONSTRAINT_NESTED = 3, CONSTRAINT_FOREIGN = 7 };
// Retrieve types: the item id, an attribute, another name of a column.
enum { RETRIEVE_ID = 0, RETRIEVE_KEY = 1, RETRIEVE_ATTRIBUTE = 2, RETRIEVE_SYNONYM = 3 };
// The most synonyms (tables or columns) followed from one name before the entry counts as damaged.
enum { SYNONYM_DEPTH_MAX = 16 };
// Longest constraint subroutine name.
enum { CONSTRAINT_NAME_MAX = 400 };
// Messages of the description reader.
enum { MSG_UNKNOWN_COLUMN = 1, MSG_VIEW_NOT_UPDATABLE = 93 };

// The catalog's column vectors of one table: each the entry's attribute with value marks turned into
// attribute marks (a column's entry is the attribute at its position) and a zero byte after it.
typedef struct tagCPInfo {
    CPSTR ColumnNames, RetrieveTypes, OrdinalsSets, DelimitersSets, Nullable, DefaultValues, DataTypes,
        Precisions, Scales, TeskScales, Correlatives, Oconvs, DataLevelNamesforBlobs, TableType;
    CPSTR IndexSets;  // attribute 24: the column sets of the table's own indexes (names between subvalue marks)
    int Holders;      // the table records and the session's kept description that point at it (never changed
                      // once made: they share it, and the last to let go frees it)
} TCPInfo;

// The tables of the level being translated, in FROM order; the translator points it at its level's.
typedef struct tagFileTable {
    TTeskFile* first;
    TTeskFile* last;
    int number;
} FTABLE;
extern FTABLE* current_ftbl;

// Describes and opens every table of a FROM list (or one table node): 0 or errorc.
int file_check(node_t* list, int Mode);
// One table of a FROM list into *f; the rest of the list.
node_t* kl_file_node(node_t* list, int Mode, TTeskFile** f, CPSTR* item, CPSTR* id);
// Makes table SQLname (account, file and alias each may be null) into *f: looked up in the catalog
// (an *id that is not empty is taken as its entry's id), described, and in a Mode other than 0
// opened and appended to current_ftbl. On failure *f is null and errorc holds the message (3 for a
// table that cannot be opened or whose entry names another account or file).
void new_file(int Mode, const char* alias, const char* name, const char* account, const char* SQLname,
              TTeskFile** f, CPSTR* item, CPSTR* id);
// Frees a table: gives its file back, frees its names, strings and description.
void FileDescriptionDestructor(TTeskFile* f);
// Frees what a table record holds (names, strings, catalog description, its constraint
// subroutine and select list) but neither the record nor its file; the record is left empty.
void FileDescriptionRelease(TTeskFile* f);
// Describes a table record whose SQLname (and account and file, when written) are set from its
// catalog entry, when the catalog is open and knows the table: Cataloged, the catalog's account
// and file, CPInfo and FileInfo. 0 when described or not catalogued, else the message (3 for an
// entry of another account or file, 18 for a damaged one). Nothing is opened. *base_path (when
// given) receives the entry's base path (attribute 39, empty for an ordinary table), or null.
int CatalogDescribe(TTeskFile* f, int Mode, char** base_path);
// The file a base path "ACCOUNT,FILE,LEVEL" names: *account (null for an empty field: the session's
// own) and *file, new strings; 0, or message 3 when it names no file or a data level other than the
// file's own (LEVEL empty or the file's name).
int BasePathFile(const char* path, char** account, char** file);

// Frees what CatalogDescribe made (CPInfo and FileInfo) and nothing else of the record.
void CatalogDescriptionRelease(TTeskFile* f);

// Fills a zeroed description from a catalog entry: 0 or a message (18 for a damaged entry).
int MakeFileInfo(TCreateInfo* info, CPSTR item, TTeskFile* f, int Mode);
// The entry a synonym's entry stands for (followed through further synonyms): 1 and *target, or 0.
int GetSynonym(CPSTR* target, CPSTR item);
// A column set's names from its text (names separated by subvalue marks, commas or attribute
// marks); the text is left as it is.
void FillColumnsSet(CPSTR* set, TColumnsSet* columns);
int CheckPrimaryKeyListIntegrity(TCreateInfo* info, TTeskFile* f);
int get_column_level(const char* column, const TTeskFile* f);
int get_primary_level(const char* column, const TTeskFile* f, int level);
// The description of one catalogued column (placed in the table's description once): 0, or message
// 1 (argerr the name) or 18.
int FillAttributeFromItem(TAttributeItem** item, const char* column, TTeskFile* f);
void insert_file(TTeskFile* f);
// The number of items a table is taken to hold when the database tells none.
enum { TABLE_COUNT_UNKNOWN = 1000 };
// What is read of a table once its file is open: the file whose dictionary describes it
// (dictlevel_filename: field 2 of the base path, else the table's file; the constraint subroutine's
// name holds it), that dictionary's item naming its data (field 3, else the file's name) in dPtr,
// and its number of items as the database's size exit "u65" tells it after a read of that item from
// the data level (TABLE_COUNT_UNKNOWN when it tells none). Plain reads, no message. A table no level
// plans (the target of INSERT: sized 0) is not asked its size, which costs a walk of a group of its
// file; its count stays TABLE_COUNT_UNKNOWN. 1 when the dictionary held the item read into dPtr.
int TableOpened(TTeskFile* f, const char* base_path, int sized);
// 93 when a table of current_ftbl is a view, else 0.
int CheckForViews(void);
// 1 when one of the catalogued table's own indexes names the column (without regard to case): the
// tables of one file (a parent and the tables nested in it) share the file's machine indexes, and
// each reads through only those its own indexes ask for. 0 otherwise, or for a table not catalogued.
int TableIndexesColumn(const TTeskFile* f, const char* column);
// Sets the table's constraint subroutine name ("ACC,FILE,sql_constraints_transact_ACC_NAME": no blank, which no
// cataloged program's name holds): 0, or
// 18 with argerr the SQL name when the name holds a comma or a blank or the whole is too long.
int ConstructConstraintSubCall(TTeskFile* f);

// Opens the SQL catalog (file TABLES of account SQL) into CatalogTeskFile and sets CatalogFlag: 1,
// or 0 when the machine has no catalog (tables are then described by their dictionaries alone).
// CatalogClose gives it back.
int CatalogOpen(void);
void CatalogClose(void);
