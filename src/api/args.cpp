// The current request's arguments: the records `args_read` the request loop unpacks each block
// into, and the readers every handler and the loop's signature check take them through. The
// records point into the block they were unpacked from, so they are cleared before each unpack and
// when the block goes: nothing of an earlier request ever reaches a handler. A reader asked for an
// argument the request did not send gets 0 or the empty string.
#include <stdlib.h>
#include <string.h>

#include "api/api.h"

extern "C" {
qzrpcdata args_read[API_MAX_ARGS + 1];
int num_args_read = 0;
}

namespace {

// Records of args_read that may hold values of an earlier block.
int args_in_use = 0;

}  // namespace

void api_args_clear(int count) {
    int n = count > args_in_use ? count : args_in_use;
    if (n > API_MAX_ARGS + 1) n = API_MAX_ARGS + 1;
    memset(args_read, 0, sizeof(qzrpcdata) * (size_t)n);
    args_in_use = count;
}

int api_args_unpack(int transport, char* block, int size, int count) {
    api_args_clear(count);
    num_args_read = count;
    int rc = 0;
    if (count > 0) {
        int total = count;
        rc = qzrpc_unpack_args(transport, block, size, &total, count, 0, args_read);
    }
    if (rc != 0) {
        // Nothing of a block the codec refuses is left for a reader.
        api_args_clear(0);
        num_args_read = 0;
    }
    return rc;
}

int api_arg_int(int i) {
    if (i < 0 || i > API_MAX_ARGS) return 0;
    return args_read[i].arg.qz_int;
}

klstring api_arg_str(int i) {
    klstring s = {0, nullptr};
    if (i < 0 || i > API_MAX_ARGS) return s;
    const klstring& a = args_read[i].arg.qz_str;
    if (a.text && a.len > 0) s = a;
    return s;
}

int api_str_copy(klstring s, char** out) {
    int n = s.text && s.len > 0 ? s.len : 0;
    char* b = (char*)malloc((size_t)n + 1);
    if (!b) return API_E_NOMEM;
    if (n) memcpy(b, s.text, (size_t)n);
    b[n] = 0;
    *out = b;
    return 0;
}

int api_arg_copy(int i, char** out) { return api_str_copy(api_arg_str(i), out); }
