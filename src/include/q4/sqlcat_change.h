// sqlcat_change: the change rows of the SQL catalog, as the engine builds them (sql/catalog/
// sqlcatalog.cpp) and the image's catalog program carries them out (image/routines/sqlcat.cpp). A change
// is the table's names and one row per attribute; value 1 of a row is its kind, value 2 what it does
// to it: the action of a table or column row, the operation of a constraint or index row. The
// layout of each kind's values is listed in sql/catalog/sqlcatalog.h. The numbers are those stored
// in the rows: both sides name them here and nowhere else.
#pragma once

// Value 1 of a row: what the row describes.
enum sqlcat_kind {
    ROW_COLUMN = 1,
    ROW_NESTED_KEY = 2,
    ROW_PRIMARY_KEY = 3,
    ROW_TABLE = 4,  // the first row of a table change: its action, modulo and subaction
    ROW_NOT_NULL = 5,
    ROW_UNIQUE = 6,
    ROW_REFERENCE = 7,
    ROW_INDEX = 8,  // the only row of an index change (CREATE or DROP INDEX)
    ROW_DROP_CONSTRAINT = 9,
};

// Value 2 of a constraint or index row.
enum sqlcat_op { OP_ADD = 1, OP_CHANGE = 2, OP_DROP = 3 };

// Value 2 of the table row.
enum sqlcat_action { ACTION_CREATE = 1, ACTION_ALTER = 2, ACTION_DROP_TABLE = 3, ACTION_DROP_VIEW = 4 };

// Value 4 of the table row: the table SELECT ... INTO makes, or any other.
enum sqlcat_subaction { SUBACTION_NONE = 0, SUBACTION_INTO = 1 };

// Value 2 of a column row.
enum sqlcat_column_action { COLUMN_INTO = 0, COLUMN_ADD = 1, COLUMN_DEFAULT = 2, COLUMN_DROP = 3 };
