// Table descriptions from the SQL catalog and the dictionaries (sqldesc.h). A table whose entry is
// damaged (a number field that is none, a second primary or nested key, a synonym that leads nowhere
// or in a circle) is refused with message 18, never half described; a table that cannot be made is
// always refused with its message, never handed back as nothing.
#include "sql/catalog/sqldesc.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <initializer_list>

#include "sql/support/caller.h"
#include "sql/files/sqlfile.h"
#include "sql/catalog/sqlrules.h"
#include "sql/support/sqlsup.h"
#include "sql/parse/sqltree.h"

FTABLE* current_ftbl = nullptr;

namespace {

const char kAM = '\xFE', kVM = '\xFD', kSVM = '\xFC';

// Attribute n (from 1) of an entry, as the run time's extraction gives it (an attribute ends at the
// next attribute or segment mark; null when the entry has fewer), found by one scan of the entry's
// bytes: an entry is read at every statement, its attributes one by one.
CPSTR attribute(CPSTR item, int n) {
    const unsigned char* p = (const unsigned char*)CPTEXT(item);
    const unsigned char* end = p + CPLEN(item);
    const unsigned char am = (unsigned char)kAM;
    if (n < 1 || p == end) return _CP_str_null;
    for (int k = 1; k < n; k++) {
        while (p < end && *p < am) p++;
        if (p == end || *p != am) return _CP_str_null;
        p++;
    }
    const unsigned char* q = p;
    while (q < end && *q < am) q++;
    if (q == p) return _CP_str_null;
    CPSTR out = _CP_str_alloc((int)(q - p));
    if (out) memcpy(CPTEXT(out), p, (size_t)(q - p));
    return out ? out : _CP_str_null;
}

// An attribute with its value marks turned into attribute marks.
CPSTR vector_of(CPSTR item, int n) {
    CPSTR v = attribute(item, n);
    char* t = CPTEXT(v);
    for (int i = 0; i < CPLEN(v); i++)
        if (t[i] == kVM) t[i] = kAM;
    return v;
}

// Field n (from 1) of text s split at mark: its start in *at and its length (0 when absent).
int field_span(CPSTR s, int n, char mark, const char** at) {
    const char* t = CPTEXT(s);
    const int len = CPLEN(s);
    int start = 0;
    for (int k = 1; k < n; k++) {
        const char* m = start < len ? (const char*)memchr(t + start, mark, (size_t)(len - start)) : nullptr;
        if (!m) {
            *at = t;
            return 0;
        }
        start = (int)(m - t) + 1;
    }
    const char* m = start < len ? (const char*)memchr(t + start, mark, (size_t)(len - start)) : nullptr;
    *at = t + start;
    return (m ? (int)(m - t) : len) - start;
}

// Field n (from 1) of text s split at mark, as an owned C string (empty when absent).
char* field(CPSTR s, int n, char mark) {
    const char* at = nullptr;
    const int len = field_span(s, n, mark, &at);
    return BlockToString(at, (size_t)len);
}

// An integer field: 0 and *v (0 for an empty field), or 1 when the text is no number. Read in place:
// a description reads several of each column's fields.
int int_field(CPSTR s, int n, char mark, int* v) {
    const char* at = nullptr;
    const int len = field_span(s, n, mark, &at);
    *v = 0;
    if (len == 0) return 0;
    char room[24];
    char* text = len < (int)sizeof room ? room : BlockToString(at, (size_t)len);
    if (!text) return 1;
    if (text == room) {
        memcpy(room, at, (size_t)len);
        room[len] = 0;
    }
    char* end = nullptr;
    const long x = strtol(text, &end, 10);
    const int bad = *end != 0 || x < -2147483647L || x > 2147483647L;
    if (text != room) free(text);
    if (!bad) *v = (int)x;
    return bad;
}

// The 1-based position of name among the attributes of a vector (case as stored), 0 when absent.
int position_of(CPSTR vec, const char* name) {
    const char* t = CPTEXT(vec);
    int len = CPLEN(vec), at = 1, start = 0;
    size_t n = strlen(name);
    for (int i = 0; i <= len; i++) {
        if (i == len || t[i] == kAM) {
            if ((size_t)(i - start) == n && memcmp(t + start, name, n) == 0) return at;
            at++;
            start = i + 1;
        }
    }
    return 0;
}

int count_fields(CPSTR s, char mark) {
    if (CPLEN(s) == 0) return 0;
    int n = 1;
    for (int i = 0; i < CPLEN(s); i++) n += CPTEXT(s)[i] == mark;
    return n;
}

char* dup_or_null(const char* s) { return s ? STRDUP(s) : nullptr; }

void put_names(TColumnsSet* set, const char* alias) {
    if (!current_list || !set) return;
    for (int i = 0; i < set->number; i++) put_var(current_list, set->ColumnsNames[i], alias, nullptr);
}

TColumnsSet* new_set(CPSTR text) {
    TColumnsSet* set = (TColumnsSet*)CALLOC(1, sizeof(TColumnsSet));
    if (!set) return nullptr;
    CPSTR copy = _CP_str_copy(text);
    FillColumnsSet(&copy, set);
    _CP_str_full_free(&copy);
    return set;
}

// A foreign key: its columns, the catalog id ("SQLNAME;ACCOUNT") of the table it refers to and that
// table's columns.
void add_reference(TCreateInfo* info, CPSTR set_text, const char* name, const char* to, CPSTR to_set) {
    TReference** grown =
        (TReference**)REALLOC(info->References, sizeof(TReference*) * (size_t)(info->ReferencesNumber + 1));
    if (!grown) return;
    info->References = grown;
    TReference* r = (TReference*)CALLOC(1, sizeof(TReference));
    if (!r) return;
    grown[info->ReferencesNumber++] = r;
    r->ConstraintName = name && *name ? STRDUP(name) : nullptr;
    const char* semi = to ? strchr(to, ';') : nullptr;
    r->BaseTableNameTo = semi ? BlockToString(to, (size_t)(semi - to)) : STRDUP(to ? to : "");
    r->BaseAccountTo = STRDUP(semi ? semi + 1 : "");
    r->ReferencingColumnsList = new_set(set_text);
    r->ReferencedColumnsList = new_set(to_set);
    if (!semi || !r->ReferencingColumnsList || !r->ReferencedColumnsList ||
        r->ReferencingColumnsList->number != r->ReferencedColumnsList->number)
        errorc = MSG_CATALOG;
}

// One constraint of attribute 21 with its set of attribute 22 (and its name, and for a foreign key
// the table and columns it refers to); errorc on a damaged entry.
void add_constraint(TCreateInfo* info, TTeskFile* f, int type, CPSTR set_text, int no_primary, const char* name,
                    const char* to, CPSTR to_set) {
    if (type == CONSTRAINT_FOREIGN) return add_reference(info, set_text, name, to, to_set);
    if (type == CONSTRAINT_UNIQUE) {
        TColumnsSet** grown = (TColumnsSet**)REALLOC(info->UniquesSets, sizeof(TColumnsSet*) * (size_t)(info->UniquesNumber + 1));
        if (!grown) return;
        info->UniquesSets = grown;
        grown[info->UniquesNumber] = new_set(set_text);
        if (grown[info->UniquesNumber]) {
            if (name && *name) grown[info->UniquesNumber]->ConstraintName = STRDUP(name);
            info->UniquesNumber++;
        }
    } else if (type == CONSTRAINT_NESTED) {
        if (info->NestedKeys) {
            errorc = MSG_CATALOG;
            return;
        }
        info->NestedKeys = (TReference*)CALLOC(1, sizeof(TReference));
        if (!info->NestedKeys) return;
        info->NestedKeys->ReferencingColumnsList = new_set(set_text);
        put_names(info->NestedKeys->ReferencingColumnsList, f->alias);
    } else if (type == CONSTRAINT_PRIMARY && !no_primary) {
        if (info->PrimaryKeys) {
            errorc = MSG_CATALOG;
            return;
        }
        info->PrimaryKeys = new_set(set_text);
        if (info->PrimaryKeys && CheckPrimaryKeyListIntegrity(info, f) == 0) put_names(info->PrimaryKeys, f->alias);
    }
}

// The attributes of an entry that hold its constraints, as read_constraints takes them.
enum { CONSTRAINT_ATTRS = 6 };
const int kConstraintAttrs[CONSTRAINT_ATTRS] = {CAT_CONSTRAINT_TYPES, CAT_CONSTRAINT_SETS, CAT_CONSTRAINT_NAMES,
                                                CAT_REFERRED_TABLES,  CAT_REFERRED_SETS,   CAT_NO_PRIMARY};

int read_constraints(TCreateInfo* info, const CPSTR* attrs, TTeskFile* f) {
    const CPSTR types = attrs[0], sets = attrs[1], names = attrs[2], tos = attrs[3], to_sets = attrs[4];
    int no_primary = 0;
    if (int_field(attrs[5], 1, kAM, &no_primary)) no_primary = 1;
    int n = count_fields(types, kVM);
    for (int i = 1; i <= n && !errorc; i++) {
        int type = 0;
        if (int_field(types, i, kVM, &type)) {
            errorc = MSG_CATALOG;
            break;
        }
        char* s = field(sets, i, kVM);
        char* ts = field(to_sets, i, kVM);
        CPSTR set = _CP_mkstr(s ? s : ""), to_set = _CP_mkstr(ts ? ts : "");
        free(s);
        free(ts);
        char* name = field(names, i, kVM);
        char* to = field(tos, i, kVM);
        add_constraint(info, f, type, set, no_primary, name, to, to_set);
        free(name);
        free(to);
        _CP_str_full_free(&set);
        _CP_str_full_free(&to_set);
    }
    return errorc;
}

// Enters at most two key columns (retrieve type 1) into the level's names.
int put_key_columns(TCreateInfo* info, TTeskFile* f) {
    TCPInfo* c = f->CPInfo;
    int found = 0, n = count_fields(c->RetrieveTypes, kAM);
    for (int p = 1; p <= n && found < 2; p++) {
        char* t = field(c->RetrieveTypes, p, kAM);
        if (t && strcmp(t, "1") == 0) {
            char* name = field(c->ColumnNames, p, kAM);
            if (current_list && name) put_var(current_list, name, f->alias, nullptr);
            free(name);
            found++;
        }
        free(t);
    }
    if (!found && info->NestedKeys) errorc = MSG_CATALOG;
    return errorc;
}

}  // namespace

// One position of the column vectors, its fields read once: the numbers as int_field reads them
// (with whether each is none) and the texts as field gives them.
enum { COL_RETRIEVE, COL_DATATYPE, COL_TESKSCALE, COL_ORDINAL, COL_PRECISION, COL_SCALE, COL_NULLABLE,
       COL_DELIMITERS, COL_NUMBERS };
struct tagCPColumn {
    char *name, *deflt, *correlative;
    int number[COL_NUMBERS];
    bool none[COL_NUMBERS];
};
typedef struct tagCPColumn TCPColumn;

namespace {

void read_column(const TCPInfo* c, int p, TCPColumn* col) {
    const CPSTR vectors[COL_NUMBERS] = {c->RetrieveTypes, c->DataTypes, c->TeskScales, c->OrdinalsSets,
                                        c->Precisions,    c->Scales,    c->Nullable,   c->DelimitersSets};
    for (int i = 0; i < COL_NUMBERS; i++) col->none[i] = int_field(vectors[i], p, kAM, &col->number[i]) != 0;
    col->name = field(c->ColumnNames, p, kAM);
    col->deflt = field(c->DefaultValues, p, kAM);
    col->correlative = field(c->Correlatives, p, kAM);
}

void free_columns(TCPColumn* columns, int n) {
    for (int i = 0; i < n; i++)
        for (char* s : {columns[i].name, columns[i].deflt, columns[i].correlative}) free(s);
    free(columns);
}

// Every position's fields of c read into *columns (none when memory is short: each is then read
// when asked).
void read_columns(const TCPInfo* c, TCPColumn** columns, int* n) {
    *n = count_fields(c->ColumnNames, kAM);
    *columns = *n ? (TCPColumn*)calloc((size_t)*n, sizeof(TCPColumn)) : nullptr;
    if (!*columns) *n = 0;
    for (int p = 1; p <= *n; p++) read_column(c, p, &(*columns)[p - 1]);
}

void free_cpinfo(TCPInfo* c) {
    if (!c || --c->Holders > 0) return;
    CPSTR* all[] = {&c->ColumnNames, &c->RetrieveTypes, &c->OrdinalsSets, &c->DelimitersSets, &c->Nullable,
                    &c->DefaultValues, &c->DataTypes, &c->Precisions, &c->Scales, &c->TeskScales,
                    &c->Correlatives, &c->Oconvs, &c->DataLevelNamesforBlobs, &c->TableType, &c->IndexSets};
    for (CPSTR* s : all)
        if (*s) _CP_str_full_free(s);
    free(c);
}

// A C string made of the given parts.
char* joined(const char* const* parts, int n) {
    size_t len = 1;
    for (int i = 0; i < n; i++) len += strlen(parts[i]);
    char* r = (char*)MALLOC(len);
    if (!r) return nullptr;
    *r = 0;
    for (int i = 0; i < n; i++) strcat(r, parts[i]);
    return r;
}

}  // namespace

void FillColumnsSet(CPSTR* set, TColumnsSet* columns) {
    // names end at a subvalue mark, a comma or an attribute mark; split in one pass over the text
    // (made for every constraint of every table a statement names)
    const char* t = CPTEXT(*set);
    const int len = CPLEN(*set);
    const auto ends_name = [](char c) { return c == kAM || c == kSVM || c == ','; };
    int n = len ? 1 : 0;
    for (int i = 0; i < len; i++) n += ends_name(t[i]);
    columns->number = 0;
    columns->ColumnsNames = n ? (char**)CALLOC((size_t)n, sizeof(char*)) : nullptr;
    columns->ColumnsNumbers = n ? (int*)CALLOC((size_t)n, sizeof(int)) : nullptr;
    if (n && (!columns->ColumnsNames || !columns->ColumnsNumbers)) return;
    int start = 0;
    for (int i = 0; i <= len && columns->number < n; i++) {
        if (i < len && !ends_name(t[i])) continue;
        columns->ColumnsNames[columns->number] = BlockToString(t + start, (size_t)(i - start));
        columns->ColumnsNumbers[columns->number++] = -1;
        start = i + 1;
    }
}

int CheckPrimaryKeyListIntegrity(TCreateInfo* info, TTeskFile* f) {
    CurrentTableInfo = info;
    if (!current_list || !info->PrimaryKeys) return errorc;
    for (int i = 0; i < info->PrimaryKeys->number; i++) {
        TTeskVarId* v = put_var(current_list, info->PrimaryKeys->ColumnsNames[i], f->alias, nullptr);
        if (v) v->PrimaryKeyFlag = i + 1;
    }
    return errorc;
}

int GetSynonym(CPSTR* target, CPSTR item) {
    CPSTR entry = _CP_str_copy(item);
    for (int depth = 0; depth < SYNONYM_DEPTH_MAX; depth++) {
        char* acc = ExtractCharFromCP(entry, CAT_ACCOUNT);
        char* file = ExtractCharFromCP(entry, CAT_FILE);
        char* sqlname = ExtractCharFromCP(entry, CAT_MACRO);
        CPSTR id = TF_SearchCatalog(acc, file, sqlname);
        free(acc);
        free(file);
        free(sqlname);
        CPSTR next = _CP_str_null;
        const TTeskFile* catalog = TF_Layer()->CatalogTeskFile;
        int read = CPLEN(id) && catalog && _CP_read(1, &next, catalog->DataHandle, id, nullptr) != -1;
        _CP_str_full_free(&id);
        _CP_str_full_free(&entry);
        if (!read) {
            _CP_str_full_free(&next);
            return 0;
        }
        int type = 0;
        CPSTR t = attribute(next, CAT_TYPE);
        int bad = int_field(t, 1, kAM, &type);
        _CP_str_full_free(&t);
        if (bad) {
            errorc = MSG_CATALOG;
            _CP_str_full_free(&next);
            return 0;
        }
        if (type != TABLE_SYNONYM) {
            _CP_str_full_free(target);
            *target = next;
            return 1;
        }
        entry = next;
    }
    _CP_str_full_free(&entry);
    return 0;
}

namespace {

// ---- entries kept parsed across statements ----
// A statement reads a table's catalog entry as the catalog holds it now; the entry's parse (its
// column vectors and names) is kept for the session with the entry's text, and a later statement
// that reads the very same text takes the parse again rather than making it anew. Whatever changed
// the entry since (SQL, the catalog program, a write by hand, a rollback, a cleared file) shows as
// another text, which is parsed and kept in its place. A synonym's entry, whose parse is another
// entry's, is parsed at every statement. What the parse enters into the statement's names (the key
// columns) and its constraints are made at every statement.
struct kept_parse {
    char* text;  // the entry's text (its length in n)
    int n;
    TCPInfo* vectors;
    char *sqlname, *file, *account, *macro, *base_path;
    int type;
    CPSTR constraints[CONSTRAINT_ATTRS];  // the attributes read_constraints takes
    TCPColumn* columns;                   // each position's fields of vectors, ncolumns of them
    int ncolumns;
};
// A session names few tables; the oldest kept is replaced once this many are.
enum { KEPT_PARSES_MAX = 32 };
kept_parse kept[KEPT_PARSES_MAX];
int kept_next;

void forget_parse(kept_parse* k) {
    free(k->text);
    free_cpinfo(k->vectors);
    for (char* s : {k->sqlname, k->file, k->account, k->macro, k->base_path}) free(s);
    free_columns(k->columns, k->ncolumns);
    for (CPSTR& a : k->constraints)
        if (a) _CP_str_full_free(&a);
    *k = kept_parse{};
}

const kept_parse* kept_for(CPSTR item) {
    for (const kept_parse& k : kept)
        if (k.text && k.n == CPLEN(item) && memcmp(k.text, CPTEXT(item), (size_t)k.n) == 0) return &k;
    return nullptr;
}

// The column vectors of a (non-synonym) entry, newly made: null without memory.
TCPInfo* parse_vectors(CPSTR entry) {
    TCPInfo* c = (TCPInfo*)CALLOC(1, sizeof(TCPInfo));
    if (!c) return nullptr;
    c->Holders = 1;
    struct {
        CPSTR* to;
        int attr;
    } vectors[] = {{&c->ColumnNames, CAT_COLUMNS},      {&c->RetrieveTypes, CAT_RETRIEVE},
                   {&c->OrdinalsSets, CAT_ORDINALS},    {&c->DelimitersSets, CAT_DELIMITERS},
                   {&c->Nullable, CAT_NULLABLE},        {&c->DefaultValues, CAT_DEFAULTS},
                   {&c->DataTypes, CAT_DATATYPES},      {&c->Precisions, CAT_PRECISIONS},
                   {&c->Scales, CAT_SCALES},            {&c->TeskScales, CAT_TESKSCALES},
                   {&c->Correlatives, CAT_CORRELATIVES}, {&c->Oconvs, CAT_OCONVS},
                   {&c->DataLevelNamesforBlobs, CAT_BLOB_LEVELS}, {&c->TableType, CAT_TYPE},
                   {&c->IndexSets, CAT_INDEX_SETS}};
    for (auto& v : vectors) *v.to = vector_of(entry, v.attr);
    return c;
}

// Fills an empty k with the parse of entry, whose table type is type: false without memory.
bool parse_into(kept_parse* k, CPSTR entry, int type) {
    k->vectors = parse_vectors(entry);
    if (k->vectors) read_columns(k->vectors, &k->columns, &k->ncolumns);
    k->sqlname = ExtractCharFromCP(entry, CAT_SQLNAME);
    k->file = ExtractCharFromCP(entry, CAT_FILE);
    k->account = ExtractCharFromCP(entry, CAT_ACCOUNT);
    k->macro = ExtractCharFromCP(entry, CAT_MACRO);
    k->base_path = ExtractCharFromCP(entry, CAT_BASE_PATH);
    k->type = type;
    for (int i = 0; i < CONSTRAINT_ATTRS; i++) k->constraints[i] = attribute(entry, kConstraintAttrs[i]);
    return k->vectors != nullptr;
}

// The parse of entry, kept in place of the oldest: null without memory.
const kept_parse* keep_parse(CPSTR entry, int type) {
    kept_parse* k = &kept[kept_next];
    kept_next = (kept_next + 1) % KEPT_PARSES_MAX;
    forget_parse(k);
    k->text = (char*)MALLOC((size_t)CPLEN(entry) + 1);
    if (!k->text || !parse_into(k, entry, type)) {
        forget_parse(k);
        return nullptr;
    }
    memcpy(k->text, CPTEXT(entry), (size_t)CPLEN(entry));
    k->n = CPLEN(entry);
    return k;
}

// The table record and its description take a parse.
void describe_by(const kept_parse* k, TCreateInfo* info, TTeskFile* f, int Mode) {
    f->CPInfo = k->vectors;
    f->CPInfo->Holders++;
    info->SQLname = dup_or_null(k->sqlname);
    info->TeskFile = dup_or_null(k->file);
    info->Account = dup_or_null(k->account);
    if (Mode == 1 && k->macro) info->Macro = STRDUP(*k->macro ? k->macro : "####");
    f->iTableType = k->type;
}

// The fields of position p of vectors c as a kept parse read them; null when no kept parse holds
// c (a synonym's, or one replaced since) or it has no such position.
const TCPColumn* kept_column(const TCPInfo* c, int p) {
    for (const kept_parse& k : kept)
        if (k.vectors == c) return p <= k.ncolumns ? &k.columns[p - 1] : nullptr;
    return nullptr;
}

// The SQL name, account, file or base path (attr) an entry names, from its kept parse when there
// is one.
char* entry_name(CPSTR item, int attr) {
    assert(attr == CAT_SQLNAME || attr == CAT_ACCOUNT || attr == CAT_FILE || attr == CAT_BASE_PATH);
    const kept_parse* k = kept_for(item);
    if (!k) return ExtractCharFromCP(item, attr);
    return dup_or_null(attr == CAT_SQLNAME   ? k->sqlname
                       : attr == CAT_ACCOUNT ? k->account
                       : attr == CAT_FILE    ? k->file
                                             : k->base_path);
}

// An entry's table type (attribute 4): false when it is no number.
bool table_type(CPSTR entry, int* type) {
    CPSTR t = attribute(entry, CAT_TYPE);
    const bool bad = int_field(t, 1, kAM, type) != 0;
    _CP_str_full_free(&t);
    return !bad;
}

}  // namespace

int MakeFileInfo(TCreateInfo* info, CPSTR item, TTeskFile* f, int Mode) {
    const kept_parse* k = kept_for(item);
    kept_parse synonym{};  // what a synonym stands for, parsed for this table alone
    if (!k) {
        // an entry no kept parse holds (the usual statement finds its own and copies nothing)
        CPSTR entry = _CP_str_copy(item);
        int type = 0;
        if (!table_type(entry, &type)) errorc = MSG_CATALOG;
        else if (type != TABLE_SYNONYM) k = keep_parse(entry, type);
        else if (!GetSynonym(&entry, item) || !table_type(entry, &type)) errorc = MSG_CATALOG;
        else if (parse_into(&synonym, entry, type)) k = &synonym;
        _CP_str_full_free(&entry);
    }
    if (k) {
        describe_by(k, info, f, Mode);
        if (Mode != 0 && read_constraints(info, k->constraints, f) == 0) put_key_columns(info, f);
    }
    forget_parse(&synonym);
    if (k && !errorc) f->FileInfo = info;
    return errorc;
}

int get_column_level(const char* column, const TTeskFile* f) {
    const TCreateInfo* info = f->FileInfo;
    if (!info || !info->NestedKeys || !info->NestedKeys->ReferencingColumnsList) return 1;
    const TColumnsSet* s = info->NestedKeys->ReferencingColumnsList;
    for (int i = 0; i < s->number; i++)
        if (cistrcmp(s->ColumnsNames[i], column) == 0) return i + 1;
    return s->number + 1;
}

int get_primary_level(const char* column, const TTeskFile* f, int level) {
    const TCreateInfo* info = f->FileInfo;
    if (info && info->NestedKeys && info->NestedKeys->ReferencingColumnsList &&
        info->NestedKeys->ReferencingColumnsList->number >= level)
        return level;
    if (!info || !info->PrimaryKeys) return 0;
    for (int i = 0; i < info->PrimaryKeys->number; i++)
        if (cistrcmp(info->PrimaryKeys->ColumnsNames[i], column) == 0) return i + 1;
    return 0;
}

// The position of a column, following other names (retrieve type 3) to the column they stand for;
// 0 when absent (message 1), -1 for a damaged entry or a circle of names (message 18).
static int locate_column(const TCPInfo* c, const char* column) {
    char* name = STRDUP(column);
    for (int depth = 0; name && depth < SYNONYM_DEPTH_MAX; depth++) {
        int p = position_of(c->ColumnNames, name);
        int rt = 0;
        if (!p) {
            free(argerr);
            argerr = name;
            errorc = MSG_UNKNOWN_COLUMN;
            return 0;
        }
        if (int_field(c->RetrieveTypes, p, kAM, &rt)) break;
        if (rt != RETRIEVE_SYNONYM) {
            free(name);
            return p;
        }
        free(name);
        name = field(c->DefaultValues, p, kAM);
    }
    free(name);
    errorc = MSG_CATALOG;
    return -1;
}

// Fills a new column from the entries at position p; errorc on a damaged entry.
static void fill_column(TAttributeItem* a, const TCPInfo* c, int p, TTeskFile* f) {
    TCPColumn asked{};  // a position no kept parse read
    const TCPColumn* kept_col = kept_column(c, p);
    const bool read = kept_col != nullptr;
    const TCPColumn* col = read ? kept_col : &asked;
    if (!read) read_column(c, p, &asked);
    a->AttributeName = dup_or_null(col->name);
    a->DefaultValue = dup_or_null(col->deflt);
    a->Correlative = dup_or_null(col->correlative);
    if (!read)
        for (char* s : {asked.name, asked.deflt, asked.correlative}) free(s);
    for (int i = COL_RETRIEVE; i <= COL_NULLABLE; i++)
        if (col->none[i]) return void(errorc = MSG_CATALOG);
    a->RetrieveType = col->number[COL_RETRIEVE];
    a->DataType = col->number[COL_DATATYPE];
    a->counter = col->number[COL_ORDINAL];
    a->PrecLen = col->number[COL_PRECISION];
    a->Scale = col->number[COL_SCALE];
    const int nullable = col->number[COL_NULLABLE];
    if (a->DataType < 0 || a->DataType >= DT_CODES || nullable < 0 || nullable > 1) return void(errorc = MSG_CATALOG);
    a->Described = col->number[COL_TESKSCALE];
    for (char** s : {&a->DefaultValue, &a->Correlative}) {
        if (*s && !**s) {
            free(*s);
            *s = nullptr;
        }
    }
    a->Default = a->DefaultValue != nullptr;  // an empty entry is no default
    for (char* q = a->Correlative; q && *q; q++)
        if (*q == kSVM) *q = kVM;
    a->AttributeType = FillAttributeType[a->DataType](a->PrecLen, a->Scale);
    if (errorc) return;
    a->AttributeType.Nullable = nullable ? NULLABLE : NOTNULL;
    a->Nullable = nullable;
    a->LevelsNumber = get_column_level(a->AttributeName, f);
    a->PrimaryLevel = get_primary_level(a->AttributeName, f, a->LevelsNumber);
    // a column whose delimiter set is the value level holds the rows of a nested table: its
    // attribute is divided into values
    if (a->LevelsNumber == 1 && !col->none[COL_DELIMITERS] && col->number[COL_DELIMITERS] == VALUE_DELIMITERS)
        a->ControlDependence = DEPENDENT;
    a->ExplicitlyTyped = 1;
    a->DataHandle = -1;
    if (a->DataType == DT_LONGVARBINARY && Caller == ODBC_CALLER) {
        char* level = field(c->DataLevelNamesforBlobs, p, kAM);
        const char* parts[] = {f->account ? f->account : "", ",", f->dictlevel_filename ? f->dictlevel_filename : "", ",",
                               level ? level : ""};
        char* n = joined(parts, 5);
        free(level);
        CPSTR word = _CP_mkstr("data"), cn = _CP_mkstr(n ? n : "");
        a->bDataLevelOpen = _CP_open(&a->DataHandle, word, cn) >= 0;
        if (!a->bDataLevelOpen) a->DataHandle = -1;
        _CP_str_free(word);
        _CP_str_free(cn);
        free(n);
    }
}

int FillAttributeFromItem(TAttributeItem** item, const char* column, TTeskFile* f) {
    *item = nullptr;
    if (!f->CPInfo || !f->FileInfo) return errorc = MSG_CATALOG;
    int p = locate_column(f->CPInfo, column);
    if (p <= 0) return errorc;
    TAttributeItem* a = (TAttributeItem*)CALLOC(1, sizeof(TAttributeItem));
    if (!a) return errorc;
    fill_column(a, f->CPInfo, p, f);
    if (errorc) {
        AttributeItemDestructor(a);
        if (errorc == MSG_NOT_IMPLEMENTED) errorc = 0;
        return errorc;
    }
    TCreateInfo* saved = CurrentTableInfo;
    CurrentTableInfo = f->FileInfo;
    TAttributeItem* located = nullptr;
    int where = LocateAttributeInList(&located, a->AttributeName);
    if (where == LOC_NAME_FOUND) {
        AttributeItemDestructor(a);
        a = located;
    } else {
        JustInsert(where, a, located, f->FileInfo->AttributeList);
    }
    CurrentTableInfo = saved;
    *item = a;
    return 0;
}

void insert_file(TTeskFile* f) {
    if (!current_ftbl) return;
    f->index = current_ftbl->number++;
    f->next = nullptr;
    if (current_ftbl->last)
        current_ftbl->last->next = f;
    else
        current_ftbl->first = f;
    current_ftbl->last = f;
}

int CheckForViews(void) {
    for (TTeskFile* f = current_ftbl ? current_ftbl->first : nullptr; f; f = f->next)
        if (f->iTableType == TABLE_VIEW) return MSG_VIEW_NOT_UPDATABLE;
    return 0;
}

int TableIndexesColumn(const TTeskFile* f, const char* column) {
    if (!f->Cataloged || !f->CPInfo || !f->CPInfo->IndexSets || !column) return 0;
    const char* t = CPTEXT(f->CPInfo->IndexSets);
    const int len = CPLEN(f->CPInfo->IndexSets);
    const size_t n = strlen(column);
    for (int i = 0, start = 0; i <= len; i++) {
        if (i < len && t[i] != kAM && t[i] != kSVM) continue;
        if ((size_t)(i - start) == n && strncasecmp(t + start, column, n) == 0) return 1;
        start = i + 1;
    }
    return 0;
}

int ConstructConstraintSubCall(TTeskFile* f) {
    // a catalogued table is named as its entry names it, however the statement wrote the name
    const char* sqlname = f->FileInfo && f->FileInfo->SQLname ? f->FileInfo->SQLname : f->SQLname;
    if (!f->account || !f->dictlevel_filename || !sqlname) return 0;
    if (strpbrk(sqlname, ", \t") || !*sqlname) {
        free(argerr);
        argerr = STRDUP(sqlname);
        return errorc = MSG_CATALOG;
    }
    const char* acc = f->account;
    if (strlen(acc) >= 4 && (acc[0] | 0x20) == 'f' && (acc[1] | 0x20) == 's' && (acc[2] | 0x20) == 'i' && acc[3] == ':')
        acc += 4;
    const char* parts[] = {f->account, ",", f->dictlevel_filename, ",", "sql_constraints_transact_", acc, "_", sqlname};
    char* name = joined(parts, 8);
    if (!name) return errorc;
    if (strlen(name) > CONSTRAINT_NAME_MAX) {
        free(name);
        free(argerr);
        argerr = STRDUP(sqlname);
        return errorc = MSG_CATALOG;
    }
    _CP_str_full_free(&f->CPconstraint_subcall);
    f->CPconstraint_subcall = _CP_mkstr(name);
    free(name);
    return 0;
}

// ---- making and freeing tables ----

static TTeskFile* make_table(const char* alias, const char* name, const char* account, const char* SQLname) {
    TTeskFile* f = (TTeskFile*)CALLOC(1, sizeof(TTeskFile));
    if (!f) return nullptr;
    f->nestidx[0] = f->nestidx[1] = f->nestidx[2] = 1;
    f->DictHandle = f->DataHandle = f->select_list = -1;
    f->iSubroutineIndex = -1;
    f->Nest = -1;
    f->ItemIdIndexInWhereTable = f->ItemIndexInWhereTable = -1;
    f->alias = dup_or_null(alias);
    f->account = dup_or_null(account);
    f->name = dup_or_null(name);
    f->SQLname = dup_or_null(SQLname);
    f->TeskFileName = f->dPtr = f->CPconstraint_subcall = f->ItemId = f->ItemBody = _CP_str_null;
    return f;
}

void FileDescriptionDestructor(TTeskFile* f) {
    if (!f) return;
    if (f->DataHandle != -1) TF_Close(f->name ? f->name : f->SQLname, f->account);
    FileDescriptionRelease(f);
    free(f);
}

void FileDescriptionRelease(TTeskFile* f) {
    if (f->iSubroutineIndex >= 0) _CP_free_fd(&f->iSubroutineIndex);  // a subroutine's handle, no file's
    ReleaseDeclaredRules(f);
    TF_EndRead(f);
    TF_WritesEnd(f);
    TF_ForgetWalk(f);
    CPSTR* strings[] = {&f->TeskFileName, &f->dPtr, &f->CPconstraint_subcall, &f->ItemId, &f->ItemBody};
    for (CPSTR* s : strings)
        if (*s) _CP_str_full_free(s);
    if (f->NewBody) _CP_str_full_free(&f->NewBody);
    free(f->account);
    free(f->name);
    free(f->alias);
    free(f->SQLname);
    free(f->dictlevel_filename);
    CatalogDescriptionRelease(f);
    f->account = f->name = f->alias = f->SQLname = f->dictlevel_filename = nullptr;
    f->iSubroutineIndex = f->select_list = -1;
}

// The catalog step of new_file: 0 to go on, or a message; *gone when the table is to be dropped
// without one (an entry known by id that belongs to another account or file).
static int describe_from_catalog(TTeskFile* f, int Mode, CPSTR* item, CPSTR* id, int* gone) {
    int searched = CPLEN(*id) == 0;
    bool read = false;
    if (searched) {
        _CP_str_full_free(id);
        _CP_str_full_free(item);
        // a search by item id reads the entry already: it is not read twice
        *id = TF_SearchCatalog(f->account, f->name, f->SQLname, item);
        read = *item != _CP_str_null;
        if (errorc == MSG_CATALOG && CPLEN(*id) == 0) errorc = 0;  // not usable: dictionaries only
    }
    if (!CPLEN(*id)) return errorc;
    if (!read && _CP_read(1, item, TF_Layer()->CatalogTeskFile->DataHandle, *id, nullptr) == -1) return errorc;
    f->Cataloged = 1;
    struct {
        char** mine;
        int attr;
    } names[] = {{&f->account, CAT_ACCOUNT}, {&f->name, CAT_FILE}};
    for (auto& n : names) {
        char* cat = entry_name(*item, n.attr);
        if (*n.mine && cistrcmp(*n.mine, cat) != 0) {
            free(cat);
            if (!searched) *gone = 1;
            return searched ? (errorc = MSG_TABLE_NOT_OPEN) : errorc;
        }
        free(*n.mine);
        *n.mine = cat;
    }
    if (!f->SQLname) f->SQLname = entry_name(*item, CAT_SQLNAME);
    if (!f->alias) f->alias = dup_or_null(f->SQLname);
    TCreateInfo* info = TableInfoConstructor();
    if (!info) return errorc;
    if (MakeFileInfo(info, *item, f, Mode)) {
        f->Cataloged = 0;
        if (f->FileInfo != info) TableInfoDestructor(info);
        f->FileInfo = nullptr;
    }
    return errorc;
}

void CatalogDescriptionRelease(TTeskFile* f) {
    free_cpinfo(f->CPInfo);
    TableInfoDestructor(f->FileInfo);
    f->CPInfo = nullptr;
    f->FileInfo = nullptr;
}

int CatalogDescribe(TTeskFile* f, int Mode, char** base_path) {
    if (base_path) *base_path = nullptr;
    if (!TF_Layer()->CatalogFlag || !TF_Layer()->CatalogTeskFile) return 0;
    CPSTR item = _CP_str_null, id = _CP_str_null;
    TCreateInfo* saved = CurrentTableInfo;  // the key check points it at the table being described
    int gone = 0;
    describe_from_catalog(f, Mode, &item, &id, &gone);
    CurrentTableInfo = saved;
    if (base_path && f->Cataloged && !errorc) *base_path = entry_name(item, CAT_BASE_PATH);
    _CP_str_full_free(&item);
    _CP_str_full_free(&id);
    return errorc;
}

int BasePathFile(const char* path, char** account, char** file) {
    *account = *file = nullptr;
    CPSTR p = _CP_mkstr(path ? path : "");
    char* acc = field(p, 1, ',');
    char* name = field(p, 2, ',');
    char* level = field(p, 3, ',');
    _CP_str_free(p);
    // A file has one data level, its own (the dictionary item of its name): a path naming any
    // other names nothing this database holds.
    const bool usable = name && *name && level && (!*level || cistrcmp(level, name) == 0);
    free(level);
    if (!usable) {
        free(acc);
        free(name);
        return MSG_TABLE_NOT_OPEN;
    }
    if (acc && !*acc) {
        free(acc);
        acc = nullptr;
    }
    *account = acc;
    *file = name;
    return 0;
}

// Opens the table's file and reads what names it; errorc 3 when it does not open.
static int open_table(TTeskFile* f, CPSTR item) {
    char* path = f->Cataloged ? entry_name(item, CAT_BASE_PATH) : STRDUP("");
    TFileId* fid = TF_Open(&f->name, f->account, f->SQLname, &path, &f->TeskFileName);
    if (!fid) {
        free(path);
        free(argerr);
        argerr = dup_or_null(f->SQLname);
        return errorc = MSG_TABLE_NOT_OPEN;
    }
    f->DataHandle = fid->DataHandle;
    f->DictHandle = fid->DictHandle;
    TableOpened(f, path, 1);
    free(path);
    insert_file(f);
    return 0;
}

// The number of items the database's size exit tells of the table's file (the file layer asks it
// after a read of the item did from its data level); TABLE_COUNT_UNKNOWN when it tells none.
static void ask_size(TTeskFile* f, CPSTR did) {
    f->count = TF_ToldItems(f, did);
    f->count_told = f->count > 0;
    if (f->count <= 0) f->count = TABLE_COUNT_UNKNOWN;
}

int TableOpened(TTeskFile* f, const char* base_path, int sized) {
    char* dict_item;
    free(f->dictlevel_filename);
    if (base_path && *base_path) {
        CPSTR p = _CP_mkstr(base_path);
        f->dictlevel_filename = field(p, 2, ',');
        dict_item = field(p, 3, ',');
        _CP_str_free(p);
        if (dict_item && !*dict_item) {  // no data level named: the file's own
            free(dict_item);
            dict_item = dup_or_null(f->dictlevel_filename);
        }
    } else {
        f->dictlevel_filename = dup_or_null(f->name);
        dict_item = dup_or_null(f->name);
    }
    CPSTR did = _CP_mkstr(dict_item ? dict_item : "");
    free(dict_item);
    // plain reads: describing a table takes no item lock, whatever the transaction
    if (f->dPtr != _CP_str_null) _CP_str_full_free(&f->dPtr);
    f->dPtr = _CP_str_null;
    const int found = f->DictHandle >= 0 && _CP_read(1, &f->dPtr, f->DictHandle, did, nullptr) != -1;
    if (!f->dPtr) f->dPtr = _CP_str_null;  // a read that found nothing may leave no string
    if (sized) ask_size(f, did);
    else f->count = TABLE_COUNT_UNKNOWN;
    _CP_str_full_free(&did);
    return found;
}

void new_file(int Mode, const char* alias, const char* name, const char* account, const char* SQLname,
              TTeskFile** out, CPSTR* item, CPSTR* id) {
    TTeskFile* f = *out = make_table(alias, name, account, SQLname);
    if (!f) return;
    if (Mode != 0 && current_list && f->alias) {
        put_var(current_list, "!!!!", f->alias, nullptr);
        put_var(current_list, "####", f->alias, nullptr);
    }
    int gone = 0;
    if (TF_Layer()->CatalogFlag && TF_Layer()->CatalogTeskFile) describe_from_catalog(f, Mode, item, id, &gone);
    if (gone) {
        free(argerr);
        argerr = dup_or_null(SQLname);
        errorc = MSG_TABLE_NOT_OPEN;
    }
    if (!errorc && !f->alias) f->alias = dup_or_null(f->SQLname);
    if (!errorc && Mode != 0) open_table(f, *item);
    if (errorc) {
        FileDescriptionDestructor(f);
        *out = nullptr;
    }
}

node_t* kl_file_node(node_t* list, int Mode, TTeskFile** f, CPSTR* item, CPSTR* id) {
    node_t* rest = nullptr;
    node_t* ref = list;
    if (list->cnt == 2 && list->etyp == 43) {
        rest = list->a1;
        ref = list->a2;
    }
    node_t* table = ref;
    const char* alias = nullptr;
    if (ref->typ == 1) {
        table = ref->a1;
        alias = ref->a2 ? ref->a2->id : nullptr;
    }
    const char* sqlname = table->a1 ? table->a1->id : table->id;
    const char* account = table->a2 ? table->a2->id : nullptr;
    const char* file = table->a3 ? table->a3->id : nullptr;
    new_file(Mode, alias ? alias : sqlname, file, account, sqlname, f, item, id);
    return rest;
}

int file_check(node_t* list, int Mode) {
    while (list && !errorc) {
        TTeskFile* f = nullptr;
        CPSTR item = _CP_str_null, id = _CP_str_null;
        list = kl_file_node(list, Mode, &f, &item, &id);
        if (Mode == 0) FileDescriptionDestructor(f);  // only opened tables join the level
        _CP_str_full_free(&item);
        _CP_str_full_free(&id);
    }
    return errorc;
}

// ---- the catalog itself ----

int CatalogOpen(void) {
    TFileLayer* layer = TF_Layer();
    if (layer->CatalogTeskFile) return 1;
    char* name = STRDUP("TABLES");
    CPSTR rt = _CP_str_null;
    int saved = errorc;
    // The engine's own access: the image follows the catalog's files only while this is set.
    __sql_catalog = 1;
    TFileId* fid = name ? TF_Open(&name, "SQL", "TABLES", nullptr, &rt) : nullptr;
    __sql_catalog = 0;
    errorc = saved;
    free(name);
    _CP_str_full_free(&rt);
    if (!fid) return 0;
    fid->Removable = 0;  // kept through TF_CloseFiles(0)
    layer->CatalogTeskFile = (TTeskFile*)CALLOC(1, sizeof(TTeskFile));
    if (!layer->CatalogTeskFile) return 0;
    layer->CatalogTeskFile->DataHandle = fid->DataHandle;
    layer->CatalogTeskFile->DictHandle = fid->DictHandle;
    layer->CatalogTeskFile->select_list = layer->CatalogTeskFile->iSubroutineIndex = -1;
    layer->CatalogFlag = 1;
    return 1;
}

void CatalogClose(void) {
    TFileLayer* layer = TF_Layer();
    if (!layer->CatalogTeskFile) return;
    TF_Close("TABLES", "SQL");
    free(layer->CatalogTeskFile);
    layer->CatalogTeskFile = nullptr;
    layer->CatalogFlag = 0;
}
