// Field-level data sets (dataset.h), built from the interface's own calls: item and dictionary reads
// and writes, extraction and replacement, ICONV and OCONV and a subroutine call for A codes.
//
// The routines hold plain structs and malloc'd blocks only: an interface call may leave through the
// run time's error exits, which no destructor would survive.
#include "runtime/dataset.h"
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "runtime/files.h"
#include "runtime/value.h"

namespace {

constexpr int READ_PLAIN = 1;
constexpr int E_LOCKED = fres::LOCKED;
// What a read answers for an item that is not there (the monitor's READ, and the older number).
constexpr int E_NOT_FOUND = fres::BAD_REQUEST, E_NO_ITEM = CP_ERR_NO_ITEM;

// Attribute numbers of a dictionary item.
constexpr int DICT_ATTR_NO = 2, DICT_CODE0 = 8, DICT_CODE1 = 7;
// Attributes of an F code's call string.
constexpr int CALL_CODE = 1, CALL_VALUE_NO = 2, CALL_ID = 3, CALL_ITEM = 4;
constexpr const char* kSubroutine = "dm,bp, q4util.af.conv";
constexpr const char* kUserExit = "U85";

// A growing byte buffer for the sets and the data set; oom once an allocation failed.
struct ds_buf {
    char* p;
    int n, cap;
    bool oom;
};

void put(ds_buf* b, const char* t, int n) {
    if (b->oom || n <= 0) return;
    if (b->n + n + 1 > b->cap) {
        int cap = (b->n + n + 1) * 2;
        char* q = static_cast<char*>(std::realloc(b->p, (size_t)cap));
        if (!q) {
            b->oom = true;
            return;
        }
        b->p = q;
        b->cap = cap;
    }
    std::memcpy(b->p + b->n, t, (size_t)n);
    b->n += n;
}
void put_mark(ds_buf* b, unsigned char m) { put(b, reinterpret_cast<const char*>(&m), 1); }
void put_str(ds_buf* b, CPSTR s) { put(b, s->s, s->l); }

// A VAR string of exactly these bytes (NUL bytes included).
CPSTR bytes(const char* p, int n) {
    if (n <= 0) return _CP_str_null;
    CPSTR s = str_alloc(n, sd::VAR);
    std::memcpy(s->s, p, (size_t)n);
    s->s[n] = 0;
    return s;
}

// Appends the buffer to *out (the sets are appended to, never replaced).
void append_to(CPSTR* out, ds_buf* b) {
    CPSTR add = bytes(b->p, b->n);
    _CP_cat(out, *out, add);
    _CP_str_free(add);
}

void free_str(CPSTR* s) {
    if (*s && *s != _CP_str_null) _CP_str_free(*s);
    *s = _CP_str_null;
}

CPSTR element(CPSTR a, int attr, int value, int subvalue) {
    CPSTR out = _CP_str_null;
    _CP_extract(&out, a, attr, value, subvalue);
    return out;
}

// Number of elements of s separated by the mark (an empty s has none).
int count_of(CPSTR s, unsigned char mark) {
    int n = 0;
    for (int i = 0; i < s->l; ++i) n += (unsigned char)s->s[i] == mark;
    return s->l ? n + 1 : 0;
}

void put_outcome(ds_buf* ret, ds_buf* st, bool done, int err) {
    char num[16];
    int k = done ? std::snprintf(num, sizeof num, "0") : std::snprintf(num, sizeof num, "%d", err);
    put(ret, num, k);
    put_mark(ret, mk::SM);
    put(st, done ? "0" : "-1", done ? 1 : 2);
    put_mark(st, mk::SM);
}

bool starts_with(CPSTR s, char c) { return s->l > 0 && (s->s[0] == c || s->s[0] == (c | 0x20)); }

// ---- the per-call field cache

struct ds_cache {
    ds_field* e[DS_CACHE_MAX];
    int n;
};

void field_free(ds_field* f) {
    if (!f) return;
    free_str(&f->name);
    free_str(&f->attr_no);
    for (int i = 0; i < 2; ++i) free_str(&f->code[i]), free_str(&f->call[i]);
    std::free(f);
}

void cache_free(ds_cache* c) {
    for (int i = 0; i < c->n; ++i) field_free(c->e[i]);
    c->n = 0;
}

// _CP_read, a missing item told by the run time's number for it (-22), whichever number the read
// gave: -2 is the data-set calls' own "no dictionary", which a missing item must not read as.
int read_item(int kind, CPSTR* item, int handle, CPSTR id, int* found) {
    const int r = _CP_read(kind, item, handle, id, found);
    if (r < 0 && _CP_errno == E_NOT_FOUND) _CP_errno = E_NO_ITEM;
    return r;
}

// The entry of a field name: from the cache, or made from its dictionary item (read with kind 1).
// *fresh is set when the entry is not cached and belongs to the caller. Null without memory
// (_CP_errno -4). *dict_rc receives the dictionary read's result for a new entry.
ds_field* field_entry(ds_cache* c, CPSTR name, int dict, int* found, bool* fresh, int* dict_rc) {
    *fresh = false;
    *dict_rc = 0;
    for (int i = 0; i < c->n; ++i)
        if (c->e[i]->name->l == name->l && std::memcmp(c->e[i]->name->s, name->s, (size_t)name->l) == 0) return c->e[i];
    ds_field* f = static_cast<ds_field*>(std::calloc(1, sizeof(ds_field)));
    if (!f) {
        _CP_errno = DS_E_NOMEM;
        return nullptr;
    }
    f->name = bytes(name->s, name->l);
    f->attr_no = f->code[0] = f->code[1] = f->call[0] = f->call[1] = _CP_str_null;
    CPSTR item = _CP_str_null;
    *dict_rc = read_item(READ_PLAIN, &item, dict, name, found);
    if (*dict_rc >= 0) {
        f->attr_no = element(item, DICT_ATTR_NO, 0, 0);
        f->code[0] = element(item, DICT_CODE0, 0, 0);
        f->code[1] = element(item, DICT_CODE1, 0, 0);
    } else {
        f->attr_no = _CP_mkstr("0");
    }
    free_str(&item);
    if (c->n < DS_CACHE_MAX) c->e[c->n++] = f;
    else *fresh = true;
    return f;
}

// The call string of an F code: the code, the value number (set at each use), the id, the item.
CPSTR call_string(CPSTR code, CPSTR id, CPSTR item) {
    CPSTR s = _CP_str_null;
    _CP_replace(&s, s, CALL_CODE, 0, 0, code);
    _CP_replace(&s, s, CALL_ID, 0, 0, id);
    _CP_replace(&s, s, CALL_ITEM, 0, 0, item);
    return s;
}

// Converts every subvalue of a raw value: each non-empty code in the given order, each of its
// values in turn; output conversions read, input conversions write. The result replaces *v.
void convert_value(CPSTR* v, ds_field* f, const int order[2], bool output, ds_proc* proc) {
    const int nv = count_of(*v, mk::VM) ? count_of(*v, mk::VM) : 1;
    for (int m = 1; m <= nv; ++m) {
        CPSTR value = element(*v, 1, m, 0);
        const int ns = count_of(value, mk::SVM) ? count_of(value, mk::SVM) : 1;
        free_str(&value);
        for (int n = 1; n <= ns; ++n) {
            CPSTR sub = element(*v, 1, m, n);
            for (int k = 0; k < 2; ++k) {
                const int c = order[k];
                const int nq = count_of(f->code[c], mk::VM);
                for (int q = 1; q <= nq; ++q) {
                    CPSTR out = _CP_str_null;
                    if (output && f->fcode[c]) {
                        CPSTR num = _CP_is_(m), exit_code = proc->user_exit;
                        _CP_replace(&f->call[c], f->call[c], CALL_VALUE_NO, 0, 0, num);
                        free_str(&num);
                        _CP_oconv(&out, f->call[c], exit_code);
                    } else {
                        CPSTR code = element(f->code[c], 1, q, 0);
                        if (output) _CP_oconv(&out, sub, code);
                        else _CP_iconv(&out, sub, code);
                        free_str(&code);
                    }
                    free_str(&sub);
                    sub = out;
                }
            }
            _CP_replace(v, *v, 1, m, n, sub);
            free_str(&sub);
        }
    }
}

// The raw value of a field: the id (attribute 0), the item's length (9999) or attribute n.
CPSTR raw_value(ds_field* f, CPSTR id, CPSTR item) {
    const int attr = _CP_si_(f->attr_no);
    if (attr == 0) return bytes(id->s, id->l);
    if (attr == DS_ATTR_LENGTH) return _CP_is_(item->l);
    return element(item, attr, 0, 0);
}

void proc_free(ds_proc* p) {
    free_str(&p->subroutine);
    free_str(&p->file_name);
    free_str(&p->user_exit);
}

// One segment of the data: bytes from *pos to the next segment mark (or the end), by length.
CPSTR next_segment(CPSTR data, int* pos) {
    int b = *pos, e = b;
    while (e < data->l && (unsigned char)data->s[e] != mk::SM) ++e;
    *pos = e + 1;
    return b < data->l ? bytes(data->s + b, e - b) : _CP_str_null;
}

bool not_found(int err) { return err == E_NOT_FOUND || err == E_NO_ITEM; }

// One item's fields into its segment; -1 when the call must stop (_CP_errno set).
int read_item_fields(ds_cache* cache, ds_proc* proc, int dict, int* found, CPSTR names, CPSTR id, CPSTR item,
                     CPSTR* segment) {
    const int nf = count_of(names, mk::AM);
    for (int k = 1; k <= nf; ++k) {
        CPSTR name = element(names, k, 0, 0);
        bool fresh = false;
        int dict_rc = 0;
        ds_field* f = field_entry(cache, name, dict, found, &fresh, &dict_rc);
        if (!f) {
            free_str(&name);
            return -1;
        }
        int s = _CP_setupproccodes(proc, f, name, id, item);
        free_str(&name);
        if (s < 0) {
            _CP_errno = s == -2 ? DS_E_SUBROUTINE : DS_E_NO_FILE_NAME;
            if (fresh) field_free(f);
            return -1;
        }
        CPSTR v = raw_value(f, id, item);
        static const int read_order[2] = {0, 1};
        if (f->ncodes) convert_value(&v, f, read_order, true, proc);
        _CP_replace(segment, *segment, k, 0, 0, v);
        free_str(&v);
        if (fresh) field_free(f);
    }
    return 0;
}

// One item's fields from its segment into *item; -1 when the call must stop, with the release of the
// item's lock when a field has no dictionary item (dict_rc then holds that read's result).
int write_item_fields(ds_cache* cache, ds_proc* proc, int dict, int* found, CPSTR names, CPSTR id,
                      CPSTR segment, CPSTR* item, int* dict_rc) {
    const int nf = count_of(names, mk::AM);
    for (int k = 1; k <= nf; ++k) {
        CPSTR name = element(names, k, 0, 0);
        bool fresh = false;
        ds_field* f = field_entry(cache, name, dict, found, &fresh, dict_rc);
        if (!f || *dict_rc < 0) {
            free_str(&name);
            if (fresh) field_free(f);
            return -1;
        }
        int s = _CP_setupproccodes(proc, f, name, id, *item);
        free_str(&name);
        const int attr = _CP_si_(f->attr_no);
        if (s == 0 && f->all_supported && attr >= 1 && attr <= DS_ATTR_WRITE_MAX) {
            CPSTR v = element(segment, k, 0, 0);
            static const int write_order[2] = {1, 0};
            if (f->ncodes) convert_value(&v, f, write_order, false, proc);
            _CP_replace(item, *item, attr, 1, 1, v);
            free_str(&v);
        }
        if (fresh) field_free(f);
    }
    return 0;
}

}  // namespace

extern "C" {

int _CP_isProcCodeSupportedForWrites(CPSTR code) {
    char u[3] = {0, 0, 0};
    for (int i = 0; i < 2 && i < code->l; ++i) u[i] = (char)std::toupper((unsigned char)code->s[i]);
    return u[0] == 'D' || (u[0] == 'M' && (u[1] == 'D' || u[1] == 'R'));
}

int _CP_setupproccodes(ds_proc* proc, ds_field* f, CPSTR name, CPSTR id, CPSTR item) {
    for (int c = 0; c < 2; ++c) {
        if (!f->set_up) {
            if (starts_with(f->code[c], 'A')) {
                if (proc->file_name->l == 0) return -1;
                CPSTR file = bytes(proc->file_name->s, proc->file_name->l);
                CPSTR field = bytes(name->s, name->l);
                int r = _CP_call(&proc->handle, proc->subroutine, 3, &file, &field, &f->code[c]);
                free_str(&file);
                free_str(&field);
                if (r < 0) return -2;
                f->fcode[c] = 1;
            }
            if (starts_with(f->code[c], 'F')) f->fcode[c] = 1;
            if (f->code[c]->l) {
                f->ncodes++;
                f->nsupported += _CP_isProcCodeSupportedForWrites(f->code[c]);
            }
            f->all_supported = f->ncodes == f->nsupported;
        }
        free_str(&f->call[c]);
        if (f->fcode[c]) {
            if (proc->user_exit->l == 0) return -1;
            f->call[c] = call_string(f->code[c], id, item);
        }
    }
    f->set_up = 1;
    return 0;
}

int _CP_readfields(int kind, CPSTR* data, CPSTR* returns, CPSTR* statuses, int dict, int handle,
                   CPSTR file_name, CPSTR ids, int* found, CPSTR names) {
    if (dict == -1) {
        _CP_errno = DS_E_BAD_REQUEST;
        return -1;
    }
    ds_proc proc = {-1, _CP_mkstr(kSubroutine), bytes(file_name->s, file_name->l), _CP_mkstr(kUserExit)};
    ds_cache* cache = static_cast<ds_cache*>(std::calloc(1, sizeof(ds_cache)));
    ds_buf set = {}, ret = {}, st = {};
    int result = 0;
    const int n = cache ? count_of(ids, mk::AM) : 0;
    if (!cache) _CP_errno = DS_E_NOMEM, result = -1;
    for (int i = 1; i <= n; ++i) {
        CPSTR id = element(ids, i, 1, 1), item = _CP_str_null;
        if (i > 1) put_mark(&set, mk::SM);
        result = read_item(kind, &item, handle, id, found);
        if (result < 0) {
            put_outcome(&ret, &st, false, _CP_errno);
        } else {
            CPSTR segment = _CP_str_null;
            if (read_item_fields(cache, &proc, dict, found, names, id, item, &segment) < 0) result = -2;
            put_str(&set, segment);
            free_str(&segment);
            if (result != -2) put_outcome(&ret, &st, true, 0);
        }
        free_str(&item);
        free_str(&id);
        if (result == -2) {
            result = -1;
            break;
        }
    }
    if (set.oom || ret.oom || st.oom) _CP_errno = DS_E_NOMEM, result = -1;
    append_to(returns, &ret);
    append_to(statuses, &st);
    CPSTR out = bytes(set.p, set.n);
    _CP_str_free(*data == _CP_str_null ? nullptr : *data);
    *data = out;
    std::free(set.p), std::free(ret.p), std::free(st.p);
    if (cache) cache_free(cache);
    std::free(cache);
    proc_free(&proc);
    return result;
}

int _CP_writefields(int kind, CPSTR* returns, CPSTR* statuses, int dict, int handle, CPSTR ids, CPSTR data,
                    int* found, CPSTR names) {
    if (dict == -1) {
        _CP_errno = DS_E_BAD_REQUEST;
        return -1;
    }
    ds_proc proc = {-1, _CP_str_null, _CP_str_null, _CP_str_null};
    ds_cache* cache = static_cast<ds_cache*>(std::calloc(1, sizeof(ds_cache)));
    ds_buf ret = {}, st = {};
    int result = 0, pos = 0;
    const int n = cache ? count_of(ids, mk::AM) : 0;
    if (!cache) _CP_errno = DS_E_NOMEM, result = -1;
    for (int i = 1; i <= n; ++i) {
        CPSTR id = element(ids, i, 1, 1), item = _CP_str_null;
        CPSTR segment = next_segment(data, &pos);
        // Only an item that is not there starts empty: any other failed read stops the call rather
        // than overwrite the item with the given fields alone.
        int r = read_item(kind, &item, handle, id, found);
        int dict_rc = 0;
        if (r < 0 && !not_found(_CP_errno)) {
            result = -1;
        } else {
            if (r < 0) free_str(&item);
            if (write_item_fields(cache, &proc, dict, found, names, id, segment, &item, &dict_rc) < 0) {
                if (dict_rc < 0) _CP_release(handle, id);
                result = -1;
            } else {
                result = _CP_write(READ_PLAIN, item, handle, id);
                if (result >= 0) put_outcome(&ret, &st, true, 0);
            }
        }
        free_str(&segment);
        free_str(&item);
        free_str(&id);
        if (result < 0) break;
    }
    if (ret.oom || st.oom) _CP_errno = DS_E_NOMEM, result = -1;
    append_to(returns, &ret);
    append_to(statuses, &st);
    std::free(ret.p), std::free(st.p);
    if (cache) cache_free(cache);
    std::free(cache);
    proc_free(&proc);
    return result;
}

}  // extern "C"
