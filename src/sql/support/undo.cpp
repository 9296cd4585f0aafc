// The undo journal of the engine's item changes (see undo.h). Plain records: the journal lives
// across the statement's recovery point, so nothing here has a destructor.
#include "sql/undo.h"

#include <cstdlib>
#include <cstring>

#include "q4/prefault.h"

// One record per kept item: the record, then the id's bytes and the text's, laid one after the
// other in large chunks (a statement that changes many rows makes no allocation per row, and the
// commit lets go of a few chunks instead of a block per row).
typedef struct tagUndo {
    struct tagUndo* prev;
    int handle;
    int idlen;
    long textlen;  // -1: the item did not exist
} TUndo;

typedef struct tagUndoChunk {
    struct tagUndoChunk* prev;
    size_t used, room;  // bytes of the records after the header
} TUndoChunk;

// A statement that changes a row or two takes a small first chunk; the chunks double up to the last
// size. The chunks a commit or rollback lets go are kept for the next statements up to UNDO_KEEP
// bytes in all (every size up to the last once): their pages stay mapped, where fresh ones would
// fault in again page by page.
enum { UNDO_CHUNK_FIRST = 4 * 1024, UNDO_CHUNK_LAST = 1024 * 1024, UNDO_KEEP = 2 * 1024 * 1024 };

static TUndo* Journal;
static TUndoChunk* Chunks;
static TUndoChunk* Spare;  // smallest first
static size_t SpareBytes;

static char* bytes_of(TUndo* u) { return (char*)(u + 1); }

// A chunk of at least n bytes after room would be its size when new: a kept one, or a new one.
static TUndoChunk* take_chunk(size_t room, size_t n) {
    while (Spare && Spare->room < n) {
        TUndoChunk* small = Spare;
        Spare = small->prev;
        SpareBytes -= small->room;
        free(small);
    }
    if (Spare) {
        TUndoChunk* c = Spare;
        Spare = c->prev;
        SpareBytes -= c->room;
        return c;
    }
    TUndoChunk* c = (TUndoChunk*)malloc(sizeof(TUndoChunk) + room);
    if (!c) return nullptr;
    q4::prefault(c, sizeof(TUndoChunk) + room);  // filled page after page right away
    c->room = room;
    return c;
}

// Room for a record of n bytes (whole records are aligned as the header is), or null.
static TUndo* new_record(size_t n) {
    n = (n + alignof(TUndo) - 1) & ~(alignof(TUndo) - 1);
    TUndoChunk* c = Chunks;
    if (!c || c->room - c->used < n) {
        size_t room = c ? 2 * c->room : UNDO_CHUNK_FIRST;
        if (room > UNDO_CHUNK_LAST) room = UNDO_CHUNK_LAST;
        if (room < n) room = n;
        c = take_chunk(room, n);
        if (!c) return nullptr;
        c->prev = Chunks;
        c->used = 0;
        Chunks = c;
    }
    TUndo* u = (TUndo*)((char*)(c + 1) + c->used);
    c->used += n;
    return u;
}

// The journal's chunks let go: the newest (largest) first, so the spare list ends smallest first.
static void free_chunks(void) {
    while (Chunks) {
        TUndoChunk* c = Chunks;
        Chunks = c->prev;
        if (SpareBytes + c->room > UNDO_KEEP) {
            free(c);
            continue;
        }
        c->prev = Spare;
        Spare = c;
        SpareBytes += c->room;
    }
}

// The bytes as a new string (NULs too).
static CPSTR string_of(const char* p, long n) {
    if (n <= 0) return _CP_str_null;
    CPSTR s = _CP_str_alloc((int)n);
    memcpy(CPTEXT(s), p, (size_t)n);
    return s;
}

static void keep(int handle, CPSTR id, CPSTR before) {
    const int idlen = id ? CPLEN(id) : 0;
    const long textlen = before ? CPLEN(before) : -1;
    TUndo* u = new_record(sizeof(TUndo) + (size_t)idlen + (size_t)(textlen > 0 ? textlen : 0));
    if (!u) return;
    u->handle = handle;
    u->idlen = idlen;
    u->textlen = textlen;
    if (idlen) memcpy(bytes_of(u), CPTEXT(id), (size_t)idlen);
    if (textlen > 0) memcpy(bytes_of(u) + idlen, CPTEXT(before), (size_t)textlen);
    u->prev = Journal;
    Journal = u;
}

void TF_JournalBefore(int handle, CPSTR id) {
    CPSTR item = _CP_str_null;
    const bool found = _CP_read(1, &item, handle, id ? id : _CP_str_null, nullptr) >= 0;
    keep(handle, id, found ? item : nullptr);
    _CP_str_free(item);
}

void TF_JournalKeep(int handle, CPSTR id, CPSTR before) { keep(handle, id, before ? before : _CP_str_null); }

int TF_JournalUndo(void) {
    int failed = 0;
    while (Journal) {
        TUndo* u = Journal;
        Journal = u->prev;
        CPSTR id = string_of(bytes_of(u), u->idlen);
        int r;
        if (u->textlen >= 0) {
            CPSTR before = string_of(bytes_of(u) + u->idlen, u->textlen);
            r = _CP_write(1, before, u->handle, id);
            _CP_str_free(before);
            // an item that was not there and still is not is as it was
            if (r < 0) failed++;
        } else {
            _CP_delete_item(u->handle, id);
        }
        _CP_str_free(id);
    }
    free_chunks();
    return failed;
}

void TF_JournalClear(void) {
    Journal = nullptr;
    free_chunks();
}
