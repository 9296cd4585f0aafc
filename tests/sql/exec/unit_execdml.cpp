// The executor's data-changing nodes: the stored form of values (negative integers, scaled numbers,
// dates, times), UPDATE of a current item (key columns kept), DELETE of values of a multivalued
// attribute, and the constraint call (a missing subroutine turns checks off; a refusal or a failed
// call fails the row; deletes are checked).
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>

#include "sql/exec/execdml.h"
#include "sql/optimize/optimize.h"
#include "sql/files/sqlfile.h"
#include "sql/stmt/stmt.h"
#include "sql/sql_fixture.h"

namespace {

const std::string AM = "\xFE", VM = "\xFD";

// Copies by stored length and leaves ownership with the caller. Null and empty both give "", so a
// test that must tell them apart compares the pointer itself.
std::string text(CPSTR s) { return s ? std::string(CPTEXT(s), (size_t)CPLEN(s)) : std::string(); }

// Hands back the address of the value inside the node, not a copy, so a result is valid as long as
// its node lives and shows any later change to the node's value.
TRunResult run_constant(TNodePtr n) { return (TRunResult)&((__CONSTANT_node*)n)->value; }

// Gives each test one current item, K1, whose attribute 1 is "a" and whose attribute 2 holds the
// values v1 to v4. Columns made by column() point at this file, so the nodes under test read and
// change its state.
class Dml : public SqlTest {
protected:
    void SetUp() override {
        SqlTest::SetUp();
        // Runtime is a global dispatch table. Its entry for constants is replaced while a test
        // runs and put back in TearDown, so other tests get the usual function.
        saved = Runtime[__CONSTANT];
        Runtime[__CONSTANT] = run_constant;
        f = (TTeskFile*)calloc(1, sizeof(TTeskFile));
        // Value positions count from 1, so each level starts at its first value.
        f->nestidx[0] = f->nestidx[1] = f->nestidx[2] = 1;
        f->ItemId = _CP_mkstr("K1");
        f->ItemBody = _CP_mkstr(("a" + AM + "v1" + VM + "v2" + VM + "v3" + VM + "v4").c_str());
    }
    void TearDown() override {
        Runtime[__CONSTANT] = saved;
        // Each member is released the way it was allocated: counted strings by the _CP_ call,
        // strdup texts by free. The calloc in SetUp leaves members a test does not set null.
        _CP_str_full_free(&f->ItemId);
        _CP_str_full_free(&f->ItemBody);
        _CP_str_full_free(&f->NewBody);
        _CP_str_full_free(&f->CPconstraint_subcall);
        free(f->account);
        free(f->dictlevel_filename);
        free(f->SQLname);
        free(f);
        for (auto* v : vars) free(v);
        SqlTest::TearDown();
    }
    // The fixture owns the column through vars and frees it in TearDown. The name is not copied or
    // freed, so it has to be a literal or outlive the column. The counter is the attribute number,
    // with 0 for the item id.
    TTeskVar* column(const char* name, int counter, int rt, int levels = 1, int primary = 0) {
        TTeskVar* v = (TTeskVar*)calloc(1, sizeof(TTeskVar));
        v->name = (char*)name;
        v->counter = counter;
        v->rt_type = rt;
        v->LevelsNumber = levels;
        v->PrimaryLevel = primary;
        v->fileptr = f;
        vars.push_back(v);
        return v;
    }
    // An integer column, a number column and a number column of scale 100 (I, N and S).
    std::tuple<TTeskVar*, TTeskVar*, TTeskVar*> number_columns() {
        TTeskVar* scaled = column("S", 1, IT_ARITH);
        scaled->TeskScale = 100;
        return {column("I", 1, IT_INTEGER), column("N", 1, IT_ARITH), scaled};
    }
    std::string convert(const char* value, TTeskVar* v) {
        CPSTR slot = _CP_str_null;
        TSingleValue val;
        val.AsCharPtr = (char*)value;
        // Cleared first, because an error left by an earlier conversion would otherwise be
        // reported for this one.
        errorc = 0;
        ConvertToTesk(&slot, IT_LSTRING, &val, v);
        std::string r = errorc ? "error " + std::to_string(errorc) : text(slot);
        _CP_str_full_free(&slot);
        return r;
    }
    TTeskFile* f;
    TRunFunc saved;
    std::vector<TTeskVar*> vars;
};

// Scale 100 stores 12.34 as 1234. Dates are stored as days counted from 31 December 1967, so
// 1968-01-01 is 1, and times as seconds from midnight, so 10:00:00 is 10 * 3600 = 36000.
TEST_F(Dml, StoredFormOfValuesByColumnType) {
    auto [integer, number, scaled] = number_columns();
    TTeskVar* date = column("D", 1, IT_DATE);
    TTeskVar* time = column("T", 1, IT_TIME);
    struct {
        const char* value;
        TTeskVar* column;
        std::string stored;
    } cases[] = {
        {"-5", integer, "-5"},         {"42", integer, "42"},         {"4.2", integer, "error 109"},
        {"-", integer, "error 109"},   {"", integer, ""},             {"12.5x", number, "error 109"},
        {"-3.25", number, "-3.25"},    {"12.34", scaled, "1234"},     {"-12.34", scaled, "-1234"},
        {"0", scaled, "0"},            {"1968-01-01", date, "1"},     {"20000", date, "20000"},
        {"soon", date, "error 109"},   {"10:00:00", time, "36000"},   {"25:99", time, "error 109"},
        // numbers are stored in one form, whether or not they come in it
        {"-0", integer, "0"},          {"007", integer, "7"},         {"0", integer, "0"},
        {"-0", number, "0"},           {"-0.0", number, "0"},
        {"-0.5", number, "-0.5"},      {".5", number, "0.5"},         {"5.", number, "5"},
        {"2.50", number, "2.5"},       {"0010.010", number, "10.01"}, {"100", number, "100"},
        {"-100.25", number, "-100.25"},
    };
    for (auto& k : cases) EXPECT_EQ(k.stored, convert(k.value, k.column)) << k.value << " into " << k.column->name;
}

// A number value is stored as its text would be, whatever way its conversion takes: whole numbers
// of up to 15 digits go straight to the slot, the others through their text.
TEST_F(Dml, ANumberValueIsStoredAsItsText) {
    auto [integer, number, scaled] = number_columns();
    TTeskVar* text_column = column("L", 1, IT_LSTRING);
    // The values stand on both sides of the 15-digit limit: 999999999999999 has 15 digits and 1e15
    // has 16. Fractions check that an integer column answers alike on both ways, errors included.
    const double values[] = {-5, 42, 1, -1, 999999999999999.0, -999999999999999.0, 1e15, -0.0, 0, 2.5, -7.25, 1e20};
    for (TTeskVar* c : {integer, number, scaled, text_column})
        for (double x : values) {
            char* t = DoubleToString(x);
            const std::string as_text = convert(t, c);
            free(t);
            // The slot starts with a longer text, so a conversion that left any of the old content
            // or length behind would show.
            CPSTR slot = _CP_mkstr("old text longer than any number");
            TSingleValue val;
            val.AsDouble = x;
            errorc = 0;
            ConvertToTesk(&slot, IT_ARITH, &val, c);
            const std::string as_number = errorc ? "error " + std::to_string(errorc) : text(slot);
            _CP_str_full_free(&slot);
            EXPECT_EQ(as_text, as_number) << x << " into " << c->name;
        }
    // The loop compares the two conversions with each other, so a fault common to both would pass
    // it. These fixed results pin the text itself, here with the longest whole number and its
    // sign.
    EXPECT_EQ("-5", convert("-5", integer));
    CPSTR slot = _CP_str_null;
    TSingleValue val;
    val.AsDouble = -999999999999999.0;
    ConvertToTesk(&slot, IT_ARITH, &val, number);
    EXPECT_EQ("-999999999999999", text(slot));
    _CP_str_full_free(&slot);
}

TEST_F(Dml, UpdateReplacesValuesAndKeepsKeys) {
    TTeskVar* a = column("A", 1, IT_LSTRING);
    TTeskVar* key = column("ID", 0, IT_LSTRING, 1, 1);
    TSingleValue v1, v2;
    // The texts are heap copies because the test frees and replaces the key's text between runs.
    v1.AsCharPtr = strdup("new");
    v2.AsCharPtr = strdup("K1");
    // Columns and values run in parallel, each list ended by a null: "new" goes to attribute 1 and
    // "K1" to the key.
    TTeskVar* cols[] = {a, key, nullptr};
    TNodePtr values[] = {Make__CONSTANT_node(v1, 0), Make__CONSTANT_node(v2, 0), nullptr};
    ((GenericTNode*)values[0])->ResultType = IT_LSTRING;
    ((GenericTNode*)values[1])->ResultType = IT_LSTRING;
    __UPDATE_node n{};
    n.type = __UPDATE;
    n.f = f;
    n.updated = cols;
    n.values = values;
    CPSTR str[3] = {_CP_str_null, _CP_str_null, _CP_str_null};
    n.str = str;
    f->FileValueLevel = 1;
    // The key is set to the id the item already has, which is accepted. The new body differs from
    // the old one in attribute 1 alone.
    Run__UPDATE_node(&n);
    EXPECT_EQ(0, errorc);
    EXPECT_EQ(1, f->Updated);
    EXPECT_EQ("new" + AM + "v1" + VM + "v2" + VM + "v3" + VM + "v4", text(f->NewBody));

    free(((__CONSTANT_node*)values[1])->value.AsCharPtr);
    ((__CONSTANT_node*)values[1])->value.AsCharPtr = strdup("K2");
    Run__UPDATE_node(&n);
    EXPECT_EQ(MSG_KEY_CHANGED, errorc) << "a key set to another value";
    ASSERT_NE(nullptr, argerr);
    EXPECT_STREQ("ID", argerr);

    // Reset so that the next check sees the error of the empty key and not the one of the changed
    // key.
    errorc = 0;
    free(((__CONSTANT_node*)values[1])->value.AsCharPtr);
    ((__CONSTANT_node*)values[1])->value.AsCharPtr = strdup("");
    Run__UPDATE_node(&n);
    EXPECT_EQ(MSG_EMPTY_KEY, errorc);
    for (auto& s : str) _CP_str_full_free(&s);
    KillNode(values[0]);
    KillNode(values[1]);
}

TEST_F(Dml, DeletingTwoValuesOfOneItemRemovesBoth) {
    TTeskVar* b = column("B", 2, IT_LSTRING, 2);
    TTeskVar* cols[] = {b, nullptr};
    __DELETE_node n{};
    n.type = __DELETE;
    n.pfile = f;
    n.deletes = cols;
    f->FileValueLevel = 2;
    RowsModified = 0;
    // Removing v2 leaves v1, v3, v4. Position 3 still refers to the item as it was read, where it
    // is v3, now second; without the shift by one, v4 would be removed instead.
    f->nestidx[1] = 2;
    Run__DELETE_node(&n);
    f->nestidx[1] = 3;
    Run__DELETE_node(&n);
    EXPECT_EQ("a" + AM + "v1" + VM + "v4", text(f->NewBody)) << "the second deletion uses position 3 minus 1";
    EXPECT_EQ(2, RowsModified);

    _CP_str_full_free(&f->NewBody);
    f->NewBody = _CP_mkstr("x");
    // At level 1 a row stands for the item itself, not for one value of an attribute, so the same
    // node now drops the entire body.
    f->FileValueLevel = 1;
    Run__DELETE_node(&n);
    EXPECT_EQ(nullptr, f->NewBody) << "a whole item goes: the write-back deletes it";
}

TEST_F(Dml, ConstraintCalls) {
    f->account = strdup("ACC");
    f->dictlevel_filename = strdup("T");
    f->SQLname = strdup("T");
    f->NewBody = _CP_mkstr("b");
    // No subroutine is registered yet. The call still leaves the name it looked for in the file,
    // which the test reads next to register its own under that name.
    CheckConstraints(f);
    EXPECT_EQ(0, errorc);
    EXPECT_EQ(1, f->iNoConstraintFlag) << "no subroutine: the table is not checked";

    std::string name = text(f->CPconstraint_subcall);
    std::string seen;
    int answer = 1;
    bool call_ok = true;
    // The lambda captures by reference, so setting answer or call_ok later changes what the
    // following calls return. It keeps the argument up to the last '|' and replaces the return
    // code: "K1|b|0" becomes "K1|b|1".
    sql_fake::subroutines[name] = [&](std::string& v) {
        seen = v;
        v = v.substr(0, v.rfind('|') + 1) + std::to_string(answer);
        return call_ok;
    };
    // The first call marked the table as having no subroutine; the mark is cleared so that the one
    // just registered is looked up.
    f->iNoConstraintFlag = 0;
    f->iSubroutineIndex = 0;
    CheckConstraints(f);
    EXPECT_EQ("K1|b|0", seen) << "id, new body and a return code of 0";
    EXPECT_EQ(MSG_CONSTRAINT_REJECTED, errorc);
    errorc = 0;
    answer = 2;
    CheckConstraints(f);
    EXPECT_EQ(MSG_CONSTRAINT_DUPLICATE, errorc);
    errorc = 0;
    // The answer is back to a refusal and seen is emptied, so a call made for the null body would
    // show both in seen and as an error.
    answer = 1;
    seen.clear();
    _CP_str_full_free(&f->NewBody);
    f->NewBody = nullptr;
    CheckConstraints(f);
    EXPECT_EQ("", seen) << "a deletion is not shown to the subroutine";
    EXPECT_EQ(0, errorc);
    f->NewBody = _CP_mkstr("b");
    call_ok = false;
    CheckConstraints(f);
    EXPECT_EQ(MSG_CONSTRAINT_REJECTED, errorc) << "a failed call fails the row";
    EXPECT_EQ(0, f->iNoConstraintFlag) << "and does not turn the checks off";
}

}  // namespace
