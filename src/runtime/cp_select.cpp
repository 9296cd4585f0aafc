// Host-program calls for select lists: SELECT of a file (or of the default list) into a list handle,
// READNEXT through it, and CLEARSELECT. A list handle is a CP handle whose CPfd state word is
// CP_FD_SELECT; its CPfdP entry's first pointer is the list string (runtime/select.h), which the
// run time's READNEXT reads and refills. A handle variable that holds no list handle gets a new one,
// whose empty list string reads the default list.
#include "runtime/cp.h"
#include "runtime/cp_gate.h"
#include "runtime/select.h"

namespace {

constexpr int CPE_BAD_HANDLE = -8;
constexpr int CPE_NO_LIST = -36;   // not a list handle; or the list is read to its end

bool is_list(int h) { return h >= 0 && h < CPmaxfd && CPfd[h].state == CP_FD_SELECT; }

// The list string of handle h (read afresh: a new handle may move the tables).
CPSTR* list_of(int h) { return reinterpret_cast<CPSTR*>(&CPfdP[h].p0); }

int list_handle(int* var) {
    if (is_list(*var)) return *var;
    const int h = _CP_new_fd();
    CPfd[h].w0 = 0;
    CPfd[h].w1 = 0;
    CPfd[h].state = CP_FD_SELECT;
    CPfdP[h].p0 = _CP_str_null;
    CPfdP[h].p1 = nullptr;
    *var = h;
    return h;
}

}  // namespace

extern "C" {

int _CP_select(int file, int* list, int flags) {
    const int h = list_handle(list);
    int r;
    if (file == -1) {
        file_ref none{};
        r = gate::select(cp_gate_ctx(), &none, list_of(h), flags);
    } else {
        if (!cp_handle_ok(file) || file == h) {
            _CP_errno = CPE_BAD_HANDLE;
            return -1;
        }
        r = gate::select(cp_gate_ctx(), reinterpret_cast<file_ref*>(&CPfd[file]), list_of(h), flags);
    }
    cp_flag(*list_of(h));
    return cp_result(r);
}

int _CP_readnext(CPSTR* id, int* list, int* vpos, int flags) {
    int64_t position = vpos ? (int64_t)*vpos : 0;
    const int h = list_handle(list);
    const int r = _P_readnext(id, list_of(h), &position, flags);
    if (vpos) *vpos = (int)position;
    cp_flag(*list_of(h));
    cp_terminate(*id);
    if (!r) {
        _CP_errno = CPE_NO_LIST;
        return -1;
    }
    return 0;
}

int _CP_clearselect(int list) {
    if (!is_list(list)) {
        _CP_errno = CPE_NO_LIST;
        return -1;
    }
    gate::clearselect(cp_gate_ctx(), list_of(list));
    CPSTR s = *list_of(list);
    _CP_str_free(s);
    CPfdP[list].p0 = nullptr;
    CPfd[list].state = CP_FD_FREE;
    return 0;
}

}  // extern "C"
