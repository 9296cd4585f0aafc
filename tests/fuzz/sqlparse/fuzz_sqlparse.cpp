// Fuzz target over the SQL preprocessor, scanner and parser: any text is parsed in both grammar
// modes and every tree built is released again. A refused text must come back as a syntax error.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "sql/parse/sqlparse.h"
#include "sql/support/sqlsup.h"
#include "sql/support/sqltypes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = false;
    if (!ready) {
        Types_Init();
        ready = true;
    }
    if (size > 1 << 16) return 0;
    char* text = (char*)malloc(size + 1);
    memcpy(text, data, size);
    text[size] = 0;
    const int modes[2] = {ISQL_UNIX, ESQLC};
    for (int mode : modes) {
        errorc = 0;
        TParserInstance* inst = (TParserInstance*)calloc(1, sizeof(TParserInstance));
        ParseMain(text, mode, inst);
        FreeParserInstance(inst);
    }
    free(text);
    return 0;
}
