// The executor's index-driven reads: an INDEX_ITEMS node asks the file's indexes for the ids of the
// items that satisfy its conditions, combines the answers (intersection for conditions joined by
// AND, union for the keys of one condition) and reads only those items; when the indexes give no
// usable answer, or a large one, it reads the whole file as a full read loop would.
//
// Answers are id lists (ids separated by attribute marks), always sorted and each id once, so that
// no item is read twice. An index keeps the ids of one key separated by value marks: each is an id.
// The index operation "X" gives the first key at or after the one it is handed (and that key's
// ids); the next key is asked for with the found key followed by a zero byte.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "sql/exec/exec_int.h"
#include "sql/exec/levelrecs.h"
#include "sql/files/sqlfile.h"
#include "sql/parse/sqltree.h"

#include "q4/sdata.h"

static const char AM = (char)mk::AM, VM = (char)mk::VM, SM = (char)mk::SM;

// ---- id lists ----

typedef struct {
    const char* s;
    int len;
} TIdRef;

static int id_compare(const void* a, const void* b) {
    const TIdRef* x = (const TIdRef*)a;
    const TIdRef* y = (const TIdRef*)b;
    int n = x->len < y->len ? x->len : y->len;
    int c = memcmp(x->s, y->s, (size_t)n);
    return c ? c : x->len - y->len;
}

// The ids of a list text (attribute and value marks both separate ids; empty ids are dropped),
// sorted and each once. *count receives their number; null without memory.
static TIdRef* split_ids(const char* s, int len, int* count) {
    int n = 1;
    for (int i = 0; i < len; i++) n += s[i] == AM || s[i] == VM;
    TIdRef* ids = (TIdRef*)MALLOC(sizeof(TIdRef) * (size_t)n);
    *count = 0;
    if (!ids) return nullptr;
    int start = 0;
    for (int i = 0; i <= len; i++) {
        if (i < len && s[i] != AM && s[i] != VM) continue;
        if (i > start) ids[(*count)++] = {s + start, i - start};
        start = i + 1;
    }
    qsort(ids, (size_t)*count, sizeof *ids, id_compare);
    int k = 0;
    for (int i = 0; i < *count; i++)
        if (k == 0 || id_compare(&ids[k - 1], &ids[i]) != 0) ids[k++] = ids[i];
    *count = k;
    return ids;
}

// The ids joined by attribute marks, with `tail` bytes more after them (filled with SM).
static CPSTR join_ids(const TIdRef* ids, int count, int tail = 0) {
    int len = 0;
    for (int i = 0; i < count; i++) len += ids[i].len + (i ? 1 : 0);
    char* buf = (char*)MALLOC((size_t)len + (size_t)tail + 1);
    if (!buf) sql_raise(MSG_NO_MEMORY);
    char* p = buf;
    for (int i = 0; i < count; i++) {
        if (i) *p++ = AM;
        memcpy(p, ids[i].s, (size_t)ids[i].len);
        p += ids[i].len;
    }
    for (int i = 0; i < tail; i++) *p++ = SM;
    CPSTR out = _CP_mkstrl(buf, len + tail);
    free(buf);
    return out;
}

// A list in its sorted form, each id once (a new string).
static CPSTR normalized(const char* s, int len) {
    int n;
    TIdRef* ids = split_ids(s, len, &n);
    if (!ids) sql_raise(MSG_NO_MEMORY);
    CPSTR out = join_ids(ids, n);
    free(ids);
    return out;
}

static int is_empty(CPSTR s) { return !s || s == INDEX_TOO_MANY || CPLEN(s) == 0; }
static void drop(CPSTR* s) {
    if (*s && *s != INDEX_TOO_MANY) _CP_str_free(*s);
    *s = nullptr;
}
static int same(CPSTR a, CPSTR b) { return CPLEN(a) == CPLEN(b) && memcmp(CPTEXT(a), CPTEXT(b), (size_t)CPLEN(a)) == 0; }

void Q4SqlMergeList(CPSTR* list1, CPSTR* list2, int type) {
    if (is_empty(*list1)) {
        drop(list1);
        *list1 = *list2;
        *list2 = nullptr;
        return;
    }
    if (is_empty(*list2)) {
        drop(list2);
        return;
    }
    int n1, n2;
    TIdRef* a = split_ids(CPTEXT(*list1), CPLEN(*list1), &n1);
    TIdRef* b = split_ids(CPTEXT(*list2), CPLEN(*list2), &n2);
    TIdRef* out = (TIdRef*)MALLOC(sizeof(TIdRef) * (size_t)(n1 + n2 + 1));
    if (!a || !b || !out) {
        free(a);
        free(b);
        free(out);
        sql_raise(MSG_NO_MEMORY);
        return;
    }
    int i = 0, j = 0, k = 0;
    while (i < n1 || j < n2) {
        int c = i == n1 ? 1 : j == n2 ? -1 : id_compare(&a[i], &b[j]);
        if (c == 0) {
            out[k++] = a[i++];
            j++;
        } else if (c < 0) {
            if (type == INDEX_MERGE_UNION) out[k++] = a[i];
            i++;
        } else {
            if (type == INDEX_MERGE_UNION) out[k++] = b[j];
            j++;
        }
    }
    CPSTR merged = join_ids(out, k);
    free(a);
    free(b);
    free(out);
    drop(list1);
    drop(list2);
    *list1 = merged;
}

// ---- index lookups ----

// An index's answer that it cannot be used now (it is being built or changed, or was left broken),
// or that the root names no index (the index was dropped since the root was opened, and maybe made
// anew under another root): RunState.IndexUnusable is set and the node then reads the whole file,
// whatever the other lookups gave.
enum { KEY_UNUSABLE = -21, KEY_NO_INDEX = -19 };

// Asks the index for the first key at or after *key: 1 with *key the key found and *ids its ids.
static int index_step(int root, CPSTR* key, CPSTR* ids) {
    CPSTR op = _CP_mkstr("X");
    int pos = 0;
    int r = _CP_key(op, root, key, ids, &pos);
    _CP_str_free(op);
    if (r < 0 && (_CP_errno == KEY_UNUSABLE || _CP_errno == KEY_NO_INDEX)) RunState.IndexUnusable = 1;
    if (r < 0 && _CP_errno == KEY_NO_INDEX) TF_RootGone(root);
    return r >= 0;
}

CPSTR Q4SqlGetIndexMatch(int root, CPSTR key) {
    CPSTR k = _CP_str_copy(key);
    CPSTR ids = _CP_mkstr("");
    CPSTR answer = nullptr;
    if (index_step(root, &k, &ids) && same(k, key) && CPLEN(ids) > 0) answer = normalized(CPTEXT(ids), CPLEN(ids));
    _CP_str_free(k);
    _CP_str_free(ids);
    return answer;
}

static int key_compare(CPSTR a, CPSTR b) {
    int n = CPLEN(a) < CPLEN(b) ? CPLEN(a) : CPLEN(b);
    int c = memcmp(CPTEXT(a), CPTEXT(b), (size_t)n);
    return c ? c : CPLEN(a) - CPLEN(b);
}

// The key just after k: k followed by a zero byte.
static CPSTR next_key(CPSTR k) {
    char* buf = (char*)MALLOC((size_t)CPLEN(k) + 1);
    if (!buf) sql_raise(MSG_NO_MEMORY);
    memcpy(buf, CPTEXT(k), (size_t)CPLEN(k));
    buf[CPLEN(k)] = 0;
    CPSTR n = _CP_mkstrl(buf, CPLEN(k) + 1);
    free(buf);
    _CP_str_free(k);
    return n;
}

// The ids of the keys between start and end: null when none, *over when there were too many.
static CPSTR range_ids(int root, CPSTR start, CPSTR end, int start_cmp, int end_cmp, int* over_out) {
    char* buf = (char*)MALLOC(INDEX_MAX_BUF);
    if (!buf) sql_raise(MSG_NO_MEMORY);
    int used = 0, over = 0;
    CPSTR k = _CP_str_copy(start);
    for (int step = 0;; step++) {
        if (step >= INDEX_MAX_STEPS) {
            over = 1;
            break;
        }
        CPSTR ids = _CP_mkstr("");
        int found = index_step(root, &k, &ids);
        if (found && step == 0 && start_cmp == CT_GREATER && same(k, start)) {
            _CP_str_free(ids);
            k = next_key(k);
            continue;
        }
        int c = found ? key_compare(end, k) : -1;
        int inside = found && (c > 0 || (c == 0 && end_cmp == CT_LESS_EQU));
        if (inside && CPLEN(ids) > 0) {
            if (used + CPLEN(ids) + 2 > INDEX_MAX_BUF) over = 1;
            else {
                if (used) buf[used++] = AM;
                memcpy(buf + used, CPTEXT(ids), (size_t)CPLEN(ids));
                used += CPLEN(ids);
            }
        }
        _CP_str_free(ids);
        if (!inside || over) break;
        k = next_key(k);
    }
    _CP_str_free(k);
    *over_out = over;
    CPSTR answer = over || used == 0 ? nullptr : normalized(buf, used);
    free(buf);
    return answer;
}

CPSTR Q4SqlGetIndexRange(int root, CPSTR start, CPSTR end, int start_cmp, int end_cmp) {
    int over = 0;
    CPSTR answer = range_ids(root, start, end, start_cmp, end_cmp, &over);
    return answer ? answer : _CP_mkstr("");
}

// ---- keys under the casing of comparisons ----

// Texts compare through the process's casing table (vcistrcmp); the index orders keys by their
// bytes. When the table folds bytes together (texts compare without regard to case), the keys equal
// to a value are the variants of it whose bytes fold as its bytes do. They are found by skipping
// through the index: from the smallest variant, each key found that is no variant sends the search
// on to the smallest variant after it.
//
// The classes of bytes that fold together are worked out once for the casing table in force and
// kept with a copy of it: a level may change its table's contents, so the copy is compared whole at
// each use and the classes are worked out again when it differs.
typedef struct {
    int made;
    int has_table;               // a casing table was given (else toupper folds)
    unsigned char table[256];    // the table the classes were worked out for
    int folds;                   // some byte folds to another
    unsigned char image[256];    // what each byte folds to
    unsigned char order[256];    // bytes 1-255 in rising order of image, then of byte
    int start[256], count[256];  // where each image's bytes lie in order, and how many
    unsigned char self[256];     // self[c] == c: the class of a byte no other byte folds as
} TFoldClasses;

static TFoldClasses FoldClasses;

static int fold_of(const unsigned char* t, int b) { return t ? t[b] : toupper(b); }

static void fold_classes_make(TFoldClasses* f, const unsigned char* t) {
    f->has_table = t != nullptr;
    if (t) memcpy(f->table, t, sizeof f->table);
    f->folds = 0;
    memset(f->count, 0, sizeof f->count);
    for (int b = 0; b < 256; b++) {
        f->image[b] = (unsigned char)fold_of(t, b);
        f->self[b] = (unsigned char)b;
        if (f->image[b] != b) f->folds = 1;
        if (b > 0) f->count[f->image[b]]++;
    }
    int at = 0;
    for (int i = 0; i < 256; i++) {
        f->start[i] = at;
        at += f->count[i];
    }
    int filled[256] = {};
    for (int b = 1; b < 256; b++) f->order[f->start[f->image[b]] + filled[f->image[b]]++] = (unsigned char)b;
    f->made = 1;
}

// The classes for the casing table now in force.
static const TFoldClasses* fold_classes(void) {
    const unsigned char* t = _CP_GetCasing();
    TFoldClasses* f = &FoldClasses;
    const int same = f->made && f->has_table == (t != nullptr) && (!t || memcmp(f->table, t, sizeof f->table) == 0);
    if (!same) fold_classes_make(f, t);
    return f;
}

static int casing_folds(void) { return fold_classes()->folds; }

// The bytes that fold as each byte of a key does, in rising order: a class of the casing table's
// (never written through).
typedef struct {
    const unsigned char** members;
    int* counts;
    int len;
    int only_itself;  // every byte's class is the byte alone: the key is its one variant
} TVariants;

static int variants_make(TVariants* v, const char* key, int len) {
    const TFoldClasses* f = fold_classes();
    v->len = len;
    v->only_itself = 1;
    v->members = (const unsigned char**)MALLOC((size_t)len * sizeof *v->members + 1);
    v->counts = (int*)CALLOC((size_t)len + 1, sizeof(int));
    if (!v->members || !v->counts) return 0;
    for (int i = 0; i < len; i++) {
        const unsigned char c = (unsigned char)key[i];
        const int image = f->image[c];
        v->members[i] = f->order + f->start[image];
        v->counts[i] = f->count[image];
        if (!v->counts[i]) {
            v->members[i] = &f->self[c];
            v->counts[i] = 1;
        }
        if (v->counts[i] != 1 || v->members[i][0] != c) v->only_itself = 0;
    }
    return 1;
}

static void variants_free(TVariants* v) {
    free((void*)v->members);
    free(v->counts);
}

static int member_index(const TVariants* v, int i, unsigned char c) {
    for (int m = 0; m < v->counts[i]; m++)
        if (v->members[i][m] == c) return m;
    return -1;
}

// The smallest member at position i above c: -1 when none.
static int member_above(const TVariants* v, int i, unsigned char c) {
    for (int m = 0; m < v->counts[i]; m++)
        if (v->members[i][m] > c) return m;
    return -1;
}

// The smallest variant after the key k (k's bytes up to `keep`, then the member m at `keep`, then
// the smallest members): written into out (v->len bytes).
static void variant_from(const TVariants* v, const unsigned char* k, int keep, int m, unsigned char* out) {
    memcpy(out, k, (size_t)keep);
    out[keep] = v->members[keep][m];
    for (int i = keep + 1; i < v->len; i++) out[i] = v->members[i][0];
}

// The smallest variant above k into out: 1, or 0 when there is none. *is_variant tells whether k
// is one itself.
static int next_variant(const TVariants* v, const unsigned char* k, int klen, unsigned char* out, int* is_variant) {
    *is_variant = 0;
    int i = 0;
    for (; i < v->len; i++) {
        if (i >= klen) {
            // k is shorter than the variants and agrees so far: the smallest with k's bytes is above it
            variant_from(v, k, i, 0, out);
            return 1;
        }
        if (member_index(v, i, k[i]) < 0) break;
    }
    if (i == v->len) {
        *is_variant = klen == v->len;
        i = v->len - 1;  // the next one differs at the last position or before
        for (; i >= 0; i--) {
            const int m = member_above(v, i, k[i]);
            if (m >= 0) return variant_from(v, k, i, m, out), 1;
        }
        return 0;
    }
    const int m = member_above(v, i, k[i]);
    if (m >= 0) return variant_from(v, k, i, m, out), 1;
    for (i--; i >= 0; i--) {
        const int up = member_above(v, i, k[i]);
        if (up >= 0) return variant_from(v, k, i, up, out), 1;
    }
    return 0;
}

// The ids of the keys equal to key as texts compare: null when none; INDEX_TOO_MANY when the search
// takes more steps or ids than a lookup reads.
static CPSTR match_ids(int root, CPSTR key, int folds) {
    if (!folds || CPLEN(key) == 0) return Q4SqlGetIndexMatch(root, key);
    TVariants v = {};
    unsigned char* next = (unsigned char*)MALLOC((size_t)CPLEN(key) + 1);
    if (!next || !variants_make(&v, CPTEXT(key), CPLEN(key))) {
        free(next);
        variants_free(&v);
        sql_raise(MSG_NO_MEMORY);
    }
    if (v.only_itself) {  // no byte of it folds with another: the search would find the key alone
        free(next);
        variants_free(&v);
        return Q4SqlGetIndexMatch(root, key);
    }
    CPSTR result = nullptr;
    int over = 0, is_variant = 0;
    variant_from(&v, (const unsigned char*)"", 0, 0, next);
    CPSTR k = _CP_mkstrl((const char*)next, v.len);
    for (int step = 0;; step++) {
        if (step >= INDEX_MAX_STEPS) {
            over = 1;
            break;
        }
        CPSTR ids = _CP_mkstr("");
        if (!index_step(root, &k, &ids)) {
            _CP_str_free(ids);
            break;
        }
        const int more = next_variant(&v, (const unsigned char*)CPTEXT(k), CPLEN(k), next, &is_variant);
        if (is_variant && CPLEN(ids) > 0) {
            CPSTR a = normalized(CPTEXT(ids), CPLEN(ids));
            Q4SqlMergeList(&result, &a, INDEX_MERGE_UNION);
        }
        _CP_str_free(ids);
        if (!more) break;
        _CP_str_free(k);
        k = _CP_mkstrl((const char*)next, v.len);
    }
    _CP_str_free(k);
    free(next);
    variants_free(&v);
    if (over) {
        drop(&result);
        return INDEX_TOO_MANY;
    }
    return result;
}

// The united ids of several keys (separated by attribute marks): an id list, null or too many.
static CPSTR keys_answer(int root, char** keys, int n) {
    if (n > INDEX_MAX_KEYS) return INDEX_TOO_MANY;
    const int folds = casing_folds();
    CPSTR result = nullptr;
    for (int i = 0; i < n; i++) {
        if (!keys[i]) continue;
        CPSTR key = _CP_mkstr(keys[i]);
        CPSTR ids = match_ids(root, key, folds);
        _CP_str_free(key);
        if (ids == INDEX_TOO_MANY) {
            drop(&result);
            return INDEX_TOO_MANY;
        }
        if (ids) Q4SqlMergeList(&result, &ids, INDEX_MERGE_UNION);
    }
    return result;
}

// The keys of a list answer (ids of an outer table's index used as keys of this one).
static CPSTR list_keys_answer(int root, CPSTR list) {
    if (is_empty(list)) return _CP_mkstr("");
    int n;
    TIdRef* ids = split_ids(CPTEXT(list), CPLEN(list), &n);
    if (!ids) sql_raise(MSG_NO_MEMORY);
    if (n > INDEX_MAX_KEYS) {
        free(ids);
        return INDEX_TOO_MANY;
    }
    const int folds = casing_folds();
    CPSTR result = nullptr;
    for (int i = 0; i < n; i++) {
        CPSTR key = _CP_mkstrl(ids[i].s, ids[i].len);
        CPSTR a = match_ids(root, key, folds);
        _CP_str_free(key);
        if (a == INDEX_TOO_MANY) {
            drop(&result);
            free(ids);
            return INDEX_TOO_MANY;
        }
        if (a) Q4SqlMergeList(&result, &a, INDEX_MERGE_UNION);
    }
    free(ids);
    return result;
}

static void free_keys(char** keys, int n) {
    for (int i = 0; i < n; i++) free(keys[i]);
    free(keys);
}

// The bound of a range that holds the other in: the larger start, the smaller end (by the index's
// byte order), the strict comparison on a tie.
static void tighter(const char** bound, int* cmp, const char* value, int ct, int is_start) {
    const int c = *bound ? strcmp(value, *bound) : (is_start ? 1 : -1);
    const int strict = ct == CT_GREATER || ct == CT_LESS;
    if ((is_start ? c > 0 : c < 0) || (c == 0 && strict)) *bound = value, *cmp = ct;
}

// The answer of one group of an entry's values [from, to), which hold together: the ids of the keys
// between its bounds, intersected with those of the keys its equalities name. Null when no item can
// satisfy it (a comparison with null, no key in the range or none of the keys), INDEX_TOO_MANY when
// the index cannot tell (too many keys, or a range where texts compare under a casing that folds).
static CPSTR group_answer(const TIndexData* d, char** values, int from, int to) {
    const char *start = nullptr, *end = nullptr;
    int start_cmp = CT_GREATER_EQU, end_cmp = CT_LESS_EQU, nkeys = 0;
    char** keys = (char**)CALLOC((size_t)(to - from) + 1, sizeof(char*));
    if (!keys) sql_raise(MSG_NO_MEMORY);
    for (int i = from; i < to; i++) {
        const int ct = d->CompType[i];
        if (!values[i]) {  // a comparison with null holds for no item
            free_keys(keys, nkeys);
            return nullptr;
        }
        if (ct == CT_LESS || ct == CT_LESS_EQU) tighter(&end, &end_cmp, values[i], ct, 0);
        else if (ct == CT_GREATER || ct == CT_GREATER_EQU) tighter(&start, &start_cmp, values[i], ct, 1);
        else keys[nkeys++] = STRDUP(values[i]);
    }
    CPSTR answer = nullptr;
    if ((start || end) && casing_folds()) {
        // the index's byte order is not the order texts compare in: the whole file is read
        answer = INDEX_TOO_MANY;
    } else if (start || end) {
        const char seg[2] = {SM, 0};
        CPSTR s = _CP_mkstr(start ? start : ""), e = _CP_mkstr(end ? end : seg);
        int over = 0;
        answer = range_ids((int)d->lRoot, s, e, start_cmp, end_cmp, &over);
        _CP_str_free(s);
        _CP_str_free(e);
        if (over) answer = INDEX_TOO_MANY;
    }
    if (nkeys && answer != INDEX_TOO_MANY && (answer || !(start || end))) {
        CPSTR k = keys_answer((int)d->lRoot, keys, nkeys);
        if (k == INDEX_TOO_MANY || !k || !answer) {
            drop(&answer);
            answer = k;
        } else {
            Q4SqlMergeList(&answer, &k, INDEX_MERGE_INTERSECT);
            if (is_empty(answer)) drop(&answer);  // the range holds none of the keys
        }
    }
    free_keys(keys, nkeys);
    return answer;
}

// The union of an entry's OR branches from value `first` on (each begins with a value marked
// LT_OR): null when no branch can hold an item, INDEX_TOO_MANY when a branch cannot be told.
static CPSTR branches_answer(const TIndexData* d, char** values, int first, int n) {
    CPSTR any = nullptr;
    for (int g = first; g < n;) {
        int e = g + 1;
        while (e < n && GN(d->pExpr[e])->Logic == LT_AND) e++;
        CPSTR b = group_answer(d, values, g, e);
        if (b == INDEX_TOO_MANY) {
            drop(&any);
            return INDEX_TOO_MANY;
        }
        if (b) Q4SqlMergeList(&any, &b, INDEX_MERGE_UNION);
        g = e;
    }
    return any;
}

// One entry's answer. Values a member of the column's list gives are keys; constants (lEquId -2)
// come as GetVar orders them: those that hold together (marked LT_AND) first, then the branches of
// one OR, whose union the first ones restrict.
static CPSTR entry_answer(TIndexData* d) {
    int n = 0;
    while (d->pExpr[n]) n++;
    char** values = (char**)CALLOC((size_t)n + 1, sizeof(char*));
    if (!values) sql_raise(MSG_NO_MEMORY);
    for (int i = 0; i < n; i++) {
        TSingleValue* v = RunValue(d->pExpr[i]);
        TType t = NodeType(d->pExpr[i]);
        values[i] = ValueIsNull(t, v) ? nullptr : ConvertToString[TSlot(t)](*v);
    }
    int first = n;
    if (d->lEquId == -2) {
        first = 0;
        while (first < n && GN(d->pExpr[first])->Logic == LT_AND) first++;
    }
    CPSTR answer = first > 0 ? group_answer(d, values, 0, first) : _CP_mkstr("");
    if (answer && answer != INDEX_TOO_MANY && first < n) {
        CPSTR any = branches_answer(d, values, first, n);
        if (any == INDEX_TOO_MANY) {
            // the branches restrict nothing the index can tell: what holds together still does
            if (first == 0) {
                drop(&answer);
                answer = INDEX_TOO_MANY;
            }
        } else if (!any) {
            drop(&answer);
        } else {
            const int had = !is_empty(answer);
            Q4SqlMergeList(&answer, &any, INDEX_MERGE_INTERSECT);
            if (had && is_empty(answer)) drop(&answer);
        }
    }
    free_keys(values, n);
    return answer;
}

static void skip_group(TIndexData** entry, int64_t nest) {
    while ((*entry)->lNest != 0 && (*entry)->lNest >= nest) (*entry)++;
}

CPSTR Q4SqlGetIndexes(TIndexData** entry, int64_t nest) {
    CPSTR result = nullptr;
    while ((*entry)->lNest != 0 && (*entry)->lNest >= nest) {
        TIndexData* d = *entry;
        CPSTR answer;
        if (!d->pExpr) {
            (*entry)++;
            CPSTR keys = Q4SqlGetIndexes(entry, nest + 1);
            if (keys == INDEX_TOO_MANY) answer = INDEX_TOO_MANY;
            else answer = keys ? list_keys_answer((int)d->lRoot, keys) : nullptr;
            drop(&keys);
        } else {
            answer = entry_answer(d);
            (*entry)++;
        }
        if (answer == INDEX_TOO_MANY) {
            drop(&result);
            skip_group(entry, nest);
            return INDEX_TOO_MANY;
        }
        // the entries of one depth hold together: one without items leaves none
        const int had = !is_empty(result), none = !answer;
        if (answer) Q4SqlMergeList(&result, &answer, INDEX_MERGE_INTERSECT);
        if (none || (had && is_empty(result))) {
            drop(&result);
            skip_group(entry, nest);
            return nullptr;
        }
    }
    return result ? result : _CP_mkstr("");
}

// ---- the read loop ----

enum { INDEX_LIST_COUNTED = 1000, INDEX_DEFAULT_COUNT = 1000 };

static int count_ids(CPSTR list) {
    int n = CPLEN(list) ? 1 : 0;
    for (int i = 0; i < CPLEN(list); i++) n += CPTEXT(list)[i] == AM;
    return n;
}

// No id list: the node reads the whole file. (A freed list must be null, not the shared empty
// string, which would pass for a list without ids.)
static void drop_list(__INDEX_ITEMS_node* n) {
    _CP_str_full_free(&n->tesk_ids);
    n->tesk_ids = nullptr;
    n->item_id = nullptr;
}

// Takes the root of every entry that holds none yet; 1 when every entry then holds its root.
static int take_roots(__INDEX_ITEMS_node* n) {
    int open = 1;
    for (int i = 0; i < MAX_INDEX_RANGES && n->info[i].lNest != 0; i++) {
        TIndexData* d = &n->info[i];
        if (d->lRoot < 0 && d->pFile && d->pVar) {
            CPSTR c = d->pVar->CorrelationText;
            char* corr = c && CPLEN(c) > 0 ? BlockToString(CPTEXT(c), (size_t)CPLEN(c)) : nullptr;
            d->lRoot = TF_Root(d->pFile, corr, d->pVar->counter, d->pVar->RetrieveType);
            free(corr);
        }
        open &= d->lRoot >= 0;
    }
    return open;
}

// The roots go back to the file layer once the look-ups are made: the next statement on the same
// index takes them there instead of opening the file again. (A look-up left by an error keeps
// them in the entries, for the next run or the node's release.)
static void hand_back_roots(__INDEX_ITEMS_node* n) {
    for (int i = 0; i < MAX_INDEX_RANGES && n->info[i].lNest != 0; i++) {
        if (n->info[i].lRoot < 0) continue;
        TF_RootDone((int)n->info[i].lRoot);
        n->info[i].lRoot = -1;
    }
}

// The entries' combined answer: null, INDEX_TOO_MANY, or an id list ("" when the indexes cannot
// answer now). A subquery among the entries' values runs look-ups of its own: the flag of an
// unusable index is this walk's alone.
static CPSTR lookup_ids(__INDEX_ITEMS_node* n) {
    const int outer = RunState.IndexUnusable;
    RunState.IndexUnusable = 0;
    TIndexData* e = n->info;
    CPSTR ids = Q4SqlGetIndexes(&e, 1);
    if (RunState.IndexUnusable) {
        drop(&ids);
        ids = _CP_mkstr("");
    }
    RunState.IndexUnusable = outer;
    return ids;
}

// The node's id list (with a segment mark after it), or none for a full read: 0 when no item
// satisfies the conditions.
static int start_list(__INDEX_ITEMS_node* n, TTeskFile* f) {
    drop_list(n);
    CPSTR ids = _CP_mkstr("");
    if (!_CP_trans_update()) {
        const int open = take_roots(n);
        if (open) {
            _CP_str_free(ids);
            ids = lookup_ids(n);
        }
        hand_back_roots(n);
        if (!ids) return 0;
    }
    // a list that covers much of the file is read faster as the whole file
    int large = ids != INDEX_TOO_MANY && CPLEN(ids) > INDEX_LIST_COUNTED && f->count != INDEX_DEFAULT_COUNT &&
                f->count / 10 < count_ids(ids);
    if (ids == INDEX_TOO_MANY || CPLEN(ids) == 0 || large) {
        drop(&ids);
        return 1;
    }
    char* buf = (char*)MALLOC((size_t)CPLEN(ids) + 1);
    if (!buf) sql_raise(MSG_NO_MEMORY);
    memcpy(buf, CPTEXT(ids), (size_t)CPLEN(ids));
    buf[CPLEN(ids)] = SM;
    n->tesk_ids = _CP_mkstrl(buf, CPLEN(ids) + 1);
    free(buf);
    drop(&ids);
    n->item_id = (unsigned char*)CPTEXT(n->tesk_ids);
    return 1;
}

static void* read_listed(__INDEX_ITEMS_node* n, TTeskFile* f) {
    for (;;) {
        int found = n->state == 2;
        if (n->state == 1) {
            if (*n->item_id == (unsigned char)SM) break;
            unsigned char* end = n->item_id;
            while (*end != (unsigned char)AM && *end != (unsigned char)SM) end++;
            n->end_id = end;
            n->save_char = *end;
            *end = 0;
            found = TF_ReadIdAndBody(f, (const char*)n->item_id, FillFromFile);
            *end = n->save_char;
            if (errorc) sql_raise(errorc);
            f->nestidx[0] = f->nestidx[1] = f->nestidx[2] = 1;
        }
        if (found && RunSubLevel(GN(n), f) != 1) return n;
        n->state = 1;
        n->item_id = n->save_char == (unsigned char)AM ? n->end_id + 1 : n->end_id;
    }
    drop_list(n);
    n->state = 0;
    return n;
}

static void* Run__INDEX_ITEMS_node(TNodePtr p) {
    __INDEX_ITEMS_node* n = (__INDEX_ITEMS_node*)p;
    TTeskFile* f = n->info[0].pFile;
    if (n->state == 0) {
        if (!start_list(n, f)) return n;
        if (!n->tesk_ids && TF_Select(f) < 0) sql_raise(errorc ? errorc : MSG_NO_LIST);
        n->state = 1;
    }
    if (n->tesk_ids) return read_listed(n, f);
    if (SelectListLoop(GN(n), f)) n->state = 0;
    return n;
}

const TRunEntry ExecIndexEntries[] = {
    {&__INDEX_ITEMS, Run__INDEX_ITEMS_node},
    {nullptr, nullptr},
};
