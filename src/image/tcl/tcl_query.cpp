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
// attribute marks (as a select list holds them). SORT is LIST in the order of the ids.
//
// A dictionary item whose correlative (attribute 8) is "CALL name" gives the attribute's value as
// the cataloged subroutine name leaves its one argument, called with the attribute's text. The
// subroutines run through the run time's subroutine server, on a program level of its own that the
// command starts (host slot 46) once it has read its items: the server asks for each value in turn
// (QP_WAIT, r_qp_wait) and hands each result back (QP_RESULT, r_qp_result); after the last one the
// level is wrapped up, which brings the command back out of run_native. Meanwhile the command's own
// working values are the ones ACCESS reads and sets (routines/access.cpp): 1 the data file, 2 the
// dictionary, 3 the item, 4 the item's number in the command (from 1), 5 the attribute's number, 6
// and 7 the value's and subvalue's number (1: a correlative gets the whole attribute), 10 the id,
// 11 the file's name, 12 the page (1). A subroutine that ends the level (ABORT, a fatal error) ends
// the command there with the run time's message: nothing is listed or selected.
#include <cassert>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "image/catalog.h"
#include "image/tcl/tcl.h"
#include "image/store/vmstore.h"
#include "image/routines/common.h"
#include "runtime/level.h"
#include "runtime/logon.h"
#include "runtime/value.h"
#include "vmhost/hostfn.h"

namespace tcl {

namespace {

constexpr int kMaxConds = 16, kMaxKeys = 8, kMaxShown = 32;
constexpr int kMaxCols = kMaxConds + kMaxKeys + kMaxShown;
constexpr int kId = 0;   // the attribute number of the id
constexpr int kCorrelativeAttr = 8;   // the dictionary item's correlative
constexpr int kServerSlots = 83;      // the server's cache slots; a further subroutine is loaded each time
constexpr int kUncached = kServerUncached;

// The command's working values by ACCESS number.
enum qp_number {
    QP_DATA = 1, QP_DICT = 2, QP_ITEM = 3, QP_ITEM_COUNT = 4, QP_ATTR = 5, QP_VALUE = 6, QP_SUBVALUE = 7,
    QP_ID = 10, QP_FILE_NAME = 11, QP_PAGE = 12
};

// An attribute the sentence names: its number and, for a call correlative, the subroutine's name
// ("" none) and the server's cache slot for it.
struct column {
    int attr;
    char sub[catalog::kNameMax + 2];
    int slot;
};

enum op { OP_PRESENT, OP_EQ, OP_NE, OP_LT, OP_GT, OP_LE, OP_GE };
struct cond {
    int attr;         // the column
    int op;
    const char* v;
    size_t vn;
    bool or_before;   // joined to the conditions before it by OR
};
struct key {
    int attr;         // the column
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
    int shown[kMaxShown];   // columns
    int ns;
    column col[kMaxCols];
    int ncol;
    int ncalls;             // columns with a call correlative
    int nsubs;              // subroutines given cache slots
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

// The column of attribute a with the subroutine sub (""), made when new; -1 when there is no room.
int column_of(query* q, int a, const char* sub) {
    for (int k = 0; k < q->ncol; ++k)
        if (q->col[k].attr == a && std::strcmp(q->col[k].sub, sub) == 0) return k;
    if (q->ncol == kMaxCols) return -1;
    column* c = &q->col[q->ncol];
    c->attr = a;
    std::strcpy(c->sub, sub);
    c->slot = kUncached;
    if (*sub) {
        ++q->ncalls;
        // One slot per subroutine: the server loads each once.
        for (int k = 0; k < q->ncol && c->slot == kUncached; ++k)
            if (std::strcmp(q->col[k].sub, sub) == 0) c->slot = q->col[k].slot;
        if (c->slot == kUncached && q->nsubs < kServerSlots) c->slot = q->nsubs++;
    }
    return q->ncol++;
}

// The attribute a dictionary item names (attribute 1 beginning with A or S, attribute 2 its number)
// and its call correlative; -1 when it names none.
int dict_attr(const query* q, const words* ws, int i, char* sub, size_t room) {
    hf_text item{nullptr, 0};
    const int got = vr::read_item(&q->dict, vr::text{reinterpret_cast<const uint8_t*>(ws->w[i]), ws->len[i]}, &item);
    const span t{item.p, item.n};
    int a = -1;
    if (got == HF_OK && t.n && (t.p[0] == 'A' || t.p[0] == 'S')) {
        const span n = field(span{nullptr, 0}, t, 2);
        a = number_of(reinterpret_cast<const char*>(n.p), n.n);
        if (a >= 0) {
            const span c = field(span{nullptr, 0}, t, kCorrelativeAttr);
            if (!call_code(c.p, c.n, sub, room)) sub[0] = 0;
        }
    }
    std::free(item.p);
    return a;
}

// The column a word names; -1 when none.
int attr_of(query* q, const words* ws, int i) {
    if (i >= ws->n || ws->quoted[i]) return -1;
    if (is(ws, i, "@ID")) return column_of(q, kId, "");
    char sub[sizeof q->col[0].sub] = "";
    const int a = q->have_dict ? dict_attr(q, ws, i, sub, sizeof sub) : -1;
    if (a >= 0) return column_of(q, a, sub);
    const int n = number_of(ws->w[i], ws->len[i]);
    return n >= 0 ? column_of(q, n, "") : -1;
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
        } else if (q->ns < kMaxShown && (q->shown[q->ns] = attr_of(q, ws, i)) >= 0) {
            ++q->ns;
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

// ---- gathering

struct hit {
    span id;
    uint8_t* item;     // kept for the sort keys and the correlatives (malloc'd), else null
    size_t n;
    span* derived;     // per column, the value its correlative gave (malloc'd), else null
};

// The value of column k for the hit: its correlative's result, or the attribute itself.
span value_of(const query* q, const hit& h, int k) {
    if (q->col[k].sub[0]) return h.derived ? h.derived[k] : span{nullptr, 0};
    return field(h.id, span{h.item, h.n}, q->col[k].attr);
}

bool test(const query* q, const cond* c, const hit& h) {
    const span f = value_of(q, h, c->attr);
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
bool selected(const query* q, const hit& h) {
    bool any = false, run = true;
    for (int k = 0; k < q->nc; ++k) {
        if (q->c[k].or_before) {
            any = any || run;
            run = true;
        }
        run = run && test(q, &q->c[k], h);
    }
    return q->nc == 0 || any || run;
}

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

void drop_hit(const query* q, hit* h) {
    std::free(h->item);
    if (h->derived)
        for (int k = 0; k < q->ncol; ++k) std::free(const_cast<uint8_t*>(h->derived[k].p));
    std::free(h->derived);
}

void drop(const query* q, result* r) {
    for (size_t i = 0; i < r->n; ++i) drop_hit(q, &r->h[i]);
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
    for (int k = 0; k < q->ncol; ++k)
        if (q->col[k].attr != kId) return true;
    return q->nids > 0;   // ids named must exist
}

// Reads and tests every candidate; the hits keep their item when keep_items. With correlatives the
// conditions wait for their values: every candidate read is kept.
int gather(const query* q, const words* ws, result* r, bool keep_items) {
    size_t count = 0;
    int rc = candidates(q, ws, r, &count);
    if (rc != HF_OK) return rc;
    const bool read = needs_item(q) || keep_items || r->listed;
    const bool later = q->ncalls > 0;
    size_t b = 0;
    for (size_t i = 0; i <= r->ids.n && count; ++i) {
        if (i < r->ids.n && r->ids.p[i] != mk::AM) continue;
        hit h{span{r->ids.p + b, i - b}, nullptr, 0, nullptr};
        b = i + 1;
        hf_text item{nullptr, 0};
        if (read) {
            rc = vr::read_item(&q->fr, vr::text{h.id.p, h.id.n}, &item);
            if (rc == HF_NOTFOUND) continue;
            if (rc != HF_OK) return rc;
        }
        h.item = item.p;
        h.n = item.n;
        if (!later && !selected(q, h)) {
            std::free(h.item);
            continue;
        }
        if (!later && !keep_items && !q->nk) {
            std::free(h.item);
            h.item = nullptr;
        }
        if (!push(r, h)) {
            std::free(h.item);
            return HF_NOMEM;
        }
    }
    return HF_OK;
}

// Keeps the hits the conditions select, in order.
void keep_selected(const query* q, result* r) {
    size_t k = 0;
    for (size_t i = 0; i < r->n; ++i) {
        if (selected(q, r->h[i])) r->h[k++] = r->h[i];
        else drop_hit(q, &r->h[i]);
    }
    r->n = k;
}

// ---- the subroutine server's requests

// A command whose correlatives the server is running: the next request (hit and column) and the
// one handed out, whose result is awaited.
struct feeder {
    server_client c;   // first: the server's requests reach the feeder through it
    const query* q;
    result* r;
    size_t hit;
    int col;
    bool nomem;
};

// Moves to the next request; false when there is none.
bool advance(feeder* f) {
    for (; f->hit < f->r->n; ++f->hit, f->col = -1)
        while (++f->col < f->q->ncol)
            if (f->q->col[f->col].sub[0]) return true;
    return false;
}

// The command's working values for the request.
void working_values(const feeder* f) {
    const hit& h = f->r->h[f->hit];
    vr::qp_put_text(QP_ITEM, h.item, h.n);
    vr::qp_put_text(QP_ID, h.id.p, h.id.n);
    vr::qp_put_number(QP_ITEM_COUNT, int32_t(f->hit + 1));
    vr::qp_put_number(QP_ATTR, f->q->col[f->col].attr);
    vr::qp_put_number(QP_VALUE, 1);
    vr::qp_put_number(QP_SUBVALUE, 1);
}

// The working values of the whole command.
void command_values(const query* q) {
    vr::qp_put_file(QP_DATA, &q->fr);
    if (q->have_dict) vr::qp_put_file(QP_DICT, &q->dict);
    vr::qp_put_text(QP_FILE_NAME, reinterpret_cast<const uint8_t*>(q->name), std::strlen(q->name));
    vr::qp_put_number(QP_PAGE, 1);
}

bool feeder_next(server_client* c, int* slot, const char** name, const uint8_t** value, size_t* n) {
    feeder* f = reinterpret_cast<feeder*>(c);
    if (!advance(f)) return false;
    const column& col = f->q->col[f->col];
    const hit& h = f->r->h[f->hit];
    working_values(f);
    const span v = field(h.id, span{h.item, h.n}, col.attr);
    *slot = col.slot;
    *name = col.sub;
    *value = v.p;
    *n = v.n;
    return true;
}

// The value the subroutine left: the column's value for the item.
void feeder_result(server_client* c, const uint8_t* t, size_t n) {
    feeder* f = reinterpret_cast<feeder*>(c);
    if (f->hit >= f->r->n || f->col < 0) return;
    uint8_t* p = static_cast<uint8_t*>(std::malloc(n + 1));
    if (!p) {
        f->nomem = true;
        return;
    }
    if (n) std::memcpy(p, t, n);
    span& d = f->r->h[f->hit].derived[f->col];
    std::free(const_cast<uint8_t*>(d.p));
    d = span{p, n};
}

// The server's start record through its host slot, with blocks of the command's level (a level's
// blocks serve each command started from it in turn).
level_start_rec* server_load(level_start_rec* rec) {
    alignas(16) static char control[16][nec::CONTROL_SIZE];
    alignas(16) static char stack[16][nec::STACK_SIZE];
    const int lv = __level & 15;
    std::memset(control[lv], 0, sizeof control[lv]);
    std::memset(stack[lv], 0, sizeof stack[lv]);
    rec->image = control[lv];
    rec->module = stack[lv] + nec::STACK_SIZE;
    const int64_t args[PX_MAXARGS] = {int64_t(rec)};
    const unsigned number = unsigned(PXT_SV) << 12 | 1u << 8 | unsigned(PXU_ACCESS_LOAD);
    int err = 0;
    const int64_t r = px_call(px_tbl, number, args, &err);
    return err ? nullptr : reinterpret_cast<level_start_rec*>(r);
}

// The client whose requests the innermost running server takes.
server_client* g_client = nullptr;

// Runs every call correlative of the hits through the server; false when the command is to end (its
// message given, by the run time for a subroutine that ended the level).
bool run_correlatives(out* o, const query* q, result* r) {
    for (size_t i = 0; i < r->n; ++i) {
        r->h[i].derived = static_cast<span*>(std::calloc(size_t(q->ncol), sizeof(span)));
        if (!r->h[i].derived) {
            msg(o, m::FILE_FAILED, q->name, hf_strerror(HF_NOMEM));
            return false;
        }
    }
    feeder f{{feeder_next, feeder_result, false, nullptr}, q, r, 0, -1, false};
    if (!advance(&f)) return true;
    f.col -= 1;   // the server's first wait takes this request again
    vr::qp_frame values{};
    vr::qp_push(&values);
    command_values(q);
    const bool done = run_server(o, &f.c);
    vr::qp_pop(&values);
    if (f.nomem) msg(o, m::FILE_FAILED, q->name, hf_strerror(HF_NOMEM));
    return done && !f.nomem;
}

struct order {
    const query* q;
    bool by_id;
    bool operator()(const hit& a, const hit& b) const {
        for (int k = 0; k < q->nk; ++k) {
            const int c = compare(value_of(q, a, q->k[k].attr), value_of(q, b, q->k[k].attr));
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
    if (q->ncalls) {
        if (!run_correlatives(o, q, r)) return false;
        keep_selected(q, r);
    }
    if (q->nk || by_id) std::stable_sort(r->h, r->h + r->n, order{q, by_id});
    return true;
}

void number(char* t, size_t n) { std::snprintf(t, 24, "%zu", n); }

void show(out* o, const query* q, const hit& h) {
    buf l{};
    append(&l, h.id.p, h.id.n);
    for (int k = 0; k < q->ns; ++k) {
        const span f = value_of(q, h, q->shown[k]);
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
    drop(&q, &r);
}

// LIST and SORT: each item's line, then their count.
void list_verb(out* o, const words* ws, const char* verb, bool by_id) {
    query q;
    result r{};
    if (run_query(o, ws, verb, by_id, true, &q, &r)) {
        for (size_t k = 0; k < r.n; ++k) show(o, &q, r.h[k]);
        char n[24];
        number(n, r.n);
        if (r.n) msg(o, m::LISTED, n);
        else msg(o, m::NO_ITEMS);
    }
    drop(&q, &r);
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
    drop(&q, &r);
}

void v_list(out* o, const words* ws) { list_verb(o, ws, "LIST", false); }
void v_sort(out* o, const words* ws) { list_verb(o, ws, "SORT", true); }
void v_select(out* o, const words* ws) { select_verb(o, ws, "SELECT", false); }
void v_sselect(out* o, const words* ws) { select_verb(o, ws, "SSELECT", true); }

}  // namespace tcl

namespace tcl {

namespace {

bool code_blank(uint8_t b) { return b == ' ' || b == '\t'; }

}  // namespace

// CALL (any case), then the subroutine's name, or a file's name and the subroutine's; blanks and tabs
// around them. A name runs to a blank, a tab or ';'; anything else after the names makes the text no
// call code (it is then left to the other conversions).
bool call_code(const uint8_t* p, size_t n, char* sub, size_t room) {
    assert(sub && room > 0);
    size_t i = 0;
    while (i < n && code_blank(p[i])) ++i;
    static const char kCall[] = "CALL";
    for (size_t k = 0; k < 4; ++k, ++i)
        if (i >= n || std::toupper(p[i]) != kCall[k]) return false;
    size_t used = 0;
    for (int names = 0;; ++names) {
        while (i < n && code_blank(p[i])) ++i;
        if (i == n) break;
        size_t e = i;
        while (e < n && !code_blank(p[e]) && p[e] != ';') ++e;
        if (names == 2 || e == i) return false;
        if (names) sub[used++] = ' ';   // the file's name and the subroutine's, one blank between
        if (used + (e - i) >= room) return false;
        std::memcpy(sub + used, p + i, e - i);
        used += e - i;
        i = e;
    }
    if (used == 0) return false;
    sub[used] = 0;
    return true;
}

bool run_server(out* o, server_client* c) {
    c->done = false;
    c->outer = g_client;
    g_client = c;
    run_native(o, "the query's subroutine server", server_load);
    g_client = c->outer;
    return c->done;
}

}  // namespace tcl

namespace vr {

// The server waits for the next value: the slot of its subroutine, the value and the subroutine's
// name. After the last one (or with no client) the server's level is wrapped up: its end comes back
// into the run_server that started it, which never returns here.
int r_qp_wait(gate::qp_wait_view v, int, int) {
    tcl::server_client* c = tcl::g_client;
    int slot = tcl::kServerUncached;
    const char* name = "";
    const uint8_t* value = nullptr;
    size_t n = 0;
    if (!c || !c->next(c, &slot, &name, &value, &n)) {
        if (c) c->done = true;
        _P_wrapup(0, 1);
    }
    *v.index() = slot;
    store_text(v.value(), value, n);
    store_text(v.name(), reinterpret_cast<const uint8_t*>(name), std::strlen(name));
    return 0;
}

// The value the subroutine left, for the request handed out last.
int r_qp_result(gate::qp_result_view v, int, int) {
    tcl::server_client* c = tcl::g_client;
    if (!c) return 0;
    const text t = text_of(v.result());
    c->result(c, t.p, t.n);
    return 0;
}

}  // namespace vr
