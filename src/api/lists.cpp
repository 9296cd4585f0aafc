// The slave's select-list handlers. The client names lists by number 0 .. 10: list 0 is the
// process's default list (the one a SELECT command leaves), read through one run-time list handle
// the slave keeps for it; lists 1 .. 10 are bound by KLSelect to run-time lists of an open file.
//
// listnumber_map holds the run-time handle of each number, or NO_HANDLE while the number names no
// list: never selected, cleared, or read to its end. Such a number reads nothing (22004) and never
// touches the default list; a new KLSelect of a bound number ends the list it replaces. A command
// that the client runs, and a KLClearSelect of list 0, drop what list 0 had buffered.
#include <cstdlib>
#include <cstring>
#include "api/api.h"
#include "api/handlers.h"
#include "api/files.h"
#include "runtime/cp.h"

namespace {

constexpr int NO_HANDLE = -1;
constexpr int LIST_MAX = 10;
constexpr int RT_END_OF_LIST = -36;

// [0] the handle through which list 0 reads the default list; [1..10] the client's lists.
int listnumber_map[LIST_MAX + 1] = {NO_HANDLE, NO_HANDLE, NO_HANDLE, NO_HANDLE, NO_HANDLE, NO_HANDLE,
                                    NO_HANDLE, NO_HANDLE, NO_HANDLE, NO_HANDLE, NO_HANDLE};

// A request's list number checked; -1 when the answer (33211) has been sent.
int checked_list(int n) {
    if (n < 0 || n > LIST_MAX) {
        api_send_status(API_E_BAD_LISTNO);
        return -1;
    }
    return n;
}

// List 0's handle holds the batch of the default list it took on its first read. A command run
// for the client makes a new default list or ends the old one: the batch is dropped (its list ended)
// so that the next read takes the default list as the command left it.
void drop_list0() {
    if (listnumber_map[0] == NO_HANDLE) return;
    _CP_clearselect(listnumber_map[0]);
    listnumber_map[0] = NO_HANDLE;
}

// A list of number n that is read to its end is let go, so that it goes on reading nothing instead
// of the default list. List 0 keeps its handle: its next read takes the default list afresh.
void list_ended(int n) {
    if (n == 0 || listnumber_map[n] == NO_HANDLE) return;
    _CP_clearselect(listnumber_map[n]);
    listnumber_map[n] = NO_HANDLE;
}

void reply_id(int rc, const char* id) {
    qzrpcdata d[2];
    api_set_int(&d[0], rc);
    api_set_str(&d[1], id);
    api_send_reply(2, d);
}

void reply_list(int rc, int count, const char* ids) {
    qzrpcdata d[3];
    api_set_int(&d[0], rc);
    api_set_int(&d[1], count);
    api_set_str(&d[2], ids);
    api_send_reply(3, d);
}

// A growing text of ids joined by attribute marks, NUL-terminated.
struct idtext {
    char* p;
    size_t n, cap;
    bool failed;
};
void add_id(idtext* t, CPSTR id, bool first) {
    const size_t need = t->n + size_t(id->l) + 2;
    if (t->failed) return;
    if (need > t->cap) {
        size_t cap = t->cap ? t->cap * 2 : 4096;
        while (cap < need) cap *= 2;
        char* p = static_cast<char*>(std::realloc(t->p, cap));
        if (!p) {
            t->failed = true;
            return;
        }
        t->p = p;
        t->cap = cap;
    }
    if (!first) t->p[t->n++] = char(mk::AM);
    std::memcpy(t->p + t->n, id->s, size_t(id->l));
    t->n += size_t(id->l);
    t->p[t->n] = 0;
}

}  // namespace

extern "C" {

void api_list0_command_ran(void) { drop_list0(); }

void KLSelect(const api_req::KLSelect& r) {
    const int n = checked_list(r.list);
    if (n < 0) return;
    const int file = r.file;
    if (!KLFileOpenCheck(file)) {
        api_send_status(API_E_BAD_FILENO);
        return;
    }
    if (n == 0) {
        api_send_status(0);
        return;
    }
    list_ended(n);
    int h = NO_HANDLE;
    if (_CP_select(OpenFileTable[file].fd, &h, 0) < 0) {
        if (h != NO_HANDLE) _CP_clearselect(h);
        api_send_status(API_E_SELECT_FAILED);
        return;
    }
    listnumber_map[n] = h;
    api_send_status(0);
}

void KLReadNext(const api_req::KLReadNext& r) {
    const int n = checked_list(r.list);
    if (n < 0) return;
    if (n > 0 && listnumber_map[n] == NO_HANDLE) {
        reply_id(API_E_END_OF_LIST, "");
        return;
    }
    CPSTR id = _CP_str_null;
    if (_CP_readnext(&id, &listnumber_map[n], nullptr, 0) == 0) {
        reply_id(0, id->s);
    } else if (_CP_errno == RT_END_OF_LIST) {
        list_ended(n);
        reply_id(API_E_END_OF_LIST, "");
    } else {
        reply_id(_CP_errno, "");
    }
    _CP_str_free(id);
}

void KLReadList(const api_req::KLReadList& r) {
    const int n = checked_list(r.list);
    if (n < 0) return;
    if (n > 0 && listnumber_map[n] == NO_HANDLE) {
        reply_list(0, 0, "");
        return;
    }
    if (debugLevel > 0) DebugPrint("Q4 select list number is %d\n", listnumber_map[n]);
    idtext t{nullptr, 0, 0, false};
    CPSTR id = _CP_str_null;
    int count = 0;
    while (_CP_readnext(&id, &listnumber_map[n], nullptr, 0) == 0) add_id(&t, id, count++ == 0);
    _CP_str_free(id);
    const int rc = _CP_errno == RT_END_OF_LIST ? 0 : _CP_errno;
    if (rc == 0) list_ended(n);
    if (t.failed)
        reply_list(API_E_NOMEM, 0, "");
    else
        reply_list(rc, count, count > 0 && t.p ? t.p : "");
    std::free(t.p);
}

void KLClearSelect(const api_req::KLClearSelect& r) {
    const int n = checked_list(r.list);
    if (n < 0) return;
    if (n == 0) {
        drop_list0();
        api_send_status(0);
        return;
    }
    // A number that names no list answers as the run time does for a handle that is not a list.
    const int rc = _CP_clearselect(listnumber_map[n]) < 0 ? _CP_errno : 0;
    listnumber_map[n] = NO_HANDLE;
    api_send_status(rc);
}

void KLSelectIndex(const api_req::KLSelectIndex&) {
    qzrpcdata d[2];
    api_set_int(&d[0], API_E_UNSUPPORTED);
    api_set_int(&d[1], 0);
    api_send_reply(2, d);
}

}  // extern "C"
