// Fuzz target over dictionary items as a user writes them: the input is up to four attribute-
// definition items of a table (lines; '^', ']' and '\' stand for attribute, value and subvalue
// marks), with their attribute numbers, conversions, correlatives, justifications and widths. Each
// is bound by SQL's translation (types from conversions, A and IF correlatives translated to F
// form) and evaluated over a few items with values, subvalues, numbers and dates through two
// statements run to their end; F codes reach the stand-in user exit, which evaluates them as the
// machine's does (conversions inside them done by the caller). A statement gives rows or a message;
// nothing else may happen.
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fakes/sql_cp_fake.h"
#include "fakes/sql_files_fake.h"
#include "sql/catalog/sqldesc.h"
#include "sql/codes/fcorrel.h"
#include "sql/codes/pcodes.h"
#include "sql/exec/exec.h"
#include "sql/files/sqlfile.h"
#include "sql/parse/sqlparse.h"
#include "sql/support/sqlsup.h"
#include "sql/support/sqltypes.h"
#include "sql/translate/sqltrans.h"

namespace {

const std::string AM = "\xFE", VM = "\xFD", SVM = "\xFC";

std::string marks(std::string s) {
    for (char& c : s) c = c == '^' ? AM[0] : c == ']' ? VM[0] : c == '\\' ? SVM[0] : c;
    return s;
}

// A conversion inside an F code, by the stand-in's output conversion.
int inner(const char* value, size_t n, const char* code, char** out) {
    CPSTR v = _CP_mkstrl(value, (int)n), c = _CP_mkstr(code), r = _CP_str_null;
    _CP_oconv(&r, v, c);
    *out = BlockToString(CPTEXT(r), (size_t)CPLEN(r));
    _CP_str_free(v);
    _CP_str_free(c);
    _CP_str_free(r);
    return *out ? 0 : -1;
}

// The user exit U85: code, value number, id and body, separated by attribute marks.
std::string u85(const std::string& arg) {
    size_t a = arg.find(AM), b = a == std::string::npos ? a : arg.find(AM, a + 1),
           c = b == std::string::npos ? b : arg.find(AM, b + 1);
    if (c == std::string::npos) return arg;
    const std::string code = arg.substr(0, a), id = arg.substr(b + 1, c - b - 1), body = arg.substr(c + 1);
    CPSTR i = _CP_mkstrl(id.data(), (int)id.size()), t = _CP_mkstrl(body.data(), (int)body.size());
    int message = 0;
    char* value = FCorrelationValue(i, t, code.c_str(), atoi(arg.substr(a + 1, b - a - 1).c_str()), inner, &message);
    _CP_str_free(i);
    _CP_str_free(t);
    std::string r = value ? value : "";
    free(value);
    return r;
}

int collect(TSingleValue* row) {
    for (int i = 0; i < RunState.ResultsTableLineSize; i++) {
        int s = RunState.ResultsTableLineType[i] == IT_ANYSTRING ? IT_LSTRING : RunState.ResultsTableLineType[i];
        if (s <= IT_UNKNOWN || s >= IT_TYPES || s == IT_BINARY || s == IT_NULL || IsSqlNull[s](row[i])) continue;
        free(ConvertToString[s](row[i]));
    }
    return 1;
}

void run(const char* sql) {
    errorc = 0;
    free(argerr);
    argerr = nullptr;
    TParserInstance* inst = (TParserInstance*)calloc(1, sizeof(TParserInstance));
    if (ParseMain(sql, ISQL_UNIX, inst) == 0 && GenerateExecutableTrees(inst, 0) == 0) {
        TNodePtr tree = inst->StatementInstance[0]->MainExecNode;
        RunState.Output = collect;
        RunTimeActive = 1;
        if (setjmp(ErrorRecoveryPoint) == 0) TreeRuntime(tree);
        RunTimeActive = 0;
        RunState.Output = nullptr;
    }
    for (int i = 0; i < inst->NumberOfStatementInstance; i++) StatementTreeDestructor(inst->StatementInstance[i]);
    FreeParserInstance(inst);
    free(argerr);
    argerr = nullptr;
    errorc = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    // A fresh stand-in database each time, its handles numbered anew (as the unit tests' fixture).
    CatalogClose();
    TF_CloseFiles(1);
    sql_fake::reset();
    sql_files_fake::reset();
    Types_Init();
    PCodesInitialize();
    sql_fake::u85 = u85;
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find('\0'));
    std::map<std::string, std::string> dict;
    dict["D"] = "D" + AM + AM + AM + AM + AM + AM + AM + AM + AM + AM + AM + AM + AM + AM + AM + "C1 C2 C3 C4";
    size_t at = 0;
    for (int k = 1; k <= 4 && at <= text.size(); k++) {
        size_t nl = text.find('\n', at);
        dict["C" + std::to_string(k)] = marks(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
        at = nl == std::string::npos ? text.size() + 1 : nl + 1;
    }
    sql_fake::files["D,dict"] = dict;
    sql_fake::files["D,data"] = {{"K1", marks("12]3\\4^abc^20000^-7]x^1.5")},
                                 {"K2", marks("^^0^^")},
                                 {"K3", marks("x]y]z^99999999999999999999^-1^3\\4\\5^")}};
    run("select C1, C2, C3, C4 from D");
    run("select C1, C2 from D where C3 > '1' or C4 = 'x' order by C2, C1");
    return 0;
}
