// Records carved one after another from chunks that double in size as a log grows, and let go all at
// once: the process-wide logs of records that live for a statement or a transaction (SQL's undo, a
// transaction's before-images). A chunk of 64 KB or more is mapped in one call as it is made
// (q4/prefault.h), and the chunks let go are kept, largest first, up to the arena's limit for the next
// use, whose records then go into pages already mapped where fresh ones would fault in page by page.
// Plain data and inline functions: an arena lives in a process-wide variable across the run time's
// error exits, so nothing here has a destructor.
#pragma once
#include <cstddef>
#include <cstdlib>
#include "q4/prefault.h"

namespace q4 {

struct record_chunk {
    record_chunk* next;
    size_t used, room;   // bytes after the head
    size_t pad;          // the records after the head start 16-byte aligned
};

struct record_arena {
    record_chunk* live;    // the chunks of the records now kept, newest first
    record_chunk* spare;   // the chunks let go, largest first
    size_t spare_bytes;
    size_t keep;           // the most bytes of chunks kept spare
};

constexpr size_t kRecordChunkFirst = 4 * 1024, kRecordChunkLast = 1024 * 1024, kRecordAlign = 16;

// Room for a record of n bytes (rounded up to kRecordAlign), not cleared; null without memory.
inline void* arena_take(record_arena* a, size_t n) {
    n = (n + kRecordAlign - 1) & ~(kRecordAlign - 1);
    record_chunk* c = a->live;
    if (!c || c->room - c->used < n) {
        if (a->spare && a->spare->room >= n) {
            c = a->spare;
            a->spare = c->next;
            a->spare_bytes -= c->room;
        } else {
            size_t room = c ? 2 * c->room : kRecordChunkFirst;
            if (room > kRecordChunkLast) room = kRecordChunkLast;
            if (room < n) room = n;
            c = static_cast<record_chunk*>(std::malloc(sizeof(record_chunk) + room));
            if (!c) return nullptr;
            prefault(c, sizeof(record_chunk) + room);
            c->room = room;
        }
        c->next = a->live;
        c->used = 0;
        a->live = c;
    }
    void* p = reinterpret_cast<char*>(c + 1) + c->used;
    c->used += n;
    return p;
}

// Every record let go: the chunks are kept spare as far as the limit allows, else freed.
inline void arena_let_go(record_arena* a) {
    while (record_chunk* c = a->live) {
        a->live = c->next;
        if (a->spare_bytes + c->room > a->keep) {
            std::free(c);
            continue;
        }
        record_chunk** at = &a->spare;
        while (*at && (*at)->room > c->room) at = &(*at)->next;
        c->next = *at;
        *at = c;
        a->spare_bytes += c->room;
    }
}

}  // namespace q4
