// The statement's item cache: items the SQL engine read, kept per file handle and item id so that a
// statement reading the same item again (inner tables of a join, translate codes) reaches the run
// time once. The statement manager switches it on (empty) at the start of each statement; every write
// or delete of the engine switches it off, so nothing stale is read. Plain reads only: a read that
// takes the item lock always goes to the run time, which takes the lock.
#pragma once
#include "sql/support/sql_cp.h"

// Bounds of the cache: buckets, elements, and the share of lookups that must hit before an element is
// evicted to make room (below it the cache switches itself off instead of churning).
enum { CACHE_BUCKETS = 503, CACHE_MAX_ELEMENTS = 500 };
#define CACHE_MIN_HIT_RATIO 0.2

// The run time's error number of a cache that cannot be made or does not exist.
enum { CACHE_ERRNO = -1000 };

// Same arguments and results as the run time's read (_CP_read); 0 on a cache hit. Kinds 0 and 1 are
// plain reads; any other kind takes or keeps the item lock and bypasses the cache (a successful one
// refreshes the cached copy).
int SQL_CP_read(int kind, CPSTR* item, int handle, CPSTR id, int* flag);

// Switching: activate empties the cache (making it on first use) and switches it on; deactivate only
// switches it off. 0, or -1 with _CP_errno CACHE_ERRNO.
int _CP_cache_activate(void);
int _CP_cache_deactivate(void);
int _CP_cache_is_active(int* active);
// The cache's generation: a number that changes each time the cache is emptied and switched on, 0 once
// it was switched off (by a write of the engine) until it is switched on again; the cache switching
// itself off for want of hits changes nothing. What the engine keeps of a file beside the cache (a
// table's walk, sqlfile.h) holds for as long as the generation it was made in stays the current one.
long CacheGeneration(void);

// What the cache holds and has answered since it was last emptied (for tests and diagnostics).
typedef struct {
    int active;
    long elements, hits, misses;
} TCacheStats;
TCacheStats CacheStats(void);

// The bucket of an item id.
unsigned CacheHashIndex(const char* id, int n);
