// The opening of the suites' SQL drivers (test code): the log-on with the tools' options and the
// stream of commands the driver then reads. Each driver keeps its own commands; this owns only what
// comes before the first of them.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sql/files/sqlfile.h"
#include "toollogon.h"

namespace q4test {

// Where a driver's commands may come from.
enum class driver_input { script_or_stdin, script_only };

// Logs the driver on (tool_logon takes the log-on options out of argv) and opens its commands: the
// file given as --script FILE, or standard input where the driver allows it. The account given with
// --account is the SQL engine's account also when no machine is named. 0 with *in set, or the
// driver's exit status: tool_logon's, or 2 for a script that does not open or is missing.
inline int driver_logon(int* argc, char** argv, const char* tool, driver_input from, FILE** in) {
    const char* account = nullptr;
    for (int i = 1; i + 1 < *argc; i++)
        if (strcmp(argv[i], "--account") == 0) account = argv[i + 1];
    const std::string given = account ? account : "";
    if (int r = tool_logon(argc, argv, tool)) return r;
    const bool script = *argc == 3 && strcmp(argv[1], "--script") == 0;
    *in = script ? fopen(argv[2], "r") : from == driver_input::script_or_stdin ? stdin : nullptr;
    if (!*in) return 2;
    if (!given.empty()) {
        free(TESK_md);  // the log-on's own copy
        TESK_md = strdup(given.c_str());
    }
    return 0;
}

}  // namespace q4test
