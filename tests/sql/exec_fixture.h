// The executor's unit-test bed: tables of the stand-in database described by dictionary items,
// statements translated and run under a recovery point, and their rows rendered as text lines
// ("a|b|NULL") in the order the statement gave them.
#pragma once
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sql/exec/exec.h"
#include "sql/stmt/cursor.h"
#include "sql/parse/sqlparse.h"
#include "sql/translate/sqltrans.h"
#include "fakes/sql_files_fake.h"
#include "sql_fixture.h"

namespace exec_test {

const std::string AM = "\xFE", VM = "\xFD", SVM = "\xFC";

// An attribute-definition item: attribute number, conversion, justification, width and, for a
// column of values, 'C' (controlling) or 'D' (dependent).
inline std::string column(int number, const std::string& conv = "", const std::string& just = "L",
                          const std::string& cd = "") {
    return "A" + AM + std::to_string(number) + AM + "" + AM + cd + AM + AM + AM + conv + AM + "" + AM + just + AM + "10";
}

// A table of the stand-in database: its dictionary (column name -> definition), its index
// definitions (attribute 8 of the file-defining item, e.g. "IA2"), the columns of * and its items.
inline void table(const std::string& name, std::map<std::string, std::string> dict, const std::string& indexes,
                  const std::string& star, const std::map<std::string, std::string>& items) {
    std::string d = "D";
    for (int i = 2; i <= 16; i++) d += AM + (i == 8 ? indexes : i == 16 ? star : "");
    dict[name] = d;
    sql_fake::files[name + ",dict"] = dict;
    sql_fake::files[name + ",data"] = items;
}

// The index of a column of a table as the stand-in keeps it (key -> ids separated by value marks),
// built from the table's items: attribute `attr` (0 the id), every value of it a key.
inline void index_of(const std::string& name, int attr) {
    std::map<std::string, std::string> keys;
    for (auto& kv : sql_fake::files[name + ",data"]) {
        std::string value = kv.first;
        if (attr > 0) {
            std::string body = kv.second;
            size_t pos = 0;
            for (int a = 1; a < attr && pos != std::string::npos; a++) {
                pos = body.find(AM, pos);
                if (pos != std::string::npos) pos++;
            }
            value = pos == std::string::npos ? "" : body.substr(pos, body.find(AM, pos) - pos);
        }
        size_t start = 0;
        for (;;) {
            size_t vm = value.find(VM, start);
            std::string key = value.substr(start, vm == std::string::npos ? std::string::npos : vm - start);
            if (!key.empty()) {
                std::string& ids = keys[key];
                ids += (ids.empty() ? "" : VM) + kv.first;
            }
            if (vm == std::string::npos) break;
            start = vm + 1;
        }
    }
    sql_files_fake::indexes[name + "|A" + std::to_string(attr)] = keys;
}

inline std::vector<std::string>* sink = nullptr;

inline std::string render(TType t, TSingleValue v) {
    int s = t == IT_ANYSTRING ? IT_LSTRING : t;
    if (s <= IT_UNKNOWN || s >= IT_TYPES || s == IT_BINARY) return "?";
    if (s != IT_NULL && IsSqlNull[s](v)) return "NULL";
    if (s == IT_NULL) return "NULL";
    char* text = ConvertToString[s](v);
    std::string r = text ? text : "NULL";
    free(text);
    return r;
}

inline int collect_row(TSingleValue* row) {
    std::string line;
    for (int i = 0; i < RunState.ResultsTableLineSize; i++) line += (i ? "|" : "") + render(RunState.ResultsTableLineType[i], row[i]);
    if (sink) sink->push_back(line);
    return 1;
}

class ExecTest : public SqlTest {
protected:
    TParserInstance* inst = nullptr;
    TCursor cursor{};
    void SetUp() override {
        SqlTest::SetUp();
        sql_files_fake::reset();
    }
    void TearDown() override {
        release();
        RunState.Output = nullptr;
        sink = nullptr;
        SqlTest::TearDown();
    }
    void release() {
        KillResultsTable(&cursor.Results, RunState.ResultsTableLineType, RunState.ResultsTableLineSize);
        cursor = TCursor{};
        if (!inst) return;
        for (int i = 0; i < inst->NumberOfStatementInstance; i++) StatementTreeDestructor(inst->StatementInstance[i]);
        FreeParserInstance(inst);
        inst = nullptr;
    }
    // Translates and runs one statement; its rows (through the row sink, or the cursor's results
    // when with_cursor) land in rows. Returns the message or 0.
    int run(const std::string& sql, std::vector<std::string>& rows, bool with_cursor = false) {
        release();
        rows.clear();
        errorc = 0;
        free(argerr);
        argerr = nullptr;
        inst = (TParserInstance*)calloc(1, sizeof(TParserInstance));
        if (ParseMain(sql.c_str(), ISQL_UNIX, inst)) return errorc;
        if (GenerateExecutableTrees(inst, 0)) return errorc;
        TNodePtr tree = inst->StatementInstance[0]->MainExecNode;
        if (with_cursor) ((__SELECT_STATEMENT_node*)tree)->Cursor = &cursor;
        sink = &rows;
        RunState.Output = with_cursor ? nullptr : collect_row;
        RunTimeActive = 1;
        if (setjmp(ErrorRecoveryPoint)) {
            RunTimeActive = 0;
            return errorc ? errorc : -1;
        }
        void* r = TreeRuntime(tree);
        RunTimeActive = 0;
        if (!r) return errorc ? errorc : -2;
        if (with_cursor && cursor.Results) {
            for (TListNode* n = cursor.Results->TableType == TT_LIST ? cursor.Results->tbl.list->First : nullptr; n;
                 n = n->Next)
                collect_row((TSingleValue*)n->Info);
        }
        return errorc;
    }
};

}  // namespace exec_test
