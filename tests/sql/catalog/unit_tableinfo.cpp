// Table descriptions: the column-type tables in both directions, the column list and the release
// of a description with everything it owns.
#include <cstdlib>
#include <cstring>

#include "sql/catalog/sqlinfo.h"
#include "sql/sql_fixture.h"

namespace {

// Checks the function tables that convert column types: from syntax nodes, from catalog numbers,
// and back from value types to catalog codes. The first two report refusals through the global
// errorc together with ID_UNKNOWN, so their loops clear it before every case. The fixture installs
// a fresh node bank for each test and frees it as a whole, so nodes are not released one by one.
// The last test builds a column list through CurrentTableInfo, hangs everything a description can
// own on it and lets the destructor take it all down.
class TableInfo : public SqlTest {
protected:
    void SetUp() override {
        SqlTest::SetUp();
        FirstSyntaxNodeBank = LastSyntaxNodeBank = new_bank();
    }
    void TearDown() override {
        free_nodes(FirstSyntaxNodeBank);
        FirstSyntaxNodeBank = LastSyntaxNodeBank = nullptr;
        SqlTest::TearDown();
    }
    // Builds a type node with up to two number arguments. A missing argument becomes a null child,
    // which keeps CHAR without a length (1 is assumed) apart from CHAR(0), which is refused.
    node_t* type(int code, const char* a1 = nullptr, const char* a2 = nullptr) {
        return enode2(NK_TYPE, code, a1 ? leaf(LF_NUMBER, a1) : nullptr, a2 ? leaf(LF_NUMBER, a2) : nullptr);
    }
};

// Holds two sets of expectations, since the value type and the catalog item can differ: INTEGER
// has precision 10 in the value type but 0 in the item, and FLOAT is stored as a DECIMAL. A
// message of 0 means the type is accepted.
struct TypeCase {
    int code;
    const char *a1, *a2;
    TValueTypeId id;
    int len_or_prec, scale;        // length for text types, precision and scale for decimals
    int item_code, prec_len, item_scale;
    int message;
};

TEST_F(TableInfo, ColumnTypesFromTypeNodes) {
    // Scale must not exceed precision, so DECIMAL(2,3) is refused. FLOAT has a fixed scale of 4,
    // which makes FLOAT(3) too small and FLOAT(4) the smallest accepted here. Refused types leave
    // the item at its zeros.
    const TypeCase cases[] = {
        {DT_CHAR, nullptr, nullptr, ID_CHAR, 1, 0, DT_CHAR, 1, 0, 0},
        {DT_CHAR, "12", nullptr, ID_CHAR, 12, 0, DT_CHAR, 12, 0, 0},
        {DT_CHAR, "0", nullptr, ID_UNKNOWN, 0, 0, 0, 0, 0, 21},
        {DT_VARCHAR, nullptr, nullptr, ID_VARCHAR, 256, 0, DT_VARCHAR, 256, 0, 0},
        {DT_VARCHAR, "40", nullptr, ID_VARCHAR, 40, 0, DT_VARCHAR, 40, 0, 0},
        {DT_LONGVARBINARY, "9", nullptr, ID_LONGVARBINARY, 9, 0, DT_LONGVARBINARY, 9, 0, 0},
        {DT_DECIMAL, nullptr, nullptr, ID_DECIMAL, 1, 0, DT_DECIMAL, 1, 0, 0},
        {DT_DECIMAL, "10", "2", ID_DECIMAL, 10, 2, DT_DECIMAL, 10, 2, 0},
        {DT_DECIMAL, "2", "3", ID_UNKNOWN, 0, 0, 0, 0, 0, 21},
        {DT_DECIMAL, "0", nullptr, ID_UNKNOWN, 0, 0, 0, 0, 0, 21},
        {DT_DECIMAL, "99999", nullptr, ID_UNKNOWN, 0, 0, 0, 0, 0, 21},
        {DT_FLOAT, nullptr, nullptr, ID_DECIMAL, 14, 4, DT_DECIMAL, 14, 4, 0},
        {DT_FLOAT, "3", nullptr, ID_UNKNOWN, 0, 0, 0, 0, 0, 21},
        {DT_FLOAT, "4", nullptr, ID_DECIMAL, 4, 4, DT_DECIMAL, 4, 4, 0},
        {DT_DOUBLE, nullptr, nullptr, ID_DECIMAL, 14, 4, DT_DECIMAL, 14, 4, 0},
        {DT_REAL, nullptr, nullptr, ID_DECIMAL, 14, 4, DT_DECIMAL, 14, 4, 0},
        {DT_INTEGER, nullptr, nullptr, ID_DECIMAL, 10, 0, DT_INTEGER, 0, 0, 0},
        {DT_SMALLINT, nullptr, nullptr, ID_DECIMAL, 5, 0, DT_SMALLINT, 0, 0, 0},
        {DT_DATE, nullptr, nullptr, ID_DATE, 0, 0, DT_DATE, 0, 0, 0},
        {DT_TIME, nullptr, nullptr, ID_TIME, 0, 0, DT_TIME, 0, 0, 0},
        {DT_TIMESTAMP, nullptr, nullptr, ID_TIMESTAMP, 0, 0, DT_TIMESTAMP, 0, 0, 0},
        {DT_BINARY, "4", nullptr, ID_UNKNOWN, 0, 0, 0, 0, 0, 98},
        {DT_BIGINT, nullptr, nullptr, ID_UNKNOWN, 0, 0, 0, 0, 0, 98},
        {DT_BIT, nullptr, nullptr, ID_UNKNOWN, 0, 0, 0, 0, 0, 98},
        {DT_VARBINARY, "4", nullptr, ID_UNKNOWN, 0, 0, 0, 0, 0, 98},
        {DT_MONEY, nullptr, nullptr, ID_UNKNOWN, 0, 0, 0, 0, 0, 98},
    };
    for (const TypeCase& c : cases) {
        errorc = 0;
        // A leftover argument is planted so that the checks below can tell a type that clears it
        // from one that leaves it alone.
        argerr = STRDUP("stale");
        TAttributeItem item = {};
        TValueType t = GetAttributeType[c.code](type(c.code, c.a1, c.a2), &item);
        SCOPED_TRACE(testing::Message() << "code " << c.code << " " << (c.a1 ? c.a1 : "-"));
        EXPECT_EQ(errorc, c.message);
        EXPECT_EQ(t.TypeId, c.id);
        EXPECT_EQ(t.Nullable, NOTNULL);
        // Only the part of the description that belongs to the type is read. Dates, times and
        // refused types have no length or precision to compare.
        if (c.id == ID_DECIMAL) {
            EXPECT_EQ(t.type_desc.num_type.precision, c.len_or_prec);
            EXPECT_EQ(t.type_desc.num_type.scale, c.scale);
        } else if (c.id != ID_UNKNOWN && c.len_or_prec) {
            EXPECT_EQ(t.type_desc.char_type.length, c.len_or_prec);
            EXPECT_EQ(t.type_desc.char_type.width, c.len_or_prec);
        }
        EXPECT_EQ(item.DataType, c.item_code);
        EXPECT_EQ(item.PrecLen, c.prec_len);
        EXPECT_EQ(item.Scale, c.item_scale);
        // a type not implemented clears the argument text; the others leave it
        if (c.message == 98)
            EXPECT_EQ(argerr, nullptr);
        else
            EXPECT_STREQ(argerr, "stale");
        // After message 98 the pointer is already null, and free accepts that.
        free(argerr);
        argerr = nullptr;
    }
    TAttributeItem money = {};
    // Called directly because the table refuses DT_MONEY with message 98. The function itself
    // gives precision 11 and scale 2 and keeps the money code.
    TValueType m = GetMoneyType(type(DT_MONEY), &money);
    EXPECT_EQ(m.type_desc.num_type.precision, 11);
    EXPECT_EQ(m.type_desc.num_type.scale, 2);
    EXPECT_EQ(money.DataType, DT_MONEY);
}

TEST_F(TableInfo, ColumnTypesFromTheCatalog) {
    // The inputs are a code, a precision and a scale as an entry stores them. INTEGER and SMALLINT
    // are stored with zeros and get their precision of 10 and 5 from the code. FLOAT, DOUBLE and
    // REAL are refused here because the conversion from nodes records them as DECIMAL, so a column
    // declared FLOAT comes back as DECIMAL 14,4.
    const struct {
        int code, p, s;
        TValueTypeId id;
        int a, b;
        int message;
    } cases[] = {
        {DT_CHAR, 7, 0, ID_CHAR, 7, 0, 0},          {DT_VARCHAR, 30, 0, ID_VARCHAR, 30, 0, 0},
        {DT_LONGVARBINARY, 5, 0, ID_LONGVARBINARY, 5, 0, 0},
        {DT_DECIMAL, 9, 3, ID_DECIMAL, 9, 3, 0},    {DT_DECIMAL, 3, 9, ID_UNKNOWN, 0, 0, 21},
        {DT_DECIMAL, 0, 0, ID_UNKNOWN, 0, 0, 21},   {DT_INTEGER, 0, 0, ID_DECIMAL, 10, 0, 0},
        {DT_SMALLINT, 0, 0, ID_DECIMAL, 5, 0, 0},   {DT_DATE, 0, 0, ID_DATE, 0, 0, 0},
        {DT_TIME, 0, 0, ID_TIME, 0, 0, 0},          {DT_TIMESTAMP, 0, 0, ID_TIMESTAMP, 0, 0, 0},
        {DT_FLOAT, 14, 4, ID_UNKNOWN, 0, 0, 21},    {DT_DOUBLE, 0, 0, ID_UNKNOWN, 0, 0, 21},
        {DT_REAL, 0, 0, ID_UNKNOWN, 0, 0, 21},      {DT_BINARY, 0, 0, ID_UNKNOWN, 0, 0, 21},
        {DT_MONEY, 11, 2, ID_UNKNOWN, 0, 0, 21},
    };
    for (auto& c : cases) {
        errorc = 0;
        TValueType t = FillAttributeType[c.code](c.p, c.s);
        SCOPED_TRACE(c.code);
        EXPECT_EQ(errorc, c.message);
        EXPECT_EQ(t.TypeId, c.id);
        if (c.id == ID_DECIMAL) {
            EXPECT_EQ(t.type_desc.num_type.precision, c.a);
            EXPECT_EQ(t.type_desc.num_type.scale, c.b);
        } else if (c.a) {
            EXPECT_EQ(t.type_desc.char_type.length, c.a);
            EXPECT_EQ(t.type_desc.char_type.width, c.a);
        }
    }
}

TEST_F(TableInfo, CatalogueCodesFromSqlTypes) {
    auto dec = [](int p, int s) {
        TValueType t = {};
        t.TypeId = ID_DECIMAL;
        t.type_desc.num_type.precision = (int16_t)p;
        t.type_desc.num_type.scale = (int16_t)s;
        return t;
    };
    auto text = [](TValueTypeId id, int n) {
        TValueType t = {};
        t.TypeId = id;
        t.type_desc.char_type.length = n;
        return t;
    };
    // A decimal without scale turns into SMALLINT at precision 5 and INTEGER at precision 10, with
    // zeros stored for both, while precision 12 stays DECIMAL. Values of unknown or null type are
    // recorded as VARCHAR with their length.
    const struct {
        TValueType t;
        int code, prec, scale;
    } cases[] = {
        {dec(7, 2), DT_DECIMAL, 7, 2},     {dec(5, 0), DT_SMALLINT, 0, 0},   {dec(10, 0), DT_INTEGER, 0, 0},
        {dec(12, 0), DT_DECIMAL, 12, 0},   {text(ID_CHAR, 4), DT_CHAR, 4, 0}, {text(ID_VARCHAR, 9), DT_VARCHAR, 9, 0},
        {text(ID_UNKNOWN, 3), DT_VARCHAR, 3, 0}, {text(ID_NULL, 2), DT_VARCHAR, 2, 0},
        {text(ID_LONGVARBINARY, 6), DT_LONGVARBINARY, 6, 0}, {text(ID_DATE, 0), DT_DATE, 0, 0},
        {text(ID_TIME, 0), DT_TIME, 0, 0}, {text(ID_TIMESTAMP, 0), DT_TIMESTAMP, 0, 0},
    };
    for (auto& c : cases) {
        TAttributeItem item = {};
        // This table is indexed by the value type's id, unlike the two above, which are indexed by
        // the column type code.
        BuildAttributeType[c.t.TypeId](&item, &c.t);
        EXPECT_EQ(item.DataType, c.code);
        EXPECT_EQ(item.PrecLen, c.prec);
        EXPECT_EQ(item.Scale, c.scale);
    }
}

TAttributeItem* column(const char* name) {
    TAttributeItem* a = (TAttributeItem*)calloc(1, sizeof(TAttributeItem));
    a->AttributeName = strdup(name);
    return a;
}

// Makes a set of n columns, with a null name standing for an unnamed constraint. Every string is a
// separate copy because the destructor of the owning description frees them one at a time.
TColumnsSet* set_of(const char* name, int n) {
    TColumnsSet* s = (TColumnsSet*)calloc(1, sizeof(TColumnsSet));
    s->ConstraintName = name ? strdup(name) : nullptr;
    s->number = n;
    s->ColumnsNames = (char**)calloc((size_t)n, sizeof(char*));
    s->ColumnsNumbers = (int*)calloc((size_t)n, sizeof(int));
    for (int i = 0; i < n; i++) s->ColumnsNames[i] = strdup("C");
    return s;
}

TEST_F(TableInfo, ColumnListLookupAndInsertion) {
    CurrentTableInfo = TableInfoConstructor();
    ASSERT_NE(CurrentTableInfo, nullptr);
    TAttributeList* list = CurrentTableInfo->AttributeList;
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->number, 0);
    TAttributeItem* at = nullptr;
    // With an empty list there is no neighbour, so at is still null when the first column is
    // inserted.
    EXPECT_EQ(LocateAttributeInList(&at, "A"), LOC_LIST_EMPTY);
    JustInsert(LOC_LIST_EMPTY, column("A"), at, list);
    // When a name is absent, at is left on the last column, and inserting there appends. The list
    // therefore grows in the order A, B, cC.
    EXPECT_EQ(LocateAttributeInList(&at, "b"), LOC_NAME_ABSENT);
    EXPECT_STREQ(at->AttributeName, "A");
    JustInsert(LOC_NAME_ABSENT, column("B"), at, list);
    EXPECT_EQ(LocateAttributeInList(&at, "Cc"), LOC_NAME_ABSENT);
    EXPECT_STREQ(at->AttributeName, "B");
    JustInsert(LOC_NAME_ABSENT, column("cC"), at, list);
    EXPECT_EQ(list->number, 3);
    // Names are compared without regard to case, so "a" finds A and "CC" finds cC. The stored
    // spelling stays as it was entered.
    EXPECT_EQ(LocateAttributeInList(&at, "a"), LOC_NAME_FOUND);
    EXPECT_EQ(at, list->first);
    EXPECT_EQ(LocateAttributeInList(&at, "CC"), LOC_NAME_FOUND);
    EXPECT_EQ(at, list->last);
    EXPECT_STREQ(list->first->next->AttributeName, "B");

    // the description's constraints and references go with it; an open data level is closed
    TCreateInfo* info = CurrentTableInfo;
    // From here on each kind of member the description owns is filled with heap memory, so a
    // destructor that skips one would show up as a leak.
    info->SQLname = strdup("T");
    info->TeskFile = strdup("T");
    info->Constname = strdup("K");
    info->PrimaryKeys = set_of("PK", 2);
    // The count has to match the array allocated below it, since the array itself has no end
    // marker.
    info->UniquesNumber = 2;
    info->UniquesSets = (TColumnsSet**)calloc(2, sizeof(TColumnsSet*));
    info->UniquesSets[0] = set_of(nullptr, 1);
    info->UniquesSets[1] = set_of("U", 3);
    info->NotNullNumber = 1;
    info->NotNulls = (TColumnsSet**)calloc(1, sizeof(TColumnsSet*));
    info->NotNulls[0] = set_of(nullptr, 1);
    // Nested keys are held as a single reference and not as an array, so no count goes with them.
    info->NestedKeys = (TReference*)calloc(1, sizeof(TReference));
    info->NestedKeys->ReferencingColumnsList = set_of(nullptr, 2);
    info->ReferencesNumber = 1;
    info->References = (TReference**)calloc(1, sizeof(TReference*));
    info->References[0] = (TReference*)calloc(1, sizeof(TReference));
    info->References[0]->BaseTableNameTo = strdup("U");
    info->References[0]->ReferencedColumnsList = set_of(nullptr, 1);
    int handle = -1;
    // The file must exist in the fake before _CP_open can return a handle for it.
    sql_fake::files["BLOBS,data"]["x"] = "y";
    CPSTR level = _CP_mkstr("");
    CPSTR name = _CP_mkstr("BLOBS");
    ASSERT_GE(_CP_open(&handle, level, name), 0);
    _CP_str_free(level);
    _CP_str_free(name);
    list->last->DataHandle = handle;
    // The flag marks the handle as open. The other columns come zeroed from calloc, and their
    // handle of 0 must not be taken for an open file.
    list->last->bDataLevelOpen = 1;
    list->last->DefaultValue = strdup("0");
    EXPECT_EQ(sql_fake::open_handles, 1);
    TableInfoDestructor(info);
    // The global still points at the description just released, so it is cleared before anything
    // can look at it.
    CurrentTableInfo = nullptr;
    EXPECT_EQ(sql_fake::open_handles, 0);
    // Each of the destructors accepts null, so callers can release members that were never filled
    // without testing them first.
    TableInfoDestructor(nullptr);
    ColumnsSetDestructor(nullptr);
    ReferenceDestructor(nullptr);
    AttributeItemDestructor(nullptr);
    AttributeListDestructor(nullptr);
}

}  // namespace
