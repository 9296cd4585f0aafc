// The statement's item cache (itemcache.h): 503 buckets of elements keyed by file handle and item id,
// at most 500 elements, evicted by a second-chance walk over the buckets while at least a fifth of
// the lookups hit; below that the cache switches itself off rather than churn. The record is made on
// first activation and lives for the process. Ids compare byte for byte: two ids that differ in any
// byte (01 and 1) are two items of a hashed file.
#include "sql/files/itemcache.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct Element {
    int used;  // answered a read since the eviction walk last passed it
    int handle;
    CPSTR id;
    CPSTR item;
    Element* next;
};

struct Cache {
    int active;
    long generation;  // counts the activations that emptied the cache
    int unwritten;    // no switch-off (no write of the engine) since the last activation
    long elements, hits, misses;
    long last_delete;  // bucket where the last eviction walk stopped
    Element* buckets[CACHE_BUCKETS];
};

Cache* cache = nullptr;

int failed() {
    _CP_errno = CACHE_ERRNO;
    return -1;
}

void free_element(Element* e) {
    _CP_str_free(e->id);
    _CP_str_free(e->item);
    free(e);
}

void empty_cache() {
    // a statement reads few items: the walk ends with the last element rather than at the last bucket
    for (int b = 0; b < CACHE_BUCKETS && cache->elements > 0; b++) {
        for (Element*& head = cache->buckets[b]; head; cache->elements--) {
            Element* next = head->next;
            free_element(head);
            head = next;
        }
    }
    cache->elements = cache->hits = cache->misses = 0;
    cache->last_delete = CACHE_BUCKETS - 1;
}

bool same_id(CPSTR a, CPSTR b) {
    return CPLEN(a) == CPLEN(b) && (CPLEN(a) == 0 || memcmp(CPTEXT(a), CPTEXT(b), (size_t)CPLEN(a)) == 0);
}

Element* find(int handle, CPSTR id) {
    for (Element* e = cache->buckets[CacheHashIndex(CPTEXT(id), CPLEN(id))]; e; e = e->next)
        if (e->handle == handle && same_id(e->id, id)) return e;
    return nullptr;
}

// Replaces *out (a caller's variable) by a copy of s; false without memory.
bool copy_into(CPSTR* out, CPSTR s) {
    CPSTR c = CPLEN(s) ? _CP_str_copy(s) : _CP_str_null;
    if (!c) return false;
    _CP_str_free(*out);
    *out = c;
    return true;
}

int write_element(int handle, CPSTR id, CPSTR item) {
    Element* e = (Element*)calloc(1, sizeof(Element));
    if (!e) return -1;
    e->handle = handle;
    e->id = CPLEN(id) ? _CP_str_copy(id) : _CP_str_null;
    e->item = CPLEN(item) ? _CP_str_copy(item) : _CP_str_null;
    if (!e->id || !e->item) {
        if (e->id) _CP_str_free(e->id);
        if (e->item) _CP_str_free(e->item);
        free(e);
        return -1;
    }
    Element** tail = &cache->buckets[CacheHashIndex(CPTEXT(id), CPLEN(id))];
    while (*tail) tail = &(*tail)->next;
    *tail = e;
    cache->elements++;
    return 0;
}

// Unlinks and frees the element after prev.
void drop_after(Element* prev) {
    Element* victim = prev->next;
    prev->next = victim->next;
    free_element(victim);
    cache->elements--;
}

// One eviction: the first element, walking the buckets from where the last walk stopped, that has
// not answered a read since the walk last passed it (a bucket's first element is kept while it has
// followers, as the chain's anchor).
void delete_element() {
    for (long step = 0; step < 2 * CACHE_BUCKETS + 1; step++) {
        cache->last_delete = (cache->last_delete + 1) % CACHE_BUCKETS;
        Element*& head = cache->buckets[cache->last_delete];
        if (!head) continue;
        if (!head->used) {
            if (head->next) {
                drop_after(head);
            } else {
                free_element(head);
                head = nullptr;
                cache->elements--;
            }
            return;
        }
        head->used = 0;
        for (Element* prev = head; prev->next; prev = prev->next) {
            if (!prev->next->used) {
                drop_after(prev);
                return;
            }
            prev->next->used = 0;
        }
    }
}

void update(int handle, CPSTR id, CPSTR item) {
    if (cache->elements >= CACHE_MAX_ELEMENTS) {
        long lookups = cache->hits + cache->misses;
        if (lookups == 0 || (double)cache->hits / (double)lookups < CACHE_MIN_HIT_RATIO) {
            cache->active = 0;
            return;
        }
        delete_element();
    }
    write_element(handle, id, item);
}

}  // namespace

unsigned CacheHashIndex(const char* id, int n) {
    uint64_t h = 0;
    for (int i = 0; i < n; i++) {
        h = (h << 4) + (uint64_t)(int64_t)(signed char)id[i];
        uint64_t g = h & 0xF0000000u;
        if (g) h ^= (g >> 24) ^ g;
    }
    return (unsigned)(h % CACHE_BUCKETS);
}

int SQL_CP_read(int kind, CPSTR* item, int handle, CPSTR id, int* flag) {
    if (!cache || !cache->active) return _CP_read(kind, item, handle, id, flag);
    if (kind > 1) {
        int r = _CP_read(kind, item, handle, id, flag);
        Element* e = r != -1 ? find(handle, id) : nullptr;
        if (e && !copy_into(&e->item, *item)) cache->active = 0;  // never answer from a stale copy
        return r;
    }
    Element* e = find(handle, id);
    if (e && copy_into(item, e->item)) {
        e->used = 1;
        cache->hits++;
        if (flag) *flag = 1;
        return 0;
    }
    cache->misses++;
    int r = _CP_read(kind, item, handle, id, flag);
    if (r != -1 && !e) update(handle, id, *item);
    return r;
}

int _CP_cache_activate(void) {
    if (cache && cache->active) return 0;
    if (!cache) {
        cache = (Cache*)calloc(1, sizeof(Cache));
        if (!cache) return failed();
    }
    empty_cache();
    cache->generation++;
    cache->active = cache->unwritten = 1;
    return 0;
}

int _CP_cache_deactivate(void) {
    if (!cache) return failed();
    cache->active = cache->unwritten = 0;
    return 0;
}

int _CP_cache_is_active(int* active) {
    *active = cache && cache->active;
    return 0;
}

long CacheGeneration(void) { return cache && cache->unwritten ? cache->generation : 0; }

TCacheStats CacheStats(void) {
    TCacheStats s = {};
    if (!cache) return s;
    s.active = cache->active;
    s.elements = cache->elements;
    s.hits = cache->hits;
    s.misses = cache->misses;
    return s;
}
