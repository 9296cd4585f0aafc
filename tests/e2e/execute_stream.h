// A client's command (KLExecute) through q4client, as the e2e suites drive it: the request's text
// argument quoted as q4client reads it, and the execute stream of the reply taken apart (its start,
// its output lines, its end and the two codes after it).
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "common/machine/client.h"

namespace q4test {

// A request's text argument: quotes and backslashes escaped as q4client reads them.
inline std::string quoted(const std::string& t) {
    std::string o = "\"";
    for (char c : t) {
        if (c == '"' || c == '\\') o += '\\';
        o += c;
    }
    return o + "\"";
}

struct stream {
    bool started = false, ended = false;
    std::vector<std::string> out;   // output lines, the relay's CR taken off
    int code1 = -1, code2 = -1;
};

// The execute stream of a reply, taken apart.
inline stream stream_of(const reply& r) {
    stream s;
    for (const std::string& l : r.lines) {
        if (l == "execute") s.started = true;
        else if (l == "  end") s.ended = true;
        else if (l.rfind("  | ", 0) == 0) {
            std::string t = l.substr(4);
            if (t.size() >= 2 && t.compare(t.size() - 2, 2, "\\r") == 0) t.resize(t.size() - 2);
            s.out.push_back(t);
        } else if (l.rfind("  codes ", 0) == 0) {
            std::sscanf(l.c_str() + 8, "%d %d", &s.code1, &s.code2);
        }
    }
    return s;
}

// The output lines that are not empty (an INPUT ends its line after what it read; a captured text
// ends with an empty one).
inline std::vector<std::string> shown_lines(const stream& s) {
    std::vector<std::string> v;
    for (const std::string& l : s.out)
        if (!l.empty()) v.push_back(l);
    return v;
}

// The command through KLExecute; `after` is what follows the request on q4client's line (its
// " !input=..." for the command's INPUT).
inline stream execute(client& c, const std::string& command, const std::string& after = "") {
    return stream_of(c.req("15 0 " + quoted(command) + after));
}

// What a client's command said, line by line ("(no end)" first when it did not end).
inline std::string said_by(client& c, const std::string& command) {
    const stream s = execute(c, command);
    std::string said;
    for (const std::string& l : s.out) said += l + "\n";
    return s.ended ? said : "(no end) " + said;
}

}  // namespace q4test
