// Typed values: 8-byte cells whose meaning is given by a separate run-time type, and one table of
// functions per operation indexed by that type. SQL column types form a second, smaller system.
#pragma once
#include <cstdint>
#include <cstddef>

typedef enum tagType {
    IT_UNKNOWN = 0,
    IT_ARITH = 1,
    IT_LSTRING = 2,
    IT_RSTRING = 3,
    IT_BINARY = 4,
    IT_DATE = 5,
    IT_INTEGER = 6,
    IT_MULTITYPE = 7,
    IT_NULL = 8,
    IT_TIME = 9,
    IT_TIMESTAMP = 10,
    IT_LONGVARBINARY = 11,
    IT_ANYSTRING = 12,
} TType;

enum { IT_TYPES = 12 };

typedef struct tagMultiType {
    int AsInt;
    double AsDouble;
    unsigned char Flags;  // 1 text valid, 2 AsDouble computed, 4 AsInt computed
    char AsChar[1];       // NUL-terminated text (the block is 24 bytes plus the text length)
} TMultiType;
// The bits of TMultiType's Flags.
enum { MULTI_TEXT = 1, MULTI_NUMBER_READ = 2, MULTI_INT_READ = 4 };

typedef union tagSingleValue {
    int AsInt;
    double AsDouble;
    char* AsCharPtr;
    TMultiType* AsMulti;
} TSingleValue;

static_assert(sizeof(TSingleValue) == 8, "a value is one 8-byte cell");

typedef enum tagValueTypeId {
    ID_UNKNOWN = 0,
    ID_DECIMAL = 1,
    ID_CHAR = 2,
    ID_VARCHAR = 3,
    ID_DATE = 4,
    ID_TIME = 5,
    ID_TIMESTAMP = 6,
    ID_LONGVARBINARY = 7,
    ID_NULL = 8,
} TValueTypeId;

typedef enum tagNullable { NOTNULL = 0, NULLABLE = 1 } TNullable;

typedef struct tagValueType {
    TValueTypeId TypeId;
    TNullable Nullable;
    union {
        struct {
            int16_t precision;
            int16_t scale;
            int16_t MoneyCounter;
        } num_type;
        struct {
            int length;
            int width;
            int16_t justif;
        } char_type;
    } type_desc;
} TValueType;

typedef TSingleValue (*TMakeFunc)(void);
typedef int (*TIsNullFunc)(TSingleValue);
typedef TSingleValue (*TFromTeskFunc)(const char* text, int length, int Nullable, unsigned Scale);
typedef int (*TCompareFunc)(TSingleValue, TSingleValue);
typedef TSingleValue (*TBinaryFunc)(TSingleValue, TSingleValue);
typedef TSingleValue (*TUnaryFunc)(TSingleValue);
typedef void (*TCleanFunc)(TSingleValue);
typedef char* (*TToStringFunc)(TSingleValue);
typedef int (*TValueTypeCompareFunc)(TValueType*, TValueType*);

extern double SqlNull_Value;
extern int SqlNull_Int_Value;

extern TMakeFunc SqlNull[IT_TYPES];
extern TMakeFunc Zero[IT_TYPES];
extern TIsNullFunc IsSqlNull[IT_TYPES];
extern TFromTeskFunc ConvertTESKTo[IT_TYPES];
extern TCompareFunc Compare[IT_TYPES];
extern TBinaryFunc Add[IT_TYPES];
extern TBinaryFunc Subtract[IT_TYPES];
extern TBinaryFunc Multiply[IT_TYPES];
extern TBinaryFunc Divide[IT_TYPES];
extern TUnaryFunc Negate[IT_TYPES];
extern TUnaryFunc Copy[IT_TYPES];
extern TCleanFunc Clean[IT_TYPES];
extern TUnaryFunc Convert[IT_TYPES][IT_TYPES];  // [target][source]
extern TToStringFunc ConvertToString[IT_TYPES];
extern TValueTypeCompareFunc ValueTypeCompare[9];

void Types_Init(void);

// Members used directly by other parts of the engine.
int Compare_RSTRING(TSingleValue a, TSingleValue b);
int Compare_TIMESTAMP(TSingleValue a, TSingleValue b);
TMultiType* NewMultiType(const char* text, int length);

// A number with scale decimals (a scale below 0 counts as 0) as a new text (MALLOC), as the
// executor, the accessors and the report show a decimal column: "%.*f" of its ShownDecimal.
char* FormatDecimal(double value, int scale);
// The same text written into out (room bytes) as snprintf writes it, cut short with its NUL when
// it does not fit: the text's whole length, which is room or more when it was cut. A whole number of units of the
// scale (nearly every stored number) is written without a double's formatting.
int DecimalText(double value, int scale, char* out, size_t room);
// The value as shown at the scale: one that rounds to zero there is zero (no "-0" or "-0.00").
double ShownDecimal(double value, int scale);
