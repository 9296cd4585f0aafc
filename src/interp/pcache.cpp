// The shared program cache: compiled programs kept once per machine in the shared BASIC segment
// (attached by every process at the same address), so that every process that CALLs a program runs
// the same image. A hash table of images by key sits at the start of the segment, a first-fit block
// allocator over the rest, and one test-and-set lock word guards both.
//
// Contract: every change of the hash table, the block list and an image's user count happens under
// the lock word; a lock that stays held for 32 s is taken to belong to a process that is gone and is
// cleared. An image is shared only by processes of the same executable (its owner word); a stale
// image still in use, a full segment or no segment at all give a private heap image instead, and
// the caller never learns the difference. A shared image lives while it has users (or is kept); the
// node in front of each module image address is private heap memory of its process.
#include <cstdio>
#include <cstring>
#include "interp/interp.h"
#include <unistd.h>
#include "runtime/hooks.h"
#include "runtime/level.h"
#include "runtime/numbers.h"

namespace {

using namespace pld_img;

constexpr long MIN_CHUNK = 1024;      // blocks are multiples of this
constexpr long MIN_FRAGMENT = 1024;   // a remainder is split off only when larger
constexpr long BUCKET_DIVISOR = 10240;
constexpr int KEY_CMP = 63;           // key bytes compared and hashed

// A block of the segment: all blocks form one circular list in address order.
struct block_hdr {
    block_hdr* next;
    block_hdr* prev;
    uint32_t size;    // bytes, header included
    uint32_t in_use;
};
static_assert(sizeof(block_hdr) == 24);

// The segment as this process attached it, and where its structures lie (pld_mem_init computes them).
char* g_base;
long g_size;
char** g_hashtab;
long g_hashsize;
block_hdr** g_freep;
volatile int32_t* g_lock;
block_hdr* g_first;

template <typename T>
T& at(char* image, int off) { return *reinterpret_cast<T*>(image + off); }

bool have_cache() { return g_base && g_size > 0 && g_hashsize > 0; }

int usleep_nap(int ms) { return usleep(useconds_t(ms) * 1000); }

long round_up(long n, long m) { return (n + m - 1) / m * m; }

long bucket_of(const char* key) {
    int32_t h = 0;
    for (int k = 0; k < KEY_CMP && key[k]; ++k) h = (int32_t)(((uint32_t)h * 31u + (uint32_t)(int32_t)(signed char)key[k]) & 0x7FFFFFFFu);
    return h % g_hashsize;
}

char* lookup(const char* key) {
    for (char* img = g_hashtab[bucket_of(key)]; img; img = at<char*>(img, NEXT))
        if (std::strncmp(img + KEY, key, KEY_CMP) == 0) return img;
    return nullptr;
}

void install_hash(char* img) {
    char** head = &g_hashtab[bucket_of(img + KEY)];
    at<char*>(img, NEXT) = *head;
    at<char*>(img, PREV) = nullptr;
    if (*head) at<char*>(*head, PREV) = img;
    *head = img;
}

void unhash(char* img) {
    char* next = at<char*>(img, NEXT);
    char* prev = at<char*>(img, PREV);
    if (prev) {
        at<char*>(prev, NEXT) = next;
    } else {
        char** head = &g_hashtab[bucket_of(img + KEY)];
        if (*head == img) *head = next;
    }
    if (next) at<char*>(next, PREV) = prev;
    at<char*>(img, NEXT) = at<char*>(img, PREV) = nullptr;
}

block_hdr* block_of(char* img) { return reinterpret_cast<block_hdr*>(img - sizeof(block_hdr)); }
char* data_of(block_hdr* b) { return reinterpret_cast<char*>(b) + sizeof(block_hdr); }

// A new block of size bytes made from the tail of b, linked after it.
block_hdr* split_after(block_hdr* b, uint32_t keep) {
    block_hdr* n = reinterpret_cast<block_hdr*>(reinterpret_cast<char*>(b) + keep);
    n->size = b->size - keep;
    n->in_use = 0;
    n->next = b->next;
    n->prev = b;
    b->next->prev = n;
    b->next = n;
    b->size = keep;
    return n;
}

block_hdr* take_front(uint32_t need) {
    block_hdr* b = g_first;
    do {
        if (!b->in_use && b->size >= need) {
            if (b->size - need > MIN_FRAGMENT) split_after(b, need);
            return b;
        }
        b = b->next;
    } while (b != g_first);
    return nullptr;
}

block_hdr* take_back(uint32_t need) {
    block_hdr* b = g_first->prev;
    for (;;) {
        if (!b->in_use && b->size >= need) {
            if (b->size - need > MIN_FRAGMENT) return split_after(b, b->size - need);
            return b;
        }
        if (b == g_first) return nullptr;
        b = b->prev;
    }
}

// Absorbs b's successor into b.
void merge_next(block_hdr* b) {
    block_hdr* n = b->next;
    b->size += n->size;
    b->next = n->next;
    n->next->prev = b;
}

bool ends_at(block_hdr* a, block_hdr* b) { return reinterpret_cast<char*>(a) + a->size == reinterpret_cast<char*>(b); }

void private_image(char** img, long size, int kind) {
    long n = kind == PLD_KIND_MAIN || kind == PLD_KIND_SUB ? size + PRIVATE_EXTRA : kind;
    *img = static_cast<char*>(_P_mem_calloc((size_t)n));
}

// Waits while another process loads the image; false when it took too long.
bool wait_loaded(char* img) {
    for (int k = 0; k < LOAD_WAIT_SHORT && at<int32_t>(img, LOADING); ++k) pld_nap(200);
    for (int k = 0; k < LOAD_WAIT_LONG; ++k) {
        if (!at<int32_t>(img, LOADING)) return true;
        pld_nap(500);
    }
    return !at<int32_t>(img, LOADING);
}

// One free block over the whole segment after the table.
void init_blocks(long t) {
    g_first->next = g_first->prev = g_first;
    g_first->size = (uint32_t)(g_size - t);
    g_first->in_use = 0;
    *g_freep = g_first;
}

void release_user(char* img) {
    if (pld_Pb(g_lock) != 0) return;
    if (at<int32_t>(img, USERS) > 0) --at<int32_t>(img, USERS);
    if (!(at<int32_t>(img, FLAGS) & IMG_KEPT) && at<int32_t>(img, USERS) <= 0) pld_mem_free(img);
    pld_Vb(g_lock);
}

}  // namespace

extern "C" {

int (*pld_nap)(int ms) = usleep_nap;

void pld_attach(char* base, long size) {
    g_base = base;
    g_size = base ? size : 0;
}

int pld_mem_init(int mode) {
    if (!g_base || g_size <= 0) {
        g_hashsize = 0;
        return 0;
    }
    char* base = g_base;
    if (mode == PLD_INIT_ZERO) std::memset(base, 0, (size_t)g_size);
    long t = round_up(8 * (g_size / BUCKET_DIVISOR) + 24, MIN_CHUNK);
    g_hashsize = (t - 24) / 8;
    g_hashtab = reinterpret_cast<char**>(base);
    g_freep = reinterpret_cast<block_hdr**>(base + 8 * g_hashsize);
    g_lock = reinterpret_cast<volatile int32_t*>(base + 8 * g_hashsize + 8);
    g_first = reinterpret_cast<block_hdr*>(base + t);
    if (mode == PLD_INIT_ZERO || mode == PLD_INIT) {
        std::memset(base, 0, (size_t)t);
        init_blocks(t);
    } else if (!*g_freep && pld_Pb(g_lock) == 0) {
        // A segment that no booting process initialised (a machine booted by a program without the
        // interpreter): the first process to attach it does, under the lock.
        if (!*g_freep) init_blocks(t);
        pld_Vb(g_lock);
    }
    // The user decimal character is the C library's own.
    char buf[8];
    std::snprintf(buf, sizeof buf, "%.1f", 0.2);
    _udeci = buf[1];
    return 1;
}

int pld_Pb(volatile int32_t* lock) {
    static const struct { int tries, ms; } steps[] = {{11, 50}, {11, 100}, {61, 500}};
    for (const auto& s : steps)
        for (int k = 0; k < s.tries; ++k) {
            if (__atomic_exchange_n(lock, 1, __ATOMIC_ACQUIRE) == 0) return 0;
            pld_nap(s.ms);
        }
    return 1;
}

void pld_Vb(volatile int32_t* lock) { __atomic_store_n(lock, 0, __ATOMIC_RELEASE); }

char* pld_mem_get(long size, int from_end) {
    if (!have_cache() || size < 0 || size > g_size) return nullptr;
    uint32_t need = (uint32_t)round_up(size + (long)sizeof(block_hdr), MIN_CHUNK);
    block_hdr* b = from_end ? take_back(need) : take_front(need);
    if (!b) return nullptr;
    b->in_use = 1;
    std::memset(data_of(b), 0, b->size - sizeof(block_hdr));
    return data_of(b);
}

void pld_mem_free(char* img) {
    if (!have_cache() || !img) return;
    unhash(img);
    block_hdr* b = block_of(img);
    if (b != g_first && !b->prev->in_use && ends_at(b->prev, b)) {
        b = b->prev;
        merge_next(b);
    }
    if (b->next != g_first && !b->next->in_use && ends_at(b, b->next)) merge_next(b);
    b->in_use = 0;
    img[KEY] = 0;
    img[ITEM] = 0;
    img[NAME] = 0;
    at<int32_t>(img, FLAGS) = 1;
    at<int32_t>(img, IN_USE) = 0;
}

char* pld_mem_alloc(const char* key, long size, int32_t stamp, int from_end) {
    if (!have_cache() || !key) return nullptr;
    char* img = lookup(key);
    if (img && at<int32_t>(img, STAMP) == stamp && !(at<int32_t>(img, FLAGS) & IMG_OBSOLETE)) {
        if (at<void*>(img, OWNER) != (void*)&__statp) return nullptr;
        if (at<int32_t>(img, USERS) > 0) ++at<int32_t>(img, USERS);
        return img;
    }
    if (img) {
        // An obsolete image is never handed out again: while processes still run it, it leaves the
        // table to them (the last one's release frees it) and the key gets a new image.
        const bool obsolete = at<int32_t>(img, FLAGS) & IMG_OBSOLETE;
        if (at<int32_t>(img, USERS) > 0 && !obsolete) return nullptr;
        if (at<int32_t>(img, USERS) > 0) unhash(img);
        else pld_mem_free(img);
    }
    img = pld_mem_get(size, from_end);
    if (!img) return nullptr;
    std::strncpy(img + KEY, key, KEY_CMP);
    img[KEY + KEY_CMP] = 0;
    at<int32_t>(img, USERS) = 1;
    at<int32_t>(img, LOADING) = 1;
    at<int32_t>(img, IN_USE) = 0;
    at<int32_t>(img, STAMP) = stamp;
    at<void*>(img, OWNER) = (void*)&__statp;
    install_hash(img);
    return img;
}

char* pld_mchk(const char* key, long size, int kind, int* mode, int32_t stamp, long* shared_size) {
    char* img = nullptr;
    if (*mode == PLD_MODE_PRIVATE) {
        *shared_size = 0;
        private_image(&img, size, kind);
    } else {
        *shared_size = g_size;
        bool locked = have_cache() && pld_Pb(g_lock) == 0;
        if (locked) img = pld_mem_alloc(key, size, stamp, *mode == PLD_MODE_FROM_END);
        if (!img) {
            *mode = PLD_MODE_PRIVATE;
            *shared_size = 0;
        } else if (at<int32_t>(img, USERS) == 0) {
            at<int32_t>(img, USERS) = 1;
            *mode = PLD_MODE_LOADED;
        } else {
            *mode = at<int32_t>(img, USERS) == 1 ? PLD_MODE_NEW : PLD_MODE_LOADED;
        }
        if (have_cache()) pld_Vb(g_lock);
        if (img && *mode != PLD_MODE_NEW && at<int32_t>(img, LOADING) && !wait_loaded(img)) {
            release_user(img);
            *mode = PLD_MODE_PRIVATE;
            *shared_size = 0;
            img = nullptr;
        }
        if (!img) private_image(&img, size, kind);
    }
    if (img && (kind == PLD_KIND_MAIN || kind == PLD_KIND_SUB)) {
        at<int32_t>(img, FLAGS) = IMG_NEW;
        at<int64_t>(img, W48) = 0;
        at<int64_t>(img, W80) = 0;
        if (*mode == PLD_MODE_PRIVATE || *mode == PLD_MODE_NEW) at<int32_t>(img, LOADING) = 1;
        at<pload_entry_t>(img, ENTRY) = kind == PLD_KIND_MAIN ? (pload_entry_t)(void*)_P_vm_interp_main : _P_vm_interp_sub;
    }
    return img;
}

void pld_cleanmain(pld_node_t* node) {
    if (!node) return;
    char* img = static_cast<char*>(node->image);
    int32_t flags = img ? at<int32_t>(img, FLAGS) : 0;
    if (flags & IMG_PRIVATE_NODE) {
        _P_mem_free(img);
        _P_mem_free(node);
    } else if (flags & IMG_PRIVATE) {
        _P_mem_free(img);
    } else {
        if (node->module) _P_mem_free(node->module - PLD_NODE_ROOM);
        if (img && have_cache()) release_user(img);
    }
}

int pld_module_args(void* statp) {
    const char* image = statp ? *static_cast<char**>(statp) : nullptr;
    if (!image) return RT_MODULE_UNKNOWN;
    const objhdr_t* h = reinterpret_cast<const objhdr_t*>(image + pld_img::OBJECT);
    int32_t nargs;
    if (h->magic == VOBJ_MAGIC)
        nargs = h->nargs;
    else if (h->magic == VOBJ_MAGIC_SWAPPED)
        nargs = int32_t(__builtin_bswap32(uint32_t(h->nargs)));
    else
        return RT_MODULE_UNKNOWN;
    // A main program's count is negative: it is no subroutine, whatever the caller would pass.
    if (nargs < 0) return RT_MODULE_MAIN;
    return nargs;
}

void pld_cleansub(void) {
    pld_node_t* main = pld_main_node(__CPid[__level & 15]);
    if (!main) return;
    pld_node_t* n = main->next;
    main->next = nullptr;
    while (n) {
        pld_node_t* next = n->next;
        pld_cleanmain(n);
        n = next;
    }
}

int pld_kill(const char* key) {
    if (!have_cache()) return 1;
    int locked = pld_Pb(g_lock) == 0;
    char* img = lookup(key);
    // Only shared images are hashed; a lock not taken in time is cleared as its holder's.
    if (img) pld_mem_free(img);
    (void)locked;
    pld_Vb(g_lock);
    return img ? 0 : 1;
}

int pld_obsolete_key(const char* key) {
    if (!have_cache() || !key || pld_Pb(g_lock) != 0) return 0;
    char* img = lookup(key);
    if (img) at<int32_t>(img, FLAGS) |= IMG_OBSOLETE;
    pld_Vb(g_lock);
    return img ? 1 : 0;
}

int pld_shmem_info(int n, char* out, int size) {
    if (!out || size < 1) return 0;
    out[0] = 0;
    if (!have_cache() || pld_Pb(g_lock) != 0) return 0;
    block_hdr* b = g_first;
    int k = 1;
    int len = 0;
    do {
        if (k == n) {
            char* img = data_of(b);
            const char am = (char)mk::AM;
            len = std::snprintf(out, size_t(size), "%d%c%d%c%.64s%c%.63s%c%u%c%u%c%u%c%u%c%u%c%u%c%u%c", (int)b->in_use, am,
                               (int)b->size, am, img + NAME, am, img + KEY, am, at<uint32_t>(img, USERS), am,
                               at<uint32_t>(img, FLAGS), am, at<uint32_t>(img, STAMP), am,
                               at<uint32_t>(img, LOADING), am, at<uint32_t>(img, 60), am,
                               at<uint32_t>(img, 64) + at<uint32_t>(img, 68), am, at<uint32_t>(img, 76), am);
            if (len >= size) len = size - 1;
            break;
        }
        ++k;
        b = b->next;
    } while (b != g_first);
    pld_Vb(g_lock);
    return len;
}

int pld_mem_status(pld_status_t* st) {
    if (!have_cache()) return 1;
    *st = pld_status_t{};
    st->base = (uint32_t)(uintptr_t)g_base;
    st->size = (uint32_t)g_size;
    st->buckets = (uint32_t)g_hashsize;
    st->table = (uint32_t)(uintptr_t)g_hashtab;
    block_hdr* b = g_first;
    do {
        if (b->in_use) {
            ++st->used;
            st->used_bytes += b->size;
        } else {
            ++st->free;
        }
        b = b->next;
    } while (b != g_first);
    st->table_end = (uint32_t)(uintptr_t)g_first;
    st->end = (uint32_t)(uintptr_t)(g_base + g_size);
    return 0;
}

void* pld_mem_calloc(int ignored, long size) {
    (void)ignored;
    return _P_mem_calloc((size_t)size);
}

}  // extern "C"
