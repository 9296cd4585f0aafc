// Fuzz target over statement translation: any text that parses is translated against three small
// dictionary-described tables (keys, an index, a multivalued and a numeric column) and every tree
// and description is released again. A statement is translated or refused with a message.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fakes/sql_cp_fake.h"
#include "sql/parse/sqlparse.h"
#include "sql/support/sqlsup.h"
#include "sql/translate/sqltrans.h"
#include "sql/support/sqltypes.h"

static std::string attr(int number, const std::string& conv, const std::string& cd) {
    const std::string AM = "\xFE";
    return "A" + AM + std::to_string(number) + AM + AM + cd + AM + AM + AM + conv + AM + AM + "L" + AM + "10";
}

static void tables(void) {
    const std::string AM = "\xFE";
    std::string defining = "D" + AM + AM + AM + AM + AM + AM + AM + "IA2" + std::string(8, (char)0xFE) + "A B";
    const char* names[] = {"T", "U", "V"};
    for (const char* n : names) {
        sql_fake::files[std::string(n) + ",dict"] = {{n, defining},        {"ID", attr(0, "", "")},
                                                     {"A", attr(1, "", "")}, {"B", attr(2, "MR2", "")},
                                                     {"C", attr(3, "D", "")}, {"M", attr(4, "", "C")}};
        sql_fake::files[std::string(n) + ",data"] = {};
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = false;
    if (!ready) {
        Types_Init();
        tables();
        ready = true;
    }
    if (size > 1 << 14) return 0;
    char* text = (char*)malloc(size + 1);
    memcpy(text, data, size);
    text[size] = 0;
    errorc = 0;
    TParserInstance* inst = (TParserInstance*)calloc(1, sizeof(TParserInstance));
    if (ParseMain(text, ISQL_UNIX, inst) == 0) GenerateExecutableTrees(inst, 0);
    for (int i = 0; i < inst->NumberOfStatementInstance; i++) StatementTreeDestructor(inst->StatementInstance[i]);
    FreeParserInstance(inst);
    free(argerr);
    argerr = nullptr;
    free(text);
    return 0;
}
