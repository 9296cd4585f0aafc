// The journal of the process's open transaction boundary: the text every item had before the
// boundary's first change of it (or that it was not there), so that a rollback puts the items back,
// latest change first, and a commit forgets them. Only the item writes and deletes of the file
// routines are kept; a boundary that ended without a commit or a rollback (its level wrapped up)
// leaves a journal that the next change or boundary drops.
//
// Plain malloc'd records: a routine may be left through the run time's error exits.
#include <cstdlib>
#include <cstring>
#include "image/vr_common.h"
#include "runtime/files.h"

namespace vr {

namespace {

struct before_image {
    file_ref fr;
    uint8_t* id;
    size_t idn;
    uint8_t* text;   // null with absent: the item was not there
    size_t n;
    bool absent;
    before_image* prev;
};

before_image* g_latest = nullptr;
bool g_open = false;

void drop_all() {
    while (g_latest) {
        before_image* b = g_latest;
        g_latest = b->prev;
        std::free(b->id);
        std::free(b->text);
        std::free(b);
    }
}

uint8_t* copy_of(const uint8_t* p, size_t n) {
    uint8_t* c = static_cast<uint8_t*>(std::malloc(n ? n : 1));
    if (c && n) std::memcpy(c, p, n);
    return c;
}

}  // namespace

// A boundary begun inside one that is still open joins it: its journal goes on.
void journal_begin() {
    if (!g_open || !__tbon) drop_all();
    g_open = true;
}

void journal_forget() {
    drop_all();
    g_open = false;
}

bool journal_item(const file_ref* fr, text id) {
    if (!g_open) return true;
    if (!__tbon) {
        journal_forget();
        return true;
    }
    before_image* b = static_cast<before_image*>(std::calloc(1, sizeof(before_image)));
    if (!b) return false;
    b->fr = *fr;
    b->idn = id.n;
    b->id = copy_of(id.p, id.n);
    hf_text t{nullptr, 0};
    const int rc = read_whole(fr, id, &t);
    if (!b->id || (rc != HF_OK && rc != HF_NOTFOUND)) {
        hf_text_free(&t);
        std::free(b->id);
        std::free(b);
        return false;
    }
    b->absent = rc == HF_NOTFOUND;
    b->text = t.p ? copy_of(t.p, t.n) : nullptr;
    b->n = t.n;
    hf_text_free(&t);
    if (t.n && !b->text) {
        std::free(b->id);
        std::free(b);
        return false;
    }
    b->prev = g_latest;
    g_latest = b;
    return true;
}

int journal_undo() {
    int failed = 0;
    while (g_latest) {
        before_image* b = g_latest;
        const text id{b->id, b->idn};
        const int rc = b->absent ? item_delete(&b->fr, id) : item_write(&b->fr, id, text{b->text, b->n});
        if (rc != HF_OK && !(b->absent && rc == HF_NOTFOUND)) ++failed;
        g_latest = b->prev;
        std::free(b->id);
        std::free(b->text);
        std::free(b);
    }
    g_open = false;
    return failed;
}

}  // namespace vr
