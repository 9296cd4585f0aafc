// The journal of the process's open transaction boundary: the text every item had before the
// boundary's first change of it (or that it was not there), so that a rollback puts the items back
// and a commit forgets them. Either end forgets them only once a write-back pass holds what it
// leaves (a commit: when passes took part of the boundary), so a crash after it never leaves the
// transaction in part. The boundary belongs to the program level that began it: a deeper
// level's begin, commit or rollback is refused while it is open (the deeper level's changes join
// it), and the end of its level (or the log-off) rolls it back.
//
// Every item the boundary changed stays locked by the process until the boundary ends (the caller
// takes the lock before it journals the item, and RELEASE leaves journaled items alone), so no other
// process can change it meanwhile and a rollback never writes over another process's change. A file
// the boundary changes many items of may be locked whole instead (txn_hold_file): that lock, which
// stands for every item of the file, stays to the end likewise.
//
// One before-image per item (a hash by file and id): later changes of the item keep the first, which
// the change hands over from the group it loads (hf_write_kept). Every image is written to the line's
// transaction file (the machine's temporary folder, "q4tx.<key>.<line>") before the item changes and
// is kept nowhere else: the small ones are copied into a window of the file mapped shared (no system
// call per image; a store to it survives the process's kill like a write), the ones from kSpillAt
// written with pwrite; the window moves on when it is full, so a long boundary does not grow the
// process by more than one window. The file and its window stay open across the session's boundaries
// (a boundary's set-up then costs no system call): a boundary's end empties the file by its head,
// whose generation the records carry, rather than by truncation. The file outlives a process killed
// outright: the line's PIB names the process while the file may hold images (tx_pid, set before the
// boundary's first record is written and cleared after the file is emptied), so the machine keeps a
// gone process's line and its item locks (monitor/reclaim.cpp) until txn_settle_line puts the items
// back from the file; a boot puts back what the files of the last one still hold of changes a pass
// the disk holds may have taken (the passes' cuts, monitor/writeback/tx_file.h): an image written
// after that pass's snapshot may hold a commit no pass wrote, which the crash lost whole.
//
// Plain records, carved from the chunks of an arena (q4/record_arena.h) and let go all at once at the
// boundary's end: a routine may be left through the run time's error exits.
#include <fcntl.h>
// The low-level digest calls keep the keyed sum's hashed key between sums (keyed_sum).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sys/random.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cassert>
#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include "image/store/registry.h"
#include "image/store/vmstore.h"
#include "image/routines/common.h"
#include "monitor/locks.h"
#include "monitor/blocks.h"
#include "monitor/disk.h"
#include "monitor/lock_core.h"
#include "monitor/pool.h"
#include "monitor/writeback/tx_file.h"
#include "monitor/writeback/writeback.h"
#include "q4/errlog_rec.h"
#include "q4/group_item.h"
#include "q4/paths.h"
#include "q4/lock_records.h"
#include "q4/prefault.h"
#include "q4/proc_alive.h"
#include "q4/record_arena.h"
#include "runtime/files.h"
#include "runtime/level.h"
#include "vmhost/vmhost.h"

namespace vr {

namespace {

constexpr size_t kSpillAt = 64 * 1024;
constexpr size_t kWindow = 1024 * 1024;   // a multiple of the page, above kSpillAt and a record

// One block of a chunk: the record, then the id.
struct before_image {
    file_ref fr;
    uint32_t hash;   // image_hash of the file and id: the bucket, and a cheap first comparison
    size_t idn;
    size_t n;
    off_t at;        // the text's place in the line's file
    bool absent;     // the item was not there
    before_image* next;   // the chain of its hash bucket
    before_image* older;  // every image, newest first
    uint8_t* id() { return reinterpret_cast<uint8_t*>(this + 1); }
    const uint8_t* id() const { return reinterpret_cast<const uint8_t*>(this + 1); }
};

// The records' chunks; those a boundary's end lets go are kept for the next boundaries up to 4 MB, so
// that a large transaction after another writes its records into pages already mapped.
q4::record_arena g_records{nullptr, nullptr, 0, 4 * q4::kRecordChunkLast};

struct journal {
    bool open;
    bool owed;       // a rollback began and could not finish: the boundary stays for its next try
    int owner;       // the program level that began the boundary
    before_image* latest;
    before_image** buckets;
    size_t nbuckets, count;
    int fd;          // the line's file, -1 until the session's first image; kept across boundaries
    int fd_line;     // the line, and the process, the file was opened for (a forked child's is not its own)
    pid_t fd_pid;
    uint32_t generation;   // the file's head's: its records are this boundary's only when they carry it
    bool marked;     // the line's tx_pid names the process for this boundary (its first image was kept)
    off_t end;       // where the next record goes
    off_t size;      // the file's size (the window's end, or beyond after a large image)
    uint8_t* win;    // the mapped window of the file (null: none yet), from win_at for kWindow bytes
    off_t win_at;
    off_t mapped;    // the window's pages are mapped in up to here (see q4/prefault.h)
    uint32_t snaps_at;    // the write-back passes' snapshots taken when the first image was kept
    uint32_t session;     // the head's flags for the session that opened the file (head_flags)
};
journal g{false, false, 0, nullptr, nullptr, 0, 0, -1, -1, 0, 0, false, 0, 0, nullptr, 0, 0, 0, 0};

// The files whose whole lock the boundary holds in place of their items' locks (txn_hold_file):
// given back with the item locks when it ends.
constexpr int kWholeFilesMax = 16;
struct whole_files {
    file_ref fr[kWholeFilesMax];
    uint64_t hold[kWholeFilesMax];   // the hold's number: one per grant, never again in the process
    int n;
    uint64_t last;
};
whole_files g_whole{};

// The line's file: a head naming the process and the generation, the write-back passes' cuts
// (monitor/writeback/tx_file.h), then a record per image (the record, the id, the text). A record
// cut short by a kill stands for an item not changed yet. A record's mark carries the generation of
// the boundary that wrote it (record_mark): emptying the file is writing a head with the next
// generation, after which the records left from earlier boundaries count as none.
constexpr char kFileMagic[8] = {'Q', '4', 'T', 'X', 'J', '2', 0, 0};
constexpr uint32_t kRecordMark = 0x52585451;   // "QTXR"
constexpr uint32_t kRecordAbsent = 1;
constexpr uint32_t kRecordCatalog = 2;   // written under the SQL engine's catalog access
// The head's flags: whether the session was of the SYSTEM account, and above that bit the account
// the registry gives the session's files (a master dictionary's base FID, never negative;
// freg::kShared for none), so that a put-back knows whose files the session could write.
constexpr uint32_t kHeadSystem = 1;
constexpr int kHeadAccountShift = 1;
using file_head = mon::tx_head;
constexpr size_t kMacBytes = sizeof(file_head::mac);
#pragma pack(push, 1)
struct file_record {
    uint32_t mark;
    uint32_t flags;
    file_ref fr;
    uint32_t idn;
    uint64_t n;
    uint8_t mac[kMacBytes];   // the machine's keyed sum of the record, its id and text, its place and line
};
#pragma pack(pop)

// ---- the machine's keyed sums of the line's file ----
// A program of the session may come to hold the line's file on a descriptor: the put-backs take a
// head or record only when its sum is the machine's. The key is derived from the machine's link
// secret (the library folder's "link.secret", the host user's own, which no program reads), else
// from a "txn.secret" made there on first need; read once a process.
constexpr size_t kKeyBytes = 32;
struct sum_key {
    bool tried, ok;
    uint8_t k[kKeyBytes];
};
sum_key g_key{};

bool read_secret(const char* name, uint8_t* out, size_t cap, size_t* n) {
    char path[1100];
    q4::path_join(path, sizeof path, q4::libdir(), name);
    const int fd = vm_machine_fd(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd < 0) return false;
    struct stat st{};
    ssize_t got = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0)
        got = read(fd, out, cap);
    close(fd);
    *n = got > 0 ? size_t(got) : 0;
    return *n >= 16;
}

// A new secret of 32 random bytes, written whole under a name of its own and then linked to
// `name` (a racing process's secret is kept when it was first).
void make_secret(const char* name) {
    uint8_t raw[32];
    if (getrandom(raw, sizeof raw, 0) != ssize_t(sizeof raw)) return;
    char path[1100], tmp[1200];
    q4::path_join(path, sizeof path, q4::libdir(), name);
    std::snprintf(tmp, sizeof tmp, "%s.%d", path, int(getpid()));
    const int fd = vm_machine_fd(open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd < 0) return;
    const bool whole = write(fd, raw, sizeof raw) == ssize_t(sizeof raw) && fsync(fd) == 0;
    close(fd);
    if (whole && link(tmp, path) != 0) {}
    unlink(tmp);
    OPENSSL_cleanse(raw, sizeof raw);
}

const uint8_t* sum_key_of_machine() {
    if (g_key.tried) return g_key.ok ? g_key.k : nullptr;
    g_key.tried = true;
    uint8_t secret[256];
    size_t n = 0;
    bool have = read_secret("link.secret", secret, sizeof secret, &n);
    if (!have) {
        make_secret("txn.secret");
        have = read_secret("txn.secret", secret, sizeof secret, &n);
    }
    static const char kPurpose[] = "q4 transaction files";
    unsigned len = kKeyBytes;
    g_key.ok = have && HMAC(EVP_sha256(), secret, int(n), reinterpret_cast<const uint8_t*>(kPurpose),
                            sizeof kPurpose - 1, g_key.k, &len) != nullptr;
    OPENSSL_cleanse(secret, sizeof secret);
    return g_key.ok ? g_key.k : nullptr;
}

struct part {
    const void* p;
    size_t n;
};

// HMAC-SHA-256 with the machine's key, its inner and outer states after the key's padded block
// hashed once a process: each sum then starts from copies of them. Through the library's MAC
// interface every sum copied the digest's context by allocation and let it go again, which cost a
// before-image more than hashing the record did; the sums are the same.
struct keyed_states {
    bool tried, ok;
    SHA256_CTX inner, outer;
};
keyed_states g_states{};

bool keyed_states_ready() {
    if (g_states.tried) return g_states.ok;
    g_states.tried = true;
    const uint8_t* key = sum_key_of_machine();
    if (!key) return false;
    uint8_t pad[SHA256_CBLOCK];
    for (size_t i = 0; i < sizeof pad; ++i) pad[i] = uint8_t((i < kKeyBytes ? key[i] : 0) ^ 0x36);
    g_states.ok = SHA256_Init(&g_states.inner) == 1 && SHA256_Update(&g_states.inner, pad, sizeof pad) == 1;
    for (size_t i = 0; i < sizeof pad; ++i) pad[i] = uint8_t((i < kKeyBytes ? key[i] : 0) ^ 0x5c);
    g_states.ok = g_states.ok && SHA256_Init(&g_states.outer) == 1 && SHA256_Update(&g_states.outer, pad, sizeof pad) == 1;
    OPENSSL_cleanse(pad, sizeof pad);
    return g_states.ok;
}

// The keyed sum (HMAC-SHA-256, its first kMacBytes) of the parts; false without the key.
bool keyed_sum(const part* parts, int n, uint8_t* out) {
    if (!keyed_states_ready()) return false;
    SHA256_CTX c = g_states.inner;
    for (int i = 0; i < n; ++i)
        if (parts[i].n) SHA256_Update(&c, parts[i].p, parts[i].n);
    uint8_t inner[SHA256_DIGEST_LENGTH], whole[SHA256_DIGEST_LENGTH];
    SHA256_Final(inner, &c);
    c = g_states.outer;
    SHA256_Update(&c, inner, sizeof inner);
    SHA256_Final(whole, &c);
    OPENSSL_cleanse(&c, sizeof c);
    std::memcpy(out, whole, kMacBytes);
    return true;
}

// The head's sum: its fields before the sum, and the line whose file it heads.
bool head_sum(const file_head& h, int32_t line, uint8_t* out) {
    const part parts[] = {{&h, offsetof(file_head, mac)}, {&line, sizeof line}};
    return keyed_sum(parts, 2, out);
}

// A record's sum: the record without its sum, its place in the file, the line, the id and the text.
bool record_sum(const file_record& r, int32_t line, int64_t at, const uint8_t* id, const uint8_t* t, uint8_t* out) {
    const part parts[] = {{&r, offsetof(file_record, mac)}, {&at, sizeof at}, {&line, sizeof line}, {id, r.idn}, {t, size_t(r.n)}};
    return keyed_sum(parts, 5, out);
}

bool same_sum(const uint8_t* a, const uint8_t* b) { return CRYPTO_memcmp(a, b, kMacBytes) == 0; }

uint32_t record_mark(uint32_t generation) { return kRecordMark + generation; }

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

uint32_t image_hash(const file_ref* fr, const uint8_t* id, size_t n) {
    return uint32_t(hash_of(uint32_t(fr->base), fr->mod, id, n, exact_ids(*fr)));
}

// The bucket of a hash: the table's size is a power of two (256, doubled), so its low bits.
before_image** bucket_of(uint32_t h) {
    assert(g.nbuckets && (g.nbuckets & (g.nbuckets - 1)) == 0);
    return &g.buckets[h & (g.nbuckets - 1)];
}

before_image* find_hashed(const file_ref* fr, const uint8_t* id, size_t n, uint32_t h) {
    if (!g.nbuckets) return nullptr;
    const bool exact = exact_ids(*fr);
    for (before_image* b = *bucket_of(h); b; b = b->next)
        if (b->hash == h && b->fr.base == fr->base && b->fr.mod == fr->mod && same_ids(b->id(), b->idn, id, n, exact))
            return b;
    return nullptr;
}

before_image* find(const file_ref* fr, const uint8_t* id, size_t n) { return find_hashed(fr, id, n, image_hash(fr, id, n)); }

// The table doubled once it holds as many images as buckets; false without memory (the old kept).
bool room_for_one() {
    if (g.count < g.nbuckets) return true;
    const size_t nb = g.nbuckets ? 2 * g.nbuckets : 256;
    before_image** t = static_cast<before_image**>(std::calloc(nb, sizeof *t));
    if (!t) return g.count < 2 * g.nbuckets;
    q4::prefault(t, nb * sizeof *t);
    for (before_image* b = g.latest; b; b = b->older) {
        before_image** slot = &t[b->hash & (nb - 1)];
        b->next = *slot;
        *slot = b;
    }
    std::free(g.buckets);
    g.buckets = t;
    g.nbuckets = nb;
    return true;
}

// A zeroed record with room for an id of idn bytes; null without memory.
before_image* new_image(size_t idn) {
    before_image* b = static_cast<before_image*>(q4::arena_take(&g_records, sizeof(before_image) + idn));
    if (b) std::memset(b, 0, sizeof *b);
    return b;
}

void link(before_image* b) {
    before_image** slot = bucket_of(b->hash);
    b->next = *slot;
    *slot = b;
    b->older = g.latest;
    g.latest = b;
    ++g.count;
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

PIB* own_line() {
    const MCB* m = mon::mcb();
    PIB* me = mon::own_pib();
    if (!me || !m->pib_table || uint64_t(me) < m->pib_table ||
        uint64_t(me) >= m->pib_table + uint64_t(m->npibs) * sizeof(PIB))
        return nullptr;
    return me;
}

void file_path(int line, char* out, size_t cap) { mon::wb_tx_file_path(line, out, cap); }

// The line's file opened as this host user's own (never through a link, never another's file); -1.
int open_line_file(int line, bool create) {
    char path[1100];
    file_path(line, path, sizeof path);
    const int fd = vm_machine_fd(open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0), 0600));
    if (fd < 0) return -1;
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077)) {
        close(fd);
        return -1;
    }
    return fd;
}

// The file and its window let go, the file left as it is (another session of the line, or this
// process's own put-back, may write it next).
void forget_file() {
    if (g.win) munmap(g.win, kWindow);
    g.win = nullptr;
    if (g.fd >= 0) close(g.fd);
    g.fd = -1;
    g.end = g.size = 0;
    g.win_at = g.mapped = 0;
}

uint32_t head_flags() {
    if (account_is_system()) return kHeadSystem;
    const uint32_t account = session_files_account();
    assert(account >> (32 - kHeadAccountShift) == 0);   // a base FID is never negative
    return account << kHeadAccountShift;
}

bool write_head(int fd, int line, uint32_t generation) {
    file_head h{};
    std::memcpy(h.magic, kFileMagic, sizeof h.magic);
    h.pid = mon::self_pid();
    h.generation = generation;
    h.flags = g.session;
    if (!head_sum(h, line, h.mac)) return false;
    // Through the window when it covers the head: a store to the mapping is what a write would be
    // (it survives the process's kill; the next pass's sync takes it), without the system call that
    // was a good part of every transaction's end.
    if (fd == g.fd && g.win && g.win_at == 0) {
        std::memcpy(g.win, &h, sizeof h);
        return true;
    }
    return write_all(fd, reinterpret_cast<const uint8_t*>(&h), sizeof h, 0);
}

// The line's file opened, emptied and headed for this process. Its generation follows the one its
// head held: records a truncation that did not reach the disk brings back never count as this
// process's.
bool open_fresh(int line) {
    const int fd = open_line_file(line, true);
    if (fd < 0) return false;
    file_head old{};
    const bool had = read_all(fd, reinterpret_cast<uint8_t*>(&old), sizeof old, 0) &&
                     std::memcmp(old.magic, kFileMagic, sizeof old.magic) == 0;
    const uint32_t generation = had ? old.generation + 1 : 0;
    g.session = head_flags();
    if (ftruncate(fd, 0) != 0 || !write_head(fd, line, generation)) {
        close(fd);
        return false;
    }
    g.fd = fd;
    g.fd_line = line;
    g.fd_pid = mon::self_pid();
    g.generation = generation;
    g.size = off_t(sizeof(file_head));
    // The truncation reaches the disk with the next pass: until then a crash may bring back what the
    // file held before (a boot leaves a file whose items it could not put back).
    if (PIB* me = own_line()) __atomic_store_n(&me->tx_unsynced, 1u, __ATOMIC_SEQ_CST);
    return true;
}

// What a write-back pass's snapshot reads of the line's transaction (tx_file.h): the generation and
// where its whole records end. Stored inside the update that writes the record, before its change.
void publish_end(PIB* me) {
    __atomic_store_n(&me->tx_gen, g.generation, __ATOMIC_RELEASE);
    __atomic_store_n(&me->tx_end, uint64_t(g.end), __ATOMIC_RELEASE);
}

// The boundary's file, empty and headed, the line marked as holding one first: false when it cannot
// be had (no change may then be made). The session's file is reused as its last boundary left it.
bool file_ready() {
    if (g.marked) return true;
    PIB* me = own_line();
    if (!me) return false;
    const int line = int(me->pnum) - 1;
    if (g.fd >= 0 && (g.fd_line != line || g.fd_pid != mon::self_pid())) forget_file();
    // No record counts as before a snapshot until the file's generation is published with them.
    __atomic_store_n(&me->tx_end, uint64_t(0), __ATOMIC_RELEASE);
    __atomic_store_n(&me->tx_pid, mon::self_pid(), __ATOMIC_SEQ_CST);
    if (g.fd < 0 && !open_fresh(line)) {
        __atomic_store_n(&me->tx_pid, 0, __ATOMIC_SEQ_CST);
        return false;
    }
    g.marked = true;
    g.end = mon::kTxRecordsAt;
    publish_end(me);
    // Read inside the update that keeps the first image, before its change: no snapshot is taken
    // while an update is under way, so one counted later came after the change.
    g.snaps_at = mon::wb_snapshots();
    return true;
}

// The window moved on to cover the file from `at` (the record about to be written) for kWindow bytes,
// the file grown to its end first (a mapped page past the end of the file cannot be touched).
bool window_at(off_t at) {
    const off_t from = at & ~off_t(sysconf(_SC_PAGESIZE) - 1);
    if (g.win) munmap(g.win, kWindow);
    g.win = nullptr;
    const off_t end = from + off_t(kWindow);
    if (end > g.size && ftruncate(g.fd, end) != 0) return false;
    if (end > g.size) g.size = end;
    void* w = mmap(nullptr, kWindow, PROT_READ | PROT_WRITE, MAP_SHARED, g.fd, from);
    if (w == MAP_FAILED) return false;
    g.win = static_cast<uint8_t*>(w);
    g.win_at = from;
    g.mapped = from;
    return true;
}

// The window's bytes at the file's offset `at` for n bytes, null when they are not in it.
uint8_t* in_window(off_t at, size_t n) {
    if (!g.win || at < g.win_at || at + off_t(n) > g.win_at + off_t(kWindow)) return nullptr;
    return g.win + (at - g.win_at);
}

// A small record copied into the window: the id and the text first, the record's mark last, so that a
// kill part-way leaves a record that counts as none (the item is not changed until this returns).
bool put_in_window(const file_record& r, const uint8_t* id, const hf_text& t) {
    const size_t whole = sizeof r + r.idn + t.n;
    uint8_t* p = in_window(g.end, whole);
    if (!p && (!window_at(g.end) || !(p = in_window(g.end, whole)))) return false;
    if (g.end + off_t(whole) > g.mapped) {
        // the pages the next records go to, mapped in one call rather than one fault each
        const off_t from = g.end & ~off_t(sysconf(_SC_PAGESIZE) - 1);
        const off_t to = std::min(from + off_t(q4::kPrefaultFrom), g.win_at + off_t(kWindow));
        // Room on the file system first: a mapped page it has no room for kills the process (SIGBUS).
        if (fallocate(g.fd, 0, from, std::max(to, g.end + off_t(whole)) - from) != 0 && errno != EOPNOTSUPP)
            return false;
        q4::prefault(g.win + (from - g.win_at), size_t(to - from));
        g.mapped = to;
    }
    std::memcpy(p + sizeof r, id, r.idn);
    if (t.n) std::memcpy(p + sizeof r + r.idn, t.p, t.n);
    file_record head = r;
    head.mark = 0;
    std::memcpy(p, &head, sizeof head);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memcpy(p, &r.mark, sizeof r.mark);
    return true;
}

// A large record written: its body first, then the record with its mark.
bool write_out(const file_record& r, const uint8_t* id, const hf_text& t) {
    const off_t body = g.end + off_t(sizeof r);
    if (!write_all(g.fd, id, r.idn, body) || !write_all(g.fd, t.p, t.n, body + off_t(r.idn)) ||
        !write_all(g.fd, reinterpret_cast<const uint8_t*>(&r), sizeof r, g.end))
        return false;
    const off_t end = body + off_t(r.idn + t.n);
    if (end > g.size) g.size = end;
    return true;
}

// Writes b's image (text t) to the line's file.
bool keep_text(before_image* b, const hf_text& t) {
    if (!file_ready()) return false;
    const uint32_t flags = (b->absent ? kRecordAbsent : 0) | (catalog_access() ? kRecordCatalog : 0);
    file_record r{record_mark(g.generation), flags, b->fr, uint32_t(b->idn), uint64_t(t.n), {}};
    if (!record_sum(r, g.fd_line, int64_t(g.end), b->id(), t.p, r.mac)) return false;
    if (!(t.n < kSpillAt ? put_in_window(r, b->id(), t) : write_out(r, b->id(), t))) return false;
    b->at = g.end + off_t(sizeof r + b->idn);
    g.end += off_t(sizeof r + b->idn + t.n);
    if (PIB* me = own_line()) publish_end(me);
    return true;
}

// The boundary's end: the file emptied first (nothing left to put back should the process be killed
// now), the line's mark cleared, then the item locks of the journaled items given back and every
// record dropped.
// The image table stays for the next boundaries (up to kKeptBuckets buckets), emptied: where this
// boundary's images lie, or whole when they filled a good part of it. A large transaction after
// another then links its images without doubling the table, and relinking every image, again.
constexpr size_t kKeptBuckets = size_t(1) << 17;
void empty_table() {
    if (g.nbuckets > kKeptBuckets) {
        std::free(g.buckets);
        g.buckets = nullptr;
        g.nbuckets = 0;
    } else if (g.count * 4 >= g.nbuckets) {
        if (g.nbuckets) std::memset(g.buckets, 0, g.nbuckets * sizeof *g.buckets);
    } else {
        for (const before_image* b = g.latest; b; b = b->older)
            *bucket_of(b->hash) = nullptr;
    }
    g.count = 0;
}

// The file emptied by a head of the next generation; a window moved on by a long boundary is let go
// and the file brought back to one window's size, so that the next boundary's records go to the
// pages mapped already. A head that cannot be written (or a generation come round to 0) empties
// the file by truncation, and the next boundary opens it afresh.
void empty_file(bool sync_empty) {
    const uint32_t next = g.generation + 1;
    if (next == 0 || !write_head(g.fd, g.fd_line, next)) {
        if (ftruncate(g.fd, 0) != 0) {}
        if (sync_empty && fdatasync(g.fd) != 0) {}
        forget_file();
        return;
    }
    g.generation = next;
    if (g.win && g.win_at != 0) {
        munmap(g.win, kWindow);
        g.win = nullptr;
        g.win_at = g.mapped = 0;
    }
    if (g.size > off_t(kWindow) && ftruncate(g.fd, off_t(kWindow)) == 0) g.size = off_t(kWindow);
    if (sync_empty && fdatasync(g.fd) != 0) {}   // else the next pass's write-ahead sync does it
    g.end = mon::kTxRecordsAt;
}

void drop_all(bool sync_empty = false) {
    if (g.marked) empty_file(sync_empty);
    g.marked = false;
    if (PIB* me = own_line()) __atomic_store_n(&me->tx_pid, 0, __ATOMIC_SEQ_CST);
    empty_table();
    while (g.latest) {
        before_image* b = g.latest;
        g.latest = b->older;
        const ilock_key k = item_key(&b->fr, b->id(), b->idn);
        iunlock(-1, 0, &k);
    }
    for (int i = 0; i < g_whole.n; ++i) {
        const ilock_key k = file_key(&g_whole.fr[i]);
        iunlock(-1, 0, &k);
    }
    g_whole.n = 0;
    q4::arena_let_go(&g_records);
    g.open = false;
    g.owed = false;
}

// The put-back (or the commit's changes) made durable before anything that would bring the images
// back is forgotten: a write-back pass whose snapshot came after them reached the journal (one under
// way whose snapshot did is shared, as every transaction's end that waits for it does; else this
// process runs one). False when no pass reached the journal.
bool changes_durable() { return mon::wb_pass_after(mon::wb_snapshots()) == 0; }

// Whether a write-back pass may hold some of the boundary's changes and not the others: one whose
// snapshot was taken since its first change (complete, under way or failed). A crash after the
// commit forgot the images would then leave the transaction in part; otherwise the next pass takes
// every change of it at once. A pass under way whose snapshot came before the first change holds
// none of them: the boundary need not wait for it.
bool passes_hold_a_part() { return g.marked && mon::wb_snapshots() != g.snaps_at; }

// Puts one item back as the image holds it; false when it could not.
bool put_back(const before_image* b) {
    const text id{b->id(), b->idn};
    if (b->absent) {
        const int rc = item_delete(&b->fr, id);
        return rc == HF_OK || rc == HF_NOTFOUND;
    }
    if (!b->n) return item_write(&b->fr, id, text{nullptr, 0}) == HF_OK;
    if (const uint8_t* w = in_window(b->at, b->n)) return item_write(&b->fr, id, text{w, b->n}) == HF_OK;
    uint8_t* t = static_cast<uint8_t*>(std::malloc(b->n));
    const bool ok = t && read_all(g.fd, t, b->n, b->at) && item_write(&b->fr, id, text{t, b->n}) == HF_OK;
    std::free(t);
    return ok;
}

// The number of items that could not be put back (-1: all were, but no pass could hold them). The
// journal is dropped and its locks given back only once every item is back and, when passes took
// part of the boundary, a pass holds them:
// until then the images, the line's file and the locks stay, nothing is committed in part, and the
// rollback is made again later (txn_rollback, the session's end, or the machine once the
// process is gone). A rollback that a request to end cuts short is left to the machine likewise.
bool g_undoing;
int undo_all() {
    if (g_undoing) return -1;
    g_undoing = true;
    int failed = 0;
    for (before_image* b = g.latest; b; b = b->older)
        if (!put_back(b)) ++failed;
    // A rollback whose changes no pass took put back only what the pool held: the disk never saw
    // them, so it answers without a pass, as such a commit does (the next pass takes the items).
    if (failed == 0 && g.latest && passes_hold_a_part() && !changes_durable()) failed = -1;
    g_undoing = false;
    if (failed == 0) drop_all();
    return failed;
}

// A boundary the run time no longer counts as open (its level ended without reaching the
// disconnect's clean-up) is rolled back before anything else is done.
void settle_stale() {
    if (g.open && (!__tbon || g.owed)) g.owed = undo_all() != 0;
}

// Where the records to put back end: in a running machine every record's (the pool holds every
// change whose image it has); at a start, those written before the snapshot of the last pass the
// disk holds (tx_file.h): the later ones are of changes no pass laid down, and their images may
// hold texts no pass laid down either.
enum class undo_scope { all, held_by_disk };

off_t undo_end(int fd, const file_head& h, undo_scope scope) {
    if (scope == undo_scope::all) return std::numeric_limits<off_t>::max();
    mon::tx_cut cuts[mon::kTxCuts]{};
    if (pread(fd, cuts, sizeof cuts, mon::kTxCutsAt) != ssize_t(sizeof cuts)) return mon::kTxRecordsAt;
    return mon::tx_held_end(cuts, h.generation);
}

// The item locks a gone process's line still holds: a record of its file is put back only for an
// item it locked (or a file it held whole). None at a start: the locks went with the last run.
struct line_locks {
    il_report* v;
    int n;
    bool known;
};

line_locks locks_of(int line) {
    line_locks l{nullptr, 0, true};
    int cap = 0;
    for (il_report r{}; il_info(line, l.n + 1, &r) == 1;) {
        if (l.n == cap) {
            cap = cap ? 2 * cap : 64;
            il_report* v = static_cast<il_report*>(std::realloc(l.v, size_t(cap) * sizeof *v));
            if (!v) break;
            l.v = v;
        }
        l.v[l.n++] = r;
    }
    return l;
}

bool locked_by_line(const line_locks& l, const file_ref& fr, const uint8_t* id, size_t n) {
    if (!l.known) return true;
    const bool exact = exact_ids(fr);
    for (int i = 0; i < l.n; ++i) {
        const il_report& r = l.v[i];
        if (r.file1 != uint32_t(fr.base) || r.file2 != fr.mod) continue;
        if (r.idlen == 0) return true;   // the file's lock, whole
        const size_t k = std::min(n, sizeof r.id - 1);
        if (size_t(r.idlen) == n && same_ids(r.id, k, id, k, exact)) return true;
    }
    return false;
}

// Whether the session that headed the file could write the file a record names: a file the machine
// made, of the SYSTEM account only for a SYSTEM session, of the SQL catalog only for a SYSTEM
// session or the SQL engine's own access (the record says so under its sum), of an ordinary account
// only for a session of that account (as file_allowed rules for the session itself).
bool session_could_write(const file_ref& fr, uint32_t session, uint32_t flags) {
    file_ref reg;
    if (!file_registry(&reg)) return true;   // a machine made before files were registered
    freg::owner who = freg::USER;
    uint32_t account = freg::kShared;
    if (freg::lookup(store(), &reg, &fr, &who, &account) != freg::MATCH) return false;
    if (session & kHeadSystem) return true;
    if (who == freg::CATALOG) return (flags & kRecordCatalog) != 0;
    if (who == freg::SYSTEM) return false;
    return account == freg::kShared || account == session >> kHeadAccountShift;
}

// A record (or head) refused by a put-back, in the error log: the first few of a file, then one
// line for the rest.
constexpr int kRefusalsLogged = 8;
void log_refusal(int line, off_t at, const file_ref* fr, const char* why, int* logged) {
    char text[200];
    int n;
    if (++*logged > kRefusalsLogged) return;
    if (*logged == kRefusalsLogged)
        n = std::snprintf(text, sizeof text, "transaction file of line %d: further records refused", line);
    else if (fr)
        n = std::snprintf(text, sizeof text, "transaction file of line %d: record at %lld (file %d/%u) refused: %s",
                          line, static_cast<long long>(at), int(fr->base), unsigned(fr->mod), why);
    else
        n = std::snprintf(text, sizeof text, "transaction file of line %d: head refused: %s", line, why);
    mon::logerr(q4::kLogTxnRecordRefused, text, std::min(n, int(sizeof text) - 1));
}

// Why the record r (its id and text in buf) of the file headed h is not the machine's to put back:
// null when it is.
const char* refusal_of(const file_record& r, const uint8_t* buf, const file_head& h, int line, off_t at,
                       const line_locks& locks) {
    uint8_t sum[kMacBytes];
    if (!record_sum(r, line, int64_t(at), buf, buf + r.idn, sum) || !same_sum(sum, r.mac)) return "not the machine's";
    if (check_file(&r.fr) != HF_OK) return "no such file";
    if (!session_could_write(r.fr, h.flags, r.flags)) return "a file its session could not write";
    if (!locked_by_line(locks, r.fr, buf, r.idn)) return "an item its line did not lock";
    return nullptr;
}

// Puts back the whole records of a gone process's file (line `line`'s) that `scope` takes and that
// are the machine's own: a head or record whose sum is not the machine's, one naming a file the
// session could not write, or an item its line did not lock (`locks`), is refused and named in the
// error log, and the rest is put back. The number of records that could not be put back.
int undo_file(int fd, int line, undo_scope scope, const line_locks& locks) {
    struct stat st{};
    file_head h{};
    if (fstat(fd, &st) != 0 || !read_all(fd, reinterpret_cast<uint8_t*>(&h), sizeof h, 0) ||
        std::memcmp(h.magic, kFileMagic, sizeof h.magic) != 0)
        return 0;
    int logged = 0;
    uint8_t sum[kMacBytes];
    if (!head_sum(h, line, sum) || !same_sum(sum, h.mac)) {
        log_refusal(line, 0, nullptr, "not the machine's", &logged);
        return 0;
    }
    const uint32_t mark = record_mark(h.generation);
    const off_t end = undo_end(fd, h, scope);
    int failed = 0;
    for (off_t at = mon::kTxRecordsAt; at < end;) {
        file_record r{};
        if (!read_all(fd, reinterpret_cast<uint8_t*>(&r), sizeof r, at) || r.mark != mark) break;
        const off_t body = at + off_t(sizeof r);
        if (r.idn == 0 || r.idn > size_t(hf::kIdMax) || r.n > uint64_t(st.st_size) ||
            body + off_t(r.idn) + off_t(r.n) > st.st_size)
            break;
        uint8_t* buf = static_cast<uint8_t*>(std::malloc(r.idn + r.n));
        bool ok = buf && read_all(fd, buf, r.idn + r.n, body);
        if (ok) {
            if (const char* why = refusal_of(r, buf, h, line, at, locks)) {
                log_refusal(line, at, &r.fr, why, &logged);
            } else {
                const text id{buf, r.idn};
                const int rc = (r.flags & kRecordAbsent) ? item_delete(&r.fr, id) : item_write(&r.fr, id, text{buf + r.idn, size_t(r.n)});
                ok = rc == HF_OK || rc == HF_NOTFOUND;
            }
        }
        if (!ok) ++failed;
        std::free(buf);
        at = body + off_t(r.idn) + off_t(r.n);
    }
    return failed;
}

// The kept line's transaction put back from its file, the gone process's item locks released, the
// line's mark cleared and its count given back (the line itself is the caller's to free or keep).
// False when an item could not be put back or no pass holds the put-back: the file, the locks and
// the mark stay, for a later try.
bool put_back_line(int line, PIB* p) {
    const int fd = open_line_file(line, false);
    if (fd >= 0) {
        line_locks locks = locks_of(line);
        const bool back = undo_file(fd, line, undo_scope::all, locks) == 0 && changes_durable();
        std::free(locks.v);
        if (back && ftruncate(fd, 0) != 0) {}
        close(fd);
        if (!back) return false;
    }
    lock_release_process(line);
    __atomic_store_n(&p->tx_pid, 0, __ATOMIC_SEQ_CST);
    uint32_t* kept = &mon::mcb()->tx_kept;
    uint32_t n = __atomic_load_n(kept, __ATOMIC_ACQUIRE);
    while (n && !__atomic_compare_exchange_n(kept, &n, n - 1, false, __ATOMIC_SEQ_CST, __ATOMIC_ACQUIRE)) {}
    return true;
}

}  // namespace

bool txn_settle_line(int line) {
    PIB* p = mon::pib_at(line);
    if (!p || p == own_line() || __atomic_load_n(&p->pid, __ATOMIC_ACQUIRE) != q4::kPidTxKept) return false;
    int32_t t = __atomic_load_n(&p->tx_pid, __ATOMIC_ACQUIRE);
    const int32_t me = -mon::self_pid();
    // Another process putting it back is left to it while it runs; one killed half-way is taken over
    // (each item is put back again: the locks kept them from any other change).
    if (t == me || (t < 0 && q4::pid_running(-t))) return false;
    if (t != 0 && !__atomic_compare_exchange_n(&p->tx_pid, &t, me, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        return false;
    if (!put_back_line(line, p)) {
        // Kept for a later try, by whoever comes next (this process too).
        __atomic_store_n(&p->tx_pid, t, __ATOMIC_SEQ_CST);
        return false;
    }
    __atomic_store_n(&p->pid, 0, __ATOMIC_SEQ_CST);
    return true;
}

bool txn_line_settling(int line) {
    const PIB* p = mon::pib_at(line);
    if (!p || p == own_line()) return false;
    const int32_t me = -int32_t(getpid());
    const int32_t t = __atomic_load_n(&p->tx_pid, __ATOMIC_ACQUIRE);
    if (t < 0 && t != me && q4::pid_running(-t)) return true;
    // Minus a taker's pid (never the kept mark, which names no process): the line is being taken
    // back, its locks released or kept for the put-back in a moment.
    const int32_t pid = __atomic_load_n(&p->pid, __ATOMIC_ACQUIRE);
    return pid < 0 && pid != q4::kPidTxKept && pid != me && q4::pid_running(-pid);
}

bool txn_settle_own() {
    PIB* me = own_line();
    if (!me || g.open || __atomic_load_n(&me->tx_pid, __ATOMIC_ACQUIRE) != -mon::self_pid()) return true;
    forget_file();   // the put-back truncates the line's file
    drop_group_hold();
    return put_back_line(int(me->pnum) - 1, me);
}

int txn_session_end() {
    if (vm_update_under_way()) return 0;
    if (g.open && undo_all() != 0) return 0;
    if (!txn_settle_own()) return 0;
    forget_file();   // the line's next session opens it afresh
    return 1;
}

void txn_settle_kept() {
    const MCB* m = mon::mcb();
    if (!__atomic_load_n(&m->tx_kept, __ATOMIC_ACQUIRE)) return;
    for (int i = 0; m->pib_table && i < m->npibs; ++i) txn_settle_line(i);
}

// Every file is put back first, then one pass holds the lot; only then do the files go (a file whose
// items could not all be put back stays for the next start).
void txn_boot() {
    const MCB* m = mon::mcb();
    const int n = m->pib_table ? int(m->npibs) : 0;
    bool* back = static_cast<bool*>(std::calloc(size_t(n) + 1, sizeof *back));
    bool any = false;
    for (int i = 0; back && i < n; ++i) {
        const int fd = open_line_file(i, false);
        if (fd < 0) continue;
        back[i] = undo_file(fd, i, undo_scope::held_by_disk, line_locks{nullptr, 0, false}) == 0;
        any = true;
        close(fd);
    }
    const bool held = any && changes_durable();
    for (int i = 0; held && i < n; ++i) {
        if (!back[i]) continue;
        // Emptied and synced before it goes: an unlink a crash undid would bring the images back
        // over what later passes hold.
        const int fd = open_line_file(i, false);
        const bool emptied = fd >= 0 && ftruncate(fd, 0) == 0 && fdatasync(fd) == 0;
        if (fd >= 0) close(fd);
        char path[1100];
        file_path(i, path, sizeof path);
        if (emptied) unlink(path);
    }
    std::free(back);
}

bool txn_open() {
    settle_stale();
    return g.open;
}

int txn_begin() {
    settle_stale();
    if (g.open) return __level > g.owner ? 0 : 1;
    g.open = true;
    g.owner = __level;
    return 1;
}

int txn_commit() {
    settle_stale();
    if (!g.open) return 1;
    if (g.owed) return 0;   // a rollback not yet finished is never committed in part
    if (__level > g.owner) return 0;
    // A commit is answered once a pass holds the whole transaction, when passes took part of it: a
    // commit that cannot be made so is refused, and the transaction stays whole for a rollback. The
    // emptied file is then synced too: a crash that brought its images back over what the pass holds
    // would have the next start put the committed items back.
    const bool held = passes_hold_a_part();
    if (held && !changes_durable()) return 0;
    drop_all(held);
    return 1;
}

int txn_rollback() {
    settle_stale();
    if (!g.open) return 1;
    if (__level > g.owner && !g.owed) return 0;
    g.owed = undo_all() != 0;
    return g.owed ? 0 : 1;
}

void txn_level_ended(int level) {
    if (g.open && g.owner >= level) g.owed = undo_all() != 0;
}

bool txn_owed() {
    settle_stale();
    return g.owed;
}

bool txn_holds(const file_ref* fr, text id) { return g.open && find(fr, id.p, id.n) != nullptr; }

uint64_t txn_file_hold(const file_ref* fr) {
    if (!g.open) return 0;
    for (int i = 0; i < g_whole.n; ++i)
        if (g_whole.fr[i].base == fr->base && g_whole.fr[i].mod == fr->mod) return g_whole.hold[i];
    return 0;
}

bool txn_holds_file(const file_ref* fr) { return txn_file_hold(fr) != 0; }

bool txn_holds_any(const file_ref* fr) {
    if (!g.open) return false;
    if (txn_holds_file(fr)) return true;
    for (size_t i = 0; i < g.nbuckets; ++i)
        for (const before_image* b = g.buckets[i]; b; b = b->next)
            if (b->fr.base == fr->base && b->fr.mod == fr->mod) return true;
    return false;
}

bool txn_hold_file(const file_ref* fr) {
    if (!g.open || g_whole.n == kWholeFilesMax) return false;
    if (!txn_holds_file(fr)) {
        g_whole.fr[g_whole.n] = *fr;
        g_whole.hold[g_whole.n++] = ++g_whole.last;
    }
    return true;
}

bool txn_holds_lock(uint32_t file1, uint32_t file2, const uint8_t* id, int idlen) {
    file_ref fr{};
    fr.base = int32_t(file1);
    fr.mod = file2;
    if (idlen == 0 && txn_holds_file(&fr)) return true;
    if (!g.open || !g.nbuckets || idlen < 0) return false;
    const bool exact = exact_ids(fr);
    const size_t n = size_t(idlen);
    // A key holds at most kIlIdMax bytes of the id: an image whose id begins with them matches.
    for (before_image* b = *bucket_of(uint32_t(hash_of(file1, file2, id, n, exact))); b; b = b->next) {
        if (uint32_t(b->fr.base) != file1 || b->fr.mod != file2) continue;
        if (n < size_t(q4::kIlIdMax) ? same_ids(b->id(), b->idn, id, n, exact)
                                     : b->idn >= n && same_ids(b->id(), n, id, n, exact))
            return true;
    }
    return false;
}

namespace {

// The hook's side: the item's old text from the group the change has in hand (null: no such item),
// kept once (a change run again after a lock held elsewhere hands it again).
bool keep_before(void* ctx, const hf_text* old) {
    txn_keeper* k = static_cast<txn_keeper*>(ctx);
    if (!g.open) return false;
    if (k->kept) return true;   // by an earlier run of this change
    // an image from an earlier change of the item in the boundary stays the item's only one
    if (find_hashed(k->fr, k->id.p, k->id.n, k->hash)) return k->kept = true;
    if (!room_for_one()) return false;
    before_image* b = new_image(k->id.n);
    if (!b) return false;
    b->fr = *k->fr;
    b->hash = k->hash;
    b->idn = k->id.n;
    b->absent = old == nullptr;
    const hf_text t = old ? *old : hf_text{nullptr, 0};
    b->n = t.n;
    if (k->id.n) std::memcpy(b->id(), k->id.p, k->id.n);
    if (!keep_text(b, t)) return false;   // its room goes with the boundary's chunks
    link(b);
    k->kept = true;
    return true;
}

}  // namespace

void txn_keeper_none(txn_keeper* k) { *k = txn_keeper{{nullptr, nullptr, 0}, nullptr, {nullptr, 0}, 0, false}; }

// Whether the boundary has the item's image already is asked by the hook, once the change has loaded
// the item's group: the image table's bucket, which a large boundary's table seldom has in the
// cache, is fetched meanwhile.
void txn_keeper_for(txn_keeper* k, const file_ref* fr, text id) {
    txn_keeper_none(k);
    if (!txn_open()) return;
    const uint32_t h = image_hash(fr, id.p, id.n);
    if (g.nbuckets) __builtin_prefetch(bucket_of(h));
    *k = txn_keeper{{keep_before, k, 0}, fr, id, h, false};
}

}  // namespace vr
