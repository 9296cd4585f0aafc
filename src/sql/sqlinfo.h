// Table descriptions: one record per table with its columns and constraints, filled from a
// CREATE or ALTER TABLE statement or from the SQL catalog.
#pragma once
#include "sql/sqltree.h"
#include "sql/sqltypes.h"

typedef enum tagControlDependence { ITSELF = 0, CONTROLLING = 1, DEPENDENT = 2 } TControlDependence;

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
    // The rules code stores this as the column's attribute number in an item, with 0 meaning the
    // item id. gather_not_nulls makes a NOT NULL rule only for a column whose counter is above 0
    // and whose Nullable is zero.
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
    // May be null for an unnamed constraint; mine_of then labels the rule with ColumnsNames[0].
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
    // The two lists pair by position: column k here refers to column k of ReferencedColumnsList.
    // theirs_of fails when the second list is shorter, so a key of two columns needs two
    // referenced names.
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
    // Holds UniquesNumber sets, as References holds ReferencesNumber keys; the counts are the loop
    // bounds when rules are gathered.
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
