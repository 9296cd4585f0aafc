// The select-list side of the command processor: the active list a command leaves for the next one,
// and the verbs that save, get and delete lists by name.
//
// The active list is the list store's default list (lists.h). A SELECT, SSELECT or GET-LIST makes
// it; a PASSLIST of a program makes it for the command the program runs next; the next command that
// reads a file (COUNT, LIST, SELECT, SSELECT) takes its ids instead of the whole file, and SAVE-LIST
// writes them. It is handed to that next command only: a command that makes no list of its own ends
// whatever active list it found (run() in tcl.cpp), and a program's READNEXT or RTNLIST after an
// EXECUTE takes the list that command left.
#include <cstdio>
#include <cstring>
#include "image/lists.h"
#include "image/tcl/tcl.h"

namespace tcl {

namespace {

// Lists made by the commands run so far: run() compares it before and after a verb.
unsigned g_made;

const uint8_t* u8(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

void count_text(char* t, long n) { std::snprintf(t, 24, "%ld", n); }

// The list name word after the verb; -1 (and the usage shown) when there is none or more.
int name_word(out* o, const words* ws, const char* usage) {
    if (ws->n != 2 || ws->len[1] == 0) {
        msg(o, m::USAGE, usage);
        return -1;
    }
    return 1;
}

// A failure of the LISTS file or the list store, in the processor's words.
void failed(out* o, int rc) {
    if (rc == LST_NO_FILE) rc = HF_NOTFOUND;
    msg(o, m::FILE_FAILED, "LISTS", hf_strerror(rc));
}

}  // namespace

unsigned lists_made() { return g_made; }

void end_active_list() { lst::clear(lst::DEFAULT); }

int select_made(out* o, const buf* ids, size_t count) {
    if (count == 0) return 0;   // an empty selection leaves no active list
    const int rc = lst::select_ids(lst::DEFAULT, ids->p, ids->n);
    if (rc < 0) {
        msg(o, m::FILE_FAILED, "LISTS", hf_strerror(rc));
        return -1;
    }
    ++g_made;
    return 0;
}

bool take_active(buf* ids, size_t* count) {
    const int left = lst::count(lst::DEFAULT);
    if (left < 0) return false;
    hf_text t{nullptr, 0};
    const int k = left > 0 ? lst::fetch(lst::DEFAULT, 0, &t) : 0;
    lst::clear(lst::DEFAULT);
    *count = k > 0 ? size_t(k) : 0;
    ids->n = 0;
    if (t.n) append(ids, t.p, t.n);
    hf_text_free(&t);
    return true;
}

// SAVE-LIST name: the active list's ids not read yet become the saved list name.
void v_save_list(out* o, const words* ws) {
    if (name_word(o, ws, "SAVE-LIST name") < 0) return;
    const int rc = lst::save(u8(ws->w[1]), ws->len[1], lst::DEFAULT);
    if (rc == LST_NO_LIST) return msg(o, m::NO_ACTIVE_LIST);
    if (rc < 0) return failed(o, rc);
    char n[24];
    count_text(n, rc);
    msg(o, m::LIST_SAVED, ws->w[1], n);
}

// GET-LIST name: the saved list becomes the active list for the next command.
void v_get_list(out* o, const words* ws) {
    if (name_word(o, ws, "GET-LIST name") < 0) return;
    const int rc = lst::get(u8(ws->w[1]), ws->len[1], lst::DEFAULT);
    if (rc == LST_NOT_FOUND || rc == HF_BADITEM) return msg(o, m::NO_LIST, ws->w[1]);
    if (rc < 0) return failed(o, rc);
    if (rc == 0) {
        lst::clear(lst::DEFAULT);
        return msg(o, m::NO_ITEMS);
    }
    ++g_made;
    char n[24];
    count_text(n, rc);
    msg(o, m::LIST_ACTIVE, n);
}

// DELETE-LIST name
void v_delete_list(out* o, const words* ws) {
    if (name_word(o, ws, "DELETE-LIST name") < 0) return;
    const int rc = lst::remove(u8(ws->w[1]), ws->len[1]);
    if (rc == LST_NOT_FOUND || rc == HF_BADITEM) return msg(o, m::NO_LIST, ws->w[1]);
    if (rc < 0) return failed(o, rc);
    msg(o, m::LIST_DELETED, ws->w[1]);
}

}  // namespace tcl
