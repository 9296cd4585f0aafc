// The access-path search over hand-built levels: golden ways (read order, access paths, checks and
// cost) for three to five tables with and without indexes; the cheapest order wins also when it is
// not the first the search tries.
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "sql/optimize/optimize.h"
#include "sql/sql_fixture.h"

namespace {

// A level built by hand: tables with their key and indexed columns, the level's columns, and AND
// parts made of comparisons (column = column, or column = constant) with their connections.
class Level {
public:
    std::deque<TTeskFile> tables;
    std::deque<TTeskVar> columns;
    std::vector<std::string> names;     // table names by number
    std::vector<std::string> colnames;  // column names by position
    std::vector<TTeskFile*> file_nodes;
    std::vector<TTeskVar*> real_columns;
    std::vector<TNodePtr> parts;
    std::vector<TOptimize> infos;
    std::vector<std::vector<TFileHandle>> handles;
    std::vector<std::vector<TOptimizeVariableInfo>> varinfo;
    std::vector<TPenaltyInfo> penalties;
    std::vector<int> used;
    std::vector<std::vector<TTeskVar*>> keys, indexed;
    std::vector<std::vector<int16_t>> loopflags;

    int table(const char* name, long count) {
        tables.push_back(TTeskFile{});
        TTeskFile& t = tables.back();
        t.index = (int)tables.size() - 1;
        t.count = count;
        t.Nest = -1;
        t.FileValueLevel = 1;
        t.DataHandle = t.index + 10;
        names.push_back(name);
        keys.emplace_back();
        indexed.emplace_back();
        return t.index;
    }
    // A column of a table; key: a level-1 key column; index: an indexed column.
    int column(int t, const char* name, bool key = false, bool index = false) {
        columns.push_back(TTeskVar{});
        TTeskVar& v = columns.back();
        v.fileptr = &tables[t];
        v.LevelsNumber = 1;
        v.indx = (int)columns.size() - 1;
        v.counter = (int)columns.size();
        v.ListNumber = v.ConnectionId = v.Place = -1;
        if (key) {
            v.PrimaryLevel = 1;
            keys[t].push_back(&v);
        }
        if (index) indexed[t].push_back(&v);
        colnames.push_back(names[t] + "." + name);
        return (int)columns.size() - 1;
    }
    TNodePtr var(int c) { return Make__VARIABLE_node(c, 1, IT_ARITH); }
    int new_part(std::vector<int> cols, TPenaltyInfo penalty) {
        int p = (int)penalties.size();
        penalties.push_back(penalty);
        handles.emplace_back();
        varinfo.emplace_back();
        for (int c : cols) {
            varinfo[p].push_back({1, &columns[c]});
            int t = columns[c].fileptr->index;
            bool have = false;
            for (auto& h : handles[p]) have = have || h.Index == t;
            if (!have) handles[p].push_back({t, 1, 1});
        }
        return p;
    }
    void join(int a, int b) {
        int p = new_part({a, b}, {4, 10});
        parts.push_back(Make__COMPARE_node(var(a), var(b), CT_EQUAL));
        int16_t ids[2] = {(int16_t)a, (int16_t)b};
        pending.push_back([=] { MakeConnection(p, ids, 2); });
    }
    void equals(int a, double value, TComparisonType ct = CT_EQUAL) {
        int p = new_part({a}, {3, ct == CT_EQUAL ? 10 : 2});
        TSingleValue v;
        v.AsDouble = value;
        TNodePtr k = Make__CONSTANT_node(v, 1);
        parts.push_back(Make__COMPARE_node(var(a), k, ct));
        pending.push_back([=] { MakeSingleConnection(p, k, ct, a, LT_AND); });
    }
    // A part given as a tree, classified by NodeType after install().
    int part(TNodePtr node, std::vector<int> cols) {
        int p = new_part(cols, {2, 10});
        parts.push_back(node);
        return p;
    }
    TNodePtr constant(double value) {
        TSingleValue v;
        v.AsDouble = value;
        return Make__CONSTANT_node(v, 1);
    }
    TNodePtr compare(int c, double value, TComparisonType ct = CT_EQUAL) {
        return Make__COMPARE_node(var(c), constant(value), ct);
    }
    static TNodePtr any_of(std::vector<TNodePtr> branches) {
        TNodePtr* kids = (TNodePtr*)malloc(sizeof(TNodePtr) * branches.size());
        for (size_t i = 0; i < branches.size(); i++) kids[i] = branches[i];
        return Make__OR_node((int)branches.size(), kids, nullptr, nullptr);
    }
    // Installs the level in the optimizer's globals and makes the connections.
    void install() {
        for (size_t t = 0; t < tables.size(); t++) {
            file_nodes.push_back(&tables[t]);
            tables[t].PrimaryKeyLevelNumber = (int)keys[t].size();
            tables[t].PrimaryKeyTeskVarId = keys[t].data();
            tables[t].MaxIndexedVar = (int)indexed[t].size();
            tables[t].IndexedVar = indexed[t].data();
        }
        for (size_t t = 0; t < tables.size(); t++) tables[t].SQLname = (char*)names[t].c_str();
        for (size_t c = 0; c < columns.size(); c++) {
            columns[c].name = (char*)colnames[c].c_str() + colnames[c].find('.') + 1;
            real_columns.push_back(&columns[c]);
        }
        memset(&OptimizeGraph, 0, sizeof OptimizeGraph);
        OptimizeGraph.NumberOfFN = (int16_t)tables.size();
        OptimizeGraph.NumberOfVN = (int16_t)columns.size();
        OptimizeGraph.FileNodes = (TTeskFile**)malloc(sizeof(TTeskFile*) * tables.size());
        memcpy(OptimizeGraph.FileNodes, file_nodes.data(), sizeof(TTeskFile*) * tables.size());
        OptimizeGraph.RealColumns = real_columns.data();
        for (size_t p = 0; p < penalties.size(); p++) {
            TOptimize o = {};
            o.FilesInvolved = (int)handles[p].size();
            o.FileHandles = handles[p].data();
            o.VariablesInvolved = (int)varinfo[p].size();
            o.OptimizeVariableInfo = varinfo[p].data();
            infos.push_back(o);
        }
        used.assign(penalties.size(), 0);
        ExParts = parts.data();
        NumberOfParts = (int)parts.size();
        InfoBox = infos.data();
        PartPenalty = penalties.data();
        Used = used.data();
        for (auto& f : pending) f();
    }
    // The way as "name:step" items and its cost.
    std::string describe(const TWay* way) {
        static const char* kinds[] = {"key", "seq", "loop", "extract", "check", "absorb", "index"};
        std::ostringstream s;
        for (int i = 0; i < way->Length; i++) {
            const TStep& st = way->Step[i];
            if (st.ElementType == ST_EXTRACT) continue;  // every table is extracted once
            if (i) s << ' ';
            if (st.ElementType == ST_CHECK)
                s << "check" << st.ElementNumber;
            else
                s << names[st.ElementNumber] << ':' << kinds[st.ElementType];
        }
        s << " fine=" << (long long)way->Fine;
        return s.str();
    }
    std::string search() {
        install();
        TWay* way = SearchWay();
        std::string r = way ? describe(way) : "none";
        // the search leaves every table, level and used flag as it found them
        for (auto& t : tables) {
            EXPECT_EQ(t.State & 1, 0);
            EXPECT_EQ(t.Nest, -1);
            EXPECT_EQ(t.CurrentValueLevel, 0);
        }
        for (int u : used) EXPECT_EQ(u, 0);
        WayDestructor(way, 1);
        return r;
    }
    ~Level() {
        FreeConnectionLists();
        OptimizeGraphDestructor(-1);
        for (auto& t : tables) free(t.EquivalentFileNodeId);
        for (auto& c : columns) free(c.ConnectionNode);
        for (TNodePtr p : parts) KillNode(p);
        ExParts = nullptr;
        InfoBox = nullptr;
        PartPenalty = nullptr;
        Used = nullptr;
        NumberOfParts = 0;
    }

private:
    std::vector<std::function<void()>> pending;
};

class Optimizer : public SqlTest {};

// A chain of joins A.x = B.k, B.y = C.k, with the tables given in the order C, B, A: the cheapest
// way starts with A (read whole) and reaches B and C by key. The search tries C and B first, whose
// sub-searches price only the rest of a way; a cost kept across depths would refuse A.
TEST_F(Optimizer, ThreeTablesTheCheapestOrderWinsWhereverItStands) {
    Level l;
    int c = l.table("C", 100), b = l.table("B", 10), a = l.table("A", 1000);
    int ck = l.column(c, "k", true);
    int bk = l.column(b, "k", true), by = l.column(b, "y");
    l.column(a, "k", true);
    int ax = l.column(a, "x");
    l.join(ax, bk);
    l.join(by, ck);
    // A: 1 + 1100 * 1000 + 30, then B and C by key: 1 + 1000 + 30 each, one row each
    EXPECT_EQ(l.search(), "A:seq B:key C:key fine=3162031");
}

TEST_F(Optimizer, KeyReadsByConstants) {
    {
        Level l;
        int t = l.table("T", 500);
        int k = l.column(t, "k", true);
        l.column(t, "v");
        l.equals(k, 7);
        // read by key: 1 + 1000 + 30; the key comparison is not checked again
        EXPECT_EQ(l.search(), "T:key fine=1031");
    }
    {
        // a key compared otherwise than by = is read whole and checked
        Level l;
        int t = l.table("T", 10);
        int k = l.column(t, "k", true);
        l.equals(k, 7, CT_GREATER);
        EXPECT_EQ(l.search(), "T:seq check0 fine=11034");
    }
}

// Four tables: D has an index on z, compared with a constant, and joins A through A's key.
TEST_F(Optimizer, FourTablesWithAndWithoutAnIndex) {
    for (bool with_index : {false, true}) {
        Level l;
        int a = l.table("A", 1000), b = l.table("B", 10), c = l.table("C", 100), d = l.table("D", 5000);
        int ak = l.column(a, "k", true), ax = l.column(a, "x");
        int bk = l.column(b, "k", true), by = l.column(b, "y");
        int ck = l.column(c, "k", true);
        l.column(d, "k", true);
        int dz = l.column(d, "z", false, with_index), dw = l.column(d, "w");
        l.join(ax, bk);
        l.join(by, ck);
        l.equals(dz, 5);
        l.join(dw, ak);
        std::string way = l.search();
        SCOPED_TRACE(way);
        // D read whole: 1 + 1100 * 5000 + 30, the check of z = 5 (+3, a tenth of the rows pass), then
        // A, B and C by key at 1031 each for every one of the 500 rows; through the index on z the
        // read costs 1 + 3000 + 1000 * 5000 / 100 instead
        if (with_index)
            EXPECT_EQ(way, "D:index check2 A:key B:key C:key fine=1599534");
        else
            EXPECT_EQ(way, "D:seq check2 A:key B:key C:key fine=7046534");
    }
}

// Five tables in a star around F, with two instances of one table joined on their keys: the second
// instance takes its item from the first.
TEST_F(Optimizer, FiveTablesWithAnAbsorption) {
    Level l;
    int f = l.table("F", 2000), g = l.table("G", 50), h = l.table("H", 20), p = l.table("P", 300),
        q = l.table("Q", 300);
    l.tables[q].DataHandle = l.tables[p].DataHandle;  // Q is a second instance of P's file
    l.column(f, "k", true);
    int fg = l.column(f, "g"), fh = l.column(f, "h"), fp = l.column(f, "p");
    int gk = l.column(g, "k", true);
    int hk = l.column(h, "k", true);
    int pk = l.column(p, "k", true);
    int qk = l.column(q, "k", true);
    l.columns[qk].counter = l.columns[pk].counter;  // the same attribute of the same file
    l.join(fg, gk);
    l.join(fh, hk);
    l.join(fp, pk);
    l.join(pk, qk);
    std::string way = l.search();
    // F read whole (1 + 1100 * 2000 + 30), then for each of its 2000 rows key reads and the
    // absorption; equal costs go to the later table, so Q is read and P absorbed. Q's key comes from
    // F.p only through P.k, so the read by key makes neither equality true by itself: the
    // absorption makes P.k = Q.k true, and F.p = P.k is checked
    EXPECT_EQ(way, "F:seq Q:key P:absorb check2 H:key G:key fine=4744431");
}

TEST_F(Optimizer, TheSimpleWayReadsEveryTableInOrder) {
    Level l;
    int a = l.table("A", 5), b = l.table("B", 6);
    int ax = l.column(a, "x"), bx = l.column(b, "x");
    l.join(ax, bx);
    l.install();
    TWay* way = nullptr;
    MakeSimpleWay(&way);
    ASSERT_NE(way, nullptr);
    EXPECT_EQ(l.describe(way), "A:seq B:seq check0 fine=0");
    for (auto& t : l.tables) EXPECT_EQ(t.State & 1, 0);
    EXPECT_EQ(l.used[0], 0);
    WayDestructor(way, 1);
}

TEST_F(Optimizer, EquivalenceListsAndTheirMatrix) {
    Level l;
    int a = l.table("A", 1), b = l.table("B", 1), c = l.table("C", 1);
    int av = l.column(a, "v"), bv = l.column(b, "v"), cv = l.column(c, "v");
    l.join(av, bv);  // connection 0
    l.join(bv, cv);  // connection 1
    l.install();
    MakeConnectionLists();
    ASSERT_EQ(NumberOfConnectionLists, 1);
    TConnectionList* list = &ConnectionLists[0];
    EXPECT_EQ(list->NumberOfVars, 3);
    EXPECT_EQ(list->Head, -1);
    int pa = l.columns[av].Place, pc = l.columns[cv].Place;
    // a's value reaches c through b = c
    EXPECT_EQ(GiveIndex(pa, pc, list), 1);
    EXPECT_EQ(IsExpressed(&l.columns[cv]), -1);
    l.tables[a].State |= 1;
    l.tables[a].Nest = 1;
    EXPECT_EQ(IsExpressed(&l.columns[cv]), pa);
    l.tables[a].State &= ~1;
    l.tables[a].Nest = -1;
}

// Which AND parts make connections: comparisons with constants only where a lookup can use them,
// ORs only when every branch compares one column.
TEST_F(Optimizer, ClassifyingAndParts) {
    Level l;
    int t = l.table("T", 100), u = l.table("U", 100);
    int a = l.column(t, "a", false, true), b = l.column(t, "b", false, true), k = l.column(t, "k", true);
    int x = l.column(t, "x"), uk = l.column(u, "k", true);
    int p0 = l.part(Level::any_of({l.compare(a, 1), l.compare(a, 2)}), {a});
    int p1 = l.part(Level::any_of({l.compare(a, 1), l.compare(b, 2)}), {a, b});
    char* pattern = strdup("y");
    int p2 = l.part(Level::any_of({l.compare(b, 1), Make__LIKE_node(l.var(x), pattern, 0)}), {b, x});
    int p3 = l.part(l.compare(x, 5), {x});
    int p4 = l.part(l.compare(k, 5, CT_GREATER), {k});
    int p5 = l.part(l.compare(b, 5, CT_NEQUAL), {b});
    int p6 = l.part(Make__COMPARE_node(l.var(k), l.var(uk), CT_EQUAL), {k, uk});
    l.install();
    EXPECT_EQ(NodeType(l.parts[p0], 0, p0), NT_COMPARE1);
    ASSERT_EQ(OptimizeGraph.NumberOfC, 1);
    TConnection* c = &OptimizeGraph.Connections[0];
    EXPECT_EQ(c->NumberOfVarNodeIds, 1);
    EXPECT_EQ(c->VarNodeIds[0], a);
    EXPECT_EQ(c->NumberOfConstantNodes, 2);
    EXPECT_EQ(c->Logic, LT_OR);
    EXPECT_EQ(NodeType(l.parts[p1], 0, p1), NT_BAD);
    EXPECT_EQ(NodeType(l.parts[p2], 0, p2), NT_BAD);
    EXPECT_EQ(OptimizeGraph.NumberOfC, 1);
    EXPECT_EQ(l.columns[b].NumberOfChildren, 0);  // the abandoned branches leave no reference
    EXPECT_EQ(OptimizeGraph.Connections[0].NumberOfConstantNodes, 2);  // nor a constant given to another part
    EXPECT_EQ(NodeType(l.parts[p3], 0, p3), NT_BAD);  // neither indexed nor a key
    EXPECT_EQ(NodeType(l.parts[p4], 0, p4), NT_BAD);  // a key is looked up by = only
    EXPECT_EQ(NodeType(l.parts[p5], 0, p5), NT_COMPARE1);
    EXPECT_EQ(OptimizeGraph.NumberOfC, 1);  // <> makes no connection
    EXPECT_EQ(NodeType(l.parts[p6], 0, p6), NT_COMPARE1);
    ASSERT_EQ(OptimizeGraph.NumberOfC, 2);
    EXPECT_EQ(OptimizeGraph.Connections[1].NumberOfVarNodeIds, 2);
    EXPECT_EQ(OptimizeGraph.Connections[1].AndPart, p6);
    EXPECT_EQ(l.columns[uk].NumberOfChildren, 1);
}

std::string plan(const TWay* way, int show_cost) {
    std::string s;
    for (int i = 0; i < way->Length; i++) {
        char* line = Q4SqlStepText(i, &way->Step[i], show_cost);
        s += line;
        free(line);
    }
    return s;
}

TEST_F(Optimizer, PlanDisplay) {
    {
        Level l;
        int o = l.table("ORDERS", 1000);
        int c = l.column(o, "CUSTNO", false, true);
        l.equals(c, 5);
        l.install();
        TWay* way = SearchWay();
        ASSERT_NE(way, nullptr);
        EXPECT_EQ(plan(way, 0),
                  "[0] Read Index Records ( ORDERS CUSTNO ) \r\n[1] Extract Columns\r\n[2] Check Condition\r\n");
        // 1 + 3000 + 1000 * 1000 / 100, a thousand rows; + 30; + 3 and a tenth pass
        EXPECT_EQ(plan(way, 1), "[0] Read Index Records ( ORDERS CUSTNO )  <Cost 13001 | Fanout 1000>\r\n"
                                "[1] Extract Columns <Cost 13031 | Fanout 1000>\r\n"
                                "[2] Check Condition <Cost 13034 | Fanout 100>\r\n");
        WayDestructor(way, 1);
    }
    {
        // T's index on V leads through V = U.K to U's index on W, which a constant fixes
        Level l;
        int t = l.table("T", 1000), u = l.table("U", 1000);
        int tv = l.column(t, "V", false, true);
        int uk = l.column(u, "K", true), uw = l.column(u, "W", false, true);
        l.join(tv, uk);
        l.equals(uw, 5);
        l.install();
        TWay* way = SearchWay();
        ASSERT_NE(way, nullptr);
        std::string p = plan(way, 0);
        EXPECT_EQ(p.substr(0, p.find('\n') + 1), "[0] Read Index Records ( T V ( U W ) ) \r\n");
        EXPECT_NE(p.find("Read Record"), std::string::npos);
        WayDestructor(way, 1);
    }
    {
        Level l;
        l.table("A", 3);
        l.install();
        TStep seq = {};
        seq.ElementType = ST_READ_SEQUENTIALLY;
        char* line = Q4SqlStepText(4, &seq, 0);
        EXPECT_STREQ(line, "[4] Read Records Sequentially(A) \r\n");
        free(line);
    }
}

// A way read sequentially, extracted, checked, then read by key and checked twice: the first step
// is the outermost node, each run of checks the condition of the node before it.
TEST_F(Optimizer, TreeGeneration) {
    Level l;
    int t1 = l.table("T1", 10), t2 = l.table("T2", 10);
    int x = l.column(t1, "x"), y = l.column(t1, "y");
    int k = l.column(t2, "k", true), z = l.column(t2, "z");
    l.join(x, k);  // part 0
    l.equals(y, 1);  // part 1, checked on T1
    l.equals(z, 2);  // part 2
    l.equals(z, 3, CT_GREATER);  // part 3
    l.install();
    for (auto& c : l.columns) c.var_node = Make__VARIABLE_node(c.indx, 1, IT_ARITH);
    MakeConnectionLists();
    TWay* way = NewWay(1);
    double cost = 1, loop = 1;
    AddOneStep(ST_READ_SEQUENTIALLY, t1, 0, nullptr, way, cost, loop);
    AddOneStep(ST_EXTRACT, t1, -1, nullptr, way, cost, loop);
    AddOneStep(ST_CHECK, 1, 0, nullptr, way, cost, loop);
    int16_t* ex = (int16_t*)malloc(sizeof(int16_t));
    ex[0] = (int16_t)IsExpressed(&l.columns[k]);
    EXPECT_GE(ex[0], 0);
    AddOneStep(ST_READ_RECORD, t2, 1, ex, way, cost, loop);
    AddOneStep(ST_EXTRACT, t2, -1, nullptr, way, cost, loop);
    AddOneStep(ST_CHECK, 2, 0, nullptr, way, cost, loop);
    AddOneStep(ST_CHECK, 3, 0, nullptr, way, cost, loop);
    WayRollBack(way);
    TNodePtr first = nullptr, last = nullptr;
    GenerateTree(way, &first, &last);
    ASSERT_NE(first, nullptr);
    GenericTNode* n = (GenericTNode*)first;
    EXPECT_EQ(n->type, __READNEXTLOOP);
    EXPECT_EQ(n->where_expr, nullptr);
    GenericTNode* pv = (GenericTNode*)n->readnxt_node;
    EXPECT_EQ(pv->type, __PROCESS_VALUE);
    EXPECT_EQ(pv->where_expr, l.parts[1]);
    __READ_ITEM_node* ri = (__READ_ITEM_node*)pv->readnxt_node;
    EXPECT_EQ(ri->type, __READ_ITEM);
    ASSERT_NE(ri->expression, nullptr);  // the key's value: T1.x
    EXPECT_EQ(((GenericTNode*)ri->expression[0])->type, __VARIABLE);
    EXPECT_EQ(((__VARIABLE_node*)ri->expression[0])->index, x);
    EXPECT_EQ(ri->expression[1], nullptr);
    GenericTNode* pv2 = (GenericTNode*)ri->readnxt_node;
    EXPECT_EQ(pv2->type, __PROCESS_VALUE);
    EXPECT_EQ(last, pv2);
    GenericTNode* cond = (GenericTNode*)pv2->where_expr;
    ASSERT_NE(cond, nullptr);
    EXPECT_EQ(cond->type, __AND);
    EXPECT_EQ(((__AND_node*)cond)->NumChilds, 2);
    EXPECT_EQ(l.used[0], 1);  // the join is used up by the key read
    EXPECT_EQ(l.infos[0].Carried, 0);
    for (int p : {1, 2, 3}) EXPECT_EQ(l.infos[p].Carried, 1);
    WayDestructor(way, 1);
    KillNode(first);
    for (int p : {1, 2, 3}) l.parts[p] = nullptr;  // the tree owned them
    for (auto& c : l.columns) KillNode(c.var_node);
    l.used.assign(l.used.size(), 0);
}

}  // namespace
