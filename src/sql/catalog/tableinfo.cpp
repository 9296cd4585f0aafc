// Table descriptions: making, searching, extending and freeing the records of one table's columns
// and constraints, and the tables that turn catalogue type codes into SQL column types and back.
// A description owns its names, columns, constraint sets and references; the CHECK node belongs to
// the parse tree. A refused column type leaves its message in errorc and a zeroed type.
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "sql/catalog/sqlinfo.h"
#include "sql/support/sqlsup.h"

// The description that LocateAttributeInList searches. Null is allowed and counts as an empty
// column list.
TCreateInfo* CurrentTableInfo = nullptr;

// ---- records ----

TAttributeList* AttributeListConstructor(void) { return (TAttributeList*)CALLOC(1, sizeof(TAttributeList)); }

// Gives a description that already has an empty column list, or null when either allocation fails.
// The zeroed record has null pointers and zero counts, so TableInfoDestructor can release a
// description that was filled only in part.
TCreateInfo* TableInfoConstructor(void) {
    TCreateInfo* info = (TCreateInfo*)CALLOC(1, sizeof(TCreateInfo));
    if (!info) return nullptr;
    info->AttributeList = AttributeListConstructor();
    if (!info->AttributeList) {
        free(info);
        return nullptr;
    }
    return info;
}

// Frees the column but does not follow its next link, so whoever walks a list must read the link
// first. The texts may be null, since free accepts that.
void AttributeItemDestructor(TAttributeItem* item) {
    if (!item) return;
    // A long binary column's data level is opened by the catalog reader and closed with the column.
    if (item->bDataLevelOpen) _CP_close(item->DataHandle);
    free(item->AttributeName);
    free(item->DefaultValue);
    free(item->Correlative);
    free(item);
}

void AttributeListDestructor(TAttributeList* list) {
    if (!list) return;
    TAttributeItem* item = list->first;
    while (item) {
        // The link has to be taken before the column is freed, because it lives inside the record.
        TAttributeItem* next = item->next;
        AttributeItemDestructor(item);
        item = next;
    }
    free(list);
}

// The name array must hold as many entries as number says, and single entries may be null. A set
// with a count but no array is accepted, which covers a set whose array could not be allocated.
void ColumnsSetDestructor(TColumnsSet* set) {
    if (!set) return;
    free(set->ConstraintName);
    if (set->ColumnsNames)
        for (int i = 0; i < set->number; i++) free(set->ColumnsNames[i]);
    free(set->ColumnsNames);
    free(set->ColumnsNumbers);
    free(set);
}

// Releases a foreign key with both column sets it owns. Either set may be null, as
// ColumnsSetDestructor returns at once for it.
void ReferenceDestructor(TReference* ref) {
    if (!ref) return;
    free(ref->ConstraintName);
    free(ref->BaseTableNameTo);
    free(ref->BaseAccountTo);
    free(ref->BaseTeskFileTo);
    ColumnsSetDestructor(ref->ReferencingColumnsList);
    ColumnsSetDestructor(ref->ReferencedColumnsList);
    free(ref);
}

// Frees the sets and then the array that held them, so n must not exceed the number of entries
// allocated.
static void free_sets(TColumnsSet** sets, int n) {
    if (!sets) return;
    for (int i = 0; i < n; i++) ColumnsSetDestructor(sets[i]);
    free(sets);
}

// Takes a null or partly filled description. The counts for NOT NULL sets, UNIQUE sets and
// references are trusted as array lengths, so code that adds an entry must keep count and array in
// step.
void TableInfoDestructor(TCreateInfo* info) {
    if (!info) return;
    AttributeListDestructor(info->AttributeList);
    ColumnsSetDestructor(info->PrimaryKeys);
    free_sets(info->NotNulls, info->NotNullNumber);
    free_sets(info->UniquesSets, info->UniquesNumber);
    ReferenceDestructor(info->NestedKeys);
    if (info->References)
        for (int i = 0; i < info->ReferencesNumber; i++) ReferenceDestructor(info->References[i]);
    free(info->References);
    free(info->SQLname);
    free(info->TeskFile);
    free(info->Account);
    free(info->Macro);
    free(info->Constname);
    free(info);
}

// Finds a column by name in CurrentTableInfo and prepares an insertion with the same call. When
// the name is absent, *item receives the last column, which JustInsert needs as the place to
// append. For LOC_LIST_EMPTY *item is not written, so the caller must not read it unless it was
// set beforehand.
int LocateAttributeInList(TAttributeItem** item, const char* name) {
    TAttributeList* list = CurrentTableInfo ? CurrentTableInfo->AttributeList : nullptr;
    if (!list || !list->first) return LOC_LIST_EMPTY;
    TAttributeItem* last = list->first;
    for (TAttributeItem* a = list->first; a; a = a->next) {
        if (cistrcmp(a->AttributeName, name) == 0) {
            *item = a;
            return LOC_NAME_FOUND;
        }
        // Trails the walk, so that after the loop it is the tail of the list.
        last = a;
    }
    *item = last;
    return LOC_NAME_ABSENT;
}

// Links a new column using the outcome of LocateAttributeInList. With columns A and B and a new C,
// the search returns LOC_NAME_ABSENT and B; B is then linked to C, C becomes last and number goes
// from 2 to 3. For a name already found nothing is linked or counted, and the item stays with the
// caller.
void JustInsert(int where, TAttributeItem* item, TAttributeItem* located, TAttributeList* list) {
    item->next = nullptr;
    if (where == LOC_LIST_EMPTY) {
        list->first = list->last = item;
    } else if (where == LOC_NAME_ABSENT && located) {
        located->next = item;
        list->last = item;
    } else {
        return;
    }
    list->number++;
}

// ---- column types from a type node ----

static const TValueType NullType = {};

// A type node's argument (an unsigned integer leaf): its value, or absent when there is none. Values
// beyond an int are kept at INT_MAX, which every check below refuses or bounds.
static long type_arg(const node_t* arg, long absent) {
    if (!arg || !arg->id) return absent;
    char* end = nullptr;
    long v = strtol(arg->id, &end, 10);
    // The result is the same whether long has 32 or 64 bits: 3000000000 becomes 2147483647,
    // because strtol itself stops at LONG_MAX.
    return v > INT_MAX ? INT_MAX : v;
}

// Reports a refusal through errorc. For messages other than MSG_BAD_COLUMN_TYPE the argument is
// dropped, so that no stale text accompanies them; for that one argerr keeps what it held.
static TValueType refused(int message) {
    if (message != MSG_BAD_COLUMN_TYPE) {
        free(argerr);
        argerr = nullptr;
    }
    errorc = message;
    return NullType;
}

static TValueType text_type(TValueTypeId id, long n) {
    TValueType t = NullType;
    t.TypeId = id;
    t.type_desc.char_type.length = t.type_desc.char_type.width = (int)n;
    t.type_desc.char_type.justif = 0;
    return t;
}

// The casts lose nothing as long as callers bound the values first, by bad_decimal or an equal
// check, or pass small constants.
static TValueType decimal_type(long p, long s) {
    TValueType t = NullType;
    t.TypeId = ID_DECIMAL;
    t.type_desc.num_type.precision = (int16_t)p;
    t.type_desc.num_type.scale = (int16_t)s;
    return t;
}

static TValueType plain_type(TValueTypeId id) {
    TValueType t = NullType;
    t.TypeId = id;
    return t;
}

// A precision or scale the type record cannot hold is as impossible as one below the scale.
static int bad_decimal(long p, long s) { return p < s || p <= 0 || s < 0 || p > INT16_MAX || s > INT16_MAX; }

// Records the catalogue side of a type in the column, while the function that calls it returns the
// SQL side. The type readers call it after their checks, so a refused type leaves the column's
// code, length and scale untouched.
static void set_code(TAttributeItem* item, int code, long prec, long scale) {
    item->DataType = code;
    item->PrecLen = (int)prec;
    item->Scale = (int)scale;
}

static TValueType NotImplementedType(const node_t*, TAttributeItem*) { return refused(MSG_NOT_IMPLEMENTED); }

// CHAR without a length means CHAR(1), while an explicit CHAR(0) is refused.
static TValueType GetCharType(const node_t* type, TAttributeItem* item) {
    long n = type_arg(type->a1, 1);
    if (n == 0) return refused(MSG_BAD_COLUMN_TYPE);
    set_code(item, DT_CHAR, n, 0);
    return text_type(ID_CHAR, n);
}

static TValueType GetVarCharType(const node_t* type, TAttributeItem* item) {
    long n = type_arg(type->a1, 256);
    set_code(item, DT_VARCHAR, n, 0);
    return text_type(ID_VARCHAR, n);
}

static TValueType GetLongVarBinaryType(const node_t* type, TAttributeItem* item) {
    long n = type_arg(type->a1, 1);
    set_code(item, DT_LONGVARBINARY, n, 0);
    return text_type(ID_LONGVARBINARY, n);
}

// DECIMAL(7) becomes precision 7, scale 0. DECIMAL(5, 7) is refused, since its scale exceeds its
// precision.
static TValueType GetDecimalType(const node_t* type, TAttributeItem* item) {
    long p = type_arg(type->a1, 1), s = type_arg(type->a2, 0);
    if (bad_decimal(p, s)) return refused(MSG_BAD_COLUMN_TYPE);
    set_code(item, DT_DECIMAL, p, s);
    return decimal_type(p, s);
}

// FLOAT, DOUBLE PRECISION and REAL are kept as decimals of four places.
static TValueType GetFloatType(const node_t* type, TAttributeItem* item) {
    long p = type_arg(type->a1, 14);
    // The scale is fixed at 4, so 4 is the smallest precision that can hold it; FLOAT(3) is
    // refused and FLOAT(4) becomes DECIMAL(4, 4).
    if (p <= 3 || p > INT16_MAX) return refused(MSG_BAD_COLUMN_TYPE);
    set_code(item, DT_DECIMAL, p, 4);
    return decimal_type(p, 4);
}

// Stores zero length and scale because the code alone fixes the size. FillIntegerType restores
// precision 10 from the code, and BuildDecimalType recognises that precision on the way back.
static TValueType GetIntegerType(const node_t*, TAttributeItem* item) {
    set_code(item, DT_INTEGER, 0, 0);
    return decimal_type(10, 0);
}

static TValueType GetSmallIntType(const node_t*, TAttributeItem* item) {
    set_code(item, DT_SMALLINT, 0, 0);
    return decimal_type(5, 0);
}

static TValueType GetDateType(const node_t*, TAttributeItem* item) {
    set_code(item, DT_DATE, 0, 0);
    return plain_type(ID_DATE);
}

static TValueType GetTimeType(const node_t*, TAttributeItem* item) {
    set_code(item, DT_TIME, 0, 0);
    return plain_type(ID_TIME);
}

static TValueType GetTimeStampType(const node_t*, TAttributeItem* item) {
    set_code(item, DT_TIMESTAMP, 0, 0);
    return plain_type(ID_TIMESTAMP);
}

// Has no slot in GetAttributeType, so it must be called directly. Its SQL type is an ordinary
// decimal, so BuildDecimalType would turn it into DECIMAL(11, 2) and not back into DT_MONEY.
TValueType GetMoneyType(const node_t*, TAttributeItem* item) {
    set_code(item, DT_MONEY, 11, 2);
    return decimal_type(11, 2);
}

// Indexed by type code, so the order of entries must follow the DT_ codes and match
// FillAttributeType below.
const TGetAttributeType GetAttributeType[DT_CODES] = {
    NotImplementedType, NotImplementedType, NotImplementedType, GetCharType,        GetDateType,
    GetDecimalType,     GetFloatType,       GetFloatType,       GetIntegerType,     GetLongVarBinaryType,
    GetFloatType,       GetSmallIntType,    GetTimeStampType,   GetTimeType,        NotImplementedType,
    GetVarCharType,     NotImplementedType,
};

// ---- column types from the catalog ----

static TValueType FillNotImplementedType(int, int) { return refused(MSG_BAD_COLUMN_TYPE); }
static TValueType FillCharType(int n, int) { return text_type(ID_CHAR, n); }
static TValueType FillVarCharType(int n, int) { return text_type(ID_VARCHAR, n); }
static TValueType FillLongVarBinaryType(int n, int) { return text_type(ID_LONGVARBINARY, n); }
// Repeats the check made at declaration, because these values come from the catalog and would
// otherwise be cut to 16 bits by decimal_type.
static TValueType FillDecimalType(int p, int s) {
    if (bad_decimal(p, s)) return refused(MSG_BAD_COLUMN_TYPE);
    return decimal_type(p, s);
}
static TValueType FillIntegerType(int, int) { return decimal_type(10, 0); }
static TValueType FillSmallIntType(int, int) { return decimal_type(5, 0); }
static TValueType FillDateType(int, int) { return plain_type(ID_DATE); }
static TValueType FillTimeType(int, int) { return plain_type(ID_TIME); }
static TValueType FillTimeStampType(int, int) { return plain_type(ID_TIMESTAMP); }
TValueType FillMoneyType(int, int) { return decimal_type(11, 2); }

// Slots that hold GetFloatType in the table above refuse here: a FLOAT column is stored with the
// code DT_DECIMAL, so it is read back through FillDecimalType.
const TFillAttributeType FillAttributeType[DT_CODES] = {
    FillNotImplementedType, FillNotImplementedType, FillNotImplementedType, FillCharType,
    FillDateType,           FillDecimalType,        FillNotImplementedType, FillNotImplementedType,
    FillIntegerType,        FillLongVarBinaryType,  FillNotImplementedType, FillSmallIntType,
    FillTimeStampType,      FillTimeType,           FillNotImplementedType, FillVarCharType,
    FillNotImplementedType,
};

// ---- catalogue codes from SQL types ----

static void BuildVarcharType(TAttributeItem* item, const TValueType* t) {
    set_code(item, DT_VARCHAR, t->type_desc.char_type.length, 0);
}
static void BuildCharType(TAttributeItem* item, const TValueType* t) {
    set_code(item, DT_CHAR, t->type_desc.char_type.length, 0);
}
static void BuildLongVarBinaryType(TAttributeItem* item, const TValueType* t) {
    set_code(item, DT_LONGVARBINARY, t->type_desc.char_type.length, 0);
}
// Whole numbers of the two usual sizes keep their own codes; every other decimal is DECIMAL(p, s).
static void BuildDecimalType(TAttributeItem* item, const TValueType* t) {
    // Precision 10 with scale 0 gives DT_INTEGER, while precision 10 with scale 2 stays
    // DECIMAL(10, 2). A column declared DECIMAL(5, 0) therefore comes out of this conversion as
    // SMALLINT.
    int p = t->type_desc.num_type.precision, s = t->type_desc.num_type.scale;
    if (s == 0 && p == 5)
        set_code(item, DT_SMALLINT, 0, 0);
    else if (s == 0 && p == 10)
        set_code(item, DT_INTEGER, 0, 0);
    else
        set_code(item, DT_DECIMAL, p, s);
}
static void BuildDateType(TAttributeItem* item, const TValueType*) { set_code(item, DT_DATE, 0, 0); }
static void BuildTimeType(TAttributeItem* item, const TValueType*) { set_code(item, DT_TIME, 0, 0); }
static void BuildTimeStampType(TAttributeItem* item, const TValueType*) { set_code(item, DT_TIMESTAMP, 0, 0); }

// Indexed by SQL type id, unlike the two tables above, and its order must follow TValueTypeId. The
// last entry gives a column of type ID_NULL a VARCHAR code.
const TBuildAttributeType BuildAttributeType[ID_NULL + 1] = {
    BuildVarcharType, BuildDecimalType,   BuildCharType,          BuildVarcharType, BuildDateType,
    BuildTimeType,    BuildTimeStampType, BuildLongVarBinaryType, BuildVarcharType,
};
