// The row writer of INSERT over the stand-in database: new items by key or by a new id, rows nested
// as values and subvalues of an existing item, the key and parent checks, and UNIQUE sets enforced
// where the row is written.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fakes/sql_files_fake.h"
#include "sql/exec/execdml.h"
#include "sql/exec/levelrecs.h"
#include "sql/catalog/sqldesc.h"
#include "sql/files/sqlfile.h"
#include "sql/exec/sqlinsert.h"
#include "sql/catalog/sqlrules.h"
#include "sql/sql_fixture.h"

namespace {

class RowWriter : public SqlTest {
protected:
    void SetUp() override {
        SqlTest::SetUp();
        sql_files_fake::reset();
        sql_fake::files["F,dict"];
        sql_fake::files["F,data"];
        char* name = nullptr;
        rt = _CP_str_null;
        TFileId* fid = TF_Open(&name, nullptr, "F", nullptr, &rt);
        free(name);
        ASSERT_NE(nullptr, fid);
        f = (TTeskFile*)calloc(1, sizeof(TTeskFile));
        f->DataHandle = fid->DataHandle;
        f->DictHandle = fid->DictHandle;
        f->ItemId = f->ItemBody = _CP_str_null;
        f->FileValueLevel = 1;
    }
    void TearDown() override {
        for (auto& s : slots) _CP_str_full_free(&s);
        _CP_str_full_free(&f->ItemId);
        if (f->NewBody) _CP_str_full_free(&f->NewBody);
        ReleaseDeclaredRules(f);
        free(f);
        _CP_str_full_free(&rt);
        TF_CloseFiles(1);
        SqlTest::TearDown();
    }
    int row(std::initializer_list<const char*> values) {
        for (auto& s : slots) _CP_str_full_free(&s);
        int i = 0;
        for (const char* v : values) slots[i++] = _CP_mkstr(v);
        errorc = 0;
        return insert_row_columns(f, cols, i, slots, primary);
    }
    std::map<std::string, std::string>& data() { return sql_fake::files["F,data"]; }
    TTeskFile* f = nullptr;
    CPSTR rt = nullptr;
    CPSTR slots[4] = {};
    TRowColumn cols[4] = {};
    int primary[3] = {-1, -1, -1};
};

TEST_F(RowWriter, ALevelOneRowIsANewItemUnderItsKey) {
    cols[0] = {"ID", 0, 1, 1, 0, -1};
    cols[1] = {"NAME", 1, 1, 0, 0, -1};
    cols[2] = {"PRICE", 3, 1, 0, 0, -1};
    primary[0] = 0;
    ASSERT_EQ(0, row({"K1", "pen", "12"}));
    EXPECT_EQ("pen\xFE\xFE" "12", data()["K1"]);
    EXPECT_EQ(1, argreturn);
    EXPECT_EQ(MSG_ROW_EXISTS, row({"K1", "other", "1"}));
    EXPECT_EQ("pen\xFE\xFE" "12", data()["K1"]);
    EXPECT_EQ(1, argreturn);
    // Without a key column every row gets a new id.
    primary[0] = -1;
    ASSERT_EQ(0, row({"", "a", "1"}));
    ASSERT_EQ(0, row({"", "a", "1"}));
    EXPECT_EQ(3u, data().size());
}

// A table whose only column is its key binds no attribute: its rows are items with an empty body.
TEST_F(RowWriter, AKeyOnlyRowIsAnEmptyItem) {
    f->FileValueLevel = 0;
    cols[0] = {"ID", 0, 1, 1, 0, -1};
    primary[0] = 0;
    ASSERT_EQ(0, row({"K1"}));
    ASSERT_EQ(1u, data().count("K1"));
    EXPECT_EQ("", data()["K1"]);
    EXPECT_EQ(MSG_ROW_EXISTS, row({"K1"}));
}

TEST_F(RowWriter, NestedRowsAreNewValuesAndSubvaluesOfTheirItem) {
    f->FileValueLevel = 2;
    f->Controlling[2] = 2;
    cols[0] = {"ORDER", 0, 1, 1, 0, -1};
    cols[1] = {"LINE", 2, 2, 2, 0, -1};
    cols[2] = {"QTY", 3, 2, 0, 0, -1};
    primary[0] = 0;
    primary[1] = 1;
    data()["O1"] = "head\xFE" "L1\xFE" "5";
    ASSERT_EQ(0, row({"O1", "L2", "7"}));
    EXPECT_EQ("head\xFE" "L1\xFD" "L2\xFE" "5\xFD" "7", data()["O1"]);
    EXPECT_EQ(MSG_ROW_EXISTS, row({"O1", "L1", "9"}));
    EXPECT_EQ(MSG_NO_PARENT_ROW, row({"O9", "L1", "9"}));
    // Level 3: a subvalue of the value its level-2 key names (by value number when the key is one).
    f->FileValueLevel = 3;
    f->Controlling[3] = 4;
    cols[1] = {"LINE", -1, 2, 2, 0, -1};
    cols[2] = {"SERIAL", 4, 3, 3, 0, -1};
    primary[2] = 2;
    ASSERT_EQ(0, row({"O1", "2", "S1"}));
    ASSERT_EQ(0, row({"O1", "2", "S2"}));
    EXPECT_EQ("head\xFE" "L1\xFD" "L2\xFE" "5\xFD" "7\xFE\xFD" "S1\xFC" "S2", data()["O1"]);
    EXPECT_EQ(MSG_ROW_EXISTS, row({"O1", "2", "S1"}));
    EXPECT_EQ(MSG_NO_PARENT_ROW, row({"O1", "3", "S1"})) << "beyond the values of the controlling attribute";
    EXPECT_EQ(MSG_ROW_NOT_WRITTEN, row({"O9", "1", "S1"}));
    f->FileValueLevel = 4;
    EXPECT_EQ(MSG_ROW_NOT_WRITTEN, row({"O1", "1", "S3"}));
}

TEST_F(RowWriter, AUniqueSetIsEnforcedWhereTheRowIsWritten) {
    // A catalogued table: ID the key, CODE under a UNIQUE index.
    f->CPInfo = (TCPInfo*)calloc(1, sizeof(TCPInfo));
    CPSTR* every = (CPSTR*)f->CPInfo;
    for (size_t i = 0; i < sizeof(TCPInfo) / sizeof(CPSTR); i++) every[i] = _CP_str_null;
    f->CPInfo->ColumnNames = _CP_mkstr("ID\xFE" "CODE");
    f->CPInfo->RetrieveTypes = _CP_mkstr("1\xFE" "2");
    f->CPInfo->OrdinalsSets = _CP_mkstr("0\xFE" "1");
    f->CPInfo->DataTypes = _CP_mkstr("15\xFE" "15");
    f->CPInfo->Precisions = _CP_mkstr("10\xFE" "10");
    f->FileInfo = TableInfoConstructor();
    f->FileInfo->UniquesSets = (TColumnsSet**)calloc(1, sizeof(TColumnsSet*));
    f->FileInfo->UniquesSets[0] = (TColumnsSet*)calloc(1, sizeof(TColumnsSet));
    f->FileInfo->UniquesSets[0]->number = 1;
    f->FileInfo->UniquesSets[0]->ConstraintName = strdup("IX");
    f->FileInfo->UniquesSets[0]->ColumnsNames = (char**)calloc(1, sizeof(char*));
    f->FileInfo->UniquesSets[0]->ColumnsNames[0] = strdup("CODE");
    f->FileInfo->UniquesNumber = 1;
    cols[0] = {"ID", 0, 1, 1, 0, -1};
    cols[1] = {"CODE", 1, 1, 0, 0, -1};
    primary[0] = 0;
    ASSERT_EQ(0, row({"1", "A"}));
    ASSERT_EQ(0, row({"2", "B"}));
    EXPECT_EQ(MSG_ROW_EXISTS, row({"3", "A"}));
    EXPECT_STREQ("IX", argerr);
    EXPECT_EQ(0u, data().count("3"));
    EXPECT_EQ(2, argreturn);
    TableInfoDestructor(f->FileInfo);
    f->FileInfo = nullptr;
    CPSTR* all[] = {&f->CPInfo->ColumnNames, &f->CPInfo->RetrieveTypes, &f->CPInfo->OrdinalsSets,
                    &f->CPInfo->DataTypes, &f->CPInfo->Precisions};
    for (CPSTR* s : all) _CP_str_full_free(s);
    free(f->CPInfo);
}

// An inserted row goes to the table's constraint subroutine as a changed one does: its refusal is
// the row's (nothing written), its approval lets the row be written.
TEST_F(RowWriter, AnInsertedRowIsCheckedByTheConstraintSubroutine) {
    f->account = strdup("ACC");
    f->dictlevel_filename = strdup("F");
    f->SQLname = strdup("T");
    cols[0] = {"ID", 0, 1, 1, 0, -1};
    cols[1] = {"NAME", 1, 1, 0, 0, -1};
    primary[0] = 0;
    std::string seen;
    int answer = 1;
    sql_fake::subroutines["ACC,F,sql_constraints_transact_ACC_T"] = [&](std::string& v) {
        seen = v;
        v = v.substr(0, v.rfind('|') + 1) + std::to_string(answer);
        return true;
    };
    EXPECT_EQ(MSG_CONSTRAINT_REJECTED, row({"K", "x"}));
    EXPECT_EQ("K|x|0", seen) << "the id, the new body and a return code of 0";
    EXPECT_EQ(0u, data().count("K"));
    answer = 0;
    EXPECT_EQ(0, row({"K", "x"}));
    EXPECT_EQ(1u, data().count("K"));
    sql_fake::subroutines.clear();
    free(f->account), free(f->dictlevel_filename), free(f->SQLname);
    f->account = f->dictlevel_filename = f->SQLname = nullptr;
    _CP_str_full_free(&f->CPconstraint_subcall);
}

// A new item's body is each column's text at its attribute, as replacing each column into an
// empty item in the statement's order makes it: gaps and empty texts at the end keep their marks, the
// later of two columns on one attribute wins, and a text holding marks is placed as the replaces
// place it (the next column's attribute counted over the marks already written).
TEST_F(RowWriter, ANewItemsBodyIsWhatReplacingEachColumnMakes) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, std::string>> columns;  // attribute, text
    };
    const std::vector<Case> cases = {
        {"in order", {{1, "a"}, {2, "b"}, {3, "c"}}},
        {"out of order, with a gap", {{5, "e"}, {1, "a"}, {3, "c"}}},
        {"an empty text last", {{1, "a"}, {4, ""}}},
        {"only empty texts", {{2, ""}, {1, ""}}},
        {"two columns on one attribute", {{2, "first"}, {1, "a"}, {2, "second"}}},
        {"a text with an attribute mark", {{1, "a\xFE" "b"}, {2, "c"}}},
        {"a text with value marks", {{2, "x\xFDy\xFCz"}, {1, "a"}}},
        {"an attribute past the short row", {{70, "far"}, {1, "a"}}},
    };
    int id = 0;
    for (const Case& c : cases) {
        std::vector<TRowColumn> row_cols = {{"ID", 0, 1, 1, 0, -1}};
        std::vector<CPSTR> row_slots = {_CP_mkstr(("N" + std::to_string(++id)).c_str())};
        CPSTR expected = _CP_str_null;
        for (const auto& [attr, text] : c.columns) {
            row_cols.push_back({"C", attr, 1, 0, 0, -1});
            row_slots.push_back(_CP_mkstrl(text.data(), (int)text.size()));
            _CP_replace(&expected, expected, attr, 0, 0, row_slots.back());
        }
        const int key[3] = {0, -1, -1};
        errorc = 0;
        EXPECT_EQ(0, insert_row_columns(f, row_cols.data(), (int)row_cols.size(), row_slots.data(), key)) << c.what;
        EXPECT_EQ(std::string(CPTEXT(expected), (size_t)CPLEN(expected)), data()[CPTEXT(row_slots[0])]) << c.what;
        _CP_str_full_free(&expected);
        for (CPSTR& s : row_slots) _CP_str_full_free(&s);
    }
}

TRunResult run_constant(TNodePtr n) { return (TRunResult)&((__CONSTANT_node*)n)->value; }

// An INSERT's key is refused as empty (73) when its value is null or its text is empty, whatever
// its type, and written under its stored text otherwise.
TEST_F(RowWriter, AnInsertsEmptyKeyIsRefused) {
    TRunResult (*saved)(TNodePtr) = Runtime[__CONSTANT];
    Runtime[__CONSTANT] = run_constant;
    struct Case {
        TType type;
        int column_type;
        const char* text;  // the value's text; null for a null value
        int message;
        const char* id;
    };
    const Case cases[] = {
        {IT_LSTRING, IT_LSTRING, "K", 0, "K"},   {IT_LSTRING, IT_LSTRING, "", MSG_EMPTY_KEY, nullptr},
        {IT_LSTRING, IT_LSTRING, nullptr, MSG_EMPTY_KEY, nullptr},
        {IT_NULL, IT_LSTRING, nullptr, MSG_EMPTY_KEY, nullptr},
        {IT_ARITH, IT_ARITH, "12", 0, "12"},      {IT_ARITH, IT_ARITH, "0", 0, "0"},
        {IT_INTEGER, IT_INTEGER, "7", 0, "7"},
    };
    for (const Case& c : cases) {
        TTeskVar key{};
        key.name = (char*)"ID";
        key.rt_type = c.column_type;
        key.LevelsNumber = key.PrimaryLevel = 1;
        key.ResultIndex = -1;
        TSingleValue v{};
        if (c.type == IT_ARITH) v.AsDouble = c.text ? atof(c.text) : 0;
        else if (c.type == IT_INTEGER) v.AsInt = atoi(c.text);
        else v.AsCharPtr = c.text ? strdup(c.text) : nullptr;
        TNodePtr value = Make__CONSTANT_node(v, 0);
        ((GenericTNode*)value)->ResultType = c.type;
        key.ResultIndex = 0;
        TTeskVar* updated[] = {&key, nullptr};
        TNodePtr values[] = {value, nullptr};
        CPSTR str[2] = {_CP_str_null, _CP_str_null};
        __INSERT_ST_node n{};
        n.type = __INSERT_ST;
        n.f = f;
        n.updated = updated;
        n.values = values;
        n.str = str;
        n.primary[0] = 0;
        n.primary[1] = n.primary[2] = -1;
        f->FileValueLevel = 0;
        errorc = 0;
        const size_t before = data().size();
        Run__INSERT_ST_node(&n);
        const std::string what = std::string(c.text ? c.text : "null") + " of type " + std::to_string(c.type);
        EXPECT_EQ(c.message, errorc) << what;
        if (c.id) EXPECT_EQ(1u, data().count(c.id)) << what;
        else EXPECT_EQ(before, data().size()) << what;
        for (auto& s : str) _CP_str_full_free(&s);
        KillNode(value);
    }
    Runtime[__CONSTANT] = saved;
}

TEST_F(RowWriter, ARefusedWriteIsTheRowsError) {
    cols[0] = {"ID", 0, 1, 1, 0, -1};
    cols[1] = {"NAME", 1, 1, 0, 0, -1};
    primary[0] = 0;
    sql_files_fake::refuse_writes.insert("F,data/K");
    EXPECT_EQ(MSG_WRITE_FAILED, row({"K", "x"}));
    EXPECT_EQ(0, argreturn);
}

}  // namespace
