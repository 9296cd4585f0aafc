// The undo journal of the engine's item changes (see undo.h). Plain records: the journal lives
// across the statement's recovery point, so nothing here has a destructor.
#include "sql/undo.h"

#include <cstdlib>

typedef struct tagUndo {
    int handle;
    CPSTR id;
    CPSTR before;  // null: the item did not exist
    struct tagUndo* prev;
} TUndo;

static TUndo* Journal;

static TUndo* keep(int handle, CPSTR id) {
    TUndo* u = (TUndo*)calloc(1, sizeof(TUndo));
    if (!u) return nullptr;
    u->handle = handle;
    u->id = _CP_str_copy(id ? id : _CP_str_null);
    u->prev = Journal;
    Journal = u;
    return u;
}

void TF_JournalBefore(int handle, CPSTR id) {
    TUndo* u = keep(handle, id);
    if (!u) return;
    CPSTR item = _CP_str_null;
    if (_CP_read(1, &item, handle, u->id, nullptr) >= 0) {
        u->before = item;
    } else {
        _CP_str_free(item);
        u->before = nullptr;
    }
}

void TF_JournalKeep(int handle, CPSTR id, CPSTR before) {
    TUndo* u = keep(handle, id);
    if (u) u->before = _CP_str_copy(before ? before : _CP_str_null);
}

static void drop(TUndo* u) {
    _CP_str_free(u->id);
    if (u->before) _CP_str_free(u->before);
    free(u);
}

int TF_JournalUndo(void) {
    int failed = 0;
    while (Journal) {
        TUndo* u = Journal;
        Journal = u->prev;
        int r = u->before ? _CP_write(1, u->before, u->handle, u->id) : _CP_delete_item(u->handle, u->id);
        // an item that was not there and still is not is as it was
        if (r < 0 && u->before) failed++;
        drop(u);
    }
    return failed;
}

void TF_JournalClear(void) {
    while (Journal) {
        TUndo* u = Journal;
        Journal = u->prev;
        drop(u);
    }
}
