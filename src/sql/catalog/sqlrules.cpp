// The declared rules of a table (sqlrules.h). On a table's first check its rules are gathered into
// one record kept with the table: the attribute numbers of its NOT NULL columns and of each UNIQUE
// set, and for each foreign key on either side the attribute numbers of both tables and the other
// table's file, opened once (and counted in the open-file table) until the table is released. The
// keys of other tables that refer to this one are found by a walk of the catalog. A check of values
// in columns other than an item id alone (a UNIQUE set's here, a foreign key's in the other table)
// asks a set of the file's values read at the statement's first such check, which then follows the
// statement's own rows as they pass (a table whose key refers to itself included), instead of
// reading the whole file for every row.
//
// A nested table's rows are the values of its item's attributes (row k: value k of each column's
// attribute, the nested key the item id). A write changes some of an item's rows: the rows of the new
// body that the old body does not hold as they are (each old row matching one new row) are the ones
// checked, as an item is checked on its own: NOT NULL in each, a UNIQUE set (and the primary key)
// against the item's other rows and, unless the set holds the nested key, every other item's rows,
// and its foreign keys. Another table's foreign key may name the rows of a nested table (the table
// that holds the parent row may not lose it while a nested row names it); no foreign key may refer to
// a nested table (the catalog program refuses it), so nothing is checked for a nested row that goes.
// A write of an item of any table of a file (the parent's one-value view of the same attributes, or
// another table nested beside) changes the rows of the tables nested in that file as well: the rows
// it adds or changes are checked by each such table's rules, described from its catalog entry and
// kept with the written table's rules. A changed row has a value of its key column (73 without).
//
// Everything the record holds is reachable from the table, so a message that leaves through the
// recovery point while a check runs loses nothing; the checks themselves allocate only run-time
// strings, freed before the next call that may leave.
#include "sql/catalog/sqlrules.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "sql/catalog/sqldesc.h"
#include "sql/files/sqlfile.h"
#include "sql/catalog/sqlinfo.h"
#include "sql/support/sqlsup.h"

namespace {

const char kVM = '\xFD', kSVM = '\xFC';

// How a table's rows lie in its items, for the row walks: an item is one row (ROWS_ITEM), its rows
// are the values of its attributes (ROWS_VALUES), or, for a table nested in a nested table, the
// subvalues of each value in turn (rows_of_subvalues of the attribute of the value key, whose value
// a row takes whole).
enum { ROWS_ITEM = 0, ROWS_VALUES = 1 };
int rows_of_subvalues(int value_attr) { return -value_attr; }

// A set of columns of this table and, for a foreign key, the matching columns of the other table.
typedef struct tagRuleLink {
    char* label;     // the message's argument: the constraint's name or the first column
    int n;
    int* mine;       // attribute numbers here (0 the item id)
    int* theirs;     // attribute numbers in the other table
    int handle;      // the other table's data, -1 when not opened
    int nested;      // the other table's rows are the values of its items' attributes
    char* file;      // its file and account, for closing it
    char* account;
    struct tagSeenValues* seen;  // the set's values in its file (a UNIQUE set's here, a foreign key's in
                                 // the other table), for the running statement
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
    int nested;           // how its rows lie in its items (ROWS_ITEM, ROWS_VALUES, rows_of_subvalues)
    int columns;
    int* column;          // the attribute of each column (0 the item id): what tells rows apart
    char* fresh;          // per row of the body being checked: 1 when the write changed or added it
    int fresh_size;
    int keys;
    TRuleLink* key;       // a nested table's primary-key columns at the value level: one column each
    int nests;
    TTeskFile** nest;     // the other tables nested in this table's file, described from the catalog
} TTableRules;

namespace {

TRuleLink* grow(TRuleLink** links, int* n) {
    *links = (TRuleLink*)REALLOC(*links, sizeof(TRuleLink) * (size_t)(*n + 1));
    TRuleLink* l = &(*links)[(*n)++];
    memset(l, 0, sizeof *l);
    l->handle = -1;
    return l;
}

void seen_free(struct tagSeenValues* s);

void free_links(TRuleLink* links, int n) {
    for (int i = 0; i < n; i++) {
        TRuleLink* l = &links[i];
        seen_free(l->seen);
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
    if (path && *path) {
        // the table's rows are in the file its base path names, shared with that file's own tables
        free(l->file);
        free(l->account);
        if (BasePathFile(path, &l->account, &l->file)) l->file = nullptr;
    }
    free(path);
    CPSTR opened = _CP_str_null;
    TFileId* fid = l->file ? TF_Open(&l->file, l->account, sqlname, nullptr, &opened) : nullptr;
    free(sqlname);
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
    const TTeskFile* catalog = TF_Layer()->CatalogTeskFile;
    int r = catalog ? _CP_read(1, &entry, catalog->DataHandle, key, nullptr) : -1;
    _CP_str_full_free(&key);
    if (r < 0) _CP_str_full_free(&entry);
    return r < 0 ? nullptr : entry;
}

// True when a catalog entry describes a nested table (it has a nested key).
bool entry_nested(CPSTR entry) {
    CPSTR types = _CP_str_null;
    _CP_extract(&types, entry, CAT_CONSTRAINT_TYPES, 0, 0);
    bool nested = false;
    for (int i = 0, start = 0; i <= CPLEN(types) && !nested; i++) {
        if (i < CPLEN(types) && CPTEXT(types)[i] != kVM) continue;
        nested = i - start == 1 && CPTEXT(types)[start] - '0' == CONSTRAINT_NESTED;
        start = i + 1;
    }
    _CP_str_full_free(&types);
    return nested;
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
        if (entry && theirs_of(l, entry, ref->ReferencedColumnsList) == 0) {
            l->nested = entry_nested(entry);
            open_other(l, entry);
        }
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
        l->nested = entry_nested(entry);
    }
}

TTableRules* rules_of(TTeskFile* f, bool walk);

// A nested table the catalog entry describes, when its rows live in this table's file and it is not
// this table: described from its entry (nothing opened; its rows are read through this table's
// file), its rules gathered and kept with this table's rules, and the description freed. The binder's
// name list is left alone: the description is made while a statement runs.
void nested_in(TTeskFile* f, CPSTR entry, TTableRules* r) {
    if (!entry_nested(entry)) return;
    char* file = part(entry, CAT_FILE, 0, 0);
    char* account = part(entry, CAT_ACCOUNT, 0, 0);
    char* sqlname = part(entry, CAT_SQLNAME, 0, 0);
    const bool here = file && account && sqlname && f->name && f->account && cistrcmp(file, f->name) == 0 &&
                      cistrcmp(account, f->account) == 0 && !(f->SQLname && cistrcmp(sqlname, f->SQLname) == 0);
    TTeskFile* n = here ? (TTeskFile*)CALLOC(1, sizeof(TTeskFile)) : nullptr;
    TTeskFile** grown = n ? (TTeskFile**)REALLOC(r->nest, sizeof(TTeskFile*) * (size_t)(r->nests + 1)) : nullptr;
    if (!grown) {
        free(n);
        free(file), free(account), free(sqlname);
        return;
    }
    r->nest = grown;
    r->nest[r->nests++] = n;
    n->DictHandle = n->DataHandle = n->select_list = n->iSubroutineIndex = -1;
    n->Nest = -1;
    n->name = file;
    n->account = account;
    n->SQLname = sqlname;
    n->TeskFileName = n->dPtr = n->CPconstraint_subcall = n->ItemId = n->ItemBody = _CP_str_null;
    TGlobalList* names = current_list;
    current_list = nullptr;
    const int saved = errorc;
    // an entry it cannot read leaves no description and checks nothing
    if (CatalogDescribe(n, 1, nullptr) == 0 && n->FileInfo && n->CPInfo) rules_of(n, false);
    errorc = saved;
    current_list = names;
    CatalogDescriptionRelease(n);  // the rules hold what the checks need
}

// Walks the catalog for what refers to this table: other tables' foreign keys (unless this table is
// nested) and the other tables nested in its file.
void gather_catalog(TTeskFile* f, TTableRules* r) {
    if (!TF_Layer()->CatalogTeskFile || !f->SQLname || !f->account) return;
    char* mine = (char*)MALLOC(strlen(f->SQLname) + strlen(f->account) + 2);
    strcat(strcat(strcpy(mine, f->SQLname), ";"), f->account);
    int list = -1;
    CPSTR id = _CP_str_null, entry = _CP_str_null;
    int vpos = 0;
    if (_CP_select(TF_Layer()->CatalogTeskFile->DataHandle, &list, 0) >= 0) {
        while (_CP_readnext(&id, &list, &vpos, 0) >= 0) {
            if (_CP_read(1, &entry, TF_Layer()->CatalogTeskFile->DataHandle, id, nullptr) < 0) continue;
            if (!r->nested) children_in(f, entry, mine, r);
            nested_in(f, entry, r);
        }
        _CP_clearselect(list);
    }
    _CP_str_full_free(&id);
    _CP_str_full_free(&entry);
    free(mine);
}

// The attribute of each column, and the NOT NULL columns among them.
void gather_columns(TTeskFile* f, TTableRules* r) {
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
        const bool known = !synonym && FillAttributeFromItem(&a, name, f) == 0 && a && a->counter >= 0;
        if (known) {
            r->column = (int*)REALLOC(r->column, sizeof(int) * (size_t)(r->columns + 1));
            r->column[r->columns++] = a->counter;
        }
        if (known && !a->Nullable && a->counter > 0) {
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

// How a nested table's rows lie in its items: a nested key of two columns makes them the subvalues of
// the values its second column (an attribute) names.
int rows_in_items(TTeskFile* f) {
    const TReference* nk = f->FileInfo->NestedKeys;
    const TColumnsSet* key = nk ? nk->ReferencingColumnsList : nullptr;
    if (!nk) return ROWS_ITEM;
    const int value_attr = key && key->number == 2 ? column_attr(f, key->ColumnsNames[1]) : 0;
    return value_attr > 0 ? rows_of_subvalues(value_attr) : ROWS_VALUES;
}

// The rules of a table, gathered on its first check. A table described only for the rules of the
// file it is nested in (walk false) needs no walk of the catalog: no foreign key refers to it, and
// the tables beside it are the written table's to check.
TTableRules* rules_of(TTeskFile* f, bool walk) {
    if (f->Rules) return f->Rules;
    f->Rules = (TTableRules*)CALLOC(1, sizeof(TTableRules));
    TTableRules* r = f->Rules;
    gather_columns(f, r);
    r->nested = rows_in_items(f);
    for (int u = 0; u < f->FileInfo->UniquesNumber; u++) {
        TRuleLink* l = grow(&r->unique, &r->uniques);
        if (mine_of(f, f->FileInfo->UniquesSets[u], l)) l->n = 0;
    }
    // an item's key is its id; the rest of a nested table's key tells the rows of one item apart
    if (r->nested && f->FileInfo->PrimaryKeys) {
        TRuleLink* l = grow(&r->unique, &r->uniques);
        if (mine_of(f, f->FileInfo->PrimaryKeys, l)) l->n = 0;
        for (int k = 0; k < l->n; k++) {
            if (l->mine[k] <= 0) continue;
            TRuleLink* e = grow(&r->key, &r->keys);
            e->n = 1;
            e->mine = (int*)CALLOC(1, sizeof(int));
            e->mine[0] = l->mine[k];
            e->label = STRDUP(f->FileInfo->PrimaryKeys->ColumnsNames[k]);
        }
    }
    gather_parents(f, r);
    if (walk) gather_catalog(f, r);
    return r;
}

// ---- the checks ----

// Where a row lies in an item: its value and subvalue (0 for the whole of either).
typedef struct {
    int value, subvalue;
} TRowPos;

// The value of attribute attr of an item (its id for attribute 0) in the row at pos of a nested
// table's item ({0, 0}: the whole attribute, an item's own row). A row of subvalues takes the whole
// value of its value key's attribute.
CPSTR value_at(CPSTR id, CPSTR body, int attr, TRowPos pos, int nested) {
    if (attr == 0) return _CP_str_copy(id);
    CPSTR v = _CP_str_null;
    const int sub = nested == rows_of_subvalues(attr) ? 0 : pos.subvalue;
    _CP_extract(&v, body ? body : _CP_str_null, attr, pos.value, sub);
    return v;
}

CPSTR value_of(CPSTR id, CPSTR body, int attr) { return value_at(id, body, attr, TRowPos{0, 0}, ROWS_ITEM); }

// The number of pieces of text separated by mark (0 for an empty text).
int pieces(CPSTR text, char mark) {
    int c = 0;
    CPSTR m = _CP_mkstrl(&mark, 1);
    if (CPLEN(text)) _CP_dcount(&c, text, m);
    _CP_str_free(m);
    return c;
}

// The rows of a nested table's value `value` when its rows are subvalues: the most subvalues any of
// the attributes (other than the item id and the value key's) holds there.
int subvalue_rows(CPSTR body, const int* attrs, int n, int nested, int value) {
    int most = 0;
    for (int k = 0; k < n; k++) {
        if (attrs[k] == 0 || nested == rows_of_subvalues(attrs[k])) continue;
        CPSTR v = _CP_str_null;
        _CP_extract(&v, body ? body : _CP_str_null, attrs[k], value, 0);
        const int c = pieces(v, kSVM);
        _CP_str_full_free(&v);
        most = c > most ? c : most;
    }
    return most;
}

// The rows of a nested table's item: the most values any of the attributes holds (at least one when
// only the item id is compared and the item has a body); for rows of subvalues, those of every value.
int rows_in(CPSTR body, const int* attrs, int n, int nested) {
    int most = 0, ids = 0;
    for (int k = 0; k < n; k++) {
        if (attrs[k] == 0) {
            ids++;
            continue;
        }
        CPSTR a = _CP_str_null;
        _CP_extract(&a, body ? body : _CP_str_null, attrs[k], 0, 0);
        const int c = pieces(a, kVM);
        _CP_str_full_free(&a);
        most = c > most ? c : most;
    }
    if (nested >= ROWS_ITEM) return ids == n && body && CPLEN(body) ? 1 : most;
    int rows = 0;
    for (int value = 1; value <= most; value++) rows += subvalue_rows(body, attrs, n, nested, value);
    return rows;
}

// Where row `row` (from 1, as rows_in counts them) of a nested table's item lies.
TRowPos row_pos(CPSTR body, const int* attrs, int n, int nested, int row) {
    if (nested >= ROWS_ITEM) return TRowPos{row, 0};
    for (int value = 1, before = 0;; value++) {
        const int here = subvalue_rows(body, attrs, n, nested, value);
        // a body has fewer values than bytes: a row past the last is placed after them
        if (row <= before + here || value > CPLEN(body) + 1) return TRowPos{value, row - before};
        before += here;
    }
}

bool same(CPSTR a, CPSTR b) {
    int la = a ? CPLEN(a) : 0, lb = b ? CPLEN(b) : 0;
    return la == lb && (la == 0 || memcmp(CPTEXT(a), CPTEXT(b), (size_t)la) == 0);
}

// Two stored values equal as the engine compares them: through the casing table, so that texts that
// differ only where the database's casing does not count are one value (numbers are stored in one
// form, and fold to themselves).
bool same_value(CPSTR a, CPSTR b) {
    int la = a ? CPLEN(a) : 0, lb = b ? CPLEN(b) : 0;
    if (la != lb) return false;
    const unsigned char* t = _CP_GetCasing();
    const unsigned char* x = (const unsigned char*)(la ? CPTEXT(a) : "");
    const unsigned char* y = (const unsigned char*)(lb ? CPTEXT(b) : "");
    for (int i = 0; i < la; i++)
        if ((t ? t[x[i]] : toupper(x[i])) != (t ? t[y[i]] : toupper(y[i]))) return false;
    return true;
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

// True when the row at pos of an item holds vals in the attributes.
bool row_holds(CPSTR id, CPSTR body, TRowPos pos, int nested, const int* attrs, int n, CPSTR* vals) {
    bool hit = true;
    for (int k = 0; hit && k < n; k++) {
        CPSTR v = value_at(id, body, attrs[k], pos, nested);
        hit = same_value(v, vals[k]);
        _CP_str_full_free(&v);
    }
    return hit;
}

// True when a row of the item holds vals in the attributes: the item itself, or for a nested table
// (nested) one of its rows other than the one at skip.
bool item_holds(CPSTR id, CPSTR body, const int* attrs, int n, CPSTR* vals, int nested, TRowPos skip) {
    if (!nested) return row_holds(id, body, TRowPos{0, 0}, ROWS_ITEM, attrs, n, vals);
    const int rows = rows_in(body, attrs, n, nested);
    for (int row = 1; row <= rows; row++) {
        const TRowPos pos = row_pos(body, attrs, n, nested, row);
        if ((pos.value != skip.value || pos.subvalue != skip.subvalue) && row_holds(id, body, pos, nested, attrs, n, vals))
            return true;
    }
    return false;
}

// True when an item of the file other than skip holds vals in the attributes (a row of it, when the
// file's rows are nested).
bool any_item(int handle, const int* attrs, int n, CPSTR* vals, CPSTR skip, int nested = 0) {
    if (n == 1 && attrs[0] == 0 && !nested) {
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
        hit = item_holds(id, body, attrs, n, vals, nested, TRowPos{0, 0});
    }
    _CP_clearselect(list);
    _CP_str_full_free(&id);
    _CP_str_full_free(&body);
    return hit;
}

// ---- a UNIQUE set's values, read once a statement ----

// A statement that writes many items of a table checks each against the table's other items. The
// values of each UNIQUE set are read from the file once, at the statement's first check of the set,
// and kept as the statement's own rows pass their checks (a row that passes is written, or the
// statement fails), instead of reading the whole file for every row. Values are kept folded through
// the casing table, as they compare.
typedef struct {
    char* key;  // the values, each its length (4 bytes) and its folded bytes; null: a free slot
    int len;
    int count;  // the items holding them
    CPSTR id;   // the one item, when count is 1 and it is known
} TSeenSlot;

typedef struct tagSeenValues {
    TSeenSlot* slots;
    int size;  // a power of two
    int used;
    unsigned long statement;  // the statement the values were read for
} TSeenValues;

unsigned long RulesStatement = 1;

void seen_free(TSeenValues* s) {
    if (!s) return;
    for (int i = 0; i < s->size; i++) {
        free(s->slots[i].key);
        if (s->slots[i].id) _CP_str_free(s->slots[i].id);
    }
    free(s->slots);
    free(s);
}

// The key of values (null when memory failed): *len its length.
char* seen_key(CPSTR* vals, int n, int* len) {
    int total = 0;
    for (int k = 0; k < n; k++) total += 4 + CPLEN(vals[k]);
    char* key = (char*)MALLOC((size_t)total + 1);
    if (!key) return nullptr;
    const unsigned char* t = _CP_GetCasing();
    char* o = key;
    for (int k = 0; k < n; k++) {
        const int l = CPLEN(vals[k]);
        memcpy(o, &l, 4);
        o += 4;
        const unsigned char* v = (const unsigned char*)CPTEXT(vals[k]);
        for (int i = 0; i < l; i++) *o++ = (char)(t ? t[v[i]] : toupper(v[i]));
    }
    *len = total;
    return key;
}

unsigned seen_hash(const char* key, int len) {
    unsigned h = 2166136261u;
    for (int i = 0; i < len; i++) h = (h ^ (unsigned char)key[i]) * 16777619u;
    return h;
}

TSeenSlot* seen_find(TSeenValues* s, const char* key, int len) {
    for (unsigned i = seen_hash(key, len) & (unsigned)(s->size - 1);; i = (i + 1) & (unsigned)(s->size - 1)) {
        TSeenSlot* slot = &s->slots[i];
        if (!slot->key || (slot->len == len && memcmp(slot->key, key, (size_t)len) == 0)) return slot;
    }
}

bool seen_grow(TSeenValues* s) {
    const int size = s->size ? s->size * 2 : 64;
    TSeenSlot* slots = (TSeenSlot*)CALLOC((size_t)size, sizeof(TSeenSlot));
    if (!slots) return false;
    TSeenValues bigger = {slots, size, s->used, s->statement};
    for (int i = 0; i < s->size; i++)
        if (s->slots[i].key) *seen_find(&bigger, s->slots[i].key, s->slots[i].len) = s->slots[i];
    free(s->slots);
    *s = bigger;
    return true;
}

// Counts an item holding the values (id null: not known).
bool seen_add(TSeenValues* s, CPSTR* vals, int n, CPSTR id) {
    if ((s->used + 1) * 2 > s->size && !seen_grow(s)) return false;
    int len = 0;
    char* key = seen_key(vals, n, &len);
    if (!key) return false;
    TSeenSlot* slot = seen_find(s, key, len);
    if (slot->key) {
        free(key);
        if (slot->id) _CP_str_free(slot->id);
        slot->id = nullptr;  // two items or more: which ones no longer matters
    } else {
        slot->key = key;
        slot->len = len;
        slot->id = id ? _CP_str_copy(id) : nullptr;
        s->used++;
    }
    slot->count++;
    return true;
}

// An item no longer holds the values.
void seen_remove(TSeenValues* s, CPSTR* vals, int n) {
    int len = 0;
    char* key = seen_key(vals, n, &len);
    if (!key) return;
    TSeenSlot* slot = seen_find(s, key, len);
    free(key);
    if (!slot->key || slot->count == 0) return;
    slot->count--;
    if (slot->id) _CP_str_free(slot->id);
    slot->id = nullptr;  // the one left, if any, is not known
}

// The values of attributes attrs (n) in every item of the file: null when they could not be read.
TSeenValues* seen_read(int handle, const int* attrs, int n) {
    TSeenValues* s = (TSeenValues*)CALLOC(1, sizeof(TSeenValues));
    if (!s || !seen_grow(s)) return free(s), nullptr;
    int list = -1;
    if (_CP_select(handle, &list, 0) < 0) return seen_free(s), nullptr;
    CPSTR id = _CP_str_null, body = _CP_str_null;
    CPSTR* vals = (CPSTR*)CALLOC((size_t)n, sizeof(CPSTR));
    bool ok = vals != nullptr;
    int vpos = 0;
    while (ok && _CP_readnext(&id, &list, &vpos, 0) >= 0) {
        if (_CP_read(1, &body, handle, id, nullptr) < 0) continue;
        bool full = true;
        for (int k = 0; k < n; k++) {
            vals[k] = value_of(id, body, attrs[k]);
            full = full && CPLEN(vals[k]) > 0;
        }
        if (full) ok = seen_add(s, vals, n, id);
        for (int k = 0; k < n; k++) _CP_str_full_free(&vals[k]);
    }
    free(vals);
    _CP_clearselect(list);
    _CP_str_full_free(&id);
    _CP_str_full_free(&body);
    if (!ok) return seen_free(s), nullptr;
    s->statement = RulesStatement;
    return s;
}

// A set kept with ids is worth it for columns other than the item id alone (which is read directly)
// of a table whose rows are items.
bool seen_kept(const int* attrs, int n, int nested) { return !nested && !(n == 1 && attrs[0] == 0); }

// True when an item of the file other than skip holds vals in the attributes attrs (n), through the
// link's set of them, read at the statement's first question (the link's own columns for a UNIQUE
// set, the other table's for a foreign key).
bool set_holds(TRuleLink* l, int handle, const int* attrs, int nested, CPSTR* vals, CPSTR skip) {
    const int n = l->n;
    if (seen_kept(attrs, n, nested) && (!l->seen || l->seen->statement != RulesStatement)) {
        seen_free(l->seen);
        l->seen = seen_read(handle, attrs, n);
    }
    if (!seen_kept(attrs, n, nested) || !l->seen) return any_item(handle, attrs, n, vals, skip, nested);
    int len = 0;
    char* key = seen_key(vals, n, &len);
    if (!key) return any_item(handle, attrs, n, vals, skip, nested);
    const TSeenSlot* slot = seen_find(l->seen, key, len);
    free(key);
    if (!slot->key || slot->count == 0) return false;
    if (slot->count >= 2) return true;
    if (slot->id) return !(skip && same(slot->id, skip));
    return any_item(handle, attrs, n, vals, skip, nested);
}

// True when an item of the table other than skip holds the values of the UNIQUE set l.
bool unique_taken(TRuleLink* l, int handle, CPSTR* vals, CPSTR skip) {
    return set_holds(l, handle, l->mine, 0, vals, skip);
}

// True when a row of the foreign key's other table (other than the item skip) holds vals.
bool other_holds(TRuleLink* l, CPSTR* vals, CPSTR skip) {
    return set_holds(l, l->handle, l->theirs, l->nested, vals, skip);
}

// An item of the file whose values were read into the link's set passed its checks (it is written
// next): the set follows it, as it holds the attributes attrs.
void seen_follow(TRuleLink* l, TTeskFile* f, CPSTR before, const int* attrs) {
    if (!l->seen || l->seen->statement != RulesStatement) return;
    CPSTR* vals = (CPSTR*)CALLOC((size_t)l->n, sizeof(CPSTR));
    if (!vals) {
        seen_free(l->seen);
        l->seen = nullptr;
        return;
    }
    if (before && values(f->ItemId, before, attrs, l->n, vals)) seen_remove(l->seen, vals, l->n);
    free_values(vals, l->n);
    vals = (CPSTR*)CALLOC((size_t)l->n, sizeof(CPSTR));
    bool ok = vals && (!f->NewBody || !values(f->ItemId, f->NewBody, attrs, l->n, vals) ||
                       seen_add(l->seen, vals, l->n, f->ItemId));
    if (vals) free_values(vals, l->n);
    if (!ok) {
        seen_free(l->seen);
        l->seen = nullptr;
    }
}

void unique_passed(TRuleLink* l, TTeskFile* f, CPSTR before) { seen_follow(l, f, before, l->mine); }

// The item passed its checks: the foreign keys' sets read from its own file (a table whose keys
// refer to itself) follow it.
void links_passed(TTableRules* r, TTeskFile* f, CPSTR before) {
    for (int i = 0; i < r->parents + r->children; i++) {
        TRuleLink* l = i < r->parents ? &r->parent[i] : &r->child[i - r->parents];
        if (l->seen && l->handle >= 0 && l->theirs && _CP_same_file(l->handle, f->DataHandle))
            seen_follow(l, f, before, l->theirs);
    }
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
    int naming_nested, holding_nested;  // the file's rows are nested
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
             const char* label, int naming_nested, int holding_nested) {
    if (!Deferring) return false;
    TPutOff* grown = (TPutOff*)REALLOC(PutOff, sizeof(TPutOff) * (size_t)(PutOffs + 1));
    if (!grown) return false;
    PutOff = grown;
    TPutOff* p = &PutOff[PutOffs];
    *p = TPutOff{old_key, naming, holding, naming_nested, holding_nested, copy_attrs(named, n), copy_attrs(parent, n), n,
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
        TRuleLink* l = &r->unique[i];
        if (!l->n || (before && unchanged(f->ItemId, before, f->NewBody, l->mine, l->n))) continue;
        CPSTR* vals = (CPSTR*)CALLOC((size_t)l->n, sizeof(CPSTR));
        bool bad = values(f->ItemId, f->NewBody, l->mine, l->n, vals) && unique_taken(l, f->DataHandle, vals, f->ItemId);
        free_values(vals, l->n);
        if (bad) return refuse(MSG_RULE_UNIQUE, l);
    }
    for (int i = 0; i < r->parents; i++) {
        TRuleLink* l = &r->parent[i];
        if (before && unchanged(f->ItemId, before, f->NewBody, l->mine, l->n)) continue;
        CPSTR* vals = (CPSTR*)CALLOC((size_t)l->n, sizeof(CPSTR));
        bool bad = values(f->ItemId, f->NewBody, l->mine, l->n, vals) &&
                   (l->handle < 0 || !l->theirs || !other_holds(l, vals, nullptr));
        // the parent may come later in the statement (a row that names a row inserted after it)
        if (bad && l->handle >= 0 && l->theirs)
            bad = !put_off(0, f->DataHandle, l->mine, l->handle, l->theirs, l->n, vals, l->label, r->nested, l->nested);
        free_values(vals, l->n);
        if (bad) return refuse(MSG_RULE_NO_PARENT, l);
    }
    for (int i = 0; i < r->uniques; i++)
        if (r->unique[i].n) unique_passed(&r->unique[i], f, before);
    return 0;
}

// The rows of other tables that name the item as it was: none may be left naming nothing.
int check_old(TTeskFile* f, TTableRules* r, CPSTR before) {
    for (int i = 0; i < r->children; i++) {
        TRuleLink* l = &r->child[i];
        if (!l->n || l->handle < 0) continue;
        if (f->NewBody && unchanged(f->ItemId, before, f->NewBody, l->mine, l->n)) continue;
        CPSTR* vals = (CPSTR*)CALLOC((size_t)l->n, sizeof(CPSTR));
        // a row of the same table that names itself goes with it
        bool bad = values(f->ItemId, before, l->mine, l->n, vals) &&
                   other_holds(l, vals, l->handle == f->DataHandle ? f->ItemId : nullptr);
        // the rows that name it may go later in the statement, or a row take over its key
        if (bad) bad = !put_off(1, l->handle, l->theirs, f->DataHandle, l->mine, l->n, vals, l->label, l->nested, 0);
        free_values(vals, l->n);
        if (bad) return refuse(MSG_RULE_NO_PARENT, l);
    }
    return 0;
}

// Marks in r->fresh (from 1) the rows of a nested table's new item that the old item does not hold
// as they are, over all the table's columns; each old row matches one new row. The number of rows.
int mark_fresh(TTeskFile* f, TTableRules* r, CPSTR before) {
    const int rows = rows_in(f->NewBody, r->column, r->columns, r->nested);
    const int was = rows_in(before, r->column, r->columns, r->nested);
    if (rows + was + 2 > r->fresh_size) {
        char* grown = (char*)REALLOC(r->fresh, (size_t)(rows + was + 2));
        if (!grown) return -1;
        r->fresh = grown;
        r->fresh_size = rows + was + 2;
    }
    char* used = r->fresh + rows + 1;  // the old rows matched so far
    memset(r->fresh, 1, (size_t)rows + 1);
    memset(used, 0, (size_t)was + 1);
    CPSTR* vals = (CPSTR*)CALLOC((size_t)r->columns + 1, sizeof(CPSTR));
    for (int row = 1; vals && row <= rows; row++) {
        const TRowPos pos = row_pos(f->NewBody, r->column, r->columns, r->nested, row);
        for (int k = 0; k < r->columns; k++) vals[k] = value_at(f->ItemId, f->NewBody, r->column[k], pos, r->nested);
        for (int old = 1; old <= was && r->fresh[row]; old++)
            if (!used[old] && row_holds(f->ItemId, before, row_pos(before, r->column, r->columns, r->nested, old),
                                        r->nested, r->column, r->columns, vals))
                r->fresh[row] = 0, used[old] = 1;
        for (int k = 0; k < r->columns; k++) _CP_str_full_free(&vals[k]);
    }
    free(vals);
    return rows;
}

// The rules the changed and added rows of a nested table's item must keep.
int check_rows(TTeskFile* f, TTableRules* r, CPSTR before) {
    const int rows = mark_fresh(f, r, before);
    if (rows < 0) return errorc = MSG_NO_MEMORY;
    for (int row = 1; row <= rows; row++) {
        if (!r->fresh[row]) continue;
        const TRowPos pos = row_pos(f->NewBody, r->column, r->columns, r->nested, row);
        // a row is told apart by its key: a value of another column without one is a row with no key
        for (int i = 0; i < r->keys; i++) {
            CPSTR v = value_at(f->ItemId, f->NewBody, r->key[i].mine[0], pos, r->nested);
            bool empty = CPLEN(v) == 0;
            _CP_str_full_free(&v);
            if (empty) return refuse(MSG_RULE_EMPTY_KEY, &r->key[i]);
        }
        for (int i = 0; i < r->not_nulls; i++) {
            CPSTR v = value_at(f->ItemId, f->NewBody, r->not_null[i].mine[0], pos, r->nested);
            bool empty = CPLEN(v) == 0;
            _CP_str_full_free(&v);
            if (empty) return refuse(MSG_RULE_NOT_NULL, &r->not_null[i]);
        }
        for (int i = 0; i < r->uniques + r->parents; i++) {
            const bool unique = i < r->uniques;
            const TRuleLink* l = unique ? &r->unique[i] : &r->parent[i - r->uniques];
            if (!l->n) continue;
            CPSTR* vals = (CPSTR*)CALLOC((size_t)l->n, sizeof(CPSTR));
            bool full = true, by_id = false;
            for (int k = 0; k < l->n; k++) {
                vals[k] = value_at(f->ItemId, f->NewBody, l->mine[k], pos, r->nested);
                full = full && CPLEN(vals[k]) > 0;
                by_id = by_id || l->mine[k] == 0;
            }
            bool bad = false;
            if (full && unique)  // another item's rows have another id
                bad = item_holds(f->ItemId, f->NewBody, l->mine, l->n, vals, r->nested, pos) ||
                      (!by_id && any_item(f->DataHandle, l->mine, l->n, vals, f->ItemId, r->nested));
            if (full && !unique) {
                bad = l->handle < 0 || !l->theirs || !any_item(l->handle, l->theirs, l->n, vals, nullptr, l->nested);
                if (bad && l->handle >= 0 && l->theirs)
                    bad = !put_off(0, f->DataHandle, l->mine, l->handle, l->theirs, l->n, vals, l->label, r->nested, l->nested);
            }
            free_values(vals, l->n);
            if (bad) return refuse(unique ? MSG_RULE_UNIQUE : MSG_RULE_NO_PARENT, l);
        }
    }
    return 0;
}

}  // namespace

int CheckDeclaredRules(TTeskFile* f, CPSTR before) {
    if (!f->FileInfo || !f->CPInfo) return 0;
    TTableRules* r = rules_of(f, true);
    if (r->nested) {
        if (f->NewBody && check_rows(f, r, before)) return errorc;
    } else if (f->FileValueLevel < 2) {  // the multivalued columns of a table not nested are no rows
        if (f->NewBody && check_new(f, r, before)) return errorc;
        if (before && check_old(f, r, before)) return errorc;
        links_passed(r, f, before);
    }
    // the item written holds the rows of the tables nested in its file: the rows it adds or changes
    // keep their rules (the rows it removes are named by no foreign key)
    for (int i = 0; f->NewBody && i < r->nests; i++)
        if (r->nest[i]->Rules && check_rows(f, r->nest[i]->Rules, before)) return errorc;
    return 0;
}

void RulesStatementBegin(int deferring) {
    forget_put_off();
    RulesStatement++;  // the values of UNIQUE sets are read again
    Deferring = deferring;
}

int RulesStatementEnd(void) {
    int message = 0;
    for (int i = 0; i < PutOffs && !message; i++) {
        const TPutOff* p = &PutOff[i];
        bool named = !p->old_key || any_item(p->naming, p->named, p->n, p->vals, nullptr, p->naming_nested);
        if (named && !any_item(p->holding, p->parent, p->n, p->vals, nullptr, p->holding_nested))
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
    free_links(r->key, r->keys);
    for (int i = 0; i < r->nests; i++) {  // what nested_in kept: the names and the rules
        TTeskFile* n = r->nest[i];
        ReleaseDeclaredRules(n);
        free(n->name), free(n->account), free(n->SQLname), free(n->alias);
        free(n);
    }
    free(r->nest);
    free(r->column);
    free(r->fresh);
    free(r);
}
