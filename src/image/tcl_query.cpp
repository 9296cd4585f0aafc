// The query verbs of the command processor: COUNT, LIST, SELECT and SSELECT over one file.
//
//   verb [DICT] file ["id" ...] [WITH attr [op "value"] [AND|OR WITH ...]] [BY|BY-DSND attr ...] [attr ...]
//
// An attribute is named by a dictionary item of the file (attribute 1 beginning with A or S,
// attribute 2 its number), by its number, or as @ID (the id). WITH without an operator keeps items
// whose attribute is not empty; with one (EQ =, NE # <>, LT <, GT >, LE <=, GE >=) it keeps items
// any of whose values compares so with the value (as numbers when both are numbers). AND binds
// before OR. BY sorts by the attribute's text, numbers by value; SSELECT ends with the id. LIST shows
// each item's id and the attributes named after it, values separated by ']'.
//
// Items come in the file's order, or in the order of the ids named; the selected ids are joined by
// attribute marks (as a select list holds them).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "image/tcl.h"
#include "image/store/vmstore.h"
#include "image/vr_common.h"
#include "runtime/value.h"

namespace tcl {

namespace {

constexpr int kMaxConds = 16, kMaxKeys = 8, kMaxShown = 32;
constexpr int kId = 0;   // the attribute number of the id

enum op { OP_PRESENT, OP_EQ, OP_NE, OP_LT, OP_GT, OP_LE, OP_GE };
struct cond {
    int attr;
    int op;
    const char* v;
    size_t vn;
    bool or_before;   // joined to the conditions before it by OR
};
struct key {
    int attr;
    bool descending;
};
struct query {
    const char* verb;
    const char* name;
    file_ref fr, dict;
    bool have_dict;
    int first_id, nids;      // ids named in quotes: words first_id .. first_id + nids - 1 (quoted)
    cond c[kMaxConds];
    int nc;
    key k[kMaxKeys];
    int nk;
    int shown[kMaxShown];
    int ns;
};

struct op_word {
    const char* w;
    int op;
};
const op_word kOps[] = {{"EQ", OP_EQ}, {"=", OP_EQ}, {"NE", OP_NE}, {"#", OP_NE}, {"<>", OP_NE},
                        {"LT", OP_LT}, {"<", OP_LT}, {"GT", OP_GT}, {">", OP_GT}, {"LE", OP_LE},
                        {"<=", OP_LE}, {"GE", OP_GE}, {">=", OP_GE}};

int op_of(const words* ws, int i) {
    for (const op_word& o : kOps)
        if (is(ws, i, o.w)) return o.op;
    return -1;
}

// A number word: digits only; -1 otherwise.
int number_of(const char* w, size_t n) {
    if (!n || n > 6) return -1;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (w[i] < '0' || w[i] > '9') return -1;
        v = v * 10 + (w[i] - '0');
    }
    return v;
}

// The attribute a word names; -1 when none.
int attr_of(const query* q, const words* ws, int i) {
    if (i >= ws->n || ws->quoted[i]) return -1;
    if (is(ws, i, "@ID")) return kId;
    if (q->have_dict) {
        hf_text item{nullptr, 0};
        const int got = vr::read_item(&q->dict, vr::text{reinterpret_cast<const uint8_t*>(ws->w[i]), ws->len[i]}, &item);
        uint8_t* t = item.p;
        const size_t n = item.n;
        if (got == HF_OK && n && (t[0] == 'A' || t[0] == 'S')) {
            size_t b = 0;
            while (b < n && t[b] != mk::AM) ++b;
            size_t e = ++b;
            while (e < n && t[e] != mk::AM) ++e;
            const int a = b <= n ? number_of(reinterpret_cast<const char*>(t) + b, e - b) : -1;
            std::free(t);
            if (a >= 0) return a;
        } else {
            std::free(t);
        }
    }
    return number_of(ws->w[i], ws->len[i]);
}

// Parses the words after the file name; false once a message has been given.
bool parse(out* o, const words* ws, int i, query* q) {
    q->first_id = i;
    while (i < ws->n && ws->quoted[i]) ++i;
    q->nids = i - q->first_id;
    bool or_next = false;
    while (i < ws->n) {
        if (is(ws, i, "WITH") && q->nc < kMaxConds) {
            cond* c = &q->c[q->nc++];
            c->or_before = or_next;
            or_next = false;
            c->attr = attr_of(q, ws, i + 1);
            if (c->attr < 0) break;
            c->op = OP_PRESENT;
            i += 2;
            const int op = op_of(ws, i);
            if (op >= 0) ++i;
            if (i < ws->n && ws->quoted[i]) {
                c->op = op >= 0 ? op : OP_EQ;
                c->v = ws->w[i];
                c->vn = ws->len[i];
                ++i;
            } else if (op >= 0) {
                break;
            }
        } else if (is(ws, i, "AND") || is(ws, i, "OR")) {
            or_next = is(ws, i, "OR");
            ++i;
        } else if ((is(ws, i, "BY") || is(ws, i, "BY-DSND")) && q->nk < kMaxKeys) {
            key* k = &q->k[q->nk++];
            k->descending = is(ws, i, "BY-DSND");
            k->attr = attr_of(q, ws, i + 1);
            if (k->attr < 0) break;
            i += 2;
        } else if (q->ns < kMaxShown && attr_of(q, ws, i) >= 0) {
            q->shown[q->ns++] = attr_of(q, ws, i);
            ++i;
        } else {
            break;
        }
    }
    if (i >= ws->n) return true;
    const int bad = i + 1 < ws->n && (is(ws, i, "WITH") || is(ws, i, "BY") || is(ws, i, "BY-DSND")) ? i + 1 : i;
    msg(o, m::BAD_WORD, q->verb, ws->w[bad]);
    return false;
}

// ---- values

struct span {
    const uint8_t* p;
    size_t n;
};

// Attribute a of the item (the id for 0).
span field(span id, span item, int a) {
    if (a == kId) return id;
    size_t i = 0;
    for (int k = 1; k < a; ++k) {
        while (i < item.n && item.p[i] != mk::AM) ++i;
        if (i >= item.n) return span{item.p, 0};
        ++i;
    }
    size_t e = i;
    while (e < item.n && item.p[e] != mk::AM) ++e;
    return span{item.p + i, e - i};
}

bool numeric(span s, double* v) {
    if (!s.n || s.n > 30) return false;
    char t[32];
    std::memcpy(t, s.p, s.n);
    t[s.n] = 0;
    char* end = nullptr;
    *v = std::strtod(t, &end);
    return end == t + s.n && (t[0] == '-' || t[0] == '+' || t[0] == '.' || (t[0] >= '0' && t[0] <= '9'));
}

// Numbers by value, else bytes; <0, 0, >0.
int compare(span a, span b) {
    double x, y;
    if (numeric(a, &x) && numeric(b, &y)) return x < y ? -1 : x > y ? 1 : 0;
    const int c = std::memcmp(a.p, b.p, std::min(a.n, b.n));
    return c ? c : a.n < b.n ? -1 : a.n > b.n ? 1 : 0;
}

bool holds(int op, int c) {
    switch (op) {
    case OP_EQ: return c == 0;
    case OP_NE: return c != 0;
    case OP_LT: return c < 0;
    case OP_GT: return c > 0;
    case OP_LE: return c <= 0;
    default: return c >= 0;
    }
}

bool test(const cond* c, span id, span item) {
    const span f = field(id, item, c->attr);
    if (c->op == OP_PRESENT) return f.n > 0;
    const span v{reinterpret_cast<const uint8_t*>(c->v), c->vn};
    // Any one value or subvalue may satisfy it.
    size_t b = 0;
    for (size_t i = 0; i <= f.n; ++i) {
        if (i < f.n && f.p[i] != mk::VM && f.p[i] != mk::SVM) continue;
        if (holds(c->op, compare(span{f.p + b, i - b}, v))) return true;
        b = i + 1;
    }
    return false;
}

// The conditions in order, AND before OR.
bool selected(const query* q, span id, span item) {
    bool any = false, run = true;
    for (int k = 0; k < q->nc; ++k) {
        if (q->c[k].or_before) {
            any = any || run;
            run = true;
        }
        run = run && test(&q->c[k], id, item);
    }
    return q->nc == 0 || any || run;
}

// ---- gathering

struct hit {
    span id;
    uint8_t* item;   // kept for the sort keys (malloc'd), else null
    size_t n;
};

struct result {
    hit* h;
    size_t n, cap;
    buf ids;        // the candidates' ids (held until the end)
    bool listed;    // they came from the active list (so each must be read to exist)
    bool nomem;
};

bool push(result* r, hit h) {
    if (r->n == r->cap) {
        const size_t cap = r->cap ? r->cap * 2 : 64;
        hit* p = static_cast<hit*>(std::realloc(r->h, cap * sizeof(hit)));
        if (!p) return false;
        r->h = p;
        r->cap = cap;
    }
    r->h[r->n++] = h;
    return true;
}

void drop(result* r) {
    for (size_t i = 0; i < r->n; ++i) std::free(r->h[i].item);
    std::free(r->h);
    release(&r->ids);
}

// Candidates: the ids named, the active list's, or every id of the file (joined by attribute marks
// in r->ids).
int candidates(const query* q, const words* ws, result* r, size_t* count) {
    if (q->nids) {
        for (int k = 0; k < q->nids; ++k) {
            if (k) append(&r->ids, &mk::AM, 1);
            append(&r->ids, ws->w[q->first_id + k], ws->len[q->first_id + k]);
        }
        *count = size_t(q->nids);
        return r->ids.nomem ? HF_NOMEM : HF_OK;
    }
    if (take_active(&r->ids, count)) {
        r->listed = true;
        return r->ids.nomem ? HF_NOMEM : HF_OK;
    }
    return file_ids(&q->fr, &r->ids, count);
}

bool needs_item(const query* q) {
    for (int k = 0; k < q->nc; ++k)
        if (q->c[k].attr != kId) return true;
    for (int k = 0; k < q->nk; ++k)
        if (q->k[k].attr != kId) return true;
    return q->nids > 0;   // ids named must exist
}

// Reads and tests every candidate; the hits keep their item when keep_items.
int gather(const query* q, const words* ws, result* r, bool keep_items) {
    size_t count = 0;
    int rc = candidates(q, ws, r, &count);
    if (rc != HF_OK) return rc;
    const bool read = needs_item(q) || keep_items || r->listed;
    size_t b = 0;
    for (size_t i = 0; i <= r->ids.n && count; ++i) {
        if (i < r->ids.n && r->ids.p[i] != mk::AM) continue;
        span id{r->ids.p + b, i - b};
        b = i + 1;
        hf_text item{nullptr, 0};
        if (read) {
            rc = vr::read_item(&q->fr, vr::text{id.p, id.n}, &item);
            if (rc == HF_NOTFOUND) continue;
            if (rc != HF_OK) return rc;
        }
        uint8_t* t = item.p;
        size_t n = item.n;
        if (!selected(q, id, span{t, n})) {
            std::free(t);
            continue;
        }
        if (!keep_items && !q->nk) {
            std::free(t);
            t = nullptr;
        }
        if (!push(r, hit{id, t, n})) {
            std::free(t);
            return HF_NOMEM;
        }
    }
    return HF_OK;
}

struct order {
    const query* q;
    bool by_id;
    bool operator()(const hit& a, const hit& b) const {
        for (int k = 0; k < q->nk; ++k) {
            const int c = compare(field(a.id, span{a.item, a.n}, q->k[k].attr),
                                  field(b.id, span{b.item, b.n}, q->k[k].attr));
            if (c) return q->k[k].descending ? c > 0 : c < 0;
        }
        return by_id && compare(a.id, b.id) < 0;
    }
};

// Opens the file the verb names and parses the rest; false once a message has been given.
bool open_query(out* o, const words* ws, const char* verb, query* q) {
    *q = query{};
    q->verb = verb;
    const bool dict = is(ws, 1, "DICT");
    const int i = dict ? 2 : 1;
    if (i >= ws->n) {
        msg(o, m::USAGE, "verb [DICT] file [\"id\" ...] [WITH attr [op \"value\"]] [BY attr] [attr ...]");
        return false;
    }
    q->name = ws->w[i];
    if (open_file(q->name, dict, &q->fr) != HF_OK) {
        msg(o, m::NO_FILE, q->name);
        return false;
    }
    q->have_dict = !dict && open_file(q->name, true, &q->dict) == HF_OK;
    return parse(o, ws, i + 1, q);
}

// Runs the query: the hits in the order asked; false once a message has been given.
bool run_query(out* o, const words* ws, const char* verb, bool by_id, bool keep_items, query* q, result* r) {
    if (!open_query(o, ws, verb, q)) return false;
    const int rc = gather(q, ws, r, keep_items);
    if (rc != HF_OK) {
        msg(o, m::FILE_FAILED, q->name, hf_strerror(rc));
        return false;
    }
    if (q->nk || by_id) std::stable_sort(r->h, r->h + r->n, order{q, by_id});
    return true;
}

void number(char* t, size_t n) { std::snprintf(t, 24, "%zu", n); }

void show(out* o, const query* q, const hit& h) {
    buf l{};
    append(&l, h.id.p, h.id.n);
    for (int k = 0; k < q->ns; ++k) {
        const span f = field(h.id, span{h.item, h.n}, q->shown[k]);
        append(&l, "  ", 2);
        for (size_t i = 0; i < f.n; ++i) {
            const char c = f.p[i] == mk::VM ? ']' : f.p[i] == mk::SVM ? '\\' : char(f.p[i]);
            append(&l, &c, 1);
        }
    }
    line(o, reinterpret_cast<const char*>(l.p), l.n);
    release(&l);
}

// SELECT and SSELECT: the selected ids become the list the sentence's list hook receives.
void select_verb(out* o, const words* ws, const char* verb, bool by_id) {
    query q;
    result r{};
    if (run_query(o, ws, verb, by_id, false, &q, &r)) {
        buf ids{};
        for (size_t k = 0; k < r.n; ++k) {
            if (k) append(&ids, &mk::AM, 1);
            append(&ids, r.h[k].id.p, r.h[k].id.n);
        }
        char n[24];
        number(n, r.n);
        if (ids.nomem) msg(o, m::FILE_FAILED, q.name, hf_strerror(HF_NOMEM));
        else if (select_made(o, &ids, r.n) != 0) {}
        else if (r.n) msg(o, m::SELECTED, n);
        else msg(o, m::NO_ITEMS);
        release(&ids);
    }
    drop(&r);
}

}  // namespace

void v_count(out* o, const words* ws) {
    query q;
    result r{};
    if (run_query(o, ws, "COUNT", false, false, &q, &r)) {
        char n[24];
        number(n, r.n);
        msg(o, m::COUNTED, n);
    }
    drop(&r);
}

void v_list(out* o, const words* ws) {
    query q;
    result r{};
    if (run_query(o, ws, "LIST", false, true, &q, &r)) {
        for (size_t k = 0; k < r.n; ++k) show(o, &q, r.h[k]);
        char n[24];
        number(n, r.n);
        if (r.n) msg(o, m::LISTED, n);
        else msg(o, m::NO_ITEMS);
    }
    drop(&r);
}

void v_select(out* o, const words* ws) { select_verb(o, ws, "SELECT", false); }
void v_sselect(out* o, const words* ws) { select_verb(o, ws, "SSELECT", true); }

}  // namespace tcl
