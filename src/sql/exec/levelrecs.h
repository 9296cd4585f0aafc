// The records of a query level that the executable nodes read as well as the optimizer and
// translation: a bound column (TTeskVar), a sort key (TOrderByRecord) and an empty group's default
// (TDefaultCollectFlag). They lie with the node model, below the optimizer that reads and marks them
// and the translator that fills them, so the executor's steps need no header of the layers above.
#pragma once

#include <cstdint>

#include "sql/exec/nodes.h"
#include "sql/files/teskfile.h"

// A bound column as far as it is in the tree: what the optimizer reads and marks.
typedef struct tagTeskVar {
    char* name;               // owned
    int indx;                 // position in the level's columns (the index its VARIABLE node carries)
    TTeskFile* fileptr;       // the table
    long TeskScale;           // divisor of stored numbers
    int LevelsNumber;         // 1 attribute, 2 value, 3 subvalue
    int PrimaryLevel;         // 1 for a level-1 key column
    int counter;              // attribute number
    TNodePtr var_node;        // the column's VARIABLE node
    CPSTR* Correlation;       // the correlative, null when empty
    int16_t NumberOfChildren;
    int16_t* ConnectionNode;  // the connections that name the column
    int16_t State;            // bit 0: in a list; also the search's in-progress mark
    int16_t ListNumber, ConnectionId, Place;
    // What binding adds (a column bound by the translator; zero in a level built by hand).
    char* file;               // alias of the table that defines the column (owned)
    int sindx;                // place among the grouping columns, -1 until placed
    int rt_type;              // run-time type of the column's values
    int op_type;              // 2 a hidden extraction column
    int fn_type;              // use bits: 1 named in WHERE, 2 a grouping column, 4 in SELECT or HAVING
    int ResultIndex;          // 1-based result column when the select list names it, else -1
    int RetrieveType;         // 0 the item id or whole item, 1 a controlling attribute, 2 an attribute
    int Indexed;              // 1 when the table has an index on the column
    CPSTR Oconv;              // output conversion (owned)
    CPSTR CorrelationText;    // what Correlation points to (owned)
    CPSTR FCorrelation;       // its F-correlative form, which the extraction step applies (owned)
    int MultiValued;          // 1: a level-1 column whose attribute holds a nested table's rows
    struct tagTeskVar* Shows; // a hidden column showing every value of this column, or null
} TTeskVar;

typedef struct tagOrderByRecord {
    int Index;  // 0-based result column
    int Dir;    // SD_DESC or SD_ASC
} TOrderByRecord;
enum { SD_DESC = 0, SD_ASC = 1 };

typedef struct tagDefaultCollectFlag {
    int Flag;  // NULL_FLAG or ZERO_FLAG: an empty group's aggregate is null or zero
} TDefaultCollectFlag;
enum { NULL_FLAG = 0, ZERO_FLAG = 1 };
