// Statement translation over dictionary-described tables: golden plans (read order, access paths,
// checks, result columns) for a table of statements over four tables with and without indexes,
// and column binding (conversions, multivalued attributes, reserved names, synonyms of a
// catalogued table, unknown names with their offsets).
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/sql_files_fake.h"
#include "sql/catalog/sqlcatalog.h"
#include "sql/catalog/sqldesc.h"
#include "sql/files/sqlfile.h"
#include "sql/catalog/sqlinfo.h"
#include "sql/optimize/optimize.h"
#include "sql/parse/sqlparse.h"
#include "sql/translate/sqltrans.h"
#include "sql/stmt/stmt.h"
#include "sql/sql_fixture.h"

namespace {

const std::string AM = "\xFE", VM = "\xFD";

// An attribute-definition item: attribute number, conversion, justification, width and, for a
// column of values, 'C' (controlling) or 'D' (dependent).
std::string attr(int number, const std::string& conv = "", const std::string& just = "L", int width = 10,
                 const std::string& cd = "") {
    return "A" + AM + std::to_string(number) + AM + "" + AM + cd + AM + AM + AM + conv + AM + "" + AM + just + AM +
           std::to_string(width);
}

// A file-defining item whose attribute 8 lists the indexes and attribute 16 the columns of *.
std::string defining(const std::string& indexes, const std::string& columns) {
    std::string s = "D";
    for (int i = 2; i <= 16; i++) s += AM + (i == 8 ? indexes : i == 16 ? columns : "");
    return s;
}

void table(const std::string& name, std::map<std::string, std::string> dict, const std::string& indexes,
           const std::string& columns) {
    dict[name] = defining(indexes, columns);
    sql_fake::files[name + ",dict"] = dict;
    sql_fake::files[name + ",data"] = {};
}

// Employees, departments, projects and assignments. With indexes: EMP on DEPT (attribute 2),
// DEPT on CITY (3), ASG on EMP (1).
void schema(bool indexes) {
    table("EMP",
          {{"ID", attr(0)}, {"NAME", attr(1)}, {"DEPT", attr(2)}, {"SAL", attr(3, "MR2", "R", 9)},
           {"HIRED", attr(4, "D2-")}, {"PHONES", attr(5, "", "L", 10, "C")}, {"WAGE", attr(3, "MR2", "R", 9)},
           {"START", attr(6, "MTH")}},
          indexes ? "IA2" : "", "NAME DEPT SAL");
    table("DEPT", {{"ID", attr(0)}, {"NAME", attr(1)}, {"BOSS", attr(2)}, {"CITY", attr(3)}}, indexes ? "IA3" : "",
          "NAME CITY (I");
    table("PROJ", {{"ID", attr(0)}, {"DEPT", attr(1)}, {"BUDGET", attr(2, "MR0", "R", 8)}, {"TITLE", attr(3)}}, "",
          "TITLE BUDGET");
    table("ASG", {{"ID", attr(0)}, {"EMP", attr(1)}, {"PROJ", attr(2)}, {"HOURS", attr(3, "MR1", "R", 5)}},
          indexes ? "IA1" : "", "EMP PROJ HOURS");
}

class Translate : public SqlTest {
protected:
    TParserInstance* inst = nullptr;
    void TearDown() override {
        release();
        SqlTest::TearDown();
    }
    void release() {
        if (!inst) return;
        for (int i = 0; i < inst->NumberOfStatementInstance; i++) StatementTreeDestructor(inst->StatementInstance[i]);
        FreeParserInstance(inst);
        inst = nullptr;
    }
    // Parses and translates; the message or 0.
    int translate(const std::string& sql) {
        release();
        errorc = 0;
        free(argerr);
        argerr = nullptr;
        inst = (TParserInstance*)calloc(1, sizeof(TParserInstance));
        if (ParseMain(sql.c_str(), ISQL_UNIX, inst)) return errorc;
        return GenerateExecutableTrees(inst, 0);
    }
    TStatementDescription* description(int i = 0) {
        return (TStatementDescription*)inst->StatementInstance[i]->StatementDescription;
    }
    TTransLevel* level(int i) { return description()->levels[i]; }
    TTeskVar* column(int lvl, const char* name) {
        TTransLevel* L = level(lvl);
        for (int i = 0; i < L->ncolumns; i++)
            if (L->columns[i]->name && strcasecmp(L->columns[i]->name, name) == 0) return L->columns[i];
        return nullptr;
    }
    // What the golden table records of a statement: its plan, result columns and sort keys, or its
    // message with the argument and offset.
    std::string outcome(const std::string& sql) {
        std::ostringstream o;
        int r = translate(sql);
        if (r) {
            o << "ERROR: " << r << " \"" << (argerr ? argerr : "") << "\" @ " << inst->SyntaxErrorPosition << "\n";
            return o.str();
        }
        for (int i = 0; i < inst->NumberOfStatementInstance; i++) {
            char* plan = StatementPlanText(inst->StatementInstance[i]);
            o << plan;
            free(plan);
            TStatementDescription* d = description(i);
            if (d->ncols) {
                o << "COLUMNS:";
                for (int c = 0; c < d->ncols; c++) o << " " << d->titles[c] << "/" << d->widths[c];
                o << "\n";
            }
            if (d->norders) {
                o << "ORDER:";
                for (int k = 0; k < d->norders; k++) {
                    TTransLevel* m = d->levels[0];
                    o << " " << m->orders[k].Index + 1 << (m->orders[k].Dir == SD_DESC ? "d" : "a");
                }
                o << "\n";
            }
        }
        return o.str();
    }
};

// A catalog entry from its attributes (1-based; missing ones empty).
std::string entry(const std::vector<std::pair<int, std::string>>& attrs) {
    std::vector<std::string> a(41);
    for (auto& p : attrs) a[(size_t)p.first - 1] = p.second;
    std::string s;
    for (size_t i = 0; i < a.size(); i++) s += (i ? AM : "") + a[i];
    return s;
}

// The SQL catalog (file TABLES of account SQL) open, holding the given entries; tables of account
// ACC. Closed again at the end of the test.
class Catalogued : public Translate {
protected:
    void SetUp() override {
        Translate::SetUp();
        sql_files_fake::reset();
        TESK_md = strdup("ACC");
        sql_fake::files["SQL,TABLES,,dict"];
        sql_fake::files["SQL,TABLES,,data"];
        TF_Layer()->CatalogIndexHandler = -1;
        ASSERT_EQ(1, CatalogOpen());
    }
    void TearDown() override {
        release();
        CatalogClose();
        TF_CloseFiles(1);
        free(TESK_md);
        TESK_md = nullptr;
        Translate::TearDown();
    }
    // Table SQLNAME kept in file FILE of account ACC (empty dictionary and data).
    void add(const std::string& sqlname, const std::string& file, const std::string& text) {
        sql_fake::files["SQL,TABLES,,data"][sqlname + ";ACC"] = text;
        sql_fake::files["ACC," + file + ",,dict"];
        sql_fake::files["ACC," + file + ",,data"];
    }
    // ITEMS in file ITM: ID the key, NAME a VARCHAR(10) at attribute 1, QTY an INTEGER at 2, and
    // CODE, another name for NAME.
    void catalogued_schema() {
        sql_fake::files["SQL,TABLES,,dict"];
        sql_fake::files["SQL,TABLES,,data"];
        add("ITEMS", "ITM",
            entry({{1, "ITEMS"}, {2, "ACC"}, {3, "ITM"}, {4, "1"},
                   {6, "ID" + VM + "NAME" + VM + "QTY" + VM + "CODE"},
                   {7, "1" + VM + "2" + VM + "2" + VM + "3"},
                   {8, "0" + VM + "1" + VM + "2" + VM + "0"},
                   {10, VM + VM + VM + "NAME"},
                   {11, "0" + VM + "1" + VM + "1" + VM + "1"},
                   {12, "15" + VM + "15" + VM + "8" + VM + "15"},
                   {13, "10" + VM + "10" + VM + "0" + VM + "10"},
                   {14, "0" + VM + "0" + VM + "0" + VM + "0"},
                   {15, "0" + VM + "0" + VM + "0" + VM + "0"},
                   {21, "0"},
                   {22, "ID"}}));
    }
};

// STAFF in file STF: ID the key (the item id), PAY a DECIMAL(7,2) at attribute 3, SALARY another
// name for PAY. GHOST: ID and LOST, another name for a column the entry lacks.
std::string staff_entry(const std::string& sqlname = "STAFF", const std::string& third = "SALARY",
                        const std::string& target = "PAY") {
    return entry({{1, sqlname}, {2, "ACC"}, {3, "STF"}, {4, "1"},
                  {6, "ID" + VM + "PAY" + VM + third},
                  {7, "1" + VM + "2" + VM + "3"},
                  {8, "0" + VM + "3" + VM + "0"},
                  {10, VM + VM + target},
                  {11, "0" + VM + "1" + VM + "1"},
                  {12, "15" + VM + "5" + VM + "5"},
                  {13, "10" + VM + "7" + VM + "7"},
                  {14, "0" + VM + "2" + VM + "2"},
                  {15, "0" + VM + "2" + VM + "2"},
                  {21, "0"},
                  {22, "ID"}});
}

std::string golden_path() { return std::string(Q4_SOURCE_DIR) + "/tests/sql/translate/plan_golden.txt"; }

// The table: "@indexes on|off" switches the schema; "SQL: text" is followed by its outcome up to
// the next blank line. With Q4_SQL_GOLDEN_UPDATE=1 the outcomes are rewritten.
TEST_F(Catalogued, GoldenPlans) {
    std::ifstream in(golden_path());
    ASSERT_TRUE(in) << golden_path();
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    bool update = getenv("Q4_SQL_GOLDEN_UPDATE") && *getenv("Q4_SQL_GOLDEN_UPDATE") == '1';
    std::ostringstream rewritten;
    int statements = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string& l = lines[i];
        if (l.rfind("@indexes ", 0) == 0) {
            sql_fake::files.clear();
            schema(l == "@indexes on");
            catalogued_schema();
            sql_files_fake::walk_groups = 0;  // no file's size is known: every table weighs the same
            rewritten << l << "\n";
            continue;
        }
        if (l.rfind("SQL: ", 0) != 0) {
            if (l.empty() || l[0] == '#') rewritten << l << "\n";
            continue;
        }
        std::string expected;
        size_t j = i + 1;
        for (; j < lines.size() && !lines[j].empty(); j++) expected += lines[j] + "\n";
        std::string got = outcome(l.substr(5));
        EXPECT_EQ(got, expected) << l;
        rewritten << l << "\n" << got;
        statements++;
        i = j - 1;
    }
    release();
    EXPECT_GE(statements, 40);
    // files kept open for later statements are closed with the removable ones: no handle leaks
    TF_CloseFiles(0);
    EXPECT_EQ(sql_fake::open_handles, 2) << "only the catalog stays open";
    if (update) {
        std::ofstream out(golden_path());
        out << rewritten.str();
    }
}

// The search leaves orders that cannot beat one found already; it must still choose the way that
// following every order chooses (ties included: they go to the later table), for every statement
// of the golden table and for joins of up to five tables in every written order.
TEST_F(Catalogued, TheBoundedSearchChoosesTheWayOfTheFullSearch) {
    std::ifstream in(golden_path());
    ASSERT_TRUE(in) << golden_path();
    std::vector<std::string> statements;
    for (std::string l; std::getline(in, l);)
        if (l.rfind("SQL: ", 0) == 0) statements.push_back(l.substr(5));
    const char* joins[] = {
        "select e.name from emp e, dept d, proj p, asg a where e.dept = d.id and a.emp = e.id and a.proj = p.id",
        "select e.name from asg a, proj p, dept d, emp e where e.dept = d.id and a.emp = e.id and a.proj = p.id "
        "and d.city = 'Rome'",
        "select e.name, b.name from emp e, dept d, emp b, asg a, proj p where e.dept = d.id and d.boss = b.id and "
        "a.emp = e.id and a.proj = p.id",
        "select e.name from proj p, emp b, asg a, dept d, emp e where d.boss = b.id and e.dept = d.id and "
        "a.emp = e.id and a.proj = p.id and p.budget > 100 and b.sal > 10",
        "select e.name from emp e, dept d, proj p, asg a where e.id = '1' and a.emp = e.id and p.dept = d.id",
    };
    for (const char* j : joins) statements.push_back(j);
    int compared = 0;
    for (bool indexes : {false, true}) {
        sql_fake::files.clear();
        schema(indexes);
        catalogued_schema();
        sql_files_fake::walk_groups = 0;  // no file's size is known: every table weighs the same
        for (const std::string& sql : statements) {
            SearchBounded = 0;
            std::string full = outcome(sql);
            SearchBounded = 1;
            EXPECT_EQ(outcome(sql), full) << sql << (indexes ? " (indexes)" : "");
            compared++;
        }
    }
    SearchBounded = 1;
    EXPECT_GE(compared, 90);
}

// Files are kept in capitals and written in small letters: a name found in capitals is tried that
// way first next time, and when the file in capitals is gone the name as written is found again.
TEST_F(Translate, AFileNamedInCapitalsIsFoundFromSmallLetters) {
    schema(false);
    ASSERT_EQ(translate("select name from emp"), 0) << errorc;
    ASSERT_EQ(translate("select name from emp"), 0) << errorc;
    auto dict = sql_fake::files["EMP,dict"];
    sql_fake::files.erase("EMP,dict");
    sql_fake::files.erase("EMP,data");
    sql_fake::files["emp,dict"] = dict;
    sql_fake::files["emp,data"] = {};
    ASSERT_EQ(translate("select name from emp"), 0) << errorc;
    EXPECT_EQ(std::string(level(0)->tables[0]->name), "emp");
    sql_fake::files.erase("emp,dict");
    sql_fake::files.erase("emp,data");
    EXPECT_EQ(translate("select name from emp"), MSG_NO_TABLE);
}

// The name as written wins whenever its file exists: a text translated after a file "emp" was made
// beside "EMP" opens "emp", however often "emp" was found in capitals before. Within one text a
// name found in capitals is not looked for as written again.
TEST_F(Translate, TheNameAsWrittenWinsOnceItsFileExists) {
    schema(false);
    ASSERT_EQ(translate("select name from emp"), 0) << errorc;
    // (a file kept open since the text before is taken back by one open)
    int before = sql_fake::opens;
    ASSERT_EQ(translate("select name from emp"), 0) << errorc;
    const int once = sql_fake::opens - before;
    before = sql_fake::opens;
    ASSERT_EQ(translate("select e.name from emp e, emp b"), 0) << errorc;
    EXPECT_EQ(once, sql_fake::opens - before)
        << "the second \"emp\" of the text goes to the capitals at once, which the first opened: it shares that file";
    ASSERT_EQ(std::string(level(0)->tables[1]->name), "EMP");
    sql_fake::files["emp,dict"] = sql_fake::files["EMP,dict"];
    sql_fake::files["emp,data"] = {};
    ASSERT_EQ(translate("select name from emp"), 0) << errorc;
    EXPECT_EQ(std::string(level(0)->tables[0]->name), "emp") << "a file made since under the name as written";
    sql_fake::files.erase("emp,dict");
    sql_fake::files.erase("emp,data");
    ASSERT_EQ(translate("select name from emp"), 0) << errorc;
    EXPECT_EQ(std::string(level(0)->tables[0]->name), "EMP");
}

TEST_F(Translate, ConversionsGiveTypesAndScales) {
    schema(false);
    ASSERT_EQ(translate("select sal, hired, start, name from emp"), 0) << errorc;
    TTeskVar* sal = column(0, "SAL");
    ASSERT_NE(sal, nullptr);
    EXPECT_EQ(sal->rt_type, IT_ARITH);
    EXPECT_EQ(sal->TeskScale, 100);
    EXPECT_EQ(std::string(CPTEXT(sal->Oconv), CPLEN(sal->Oconv)), "MR20");  // the engine scales itself
    TTransLevel* L = level(0);
    EXPECT_EQ(L->types[sal->indx].TypeId, ID_DECIMAL);
    EXPECT_EQ(L->types[sal->indx].type_desc.num_type.scale, 2);
    EXPECT_EQ(L->types[sal->indx].type_desc.num_type.precision, 7);
    EXPECT_EQ(column(0, "HIRED")->rt_type, IT_DATE);
    EXPECT_EQ(column(0, "START")->rt_type, IT_TIME);
    EXPECT_EQ(column(0, "NAME")->rt_type, IT_MULTITYPE);
    EXPECT_EQ(L->types[column(0, "NAME")->indx].TypeId, ID_UNKNOWN);
    // a correlative is applied in its F form by the column's extraction step
    sql_fake::files["EMP,dict"]["TOTAL"] = "A" + AM + "7" + AM + AM + AM + AM + AM + AM + "A;1+2" + AM + "R" + AM + "5";
    ASSERT_EQ(translate("select total from emp"), 0) << errorc;
    TTeskVar* total = column(0, "TOTAL");
    ASSERT_NE(total->FCorrelation, nullptr);
    EXPECT_EQ(std::string(CPTEXT(total->FCorrelation), CPLEN(total->FCorrelation)), "F;1;2;+;");
    const TProcessValueInfo* step = &total->fileptr->ProcessValueInfo[0][0];
    EXPECT_EQ(step->VariableDescription, total);
    EXPECT_EQ(step->Correlative, &total->FCorrelation);
}

TEST_F(Translate, MultivaluedAttributesLoopOnTheirValues) {
    schema(false);
    ASSERT_EQ(translate("select name from emp where phones = '555'"), 0) << errorc;
    TTeskVar* phones = column(0, "PHONES");
    ASSERT_NE(phones, nullptr);
    EXPECT_EQ(phones->LevelsNumber, 2);
    EXPECT_EQ(phones->RetrieveType, 1);  // the controlling attribute
    TTeskFile* f = phones->fileptr;
    EXPECT_EQ(f->FileValueLevel, 2);
    EXPECT_EQ(f->ProcessValueSizes[1], 1);
    EXPECT_EQ(f->ProcessValueInfo[1][0].ExtractIndex, -1);  // every value in turn
    EXPECT_EQ(f->ProcessValueInfo[1][0].TargetWhereTablePos, phones->indx);
    // attribute 5 comes out of the item first, then each of its values
    EXPECT_EQ(f->ProcessValueInfo[0][1].ExtractIndex, 5);
    EXPECT_EQ(f->ProcessValueInfo[0][1].TargetWhereTablePos, f->ProcessValueInfo[1][0].SourceWhereTablePos);
    char* plan = StatementPlanText(inst->StatementInstance[0]);
    EXPECT_NE(strstr(plan, "loop on values of emp"), nullptr) << plan;
    free(plan);
}

TEST_F(Translate, ReservedNamesAndTheItemIdKey) {
    schema(false);
    ASSERT_EQ(translate("select a0, a12, \"####\" from emp where a3 = 5"), 0) << errorc;
    TTeskVar* id = column(0, "a0");
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->PrimaryLevel, 1);  // A0 becomes the key of a table without one
    EXPECT_EQ(column(0, "a12")->counter, 12);
    EXPECT_EQ(column(0, "a3")->counter, 3);
    EXPECT_EQ(translate("select a12x from emp"), 1);
    EXPECT_STREQ(argerr, "a12x");
    EXPECT_EQ(translate("select !!!! from emp"), 26);  // not a name in the grammar
}

TEST_F(Translate, UnknownNamesGiveTheirOffsets) {
    schema(false);
    struct Case {
        const char* sql;
        int message;
        const char* arg;
        const char* at;  // the text at the reported offset
    } cases[] = {
        {"select name, zz from emp", 1, "zz", "zz"},
        {"select e.name from emp e where e.nothing = 1", 1, "nothing", "e .nothing"},
        {"select name from nosuch", 3, "nosuch", "nosuch"},
        {"select e.name from emp e, nope n where e.id = n.id", 3, "nope", "nope"},
        {"select name from emp e, dept d", 2, "name", "name"},
        {"select x from emp where 'x' = x", 1, "x", "x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(translate(c.sql), c.message) << c.sql;
        EXPECT_STREQ(argerr, c.arg) << c.sql;
        const char* text = inst->SQLText + inst->SyntaxErrorPosition;
        EXPECT_EQ(strncmp(text, c.at, strlen(c.at)), 0) << c.sql << " at " << text;
    }
}

TEST_F(Catalogued, ColumnsComeFromTheEntryWithTheirSynonyms) {
    add("STAFF", "STF", staff_entry());
    ASSERT_EQ(translate("select salary, pay from staff where id = '3'"), 0) << errorc << " " << (argerr ? argerr : "");
    TTeskVar* salary = column(0, "SALARY");
    ASSERT_NE(salary, nullptr);
    EXPECT_EQ(salary->counter, 3);  // the attribute PAY holds
    EXPECT_EQ(salary->TeskScale, 100);
    EXPECT_EQ(salary->rt_type, IT_ARITH);
    EXPECT_EQ(level(0)->types[salary->indx].TypeId, ID_DECIMAL);
    TTeskVar* id = column(0, "ID");
    EXPECT_EQ(id->PrimaryLevel, 1);
    EXPECT_EQ(id->RetrieveType, 0) << "the key column is the item id";
    EXPECT_STREQ(level(0)->tables[0]->name, "STF") << "the file the entry names";
    char* plan = StatementPlanText(inst->StatementInstance[0]);
    EXPECT_NE(strstr(plan, "read by key staff"), nullptr) << plan;
    free(plan);
    // * gives the entry's columns in order; a name in small letters finds its column
    ASSERT_EQ(translate("select * from staff"), 0) << errorc;
    EXPECT_EQ(description()->ncols, 3);
    add("GHOST", "STF", staff_entry("GHOST", "LOST", "NOWHERE"));
    EXPECT_EQ(translate("select lost from ghost"), 1);
    EXPECT_STREQ(argerr, "lost");
    EXPECT_EQ(translate("select nothing from staff"), 1);
    EXPECT_STREQ(argerr, "nothing");
    // an entry naming a number that is none is damaged: refused, never half described
    add("BAD", "STF", entry({{1, "BAD"}, {2, "ACC"}, {3, "STF"}, {4, "x"}}));
    EXPECT_EQ(translate("select id from bad"), 18);
    // files kept open for later statements are closed with the removable ones: no handle leaks
    TF_CloseFiles(0);
    EXPECT_EQ(sql_fake::open_handles, 2) << "only the catalog stays open";
}

// PARTS in file PRT with the column list (attribute 5) given: ID the key, NAME at attribute 1,
// ALT at attribute 1 too, CODE another name for NAME, QTY an INTEGER at 2.
std::string parts_entry(const std::string& sqlname, const std::string& list) {
    return entry({{1, sqlname}, {2, "ACC"}, {3, "PRT"}, {4, "1"}, {5, list},
                  {6, "ID" + VM + "NAME" + VM + "ALT" + VM + "CODE" + VM + "QTY"},
                  {7, "1" + VM + "2" + VM + "2" + VM + "3" + VM + "2"},
                  {8, "0" + VM + "1" + VM + "1" + VM + "0" + VM + "2"},
                  {10, VM + VM + VM + "NAME" + VM},
                  {11, "0" + VM + "1" + VM + "1" + VM + "1" + VM + "1"},
                  {12, "15" + VM + "15" + VM + "15" + VM + "15" + VM + "8"},
                  {13, "10" + VM + "10" + VM + "10" + VM + "10" + VM + "0"},
                  {21, "0"},
                  {22, "ID"}});
}

TEST_F(Catalogued, TheColumnListOfATableAndItsFaults) {
    struct Case {
        const char* list;
        int message;
        const char* arg;
    } cases[] = {
        {"ID NAME QTY", 0, ""},      {"ID,NAME NAME", 64, "NAME"}, {"ID NAME ALT", 65, "ALT"},
        {"ID CODE", 67, "CODE"},     {"ID GONE", 18, "GONE"},
    };
    for (const Case& c : cases) {
        add("PARTS", "PRT", parts_entry("PARTS", c.list));
        EXPECT_EQ(translate("insert into parts (id) values ('1')"), c.message) << c.list;
        EXPECT_STREQ(argerr ? argerr : "", c.arg) << c.list;
        EXPECT_EQ(translate("delete from parts where id = '1'"), c.message) << c.list;
    }
    // without a list of its own the entry's columns count, other names left out
    add("PARTS", "PRT", parts_entry("PARTS", ""));
    EXPECT_EQ(translate("insert into parts values ('1', 'a', 'b', 3)"), 65) << "NAME and ALT share attribute 1";
    EXPECT_STREQ(argerr, "ALT");
}

TEST_F(Catalogued, DeleteTakesTheColumnsOfTheTablesThatReferenceIt) {
    add("PARTS", "PRT", parts_entry("PARTS", "ID NAME QTY"));
    add("LINES", "LNS", parts_entry("LINES", "ID QTY"));
    sql_files_fake::indexes["REFS|X"]["PARTS"] = "LINES;ACC";
    CPSTR file = _CP_mkstr("REFS"), ex = _CP_mkstr("X");
    ASSERT_EQ(0, _CP_root(file, ex, &TF_Layer()->RefByCatalogIndexHandler));
    ASSERT_EQ(translate("delete from parts where qty < 1"), 0) << errorc << " " << (argerr ? argerr : "");
    __GLOBAL_SELECT_node* g = (__GLOBAL_SELECT_node*)inst->StatementInstance[0]->MainExecNode;
    __DELETE_node* d = (__DELETE_node*)((__SELECT_node*)g->SubLevelNode)->InsertNode;
    ASSERT_EQ(((GenericTNode*)d)->type, __DELETE);
    std::string names;
    for (TTeskVar** v = d->deletes; *v; v++) names += std::string((*v)->name) + " ";
    names += "/ ";
    for (TTeskVar** v = d->references; *v; v++) names += std::string((*v)->name) + " ";
    EXPECT_EQ(names, "ID NAME qty / ID QTY ") << "a column the statement names keeps the name it used";
    // a referencing table that cannot be opened fails the statement, naming it
    sql_files_fake::indexes["REFS|X"]["PARTS"] = "LINES;ACC" + AM + "GONE;ACC";
    EXPECT_EQ(translate("delete from parts where qty < 1"), 3);
    EXPECT_STREQ(argerr, "GONE");
    release();
    TF_Layer()->RefByCatalogIndexHandler = -1;
    _CP_str_free(file);
    _CP_str_free(ex);
}

TEST_F(Catalogued, IndexStatementsPassTheirChangeWhenRun) {
    add("STAFF", "STF", staff_entry());
    std::vector<std::string> seen;
    sql_files_fake::on_catalog = [&](const std::string& t, const std::string& a, std::string& err, std::string& arg) {
        seen.push_back(t + "|" + a);
        if (a.find("bad") != std::string::npos) {
            err = "40";
            arg = "bad";
        }
    };
    ASSERT_EQ(translate("create index ix on staff (pay, id)"), 0) << errorc;
    EXPECT_TRUE(seen.empty()) << "nothing is passed while the statement is translated";
    EXPECT_EQ(InitCreateIndexRuntime(inst->StatementInstance[0]), 0);
    EXPECT_EQ(returnc, 510);
    ASSERT_EQ(translate("drop index ix from staff"), 0) << errorc;
    EXPECT_EQ(InitDropIndexRuntime(inst->StatementInstance[0]), 0);
    EXPECT_EQ(returnc, 511);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "staff" + VM + "ACC" + VM + "staff|8" + VM + "1" + VM + "ix" + VM + "pay\xFCid" + VM + "0");
    EXPECT_EQ(seen[1], "staff" + VM + "ACC" + VM + "staff|8" + VM + "3" + VM + "ix");
    ASSERT_EQ(translate("create unique index bad on staff (pay)"), 0) << errorc;
    EXPECT_EQ(InitCreateIndexRuntime(inst->StatementInstance[0]), 40);
    EXPECT_STREQ(argerr, "bad");
    sql_files_fake::on_catalog = nullptr;
}

TEST_F(Translate, GroupingAndAggregateSlots) {
    schema(false);
    ASSERT_EQ(translate("select dept, sum(sal), count(*), sum(sal) from emp group by dept, dept"), 0) << errorc;
    TTransLevel* L = level(0);
    EXPECT_EQ(L->ngroup, 1);  // a column named twice takes one place
    EXPECT_EQ(L->nfunc, 2);   // SUM(sal) twice takes one slot
    EXPECT_EQ(L->func_ids[0], FI_SUM);
    EXPECT_EQ(L->func_ids[1], FI_COUNT_ALL);
    EXPECT_EQ(L->default_flags[1].Flag, ZERO_FLAG);
    EXPECT_EQ(translate("select name, count(*) from emp group by dept"), 9);
    EXPECT_STREQ(argerr, "name");
    EXPECT_EQ(translate("select count(sum(sal)) from emp"), 8);
    EXPECT_EQ(translate("select sum(sal) from emp where count(*) > 1"), 23);
}

TEST_F(Translate, UpdateAssignments) {
    schema(false);
    EXPECT_EQ(translate("update emp set name = 'x', name = 'y'"), 2);
    EXPECT_EQ(translate("update emp set hired = 'x'"), 11);
    EXPECT_EQ(translate("update emp set hired = {d '2001-01-01'}, sal = sal * 2 where id = '1'"), 0) << errorc;
    EXPECT_EQ(translate("update emp set sal = {d '2001-01-01'}"), 11);
}

// The casing flags: titles in small letters (casing on) or capitals (casing on and set), and only
// an index marked for the casing mode ("ICA3") serves a column under it.
TEST_F(Translate, CasingFlagsChangeTitlesAndTheIndexesThatServe) {
    schema(true);
    struct {
        long flags;
        const char* title;
        bool indexed;
    } cases[] = {{0, "Name", true}, {FLAG_CASING_ON, "name", true}, {FLAG_CASING_ON | FLAG_CASING, "NAME", false}};
    for (auto& k : cases) {
        CasingFlag = 0;
        GetFlags(k.flags);
        ASSERT_EQ(translate("select Name from dept where city = 'X'"), 0) << k.flags;
        EXPECT_STREQ(k.title, description()->titles[0]) << k.flags;
        EXPECT_EQ(k.indexed, column(0, "CITY")->Indexed != 0) << k.flags;
    }
    table("DEPT", {{"ID", attr(0)}, {"NAME", attr(1)}, {"BOSS", attr(2)}, {"CITY", attr(3)}}, "ICA3", "NAME CITY");
    ASSERT_EQ(translate("select name from dept where city = 'X'"), 0);
    EXPECT_NE(0, column(0, "CITY")->Indexed) << "the casing mode's own index";
    CasingFlag = 0;
    GetFlags(0);
    ASSERT_EQ(translate("select name from dept where city = 'X'"), 0);
    EXPECT_EQ(0, column(0, "CITY")->Indexed);
}

TEST_F(Translate, TransactionsAndPrivileges) {
    schema(false);
    // privileges are not kept: the statements translate and complete as not implemented
    for (const char* sql : {"grant select on emp to public", "revoke all privileges on emp from clerk"}) {
        ASSERT_EQ(translate(sql), 0) << sql;
        returnc = 0;
        EXPECT_EQ(InitNIRuntime(inst->StatementInstance[0]), 0);
        EXPECT_EQ(returnc, 98);
    }
    ASSERT_EQ(translate("set transaction read write, isolation level read uncommitted"), 0);
    EXPECT_EQ(InitTransRuntime(inst->StatementInstance[0]), 61);
    errorc = 0;
    trans_lvl = 2;
    trans_acc = 1;
    ASSERT_EQ(translate("set transaction isolation level read uncommitted"), 0);
    EXPECT_EQ(InitTransRuntime(inst->StatementInstance[0]), 0);
    EXPECT_EQ(trans_lvl, 1);
    EXPECT_EQ(trans_acc, 0);
    EXPECT_EQ(returnc, 507);
    ASSERT_EQ(translate("set transaction"), 0);
    EXPECT_EQ(InitTransRuntime(inst->StatementInstance[0]), 26);
    trans_lvl = 2;
    trans_acc = 1;
}

TEST_F(Translate, ALongChainIsTranslatedOrRefused) {
    schema(false);
    std::string sql = "select sal";
    for (int i = 0; i < 40000; i++) sql += "+sal";
    sql += " from emp";
    int r = translate(sql);
    EXPECT_NE(r, 0);  // deeper than a statement may be: refused by the parser, never a crash
    sql = "select sal";
    for (int i = 0; i < 500; i++) sql += "+sal";
    sql += " from emp where name in (";
    for (int i = 0; i < 5000; i++) sql += (i ? ",'" : "'") + std::to_string(i % 1000) + "'";
    sql += ")";
    EXPECT_EQ(translate(sql), 0) << errorc;
}

}  // namespace
