// The SQL grammar and ParseMain: a golden table of statements with their trees, query levels and
// errors, plus the error positions, modes and limits.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sqldump.h"
#include "sql/parse/sqlparse.h"
#include "sql/parse/sqlscan.h"
#include "sql/sql_fixture.h"

namespace {

struct Parsed {
    int result = 0;
    std::vector<std::string> lines;  // TREE, LEVELS and ERROR lines
};

// Parses a text into a fresh instance and describes the outcome; the instance is released.
Parsed parse(const std::string& sql, int mode = ISQL_UNIX, TParserInstance** keep = nullptr) {
    Parsed p;
    errorc = 0;
    TParserInstance* inst = (TParserInstance*)calloc(1, sizeof(TParserInstance));
    p.result = ParseMain(sql.c_str(), mode, inst);
    for (int i = 0; i < inst->NumberOfStatementInstance; i++) {
        char* t = DumpTree(inst->StatementInstance[i]->MainNode);
        p.lines.push_back(std::string("TREE: ") + t);
        free(t);
    }
    char* l = DumpLevels(inst->GlobalList);
    p.lines.push_back(std::string("LEVELS: ") + l);
    free(l);
    if (p.result)
        p.lines.push_back("ERROR: " + std::to_string(errorc) + " @ " + std::to_string(inst->SyntaxErrorPosition));
    if (keep)
        *keep = inst;
    else
        FreeParserInstance(inst);
    return p;
}

struct Record {
    std::string sql;
    std::vector<std::string> want;
};

std::string golden_path() { return std::string(Q4_SOURCE_DIR) + "/tests/sql/parse/parser_golden.txt"; }

std::vector<Record> read_golden() {
    std::vector<Record> recs;
    std::ifstream in(golden_path());
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("SQL: ", 0) == 0) {
            recs.push_back({line.substr(5), {}});
        } else if (!recs.empty() && (line.rfind("TREE: ", 0) == 0 || line.rfind("LEVELS: ", 0) == 0 ||
                                     line.rfind("ERROR: ", 0) == 0)) {
            recs.back().want.push_back(line);
        }
    }
    return recs;
}

}  // namespace

using SqlParser = SqlTest;

// Each statement of the table is parsed and its trees, levels and error compared with the table.
// With Q4_SQL_GOLDEN_UPDATE=1 in the environment the table is rewritten from the parser's output.
TEST_F(SqlParser, GoldenTable) {
    std::vector<Record> recs = read_golden();
    ASSERT_GE(recs.size(), 60u) << golden_path();
    bool update = getenv("Q4_SQL_GOLDEN_UPDATE") && *getenv("Q4_SQL_GOLDEN_UPDATE") == '1';
    std::ostringstream out;
    out << "# Statements of the SQL grammar with their parse trees, query levels and errors.\n"
           "# [kind/sub \"heading\"](children) is an inner node, {kind:text} a leaf, - a null child,\n"
           "# .n=v the node's number, .c=v a leaf's count field; LEVELS lists each query level as\n"
           "# L<i>:pt<part_type>^<parent>, f when it uses a set function, and its column names;\n"
           "# ERROR gives the message number and the byte offset in the preprocessed text.\n";
    int accepted = 0;
    for (auto& r : recs) {
        Parsed p = parse(r.sql);
        if (p.result == 0) accepted++;
        if (update) {
            out << "\nSQL: " << r.sql << "\n";
            for (auto& l : p.lines) out << l << "\n";
        } else {
            EXPECT_EQ(p.lines, r.want) << r.sql;
        }
    }
    EXPECT_GE(accepted, 60);
    if (update) {
        std::ofstream f(golden_path());
        f << out.str();
    }
}

TEST_F(SqlParser, SyntaxErrorsGiveMessage26AndTheOffsetOfTheToken) {
    struct Row {
        const char* sql;
        const char* at;  // the preprocessed text from the error on
    } rows[] = {
        {"select a from t where !", "!"},
        {"select a, from t", "from t "},
        {"select a from t where", ""},
        {"SELECT a FROM t WHERE b = 1 AND GROUP BY a", "GROUP BY a "},
        {"select a from t;\nselect b from u where c = = 1", "= 1"},
        {"! select", "! select "},
        // a comma of SET TRANSACTION stands between a mode and an isolation level, never alone
        {"set transaction , read only", ", read only "},
        {"set transaction read only ,", ""},
        {"set transaction ,", ","},
    };
    for (auto& r : rows) {
        TParserInstance* inst = nullptr;
        Parsed p = parse(r.sql, ISQL_UNIX, &inst);
        EXPECT_EQ(p.result, 1) << r.sql;
        EXPECT_EQ(errorc, 26) << r.sql;
        EXPECT_STREQ(inst->SQLText + inst->SyntaxErrorPosition, r.at) << r.sql;
        EXPECT_EQ(inst->InstanceState, ET_READY);
        FreeParserInstance(inst);
    }
}

TEST_F(SqlParser, ErrorOffsetsBeyondSixteenBits) {
    std::string sql = "insert into t values (1";
    for (int i = 0; i < 20000; i++) sql += ",22";
    sql += ",)";
    TParserInstance* inst = nullptr;
    EXPECT_EQ(parse(sql, ISQL_UNIX, &inst).result, 1);
    EXPECT_GT(inst->SyntaxErrorPosition, 60000);
    EXPECT_STREQ(inst->SQLText + inst->SyntaxErrorPosition, ")");
    FreeParserInstance(inst);
}

TEST_F(SqlParser, LongListsParseAndDumpInLinearTime) {
    std::string sql = "insert into t values (0";
    for (int i = 1; i < 30000; i++) sql += ",7";
    sql += ")";
    Parsed p = parse(sql);
    ASSERT_EQ(p.result, 0);
    EXPECT_NE(p.lines[0].find("{3:7}.n=30000)))"), std::string::npos);
}

TEST_F(SqlParser, StatementsBeforeAnErrorStayRegistered) {
    TParserInstance* inst = nullptr;
    parse("select a from t; select b from u; select", ISQL_UNIX, &inst);
    EXPECT_EQ(inst->NumberOfStatementInstance, 2);
    FreeParserInstance(inst);
}

TEST_F(SqlParser, EsqlcModeAcceptsOneStatementOnly) {
    TParserInstance* inst = nullptr;
    Parsed p = parse("select a,b from t; select c from u", ESQLC, &inst);
    EXPECT_EQ(p.result, 1);
    EXPECT_EQ(errorc, 33);
    EXPECT_EQ(inst->NumberOfStatementInstance, 1);
    FreeParserInstance(inst);
    p = parse("select a,b from t; select c from u", ISQL_TESK, &inst);
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(inst->NumberOfStatementInstance, 2);
    EXPECT_NE(inst->StatementInstance[0]->MainNode->ref.ilist, inst->StatementInstance[1]->MainNode->ref.ilist);
    FreeParserInstance(inst);
}

TEST_F(SqlParser, AttributeAndValueMarksAreBlanks) {
    Parsed a = parse("select a,b\xFE" "from t\xFDwhere c = 1");
    Parsed b = parse("select a,b from t where c = 1");
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.lines, b.lines);
}

TEST_F(SqlParser, AnInstanceThatIsNotFreshIsLeftAlone) {
    TParserInstance* inst = (TParserInstance*)calloc(1, sizeof(TParserInstance));
    inst->InstanceState = ST_READY;
    EXPECT_EQ(ParseMain("select !", ISQL_UNIX, inst), 0);
    EXPECT_EQ(inst->SQLText, nullptr);
    FreeParserInstance(inst);
    // a null instance makes a fresh one, left in CurrentParserInstance
    EXPECT_EQ(ParseMain("commit", ISQL_UNIX, nullptr), 0);
    ASSERT_NE(CurrentParserInstance, nullptr);
    EXPECT_EQ(CurrentParserInstance->NumberOfStatementInstance, 1);
    FreeParserInstance(CurrentParserInstance);
    CurrentParserInstance = nullptr;
}

// A token longer than the scanner's buffer refuses the statement; parsing goes on afterwards.
// A token longer than the scanner's old fixed buffer (8 KB) is taken whole: a string literal, a
// word, a long run of blanks and a long comment alike; the literal's text is kept as written.
TEST_F(SqlParser, LongTokensAreTakenWhole) {
    std::string lit(20000, 'x');
    TParserInstance* inst = nullptr;
    Parsed p = parse("select a from t where b = '" + lit + "'", ISQL_UNIX, &inst);
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(errorc, 0);
    bool whole = false;
    for (const std::string& l : p.lines) whole = whole || l.find("{6:" + lit + "}") != std::string::npos;
    EXPECT_TRUE(whole) << "the literal's leaf holds its 20,000 bytes";
    FreeParserInstance(inst);
    EXPECT_EQ(parse("select " + std::string(9000, 'n') + " from t").result, 0);
    EXPECT_EQ(parse("select a" + std::string(20000, ' ') + "from t -- " + lit + "\n").result, 0);
    EXPECT_EQ(parse("select a from t where b = '" + std::string(8000, 'y') + "'").result, 0);
    EXPECT_EQ(parse("select a from t").result, 0);
}

// An exponent's sign does not end a number (the preprocessor once cut "1.5e-3" into "1.5e" and
// "-3"), a negated number is one literal, and a column named like an exponent stays a column.
TEST_F(SqlParser, ExponentsAndSignsStayInTheirLiteral) {
    Parsed p = parse("select a from t where b = 1.5e-3 and c = -5.E+3 and d = -.5e2 and t.e1 = 2");
    ASSERT_EQ(p.result, 0);
    const std::string tree = p.lines[0];
    for (const char* leaf : {"{3:1.5e-3}", "{3:-5.E+3}", "{3:-.5e2}", "{4:e1}"})
        EXPECT_NE(std::string::npos, tree.find(leaf)) << leaf << " in " << tree;
}

TEST_F(SqlParser, DeepNestingUsesTheGrowingStackUpToItsLimit) {
    std::string deep = "select a from t where a = " + std::string(1000, '(') + "1" + std::string(1000, ')');
    EXPECT_EQ(parse(deep).result, 0);
    std::string too_deep = "select a from t where a = " + std::string(12000, '(') + "1" + std::string(12000, ')');
    TParserInstance* inst = nullptr;
    EXPECT_EQ(parse(too_deep, ISQL_UNIX, &inst).result, 1);
    FreeParserInstance(inst);
}

TEST_F(SqlParser, NodeBanksAndNameLists) {
    FirstSyntaxNodeBank = LastSyntaxNodeBank = new_bank();
    for (int i = 0; i < 21; i++) leaf(LF_NAME, "n");
    ASSERT_NE(FirstSyntaxNodeBank->Flink, nullptr);
    EXPECT_EQ(FirstSyntaxNodeBank->NodesNumber, 20);
    EXPECT_EQ(FirstSyntaxNodeBank->Flink->NodesNumber, 1);
    free_nodes(FirstSyntaxNodeBank);

    main_list = previous_list = nullptr;
    TGlobalList* l = create_list(nullptr, nullptr);
    EXPECT_EQ(main_list, l);
    PushColumnFlag = 1;
    TTeskVarId* a = put_var(l, "a", nullptr, nullptr);
    EXPECT_EQ(put_var(l, "A", nullptr, nullptr), a);
    TTeskVarId* at = put_var(l, "a", "t", nullptr);
    EXPECT_EQ(l->First, at);  // the qualified entry comes first
    EXPECT_EQ(at->Next, a);
    EXPECT_EQ(at->index, 1);
    PushColumnFlag = 0;
    EXPECT_EQ(put_var(l, "b", nullptr, nullptr), nullptr);
    EXPECT_NE(put_var(l, "b", "u", nullptr), nullptr);
    EXPECT_EQ(l->number, 3);
    PushColumnFlag = 1;
    GlobalListOfListsDestructor(main_list);
    main_list = previous_list = nullptr;
}

TEST_F(SqlParser, TableDescriptionDump) {
    TAttributeItem b = {};
    b.AttributeName = (char*)"NAME";
    b.AttributeType.TypeId = ID_VARCHAR;
    b.AttributeType.type_desc.char_type.length = 30;
    b.Nullable = 1;
    b.PrimaryKeyFlg = 2;
    TAttributeItem a = {};
    a.next = &b;
    a.AttributeName = (char*)"ID";
    a.AttributeType.TypeId = ID_DECIMAL;
    a.AttributeType.type_desc.num_type.precision = 10;
    a.DefaultValue = (char*)"0";
    a.PrimaryKeyFlg = 1;
    TAttributeList list = {&a, &b, nullptr, 0, 2};
    char* names[] = {(char*)"ID"};
    int numbers[] = {0};
    TColumnsSet pk = {nullptr, 1, names, numbers};
    TColumnsSet nn = {nullptr, 1, nullptr, numbers};
    TColumnsSet* nns[] = {&nn};
    char* unames[] = {(char*)"NAME"};
    TColumnsSet uq = {nullptr, 1, unames, nullptr};
    TColumnsSet* uqs[] = {&uq};
    TCreateInfo info = {};
    info.SQLname = (char*)"CUSTOMERS";
    info.TeskFile = (char*)"CUST";
    info.Account = (char*)"SALES";
    info.Macro = (char*)"ID NAME";
    info.AttributeList = &list;
    info.PrimaryKeys = &pk;
    info.NotNulls = nns;
    info.NotNullNumber = 1;
    info.UniquesSets = uqs;
    info.UniquesNumber = 1;
    testing::internal::CaptureStderr();
    PrintCreateInfo(&info);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out,
              "Create Information for base : CUSTOMERS\n"
              "Tesk file                   : CUST\n"
              "Tesk account                : SALES\n"
              "\n"
              "Field list : ID NAME\n"
              "Information about fields :\n"
              "==========================\n"
              "Information about SQL field : ID\n"
              "=========================================\n"
              "TYPE : INTEGER  \n"
              "Default value is : 0\n"
              "NOT NULL\n"
              " PRIMARY KEY \n"
              "Information about SQL field : NAME\n"
              "=========================================\n"
              "TYPE : VARCHAR 30\n"
              "UNIQUE\n"
              "Primary Key Set \n"
              "================\n"
              "ID\n0\n"
              "Not NULL set   \n"
              "================\n"
              " Names are absent \n"
              "0\n"
              "Uniques  sets   \n"
              "================\n"
              " Numbers are absent \n"
              "NAME\n"
              "\n");
    struct {
        TValueTypeId id;
        int p, s;
        const char* want;
    } types[] = {{ID_DECIMAL, 5, 0, " SMALLINT "}, {ID_DECIMAL, 7, 2, " DECIMAL 7,2"}, {ID_CHAR, 3, 0, " CHAR 3"},
                 {ID_VARCHAR, -1, 0, " LONGVARCHAR "}, {ID_DATE, 0, 0, " DATE "}, {ID_TIME, 0, 0, " TIME "},
                 {ID_TIMESTAMP, 0, 0, " TIMESTAMP "}, {ID_LONGVARBINARY, 0, 0, " UNKNOWN TYPE "}};
    for (auto& t : types) {
        TValueType v = {};
        v.TypeId = t.id;
        if (t.id == ID_DECIMAL) {
            v.type_desc.num_type.precision = (int16_t)t.p;
            v.type_desc.num_type.scale = (int16_t)t.s;
        } else {
            v.type_desc.char_type.length = t.p;
        }
        testing::internal::CaptureStderr();
        PrintType(&v);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), t.want);
    }
}

// A chain of operators makes a tree as deep as it is long: past the bound the statement is refused
// (message 26 where the bound was passed, with a diagnostic), never walked into a stack overflow.
TEST_F(SqlParser, TreesDeeperThanTheBoundAreRefused) {
    auto chain = [](const char* op, int terms) {
        std::string s = "select a";
        for (int i = 1; i < terms; i++) s += std::string(op) + "a";
        return s + " from t";
    };
    for (const char* op : {"+", "*", "||"}) {
        TParserInstance* inst = nullptr;
        testing::internal::CaptureStderr();
        Parsed p = parse(chain(op, 40000), ISQL_UNIX, &inst);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(p.result, 1) << op;
        EXPECT_EQ(errorc, 26);
        EXPECT_NE(err.find("nests deeper than 2000 levels"), std::string::npos);
        // refused at the operand that passed the bound: about 2000 terms in
        int at = inst->SyntaxErrorPosition;
        EXPECT_GT(at, 2000 * (int)strlen(op));
        EXPECT_LT(at, 2100 * (int)(strlen(op) + 2));
        FreeParserInstance(inst);
    }
    // the refused statement is taken out; one before it stays
    TParserInstance* two = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse("select b from u; " + chain("-", 400000), ISQL_UNIX, &two).result, 1);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(two->NumberOfStatementInstance, 1);
    EXPECT_EQ(two->StatementInstance[0]->MainNode->depth < TREE_DEPTH_MAX, true);
    FreeParserInstance(two);
    // within the bound: parsed and dumped
    Parsed ok = parse(chain("+", 1500));
    EXPECT_EQ(ok.result, 0);
    // long lists are no deep trees: 5000 select items, an IN list of 20000, 1500 ORs
    std::string items = "select a", in = "select a from t where a in (0", ors = "select a from t where a = 0";
    for (int i = 1; i < 5000; i++) items += ",a";
    for (int i = 1; i < 20000; i++) in += ",1";
    for (int i = 1; i < 1500; i++) ors += " or a = 1";
    EXPECT_EQ(parse(items + " from t").result, 0);
    EXPECT_EQ(parse(in + ")").result, 0);
    EXPECT_EQ(parse(ors).result, 0);
    // a later statement of the same process is not refused for the earlier one's depth
    EXPECT_EQ(parse("select a+b from t").result, 0);
}

// Heading collection grows its block geometrically and keeps its length: a 1 MB select list, also
// while the text is drained after the syntax error, takes a handful of growths.
TEST_F(SqlParser, HeadingsGrowGeometrically) {
    int before = TitleGrowths;
    Parsed p = parse("select " + std::string(1 << 20, '(') + " from t");
    EXPECT_EQ(p.result, 1);
    EXPECT_LT(TitleGrowths - before, 20);
    before = TitleGrowths;
    std::string sum = "select a";
    for (int i = 0; i < 1500; i++) sum += "+bb";
    EXPECT_EQ(parse(sum + ", c from t").result, 0);
    EXPECT_LT(TitleGrowths - before, 10);
}

TEST_F(SqlParser, DateAndTimestampEscapesGiveNoHeadingText) {
    struct {
        const char* item;
        const char* heading;
    } cases[] = {
        {"{d '2001-01-01'} + 1", "+1"},
        {"{ts '2001-01-01 10:20:30'} || x", "||x"},
        {"x || {d '2001-01-01'}", "x||"},
        {"{t '10:20:30'} + 1", "10:20:30+1"},
        {"'2001-01-01' + 1", "2001-01-01+1"},
        {"'2001-01-01 10:20:30' + 1", "2001-01-01 10:20:30+1"},
    };
    for (auto& c : cases) {
        Parsed p = parse(std::string("select ") + c.item + ", b from t");
        ASSERT_EQ(p.result, 0) << c.item;
        EXPECT_NE(p.lines[0].find(std::string("\"") + c.heading + "\"]"), std::string::npos)
            << c.item << ": " << p.lines[0];
    }
}
