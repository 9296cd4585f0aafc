// Host-program calls for files, item and numbered locks, index roots and transactions. Each is the
// host-program form of a file statement and sends the statement's entry code; files are CP handles
// whose CPfd entry holds the file_ref that OPEN wrote, and the entry's address is the file operand,
// so the monitor may update the reference in place. A handle that is out of range or free gives -8
// without a monitor call (-19 for KEY's root).
#include <cstring>
#include "monitor/blocks.h"
#include "runtime/cp.h"
#include "runtime/cp_gate.h"
#include "runtime/files.h"
#include "runtime/level.h"

namespace {

constexpr int CPE_BAD_HANDLE = -8;
constexpr int CPE_NOT_ROOT = -19;
constexpr int CPE_EMPTY_OPERATION = -1;
constexpr int CPE_TRANS_FAILED = -2;

file_ref* entry_ref(int handle) { return reinterpret_cast<file_ref*>(&CPfd[handle]); }

int bad_handle() {
    _CP_errno = CPE_BAD_HANDLE;
    return -1;
}

void note_update() {
    if (__tbon) __tbcache = 1;
}

gate::code<gate::read_view> read_code(int kind) {
    return kind == 2 ? gate::READU : kind == 3 ? gate::READU_STATUS : gate::READ;
}
gate::code<gate::readv_view> readv_code(int kind) {
    return kind == 2 ? gate::READVU : kind == 3 ? gate::READVU_STATUS : gate::READV;
}
gate::code<gate::write_view> write_code(int kind) {
    return kind == 2 ? gate::WRITEU_ONERR : kind == 3 ? gate::WRITE_KIND3 : gate::WRITE_ONERR;
}
gate::code<gate::writev_view> writev_code(int kind) { return kind == 2 ? gate::WRITEVU_ONERR : gate::WRITEV_ONERR; }

// The end of a read: the item's NUL and flags in every case, the found flag, the result mapping. A
// read into a variable that held no string yet and found no item leaves it without one.
int read_done(int r, CPSTR* out, int* found) {
    if (found) *found = r == fres::LOCKED ? 0 : 1;
    if (*out) cp_terminate(*out);
    return cp_result(r);
}

// One gate call on a file handle with the entry as the only operand.
int on_file(gate::code<gate::close_view> code, int handle) {
    if (!cp_handle_ok(handle)) return bad_handle();
    return cp_result(gate::call(cp_gate_ctx(), code, entry_ref(handle)));
}

}  // namespace

extern "C" {

int _CP_open(int* handle, CPSTR section, CPSTR name) {
    int h = _CP_new_fd();
    *handle = h;
    int r = gate::open(cp_gate_ctx(), entry_ref(h), &section, &name);
    if (r < 0) {
        // Whatever the monitor left in the entry is dropped, so the entry is free again.
        std::memset(&CPfd[h], 0, sizeof CPfd[h]);
        *handle = -1;
        _CP_errno = r;
        return -1;
    }
    return h;
}

int _CP_close(int handle) {
    if (!cp_handle_ok(handle)) return bad_handle();
    int r = gate::close(cp_gate_ctx(), entry_ref(handle));
    CPfd[handle].state = CP_FD_FREE;
    return cp_result(r);
}

int _CP_read(int kind, CPSTR* item, int handle, CPSTR id, int* found) {
    const auto code = read_code(kind);
    if (!cp_handle_ok(handle)) return bad_handle();
    int r = _P_tesk_read_(code, item, entry_ref(handle), id);
    return read_done(r, item, found);
}

int _CP_readv(int kind, CPSTR* value, int handle, CPSTR id, int attr, int* found) {
    const auto code = readv_code(kind);
    if (!cp_handle_ok(handle)) return bad_handle();
    int r = _P_tesk_readv_(code, value, entry_ref(handle), id, attr);
    if (r == fres::NO_ATTR) r = 0;
    return read_done(r, value, found);
}

int _CP_readgroup(int handle, int group, CPSTR* items, int* groups) {
    if (!cp_handle_ok(handle)) return bad_handle();
    file_ref* fr = entry_ref(handle);
    *groups = (int)(fr->mod & fr_mod::MODULO);
    // the caller's last group's block is filled again (or freed) by the read
    CPSTR got = _CP_str_null;
    if (group >= 0 && *items && !((*items)->f & (sd::STATIC | sd::HELD))) {
        got = *items;
        *items = _CP_str_null;
    }
    int r = group >= 0 ? _P_read_group_(fr, (uint32_t)group, &got) : 0;
    cp_store(items, got);
    if (!r) {
        _CP_errno = CP_ERR_NOT_DIRECT;
        return -1;
    }
    return 0;
}

int _CP_groupof(int handle, CPSTR id) {
    if (!cp_handle_ok(handle)) return bad_handle();
    return (int)_P_group_of_(entry_ref(handle), id);
}

int _CP_same_file(int a, int b) {
    if (!cp_handle_ok(a) || !cp_handle_ok(b)) return 0;
    const file_ref* x = entry_ref(a);
    const file_ref* y = entry_ref(b);
    return x->base >= 0 && x->base == y->base && (x->mod & fr_mod::MODULO) == (y->mod & fr_mod::MODULO);
}

int _CP_name_generation(uint64_t* generation) {
    const MCB* m = mon::mcb();
    if (!m) return -1;
    *generation = __atomic_load_n(&m->name_generation, __ATOMIC_SEQ_CST);
    return 0;
}

int _CP_write(int kind, CPSTR item, int handle, CPSTR id) {
    const auto code = write_code(kind);
    if (!cp_handle_ok(handle)) return bad_handle();
    note_update();
    return cp_result(gate::call(cp_gate_ctx(), code, &id, entry_ref(handle), &item));
}

int _CP_writev(int kind, CPSTR value, int handle, CPSTR id, int attr) {
    const auto code = writev_code(kind);
    if (!cp_handle_ok(handle)) return bad_handle();
    note_update();
    return cp_result(gate::call(cp_gate_ctx(), code, attr, &id, entry_ref(handle), &value));
}

int _CP_delete_item(int handle, CPSTR id) {
    if (!cp_handle_ok(handle)) return bad_handle();
    note_update();
    return cp_result(gate::delete_onerr(cp_gate_ctx(), &id, entry_ref(handle)));
}

int _CP_clearfile(int handle) {
    if (!cp_handle_ok(handle)) return bad_handle();
    note_update();
    return cp_result(gate::clearfile_onerr(cp_gate_ctx(), entry_ref(handle)));
}

int _CP_replace_bridge(int handle, CPSTR item, CPSTR id) {
    if (!cp_handle_ok(handle)) return bad_handle();
    note_update();
    return cp_result(gate::replace_item(cp_gate_ctx(), entry_ref(handle), &item, &id));
}

int _CP_release(int handle, CPSTR id) {
    if (!cp_handle_ok(handle)) return bad_handle();
    return cp_result(gate::release(cp_gate_ctx(), &id, entry_ref(handle)));
}

int _CP_release_all(void) { return cp_result(gate::release_all(cp_gate_ctx())); }

int _CP_item_held(int handle, CPSTR id) {
    if (!cp_handle_ok(handle)) return bad_handle();
    return cp_result(gate::item_held(cp_gate_ctx(), &id, entry_ref(handle)));
}

int _CP_lock(int kind, int n) {
    return cp_result(gate::call(cp_gate_ctx(), kind == 2 ? gate::LOCK_ELSE : gate::LOCK, n));
}

int _CP_unlock(int n) { return cp_result(gate::unlock(cp_gate_ctx(), n)); }

int _CP_unlock_all(void) { return cp_result(gate::unlock_all(cp_gate_ctx())); }

int _CP_filelock(int handle) { return on_file(gate::FILELOCK, handle); }

int _CP_fileunlock(int handle) { return on_file(gate::FILEUNLOCK, handle); }

int _CP_lockfile_rows(int handle) { return on_file(gate::FILELOCK_ROWS, handle); }

// A missing file or index is the caller's to report: every negative result is -1 with the code.
int _CP_root(CPSTR file, CPSTR index, int* handle) {
    int64_t root = 0;
    int r = _P_root_call(file, index, &root);
    if (r < 0) {
        _CP_errno = r;
        return -1;
    }
    int h = _CP_new_fd();
    CPfd[h].w0 = 0;
    CPfd[h].w1 = (int32_t)root;
    CPfd[h].state = CP_FD_ROOT;
    *handle = h;
    return 1;
}

int _CP_key(CPSTR operation, int root, CPSTR* key, CPSTR* id, int* position) {
    if (root < 0 || root >= CPmaxfd || CPfd[root].state != CP_FD_ROOT) {
        _CP_errno = CPE_NOT_ROOT;
        return -1;
    }
    if (operation->l == 0) {
        _CP_errno = CPE_EMPTY_OPERATION;
        return -1;
    }
    int64_t oper = (unsigned char)operation->s[0];
    int64_t rootno = CPfd[root].w1;
    int r;
    if (position) {
        r = gate::key_pos(cp_gate_ctx(), oper, rootno, key, id, position);
    } else {
        int zero = 0;
        r = gate::key_nopos(cp_gate_ctx(), oper, rootno, key, id, &zero);
    }
    return cp_result(r);
}

// Transaction boundaries, through the monitor's transaction routine; a result of 0 is a failure too.
int _CP_trans(int operation, int value, CPSTR s) {
    int r = gate::trans(cp_gate_ctx(), operation, value, &s);
    if (r <= 0) {
        _CP_errno = CPE_TRANS_FAILED;
        return -1;
    }
    _P_trans_state(operation, value);
    return 1;
}

int _CP_trans_level(void) { return __tbon; }

int _CP_trans_update(void) { return __tbcache; }

}  // extern "C"
