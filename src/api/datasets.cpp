// The data-set handlers of the slave: the named fields of a list of items of one open file read or
// written in one request, or the items deleted. Every request gets exactly one reply, whatever
// failed: the return code, the return set and the status set (one entry per item, each followed by
// a segment mark), and for reads the data set.
//
// Ids arrive separated by segment marks and are handed on one per attribute. The item data of a
// write is taken by its length, so a NUL byte in it is text like any other.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "api/api.h"
#include "api/files.h"
#include "api/handlers.h"
#include "runtime/cp.h"
#include "runtime/dataset.h"
#include "runtime/files.h"

namespace {

enum ds_operation { DS_READ = 1, DS_WRITE = 2, DS_DELETE = 3 };
// Run-time read kinds.
enum { KIND_PLAIN = 1, KIND_LOCK = 2, KIND_LOCK_REPORT = 3 };
// Lock flags as the client numbers them.
enum { LF_READ_REPORT = 2, LF_READ_LOCK = 3, LF_UNSUPPORTED_4 = 4, LF_UNSUPPORTED_5 = 5 };
// Run-time error numbers the answer maps.
constexpr int RT_NO_ITEM = CP_ERR_NO_ITEM, RT_LOCKED = fres::LOCKED, RT_BAD_HANDLE = fres::BAD_REQUEST;
// What the read itself answers for an item that is not there.
constexpr int READ_NOT_FOUND = fres::BAD_REQUEST;
constexpr unsigned char ID_SEPARATOR = 0xFF;

int read_kind(int flag) {
    if (flag == LF_READ_LOCK) return KIND_LOCK;
    if (flag == LF_READ_REPORT) return KIND_LOCK_REPORT;
    return KIND_PLAIN;
}

int answer_code(int r) {
    if (r != -1) return 0;
    // Only a missing item is 30001: a file without a data section (-2 from the handle check) is not.
    if (_CP_errno == RT_NO_ITEM) return API_E_NO_ITEM;
    if (_CP_errno == RT_LOCKED) return API_E_LOCKED;
    if (_CP_errno == DS_E_SUBROUTINE) return API_E_DICT_CODE;
    return API_E_ITEM_FAILED;
}

// A VAR run-time string of a string argument by its length; with ids, the separators become
// attribute marks. Null without memory.
CPSTR arg_bytes(klstring a, bool ids) {
    if (a.len <= 0) return _CP_str_null;
    CPSTR s = _CP_str_alloc(a.len);
    if (!s) return nullptr;
    std::memcpy(s->s, a.text, (size_t)a.len);
    if (ids)
        for (int k = 0; k < a.len; ++k)
            if ((unsigned char)s->s[k] == ID_SEPARATOR) s->s[k] = (char)mk::AM;
    return s;
}

const char* text_of(CPSTR s) {
    s->s[s->l] = 0;
    return s->s;
}

void reply_sets(int rc, CPSTR ret, CPSTR st, CPSTR data) {
    qzrpcdata d[4];
    api_set_int(&d[0], rc);
    api_set_str(&d[1], text_of(ret));
    api_set_str(&d[2], text_of(st));
    // The fields read are sent by their length: a NUL in an item is text like any other.
    if (data) api_set_bytes(&d[3], data->s, data->l);
    api_send_reply(data ? 4 : 3, d);
}

void release(CPSTR s) {
    if (s && s != _CP_str_null) _CP_str_free(s);
}

void append(CPSTR* set, const char* text) {
    char buf[24];
    int n = std::snprintf(buf, sizeof buf, "%s%c", text, ID_SEPARATOR);
    CPSTR add = _CP_str_alloc(n);
    std::memcpy(add->s, buf, (size_t)n);
    _CP_cat(set, *set, add);
    _CP_str_free(add);
}

// One request's strings; every one is released after the reply.
struct ds_args {
    CPSTR ids, data, names, file, ret, st, set;
};

void release_args(ds_args* a) {
    CPSTR all[] = {a->ids, a->data, a->names, a->file, a->ret, a->st, a->set};
    for (CPSTR s : all) release(s);
}

}  // namespace

int Q4_delete_items(int kind, CPSTR* ret, CPSTR* st, int handle, CPSTR ids) {
    (void)kind;
    if (handle == -1) {
        _CP_errno = RT_BAD_HANDLE;
        return -1;
    }
    int n = 0, result = 0;
    CPSTR am = _CP_str_alloc(1);
    am->s[0] = (char)mk::AM;
    _CP_dcount(&n, ids, am);
    _CP_str_free(am);
    for (int i = 1; i <= n; ++i) {
        CPSTR id = _CP_str_null, item = _CP_str_null;
        int found = 1;
        _CP_extract(&id, ids, i, 1, 1);
        int r = _CP_read(KIND_LOCK_REPORT, &item, handle, id, &found);
        if (r >= 0) r = _CP_delete_item(handle, id);
        else if (_CP_errno == RT_NO_ITEM || _CP_errno == READ_NOT_FOUND) {
            _CP_release(handle, id);
            _CP_errno = RT_NO_ITEM;
        }
        if (r < 0) {
            char num[16];
            std::snprintf(num, sizeof num, "%d", _CP_errno);
            append(ret, num);
            append(st, "-1");
            result = -1;
        } else {
            append(ret, "0");
            append(st, "0");
        }
        release(item);
        release(id);
    }
    return result;
}

namespace {

// What the three data-set requests send, from each one's view (data and names empty where the
// request has none).
struct ds_request {
    int file, lock;
    klstring ids, data, names;
};

// One read (DS_READ), write (DS_WRITE) or delete (DS_DELETE) of the request's items, answered with
// one reply.
void perform_set(int operation, const ds_request& q) {
    const int n = q.file, flag = q.lock;
    if (!KLFileOpenCheck(n)) {
        reply_sets(API_E_BAD_FILENO, _CP_str_null, _CP_str_null, operation == DS_READ ? _CP_str_null : nullptr);
        return;
    }
    if (flag == LF_UNSUPPORTED_4 || flag == LF_UNSUPPORTED_5) {
        reply_sets(API_E_UNSUPPORTED, _CP_str_null, _CP_str_null, operation == DS_READ ? _CP_str_null : nullptr);
        return;
    }
    const int kind = read_kind(flag);
    const FileControl& fc = OpenFileTable[n];
    ds_args a = {arg_bytes(q.ids, true), operation == DS_WRITE ? arg_bytes(q.data, false) : _CP_str_null,
                 operation == DS_DELETE ? _CP_str_null : arg_bytes(q.names, false), _CP_mkstr(fc.filename),
                 _CP_str_null, _CP_str_null, _CP_str_null};
    // A copy that could not be made is answered like any other failure: the client always has a reply.
    if (!a.ids || !a.data || !a.names || !a.file) {
        reply_sets(API_E_NOMEM, _CP_str_null, _CP_str_null, operation == DS_READ ? _CP_str_null : nullptr);
        release_args(&a);
        return;
    }
    int found = 1, r;
    if (operation == DS_READ)
        r = _CP_readfields(kind, &a.set, &a.ret, &a.st, fc.dict_fd, fc.fd, a.file, a.ids, &found, a.names);
    else if (operation == DS_WRITE)
        r = _CP_writefields(kind, &a.ret, &a.st, fc.dict_fd, fc.fd, a.ids, a.data, &found, a.names);
    else
        r = Q4_delete_items(kind, &a.ret, &a.st, fc.fd, a.ids);
    reply_sets(answer_code(r), a.ret, a.st, operation == DS_READ ? a.set : nullptr);
    release_args(&a);
}

}  // namespace

extern "C" {

void KLReadNamedSetFields(const api_req::KLReadNamedSetFields& r) {
    perform_set(DS_READ, {r.file, r.lock, r.ids, {0, nullptr}, r.fields});
}

void KLWriteNamedSetFields(const api_req::KLWriteNamedSetFields& r) {
    perform_set(DS_WRITE, {r.file, r.lock, r.ids, r.data, r.fields});
}

void KLDeleteSet(const api_req::KLDeleteSet& r) { perform_set(DS_DELETE, {r.file, r.lock, r.ids, {0, nullptr}, {0, nullptr}}); }

}  // extern "C"
