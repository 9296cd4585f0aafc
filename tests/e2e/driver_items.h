// Items written by the suites' drivers inside a machine (test code): a text whose '^' stand for
// attribute marks and ']' for value marks, written whole to one level of a file.
#pragma once
#include <string>

#include "runtime/cp.h"

namespace q4test {

inline std::string marked(std::string s) {
    for (char& c : s) {
        if (c == '^') c = '\xFE';
        else if (c == ']') c = '\xFD';
    }
    return s;
}

// Writes the item to the level ("dict" or "data") of the file; false when the file does not open or
// the write is refused.
inline bool write_marked_item(const char* level, const std::string& file, const std::string& id,
                              const std::string& text) {
    int fd = -1;
    CPSTR sect = _CP_mkstr(level), name = _CP_mkstr(file.c_str());
    bool ok = _CP_open(&fd, sect, name) >= 0;
    if (ok) {
        const std::string body = marked(text);
        CPSTR i = _CP_mkstrl(id.data(), (int)id.size()), t = _CP_mkstrl(body.data(), (int)body.size());
        ok = _CP_write(1, t, fd, i) >= 0;
        _CP_str_free(i);
        _CP_str_free(t);
        _CP_close(fd);
    }
    _CP_str_free(sect);
    _CP_str_free(name);
    return ok;
}

}  // namespace q4test
