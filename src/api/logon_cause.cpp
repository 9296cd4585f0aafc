// Why a log-on was refused, in words for the operator of the process that tried it: the tools print
// it on standard error, and the slave on its own standard error, the parent's (never on the wire,
// where the code stays 80011). What a machine path plainly lacks is told from the path alone; the
// rest comes from the product's hook (the start-up failure and the dialogue's reason), filled by
// q4_product_start.
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "api/api.h"

const char* (*api_refusal_hook)(void) = nullptr;

const char* api_machine_problem(const char* machine) {
    static char text[600];
    struct stat st;
    if (!machine || !*machine) return "no machine named (give its configuration, DIR/tesk0)";
    if (stat(machine, &st) != 0) {
        snprintf(text, sizeof text,
                 "no machine configuration at %.256s (give DIR/tesk0, DIR being the folder q4mkmachine made)",
                 machine);
        return text;
    }
    if (S_ISDIR(st.st_mode)) {
        snprintf(text, sizeof text, "no machine configuration at %.256s: it is a folder (give %.256s/tesk0)",
                 machine, machine);
        return text;
    }
    return nullptr;
}

const char* api_logon_refusal(const char* machine) {
    if (const char* p = api_machine_problem(machine)) return p;
    if (const char* h = api_refusal_hook ? api_refusal_hook() : nullptr) return h;
    return "the machine refused it (its error log may tell more)";
}
