// The query processor's working values, as ACCESS(n) reads them and ACCESS(n) = value sets them: the
// two files (1, 2), the strings and the numbers, each kept by its number. A query command that runs
// call correlatives makes a table of its own the one in force while its subroutines run (qp_push),
// filled with its files, the item, the id and its counters (qp_put_*); a nested command's table
// stands over it until that command ends. A program that runs outside a query reads what it set
// itself, the empty string, 0 or no file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "image/routines/common.h"
#include "runtime/files.h"

namespace vr {

namespace {

constexpr int kItems = 51;   // ACCESS numbers 0 .. 50
constexpr int kBadItem = -200;

struct qp_value {
    file_ref file;
    uint8_t* text;
    size_t n;
    int32_t number;
};
qp_value g_own[kItems];
qp_value* g_qp = g_own;   // the table in force

bool in_range(int n) { return n >= 0 && n < kItems && qp_kind(n) != qp_item::NONE; }

// A new text of the value, its number read from it as ACCESS takes a number; false without memory.
bool set_text(qp_value* v, const uint8_t* p, size_t n) {
    uint8_t* t = static_cast<uint8_t*>(std::malloc(n + 1));
    if (!t) return false;
    if (n) std::memcpy(t, p, n);
    t[n] = 0;
    std::free(v->text);
    v->text = t;
    v->n = n;
    v->number = int32_t(std::strtol(reinterpret_cast<const char*>(t), nullptr, 10));
    return true;
}

void clear_table(qp_value* t) {
    for (int k = 0; k < kItems; ++k) std::free(t[k].text);
    std::memset(t, 0, sizeof(qp_value) * kItems);
}

}  // namespace

void qp_push(qp_frame* f) {
    f->outer = g_qp;
    f->table = std::calloc(kItems, sizeof(qp_value));
    if (f->table) g_qp = static_cast<qp_value*>(f->table);
}

void qp_pop(qp_frame* f) {
    if (!f->table) return;
    clear_table(static_cast<qp_value*>(f->table));
    std::free(f->table);
    f->table = nullptr;
    g_qp = static_cast<qp_value*>(f->outer);
}

bool qp_put_text(int n, const uint8_t* p, size_t len) { return n > 0 && n < kItems && set_text(&g_qp[n], p, len); }

void qp_put_number(int n, int32_t v) {
    if (n <= 0 || n >= kItems) return;
    char t[16];
    const int k = std::snprintf(t, sizeof t, "%d", v);
    if (!set_text(&g_qp[n], reinterpret_cast<const uint8_t*>(t), size_t(k))) g_qp[n].number = v;
}

void qp_put_file(int n, const file_ref* f) {
    if (n > 0 && n < kItems && f) g_qp[n].file = *f;
}

// (n, &destination): a file_ref, the address of a string pointer or of a 32-bit word, by n's kind.
int r_access_get(gate::access_get_view op, int, int) {
    const int n = op.n();
    void* into = op.into();
    if (!in_range(n) || !into) return kBadItem;
    const qp_value& v = g_qp[n];
    switch (qp_kind(n)) {
    case qp_item::FILE: *static_cast<file_ref*>(into) = v.file; break;
    case qp_item::STRING: store_text(static_cast<sdata_t**>(into), v.text, v.n); break;
    default: *static_cast<int32_t*>(into) = v.number; break;
    }
    return 0;
}

// (n, value): the number itself for the numbers ACCESS hands over as numbers, else the address of a
// string pointer. A file is the query processor's own and is not set from a program.
int r_access_set(gate::access_set_view op, int, int) {
    const int n = op.n();
    if (n < 0 || n >= kItems || (qp_kind(n) == qp_item::NONE && !qp_set_number(n))) return kBadItem;
    qp_value* v = &g_qp[n];
    if (qp_set_number(n)) {
        char t[16];
        const int k = std::snprintf(t, sizeof t, "%d", int32_t(op.value()));
        return set_text(v, reinterpret_cast<const uint8_t*>(t), size_t(k)) ? 0 : HF_NOMEM;
    }
    if (qp_kind(n) == qp_item::FILE) return 0;
    const text t = text_of(reinterpret_cast<sdata_t**>(op.value()));
    return set_text(v, t.p, t.n) ? 0 : HF_NOMEM;
}

}  // namespace vr
