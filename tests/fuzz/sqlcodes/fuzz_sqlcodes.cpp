// Fuzz target over the processing-code scanner and grammar, the correlative translator and the F
// evaluator: the input is a code; it is parsed as a CALL or T code, translated, and both the text
// and its translation are evaluated over a small item with values and subvalues.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sql/codes/correl.h"
#include "sql/codes/fcorrel.h"
#include "sql/codes/pcodes.h"
#include "sql/support/sqlsup.h"
#include "sql/support/sqltypes.h"

static CPSTR item_id, item_body;

static void evaluate(const char* code) {
    errorc = 0;
    _CP_str_free(ProcessCorrelation(nullptr, item_id, item_body, code));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int ready = 0;
    if (!ready) {
        Types_Init();
        PCodesInitialize();
        item_id = _CP_mkstr("K1");
        static const char body[] = "12\xFD" "3\xFC" "4\xFE" "abc\xFE\xFE" "-7\xFD" "x";
        item_body = _CP_mkstrl(body, (int)sizeof body - 1);
        ready = 1;
    }
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find('\0'));
    if (PCodesParseCode(text.c_str()) == 0) {
        TParserOutput* o = &PCodesDataInstance->ParserOutput;
        free(o->ID == PC_TOKEN_CALL ? o->Data.Call.cataloged_subroutine : o->Data.Translate.file_reference);
    }
    evaluate(text.c_str());
    CPSTR cor = _CP_mkstrl(text.data(), (int)text.size());
    if (cor != _CP_str_null) {
        CPSTR f = TranslateCorrelation(-1, "X", cor);
        if (f != _CP_str_null) {
            std::string ftext(CPTEXT(f), (size_t)CPLEN(f));
            evaluate(ftext.c_str());
            _CP_str_free(f);
        }
    }
    _CP_str_free(cor);
    free(ErrorMessage);
    ErrorMessage = nullptr;
    free(argerr);
    argerr = nullptr;
    return 0;
}
