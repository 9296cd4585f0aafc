// The run time's select lists (runtime/select.h): SELECT into a variable, READNEXT over its list
// string, the rest of a list fetched for a variable taken as a string, CLEARSELECT and the release
// of a list variable, RTNLIST and PASSLIST, and the holder counts of lists shared by copies.
//
// A list string opens with its control block; the ids after it are read from `pos` on, and a new
// batch is asked of the store only when every id held was read and the block says more are kept.
#include <cstring>
#include "monitor/gate/gate_calls.h"
#include "runtime/level.h"
#include "runtime/numbers.h"
#include "runtime/select.h"
#include "runtime/value.h"

px_extsel_t* px_extsellist = nullptr;

namespace {

constexpr int RTE_NO_FILE = 12;      // SELECT of a file the store refuses
constexpr int SELECT_BAD_FILE = -8;
constexpr int FRESH_ROOM = 120;      // room of a list string made for a READNEXT without one

void* ctx() { return __CPid[__level & 15]; }

selctl_t* block(sdata_t* s) { return reinterpret_cast<selctl_t*>(s->s); }
bool has_block(const sdata_t* s) { return s && s->l >= sel::START; }
bool unassigned(const descr_t* d) { return (d->f & ~df::NCOM) == 0; }
bool no_more(int32_t more) { return more == 0 || more == sel::NO_MORE; }

// The ownership class of a block made for dest: STATIC for a static constant other than the empty
// string, VAR for a variable's block, else TMP.
int16_t class_for(const sdata_t* dest) {
    if (dest && (dest->f & sd::STATIC) && dest != _str_null) return sd::STATIC;
    if (dest && (dest->f & sd::VAR)) return sd::VAR;
    return sd::TMP;
}

void replace_dest(sdata_t** dest, sdata_t* made, const sdata_t* keep) {
    if (*dest && *dest != keep) str_free(dest);
    *dest = made;
}

// The value position after an id: hexadecimal digits up to the next mark above the value mark;
// every byte shifts, only digits add.
int64_t value_position(const unsigned char* t, int* at) {
    int64_t v = 0;
    int k = *at + 1;
    for (; t[k] <= mk::VM; ++k) {
        const unsigned char c = t[k];
        int digit = 0;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        v = (v << 4) + digit;
    }
    *at = k;
    return v;
}

// The id t[from, to) into the caller's id variable: its block reused when it has room and is not
// STATIC, else replaced by a new VAR block.
void store_id(sdata_t** id, const unsigned char* t, int from, int to) {
    const int n = to - from;
    sdata_t* v = *id;
    if (v && !(v->f & sd::STATIC) && v->b >= n) {
        v->l = n;
        v->r = 0;
    } else {
        if (v) str_free(id);
        v = *id = str_alloc(n, sd::VAR);
        if (v->f & sd::STATIC) return;   // the empty id: the shared empty string
    }
    std::memcpy(v->s, t + from, size_t(n));
    v->s[n] = 0;
}

// A list string for a READNEXT that has none: an all-zero control block, which fetches the default.
void fresh_list(sdata_t** list) {
    sdata_t* s = *list;
    if (!s || s->b < FRESH_ROOM) {
        if (s) str_free(list);
        s = *list = str_alloc(FRESH_ROOM, sd::VAR);
    }
    std::memset(s->s, 0, size_t(s->b));
    s->l = sel::START;
}

// Fetches the next batch; false when the store delivered nothing (the list is left as it was).
bool fetch(sdata_t** list, int flags, int64_t* position) {
    selctl_t* c = block(*list);
    if ((c->flags & sel::SHARED) && _islast_selectlist(c->listno)) {
        c->flags &= ~sel::SHARED;
        _dec_selectlist(c->listno);
    }
    int iv = 0;
    if (gate::select_fetch(ctx(), list, &iv, flags) < 0) return false;
    *position = iv;
    c = block(*list);
    if ((c->flags & sel::SHARED) && no_more(c->more)) {
        c->flags &= ~sel::SHARED;
        _dec_selectlist(c->listno);
        c->listno = 0;
    }
    return true;
}

// A list read to its end: the string keeps (or gets) room for a zeroed block and is emptied.
void empty_list(sdata_t** list) {
    if ((*list)->b < sel::START) {
        str_free(list);
        *list = str_alloc(sel::START, sd::VAR);
    }
    std::memset((*list)->s, 0, sel::START);
    (*list)->l = 0;
}

}  // namespace

extern "C" {

int _P_select(file_ref* fr, sdata_t** list, int flags) {
    if (gate::select(ctx(), fr, list, flags) == SELECT_BAD_FILE) _P_abort(RTE_NO_FILE);
    return 0;
}

int _P_select_d(descr_t* from, sdata_t** list, int flags) {
    if (from->f & df::FILE) return _P_select(reinterpret_cast<file_ref*>(&from->rf), list, flags);
    if (unassigned(from)) {
        file_ref none{};
        return _P_select(&none, list, flags);
    }
    if (from->f & df::SEL) {
        _copy_select(from, list);
        return 0;
    }
    sdata_t* ids = (from->f & df::STR) ? from->p : _s1_(from);
    _build_select(ids, list);
    if (ids->f == sd::TMP && ids != *list) str_free(&ids);
    return 0;
}

void _build_select(sdata_t* ids, sdata_t** dest) {
    sdata_t* made = str_alloc(ids->l + sel::START, class_for(*dest));
    made->r = *dest ? (*dest)->r : 0;
    selctl_t c{sel::START, 0, 0, sel::FROM_IDS, 0};
    std::memcpy(made->s, &c, sizeof c);
    if (ids->l) std::memcpy(made->s + sel::START, ids->s, size_t(ids->l));
    made->s[made->l] = 0;
    replace_dest(dest, made, ids);
}

void _copy_select(descr_t* d, sdata_t** dest) {
    sdata_t* src = d->p ? d->p : _str_null;
    sdata_t* made = str_alloc(src->l, class_for(*dest));
    if (made == _str_null) {
        replace_dest(dest, made, src);
        return;
    }
    made->r = *dest ? (*dest)->r : 0;
    if (has_block(src) && !(block(src)->flags & sel::NOSHARE)) {
        block(src)->flags |= sel::SHARED;
        _add_selectlist(block(src)->listno);
    }
    std::memcpy(made->s, src->s, size_t(src->l) + 1);
    replace_dest(dest, made, src);
}

int _P_readnext(sdata_t** id, sdata_t** list, int64_t* vpos, int flags) {
    sdata_t* s = *list;
    bool want = true;
    if (has_block(s)) {
        const selctl_t* c = block(s);
        want = c->pos >= s->l && !no_more(c->more);
    } else {
        fresh_list(list);
    }
    int64_t position = 0;
    if (want && !fetch(list, flags, &position)) return 0;
    s = *list;
    selctl_t* c = block(s);
    unsigned char* t = sd_text(s);
    t[s->l] = mk::SM;
    int from = c->pos < sel::START ? sel::START : c->pos > s->l ? s->l : c->pos;
    int to = from;
    while (t[to] <= mk::SVM) ++to;
    if (t[from] == mk::SM) {
        empty_list(list);
        return 0;
    }
    store_id(id, t, from, to);
    int at = to;
    if (t[at] == mk::VM) position = value_position(t, &at);
    if (at < s->l) ++at;
    c->pos = at;
    if (vpos) *vpos = position;
    return 1;
}

int _P_readnext_d_(sdata_t** id, descr_t* d, int64_t* vpos, int flags) {
    const int32_t ncom = d->f & df::NCOM;
    if (unassigned(d)) {
        d->f = df::V_SEL | ncom;
        d->p = _str_null;
    }
    if (!(d->f & df::aSEL)) return 0;
    const int r = _P_readnext(id, &d->p, vpos, flags);
    if (r) {
        d->f = df::V_SEL | ncom;
    } else {
        if (d->f & (df::STR | df::SEL)) str_free(&d->p);
        d->f = ncom;
    }
    return r;
}

int _P_get_sel(descr_t* d) {
    if (!(d->f & df::SEL) || !has_block(d->p)) return 0;
    sdata_t* old = d->p;
    if (block(old)->more == 0) return 1;
    sdata_t* rest = str_alloc(sel::START, sd::TMP);
    std::memcpy(rest->s, old->s, sel::START);
    int zero = 0;
    gate::select_rest(ctx(), &rest, &zero);
    selctl_t c{};
    const int n_rest = has_block(rest) ? rest->l - sel::START : 0;
    if (has_block(rest)) std::memcpy(&c, rest->s, sizeof c);
    const int held = old->l - sel::START;
    const bool unread = block(old)->pos < old->l;
    c.pos = block(old)->pos;
    sdata_t* made = str_alloc(sel::START + held + (unread ? 1 : 0) + n_rest, sd::VAR);
    char* p = made->s;
    std::memcpy(p, &c, sizeof c);
    p += sizeof c;
    std::memcpy(p, old->s + sel::START, size_t(held));
    p += held;
    if (unread) *p++ = char(mk::AM);
    if (n_rest) std::memcpy(p, rest->s + sel::START, size_t(n_rest));
    made->s[made->l] = 0;
    if (!(rest->f & sd::STATIC)) rest->f = sd::TMP;
    str_free(&rest);
    str_free(&d->p);
    d->p = made;
    return 1;
}

sdata_t* _P_get_str_lst(descr_t* d) {
    if (!_P_get_sel(d)) return _str_null;
    sdata_t* s = d->p;
    if (!has_block(s)) return _str_null;
    const selctl_t* c = block(s);
    if (c->pos >= s->l && c->more != 0) return _str_null;
    const int from = c->pos < sel::START ? sel::START : c->pos;
    if (from >= s->l) return _str_null;
    sdata_t* r = str_alloc(s->l - from, sd::TMP);
    std::memcpy(r->s, s->s + from, size_t(s->l - from));
    r->s[r->l] = 0;
    return r;
}

void _P_clearselect(descr_t* d, int release) {
    const bool list = (d->f & df::SEL) != 0;
    if (list && has_block(d->p) && (block(d->p)->flags & sel::SHARED)) {
        selctl_t* c = block(d->p);
        if (_dec_selectlist(c->listno) == 0) {
            // Others still hold the list: this holder keeps the ids it has and detaches quietly.
            c->kind = c->more = c->flags = c->listno = 0;
            return;
        }
        c->flags &= ~sel::SHARED;
    }
    if (release) {
        if (list) gate::select_discard(ctx(), &d->p);
        return;
    }
    gate::clearselect(ctx(), list ? &d->p : nullptr);
}

void _P_rtnlist(sdata_t** list, int clear) {
    if (clear) gate::clearselect(ctx(), list);
    file_ref none{};
    if (gate::select(ctx(), &none, list, 0) == SELECT_BAD_FILE) {
        str_free(list);
        *list = _str_null;
    }
}

void _P_passlist(sdata_t* list, int n) {
    if (!list) return;
    gate::passlist(ctx(), list, n);
    if (list->f == sd::TMP) str_free(&list);
}

void _P_clearselect_var(descr_t* d) {
    const bool text = (d->f & (df::STR | df::SEL)) && d->p;
    if (!text) gate::clearselect(ctx(), nullptr);
    else if (d->f & df::SEL) _P_clearselect(d, 1);
    if (text) str_free(&d->p);
    d->p = nullptr;
    d->f &= ~(df::STR | df::SEL | df::aSTR | df::aSEL);
    d_release(d);   // a file or an object the variable held goes too
    d->f &= df::NCOM;
}

void _P_passlist_var(descr_t* d) { _P_passlist(d->p, (d->f & df::SEL) ? 16 : 0); }

void _P_rtnlist_var(descr_t* d) {
    // A list the variable holds is ended before it takes the default list.
    _P_rtnlist(&d->p, (d->f & df::SEL) ? 1 : 0);
    d->f = df::V_SEL | (d->f & df::NCOM);
}

// ---- holder counts

void _add_selectlist(int listno) {
    px_extsel_t** at = &px_extsellist;
    for (; *at; at = &(*at)->next) {
        if ((*at)->listno == listno) {
            (*at)->count++;
            return;
        }
    }
    px_extsel_t* n = static_cast<px_extsel_t*>(_P_mem_alloc(sizeof(px_extsel_t)));
    *n = px_extsel_t{2, listno, nullptr};
    *at = n;
}

int _dec_selectlist(int listno) {
    for (px_extsel_t** at = &px_extsellist; *at; at = &(*at)->next) {
        px_extsel_t* n = *at;
        if (n->listno != listno) continue;
        if (--n->count > 0) return 0;
        *at = n->next;
        _P_mem_free(n);
        return 1;
    }
    return -1;
}

int _islast_selectlist(int listno) {
    for (px_extsel_t* n = px_extsellist; n; n = n->next)
        if (n->listno == listno) return n->count == 1;
    return 0;
}

}  // extern "C"
