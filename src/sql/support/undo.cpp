// The undo journal of the engine's item changes (see undo.h). Plain records: the journal lives
// across the statement's recovery point, so nothing here has a destructor.
#include "sql/support/undo.h"

#include <cstdlib>
#include <cstring>

#include "q4/record_arena.h"

// One record per kept item: the record, then the id's bytes and the text's, laid one after the
// other in large chunks (a statement that changes many rows makes no allocation per row, and the
// commit lets go of a few chunks instead of a block per row).
typedef struct tagUndo {
    struct tagUndo* prev;
    int handle;
    int idlen;
    long textlen;  // -1: the item did not exist
} TUndo;

// The records' chunks; those a commit or rollback lets go are kept for the next statements, up to
// 2 MB.
static q4::record_arena Records = {nullptr, nullptr, 0, 2 * q4::kRecordChunkLast};
static TUndo* Journal;  // newest first

static char* bytes_of(TUndo* u) { return (char*)(u + 1); }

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
    TUndo* u = (TUndo*)q4::arena_take(&Records, sizeof(TUndo) + (size_t)idlen + (size_t)(textlen > 0 ? textlen : 0));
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

void TF_JournalAbsent(int handle, CPSTR id) { keep(handle, id, nullptr); }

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
    q4::arena_let_go(&Records);
    return failed;
}

void TF_JournalClear(void) {
    Journal = nullptr;
    q4::arena_let_go(&Records);
}
