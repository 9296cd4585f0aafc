// The string, dynamic-array and conversion handlers of the slave: the client sends a string or a
// dynamic array and the numbers that address an element, the handler applies the run time's function
// through the host-program interface and answers with one reply. They keep no state between
// requests; every run-time string a handler made is released after its reply.
//
// String arguments end at their first NUL byte (they become run-time strings through _CP_mkstr);
// string results are sent up to their first NUL byte. The return code is 0 unless the interface
// call failed (then its _CP_errno). A conversion's Status is the status of this call, never the
// number a failure of some earlier request left in _CP_errno.
#include <cstdlib>
#include "api/api.h"
#include "api/handlers.h"
#include "runtime/cp.h"

namespace {

// Status of a conversion that had nothing to convert.
constexpr int CONV_EMPTY = 1;


// The text of a result, NUL-terminated in its spare byte so the reply stops at its first NUL.
const char* text_of(CPSTR s) {
    if (!s) return "";
    s->s[s->l] = 0;
    return s->s;
}

void release(CPSTR s) {
    if (s && s != _CP_str_null) _CP_str_free(s);
}

int return_code(int r) { return r < 0 ? _CP_errno : 0; }

void reply_str(int rc, CPSTR s) {
    qzrpcdata d[2];
    api_set_int(&d[0], rc);
    api_set_str(&d[1], text_of(s));
    api_send_reply(2, d);
}

void reply_int(int rc, int v) {
    qzrpcdata d[2];
    api_set_int(&d[0], rc);
    api_set_int(&d[1], v);
    api_send_reply(2, d);
}

// Return code, Status and the converted text.
void reply_conv(int rc, int status, CPSTR s) {
    qzrpcdata d[3];
    api_set_int(&d[0], rc);
    api_set_int(&d[1], status);
    api_set_str(&d[2], text_of(s));
    api_send_reply(3, d);
}

// An element address the extraction takes: at least one part named, none negative.
bool extractable(int f, int v, int sv) { return (f || v || sv) && f >= 0 && v >= 0 && sv >= 0; }

// ICONV and OCONV share this: an empty value converts to nothing with Status 1; otherwise the
// conversion's result replaces the value. A separate result variable keeps the release of the old
// value in this handler's hands whichever call converts.
void conversion(bool input, klstring value_arg, klstring code_arg) {
    CPSTR value = api_cpstr(value_arg);
    CPSTR code = api_cpstr(code_arg);
    if (value->l == 0) {
        reply_conv(0, CONV_EMPTY, _CP_str_null);
    } else {
        CPSTR out = _CP_str_null;
        int r = input ? _CP_iconv(&out, value, code) : _CP_oconv(&out, value, code);
        int rc = return_code(r);
        reply_conv(rc, rc, out);
        release(out);
    }
    release(value);
    release(code);
}

}  // namespace

sdata_t* api_cpstr(klstring k) {
    char* c = nullptr;
    if (api_str_copy(k, &c) != 0 || !c) return _CP_str_null;
    CPSTR s = _CP_mkstr(c);
    free(c);
    return s ? s : _CP_str_null;
}

extern "C" {

void KLAlpha(const api_req::KLAlpha& r) {
    CPSTR s = api_cpstr(r.string);
    int alpha = 0;
    _CP_alpha(&alpha, s);
    qzrpcdata d;
    api_set_int(&d, alpha);
    api_send_reply(1, &d);
    release(s);
}

void KLCol1(const api_req::KLCol1&) { api_send_status(API_E_UNSUPPORTED); }
void KLCol2(const api_req::KLCol2&) { api_send_status(API_E_UNSUPPORTED); }
void KLTrim(const api_req::KLTrim&) { api_send_status(API_E_UNSUPPORTED); }
void KLLower(const api_req::KLLower&) { reply_str(API_E_UNSUPPORTED, nullptr); }
void KLRaise(const api_req::KLRaise&) { reply_str(API_E_UNSUPPORTED, nullptr); }

// The two character lists come before the string, which is rewritten in place.
void KLConvert(const api_req::KLConvert& r) {
    CPSTR from = api_cpstr(r.from), to = api_cpstr(r.to), s = api_cpstr(r.string);
    int rc = return_code(_CP_convert(&s, from, to));
    reply_str(rc, s);
    release(s);
    release(from);
    release(to);
}

void KLCount(const api_req::KLCount& r) {
    CPSTR s = api_cpstr(r.string), sub = api_cpstr(r.sub);
    int n = 0;
    int rc = return_code(_CP_count(&n, s, sub));
    reply_int(rc, n);
    release(s);
    release(sub);
}

void KLDcount(const api_req::KLDcount& r) {
    CPSTR s = api_cpstr(r.string), delim = api_cpstr(r.delim);
    int n = 0;
    int rc = return_code(_CP_dcount(&n, s, delim));
    reply_int(rc, n);
    release(s);
    release(delim);
}

// The array variable itself receives the element.
void KLExtract(const api_req::KLExtract& r) {
    const int f = r.attr, v = r.value, sv = r.subvalue;
    if (!extractable(f, v, sv)) {
        reply_str(0, nullptr);
        return;
    }
    CPSTR a = api_cpstr(r.array);
    int rc = return_code(_CP_extract(&a, a, f, v, sv));
    reply_str(rc, a);
    release(a);
}

// Occurrence and count below 1 count as 1; the count has no further effect. COL1 and COL2 are
// those the field search left.
void KLField(const api_req::KLField& r) {
    int occ = r.occurrence;
    if (occ < 1) occ = 1;
    CPSTR s = api_cpstr(r.string), delim = api_cpstr(r.delim), out = _CP_str_null;
    int rc = return_code(_CP_field(&out, s, delim, occ));
    int col1 = 0, col2 = 0;
    _CP_col1(&col1);
    _CP_col2(&col2);
    qzrpcdata d[4];
    api_set_int(&d[0], rc);
    api_set_str(&d[1], text_of(out));
    api_set_int(&d[2], col1);
    api_set_int(&d[3], col2);
    api_send_reply(4, d);
    release(out);
    release(s);
    release(delim);
}

void KLFieldStore(const api_req::KLFieldStore& r) {
    int start = r.start;
    if (start < 1) start = 1;
    const int control = r.number;
    CPSTR s = api_cpstr(r.string), delim = api_cpstr(r.delim), text = api_cpstr(r.new_);
    int rc = return_code(_CP_field_store(&s, text, delim, start, control));
    reply_str(rc, s);
    release(s);
    release(delim);
    release(text);
}

// The format comes first and is applied as an output conversion code; no empty-value test.
void KLFmt(const api_req::KLFmt& r) {
    CPSTR format = api_cpstr(r.format), value = api_cpstr(r.string), out = _CP_str_null;
    int rc = return_code(_CP_oconv(&out, value, format));
    reply_conv(rc, rc, out);
    release(out);
    release(value);
    release(format);
}

void KLIconv(const api_req::KLIconv& r) {
    conversion(true, r.string, r.conv);
}

void KLOconv(const api_req::KLOconv& r) {
    conversion(false, r.string, r.conv);
}

// The new text comes before the array.
void KLInsert(const api_req::KLInsert& r) {
    CPSTR text = api_cpstr(r.new_), a = api_cpstr(r.array);
    int rc = return_code(_CP_insert(&a, a, r.attr, r.value, r.subvalue, text));
    reply_str(rc, a);
    release(a);
    release(text);
}

void KLReplace(const api_req::KLReplace& r) {
    CPSTR text = api_cpstr(r.new_), a = api_cpstr(r.array);
    int rc = return_code(_CP_replace(&a, a, r.attr, r.value, r.subvalue, text));
    reply_str(rc, a);
    release(a);
    release(text);
}

void KLStrdel(const api_req::KLStrdel& r) {
    CPSTR a = api_cpstr(r.array);
    int rc = return_code(_CP_delete(&a, a, r.attr, r.value, r.subvalue));
    reply_str(rc, a);
    release(a);
}

// The array comes before the value searched for, then the ordering code (none when empty).
void KLLocate(const api_req::KLLocate& r) {
    CPSTR a = api_cpstr(r.array), value = api_cpstr(r.search);
    CPSTR order = r.order.len > 0 ? api_cpstr(r.order) : _CP_str_null;
    int found = 0, pos = 0;
    int rc = return_code(_CP_locate(&found, value, a, r.attr, r.value, r.subvalue, &pos, order));
    qzrpcdata d[3];
    api_set_int(&d[0], rc);
    api_set_int(&d[1], pos);
    api_set_int(&d[2], found);
    api_send_reply(3, d);
    release(a);
    release(value);
    release(order);
}

}  // extern "C"
