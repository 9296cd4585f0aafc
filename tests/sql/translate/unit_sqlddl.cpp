// Table definitions from statement text: column types, stored defaults, constraints and sizes of
// CREATE TABLE, the ALTER TABLE actions, DROP, CREATE and DROP INDEX, and the messages of faulty
// definitions; the change rows the catalog program then receives.
#include <cstring>
#include <string>
#include <vector>

#include "fakes/sql_files_fake.h"
#include "sql/catalog/sqlcatalog.h"
#include "sql/support/sqldate.h"
#include "sql/translate/sqlddl.h"
#include "sql/files/sqlfile.h"
#include "sql/parse/sqlparse.h"
#include "sql/sql_fixture.h"

namespace {

// Runs single SQL definition statements through the parser and the matching translator, then
// checks the resulting description, the message returned or the change rows built from it. A test
// calls translate() first; col() and change_rows() then read what that call left in the fixture.
// Table and view statements fill d, index statements fill x, and a faulty definition may leave its
// argument in the global argerr. Each translate() discards the previous result, so nothing taken
// from d or x may be used after the next call.
class TableDefinitions : public SqlTest {
protected:
    void SetUp() override {
        SqlTest::SetUp();
        sql_files_fake::reset();
        // The account the tests expect wherever a statement names none: as the table's account, as
        // the owner of an unqualified referenced table and as the value of DEFAULT USER. It is
        // allocated here and freed in TearDown, which also nulls the pointer before the base
        // fixture is taken down.
        TESK_md = strdup("ACC");
    }
    void TearDown() override {
        TableInfoDestructor(d);
        IndexDescriptionDestructor(x);
        if (inst) FreeParserInstance(inst);
        free(TESK_md);
        TESK_md = nullptr;
        CurrentTableInfo = nullptr;
        SqlTest::TearDown();
    }
    // Parses one statement and translates it; the message.
    int translate(const char* sql) {
        // The last result is released here and not at the end of the call, so that the test can
        // inspect it after the message is returned.
        TableInfoDestructor(d);
        d = nullptr;
        IndexDescriptionDestructor(x);
        x = nullptr;
        if (inst) FreeParserInstance(inst);
        inst = (TParserInstance*)calloc(1, sizeof(TParserInstance));
        errorc = 0;
        // Exactly one statement is required, since only the first is translated. The helper's own
        // -1, like the -2 below for a statement kind it does not handle, keeps such input from
        // passing as a 0 for success.
        if (ParseMain(sql, ISQL_UNIX, inst) || inst->NumberOfStatementInstance != 1) return -1;
        node_t* root = inst->StatementInstance[0]->MainNode;
        errorc = 0;
        // Made for index statements too, although these fill x and leave the table description
        // aside; change_rows() therefore looks at x, not d, to tell the two apart.
        d = TableInfoConstructor();
        switch (root->etyp) {
        case 16: return CreateTableStatementKL(root, d);
        case 4: return AlterTableStatementKL(root, d);
        case 25: return DropTableOrViewStatementKL(root, d, ACTION_DROP_TABLE);
        case 26: return DropTableOrViewStatementKL(root, d, ACTION_DROP_VIEW);
        case 13: return CreateIndexStatementKL(root, &x);
        case 24: return DropIndexStatementKL(root, &x);
        default: return -2;
        }
    }
    // Finds a column by walking the linked list with a case-sensitive comparison. The result is
    // null if the name is absent, and it points into d, so it lasts only until the next
    // translate().
    TAttributeItem* col(const char* name) {
        for (TAttributeItem* a = d->AttributeList->first; a; a = a->next)
            if (strcmp(a->AttributeName, name) == 0) return a;
        return nullptr;
    }
    // Builds the change rows in readable form. Only the second output, the rows, is returned; the
    // first is just freed. If the builder fails the string stays empty, which no expected row
    // matches.
    std::string change_rows() {
        CPSTR t = _CP_str_null, a = _CP_str_null;
        std::string r;
        if ((x ? BuildIndexChange(x, OP_ADD, &t, &a) : BuildCatalogChange(d, &t, &a)) == 0) r.assign(CPTEXT(a), (size_t)CPLEN(a));
        // The three nested separators become printable: \xFE parts rows, \xFD the fields of a row
        // and \xFC the parts of one field. An index on x and y thus reads "8,1,i,x/y,0".
        for (char& c : r) c = c == '\xFE' ? '|' : c == '\xFD' ? ',' : c == '\xFC' ? '/' : c;
        _CP_str_full_free(&t);
        _CP_str_full_free(&a);
        return r;
    }
    // The fixture owns all three. They start null, are replaced by translate() and are released
    // for the last time in TearDown.
    TParserInstance* inst = nullptr;
    TCreateInfo* d = nullptr;
    TIndexDescription* x = nullptr;
};

TEST_F(TableDefinitions, EveryColumnTypeGetsItsCodeLengthAndScale) {
    ASSERT_EQ(0, translate("create table t (a char, b char(5), c varchar(20), d long varchar, e decimal(9,2), "
                           "f numeric, g smallint, h integer, i int, j float, k float(10), l double precision, "
                           "m real, n date, o time, p timestamp, q longvarbinary(100))"));
    // Missing sizes show the defaults: plain char has length 1, long varchar 256, numeric
    // precision 1 and float 14 with scale 4. An explicit float(10) changes the precision but keeps
    // scale 4. The integer types keep their own codes yet share the decimal value type.
    struct {
        const char* name;
        int code, prec, scale;
        TValueTypeId id;
    } rows[] = {{"a", DT_CHAR, 1, 0, ID_CHAR},         {"b", DT_CHAR, 5, 0, ID_CHAR},
                {"c", DT_VARCHAR, 20, 0, ID_VARCHAR},  {"d", DT_VARCHAR, 256, 0, ID_VARCHAR},
                {"e", DT_DECIMAL, 9, 2, ID_DECIMAL},   {"f", DT_DECIMAL, 1, 0, ID_DECIMAL},
                {"g", DT_SMALLINT, 0, 0, ID_DECIMAL},  {"h", DT_INTEGER, 0, 0, ID_DECIMAL},
                {"i", DT_INTEGER, 0, 0, ID_DECIMAL},   {"j", DT_DECIMAL, 14, 4, ID_DECIMAL},
                {"k", DT_DECIMAL, 10, 4, ID_DECIMAL},  {"l", DT_DECIMAL, 14, 4, ID_DECIMAL},
                {"m", DT_DECIMAL, 14, 4, ID_DECIMAL},  {"n", DT_DATE, 0, 0, ID_DATE},
                {"o", DT_TIME, 0, 0, ID_TIME},         {"p", DT_TIMESTAMP, 0, 0, ID_TIMESTAMP},
                {"q", DT_LONGVARBINARY, 100, 0, ID_LONGVARBINARY}};
    ASSERT_EQ(17, d->AttributeList->number);
    // Attribute ids must count from 0 in the order the columns are written, so the rows have to
    // stay in the statement's order.
    int id = 0;
    for (auto& r : rows) {
        TAttributeItem* a = col(r.name);
        ASSERT_NE(nullptr, a) << r.name;
        EXPECT_EQ(r.code, a->DataType) << r.name;
        EXPECT_EQ(r.prec, a->PrecLen) << r.name;
        EXPECT_EQ(r.scale, a->Scale) << r.name;
        EXPECT_EQ(r.id, a->AttributeType.TypeId) << r.name;
        EXPECT_EQ(1, a->Nullable) << r.name;
        EXPECT_EQ(-1, a->counter) << r.name;
        EXPECT_EQ(2, a->RetrieveType) << r.name;
        EXPECT_EQ(id++, a->AttributeId) << r.name;
        EXPECT_EQ(1, a->action) << r.name;
    }
    EXPECT_STREQ("t", d->SQLname);
    EXPECT_STREQ("ACC", d->Account);
    EXPECT_STREQ("t", d->TeskFile);
    EXPECT_EQ(-1, d->Modulo);
}

TEST_F(TableDefinitions, ImpossibleAndUnsupportedTypes) {
    // The first three are types with impossible sizes: no length, a scale above the precision, and
    // a float with fewer digits than the scale of 4 that floats receive. The rest are known to the
    // grammar but refused as not implemented.
    struct {
        const char* sql;
        int msg;
    } rows[] = {
        {"create table t (a char(0))", MSG_BAD_COLUMN_TYPE},
        {"create table t (a decimal(2,3))", MSG_BAD_COLUMN_TYPE},
        {"create table t (a float(3))", MSG_BAD_COLUMN_TYPE},
        {"create table t (a bigint)", MSG_NOT_IMPLEMENTED},
        {"create table t (a bit)", MSG_NOT_IMPLEMENTED},
        {"create table t (a binary(4))", MSG_NOT_IMPLEMENTED},
        {"create table t (a varbinary(4))", MSG_NOT_IMPLEMENTED},
        {"create table t (a money)", MSG_NOT_IMPLEMENTED},
    };
    for (auto& r : rows) EXPECT_EQ(r.msg, translate(r.sql)) << r.sql;
}

TEST_F(TableDefinitions, DefaultsAreCheckedAndStoredInTheDatabasesForm) {
    ASSERT_EQ(0, translate("create table t (a date default '2000-01-01', b int default -5, c char(3) default 'xy', "
                           "d decimal(5,2) default 1.5, e time default '10:20:30', "
                           "f timestamp default '2000-01-01 00:00:10', g char(8) default user, h int default null, i int)"));
    // A time is stored as seconds since midnight: 10:20:30 gives 36000 + 1200 + 30 = 37230. The
    // null entries of a and f are filled in below, because their day number is computed.
    struct {
        const char* name;
        const char* stored;
    } rows[] = {{"a", nullptr}, {"b", "-5"}, {"c", "xy"}, {"d", "1.5"}, {"e", "37230"}, {"f", nullptr}, {"g", "ACC"},
                {"h", nullptr}, {"i", nullptr}};
    char day[16];
    snprintf(day, sizeof day, "%d", countdays(1, 1, 2000));
    // A timestamp is the day number, an asterisk and the seconds of the day, here 10. The string
    // must outlive the loop, as the row keeps only a pointer into it.
    std::string ts = std::string(day) + "*10";
    rows[0].stored = day;
    rows[5].stored = ts.c_str();
    for (auto& r : rows) {
        TAttributeItem* a = col(r.name);
        ASSERT_NE(nullptr, a) << r.name;
        if (r.stored)
            EXPECT_STREQ(r.stored, a->DefaultValue) << r.name;
        else
            EXPECT_EQ(nullptr, a->DefaultValue) << r.name;
    }
    // Both i and h have a null DefaultValue; the Default flag alone tells a column without a
    // default from one declared DEFAULT NULL.
    EXPECT_EQ(0, col("i")->Default);
    EXPECT_EQ(1, col("h")->Default);
    EXPECT_EQ(MSG_BAD_DEFAULT, translate("create table t (a int default 'x')"));
    EXPECT_STREQ("x", argerr);
    EXPECT_EQ(MSG_BAD_DEFAULT, translate("create table t (a date default 'not a date')"));
    EXPECT_EQ(MSG_BAD_DEFAULT, translate("create table t (a decimal(5,2) default '1.5x')"));
}

TEST_F(TableDefinitions, ConstraintsAndTheirMessages) {
    ASSERT_EQ(0, translate("create table t (a int not null primary key, b char(3) unique, c int references u (x), "
                           "d int, constraint fk foreign key (d) references acc2.u2 (y), unique (b, d))"));
    ASSERT_NE(nullptr, d->PrimaryKeys);
    EXPECT_STREQ("a", d->PrimaryKeys->ColumnsNames[0]);
    EXPECT_EQ(0, d->PrimaryKeys->ColumnsNumbers[0]);
    // One comes from the UNIQUE on column b, the other from the table constraint over b and d.
    EXPECT_EQ(2, d->UniquesNumber);
    EXPECT_EQ(1, d->NotNullNumber);
    ASSERT_EQ(2, d->ReferencesNumber);
    EXPECT_STREQ("u", d->References[0]->BaseTableNameTo) << "constraints follow the elements' order";
    EXPECT_STREQ("u2", d->References[1]->BaseTableNameTo);
    EXPECT_STREQ("acc2", d->References[1]->BaseAccountTo);
    EXPECT_STREQ("fk", d->References[1]->ConstraintName);
    // The flag is 1 for the primary key column and 2 for a column declared unique.
    EXPECT_EQ(1, col("a")->PrimaryKeyFlg);
    EXPECT_EQ(2, col("b")->PrimaryKeyFlg);
    std::string r = change_rows();
    // Only the beginning is compared: the table row, the constraints and the first column. The
    // closing bar makes sure that column a's row ends there. The reference to plain u is completed
    // with the current account, giving u/ACC, while acc2.u2 keeps its own.
    EXPECT_EQ(0u, r.find("4,1,-1,0|3,1,a|6,1,b|6,1,b/d|5,1,a|7,1,c,,u/ACC,x|7,1,d,fk,u2/acc2,y|1,1,a,2,-1,,,1,8,0,0,0,,,0,|"))
        << r;

    struct {
        const char* sql;
        int msg;
        const char* arg;
    } rows[] = {
        {"create table t (a int, a char(2))", MSG_DUPLICATE_COLUMN, "a"},
        {"create table t (a int primary key, b int, primary key (b))", MSG_SECOND_PRIMARY_KEY, nullptr},
        {"create table t (a int, unique (z))", MSG_NO_SUCH_COLUMN, "z"},
        {"create table t (a int, unique (a, a))", MSG_COLUMN_TWICE_IN_CONSTRAINT, "a"},
        {"create table t (a int, b int, foreign key (a, b) references u (c))", MSG_REFERENCE_LENGTHS, nullptr},
        {"create table t (a int check (a > 1))", MSG_NOT_IMPLEMENTED, nullptr},
        {"drop table t restrict", MSG_NOT_IMPLEMENTED, " CASCADE/RESTRICT feature"},
        {"alter table t add primary key (a)", MSG_ALTER_KEY, nullptr},
        {"alter table t alter column a set default 3", MSG_NOT_IMPLEMENTED, nullptr},
    };
    for (auto& c : rows) {
        EXPECT_EQ(c.msg, translate(c.sql)) << c.sql;
        // A null arg means the row makes no claim about argerr, not that argerr must be null.
        if (c.arg) {
            EXPECT_STREQ(c.arg, argerr) << c.sql;
        }
    }
    // A reference may leave out the target's columns; the list then stays null, and the check that
    // both sides have equal lengths does not refuse it.
    EXPECT_EQ(0, translate("create table t (a int, b int, foreign key (a) references u)"));
    EXPECT_EQ(nullptr, d->References[0]->ReferencedColumnsList);
}

TEST_F(TableDefinitions, SizesGiveTheModulo) {
    // The expected values fit size / 2000 + 1 in whole numbers, with k as 1000 and m as 1000000:
    // 10k gives 5 + 1 = 6, 2m gives 1001 and 3999 gives 1 + 1 = 2. An explicit modulo is taken as
    // it is, except that 0 yields -1, the value of a table without any size.
    struct {
        const char* sql;
        int modulo;
    } rows[] = {{"create table t (a int) storage (initial 10k)", 6}, {"create table t (a int) modulo 7", 7},
                {"create table t (a int) modulo 0", -1}, {"create table t (a int) storage (initial 2m)", 1001},
                {"create table t (a int) storage (initial 3999)", 2}};
    for (auto& r : rows) {
        ASSERT_EQ(0, translate(r.sql)) << r.sql;
        EXPECT_EQ(r.modulo, d->Modulo) << r.sql;
    }
}

TEST_F(TableDefinitions, AlterAndDropRows) {
    // The first field is the kind of row and the second the action. For column z, dropping it and
    // dropping its default differ only in that action, 3 against 2. Here the whole text is
    // compared, so an extra row would fail the test.
    struct {
        const char* sql;
        const char* rows;
    } rows[] = {
        {"drop table t", "4,3,-1,0"},
        {"drop view v", "4,4,-1,0"},
        {"alter table t drop constraint c", "4,2,-1,0|9,3,c"},
        {"alter table t add column z char(2) not null", "4,2,-1,0|5,1,z|1,1,z,2,-1,,,1,3,2,0,0,,,0,"},
        {"alter table t drop column z", "4,2,-1,0|1,3,z,0,0,,,0,0,0,0,0,,,0,"},
        {"alter table t alter column z drop default", "4,2,-1,0|1,2,z,0,0,,,0,0,0,0,0,,,0,"},
        {"alter table t add constraint u1 unique (z)", "4,2,-1,0|6,1,z,u1"},
        {"create index i on t (x, y)", "8,1,i,x/y,0"},
        {"create unique index i on t (x)", "8,1,i,x,1"},
    };
    for (auto& r : rows) {
        ASSERT_EQ(0, translate(r.sql)) << r.sql;
        EXPECT_EQ(r.rows, change_rows()) << r.sql;
    }
    // Checked through x itself, since change_rows() builds index rows with OP_ADD. Both spellings,
    // "i from t" and "t.i", must give the same index and table.
    ASSERT_EQ(0, translate("drop index i from t"));
    EXPECT_STREQ("i", x->IndexName);
    EXPECT_STREQ("t", x->TeskFile->SQLname);
    ASSERT_EQ(0, translate("drop index t.i"));
    EXPECT_STREQ("i", x->IndexName);
    EXPECT_STREQ("t", x->TeskFile->SQLname);
}

}  // namespace
