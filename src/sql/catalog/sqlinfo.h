// Table descriptions: one record per table with its columns and constraints, filled from a
// CREATE or ALTER TABLE statement or from the SQL catalog.
#pragma once
#include "sql/parse/sqltree.h"
#include "sql/support/sqltypes.h"

// A column's place in a set of multivalued attributes: DEPENDENT for a column of a table (not itself
// nested) whose attribute holds the values of a nested table's rows.
typedef enum tagControlDependence { ITSELF = 0, CONTROLLING = 1, DEPENDENT = 2 } TControlDependence;
// The catalog's delimiter set (attribute 9) of a column divided into values: the value level.
enum { VALUE_DELIMITERS = 2 };

typedef struct tagAttributeItem {
    struct tagAttributeItem* next;
    char* AttributeName;
    int Default;
    TValueType AttributeType;
    int Described;
    char* DefaultValue;
    int AttributeId;
    int Nullable;
    int PrimaryKeyFlg;  // 1 part of the primary key, 2 part of a UNIQUE set
    int PrimaryLevel;
    int DataType;
    int PrecLen;
    int Scale;
    char* Correlative;
    int DataHandle;
    int bDataLevelOpen;
    int counter;
    int LevelsNumber;
    int RetrieveType;
    int ExplicitlyTyped;
    int CaseSensitive;
    TControlDependence ControlDependence;
    int action;
} TAttributeItem;

typedef struct tagAttributeList {
    TAttributeItem* first;
    TAttributeItem* last;
    TAttributeItem* current;
    int Described;
    int number;
} TAttributeList;

typedef struct tagColumnsSet {
    char* ConstraintName;
    int number;
    char** ColumnsNames;
    int* ColumnsNumbers;
} TColumnsSet;

typedef struct tagReference {
    char* ConstraintName;
    char* BaseTableNameTo;
    char* BaseAccountTo;
    char* BaseTeskFileTo;
    TColumnsSet* ReferencingColumnsList;
    TColumnsSet* ReferencedColumnsList;
} TReference;

typedef struct tagCreateInfo {
    int action;
    int subaction;
    char* SQLname;
    char* TeskFile;
    char* Account;
    char* Macro;
    char* Constname;
    TAttributeList* AttributeList;
    TColumnsSet* PrimaryKeys;
    TColumnsSet** NotNulls;
    TReference* NestedKeys;
    TColumnsSet** UniquesSets;
    TReference** References;
    node_t* CheckNode;
    int ReferencesNumber;
    int UniquesNumber;
    int NotNullNumber;
    int DisOrder;
    int NeedPrimaryKey;
    int Modulo;
} TCreateInfo;

// Catalogue type codes of a column (the sub-kind of a type node of the grammar).
enum {
    DT_BINARY = 0, DT_BIGINT = 1, DT_BIT = 2, DT_CHAR = 3, DT_DATE = 4, DT_DECIMAL = 5, DT_DOUBLE = 6,
    DT_FLOAT = 7, DT_INTEGER = 8, DT_LONGVARBINARY = 9, DT_REAL = 10, DT_SMALLINT = 11, DT_TIMESTAMP = 12,
    DT_TIME = 13, DT_VARBINARY = 14, DT_VARCHAR = 15, DT_MONEY = 16,
};
enum { DT_CODES = 17 };

// What LocateAttributeInList reports and JustInsert takes.
enum { LOC_LIST_EMPTY = 1, LOC_NAME_FOUND = 4, LOC_NAME_ABSENT = 5 };

// The table description that DDL translation fills and searches.
extern TCreateInfo* CurrentTableInfo;

// A zeroed description with an empty column list, or null without memory (message 100).
TCreateInfo* TableInfoConstructor(void);
TAttributeList* AttributeListConstructor(void);
// Each frees its record and everything the record owns; a null record is left alone. A column
// whose data level is open has it closed first.
void TableInfoDestructor(TCreateInfo* info);
void AttributeListDestructor(TAttributeList* list);
void AttributeItemDestructor(TAttributeItem* item);
void ColumnsSetDestructor(TColumnsSet* set);
void ReferenceDestructor(TReference* ref);

// Looks a column up by name (without regard to case) in CurrentTableInfo's list: LOC_LIST_EMPTY,
// LOC_NAME_FOUND (*item the column) or LOC_NAME_ABSENT (*item the last column).
int LocateAttributeInList(TAttributeItem** item, const char* name);
// Puts a new column into a list where LocateAttributeInList placed it: as the only column
// (LOC_LIST_EMPTY) or after the last (LOC_NAME_ABSENT); the count grows.
void JustInsert(int where, TAttributeItem* item, TAttributeItem* located, TAttributeList* list);

// The SQL type of a column defined by a statement, from its type node ([24/code](n or p, s)); also
// sets the item's DataType, PrecLen and Scale. An impossible length, precision or scale sets message
// 21, a type not implemented message 98 (argerr cleared); the type is then zeroed.
typedef TValueType (*TGetAttributeType)(const node_t* type, TAttributeItem* item);
extern const TGetAttributeType GetAttributeType[DT_CODES];
// The SQL type of a catalogued column from its code, precision (or length) and scale; a code not
// implemented, or an impossible decimal, sets message 21 and gives a zeroed type.
typedef TValueType (*TFillAttributeType)(int prec, int scale);
extern const TFillAttributeType FillAttributeType[DT_CODES];
// MONEY: a decimal of precision 11 and scale 2, kept out of both tables (refused as not implemented).
TValueType GetMoneyType(const node_t* type, TAttributeItem* item);
TValueType FillMoneyType(int prec, int scale);
// Sets a column's catalogue code, PrecLen and Scale from an SQL type, by the type's id (ID_UNKNOWN
// to ID_NULL): the columns of the table a SELECT ... INTO makes.
typedef void (*TBuildAttributeType)(TAttributeItem* item, const TValueType* type);
extern const TBuildAttributeType BuildAttributeType[ID_NULL + 1];
