// Why a log-on was refused, in words for the operator of the process that tried it: the tools print
// it on standard error, and the slave on its own standard error, the parent's (never on the wire,
// where the code stays 80011). What a machine path plainly lacks is told from the path alone; the
// rest comes from the product's hook (the start-up failure and the dialogue's reason), filled by
// q4_product_start. What the client is told comes from the message file built into the program, one
// fixed line per cause.
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "api/api.h"

extern "C" const unsigned char q4_msg_txt[];
extern "C" const unsigned long q4_msg_txt_len;

const char* (*api_refusal_hook)(void) = nullptr;
int (*api_refusal_message_hook)(int cause) = nullptr;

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

const char* api_message_text(int n) {
    static char text[API_SERVERMSG_SIZE];
    const char* p = reinterpret_cast<const char*>(q4_msg_txt);
    const char* end = p + q4_msg_txt_len;
    for (int line = 0; line < n && p < end; ++p)
        if (*p == '\n') ++line;
    size_t k = 0;
    bool quoted = false;
    for (; p < end && *p != '\n' && k + 1 < sizeof text; ++p) {
        char c = *p;
        if (c == '"') {
            quoted = !quoted;
            continue;
        }
        if (c == '\\' && p + 1 < end && p[1] != '\n') {
            c = *++p;
            if (c == 'n') c = '\n';
            else if (c == 't') c = '\t';
        }
        if (quoted) text[k++] = c;
    }
    text[k] = 0;
    return text;
}

const char* api_refusal_message(int cause) {
    const int line = api_refusal_message_hook ? api_refusal_message_hook(cause) : 0;
    return line > 0 ? api_message_text(line) : "";
}
