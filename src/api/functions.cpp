// The dispatch table of the client function codes and the request loop's check of a request's
// arguments, both from the table generated from protocol.tsv: a slot holds the slot function of its
// code (which fills the request's view and calls the handler with it), or null where the request has
// none (answered as unsupported by the loop). A new handler is declared in api/handlers.h, taking
// its request's view, and named in the table's request row.
#include <string.h>

#include "api/api.h"
#include "api/requests_table.h"
#include "runtime/cp.h"

extern "C" {
api_handler APIFunctions[API_NFUNCTIONS] = API_HANDLER_SLOTS;
}

const api_signature api_signatures[API_NFUNCTIONS] = API_SIGNATURE_SLOTS;

// A counted tail is a subroutine's arguments: as many as a call can pass.
static_assert(API_MAX_COUNTED == CP_CALL_MAX_ARGS, "a counted tail holds a call's arguments");

int api_function_served(int code) {
    if (code < 0 || code >= API_NFUNCTIONS) return 0;
    return APIFunctions[code] != nullptr;
}

int api_arguments_refused(int code, int count) {
    if (code < 0 || code >= API_NFUNCTIONS) return 0;
    const char* args = api_signatures[code].args;
    const char* tail = strchr(args, API_ARG_COUNTED);
    if (!tail) return 0;
    // The code is argument 0; the strings counted by argument 1 follow the fixed arguments.
    const int fixed = 1 + (int)(tail - args);
    const int n = api_arg_int(1);
    if (n < 0 || n > API_MAX_COUNTED || count < fixed + n) return CP_ERR_ARG_COUNT;
    return 0;
}
