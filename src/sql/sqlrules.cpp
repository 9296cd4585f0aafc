// The declared rules of a table (sqlrules.h). On a table's first check its rules are gathered into
// one record kept with the table: the attribute numbers of its NOT NULL columns and of each UNIQUE
// set, and for each foreign key on either side the attribute numbers of both tables and the other
// table's file, opened once (and counted in the open-file table) until the table is released. The
// keys of other tables that refer to this one are found by a walk of the catalog.
//
// Everything the record holds is reachable from the table, so a message that leaves through the
// recovery point while a check runs loses nothing; the checks themselves allocate only run-time
// strings, freed before the next call that may leave.
#include "sql/sqlrules.h"

#include <cstdlib>
#include <cstring>

#include "sql/sqldesc.h"
#include "sql/sqlfile.h"
#include "sql/sqlinfo.h"
#include "sql/sqlsup.h"

namespace {

const char kVM = '\xFD', kSVM = '\xFC';

// A set of columns of this table and, for a foreign key, the matching columns of the other table.
typedef struct tagRuleLink {
    char* label;     // the message's argument: the constraint's name or the first column
    int n;
    int* mine;       // attribute numbers here (0 the item id)
    int* theirs;     // attribute numbers in the other table
    int handle;      // the other table's data, -1 when not opened
    char* file;      // its file and account, for closing it
    char* account;
} TRuleLink;

}  // namespace

typedef struct tagTableRules {
    int not_nulls;
    TRuleLink* not_null;  // one column each
    int uniques;
    TRuleLink* unique;
    int parents;
    TRuleLink* parent;    // this table's foreign keys
    int children;
    TRuleLink* child;     // other tables' foreign keys that refer to this one
} TTableRules;

namespace {

TRuleLink* grow(TRuleLink** links, int* n) {
    *links = (TRuleLink*)REALLOC(*links, sizeof(TRuleLink) * (size_t)(*n + 1));
    TRuleLink* l = &(*links)[(*n)++];
    memset(l, 0, sizeof *l);
    l->handle = -1;
    return l;
}

void free_links(TRuleLink* links, int n) {
    for (int i = 0; i < n; i++) {
        TRuleLink* l = &links[i];
        if (l->handle >= 0 && l->file) TF_Close(l->file, l->account);
        free(l->label);
        free(l->mine);
        free(l->theirs);
        free(l->file);
        free(l->account);
    }
    free(links);
}

// The attribute of a column of this table (0 the item id), or -1.
int column_attr(TTeskFile* f, const char* name) {
    TAttributeItem* a = nullptr;
    int saved = errorc;
    if (FillAttributeFromItem(&a, name, f) || !a) {
        errorc = saved;
        return -1;
    }
    return a->counter;
}

// The attributes of a set of this table's columns into l->mine: 0, or -1 when one is unknown.
int mine_of(TTeskFile* f, const TColumnsSet* set, TRuleLink* l) {
    l->n = set->number;
    l->mine = (int*)CALLOC((size_t)(set->number + 1), sizeof(int));
    for (int k = 0; k < set->number; k++)
        if ((l->mine[k] = column_attr(f, set->ColumnsNames[k])) < 0) return -1;
    l->label = STRDUP(set->ConstraintName ? set->ConstraintName : set->ColumnsNames[0]);
    return 0;
}

char* part(CPSTR item, int attr, int value, int subvalue) {
    CPSTR v = _CP_str_null;
    _CP_extract(&v, item, attr, value, subvalue);
    char* r = BlockToString(CPTEXT(v), (size_t)CPLEN(v));
    _CP_str_full_free(&v);
    return r;
}

// The attribute, in the catalog entry of another table, of its column name (value-marked lists of
// names in 6 and attribute numbers in 8), or -1.
int entry_attr(CPSTR entry, const char* name) {
    CPSTR names = _CP_str_null;
    _CP_extract(&names, entry, CAT_COLUMNS, 0, 0);
    int at = -1;
    const char* t = CPTEXT(names);
    for (int i = 0, start = 0, pos = 1; i <= CPLEN(names) && at < 0; i++) {
        if (i < CPLEN(names) && t[i] != kVM) continue;
        char* here = BlockToString(t + start, (size_t)(i - start));
        const bool match = here && cistrcmp(here, name) == 0;
        free(here);
        if (match) {
            char* n = part(entry, CAT_ORDINALS, pos, 0);
            at = n && *n ? atoi(n) : -1;
            free(n);
        }
        start = i + 1;
        pos++;
    }
    _CP_str_full_free(&names);
    return at;
}

// Opens the data of the table a catalog entry describes for a link.
int open_other(TRuleLink* l, CPSTR entry) {
    char* sqlname = part(entry, CAT_SQLNAME, 0, 0);
    l->file = part(entry, CAT_FILE, 0, 0);
    l->account = part(entry, CAT_ACCOUNT, 0, 0);
    char* path = part(entry, CAT_BASE_PATH, 0, 0);
    CPSTR opened = _CP_str_null;
    TFileId* fid = TF_Open(&l->file, l->account, sqlname, &path, &opened);
    free(sqlname);
    free(path);
    _CP_str_full_free(&opened);
    if (fid) l->handle = fid->DataHandle;
    return fid ? 0 : -1;
}

// The theirs of a link: the names of a set of the other table.
int theirs_of(TRuleLink* l, CPSTR entry, const TColumnsSet* names) {
    l->theirs = (int*)CALLOC((size_t)(l->n + 1), sizeof(int));
    for (int k = 0; k < l->n; k++)
        if (k >= names->number || (l->theirs[k] = entry_attr(entry, names->ColumnsNames[k])) < 0) return -1;
    return 0;
}

CPSTR catalog_entry(const char* id) {
    CPSTR key = _CP_mkstr(id), entry = _CP_str_null;
    int r = CatalogTeskFile ? _CP_read(1, &entry, CatalogTeskFile->DataHandle, key, nullptr) : -1;
    _CP_str_full_free(&key);
    if (r < 0) _CP_str_full_free(&entry);
    return r < 0 ? nullptr : entry;
}

// This table's foreign keys: a key whose table is gone keeps no file, so every row it names is
// missing.
void gather_parents(TTeskFile* f, TTableRules* r) {
    const TCreateInfo* info = f->FileInfo;
    for (int i = 0; i < info->ReferencesNumber; i++) {
        const TReference* ref = info->References[i];
        TRuleLink* l = grow(&r->parent, &r->parents);
        if (mine_of(f, ref->ReferencingColumnsList, l)) continue;
        if (ref->ConstraintName) {
            free(l->label);
            l->label = STRDUP(ref->ConstraintName);
        }
        char* id = STRDUP(ref->BaseTableNameTo);
        id = (char*)REALLOC(id, strlen(id) + strlen(ref->BaseAccountTo) + 2);
        strcat(strcat(id, ";"), ref->BaseAccountTo);
        CPSTR entry = catalog_entry(id);
        free(id);
        if (entry && theirs_of(l, entry, ref->ReferencedColumnsList) == 0) open_other(l, entry);
        _CP_str_full_free(&entry);
    }
}

// The set text at value i of attribute attr of an entry, as a column set.
TColumnsSet* entry_set(CPSTR entry, int attr, int i) {
    CPSTR text = _CP_str_null;
    _CP_extract(&text, entry, attr, i, 0);
    TColumnsSet* s = (TColumnsSet*)CALLOC(1, sizeof(TColumnsSet));
    FillColumnsSet(&text, s);
    _CP_str_full_free(&text);
    return s;
}

// The foreign keys of one catalog entry that refer to the table whose id is mine.
void children_in(TTeskFile* f, CPSTR entry, const char* mine, TTableRules* r) {
    CPSTR types = _CP_str_null;
    _CP_extract(&types, entry, CAT_CONSTRAINT_TYPES, 0, 0);
    int n = 1;
    for (int i = 0; i < CPLEN(types); i++) n += CPTEXT(types)[i] == kVM;
    _CP_str_full_free(&types);
    for (int i = 1; i <= n; i++) {
        char* type = part(entry, CAT_CONSTRAINT_TYPES, i, 0);
        char* to = part(entry, CAT_REFERRED_TABLES, i, 0);
        int refers = type && atoi(type) == CONSTRAINT_FOREIGN && *type && to && cistrcmp(to, mine) == 0;
        free(type);
        free(to);
        if (!refers) continue;
        TColumnsSet* theirs = entry_set(entry, CAT_CONSTRAINT_SETS, i);
        TColumnsSet* here = entry_set(entry, CAT_REFERRED_SETS, i);
        TRuleLink* l = grow(&r->child, &r->children);
        int bad = mine_of(f, here, l) || theirs_of(l, entry, theirs);
        char* name = part(entry, CAT_CONSTRAINT_NAMES, i, 0);
        free(l->label);
        l->label = name && *name ? name : STRDUP(theirs->ColumnsNames ? theirs->ColumnsNames[0] : "");
        if (l->label != name) free(name);
        ColumnsSetDestructor(theirs);
        ColumnsSetDestructor(here);
        if (bad) l->n = 0;  // a key the catalog describes wrongly checks nothing
        else open_other(l, entry);
    }
}

// Every foreign key of the catalog that refers to this table.
void gather_children(TTeskFile* f, TTableRules* r) {
    if (!CatalogTeskFile || !f->SQLname || !f->account) return;
    char* mine = (char*)MALLOC(strlen(f->SQLname) + strlen(f->account) + 2);
    strcat(strcat(strcpy(mine, f->SQLname), ";"), f->account);
    int list = -1;
    CPSTR id = _CP_str_null, entry = _CP_str_null;
    int vpos = 0;
    if (_CP_select(CatalogTeskFile->DataHandle, &list, 0) >= 0) {
        while (_CP_readnext(&id, &list, &vpos, 0) >= 0)
            if (_CP_read(1, &entry, CatalogTeskFile->DataHandle, id, nullptr) >= 0) children_in(f, entry, mine, r);
        _CP_clearselect(list);
    }
    _CP_str_full_free(&id);
    _CP_str_full_free(&entry);
    free(mine);
}

void gather_not_nulls(TTeskFile* f, TTableRules* r) {
    const TCPInfo* c = f->CPInfo;
    for (int p = 1;; p++) {
        char* name = part(c->ColumnNames, p, 0, 0);
        char* retrieve = part(c->RetrieveTypes, p, 0, 0);
        int synonym = retrieve && atoi(retrieve) == RETRIEVE_SYNONYM;
        free(retrieve);
        if (!name || !*name) {
            free(name);
            return;
        }
        TAttributeItem* a = nullptr;
        int saved = errorc;
        if (!synonym && FillAttributeFromItem(&a, name, f) == 0 && a && !a->Nullable && a->counter > 0) {
            TRuleLink* l = grow(&r->not_null, &r->not_nulls);
            l->n = 1;
            l->mine = (int*)CALLOC(1, sizeof(int));
            l->mine[0] = a->counter;
            l->label = STRDUP(name);
        }
        errorc = saved;
        free(name);
    }
}

TTableRules* rules_of(TTeskFile* f) {
    if (f->Rules) return f->Rules;
    f->Rules = (TTableRules*)CALLOC(1, sizeof(TTableRules));
    TTableRules* r = f->Rules;
    gather_not_nulls(f, r);
    for (int u = 0; u < f->FileInfo->UniquesNumber; u++) {
        TRuleLink* l = grow(&r->unique, &r->uniques);
        if (mine_of(f, f->FileInfo->UniquesSets[u], l)) l->n = 0;
    }
    gather_parents(f, r);
    gather_children(f, r);
    return r;
}

// ---- the checks ----

// The value of attribute attr of an item (its id for attribute 0).
CPSTR value_of(CPSTR id, CPSTR body, int attr) {
    if (attr == 0) return _CP_str_copy(id);
    CPSTR v = _CP_str_null;
    _CP_extract(&v, body ? body : _CP_str_null, attr, 0, 0);
    return v;
}

bool same(CPSTR a, CPSTR b) {
    int la = a ? CPLEN(a) : 0, lb = b ? CPLEN(b) : 0;
    return la == lb && (la == 0 || memcmp(CPTEXT(a), CPTEXT(b), (size_t)la) == 0);
}

// The values of a link's columns of an item into vals (n of them): false when one is empty.
bool values(CPSTR id, CPSTR body, const int* attrs, int n, CPSTR* vals) {
    bool full = true;
    for (int k = 0; k < n; k++) {
        vals[k] = value_of(id, body, attrs[k]);
        full = full && CPLEN(vals[k]) > 0;
    }
    return full;
}

void free_values(CPSTR* vals, int n) {
    for (int k = 0; k < n; k++) _CP_str_full_free(&vals[k]);
    free(vals);
}

// True when the columns of a link hold the same values in both bodies of an item.
bool unchanged(CPSTR id, CPSTR before, CPSTR after, const int* attrs, int n) {
    for (int k = 0; k < n; k++) {
        CPSTR a = value_of(id, before, attrs[k]), b = value_of(id, after, attrs[k]);
        bool eq = same(a, b);
        _CP_str_full_free(&a);
        _CP_str_full_free(&b);
        if (!eq) return false;
    }
    return true;
}

// True when an item of the file other than skip holds vals in the attributes.
bool any_item(int handle, const int* attrs, int n, CPSTR* vals, CPSTR skip) {
    if (n == 1 && attrs[0] == 0) {
        CPSTR body = _CP_str_null;
        bool found = !same(vals[0], skip) && _CP_read(1, &body, handle, vals[0], nullptr) >= 0;
        _CP_str_full_free(&body);
        return found;
    }
    int list = -1;
    if (_CP_select(handle, &list, 0) < 0) return false;
    bool hit = false;
    CPSTR id = _CP_str_null, body = _CP_str_null;
    int vpos = 0;
    while (!hit && _CP_readnext(&id, &list, &vpos, 0) >= 0) {
        if ((skip && same(id, skip)) || _CP_read(1, &body, handle, id, nullptr) < 0) continue;
        hit = true;
        for (int k = 0; hit && k < n; k++) {
            CPSTR v = value_of(id, body, attrs[k]);
            hit = same(v, vals[k]);
            _CP_str_full_free(&v);
        }
    }
    _CP_clearselect(list);
    _CP_str_full_free(&id);
    _CP_str_full_free(&body);
    return hit;
}

int refuse_label(int message, const char* label) {
    free(argerr);
    argerr = STRDUP(label ? label : "");
    return errorc = message;
}

int refuse(int message, const TRuleLink* l) { return refuse_label(message, l->label); }

// A foreign key check put off to the statement's end: the values vals (n) in the attributes
// `named` of the file `naming` (the child) must name a row, in the attributes `parent` of the file
// `holding`. A check of a new child's key (holding: the parent) fails when no parent row holds them;
// a check of a parent's old key (naming: the children) fails when a child still names them and no
// parent row holds them now.
typedef struct tagPutOff {
    int old_key;
    int naming, holding;
    int* named;
    int* parent;
    int n;
    CPSTR* vals;
    char* label;
} TPutOff;

int Deferring;
TPutOff* PutOff;  // the checks put off by the running statement (reachable: nothing is lost)
int PutOffs;

int* copy_attrs(const int* a, int n) {
    int* c = (int*)MALLOC(sizeof(int) * (size_t)(n > 0 ? n : 1));
    if (c && n > 0) memcpy(c, a, sizeof(int) * (size_t)n);
    return c;
}

// Keeps a failed foreign key check for the statement's end; false (so the check fails at once) when
// checks are not put off or there is no memory.
bool put_off(int old_key, int naming, const int* named, int holding, const int* parent, int n, CPSTR* vals,
             const char* label) {
    if (!Deferring) return false;
    TPutOff* grown = (TPutOff*)REALLOC(PutOff, sizeof(TPutOff) * (size_t)(PutOffs + 1));
    if (!grown) return false;
    PutOff = grown;
    TPutOff* p = &PutOff[PutOffs];
    *p = TPutOff{old_key, naming, holding, copy_attrs(named, n), copy_attrs(parent, n), n,
                 (CPSTR*)CALLOC((size_t)n + 1, sizeof(CPSTR)), STRDUP(label ? label : "")};
    if (!p->named || !p->parent || !p->vals || !p->label) {
        free(p->named), free(p->parent), free(p->vals), free(p->label);
        return false;
    }
    for (int k = 0; k < n; k++) p->vals[k] = _CP_str_copy(vals[k]);
    PutOffs++;
    return true;
}

void forget_put_off(void) {
    for (int i = 0; i < PutOffs; i++) {
        TPutOff* p = &PutOff[i];
        free(p->named);
        free(p->parent);
        for (int k = 0; k < p->n; k++) _CP_str_full_free(&p->vals[k]);
        free(p->vals);
        free(p->label);
    }
    free(PutOff);
    PutOff = nullptr;
    PutOffs = 0;
}

// The rules the new item itself must keep.
int check_new(TTeskFile* f, TTableRules* r, CPSTR before) {
    for (int i = 0; i < r->not_nulls; i++) {
        CPSTR v = value_of(f->ItemId, f->NewBody, r->not_null[i].mine[0]);
        bool empty = CPLEN(v) == 0;
        _CP_str_full_free(&v);
        if (empty) return refuse(MSG_RULE_NOT_NULL, &r->not_null[i]);
    }
    for (int i = 0; i < r->uniques; i++) {
        const TRuleLink* l = &r->unique[i];
        if (!l->n || (before && unchanged(f->ItemId, before, f->NewBody, l->mine, l->n))) continue;
        CPSTR* vals = (CPSTR*)CALLOC((size_t)l->n, sizeof(CPSTR));
        bool bad = values(f->ItemId, f->NewBody, l->mine, l->n, vals) &&
                   any_item(f->DataHandle, l->mine, l->n, vals, f->ItemId);
        free_values(vals, l->n);
        if (bad) return refuse(MSG_RULE_UNIQUE, l);
    }
    for (int i = 0; i < r->parents; i++) {
        const TRuleLink* l = &r->parent[i];
        if (before && unchanged(f->ItemId, before, f->NewBody, l->mine, l->n)) continue;
        CPSTR* vals = (CPSTR*)CALLOC((size_t)l->n, sizeof(CPSTR));
        bool bad = values(f->ItemId, f->NewBody, l->mine, l->n, vals) &&
                   (l->handle < 0 || !l->theirs || !any_item(l->handle, l->theirs, l->n, vals, nullptr));
        // the parent may come later in the statement (a row that names a row inserted after it)
        if (bad && l->handle >= 0 && l->theirs)
            bad = !put_off(0, f->DataHandle, l->mine, l->handle, l->theirs, l->n, vals, l->label);
        free_values(vals, l->n);
        if (bad) return refuse(MSG_RULE_NO_PARENT, l);
    }
    return 0;
}

// The rows of other tables that name the item as it was: none may be left naming nothing.
int check_old(TTeskFile* f, TTableRules* r, CPSTR before) {
    for (int i = 0; i < r->children; i++) {
        const TRuleLink* l = &r->child[i];
        if (!l->n || l->handle < 0) continue;
        if (f->NewBody && unchanged(f->ItemId, before, f->NewBody, l->mine, l->n)) continue;
        CPSTR* vals = (CPSTR*)CALLOC((size_t)l->n, sizeof(CPSTR));
        // a row of the same table that names itself goes with it
        bool bad = values(f->ItemId, before, l->mine, l->n, vals) &&
                   any_item(l->handle, l->theirs, l->n, vals, l->handle == f->DataHandle ? f->ItemId : nullptr);
        // the rows that name it may go later in the statement, or a row take over its key
        if (bad) bad = !put_off(1, l->handle, l->theirs, f->DataHandle, l->mine, l->n, vals, l->label);
        free_values(vals, l->n);
        if (bad) return refuse(MSG_RULE_NO_PARENT, l);
    }
    return 0;
}

}  // namespace

int CheckDeclaredRules(TTeskFile* f, CPSTR before) {
    if (!f->FileInfo || !f->CPInfo || f->FileValueLevel >= 2) return 0;
    TTableRules* r = rules_of(f);
    if (f->NewBody && check_new(f, r, before)) return errorc;
    if (before && check_old(f, r, before)) return errorc;
    return 0;
}

void RulesStatementBegin(int deferring) {
    forget_put_off();
    Deferring = deferring;
}

int RulesStatementEnd(void) {
    int message = 0;
    for (int i = 0; i < PutOffs && !message; i++) {
        const TPutOff* p = &PutOff[i];
        bool named = !p->old_key || any_item(p->naming, p->named, p->n, p->vals, nullptr);
        if (named && !any_item(p->holding, p->parent, p->n, p->vals, nullptr))
            message = refuse_label(MSG_RULE_NO_PARENT, p->label);
    }
    RulesStatementBegin(0);
    return message;
}

void ReleaseDeclaredRules(TTeskFile* f) {
    TTableRules* r = f->Rules;
    if (!r) return;
    f->Rules = nullptr;
    free_links(r->not_null, r->not_nulls);
    free_links(r->unique, r->uniques);
    free_links(r->parent, r->parents);
    free_links(r->child, r->children);
    free(r);
}
