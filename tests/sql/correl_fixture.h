// Shared helpers of the correlative tests: items written with visible marks ('^' attribute, ']'
// value, '\' subvalue) and the translation and evaluation as plain strings.
#pragma once
#include <string>

#include "sql/codes/correl.h"
#include "sql/codes/fcorrel.h"
#include "sql_fixture.h"

// Works on its own copy, so the caller's text stays as written. For example "A^B]C" becomes A,
// byte FE, B, byte FD, C. A literal '^', ']' or '\' cannot be put into an item this way, since
// each one turns into a mark.
inline std::string marks(std::string s) {
    for (char& c : s) {
        if (c == '^') c = '\xFE';
        else if (c == ']') c = '\xFD';
        else if (c == '\\') c = '\xFC';
    }
    return s;
}

inline std::string visible(std::string s) {
    for (char& c : s) {
        if (c == '\xFE') c = '^';
        else if (c == '\xFD') c = ']';
        else if (c == '\xFC') c = '\\';
    }
    return s;
}

// Takes over the string: it is freed here, so the caller must not use it afterwards. Null reads as
// empty.
inline std::string take(CPSTR s) {
    std::string r = s ? std::string(CPTEXT(s), (size_t)CPLEN(s)) : std::string();
    _CP_str_free(s);
    return r;
}

inline std::string translate(const std::string& cor, int dict = -1, const char* name = "COL") {
    CPSTR c = _CP_mkstr(cor.c_str());
    CPSTR r = TranslateCorrelation(dict, name, c);
    _CP_str_free(c);
    // Tested before take, which would turn a null result into "" and make a failure look like an
    // empty translation.
    if (r == _CP_str_null) return "<failed>";
    return take(r);
}

inline std::string evaluate(const std::string& f, const std::string& item, const std::string& id = "ID1") {
    CPSTR i = _CP_mkstr(id.c_str());
    std::string b = marks(item);
    CPSTR body = _CP_mkstrl(b.data(), (int)b.size());
    CPSTR r = ProcessCorrelation(nullptr, i, body, f.c_str());
    _CP_str_free(i);
    _CP_str_free(body);
    return visible(take(r));
}

class CorrelTest : public SqlTest {
protected:
    void TearDown() override {
        // The message is a global, so it is freed and cleared before the next test can see it or
        // free it again.
        free(ErrorMessage);
        ErrorMessage = nullptr;
        SqlTest::TearDown();
    }
};
