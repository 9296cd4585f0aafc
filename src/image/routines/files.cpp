// The file routines of the image: OPEN and CLOSE, the READ, READV, WRITE and WRITEV families with and
// without the item lock, DELETE and CLEARFILE, over the hashed files of the booted machine. Each
// routine takes its operands from cp_args as the run time's file statements send them (routines.h).
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include "image/store/dptr.h"
#include "image/store/registry.h"
#include "image/routines.h"
#include "image/store/vmstore.h"
#include "image/routines/common.h"
#include "q4/errlog_rec.h"
#include "q4/image_root.h"
#include "runtime/cp.h"
#include "runtime/value.h"
#include "vmhost/vmhost.h"

namespace vr {

namespace {

// The account's master dictionary, set by the log-on, whether it is the SYSTEM account's, and the
// account the registry gives its files (freg::kShared when it gives them none).
file_ref g_md;
bool g_md_system;
uint32_t g_md_account;

// Each hashed-file call runs again while a group lock or the space latch is held elsewhere (vm_retry).
// before: told of the old text of a write or delete (the boundary's journal).
// An update refused for want of free frames leaves a line in the error log: the client and the
// command that made it hear only that it failed.
void log_disk_full() {
    static const char kText[] = "The disk has no free frame: an update that needed one was refused.";
    logperr(q4::kLogRunTime, int(sizeof kText - 1), kText);
}

// What a name opens is read from D-pointers (open_named): an update that writes one, or replaces or
// deletes one, tells every process once it is made (freg::names_changed), so that one that kept a
// file open by its name follows the name again. The old text is seen as the update loads it, through
// a keep hook put before the caller's (the transaction's), whose hold it passes on.
struct dptr_watch {
    hf_before hook;
    const hf_before* inner;
    bool was_dptr;
};
bool is_dptr(const uint8_t* t, size_t n) {
    file_ref fr;
    return n && t[0] == uint8_t(dptr::kType) && dptr_parse(t, n, &fr) == 0;
}
bool watch_old(void* ctx, const hf_text* old) {
    dptr_watch* w = static_cast<dptr_watch*>(ctx);
    w->was_dptr = old && is_dptr(old->p, old->n);
    return !w->inner || !w->inner->keep || w->inner->keep(w->inner->ctx, old);
}
const hf_before* watch(dptr_watch* w, const hf_before* inner) {
    w->inner = inner;
    w->was_dptr = false;
    w->hook = hf_before{watch_old, w, inner ? inner->held : 0};
    return &w->hook;
}

int write_item(const file_ref* fr, text id, const uint8_t* p, size_t n, const hf_before* before = nullptr) {
    dptr_watch w;
    const hf_before* b = watch(&w, before);
    const int rc = vm_retry([&] { return hf_write_kept(store(), fr, id.p, id.n, p, n, b); });
    if (rc == HF_FULL) log_disk_full();
    if (rc == HF_OK && (w.was_dptr || is_dptr(p, n))) freg::names_changed();
    return rc;
}
int delete_item(const file_ref* fr, text id, const hf_before* before) {
    dptr_watch w;
    const hf_before* b = watch(&w, before);
    const int rc = vm_retry([&] { return hf_delete_kept(store(), fr, id.p, id.n, b); });
    if (rc == HF_OK && w.was_dptr) freg::names_changed();
    return rc;
}
// A cleared file may have held D-pointers (a dictionary): told whatever it held.
int clear_file(const file_ref* fr) {
    const int rc = vm_retry([&] { return hf_clear(store(), fr); });
    if (rc == HF_OK) freg::names_changed();
    return rc;
}

// The span of attribute attr (from 1) in t: begin and end offsets; false when the item has fewer.
bool attr_span(const uint8_t* t, size_t n, int attr, size_t* b, size_t* e) {
    size_t i = 0;
    for (int k = 1; k < attr; ++k) {
        while (i < n && t[i] != mk::AM) ++i;
        if (i >= n) return false;
        ++i;
    }
    size_t j = i;
    while (j < n && t[j] != mk::AM) ++j;
    *b = i;
    *e = j;
    return true;
}

// The item t with attribute attr replaced by v (missing attributes added empty; attr below 0 adds
// one after the last); a malloc'd text in *out. False without memory.
bool replace_attr(const uint8_t* t, size_t n, int attr, text v, hf_text* out) {
    size_t b, e, pad = 0;
    if (attr < 0) {
        b = e = n;
        pad = n ? 1 : 0;
    } else if (!attr_span(t, n, attr, &b, &e)) {
        int have = 1;
        for (size_t i = 0; i < n; ++i) have += t[i] == mk::AM;
        b = e = n;
        pad = size_t(attr - have);
    }
    const size_t total = b + pad + v.n + (n - e);
    uint8_t* r = static_cast<uint8_t*>(std::malloc(total ? total : 1));
    if (!r) return false;
    // An item that does not exist yet has no text at all: copy only what there is.
    if (b) std::memcpy(r, t, b);
    std::memset(r + b, mk::AM, pad);
    if (v.n) std::memcpy(r + b + pad, v.p, v.n);
    if (n > e) std::memcpy(r + b + pad + v.n, t + e, n - e);
    *out = hf_text{r, total};
    return true;
}

// A refused update is answered before any lock is waited for.
int updates_allowed(const file_ref* fr) { return (fr->mod & fr_mod::UPDATES) ? 0 : HF_REFUSED; }

// What a write or delete of an item waits for and takes before it changes the item. Inside an open
// transaction boundary: the item's lock, kept by the boundary until it ends (*held set); the item's
// text before the boundary's first change is then kept by the change itself, from the group it
// loads (*keeper). Outside one: the wait while another process holds the item. Both waits are in the
// deadlock check (-5 for the side that gives up).
int update_starts(const file_ref* fr, text id, bool* held, txn_keeper* keeper) {
    *held = txn_open();
    txn_keeper_none(keeper);
    if (!*held) return await_item_lock(fr, id.p, id.n);
    // A file the boundary holds whole takes no item lock: only the item's image, once; and no other
    // process changes its groups, so a write may go by what this one's last write of the group left.
    if (const uint64_t hold = txn_file_hold(fr)) {
        txn_keeper_for(keeper, fr, id);
        keeper->hook.held = hold;
        return 0;
    }
    if (txn_holds(fr, id)) return 0;
    const int rc = take_item_lock(fr, id.p, id.n, true);
    if (rc == 0) txn_keeper_for(keeper, fr, id);
    return rc;
}

}  // namespace

// ---- OPEN, CLOSE

namespace {
bool is_dict(text section) {
    return section.n == 4 && strncasecmp(reinterpret_cast<const char*>(section.p), "DICT", 4) == 0;
}

// The file named by item id of the dictionary `in`: its D-pointer, when the session may use it.
int follow(const file_ref* in, text id, file_ref* out) {
    hf_text t;
    int rc = read_item(in, id, &t);
    if (rc != HF_OK) return rc;
    rc = dptr_target(t.p, t.n, out);
    hf_text_free(&t);
    return rc == HF_BADITEM ? HF_NOTFOUND : rc;
}

// A name "ACCOUNT,FILE," names a file of another account: its master dictionary from the system
// dictionary, the file in it.
int account_file(text* name, file_ref* md) {
    const uint8_t* comma = static_cast<const uint8_t*>(std::memchr(name->p, ',', name->n));
    if (!comma) {
        *md = g_md;
        return HF_OK;
    }
    file_ref sys;
    if (!system_dict(&sys)) return HF_NOTFOUND;
    const int rc = follow(&sys, text{name->p, size_t(comma - name->p)}, md);
    size_t n = name->n - size_t(comma + 1 - name->p);
    if (n && comma[n] == ',') --n;
    *name = text{comma + 1, n};
    return rc;
}

}  // namespace

// Every file looked up is held for the rest of the session (vm_hold), and the name is followed again
// once the holds are recorded: a DELETE-FILE that removed it meanwhile may have given the frames
// back, and the lookup then finds nothing rather than a file that is gone.
int open_named(bool dict, text name, file_ref* out) {
    if (!store() || !g_md.base) return HF_BADFILE;
    file_ref md, d, again;
    int rc = name.n ? account_file(&name, &md) : HF_NOTFOUND;
    if (rc == HF_OK) rc = name.n ? follow(&md, name, &d) : HF_NOTFOUND;
    if (rc == HF_OK) rc = vm_hold(store(), &d, hf::HOLD_LOOKUP);
    if (rc == HF_OK && !dict) rc = follow(&d, name, out);
    if (rc == HF_OK && !dict) rc = vm_hold(store(), out, hf::HOLD_LOOKUP);
    if (rc == HF_OK) rc = follow(&md, name, &again);
    if (rc == HF_OK && (again.base != d.base || again.mod != d.mod)) rc = HF_NOTFOUND;
    if (rc == HF_OK && dict) *out = d;
    return rc;
}

int read_item(const file_ref* fr, text id, hf_text* out) {
    *out = hf_text{nullptr, 0};
    const int rc = check_file(fr);
    if (rc) return rc;
    note_read(fr);
    return vm_retry([&] { return hf_read(store(), fr, id.p, id.n, out); });
}

// ---- the file read last, for the size exit

namespace {
// A copy of the reference, not the caller's: the variable that held it may be gone by the question.
file_ref g_last_read{};
bool g_read_any = false;
// Groups counted for an estimate, spread over the modulo: enough for a fair figure, few enough that
// the question costs about as much as a read, whatever the file's size.
constexpr uint32_t kSizeSamples = 8;

int count_item(void* ctx, const uint8_t*, size_t) {
    ++*static_cast<long*>(ctx);
    return 0;
}

// The items of one group, counted again from nothing when a lock held elsewhere makes it retry.
long group_items(uint32_t gfid) {
    long n = 0;
    const int rc = vm_retry([&] {
        n = 0;
        return hf_walk_group(store(), gfid, count_item, &n);
    });
    return rc == HF_OK ? n : -1;
}
}  // namespace

void note_read(const file_ref* fr) {
    g_last_read = *fr;
    g_read_any = true;
}

long last_read_items() {
    const file_ref fr = g_last_read;
    const uint32_t modulo = fr.mod & fr_mod::MODULO;
    if (!g_read_any || modulo == 0 || check_file(&fr) != HF_OK) return -1;
    const uint32_t sampled = modulo < kSizeSamples ? modulo : kSizeSamples;
    long seen = 0;
    for (uint32_t k = 0; k < sampled; k++) {
        // evenly spread, so that a file filled from one end is not misjudged
        const long n = group_items(uint32_t(fr.base) + uint32_t(uint64_t(k) * modulo / sampled));
        if (n < 0) return -1;
        seen += n;
    }
    return long((uint64_t(seen) * modulo + sampled / 2) / sampled);
}

int item_write(const file_ref* fr, text id, text item) { return write_item(fr, id, item.p, item.n); }
int item_delete(const file_ref* fr, text id) {
    return delete_item(fr, id, nullptr);
}
int file_clear(const file_ref* fr) {
    return clear_file(fr);
}

int r_open(gate::open_view v, int, int) {
    file_ref* fr = v.file();
    if (!fr) return -1;
    file_ref res;
    if (open_named(is_dict(text_of(v.section())), text_of(v.name()), &res) != HF_OK) return -1;
    if (vm_hold(store(), &res, hf::HOLD_HANDLE) != HF_OK) return -1;
    fr->ff = 0;
    fr->mod = res.mod;
    fr->base = res.base;
    return 0;
}

// CLOSE keeps the hold: a file stays usable through any other copy of the reference until the
// session ends; so one holder more or fewer of an open file changes nothing either.
int r_close(gate::close_view, int, int) { return 0; }
int r_open_holder(gate::open_holder_view, int, int) { return 0; }

// ---- READ family

namespace {
// attr: READV's attribute, null for READ.
int read_common(file_ref* fr, sdata_t** idv, sdata_t** target, const int* attr, int lock_op) {
    int rc = check_file(fr);
    if (rc) return rc;
    const text id = text_of(idv);
    if (hf_check_id(id.p, id.n) != HF_OK) return HF_NOTFOUND;
    if (lock_op && (rc = take_item_lock(fr, id.p, id.n, lock_op == 1))) return rc;
    hf_text t;
    rc = read_item(fr, id, &t);
    if (rc != HF_OK) return rc;
    if (!attr) {
        store_text(target, t.p, t.n);
    } else {
        size_t b = 0, e = 0;
        if (*attr <= 0 || !attr_span(t.p, t.n, *attr, &b, &e)) b = e = 0;
        size_t v = b;
        while (v < e && t.p[v] <= mk::VM) ++v;   // a value ends at the attribute's end
        store_text(target, t.p + b, v - b);
    }
    hf_text_free(&t);
    return 0;
}

}  // namespace

namespace {
int read_plain(gate::read_view v, int lock_op) {
    return read_common(v.file(), v.id(), v.target(), nullptr, lock_op);
}
// READV answers -1 for a missing item, as the direct reader does.
int read_attr(gate::readv_view v, int lock_op) {
    const int attr = v.attr();
    const int rc = read_common(v.file(), v.id(), v.target(), &attr, lock_op);
    return rc == HF_NOTFOUND ? -1 : rc;
}
}  // namespace

int r_read(gate::read_view v, int, int) { return read_plain(v, 0); }
int r_readu(gate::readu_view v, int, int op) { return read_plain(v, op == 1 ? 1 : 2); }
int r_readv(gate::readv_view v, int, int) { return read_attr(v, 0); }
int r_readvu(gate::readvu_view v, int, int op) { return read_attr(v, op == 1 ? 1 : 2); }

// ---- WRITE family, DELETE, CLEARFILE

namespace {
// A D-pointer is written only where the session could follow it: no item may lead a later OPEN (of
// this session or another's) to a file the writer may not use.
int dptr_writable(const uint8_t* t, size_t n) {
    file_ref target;
    const int rc = dptr_target(t, n, &target);
    return rc == HF_BADITEM ? HF_OK : rc;
}
// keep: the U forms keep the caller's item lock; the others release it after the update (inside a
// transaction the boundary keeps it).
// attr: WRITEV's attribute, null for WRITE.
int write_common(file_ref* fr, sdata_t** idv, sdata_t** itemv, const int* attr, bool keep) {
    int rc = check_file(fr);
    if (rc || (rc = updates_allowed(fr))) return rc;
    const text id = text_of(idv);
    const text item = text_of(itemv);
    if ((rc = hf_check_id(id.p, id.n))) return rc;
    bool held = false;
    txn_keeper keeper;
    if ((rc = update_starts(fr, id, &held, &keeper))) return rc;
    if (!attr) {
        rc = dptr_writable(item.p, item.n);
        if (rc == HF_OK) rc = write_item(fr, id, item.p, item.n, txn_hook(&keeper));
    } else {
        hf_text old;
        rc = read_item(fr, id, &old);
        if (rc == HF_NOTFOUND) rc = HF_OK;
        hf_text next{nullptr, 0};
        if (rc == HF_OK && !replace_attr(old.p, old.n, *attr, item, &next)) rc = HF_NOMEM;
        if (rc == HF_OK) rc = dptr_writable(next.p, next.n);
        if (rc == HF_OK) rc = write_item(fr, id, next.p, next.n, txn_hook(&keeper));
        hf_text_free(&old);
        hf_text_free(&next);
    }
    if (rc == HF_OK && !keep && !held) free_item_lock(fr, id.p, id.n);
    return rc;
}

}  // namespace

namespace {
int write_whole(gate::write_view v, bool keep) {
    return write_common(v.file(), v.id(), v.item(), nullptr, keep);
}
int write_attr(gate::writev_view v, bool keep) {
    const int attr = v.attr();
    return write_common(v.file(), v.id(), v.value(), &attr, keep);
}
}  // namespace

int r_write(gate::write_view v, int, int) { return write_whole(v, false); }
int r_writeu(gate::writeu_view v, int, int) { return write_whole(v, true); }
int r_writev(gate::writev_view v, int, int) { return write_attr(v, false); }
int r_writevu(gate::writevu_view v, int, int) { return write_attr(v, true); }

// Deleting an item that is not there changes nothing and is no failure.
int r_delete(gate::delete_view v, int, int) {
    file_ref* fr = v.file();
    int rc = check_file(fr);
    if (rc || (rc = updates_allowed(fr))) return rc;
    const text id = text_of(v.id());
    if (hf_check_id(id.p, id.n) != HF_OK) return 0;
    bool held = false;
    txn_keeper keeper;
    if ((rc = update_starts(fr, id, &held, &keeper))) return rc;
    rc = delete_item(fr, id, txn_hook(&keeper));
    if (rc == HF_NOTFOUND) rc = HF_OK;
    if (rc == HF_OK && !held) free_item_lock(fr, id.p, id.n);
    return rc;
}

// A clear is no item change a rollback could put back (nor one the item locks cover): inside an open
// transaction boundary it is refused and the file is left as it is; while another process holds a
// lock in the file (its transaction's above all) it is refused too (file_clear_lock).
int r_clearfile(gate::clearfile_view v, int, int) {
    file_ref* fr = v.file();
    int rc = check_file(fr);
    if (rc || (rc = updates_allowed(fr))) return rc;
    if (txn_open()) return HF_REFUSED;
    bool taken = false;
    if ((rc = file_clear_lock(fr, &taken)) != HF_OK) return rc;
    rc = clear_file(fr);
    file_clear_unlock(fr, taken);
    return rc;
}

namespace {
// Frames below the overflow space (system frames, the ABS, PCBs) are no file's groups.
int check_frames(const file_ref* fr) {
    if (!fr || !store()) return HF_BADFILE;
    const uint32_t m = fr->mod & fr_mod::MODULO;
    if (fr->base <= 0 || m == 0 || uint32_t(fr->base) < store()->lo_fid) return HF_BADFILE;
    if (uint64_t(uint32_t(fr->base)) + m - 1 > store()->hi_fid) return HF_BADFILE;
    return 0;
}
}  // namespace

int check_file(const file_ref* fr) {
    const int rc = check_frames(fr);
    // A copy of a reference to a file this session deleted: its frames may serve another file now.
    return rc ? rc : vm_gone(fr) ? HF_BADFILE : 0;
}

// A machine made before files were registered has no registry: only the frames are checked there.
// A D-pointer names the file as it stands now, not a copy the session kept: a file made since with
// the reference of one the session deleted is followed (and its lookup lets the session's copies
// name it again, vm_hold).
int file_allowed(const file_ref* fr) {
    if (check_frames(fr)) return HF_REFUSED;
    file_ref reg;
    if (!file_registry(&reg)) return HF_OK;
    freg::owner who = freg::USER;
    uint32_t acct = freg::kShared;
    if (freg::lookup(store(), &reg, fr, &who, &acct) != freg::MATCH) return HF_REFUSED;
    // The SQL catalog: the engine's own access, the catalog program, and the SYSTEM administrator.
    if (who == freg::CATALOG) return catalog_access() || g_md_system ? HF_OK : HF_REFUSED;
    if (who == freg::SYSTEM) return g_md_system ? HF_OK : HF_REFUSED;
    // Another account's file is no file of this session's (the administrator's excepted).
    return acct == freg::kShared || acct == g_md_account || g_md_system ? HF_OK : HF_REFUSED;
}

int dptr_target(const uint8_t* t, size_t n, file_ref* out) {
    if (dptr_parse(t, n, out) != 0) return HF_BADITEM;
    return file_allowed(out);
}

// The SQL catalog program's own flag (routines/sqlcat.cpp) or the engine's opening of the catalog (the run
// time's __sql_catalog, set by the engine around its opens of "SQL,TABLES,").
namespace {
bool g_catalog_program;
}  // namespace
void set_catalog_program(bool on) { g_catalog_program = on; }
bool catalog_access() { return g_catalog_program || __sql_catalog != 0; }

int make_file(uint32_t modulo, const file_ref* owner_md, file_ref* out) {
    hf_store* s = store();
    if (!s) return HF_BADFILE;
    file_ref reg;
    if (!file_registry(&reg)) return hf_create(s, modulo, fr_mod::UPDATES, out);
    // The new file belongs where the file that is to name it belongs (an account's own files are
    // named by its master dictionary or their dictionaries).
    freg::owner who = freg::USER;
    uint32_t acct = freg::kShared;
    if (owner_md && freg::lookup(s, &reg, owner_md, &who, &acct) != freg::MATCH) who = freg::USER, acct = freg::kShared;
    return freg::create(s, &reg, modulo, fr_mod::UPDATES, who, out, acct);
}

// Cleared first (a D-pointer may have been written into it), then out of the registry and given back,
// listed in flight in between as DELETE-FILE's groups are.
int unmake_file(const file_ref* fr) {
    int rc = file_clear(fr);
    if (rc != HF_OK) return rc;
    vm_unnamed_keep(uint32_t(fr->base), fr->mod & fr_mod::MODULO);
    rc = forget_file(fr);
    bool given = false;
    if (rc == HF_OK) rc = vm_give_back(store(), fr, &given);
    vm_unnamed_done();
    return rc;
}

int make_catalog_file(uint32_t modulo, file_ref* out) {
    hf_store* s = store();
    if (!s) return HF_BADFILE;
    file_ref reg;
    if (!file_registry(&reg)) return hf_create(s, modulo, fr_mod::UPDATES, out);
    return freg::create(s, &reg, modulo, fr_mod::UPDATES, freg::CATALOG, out);
}

void mark_catalog_file(const file_ref* fr) {
    file_ref reg;
    freg::owner who = freg::USER;
    if (store() && file_registry(&reg) && freg::lookup(store(), &reg, fr, &who) == freg::MATCH && who == freg::USER)
        freg::add(store(), &reg, fr, freg::CATALOG);
}

bool account_is_system() { return g_md_system; }
uint32_t session_files_account() { return g_md_account; }

int forget_file(const file_ref* fr) {
    file_ref reg;
    return store() && file_registry(&reg) ? freg::remove(store(), &reg, fr) : HF_OK;
}

void set_account(const file_ref* md) {
    // The session's names now lead through another master dictionary.
    freg::names_changed();
    g_md = md ? *md : file_ref{};
    g_md_system = false;
    g_md_account = freg::kShared;
    file_ref reg;
    freg::owner who = freg::USER;
    uint32_t acct = freg::kShared;
    if (md && store() && file_registry(&reg) && freg::lookup(store(), &reg, md, &who, &acct) == freg::MATCH) {
        g_md_system = who == freg::SYSTEM;
        // A master dictionary of no account of its own (a machine made before files had one) is
        // given none: its session follows shared files only, as every other session does.
        g_md_account = who == freg::USER && acct == uint32_t(md->base) ? acct : freg::kShared;
    }
}
const file_ref* account() { return g_md.base ? &g_md : nullptr; }

}  // namespace vr
