// The named variables that the programs and the engines of one process share (the user @-variables
// such as @PYEXCEPTIONTYPE, and the variables the SQL engine exchanges with its programs), reached
// through the output conversion's user exit 91 ("U91", also written "u0091").
//
// Contract: the variables live as long as the process and belong to it alone. A name is the text
// before the first attribute or value mark; names are compared exactly. The table is bounded: a new
// name beyond the last place is refused (status 1), never grown without end.
#include <cctype>
#include <map>
#include <string>
#include "image/routines/common.h"
#include "q4/sdata.h"

namespace vr {

namespace {

enum { CONV_OK = 0, CONV_BAD_VALUE = 1 };
constexpr size_t kNamesMax = 4096;

std::map<std::string, std::string>& vars() {
    static std::map<std::string, std::string> table;
    return table;
}

}  // namespace

bool user_vars_code(const std::string& code) {
    if (code.empty() || std::toupper(static_cast<unsigned char>(code[0])) != 'U') return false;
    size_t i = 1;
    while (i < code.size() && code[i] == '0') ++i;
    return code.compare(i, std::string::npos, "91") == 0;
}

int user_vars(const std::string& value, std::string* out) {
    out->clear();
    const size_t mark = value.find_first_of(std::string{char(mk::AM), char(mk::VM)});
    const std::string name = value.substr(0, mark);
    auto& t = vars();
    if (mark == std::string::npos) {
        auto it = t.find(name);
        if (it != t.end()) *out = it->second;
        return CONV_OK;
    }
    const std::string text = value.substr(mark + 1);
    if (static_cast<unsigned char>(value[mark]) == mk::VM || text.empty()) {
        t.erase(name);
        return CONV_OK;
    }
    auto it = t.find(name);
    if (it != t.end()) {
        it->second = text;
        return CONV_OK;
    }
    if (t.size() >= kNamesMax) return CONV_BAD_VALUE;
    t.emplace(name, text);
    return CONV_OK;
}

}  // namespace vr
