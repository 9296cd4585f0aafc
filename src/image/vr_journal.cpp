// The journal of the process's open transaction boundary: the text every item had before the
// boundary's first change of it (or that it was not there), so that a rollback puts the items back
// and a commit forgets them. The boundary belongs to the program level that began it: a deeper
// level's begin, commit or rollback is refused while it is open (the deeper level's changes join
// it), and the end of its level (or the log-off) rolls it back.
//
// Every item the boundary changed stays locked by the process until the boundary ends (the caller
// takes the lock before it journals the item, and RELEASE leaves journaled items alone), so no other
// process can change it meanwhile and a rollback never writes over another process's change.
//
// One before-image per item (a hash by file and id): later changes of the item keep the first.
// Images larger than kSpillAt, and every image once the journal keeps kMemoryMax bytes in memory,
// go to an unnamed file of the process in the machine's temporary folder, so that a long boundary
// over large items does not grow the process.
//
// Plain malloc'd records: a routine may be left through the run time's error exits.
#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "image/vr_common.h"
#include "monitor/locks.h"
#include "q4/group_item.h"
#include "q4/lock_records.h"
#include "q4/paths.h"
#include "runtime/files.h"
#include "runtime/level.h"

namespace vr {

namespace {

constexpr size_t kSpillAt = 64 * 1024;
constexpr size_t kMemoryMax = 4 * 1024 * 1024;

struct before_image {
    file_ref fr;
    uint8_t* id;
    size_t idn;
    uint8_t* text;   // null when absent or spilled
    size_t n;
    off_t at;        // the text's place in the spill file; -1 when it is in memory
    bool absent;     // the item was not there
    before_image* next;   // the chain of its hash bucket
    before_image* older;  // every image, newest first
};

struct journal {
    bool open;
    int owner;       // the program level that began the boundary
    before_image* latest;
    before_image** buckets;
    size_t nbuckets, count;
    size_t in_memory;
    int spill_fd;    // -1 until the first spilled image
    off_t spill_end;
};
journal g{false, 0, nullptr, nullptr, 0, 0, 0, -1, 0};

bool exact_ids(const file_ref& fr) { return (fr.mod & fr_mod::CASE_SENSITIVE) != 0; }
uint8_t id_byte(uint8_t c, bool exact) { return exact ? c : q4::fold_upper(c); }

// The hash covers the file and the id's first bytes as the item lock keeps them, so that a lock's
// key (whose id may be cut) finds the images it may stand for.
size_t hash_of(uint32_t base, uint32_t mod, const uint8_t* id, size_t n, bool exact) {
    size_t h = base * 2654435761u ^ mod;
    const size_t k = n < size_t(q4::kIlIdMax) ? n : size_t(q4::kIlIdMax);
    for (size_t i = 0; i < k; ++i) h = h * 31 + id_byte(id[i], exact);
    return h;
}

bool same_ids(const uint8_t* a, size_t an, const uint8_t* b, size_t bn, bool exact) {
    if (an != bn) return false;
    for (size_t i = 0; i < an; ++i)
        if (id_byte(a[i], exact) != id_byte(b[i], exact)) return false;
    return true;
}

before_image* find(const file_ref* fr, const uint8_t* id, size_t n) {
    if (!g.nbuckets) return nullptr;
    const bool exact = exact_ids(*fr);
    for (before_image* b = g.buckets[hash_of(uint32_t(fr->base), fr->mod, id, n, exact) % g.nbuckets]; b; b = b->next)
        if (b->fr.base == fr->base && b->fr.mod == fr->mod && same_ids(b->id, b->idn, id, n, exact)) return b;
    return nullptr;
}

// The table doubled once it holds as many images as buckets; false without memory (the old kept).
bool room_for_one() {
    if (g.count < g.nbuckets) return true;
    const size_t nb = g.nbuckets ? 2 * g.nbuckets : 256;
    before_image** t = static_cast<before_image**>(std::calloc(nb, sizeof *t));
    if (!t) return g.count < 2 * g.nbuckets;
    for (before_image* b = g.latest; b; b = b->older) {
        before_image** slot = &t[hash_of(uint32_t(b->fr.base), b->fr.mod, b->id, b->idn, exact_ids(b->fr)) % nb];
        b->next = *slot;
        *slot = b;
    }
    std::free(g.buckets);
    g.buckets = t;
    g.nbuckets = nb;
    return true;
}

void link(before_image* b) {
    before_image** slot = &g.buckets[hash_of(uint32_t(b->fr.base), b->fr.mod, b->id, b->idn, exact_ids(b->fr)) % g.nbuckets];
    b->next = *slot;
    *slot = b;
    b->older = g.latest;
    g.latest = b;
    ++g.count;
}

// An unnamed file of the process: gone with the process, whatever way it ends.
int spill_file() {
    if (g.spill_fd >= 0) return g.spill_fd;
    int fd = open(q4::tmpdir(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        char path[1100];
        std::snprintf(path, sizeof path, "%sq4tx.XXXXXX", q4::tmpdir());
        fd = mkstemp(path);
        if (fd >= 0) {
            unlink(path);
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    g.spill_fd = fd;
    g.spill_end = 0;
    return fd;
}

bool write_all(int fd, const uint8_t* p, size_t n, off_t at) {
    while (n) {
        const ssize_t w = pwrite(fd, p, n, at);
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
        at += w;
    }
    return true;
}

bool read_all(int fd, uint8_t* p, size_t n, off_t at) {
    while (n) {
        const ssize_t r = pread(fd, p, n, at);
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
        at += r;
    }
    return true;
}

// Keeps the item's text t in b: in memory while it is small and the journal's memory allows,
// else in the spill file (in memory when the file cannot be written).
bool keep_text(before_image* b, const hf_text& t) {
    b->at = -1;
    if (!t.n) return true;
    if (t.n >= kSpillAt || g.in_memory + t.n > kMemoryMax) {
        const int fd = spill_file();
        if (fd >= 0 && write_all(fd, t.p, t.n, g.spill_end)) {
            b->at = g.spill_end;
            g.spill_end += off_t(t.n);
            return true;
        }
    }
    b->text = static_cast<uint8_t*>(std::malloc(t.n));
    if (!b->text) return false;
    std::memcpy(b->text, t.p, t.n);
    g.in_memory += t.n;
    return true;
}

void free_image(before_image* b) {
    std::free(b->id);
    std::free(b->text);
    std::free(b);
}

// The item locks of the journaled items given back, and every record dropped.
void drop_all() {
    while (g.latest) {
        before_image* b = g.latest;
        g.latest = b->older;
        const ilock_key k = item_key(&b->fr, b->id, b->idn);
        iunlock(-1, 0, &k);
        free_image(b);
    }
    std::free(g.buckets);
    g.buckets = nullptr;
    g.nbuckets = g.count = g.in_memory = 0;
    if (g.spill_fd >= 0) close(g.spill_fd);
    g.spill_fd = -1;
    g.spill_end = 0;
    g.open = false;
}

// Puts one item back as the image holds it; false when it could not.
bool put_back(const before_image* b) {
    const text id{b->id, b->idn};
    if (b->absent) {
        const int rc = item_delete(&b->fr, id);
        return rc == HF_OK || rc == HF_NOTFOUND;
    }
    if (b->at < 0) return item_write(&b->fr, id, text{b->text, b->n}) == HF_OK;
    uint8_t* t = static_cast<uint8_t*>(std::malloc(b->n));
    const bool ok = t && read_all(g.spill_fd, t, b->n, b->at) && item_write(&b->fr, id, text{t, b->n}) == HF_OK;
    std::free(t);
    return ok;
}

// The number of items that could not be put back; the journal is dropped, its locks given back.
int undo_all() {
    int failed = 0;
    for (before_image* b = g.latest; b; b = b->older)
        if (!put_back(b)) ++failed;
    drop_all();
    return failed;
}

// A boundary the run time no longer counts as open (its level ended without reaching the
// disconnect's clean-up) is rolled back before anything else is done.
void settle_stale() {
    if (g.open && !__tbon) undo_all();
}

}  // namespace

bool journal_open() {
    settle_stale();
    return g.open;
}

int journal_begin() {
    settle_stale();
    if (g.open) return __level > g.owner ? 0 : 1;
    g.open = true;
    g.owner = __level;
    return 1;
}

int journal_commit() {
    settle_stale();
    if (!g.open) return 1;
    if (__level > g.owner) return 0;
    drop_all();
    return 1;
}

int journal_rollback() {
    settle_stale();
    if (!g.open) return 1;
    if (__level > g.owner) return 0;
    return undo_all() == 0 ? 1 : 0;
}

void journal_level_ended(int level) {
    if (g.open && g.owner >= level) undo_all();
}

bool journal_holds(const file_ref* fr, text id) { return g.open && find(fr, id.p, id.n) != nullptr; }

bool journal_holds_lock(uint32_t file1, uint32_t file2, const uint8_t* id, int idlen) {
    if (!g.open || !g.nbuckets || idlen < 0) return false;
    file_ref fr{};
    fr.base = int32_t(file1);
    fr.mod = file2;
    const bool exact = exact_ids(fr);
    const size_t n = size_t(idlen);
    // A key holds at most kIlIdMax bytes of the id: an image whose id begins with them matches.
    for (before_image* b = g.buckets[hash_of(file1, file2, id, n, exact) % g.nbuckets]; b; b = b->next) {
        if (uint32_t(b->fr.base) != file1 || b->fr.mod != file2) continue;
        if (n < size_t(q4::kIlIdMax) ? same_ids(b->id, b->idn, id, n, exact)
                                     : b->idn >= n && same_ids(b->id, n, id, n, exact))
            return true;
    }
    return false;
}

bool journal_item(const file_ref* fr, text id) {
    if (!journal_open() || find(fr, id.p, id.n)) return true;
    if (!room_for_one()) return false;
    before_image* b = static_cast<before_image*>(std::calloc(1, sizeof(before_image)));
    if (!b) return false;
    b->fr = *fr;
    b->idn = id.n;
    b->id = static_cast<uint8_t*>(std::malloc(id.n ? id.n : 1));
    if (b->id && id.n) std::memcpy(b->id, id.p, id.n);
    hf_text t{nullptr, 0};
    const int rc = b->id ? read_whole(fr, id, &t) : HF_NOMEM;
    const bool ok = (rc == HF_OK || rc == HF_NOTFOUND) && keep_text(b, t);
    b->absent = rc == HF_NOTFOUND;
    b->n = t.n;
    hf_text_free(&t);
    if (!ok) {
        free_image(b);
        return false;
    }
    link(b);
    return true;
}

}  // namespace vr
