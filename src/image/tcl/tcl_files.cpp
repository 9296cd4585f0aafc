// The file verbs of the command processor (CREATE-FILE, DELETE-FILE, CLEAR-FILE) and the file access
// the other verbs share: a file opened by its name in the account's master dictionary (as OPEN does),
// an item read, and a file's ids gathered.
//
// A file of an account is its dictionary, named by a D-pointer in the master dictionary, whose item
// of the file's own name points at the data section (the layout q4mkmachine writes). Hashed-file
// calls run again while a group lock or the space latch is held elsewhere; a walk over a file that
// meets such a lock starts over, so no id is gathered twice.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "image/store/dptr.h"
#include "image/tcl/tcl.h"
#include "image/store/vmstore.h"
#include "image/routines/common.h"

namespace tcl {

namespace {

constexpr uint32_t kDictModulo = 1, kDataModulo = 11;

const uint8_t* u8(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

struct gather {
    const file_ref* fr;
    buf* ids;
    size_t count;
};
int add_id(void* v, const uint8_t* id, size_t n) {
    gather* g = static_cast<gather*>(v);
    if (g->count) append(g->ids, &mk::AM, 1);
    append(g->ids, id, n);
    ++g->count;
    return g->ids->nomem ? 1 : 0;
}

vr::text text_of(const char* s) { return vr::text{u8(s), std::strlen(s)}; }

int write_dptr(const file_ref* in, const char* id, const file_ref* target) {
    uint8_t t[64];
    const int n = dptr_format(target, t, sizeof t);
    if (n < 0) return HF_BADITEM;
    return vr::item_write(in, text_of(id), vr::text{t, size_t(n)});
}

int delete_item(const file_ref* in, const char* id) {
    const int rc = vr::item_delete(in, text_of(id));
    return rc == HF_NOTFOUND ? HF_OK : rc;
}

int clear(const file_ref* fr) { return vr::file_clear(fr); }

int create(uint32_t modulo, file_ref* fr) { return vr::make_file(modulo, vr::account(), fr); }

// A modulo word: 1 .. the largest modulo a file reference holds; 0 when it is none.
uint32_t modulo_of(const words* ws, int i, uint32_t dflt) {
    if (i >= ws->n) return dflt;
    uint64_t m = 0;
    for (size_t k = 0; k < ws->len[i]; ++k) {
        const char c = ws->w[i][k];
        if (c < '0' || c > '9') return 0;
        m = m * 10 + uint64_t(c - '0');
        if (m > fr_mod::MODULO) return 0;
    }
    return uint32_t(m);
}

void failed(out* o, const char* name, int rc) { msg(o, m::FILE_FAILED, name, hf_strerror(rc)); }

// Clearing or deleting a file is no item change that a transaction's rollback could put back: it is
// refused while the session's transaction is open, and the file is left as it is.
bool in_transaction(out* o, const char* name) {
    if (!vr::txn_open()) return false;
    msg(o, m::FILE_FAILED, name, "refused inside a transaction");
    return true;
}

// Another process's lock in the file (an open transaction's items, or the whole file) refuses the
// clear or deletion: a rollback would bring its items back into the cleared file. True (and said)
// when refused; else the file's lock is this command's until file_clear_unlock.
bool locked_elsewhere(out* o, const char* name, const file_ref* fr, bool* taken) {
    const int rc = vr::file_clear_lock(fr, taken);
    if (rc == HF_OK) return false;
    msg(o, m::FILE_FAILED, name, rc == HF_LOCKED ? "locked by another process" : hf_strerror(rc));
    return true;
}

// The name word after the verb and an optional DICT; -1 (and the usage shown) when there is none.
int name_word(out* o, const words* ws, bool* dict, const char* usage) {
    *dict = is(ws, 1, "DICT");
    const int i = *dict ? 2 : 1;
    if (i >= ws->n || ws->len[i] == 0 || hf_check_id(u8(ws->w[i]), ws->len[i]) != HF_OK) {
        msg(o, m::USAGE, usage);
        return -1;
    }
    return i;
}

// The master dictionary's own file: its D-pointer points at the dictionary itself.
bool is_master(const char* name) {
    const file_ref* md = vr::account();
    file_ref d;
    return md && open_file(name, true, &d) == HF_OK && d.base == md->base;
}

// The data section of file name whose dictionary is dict: *own set when it is a file of its own. A
// dictionary without one (DICT-only, or whose item of the name is no D-pointer) is HF_OK with *own
// false; any other failure (a section this account may not reach, a read that fails) is the code:
// a deletion then would leave the section registered with no name.
int data_section(const char* name, const file_ref* dict, file_ref* data, bool* own) {
    file_ref f;
    const int rc = vr::open_named(false, text_of(name), &f);
    if (rc == HF_NOTFOUND) return HF_OK;
    if (rc != HF_OK) return rc;
    *data = file_ref{};
    data->mod = f.mod;
    data->base = f.base;
    *own = data->base != dict->base;
    return HF_OK;
}

// A deletion refused because the data section cannot be opened: the whole file stays.
void kept_for_data(out* o, const char* name, int rc) {
    char why[160];
    std::snprintf(why, sizeof why, "its data section cannot be opened (%s): the file is kept", hf_strerror(rc));
    msg(o, m::FILE_FAILED, name, why);
}

}  // namespace

int open_file(const char* name, bool dict, file_ref* fr) {
    if (!vr::account() || !vr::store()) return HF_BADFILE;
    file_ref f;
    if (vr::open_named(dict, text_of(name), &f) != HF_OK) return HF_NOTFOUND;
    *fr = file_ref{};
    fr->mod = f.mod;
    fr->base = f.base;
    return HF_OK;
}

int file_ids(const file_ref* fr, buf* ids, size_t* count) {
    gather g{fr, ids, 0};
    // A walk that met a lock held elsewhere starts over from the first group.
    int rc = vm_retry([&] {
        ids->n = 0;
        g.count = 0;
        return hf_walk(vr::store(), fr, add_id, &g);
    });
    if (rc == HF_OK && ids->nomem) rc = HF_NOMEM;
    *count = g.count;
    return rc;
}

// CREATE-FILE [DICT] name [dictionary modulo [data modulo]]
void v_create_file(out* o, const words* ws) {
    bool dict_only;
    const int i = name_word(o, ws, &dict_only, "CREATE-FILE [DICT] name [dict-modulo [data-modulo]]");
    if (i < 0) return;
    const char* name = ws->w[i];
    const uint32_t dm = modulo_of(ws, i + 1, kDictModulo);
    const uint32_t m = modulo_of(ws, i + 2, kDataModulo);
    if (!dm || !m || ws->n > i + 3) {
        msg(o, m::USAGE, "CREATE-FILE [DICT] name [dict-modulo [data-modulo]]");
        return;
    }
    const file_ref* md = vr::account();
    file_ref dict, data;
    if (!md) {
        failed(o, name, HF_BADFILE);
        return;
    }
    if (open_file(name, true, &dict) == HF_OK) {
        msg(o, m::FILE_EXISTS, name);
        return;
    }
    int rc = create(dm, &dict);
    if (rc != HF_OK) return failed(o, name, rc);
    bool data_made = false;
    if (!dict_only) data_made = (rc = create(m, &data)) == HF_OK;
    if (rc == HF_OK && !dict_only) rc = write_dptr(&dict, name, &data);
    // The master dictionary names the file last: a failure before leaves no half-made file, and
    // gives back what was made (a dictionary whose data found no room would be reached by nothing).
    if (rc == HF_OK) vm_unnamed_pause();
    if (rc == HF_OK) rc = write_dptr(md, name, &dict);
    if (rc != HF_OK) {
        if (data_made) vr::unmake_file(&data);
        vr::unmake_file(&dict);
        return failed(o, name, rc);
    }
    // Named now: the new groups leave the list of frames in flight (make_file kept them there).
    vm_unnamed_done();
    msg(o, m::FILE_CREATED, name);
}

// DELETE-FILE [DICT] name: the file's items are cleared and its name leaves the master dictionary.
// Its primary groups then go back to the free frames, each section's unless some process may still
// reach it: vm_give_back records it then, and the end of the last session that holds it clears it
// and gives its groups back (never handed out twice meanwhile). A data section that cannot be opened
// for another reason than its absence refuses the deletion: the whole file stays (data_section).
void v_delete_file(out* o, const words* ws) {
    bool dict_word;
    const int i = name_word(o, ws, &dict_word, "DELETE-FILE name");
    if (i < 0) return;
    const char* name = ws->w[i];
    file_ref dict, data;
    if (open_file(name, true, &dict) != HF_OK) return msg(o, m::NO_FILE, name);
    if (is_master(name)) return msg(o, m::NOT_DELETABLE, name);
    if (in_transaction(o, name)) return;
    bool own_data = false;
    int rc = data_section(name, &dict, &data, &own_data);
    if (rc != HF_OK) return kept_for_data(o, name, rc);
    bool data_taken = false, dict_taken = false;
    if (own_data && locked_elsewhere(o, name, &data, &data_taken)) return;
    if (locked_elsewhere(o, name, &dict, &dict_taken)) return vr::file_clear_unlock(&data, data_taken);
    if (own_data) rc = clear(&data);
    if (rc == HF_OK) rc = clear(&dict);
    // From the update that takes the name away until they go back, the primary groups are listed in
    // flight: a process killed between leaves the file registered with no name, in flight, and the
    // next start's repair gives it back. Once no name leads to the file, no D-pointer written later
    // may lead to it either.
    if (rc == HF_OK && own_data) vm_unnamed_keep(uint32_t(data.base), data.mod & fr_mod::MODULO);
    if (rc == HF_OK) vm_unnamed_keep(uint32_t(dict.base), dict.mod & fr_mod::MODULO);
    if (rc == HF_OK) rc = delete_item(vr::account(), name);
    if (rc == HF_OK) vm_unnamed_pause();
    if (rc == HF_OK && own_data) rc = vr::forget_file(&data);
    if (rc == HF_OK && own_data) vm_unnamed_pause();
    if (rc == HF_OK) rc = vr::forget_file(&dict);
    // The locks go while the groups are still the file's.
    vr::file_clear_unlock(&data, data_taken);
    vr::file_clear_unlock(&dict, dict_taken);
    if (rc != HF_OK) {
        vm_unnamed_done();
        return failed(o, name, rc);
    }
    vm_unnamed_pause();
    bool given;
    if (own_data) vm_give_back(vr::store(), &data, &given);
    vm_give_back(vr::store(), &dict, &given);
    vm_unnamed_done();
    msg(o, m::FILE_DELETED, name);
}

// CLEAR-FILE [DICT] name
void v_clear_file(out* o, const words* ws) {
    bool dict;
    const int i = name_word(o, ws, &dict, "CLEAR-FILE [DICT] name");
    if (i < 0) return;
    const char* name = ws->w[i];
    file_ref fr;
    if (open_file(name, dict, &fr) != HF_OK) return msg(o, m::NO_FILE, name);
    if (in_transaction(o, name)) return;
    bool taken = false;
    if (locked_elsewhere(o, name, &fr, &taken)) return;
    const int rc = clear(&fr);
    vr::file_clear_unlock(&fr, taken);
    if (rc != HF_OK) return failed(o, name, rc);
    msg(o, m::FILE_CLEARED, name);
}

}  // namespace tcl
