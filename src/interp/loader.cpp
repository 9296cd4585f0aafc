// The loader: CALL by name through the level's module list, and the host slots through which the
// machine's virtual code finds, marks obsolete and lists loaded modules.
//
// Contract: a level's modules form a list of nodes, each in the 128 bytes before its module image
// address, starting at the main program's node (named by the level's gate context). Pload looks a
// name up there first and asks the machine's loader (gate::LOAD) only when no module matches, then
// appends the new node; the list is emptied by pld_cleansub when the level ends. Names are compared
// through the level's tables, exactly when the image says so, else without case; one leading "_" is
// skipped; a name with a blank is compared with the full name, one without with the item name.
#include <cstdio>
#include <cstring>
#include "interp/interp.h"
#include "monitor/gate/gate_calls.h"
#include "q4/cp_context.h"
#include "runtime/compare.h"
#include "runtime/level.h"

namespace {

using namespace pld_img;

constexpr unsigned char NAME_END = 0xFF;
constexpr unsigned char NO_NAME = 0xFC;     // a load request without a name
constexpr size_t NAME_MAX_BYTES = 1000;
constexpr int LISTED_KEY_BYTES = 64;

int32_t flags_of(const void* img) { return *reinterpret_cast<const int32_t*>(static_cast<const char*>(img) + FLAGS); }
char* img_at(void* img, int off) { return static_cast<char*>(img) + off; }

// A name copied and ended by NAME_END, its leading "_" skipped; false when nothing is left.
struct wanted {
    char text[NAME_MAX_BYTES + 2];
    const char* name;
    bool has_blank;
};
bool make_wanted(wanted* w, const char* p, size_t n) {
    if (n > NAME_MAX_BYTES) n = NAME_MAX_BYTES;
    std::memcpy(w->text, p, n);
    w->text[n] = (char)NAME_END;
    w->name = w->text;
    if (n > 0 && w->name[0] == '_') ++w->name, --n;
    w->has_blank = std::memchr(w->name, ' ', n) != nullptr;
    return n > 0;
}

// The first not obsolete node of the list from main whose name (at off) equals w.
pld_node_t* walk(pld_node_t* main, const wanted& w, int off) {
    for (pld_node_t* n = main; n; n = n->next) {
        if (!n->image || (flags_of(n->image) & IMG_OBSOLETE)) continue;
        if (Pld_eq(img_at(n->image, off), w.name, flags_of(n->image) & IMG_EXACT)) return n;
    }
    return nullptr;
}

pld_node_t* last_of(pld_node_t* main) {
    pld_node_t* n = main;
    while (n && n->next) n = n->next;
    return n;
}

// A node newly made by the loader from its seven result words, appended to the level's list.
pld_node_t* new_node(const int64_t* w, pld_node_t* main) {
    pld_node_t* n = reinterpret_cast<pld_node_t*>(reinterpret_cast<char*>(w[2]) - PLD_NODE_ROOM);
    std::memcpy(n, w, 7 * sizeof(int64_t));
    n->prev = n->next = nullptr;
    n->entry_copy = n->entry;
    n->loader3_copy = n->loader3;
    pld_node_t* last = last_of(main);
    if (last) {
        n->cpid_slot = last->cpid_slot;
        n->prev = last;
        last->next = n;
    }
    return n;
}

void clear_loading(pld_node_t* n) {
    if (n && n->image) *reinterpret_cast<int32_t*>(img_at(n->image, LOADING)) = 0;
}

}  // namespace

extern "C" {

pld_node_t* pld_main_node(void* cpid) {
    const cp_context* c = static_cast<const cp_context*>(cpid);
    if (!c || !c->rec[0] || !c->rec[2]) return nullptr;
    return reinterpret_cast<pld_node_t*>(reinterpret_cast<char*>(c->rec[2]) - PLD_NODE_ROOM);
}

int Pld_eq(const char* image_name, const char* name, int exact) {
    level_state_t* ls = _P_ls();
    const unsigned char* t = exact ? (ls && ls->std_tbl ? ls->std_tbl : _chars_std)
                                   : (ls && ls->upr_tbl ? ls->upr_tbl : _chars_upr);
    const unsigned char* a = reinterpret_cast<const unsigned char*>(image_name);
    const unsigned char* b = reinterpret_cast<const unsigned char*>(name);
    for (;; ++a, ++b) {
        if (*b == NAME_END) return *a == 0;
        if (*a == 0 || t[*a] != t[*b]) return 0;
    }
}

int Pload(void* cpid, pload_req_t* req) {
    sdata_t* name = req->name;
    wanted w;
    if (!name || name->l <= 0 || !make_wanted(&w, name->s, (size_t)name->l)) return -1;
    pld_node_t* main = pld_main_node(cpid);
    pld_node_t* n = main ? walk(main, w, w.has_blank ? NAME : ITEM) : nullptr;
    if (!n) {
        int64_t block[7] = {};
        pld_node_t* found = nullptr;
        call_stack_t* cs = __call_stack[__level & 15];
        char* caller = cs && cs->modname ? cs->modname : nullptr;
        sdata_t* asked = (unsigned char)w.name[0] == NO_NAME ? nullptr : name;
        int r = gate::load(cpid, asked, block, caller, &found);
        if (r < 0) return r;
        if (r == 0) {
            if (!block[0] || !block[2]) return -1;
            n = new_node(block, main);
        } else {
            n = r == 1 ? found : reinterpret_cast<pld_node_t*>((intptr_t)r);
            if (!n) return -1;
            clear_loading(n);
        }
    }
    req->entry = n->entry_copy;
    req->statp = n->statp;
    __modname = img_at(n->image, NAME);
    req->modname = __modname;
    return 0;
}

pld_node_t* Pfind(const char* name) {
    pld_node_t* main = pld_main_node(__CPid[__level & 15]);
    if (!main || !name) return nullptr;
    const char* text = name + 1;
    wanted w;
    if (!make_wanted(&w, text, strnlen(text, NAME_MAX_BYTES))) return nullptr;
    return walk(main, w, KEY);
}

int PLD_Obsolete(const char* name) {
    if (!name) return 0;
    const int here = __level;
    int marked = 0;
    // Every level that loaded the module holds a node of its own (a private image among them); each
    // is marked, since Pfind skips the ones marked already.
    for (int lv = here & 15; lv >= 0; --lv) {
        __level = lv;
        for (pld_node_t* n = Pfind(name); n; n = Pfind(name)) {
            *reinterpret_cast<int32_t*>(img_at(n->image, FLAGS)) |= IMG_OBSOLETE;
            marked = 1;
        }
    }
    __level = here;
    // Other processes see the mark through the shared image, whether or not this one holds it.
    if (name[0] && pld_obsolete_key(name + 1)) marked = 1;
    return marked;
}

int PLD_ListModes(char* out, int n, int size) {
    if (!out || size < 1) return 0;
    out[0] = 0;
    if (n <= 0) return 0;
    int k = 0;
    for (int lv = 0; lv <= (__level & 15); ++lv) {
        for (pld_node_t* node = pld_main_node(__CPid[lv]); node; node = node->next) {
            if (++k != n) continue;
            const char am = (char)mk::AM;
            const int len = std::snprintf(out, size_t(size), "%.*s%c%u%c%u%c%u%c", LISTED_KEY_BYTES, img_at(node->image, KEY), am,
                                (unsigned)*reinterpret_cast<int32_t*>(img_at(node->image, USERS)), am,
                                (unsigned)flags_of(node->image), am,
                                (unsigned)*reinterpret_cast<int32_t*>(img_at(node->image, STAMP)), am);
            return len < size ? len : size - 1;
        }
    }
    return 0;
}

// The start line (__modname) split at its first blank into the program's name and the rest.
void _P_get_load_info(char** name, char** rest) {
    static char n[256], r[256];
    const char* full = __modname ? __modname : "";
    const char* blank = std::strchr(full, ' ');
    size_t len = blank ? (size_t)(blank - full) : std::strlen(full);
    if (len >= sizeof n) len = sizeof n - 1;
    std::memcpy(n, full, len);
    n[len] = 0;
    r[0] = 0;
    if (blank) {
        std::strncpy(r, blank + 1, sizeof r - 1);
        r[sizeof r - 1] = 0;
    }
    *name = n;
    *rest = r;
}

}  // extern "C"
