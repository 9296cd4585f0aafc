// Table descriptions read from catalog entries, and the catalog changes the engine hands to the
// catalog program: columns, types and constraints read back, synonyms of tables and columns, damaged
// entries refused, the rows of a change in their order, marks refused, and the program's answer
// (or its absence) taken as the statement's.
#include <cstring>
#include <string>
#include <vector>

#include "fakes/sql_files_fake.h"
#include "sql/catalog/sqlcatalog.h"
#include "sql/catalog/sqldesc.h"
#include "sql/files/sqlfile.h"
#include "sql/sql_fixture.h"

namespace {

// Runs the catalog reader and writer against fake files held in memory, with entries written as
// text in which AM parts attributes, VM values and SVM subvalues. Descriptions installs a fake
// catalog in the layer's globals and opens tables through new_file, after which
// FillAttributeFromItem describes their columns on request. CatalogChanges goes the other way: a
// TCreateInfo filled by hand becomes rows, which are either compared directly or passed to the
// on_catalog callback. Both fixtures set TESK_md as the current account, and results come back
// partly through the globals errorc and argerr, so some tests clear errorc between cases.
const std::string AM = "\xFE", VM = "\xFD", SVM = "\xFC";

// A catalog entry from its attributes (1-based; missing ones empty).
std::string entry(const std::vector<std::pair<int, std::string>>& attrs) {
    // The size is fixed, so the numbers passed in must lie between 1 and 41. Attribute n goes to
    // index n - 1.
    std::vector<std::string> a(41);
    for (auto& p : attrs) a[(size_t)p.first - 1] = p.second;
    std::string s;
    for (size_t i = 0; i < a.size(); i++) s += (i ? AM : "") + a[i];
    return s;
}
std::string vm(std::initializer_list<std::string> v) {
    std::string s;
    // The mark is left out only before the first element. Testing for an empty s alone would lose
    // the mark after an empty first value and shift the later ones: {"", "x"} must give a mark
    // followed by x.
    for (auto& x : v) s += (s.empty() && &x == v.begin() ? "" : VM) + x;
    return s;
}

// Table T of account ACC in file TF: columns ID (key, integer), NAME (varchar 30, default "x"),
// PRICE (decimal 9,2, not null), D (date), ALIAS (another name for NAME); primary key ID; unique NAME.
std::string orders_entry() {
    // Attributes 6 to 17 are parallel lists in which value n describes column n. For PRICE, the
    // third value, they read: kind 2, attribute number 2, no default, 0 for not null, type 5,
    // precision 9, scale 2. Kind 1 is a key and kind 3 another name, whose target stands in
    // attribute 10 where other columns have their default. Attributes 21 and 22 pair a constraint
    // type (0 primary, 2 unique) with its columns.
    return entry({{1, "T"}, {2, "ACC"}, {3, "TF"}, {4, "1"},
                  {6, vm({"ID", "NAME", "PRICE", "D", "ALIAS"})},
                  {7, vm({"1", "2", "2", "2", "3"})},
                  {8, vm({"0", "1", "2", "3", "0"})},
                  {10, vm({"", "x", "", "", "NAME"})},
                  {11, vm({"0", "1", "0", "1", "1"})},
                  {12, vm({"8", "15", "5", "4", "15"})},
                  {13, vm({"0", "30", "9", "0", "30"})},
                  {14, vm({"0", "0", "2", "0", "0"})},
                  {15, vm({"0", "0", "2", "0", "0"})},
                  {17, vm({"", "", "", "D" + SVM + "x", ""})},
                  {21, vm({"0", "2"})},
                  {22, vm({"ID", "NAME"})}});
}

class Descriptions : public SqlTest {
protected:
    void SetUp() override {
        SqlTest::SetUp();
        sql_files_fake::reset();
        // Tables asked for without an account are looked up under this one, which is why make("T")
        // finds the entry T;ACC.
        TESK_md = strdup("ACC");
        for (const char* level : {",dict", ",data"}) {
            // Naming a key is enough to create an empty file in the map. The joined name has two
            // commas in a row, as in SQL,TABLES,,data.
            sql_fake::files[std::string("SQL,TABLES,") + level];
            sql_fake::files[std::string("ACC,TF,") + level];
        }
        sql_fake::files["SQL,TABLES,,data"]["T;ACC"] = orders_entry();
        char* name = nullptr;
        catalog_name = _CP_str_null;
        TFileId* fid = TF_Open(&name, "SQL", "TABLES", nullptr, &catalog_name);
        free(name);
        ASSERT_NE(nullptr, fid);
        fid->Removable = 0;
        catalog = (TTeskFile*)calloc(1, sizeof(TTeskFile));
        // The catalog structure only borrows the handles of fid. TearDown therefore frees the
        // structure alone and leaves the files to TF_CloseFiles.
        catalog->DataHandle = fid->DataHandle;
        catalog->DictHandle = fid->DictHandle;
        TF_Layer()->CatalogTeskFile = catalog;
        TF_Layer()->CatalogFlag = 1;
        TF_Layer()->CatalogIndexHandler = -1;
        // new_file links the tables it opens into the list current_ftbl points to, so each test
        // starts with an empty one.
        table = {nullptr, nullptr, 0};
        current_ftbl = &table;
    }
    void TearDown() override {
        for (TTeskFile* f = table.first; f;) {
            // The next pointer is read first because the destructor releases f.
            TTeskFile* next = f->next;
            FileDescriptionDestructor(f);
            f = next;
        }
        current_ftbl = nullptr;
        // The layer's pointer is cleared before the structure behind it is freed, so that it does
        // not dangle into the next test.
        TF_Layer()->CatalogTeskFile = nullptr;
        TF_Layer()->CatalogFlag = 0;
        free(catalog);
        _CP_str_full_free(&catalog_name);
        TF_CloseFiles(1);
        free(TESK_md);
        TESK_md = nullptr;
        SqlTest::TearDown();
    }
    // Opens a table the way a statement would and returns null if it is refused. The table stays
    // linked in the list and TearDown destroys it, so callers must not free it. The item and id
    // texts are required outputs that no test here looks at.
    TTeskFile* make(const char* sqlname, const char* account = nullptr) {
        TTeskFile* f = nullptr;
        CPSTR item = _CP_str_null, id = _CP_str_null;
        new_file(1, nullptr, nullptr, account, sqlname, &f, &item, &id);
        _CP_str_full_free(&item);
        _CP_str_full_free(&id);
        return f;
    }
    TTeskFile* catalog = nullptr;
    CPSTR catalog_name = nullptr;
    FTABLE table;
};

TEST_F(Descriptions, ACataloguedTableIsOpenedAndDescribedFromItsEntry) {
    TTeskFile* f = make("T");
    ASSERT_NE(nullptr, f) << errorc;
    EXPECT_EQ(1, f->Cataloged);
    EXPECT_STREQ("TF", f->name);
    EXPECT_STREQ("ACC", f->account);
    EXPECT_STREQ("T", f->alias);
    EXPECT_STREQ("TF", f->dictlevel_filename);
    EXPECT_EQ(1000, f->count) << "a file whose size is not known counts as 1000 items";
    EXPECT_EQ(f, table.first);
    EXPECT_EQ(0, f->index);
    EXPECT_EQ(1, table.number);
    ASSERT_NE(nullptr, f->FileInfo);
    ASSERT_NE(nullptr, f->FileInfo->PrimaryKeys);
    EXPECT_STREQ("ID", f->FileInfo->PrimaryKeys->ColumnsNames[0]);
    ASSERT_EQ(1, f->FileInfo->UniquesNumber);
    EXPECT_STREQ("NAME", f->FileInfo->UniquesSets[0]->ColumnsNames[0]);
    EXPECT_STREQ("####", f->FileInfo->Macro);

    struct {
        const char* column;
        const char* name;
        int type, prec, scale, counter, nullable, primary;
        TValueTypeId id;
        // The ALIAS row expects the values of NAME, even the name itself, because the reader
        // follows the alias to the column it stands for.
        const char* def;
    } rows[] = {
        {"ID", "ID", DT_INTEGER, 0, 0, 0, 0, 1, ID_DECIMAL, nullptr},
        {"NAME", "NAME", DT_VARCHAR, 30, 0, 1, 1, 0, ID_VARCHAR, "x"},
        {"PRICE", "PRICE", DT_DECIMAL, 9, 2, 2, 0, 0, ID_DECIMAL, nullptr},
        {"D", "D", DT_DATE, 0, 0, 3, 1, 0, ID_DATE, nullptr},
        {"ALIAS", "NAME", DT_VARCHAR, 30, 0, 1, 1, 0, ID_VARCHAR, "x"},
    };
    for (auto& r : rows) {
        // The pointer is null at the start of each round, so a column that was not described
        // cannot pass with the previous one's values.
        TAttributeItem* a = nullptr;
        ASSERT_EQ(0, FillAttributeFromItem(&a, r.column, f)) << r.column;
        ASSERT_NE(nullptr, a);
        EXPECT_STREQ(r.name, a->AttributeName);
        EXPECT_EQ(r.type, a->DataType) << r.column;
        EXPECT_EQ(r.prec, a->PrecLen) << r.column;
        EXPECT_EQ(r.scale, a->Scale) << r.column;
        EXPECT_EQ(r.counter, a->counter) << r.column;
        EXPECT_EQ(r.nullable, a->Nullable) << r.column;
        EXPECT_EQ(r.primary, a->PrimaryLevel) << r.column;
        EXPECT_EQ(r.id, a->AttributeType.TypeId) << r.column;
        if (r.def)
            EXPECT_STREQ(r.def, a->DefaultValue);
        else
            EXPECT_EQ(nullptr, a->DefaultValue);
    }
    // By now six requests have been made: five names, then D again. They leave four descriptions,
    // since ALIAS leads to the one of NAME and D is found already described.
    TAttributeItem* d = nullptr;
    FillAttributeFromItem(&d, "D", f);
    EXPECT_STREQ("D\xFDx", d->Correlative) << "subvalue marks of a correlative stand for value marks";
    EXPECT_EQ(4, f->FileInfo->AttributeList->number) << "a column asked for twice is described once";
    TAttributeItem* none = nullptr;
    EXPECT_EQ(MSG_UNKNOWN_COLUMN, FillAttributeFromItem(&none, "NOPE", f));
    EXPECT_STREQ("NOPE", argerr);
}

// A column set's text (a key's or a constraint's columns) gives its names in order: each ends at a
// subvalue mark, a comma or an attribute mark, and an empty text gives none.
TEST(ColumnSets, NamesEndAtSubvalueMarksCommasAndAttributeMarks) {
    // Every separator starts a new name, so n separators give n + 1 names and "A," ends in an
    // empty one. A value mark does not separate and stays inside the name.
    const struct {
        std::string text;
        std::vector<std::string> names;
    } cases[] = {
        {"", {}},
        {"ID", {"ID"}},
        {"A" + SVM + "B,C" + AM + "D", {"A", "B", "C", "D"}},
        {"A,,B", {"A", "", "B"}},
        {"A,", {"A", ""}},
        {SVM, {"", ""}},
        {"LONG_NAME" + VM + "X", {"LONG_NAME" + VM + "X"}},
    };
    for (const auto& c : cases) {
        CPSTR text = _CP_mkstrl(c.text.data(), (int)c.text.size());
        TColumnsSet set{};
        FillColumnsSet(&text, &set);
        std::vector<std::string> got;
        for (int i = 0; i < set.number; i++) {
            // A std::string must not be built from a null pointer, so a missing name is shown as
            // text.
            got.push_back(set.ColumnsNames[i] ? set.ColumnsNames[i] : "(null)");
            // Only the names are read at this point. The number stays at -1 because 0 is a real
            // column number, the one ID has above.
            EXPECT_EQ(-1, set.ColumnsNumbers[i]);
            free(set.ColumnsNames[i]);
        }
        free(set.ColumnsNames);
        free(set.ColumnsNumbers);
        _CP_str_free(text);
        EXPECT_EQ(c.names, got) << "set text of " << c.text.size() << " bytes";
    }
}

TEST_F(Descriptions, DamagedEntriesAreRefusedNotHalfRead) {
    struct {
        const char* what;
        int attr;
        std::string value;
    } rows[] = {
        {"type no number", 4, "x"},
        {"second primary key", 21, vm({"0", "0"})},
        {"constraint type no number", 21, vm({"z"})},
        {"nested key without key column", 21, vm({"3"})},
    };
    for (auto& r : rows) {
        // Each case starts from a good entry and spoils it, so a refusal can be put down to that
        // change.
        std::string e = orders_entry();
        std::vector<std::string> attrs;
        size_t start = 0;
        // Splits the entry at its attribute marks. The last piece has no mark after it, so it is
        // stored before the loop ends.
        for (;;) {
            size_t p = e.find(AM, start);
            attrs.push_back(e.substr(start, p == std::string::npos ? std::string::npos : p - start));
            if (p == std::string::npos) break;
            start = p + 1;
        }
        attrs[(size_t)r.attr - 1] = r.value;
        if (r.attr == 21) attrs[21] = vm({"ID", "NAME"});
        // Turns ID from a key column (1) into an ordinary one (2), so the nested key of type 3
        // finds no key column in the table.
        if (std::string(r.what) == "nested key without key column") attrs[6] = vm({"2", "2", "2", "2", "3"});
        std::string s;
        for (size_t i = 0; i < attrs.size(); i++) s += (i ? AM : "") + attrs[i];
        sql_fake::files["SQL,TABLES,,data"]["T;ACC"] = s;
        // Without this, the message of the previous case would satisfy the check for this one.
        errorc = 0;
        TTeskFile* f = make("T");
        EXPECT_EQ(nullptr, f) << r.what;
        EXPECT_EQ(MSG_CATALOG, errorc) << r.what;
    }
    // None of the refused tables may stay linked in the statement's list.
    EXPECT_EQ(0, table.number);
}

TEST_F(Descriptions, AColumnNameLeadingInACircleIsRefused) {
    // Both columns are of kind 3 and each names the other in attribute 10, so following A leads to
    // B and back to A without end.
    std::string e = entry({{1, "T"}, {2, "ACC"}, {3, "TF"}, {4, "1"}, {6, vm({"A", "B"})}, {7, vm({"3", "3"})},
                           {10, vm({"B", "A"})}, {11, vm({"1", "1"})}, {12, vm({"8", "8"})}});
    sql_fake::files["SQL,TABLES,,data"]["T;ACC"] = e;
    TTeskFile* f = make("T");
    // The table itself still opens. The circle only comes to light when one of its columns is
    // asked for.
    ASSERT_NE(nullptr, f);
    TAttributeItem* a = nullptr;
    EXPECT_EQ(MSG_CATALOG, FillAttributeFromItem(&a, "A", f));
    EXPECT_EQ(nullptr, a);
}

TEST_F(Descriptions, ASynonymIsDescribedByTheTableItNames) {
    // A 2 in attribute 4 makes the entry a synonym, and attribute 5 names the table it stands for.
    sql_fake::files["SQL,TABLES,,data"]["S;ACC"] = entry({{1, "S"}, {2, "ACC"}, {3, "TF"}, {4, "2"}, {5, "T"}});
    TTeskFile* f = make("S");
    ASSERT_NE(nullptr, f) << errorc;
    ASSERT_NE(nullptr, f->FileInfo);
    // The description is that of T, not of S, which is why PRICE can be found through the synonym.
    EXPECT_STREQ("T", f->FileInfo->SQLname);
    TAttributeItem* a = nullptr;
    EXPECT_EQ(0, FillAttributeFromItem(&a, "PRICE", f));
    // A synonym that names itself leads nowhere: message 18, no table.
    sql_fake::files["SQL,TABLES,,data"]["L;ACC"] = entry({{1, "L"}, {2, "ACC"}, {3, "TF"}, {4, "2"}, {5, "L"}});
    EXPECT_EQ(nullptr, make("L"));
    EXPECT_EQ(MSG_CATALOG, errorc);
}

TEST_F(Descriptions, AnEntryOfAnotherAccountOrATableThatDoesNotOpenIsMessageThree) {
    // The entry is filed under account OTHER but names ACC2 in attribute 2, and this disagreement
    // makes the open fail.
    sql_fake::files["SQL,TABLES,,data"]["T;OTHER"] = entry({{1, "T"}, {2, "ACC2"}, {3, "TF"}, {4, "1"}});
    EXPECT_EQ(nullptr, make("T", "OTHER"));
    EXPECT_EQ(MSG_TABLE_NOT_OPEN, errorc);
    errorc = 0;
    // This name has neither a catalog entry nor a file, and it is returned as the argument of the
    // message.
    EXPECT_EQ(nullptr, make("NOFILE"));
    EXPECT_EQ(MSG_TABLE_NOT_OPEN, errorc);
    EXPECT_STREQ("NOFILE", argerr);
}

TEST_F(Descriptions, ViewsAndConstraintSubroutineNames) {
    TTeskFile* f = make("T");
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(0, CheckForViews());
    // CheckForViews takes no argument and looks at the tables of the current statement, so
    // changing the type of the linked table is enough.
    f->iTableType = TABLE_VIEW;
    EXPECT_EQ(MSG_VIEW_NOT_UPDATABLE, CheckForViews());
    // The table's strings are on the heap and released with it, so the old one is freed before a
    // new copy is put in.
    free(f->account);
    f->account = strdup("fsi:SALES");
    // the statement's spelling of the table is not the name: the catalog entry's is
    free(f->SQLname);
    f->SQLname = strdup("t");
    ASSERT_EQ(0, ConstructConstraintSubCall(f));
    // The account appears twice, whole in the first field and without its "fsi:" prefix inside the
    // subroutine name, which reads prefix, SALES, underscore, T.
    EXPECT_EQ("fsi:SALES,TF,sql_constraints_transact_SALES_T",
              std::string(CPTEXT(f->CPconstraint_subcall), (size_t)CPLEN(f->CPconstraint_subcall)));
    ASSERT_NE(nullptr, f->FileInfo);
    // The call text is split at commas, so a comma in the name would produce an extra field. A
    // space is refused as well.
    for (const char* bad : {"A,B", "A B"}) {
        free(f->FileInfo->SQLname);
        f->FileInfo->SQLname = strdup(bad);
        errorc = 0;
        EXPECT_EQ(MSG_CATALOG, ConstructConstraintSubCall(f)) << bad;
    }
    free(f->FileInfo->SQLname);
    // The table name alone already has the maximum length, so it no longer fits once the prefix
    // and the account are added.
    f->FileInfo->SQLname = strdup(std::string(CONSTRAINT_NAME_MAX, 'N').c_str());
    errorc = 0;
    EXPECT_EQ(MSG_CATALOG, ConstructConstraintSubCall(f));
    // a table the catalog does not describe is named as the statement names it
    free(f->FileInfo->SQLname);
    // The pointer is cleared after the free, both to take the fallback to the statement's own name
    // and to keep the destructor from freeing the string again.
    f->FileInfo->SQLname = nullptr;
    errorc = 0;
    ASSERT_EQ(0, ConstructConstraintSubCall(f));
    EXPECT_EQ("fsi:SALES,TF,sql_constraints_transact_SALES_t",
              std::string(CPTEXT(f->CPconstraint_subcall), (size_t)CPLEN(f->CPconstraint_subcall)));
}

// ---- catalog changes ----

class CatalogChanges : public SqlTest {
protected:
    void SetUp() override {
        SqlTest::SetUp();
        sql_files_fake::reset();
        TESK_md = strdup("ACC");
        d = TableInfoConstructor();
        d->action = ACTION_CREATE;
        // A modulo of -1 turns up unchanged as the third field of the table row, as in "4,1,-1,0".
        d->Modulo = -1;
        d->SQLname = strdup("t");
    }
    void TearDown() override {
        TableInfoDestructor(d);
        free(TESK_md);
        TESK_md = nullptr;
        SqlTest::TearDown();
    }
    // Adds a column to d the way the parser's list is built, and returns it so that a test can
    // alter it. The list owns the item from then on.
    TAttributeItem* column(const char* name, int type, int prec) {
        TAttributeItem* a = (TAttributeItem*)calloc(1, sizeof(TAttributeItem));
        a->AttributeName = strdup(name);
        a->action = 1;
        a->RetrieveType = 2;
        a->counter = -1;
        a->Nullable = 1;
        a->DataType = type;
        a->PrecLen = prec;
        TAttributeItem* at = nullptr;
        // LocateAttributeInList searches CurrentTableInfo and not a list passed to it, so the
        // global must be set first. It also supplies the position and neighbour that JustInsert
        // needs.
        CurrentTableInfo = d;
        int where = LocateAttributeInList(&at, name);
        JustInsert(where, a, at, d->AttributeList);
        return a;
    }
    // Makes a set of one column on the heap. The description it is stored in takes it over and
    // releases it.
    static TColumnsSet* set(const char* name) {
        TColumnsSet* s = (TColumnsSet*)calloc(1, sizeof(TColumnsSet));
        s->number = 1;
        s->ColumnsNames = (char**)calloc(1, sizeof(char*));
        s->ColumnsNames[0] = strdup(name);
        s->ColumnsNumbers = (int*)calloc(1, sizeof(int));
        return s;
    }
    // Returns the rows of the change, one string for each. If the change cannot be built the
    // result is empty and table is left untouched.
    std::vector<std::string> rows(std::string* table = nullptr) {
        CPSTR t = _CP_str_null, a = _CP_str_null;
        std::vector<std::string> r;
        if (BuildCatalogChange(d, &t, &a) == 0) {
            std::string s(CPTEXT(a), (size_t)CPLEN(a));
            size_t start = 0;
            for (;;) {
                size_t p = s.find(AM, start);
                std::string row = s.substr(start, p == std::string::npos ? std::string::npos : p - start);
                // Value marks become commas and subvalue marks slashes, so that the expected rows
                // can be written as plain text.
                for (char& c : row) c = c == '\xFD' ? ',' : c == '\xFC' ? '/' : c;
                r.push_back(row);
                if (p == std::string::npos) break;
                start = p + 1;
            }
            if (table) *table = std::string(CPTEXT(t), (size_t)CPLEN(t));
        }
        _CP_str_full_free(&t);
        _CP_str_full_free(&a);
        return r;
    }
    TCreateInfo* d = nullptr;
};

TEST_F(CatalogChanges, ATableDefinitionIsPassedRowByRowInItsOrder) {
    column("a", DT_INTEGER, 0);
    column("b", DT_CHAR, 3);
    d->PrimaryKeys = set("a");
    d->UniquesSets = (TColumnsSet**)calloc(1, sizeof(TColumnsSet*));
    d->UniquesSets[0] = set("b");
    d->UniquesNumber = 1;
    d->NotNulls = (TColumnsSet**)calloc(1, sizeof(TColumnsSet*));
    d->NotNulls[0] = set("a");
    d->NotNullNumber = 1;
    std::string table;
    // The first field is the kind of row (4 table, 3 primary key, 6 unique, 5 not null, 1 column)
    // and the second the action, 1 for create. Constraints come before columns although the
    // columns were added first. In the row for b, the 1 after the empty fields says nullable,
    // followed by type 3 and length 3.
    EXPECT_EQ((std::vector<std::string>{"4,1,-1,0", "3,1,a", "6,1,b", "5,1,a",
                                        "1,1,a,2,-1,,,1,8,0,0,0,,,0,", "1,1,b,2,-1,,,1,3,3,0,0,,,0,"}),
              rows(&table));
    // The literal is split because A and C are hexadecimal digits and would otherwise be read as
    // part of the escape.
    EXPECT_EQ("t\xFD" "ACC\xFDt", table);
    // DROP TABLE: only the table row; ALTER ... DROP CONSTRAINT: the table row and the constraint.
    TableInfoDestructor(d);
    // The member is replaced, not just a local copy, so TearDown releases the new description.
    d = TableInfoConstructor();
    d->SQLname = strdup("t");
    d->action = ACTION_DROP_TABLE;
    d->Modulo = -1;
    // The action field is now 3 for a drop. In the ALTER below, the table row carries 2 and the
    // constraint row its own 3.
    EXPECT_EQ((std::vector<std::string>{"4,3,-1,0"}), rows());
    d->action = ACTION_ALTER;
    d->Constname = strdup("c");
    EXPECT_EQ((std::vector<std::string>{"4,2,-1,0", "9,3,c"}), rows());
}

TEST_F(CatalogChanges, ReferencesCarryTheirTableAndColumns) {
    column("a", DT_INTEGER, 0);
    d->Account = strdup("ACC");
    d->References = (TReference**)calloc(1, sizeof(TReference*));
    d->References[0] = (TReference*)calloc(1, sizeof(TReference));
    d->References[0]->BaseTableNameTo = strdup("u");
    d->References[0]->ReferencingColumnsList = set("a");
    d->References[0]->ReferencedColumnsList = set("c");
    d->References[0]->ConstraintName = strdup("fk");
    d->ReferencesNumber = 1;
    std::vector<std::string> r = rows();
    ASSERT_EQ(3u, r.size());
    // The fields are kind 7, action 1, the referencing column, the constraint's name, the other
    // table with its account, and the referenced column. No account was given for u, so the one of
    // the changed table is filled in.
    EXPECT_EQ("7,1,a,fk,u/ACC,c", r[1]);
    EXPECT_STREQ("ACC", d->References[0]->BaseAccountTo) << "the changed table's account is stored into it";
}

TEST_F(CatalogChanges, MarksInNamesOrDefaultsAreRefusedBeforeAnythingRuns) {
    TAttributeItem* a = column("a", DT_CHAR, 3);
    // An attribute mark separates rows, so inside a default it would cut the column's row in two.
    a->DefaultValue = strdup("x\xFEy");
    sql_files_fake::on_catalog = [](const std::string&, const std::string&, std::string&, std::string&) {
        FAIL() << "the program ran";
    };
    EXPECT_EQ(MSG_MARK_IN_NAME, ModifyCatalogEntry(d));
    EXPECT_STREQ("x\xFEy", argerr);
    // The default is removed first, so the second refusal can only come from the name.
    free(a->DefaultValue);
    a->DefaultValue = nullptr;
    free(a->AttributeName);
    a->AttributeName = strdup("b\xFD");
    errorc = 0;
    EXPECT_EQ(MSG_MARK_IN_NAME, ModifyCatalogEntry(d));
}

TEST_F(CatalogChanges, TheProgramsAnswerIsTheStatementsAndItsAbsenceIsAnError) {
    column("a", DT_INTEGER, 0);
    // No catalog program: the change is not done.
    EXPECT_EQ(MSG_CATALOG, ModifyCatalogEntry(d));
    EXPECT_STREQ("t", argerr);
    // A refusal: its message and argument.
    sql_files_fake::on_catalog = [](const std::string&, const std::string&, std::string& err, std::string& arg) {
        err = "40";
        arg = "T";
    };
    EXPECT_EQ(40, ModifyCatalogEntry(d));
    EXPECT_STREQ("T", argerr);
    // Success: the message and argument of the last change do not stay behind.
    sql_files_fake::on_catalog = [](const std::string&, const std::string&, std::string& err, std::string&) {
        // The 40 of the previous answer must not be handed in again, because an answer left empty
        // is what counts as success.
        EXPECT_EQ("", err) << "the answer starts empty";
    };
    EXPECT_EQ(0, ModifyCatalogEntry(d));
    EXPECT_EQ(nullptr, argerr);
}

TEST_F(CatalogChanges, IndexStatementsPassTheirRowAndKeepUnique) {
    TIndexDescription* x = (TIndexDescription*)calloc(1, sizeof(TIndexDescription));
    x->IndexName = strdup("i");
    x->NumberOfColumns = 2;
    x->ColumnNames = (char**)calloc(2, sizeof(char*));
    x->ColumnNames[0] = strdup("x");
    x->ColumnNames[1] = strdup("y");
    x->Unique = 1;
    x->TeskFile = (TTeskFile*)calloc(1, sizeof(TTeskFile));
    x->TeskFile->SQLname = strdup("t");
    x->TeskFile->account = strdup("ACC");
    x->TeskFile->name = strdup("t");
    std::vector<std::string> seen;
    // The callback keeps a reference to the local seen, so it must not be called once this test
    // has returned.
    sql_files_fake::on_catalog = [&](const std::string& t, const std::string& a, std::string&, std::string&) {
        seen.push_back(t + "|" + a);
    };
    EXPECT_EQ(0, CreateIndex(x));
    // Success is reported in two ways: the call returns 0, while returnc carries the message that
    // tells the user what was done.
    EXPECT_EQ(MSG_INDEX_CREATED, returnc);
    EXPECT_EQ(0, DropIndex(x));
    EXPECT_EQ(MSG_INDEX_DROPPED, returnc);
    ASSERT_EQ(2u, seen.size());
    // The row is kind 8, action 1, the index name, both columns joined by a subvalue mark, and 1
    // for unique. The literals are split before digits so that the escapes do not absorb them.
    EXPECT_EQ("t\xFD" "ACC\xFDt|8\xFD" "1\xFDi\xFDx\xFCy\xFD" "1", seen[0]);
    // Dropping needs only the kind, action 3 and the name. Columns and uniqueness are left out.
    EXPECT_EQ("t\xFD" "ACC\xFDt|8\xFD" "3\xFDi", seen[1]);
    // A stale refusal of an earlier change never shows on a later one.
    errorc = 77;
    EXPECT_EQ(0, CreateIndex(x));
    IndexDescriptionDestructor(x);
}

}  // namespace
