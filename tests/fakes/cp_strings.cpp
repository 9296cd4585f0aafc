// Recording fake of the host-program interface's string, dynamic-array, conversion and data-set
// calls, for the slave's handlers: each call is recorded as one line with its operands by name (in
// memory and, when FAKE_CP_LOG names a file, appended to it), string results are that line, and the
// integer results are fixed (COUNT 7, DCOUNT 8, COL1 3, COL2 4, LOCATE position 5 found 1, ALPHA 1).
// A test thus sees which operand each argument of a request became. Strings come from the fake
// _CP_mkstr, so the fake's count of live strings covers them.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fakes/cp.h"
#include "runtime/cp.h"
#include "runtime/dataset.h"

namespace {

void record(const std::string& line) {
    if (const char* path = getenv("FAKE_CP_LOG")) {
        if (FILE* f = fopen(path, "a")) {
            fprintf(f, "%s\n", line.c_str());
            fclose(f);
        }
    }
}

std::string q(CPSTR s) { return s ? "\"" + std::string(s->s, (size_t)s->l) + "\"" : "(null)"; }
std::string n(int v) { return std::to_string(v); }

// Records the line; a string result becomes the line (the old value released unless it is input).
int give(CPSTR* out, const std::string& line, CPSTR keep = nullptr) {
    record(line);
    if (*out && *out != keep) _CP_str_free(*out);
    *out = _CP_mkstr(line.c_str());
    return 0;
}

int count(int* out, const std::string& line, int v) {
    record(line);
    *out = v;
    return 0;
}

// A result that is not a call of its own (the data sets' answers).
void set(CPSTR* out, const std::string& text) {
    if (*out) _CP_str_free(*out);
    *out = _CP_mkstr(text.c_str());
}

}  // namespace

extern "C" {

CPSTR _CP_str_alloc(int len) {
    if (len <= 0) return _CP_str_null;
    CPSTR s = _CP_mkstr(std::string((size_t)len, ' ').c_str());
    return s;
}

int _CP_cat(CPSTR* out, CPSTR a, CPSTR b) {
    CPSTR r = _CP_str_alloc(a->l + b->l);
    if (r != _CP_str_null) {
        memcpy(r->s, a->s, (size_t)a->l);
        memcpy(r->s + a->l, b->s, (size_t)b->l);
    }
    _CP_str_free(*out);
    *out = r;
    return 0;
}

int _CP_alpha(int* out, CPSTR s) { return count(out, "_CP_alpha s=" + q(s), 1); }
int _CP_count(int* out, CPSTR s, CPSTR sub) { return count(out, "_CP_count s=" + q(s) + " sub=" + q(sub), 7); }
int _CP_dcount(int* out, CPSTR s, CPSTR d) { return count(out, "_CP_dcount s=" + q(s) + " delim=" + q(d), 8); }
int _CP_col1(int* out) { return *out = 3; }
int _CP_col2(int* out) { return *out = 4; }

int _CP_convert(CPSTR* s, CPSTR from, CPSTR to) {
    std::string line = "_CP_convert s=" + q(*s) + " from=" + q(from) + " to=" + q(to);
    return give(s, line);
}

int _CP_extract(CPSTR* out, CPSTR a, int attr, int value, int sub) {
    return give(out, "_CP_extract array=" + q(a) + " attr=" + n(attr) + " value=" + n(value) + " sub=" + n(sub));
}

int _CP_field(CPSTR* out, CPSTR s, CPSTR d, int occ) {
    return give(out, "_CP_field s=" + q(s) + " delim=" + q(d) + " occ=" + n(occ));
}

int _CP_field_store(CPSTR* s, CPSTR text, CPSTR d, int start, int cnt) {
    return give(s, "_CP_field_store s=" + q(*s) + " new=" + q(text) + " delim=" + q(d) + " start=" + n(start) +
                       " count=" + n(cnt));
}

int _CP_iconv(CPSTR* out, CPSTR v, CPSTR code) { return give(out, "_CP_iconv value=" + q(v) + " code=" + q(code)); }
int _CP_oconv(CPSTR* out, CPSTR v, CPSTR code) {
    return give(out, "_CP_oconv value=" + q(v) + " code=" + q(code), v);
}

int _CP_insert(CPSTR* out, CPSTR a, int attr, int value, int sub, CPSTR text) {
    return give(out, "_CP_insert array=" + q(a) + " attr=" + n(attr) + " value=" + n(value) + " sub=" + n(sub) +
                         " text=" + q(text));
}

int _CP_replace(CPSTR* out, CPSTR a, int attr, int value, int sub, CPSTR text) {
    return give(out, "_CP_replace array=" + q(a) + " attr=" + n(attr) + " value=" + n(value) + " sub=" + n(sub) +
                         " text=" + q(text));
}

int _CP_delete(CPSTR* out, CPSTR a, int attr, int value, int sub) {
    return give(out, "_CP_delete array=" + q(a) + " attr=" + n(attr) + " value=" + n(value) + " sub=" + n(sub));
}

int _CP_locate(int* found, CPSTR value, CPSTR a, int attr, int valno, int start, int* pos, CPSTR seq) {
    record("_CP_locate value=" + q(value) + " array=" + q(a) + " attr=" + n(attr) + " valno=" + n(valno) +
           " start=" + n(start) + " order=" + q(seq));
    *pos = 5;
    return *found = 1, 0;
}

int _CP_readfields(int kind, CPSTR* data, CPSTR* ret, CPSTR* st, int dict, int handle, CPSTR file, CPSTR ids,
                   int* found, CPSTR names) {
    (void)found;
    record("_CP_readfields kind=" + n(kind) + " dict=" + n(dict) + " fd=" + n(handle) + " file=" + q(file) +
           " ids=" + q(ids) + " names=" + q(names));
    set(ret, "0\xFF");
    set(st, "0\xFF");
    set(data, "data");
    return 0;
}

int _CP_writefields(int kind, CPSTR* ret, CPSTR* st, int dict, int handle, CPSTR ids, CPSTR data, int* found,
                    CPSTR names) {
    (void)found;
    record("_CP_writefields kind=" + n(kind) + " dict=" + n(dict) + " fd=" + n(handle) + " ids=" + q(ids) +
           " data=" + q(data) + " names=" + q(names));
    set(ret, "0\xFF");
    set(st, "0\xFF");
    return 0;
}

}  // extern "C"
