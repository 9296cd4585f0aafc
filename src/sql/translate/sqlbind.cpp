// Column binding: the tables of a FROM list are opened (dictionary and data level, and the
// file-defining item that lists the table's indexes), and each name a query level uses becomes a
// bound column: the attribute a dictionary item (or a catalogued table's description) gives it,
// its SQL and run-time types from the output conversion, its nesting level, whether it is a key or
// indexed, its VARIABLE node and the steps that extract its values from the item. Reserved names
// stand for the item id (A0, "!!!!"), the whole item ("####") and attributes by number (An).
// A name no table defines in a subquery is looked up in the outer levels (a correlated column).
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "q4/sdata.h"
#include "sql/codes/correl.h"
#include "sql/catalog/sqlinfo.h"
#include "sql/catalog/sqldesc.h"
#include "sql/files/sqlfile.h"
#include "sql/parse/sqlparse.h"
#include "sql/support/sqlsup.h"
#include "sql/support/stmtflags.h"
#include "sql/optimize/translevel.h"
#include "sql/translate/sqltrans.h"

static const char AM = (char)mk::AM;

// ---- texts ----

// Attribute n (1-based) of an item as a new string ("" when the item has fewer).
static char* attribute(const char* item, int n) {
    const char* p = nullptr;
    int len = 0;
    ExtractField(&p, &len, item, n, AM);
    return BlockToString(p ? p : "", (size_t)len);
}

static int whole_number(const char* s, int* out) {
    if (!s || !*s) return 0;
    char* end = nullptr;
    long v = strtol(s, &end, 10);
    if (*end || v < -1000000 || v > 1000000) return 0;
    *out = (int)v;
    return 1;
}

void GetErrParm(const char* text) {
    free(argerr);
    argerr = STRDUP(text);
}

// The offset is that of the first token equal to the name (after the qualifier and a full stop
// when there is one), outside quoted strings; names compare without regard to case.
static int word_at(const char* text, int i, const char* word) {
    size_t n = strlen(word);
    if (strncasecmp(text + i, word, n) != 0) return 0;
    unsigned char next = (unsigned char)text[i + n];
    if (isalnum(next) || next == '_' || next >= 0x80) return 0;
    if (i > 0) {
        unsigned char prev = (unsigned char)text[i - 1];
        if (isalnum(prev) || prev == '_' || prev >= 0x80) return 0;
    }
    return (int)n;
}

static int skip_blanks(const char* text, int i) {
    while (text[i] == ' ') i++;
    return i;
}

int NameOffset(const char* text, const char* qualifier, const char* name) {
    if (!text || !name) return -1;
    char quote = 0;
    for (int i = 0; text[i]; i++) {
        char c = text[i];
        if (quote) {
            if (c == quote) quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            continue;
        }
        if (!qualifier || !*qualifier) {
            if (word_at(text, i, name)) return i;
            continue;
        }
        int q = word_at(text, i, qualifier);
        if (!q) continue;
        int j = skip_blanks(text, i + q);
        if (text[j] != '.') continue;
        j = skip_blanks(text, j + 1);
        if (word_at(text, j, name)) return i;
    }
    return -1;
}

void MarkNameOffset(const char* qualifier, const char* name) {
    TParserInstance* inst = CurrentParserInstance;
    if (!inst) return;
    int at = NameOffset(inst->SQLText, qualifier, name);
    if (at < 0 && qualifier) at = NameOffset(inst->SQLText, nullptr, name);
    inst->SyntaxErrorPosition = at < 0 ? 0 : at;
}

// ---- tables ----

static char* read_item(int handle, const char* id) {
    if (handle < 0) return nullptr;
    CPSTR item = _CP_str_null, key = _CP_mkstr(id);
    int found = 0;
    int r = _CP_read(0, &item, handle, key, &found);
    _CP_str_free(key);
    char* text = r >= 0 ? BlockToString(CPTEXT(item), (size_t)CPLEN(item)) : nullptr;
    if (item != _CP_str_null) _CP_str_free(item);
    return text;
}

// Both levels of the file `name` of account (null: the session's own) through the engine's
// open-file table, which counts one more user of a file already open: tables naming one file share
// its handles. The table then holds t->dict and its DataHandle, and gives its use back in
// BoundTableDestructor; 0 when the file does not open (a refusal that is no message of its own).
static int open_both(TBoundTable* t, const char* account, const char* name) {
    char* file = STRDUP(name);
    char* path = nullptr;
    const int before = errorc;
    TFileId* fid = file ? TF_Open(&file, account, name, &path, &t->file.TeskFileName) : nullptr;
    free(file);
    if (!fid) {
        if (errorc == MSG_CANNOT_OPEN || errorc == MSG_TABLE_NOT_OPEN) errorc = before;  // the caller tries another name
        return 0;
    }
    t->dict = fid->DictHandle;
    t->file.DataHandle = fid->DataHandle;
    return 1;
}

// Names that reach the run time as file names: no marks, blanks or separators.
static int plain_name(const char* s) {
    if (!s || !*s) return 0;
    for (const unsigned char* p = (const unsigned char*)s; *p; p++)
        if (*p < 0x21 || *p >= 0xFB || *p == ',' || *p == ';') return 0;
    return 1;
}

void BoundTableDestructor(TBoundTable* t) {
    if (!t) return;
    TTeskFile* f = &t->file;
    if (f->DataHandle >= 0) TF_Close(t->name, t->account);
    FileDescriptionRelease(f);
    for (int L = 0; f->ProcessValueInfo && L < f->FileValueLevel; L++) free(f->ProcessValueInfo[L]);
    free(f->ProcessValueInfo);
    free(f->ProcessValueSizes);
    free(f->LoopFlag);
    free(f->EquivalentFileNodeId);
    free(f->PrimaryKeyTeskVarId);
    free(f->IndexedVar);
    free(f->MoreItemIdCells);
    free(t->name);
    free(t->account);
    free(t->alias);
    free(t->defining);
    free(t->indexes);
    free(t);
}

static void refuse_table(const char* account, const char* file) {
    errorc = MSG_NO_TABLE;
    GetErrParm(file ? file : "");
    MarkNameOffset(account, file ? file : "");
}

static TBoundTable* new_table(TTransLevel* L, const char* sql_name, const char* account, const char* file,
                              const char* alias) {
    TBoundTable* t = (TBoundTable*)CALLOC(1, sizeof(TBoundTable));
    if (!t) return nullptr;
    TTeskFile* f = &t->file;
    t->dict = -1;
    f->DataHandle = f->DictHandle = -1;
    f->select_list = f->iSubroutineIndex = -1;
    f->Nest = -1;
    f->count = 1000;
    f->ItemIdIndexInWhereTable = f->ItemIndexInWhereTable = -1;
    f->index = L->ntables;
    f->SelectId = L->select_id;
    f->nestidx[0] = f->nestidx[1] = f->nestidx[2] = 1;
    f->TeskFileName = f->dPtr = f->CPconstraint_subcall = f->ItemId = f->ItemBody = _CP_str_null;
    f->SQLname = STRDUP(sql_name);
    f->account = account ? STRDUP(account) : nullptr;
    f->name = file ? STRDUP(file) : nullptr;
    t->alias = STRDUP(alias ? alias : sql_name);
    return t;
}

// Both levels of the file of that name (t->name then holds it); 0 when they do not open.
static int open_named(TBoundTable* t, const char* account, const char* name) {
    int ok = name && open_both(t, account, name);
    if (ok) {
        free(t->name);
        t->name = STRDUP(name);
    }
    return ok;
}

// A file name written in small letters finds the file named in capitals. The name as written wins
// whenever that file exists, so it is looked for first; a name that opened only in capitals is
// remembered (with its account) while one text is translated, and a text naming it again opens the
// capitals at once. The next text looks again: between texts any process may create or delete
// either file, and nothing short of looking tells this one.
enum { CASES_KEPT = 32 };
static struct {
    char* account;
    char* written;
    unsigned text;  // the text that found it; an entry of an earlier text is free
} CapitalNames[CASES_KEPT];
static int NextCapitalName = 0;
static unsigned NamesText = 1;

void FileNamesNewText(void) { NamesText++; }

// A name without an account is the logged-on account's.
static const char* account_of(const char* account) { return account ? account : TESK_md ? TESK_md : ""; }

static int capitals_remembered(const char* account, const char* file) {
    const char* acc = account_of(account);
    for (int i = 0; i < CASES_KEPT; i++)
        if (CapitalNames[i].text == NamesText && CapitalNames[i].written && strcmp(CapitalNames[i].written, file) == 0 &&
            strcmp(CapitalNames[i].account, acc) == 0)
            return i;
    return -1;
}

static void remember_capitals(const char* account, const char* file) {
    int i = NextCapitalName;
    NextCapitalName = (NextCapitalName + 1) % CASES_KEPT;
    free(CapitalNames[i].account);
    free(CapitalNames[i].written);
    CapitalNames[i].account = STRDUP(account_of(account));
    CapitalNames[i].written = STRDUP(file);
    CapitalNames[i].text = NamesText;
}

static void forget_capitals(int i) {
    free(CapitalNames[i].account);
    free(CapitalNames[i].written);
    CapitalNames[i].account = CapitalNames[i].written = nullptr;
}

static int open_written_or_capitals(TBoundTable* t, const char* account, const char* file) {
    char* upper = STRDUP(file);
    for (char* p = upper; p && *p; p++) *p = (char)toupper((unsigned char)*p);
    int differs = upper && strcmp(upper, file) != 0;
    int known = differs ? capitals_remembered(account, file) : -1;
    int ok = known >= 0 && open_named(t, account, upper);
    if (!ok && known >= 0) forget_capitals(known);
    if (!ok && !errorc) ok = open_named(t, account, file);
    if (!ok && !errorc && differs && open_named(t, account, upper)) {
        ok = 1;
        remember_capitals(account, file);
    }
    free(upper);
    return ok;
}

// A table the SQL catalog knows is the file its entry names, in the entry's account. sized: the
// table is asked its size (a table no level plans needs none).
static TBoundTable* open_table(TTransLevel* L, node_t* name_node, const char* alias, int sized) {
    const char* sql_name = name_node->a1 ? name_node->a1->id : nullptr;
    const char* account = name_node->a2 ? name_node->a2->id : nullptr;
    const char* file = name_node->a3 ? name_node->a3->id : sql_name;
    if (!plain_name(file) || (account && !plain_name(account))) {
        refuse_table(nullptr, file);
        return nullptr;
    }
    TBoundTable* t = new_table(L, sql_name, account, name_node->a3 ? file : nullptr, alias);
    if (!t) return nullptr;
    char* base_path = nullptr;
    if (CatalogDescribe(&t->file, 1, &base_path)) {
        if (errorc == MSG_NO_TABLE) MarkNameOffset(account, file);
        BoundTableDestructor(t);
        return nullptr;
    }
    char *base_account = nullptr, *base_file = nullptr;
    if (t->file.Cataloged) {
        file = t->file.name;
        account = t->file.account;
        // A base path names the file that holds the table's rows, whatever the entry's own file.
        if (base_path && *base_path && !BasePathFile(base_path, &base_account, &base_file)) {
            file = base_file;
            account = base_account;
        }
        if ((base_path && *base_path && !base_file) || !plain_name(file) || (account && !plain_name(account))) {
            BoundTableDestructor(t);
            refuse_table(name_node->a2 ? name_node->a2->id : nullptr, name_node->a3 ? name_node->a3->id : sql_name);
            free(base_path);
            free(base_account);
            free(base_file);
            return nullptr;
        }
    }
    t->account = account ? STRDUP(account) : nullptr;
    int ok = open_written_or_capitals(t, account, file);
    free(base_account);
    free(base_file);
    if (!ok) {
        free(base_path);
        BoundTableDestructor(t);
        if (errorc != MSG_NO_MEMORY) refuse_table(name_node->a2 ? name_node->a2->id : nullptr, name_node->a3 ? name_node->a3->id : sql_name);
        return nullptr;
    }
    t->file.DictHandle = t->dict;
    // the file layer names the file (its index roots) by these: the name actually opened
    free(t->file.name);
    t->file.name = STRDUP(t->name);
    if (!t->file.account && t->account) t->file.account = STRDUP(t->account);
    // without a base path the item TableOpened read is the file's defining item: it is not read twice
    const bool own_item = !base_path || !*base_path;
    const int found = TableOpened(&t->file, base_path, sized);
    free(base_path);
    if (own_item && t->dict >= 0) t->defining = found ? BlockToString(CPTEXT(t->file.dPtr), (size_t)CPLEN(t->file.dPtr)) : nullptr;
    else t->defining = read_item(t->dict, t->name);
    t->indexes = t->defining ? attribute(t->defining, 8) : nullptr;
    return t;
}

static int add_table(TTransLevel* L, TBoundTable* t) {
    TBoundTable** a = (TBoundTable**)REALLOC(L->tables, sizeof(TBoundTable*) * (size_t)(L->ntables + 1));
    if (!a) {
        BoundTableDestructor(t);
        return MSG_NO_MEMORY;
    }
    L->tables = a;
    a[L->ntables++] = t;
    return 0;
}

TBoundTable* OpenTableByName(TTransLevel* L, const char* sqlname, const char* account) {
    node_t name = {}, leaf = {}, acc = {};
    name.typ = NK_CONCAT;
    name.cnt = 1;
    leaf.id = (char*)sqlname;
    name.a1 = &leaf;
    if (account && *account) {
        acc.id = (char*)account;
        name.a2 = &acc;
        name.cnt = 2;
    }
    TBoundTable* t = open_table(L, &name, nullptr, 1);
    if (t && add_table(L, t)) return nullptr;
    return t;
}

static int open_tables(TTransLevel* L, node_t* from, int sized) {
    // the FROM list is left-nested: gather its items in source order without recursion
    int n = 0;
    for (node_t* p = from; p; p = (p->typ == NK_CLAUSE && p->etyp == CL_LIST && p->cnt == 2) ? p->a1 : nullptr) n++;
    node_t** items = (node_t**)CALLOC((size_t)n + 1, sizeof(node_t*));
    if (!items) return errorc;
    int k = n;
    for (node_t* p = from; p; p = (p->typ == NK_CLAUSE && p->etyp == CL_LIST && p->cnt == 2) ? p->a1 : nullptr)
        items[--k] = (p->typ == NK_CLAUSE && p->etyp == CL_LIST && p->cnt == 2) ? p->a2 : p;
    for (int i = 0; i < n && !errorc; i++) {
        node_t* item = items[i];
        if (item->typ == NK_CLAUSE && item->etyp == CL_JOIN) {
            errorc = MSG_NOT_IMPLEMENTED;  // outer joins are not translated
            break;
        }
        const char* alias = nullptr;
        if (item->typ == NK_ALIAS) {
            alias = item->a2 ? item->a2->id : nullptr;
            item = item->a1;
        }
        if (!item || item->typ != NK_CONCAT) {
            errorc = MSG_INTERNAL;
            break;
        }
        TBoundTable* t = open_table(L, item, alias, sized);
        if (t) add_table(L, t);
    }
    free(items);
    return errorc;
}

int OpenFromTables(TTransLevel* L, node_t* from) { return open_tables(L, from, 1); }

int OpenInsertTarget(TTransLevel* L, node_t* table) { return open_tables(L, table, 0); }

// ---- columns ----

// The room kept for n columns of a level (the arrays only grow): a power of two, at least 4.
static size_t column_room(int n) {
    if (n <= 0) return 0;
    size_t r = 4;
    while (r < (size_t)n) r *= 2;
    return r;
}

static TTeskVar* new_var(TTransLevel* L, const char* name, const TBoundTable* t) {
    int pos = L->ncolumns;
    if ((size_t)pos + 1 > column_room(pos)) {
        size_t room = column_room(pos + 1);
        TTeskVar** cols = (TTeskVar**)REALLOC(L->columns, sizeof(TTeskVar*) * room);
        if (!cols) return nullptr;
        L->columns = cols;
        TValueType* types = (TValueType*)REALLOC(L->types, sizeof(TValueType) * room);
        if (!types) return nullptr;
        L->types = types;
    }
    TTeskVar** cols = L->columns;
    TValueType* types = L->types;
    memset(&types[pos], 0, sizeof types[pos]);
    TTeskVar* v = (TTeskVar*)CALLOC(1, sizeof(TTeskVar));
    if (!v) return nullptr;
    v->name = STRDUP(name);
    v->file = STRDUP(t ? t->alias : "");
    v->indx = pos;
    v->sindx = v->ResultIndex = -1;
    v->ListNumber = v->ConnectionId = v->Place = -1;
    v->TeskScale = 1;
    v->fileptr = t ? (TTeskFile*)&t->file : nullptr;
    v->rt_type = IT_MULTITYPE;
    cols[pos] = v;
    L->ncolumns = pos + 1;
    return v;
}

static int make_var_node(TTransLevel* L, TTeskVar* v) {
    v->var_node = Make__VARIABLE_node(v->indx, L->select_id, (TType)v->rt_type);
    return v->var_node ? 0 : MSG_NO_MEMORY;
}

// A hidden column of the where line (the item body or an attribute a deeper value comes from).
static int hidden_column(TTransLevel* L, TBoundTable* t) {
    TTeskVar* v = new_var(L, "", t);
    if (!v) return -1;
    v->rt_type = IT_LSTRING;
    v->op_type = 2;
    return v->indx;
}

static int append_var(TTeskVar*** array, int* count, TTeskVar* v) {
    TTeskVar** a = (TTeskVar**)REALLOC(*array, sizeof(TTeskVar*) * (size_t)(*count + 1));
    if (!a) return 0;
    a[(*count)++] = v;
    *array = a;
    return 1;
}

static void make_key(TBoundTable* t, TTeskVar* v) {
    if (t->file.PrimaryKeyLevelNumber > 0) return;
    if (append_var(&t->file.PrimaryKeyTeskVarId, &t->file.PrimaryKeyLevelNumber, v)) v->PrimaryLevel = 1;
}

// Grows the table's extraction levels to n (new levels empty, no loop).
static int grow_levels(TBoundTable* t, int n) {
    TTeskFile* f = &t->file;
    if (n <= f->FileValueLevel) return 1;
    TProcessValueInfo** steps = (TProcessValueInfo**)REALLOC(f->ProcessValueInfo, sizeof(void*) * (size_t)n);
    if (!steps) return 0;
    f->ProcessValueInfo = steps;
    int* sizes = (int*)REALLOC(f->ProcessValueSizes, sizeof(int) * (size_t)n);
    if (!sizes) return 0;
    f->ProcessValueSizes = sizes;
    int16_t* loops = (int16_t*)REALLOC(f->LoopFlag, sizeof(int16_t) * (size_t)n);
    if (!loops) return 0;
    f->LoopFlag = loops;
    for (int L = f->FileValueLevel; L < n; L++) {
        steps[L] = nullptr;
        sizes[L] = 0;
        loops[L] = 0;
    }
    f->FileValueLevel = (int16_t)n;
    return 1;
}

static const char Delims[4] = {0, (char)mk::AM, (char)mk::VM, (char)mk::SVM};

// One extraction step at level L (0-based) from a where-line cell into another.
static int add_step(TBoundTable* t, int L, int source, int target, int extract, TTeskVar* column) {
    TTeskFile* f = &t->file;
    int n = f->ProcessValueSizes[L];
    TProcessValueInfo* a = (TProcessValueInfo*)REALLOC(f->ProcessValueInfo[L], sizeof(TProcessValueInfo) * (size_t)(n + 1));
    if (!a) return 0;
    f->ProcessValueInfo[L] = a;
    memset(&a[n], 0, sizeof a[n]);
    a[n].SourceWhereTablePos = source;
    a[n].TargetWhereTablePos = target;
    a[n].ExtractIndex = extract;
    a[n].DelimiterFound = 1;
    a[n].Mark = Delims[L + 1];
    a[n].VariableDescription = column;
    a[n].Correlative = column && column->FCorrelation ? &column->FCorrelation : nullptr;
    f->ProcessValueSizes[L] = n + 1;
    if (extract < 0) f->LoopFlag[L] = 1;
    return 1;
}

static int item_id_cell(TBoundTable* t, TTeskVar* v);

// The steps that bring a column's values into its where-line cell, outermost level first: the
// attribute from the item body (or the item id, for its column with a correlative), then every value
// (and subvalue) of it in turn.
static int extraction_steps(TTransLevel* L, TBoundTable* t, TTeskVar* v) {
    int levels = v->LevelsNumber < 1 ? 1 : v->LevelsNumber;
    if (!grow_levels(t, levels)) return MSG_NO_MEMORY;
    if (t->file.ItemIndexInWhereTable < 0) {
        int cell = hidden_column(L, t);
        if (cell < 0) return MSG_NO_MEMORY;
        t->file.ItemIndexInWhereTable = cell;
    }
    int source = t->file.ItemIndexInWhereTable;
    if (v->RetrieveType == 0) {
        // the item id's column with a correlative: its step applies the correlative to the id
        if (t->file.ItemIdIndexInWhereTable < 0) {
            int cell = hidden_column(L, t);
            if (cell < 0 || item_id_cell(t, L->columns[cell]) != 0) return MSG_NO_MEMORY;
        }
        source = t->file.ItemIdIndexInWhereTable;
    }
    for (int k = 0; k < levels; k++) {
        int last = k == levels - 1;
        int target = last ? v->indx : hidden_column(L, t);
        if (target < 0) return MSG_NO_MEMORY;
        if (!last) L->columns[target]->op_type = -1;
        if (last && v->CorrelationText && !v->FCorrelation) {
            // the step applies the correlative in its F form; one that does not translate is left out
            CPSTR f = TranslateCorrelation(t->dict, v->name, v->CorrelationText);
            if (f != _CP_str_null) v->FCorrelation = f;
        }
        if (!add_step(t, k, source, target, k == 0 ? v->counter : -1, last ? v : nullptr)) return MSG_NO_MEMORY;
        source = target;
    }
    return 0;
}

// The hidden column that shows every value of a parent's multivalued column v in a row of the
// parent (made once per level): a text whose width leaves room for three values. Null with errorc,
// or without it for a column that needs none (one value, or a correlative that makes its values).
TTeskVar* ShownColumn(TTransLevel* L, TTeskVar* v, TValueType* type) {
    if (!v->MultiValued || v->LevelsNumber != 1 || v->RetrieveType == 0 || v->CorrelationText) return nullptr;
    for (int i = 0; i < L->ncolumns; i++)
        if (L->columns[i]->Shows == v) {
            *type = L->types[i];
            return L->columns[i];
        }
    TBoundTable* t = nullptr;
    for (int i = 0; i < L->ntables && !t; i++)
        if (&L->tables[i]->file == v->fileptr) t = L->tables[i];
    if (!t) return nullptr;
    const TValueType own = L->types[v->indx];  // new_var may move the level's types
    int width;
    switch (own.TypeId) {
    case ID_DECIMAL: width = own.type_desc.num_type.precision + 2; break;
    case ID_DATE: width = 10; break;
    case ID_TIME: width = 8; break;
    case ID_TIMESTAMP: width = 19; break;
    default: width = own.type_desc.char_type.length; break;
    }
    TTeskVar* d = new_var(L, v->name, t);
    if (!d) {
        errorc = MSG_NO_MEMORY;
        return nullptr;
    }
    d->rt_type = IT_LSTRING;
    d->op_type = 2;
    d->LevelsNumber = 1;
    d->counter = v->counter;
    d->RetrieveType = v->RetrieveType;
    d->Shows = v;
    TValueType* dt = &L->types[d->indx];
    dt->TypeId = ID_VARCHAR;
    dt->Nullable = NULLABLE;
    dt->type_desc.char_type.length = dt->type_desc.char_type.width = (width < 4 ? 4 : width) * 3 + 2;
    dt->type_desc.char_type.justif = own.TypeId == ID_DECIMAL;
    if ((errorc = make_var_node(L, d)) != 0 || (errorc = extraction_steps(L, t, d)) != 0) return nullptr;
    *type = *dt;
    return d;
}

// The item id's cell: the first column of the item id gets the table's cell, a further one (another
// name for it) a cell of its own that every read fills too.
static int item_id_cell(TBoundTable* t, TTeskVar* v) {
    auto append16 = [](int16_t** a, int16_t* n, int value) {
        int16_t* g = (int16_t*)REALLOC(*a, sizeof(int16_t) * (size_t)(*n + 1));
        if (!g) return 0;
        g[(*n)++] = (int16_t)value;
        *a = g;
        return 1;
    };
    TTeskFile* f = &t->file;
    if (f->ItemIdIndexInWhereTable < 0 || f->ItemIdIndexInWhereTable == v->indx) {
        f->ItemIdIndexInWhereTable = v->indx;
        return 0;
    }
    for (int i = 0; i < f->NumberOfMoreItemIdCells; i++)
        if (f->MoreItemIdCells[i] == v->indx) return 0;
    return append16(&f->MoreItemIdCells, &f->NumberOfMoreItemIdCells, v->indx) ? 0 : MSG_NO_MEMORY;
}

// An index definition (a value of attribute 8 of the file-defining item) such as "IA3" indexes
// attribute 3; "IA0" the item id. With a correlative the definition's text after its first 'a'
// is compared with the correlative's. An index marked 'C' after its 'I' ("ICA3") serves only under
// the casing mode (flags 16 and 32), and an unmarked one only outside it.
static int index_matches(const char* def, const TTeskVar* v) {
    if (def[0] != 'I' && def[0] != 'i') return 0;
    if ((def[1] == 'C' || def[1] == 'c') != (CasingFlag != 0)) return 0;
    const char* a = strpbrk(def, "aA");
    if (!a) return 0;
    if (v->CorrelationText && CPLEN(v->CorrelationText) > 0) {
        size_t n = (size_t)CPLEN(v->CorrelationText);
        const char* corr = CPTEXT(v->CorrelationText);
        return strlen(a) == n && strncasecmp(a, corr, n) == 0;
    }
    int number = 0;
    const char* end = a + 1;
    while (isdigit((unsigned char)*end)) number = number * 10 + (*end++ - '0');
    if (end == a + 1 || (*end && *end != 'a' && *end != 'A')) return 0;
    return number == (v->RetrieveType == 0 ? 0 : v->counter);
}

static void check_for_index(TBoundTable* t, TTeskVar* v) {
    if (t->file.Cataloged && !TableIndexesColumn(&t->file, v->name)) return;  // another table's index
    for (char* p = t->indexes; p && *p;) {
        char* vm = strchr(p, (char)mk::VM);
        if (vm) *vm = 0;
        int match = index_matches(p, v);
        if (vm) *vm = (char)mk::VM;
        if (match) {
            if (append_var(&t->file.IndexedVar, &t->file.MaxIndexedVar, v)) v->Indexed = 1;
            break;
        }
        p = vm ? vm + 1 : nullptr;
    }
}

// ---- types from conversions ----

static void decimal_type(TValueType* type, int precision, int scale) {
    type->TypeId = ID_DECIMAL;
    type->type_desc.num_type.precision = (int16_t)precision;
    type->type_desc.num_type.scale = (int16_t)scale;
}

// "MRn" gets scale n and divides stored numbers by 10^n itself: the conversion it formats with
// gets a scaling digit of 0 ("MR2" becomes "MR20"); "MRnm" keeps m and divides by 10^m.
static void numeric_type(TTeskVar* v, TValueType* type, char** conv, int width) {
    char* c = *conv;
    int scale = 0;
    long factor = 1;
    if (isdigit((unsigned char)c[2])) {
        scale = c[2] - '0';
        if (c[3] >= '1' && c[3] <= '9') {
            for (int i = 0; i < c[3] - '0'; i++) factor *= 10;
        } else {
            size_t n = strlen(c);
            char* s = (char*)MALLOC(n + 2);
            if (s) {
                memcpy(s, c, 3);
                s[3] = '0';
                memcpy(s + 4, c + 3, n - 3 + 1);
                free(c);
                *conv = s;
            }
            for (int i = 0; i < scale; i++) factor *= 10;
        }
    }
    v->TeskScale = factor;
    int precision = width - 1 - (scale ? 1 : 0);
    decimal_type(type, precision < 1 ? 1 : precision, scale);
    v->rt_type = IT_ARITH;
}

static void type_from_conversion(TTeskVar* v, TValueType* type, char** conv, int width, char justification) {
    const char* c = *conv;
    char c0 = (char)toupper((unsigned char)c[0]), c1 = c0 ? (char)toupper((unsigned char)c[1]) : 0;
    memset(type, 0, sizeof *type);
    if (c0 == 'M' && c1 == 'R') {
        numeric_type(v, type, conv, width);
    } else if (c0 == 'D') {
        type->TypeId = ID_DATE;
        v->rt_type = IT_DATE;
    } else if (c0 == 'M' && c1 == 'T') {
        type->TypeId = ID_TIME;
        v->rt_type = IT_TIME;
    } else {
        type->TypeId = ID_UNKNOWN;
        type->type_desc.char_type.length = width;
        type->type_desc.char_type.width = width;
        type->type_desc.char_type.justif = (int16_t)(toupper((unsigned char)justification) == 'R');
        v->rt_type = IT_MULTITYPE;
    }
    type->Nullable = NULLABLE;
}

static CPSTR cp_text(const char* s) { return s && *s ? _CP_mkstr(s) : nullptr; }

// Attributes 1 to n of an item, each a C string in one block (attributes the item lacks are
// empty); the block, to be freed, or null without memory.
static char* attributes(const char* item, int n, const char** out) {
    size_t len = strlen(item);
    char* block = (char*)MALLOC(len + 1);
    if (!block) return nullptr;
    memcpy(block, item, len + 1);
    char* p = block;
    for (int i = 0; i < n; i++) {
        out[i] = p;
        char* end = strchr(p, AM);
        if (end) *end = 0;
        p = end ? end + 1 : block + len;
    }
    return block;
}

// A column described by a dictionary attribute-definition item.
static int fill_dict(TTransLevel* L, TBoundTable* t, TTeskVar* v, const char* item) {
    const char* attrs[10];
    char* block = attributes(item, 10, attrs);
    const char *a2 = block ? attrs[1] : nullptr, *a4 = block ? attrs[3] : nullptr, *a8 = block ? attrs[7] : nullptr,
               *a9 = block ? attrs[8] : nullptr, *a10 = block ? attrs[9] : nullptr;
    // the conversion is its own string: the numeric type may write its scale into it
    char* a7 = block ? STRDUP(attrs[6]) : nullptr;
    int result = 0, width = 10;
    if (!block || !a7) {
        result = MSG_NO_MEMORY;
    } else if (!whole_number(a2, &v->counter) || v->counter < 0 || (*a10 && !whole_number(a10, &width))) {
        result = MSG_BAD_DICTIONARY;
    } else {
        char kind = (char)toupper((unsigned char)a4[0]);
        v->LevelsNumber = kind == 'C' || kind == 'D' ? 2 : 1;
        if (kind == 'C') {
            for (int i = 0; i < L->ncolumns; i++) {
                TTeskVar* o = L->columns[i];
                if (o != v && o->fileptr == v->fileptr && o->RetrieveType == 1 && o->counter != v->counter)
                    result = MSG_TWO_CONTROLLING;
            }
            v->RetrieveType = 1;
        } else {
            v->RetrieveType = 2;
        }
        v->CorrelationText = cp_text(a8);
        v->Correlation = v->CorrelationText ? &v->CorrelationText : nullptr;
        if (v->counter == 0) {
            v->RetrieveType = 0;
            v->LevelsNumber = 1;
            // a correlative's result is no item id: a key read by it would find the wrong item
            if (toupper((unsigned char)item[0]) == 'A' && !v->CorrelationText) make_key(t, v);
        }
        type_from_conversion(v, &L->types[v->indx], &a7, width, a9[0]);
        v->Oconv = cp_text(a7);
        if (v->RetrieveType == 0) L->types[v->indx].Nullable = NOTNULL;
    }
    free(a7);
    free(block);
    return result;
}

// ---- catalogued tables ----

static int catalog_rt(int data_type) {
    switch (data_type) {
    case DT_CHAR: case DT_VARCHAR: return IT_LSTRING;
    case DT_DATE: return IT_DATE;
    case DT_DECIMAL: case DT_INTEGER: case DT_SMALLINT: case DT_MONEY: return IT_ARITH;
    case DT_LONGVARBINARY: return IT_LONGVARBINARY;
    case DT_TIMESTAMP: return IT_TIMESTAMP;
    case DT_TIME: return IT_TIME;
    default: return -1;
    }
}

// A column of a catalogued table. A column described by another (a synonym: retrieve type 3) takes
// the description of the column its default value names.
static int fill_catalog(TTransLevel* L, TBoundTable* t, TTeskVar* v, TAttributeItem* a) {
    int rt = catalog_rt(a->DataType);
    if (rt < 0) return MSG_NOT_IMPLEMENTED;
    v->LevelsNumber = a->LevelsNumber < 1 ? 1 : a->LevelsNumber;
    v->counter = a->counter;
    // the catalog keeps the item id as attribute 0 of the first key column
    v->RetrieveType = a->counter == 0 && v->LevelsNumber == 1 ? 0 : a->RetrieveType;
    v->rt_type = rt;
    v->MultiValued = v->LevelsNumber == 1 && a->ControlDependence == DEPENDENT;
    v->CorrelationText = cp_text(a->Correlative);
    v->Correlation = v->CorrelationText ? &v->CorrelationText : nullptr;
    long scale = 1;
    for (int i = 0; rt == IT_ARITH && i < a->Scale; i++) scale *= 10;
    v->TeskScale = scale;
    if (a->RetrieveType == RETRIEVE_KEY && (v->LevelsNumber == 2 || v->LevelsNumber == 3))
        t->file.Controlling[v->LevelsNumber] = v->counter;
    if (a->PrimaryLevel == 1) {
        if (append_var(&t->file.PrimaryKeyTeskVarId, &t->file.PrimaryKeyLevelNumber, v)) v->PrimaryLevel = 1;
    } else if (a->PrimaryLevel == 2 || a->PrimaryLevel == 3) {
        v->PrimaryLevel = a->PrimaryLevel;
    }
    L->types[v->indx] = a->AttributeType;
    return 0;
}

// ---- binding ----

TTeskVar* EntryColumn(const TTeskVarId* e) { return e ? e->TeskVar : nullptr; }

// Reserved names: 0 the item id ("!!!!" and A0), 1 the whole item ("####"), 2 attribute n (An).
static int reserved(const char* name, int* n) {
    if (strcmp(name, "!!!!") == 0) return 0;
    if (strcmp(name, "####") == 0) return 1;
    if ((name[0] != 'A' && name[0] != 'a') || !name[1]) return -1;
    int v = 0;
    for (const char* p = name + 1; *p; p++) {
        if (!isdigit((unsigned char)*p) || v > 100000) return -1;
        v = v * 10 + (*p - '0');
    }
    *n = v;
    return v == 0 ? 0 : 2;
}

static TTeskVar* existing(TTransLevel* L, const char* name, const char* alias) {
    for (int i = 0; i < L->ncolumns; i++) {
        TTeskVar* v = L->columns[i];
        if (v->op_type == 0 && v->name && cistrcmp(v->name, name) == 0 && cistrcmp(v->file, alias) == 0) return v;
    }
    return nullptr;
}

static TTeskVar* bind_reserved(TTransLevel* L, TBoundTable* t, const char* name, int mode, int n) {
    TTeskVar* v = existing(L, name, t->alias);
    if (v) return v;
    v = new_var(L, name, t);
    if (!v) return nullptr;
    TValueType* type = &L->types[v->indx];
    type->TypeId = ID_VARCHAR;
    type->type_desc.char_type.length = type->type_desc.char_type.width = 10;
    type->Nullable = mode == 0 ? NOTNULL : NULLABLE;
    v->rt_type = IT_LSTRING;
    if (mode == 0) {
        v->RetrieveType = 0;
        if ((errorc = item_id_cell(t, v)) != 0) return nullptr;
        if (strcmp(name, "!!!!") != 0) make_key(t, v);
    } else if (mode == 1) {
        t->file.ItemIndexInWhereTable = v->indx;
    } else {
        v->counter = n;
        v->LevelsNumber = 1;
        v->RetrieveType = 2;
    }
    if (make_var_node(L, v)) return nullptr;
    if (mode == 2 && extraction_steps(L, t, v)) return nullptr;
    check_for_index(t, v);
    return v;
}

// A column that could not be described is taken back (it is the level's last).
static void drop_last(TTransLevel* L, TTeskVar* v) {
    if (L->ncolumns == 0 || L->columns[L->ncolumns - 1] != v) return;
    L->ncolumns--;
    TTeskFile* f = v->fileptr;
    if (f && f->PrimaryKeyLevelNumber > 0 && f->PrimaryKeyTeskVarId[f->PrimaryKeyLevelNumber - 1] == v)
        f->PrimaryKeyLevelNumber--;
    free(v->name);
    free(v->file);
    if (v->CorrelationText) _CP_str_free(v->CorrelationText);
    if (v->FCorrelation) _CP_str_free(v->FCorrelation);
    if (v->Oconv) _CP_str_free(v->Oconv);
    free(v);
}

static TTeskVar* describe(TTransLevel* L, TBoundTable* t, const char* name, const char* item, TCreateInfo* info,
                          TAttributeItem* a) {
    TTeskVar* v = existing(L, name, t->alias);
    if (v) return v;
    v = new_var(L, name, t);
    if (!v) return nullptr;
    errorc = info ? fill_catalog(L, t, v, a) : fill_dict(L, t, v, item);
    if (errorc) {
        drop_last(L, v);
        return nullptr;
    }
    if (make_var_node(L, v)) return nullptr;
    if (v->RetrieveType == 0 && !v->CorrelationText) {
        if ((errorc = item_id_cell(t, v)) != 0) return nullptr;
    } else if ((errorc = extraction_steps(L, t, v)) != 0) {
        return nullptr;
    }
    check_for_index(t, v);
    return v;
}

// A column of a catalogued table's entry (another name for a column gives the column it stands
// for), under the name as written or in capitals or small letters; null when the entry has none
// (or the name leads nowhere), with errorc set only for a damaged entry.
static TAttributeItem* catalog_column(TBoundTable* t, const char* name) {
    char* forms[3] = {STRDUP(name), STRDUP(name), STRDUP(name)};
    for (char* p = forms[1]; p && *p; p++) *p = (char)toupper((unsigned char)*p);
    for (char* p = forms[2]; p && *p; p++) *p = (char)tolower((unsigned char)*p);
    TAttributeItem* a = nullptr;
    for (int i = 0; i < 3 && !a && forms[i]; i++) {
        if (FillAttributeFromItem(&a, forms[i], &t->file) == MSG_UNKNOWN_COLUMN) {
            errorc = 0;
            free(argerr);
            argerr = nullptr;
            a = nullptr;
        }
        if (errorc) break;
    }
    for (char* f : forms) free(f);
    return a;
}

// Whether a table defines a name: its dictionary item (not a file-defining 'D' item), or for a
// catalogued table its description's column.
static int defines(TBoundTable* t, const char* name, char** item, TCreateInfo** info, TAttributeItem** a) {
    *item = nullptr;
    *info = nullptr;
    *a = nullptr;
    if (t->file.Cataloged) {
        *a = catalog_column(t, name);
        if (*a) *info = t->file.FileInfo;
        return *a != nullptr;
    }
    char* text = read_item(t->dict, name);
    if (!text) {
        // dictionaries keep their names in capitals: a name written in small letters finds them too
        char* upper = STRDUP(name);
        if (upper) {
            for (char* p = upper; *p; p++) *p = (char)toupper((unsigned char)*p);
            if (strcmp(upper, name) != 0) text = read_item(t->dict, upper);
            free(upper);
        }
    }
    if (text && (text[0] == 'D' || text[0] == 'd')) {
        free(text);
        text = nullptr;
    }
    *item = text;
    return text != nullptr;
}

// Binds a name in the level's own tables: the column, or null with message 1 (not found here; no
// name in argerr yet) or another message.
static TTeskVar* bind_here(TTransLevel* L, const char* name, const char* qualifier) {
    TBoundTable* found = nullptr;
    char* found_item = nullptr;
    TCreateInfo* found_info = nullptr;
    TAttributeItem* found_attr = nullptr;
    int qualifier_known = 0;
    for (int i = 0; i < L->ntables && !errorc; i++) {
        TBoundTable* t = L->tables[i];
        if (qualifier && cistrcmp(t->alias, qualifier) != 0) continue;
        qualifier_known = 1;
        char* item;
        TCreateInfo* info;
        TAttributeItem* a;
        if (!defines(t, name, &item, &info, &a)) continue;
        if (found) {
            free(item);
            errorc = MSG_AMBIGUOUS;
            break;
        }
        found = t;
        found_item = item;
        found_info = info;
        found_attr = a;
        if (qualifier) break;
    }
    TTeskVar* v = nullptr;
    if (!errorc && found) v = describe(L, found, name, found_item, found_info, found_attr);
    free(found_item);
    if (errorc || found) return v;
    // the reserved names bind to the qualified table, or unqualified to the only table
    int n = 0, mode = reserved(name, &n);
    if (mode >= 0 && L->ntables > 0) {
        if (!qualifier && L->ntables > 1) {
            errorc = MSG_AMBIGUOUS;
            return nullptr;
        }
        TBoundTable* t = L->tables[0];
        for (int i = 0; qualifier && qualifier_known && i < L->ntables; i++)
            if (cistrcmp(L->tables[i]->alias, qualifier) == 0) t = L->tables[i];
        return bind_reserved(L, t, name, mode, n);
    }
    errorc = MSG_NO_COLUMN;
    return nullptr;
}

static void name_failed(const char* name, const char* qualifier) {
    if (errorc == MSG_NO_COLUMN || errorc == MSG_AMBIGUOUS || errorc == MSG_BAD_DICTIONARY ||
        errorc == MSG_TWO_CONTROLLING) {
        if (!argerr) GetErrParm(name);
        MarkNameOffset(qualifier, name);
    }
}

// Binds a name in the level, then (a subquery's name that no table here defines) in each outer
// level in turn; a column found outside marks the level correlated.
static TTeskVar* bind_anywhere(TTransLevel* L, const char* name, const char* qualifier) {
    TTeskVar* v = bind_here(L, name, qualifier);
    if (v || errorc != MSG_NO_COLUMN || (L->part_type != 2 && L->part_type != 4)) return v;
    for (TTransLevel* o = L->parent; o; o = o->parent) {
        errorc = 0;
        v = bind_here(o, name, qualifier);
        if (v) {
            for (TTransLevel* s = L; s != o; s = s->parent) s->correl = 1;
            return v;
        }
        if (errorc != MSG_NO_COLUMN) return nullptr;
        if (o->part_type != 2 && o->part_type != 4) break;
    }
    errorc = MSG_NO_COLUMN;
    return nullptr;
}

static void bind_pass(TTransLevel* L, int pass);

// A nested table's rows are the values of its key column at its value level (the controlling
// column): that column is bound first, so its values count the level's rows whichever columns a
// statement names (a row whose named columns are empty is still a row), and a statement that names
// none of the level's columns still reads, changes or deletes rows, not the items that hold them.
// A table whose rows have no key column of their own (the parent's key alone) loops on its first
// column at the value level.
static void bind_controlling(TTransLevel* L, TBoundTable* t) {
    const TCPInfo* c = t->file.CPInfo;
    if (!t->file.Cataloged || !t->file.FileInfo || !t->file.FileInfo->NestedKeys || !c) return;
    char* first = nullptr;
    TAttributeItem* first_column = nullptr;
    for (int p = 1; !errorc; p++) {
        CPSTR text = _CP_str_null;
        _CP_extract(&text, c->ColumnNames, p, 0, 0);
        char* name = CPLEN(text) ? BlockToString(CPTEXT(text), (size_t)CPLEN(text)) : nullptr;
        _CP_str_full_free(&text);
        if (!name) break;
        TAttributeItem* a = catalog_column(t, name);
        if (a && a->RetrieveType == RETRIEVE_KEY && a->LevelsNumber >= 2 && a->LevelsNumber <= 3 &&
            !t->file.Controlling[a->LevelsNumber])
            describe(L, t, name, nullptr, t->file.FileInfo, a);
        if (a && a->LevelsNumber == 2 && !first) {
            first = name;
            first_column = a;
        } else {
            free(name);
        }
    }
    if (!errorc && first && !t->file.Controlling[2]) describe(L, t, first, nullptr, t->file.FileInfo, first_column);
    free(first);
}

// Names the dictionaries define are bound before the reserved names, so that a table whose
// dictionary describes its item id keys on that column rather than on A0.
int BindLevel(TTransLevel* L) {
    for (int i = 0; i < L->ntables && !errorc; i++) bind_controlling(L, L->tables[i]);
    for (int pass = 0; pass < 2; pass++) bind_pass(L, pass);
    return errorc;
}

static void bind_pass(TTransLevel* L, int pass) {
    for (TTeskVarId* e = L->list ? L->list->First : nullptr; e && !errorc; e = e->Next) {
        int n = 0;
        if (e->TeskVar || (reserved(e->name, &n) >= 0) != (pass == 1)) continue;
        TTeskVar* v = bind_anywhere(L, e->name, e->file);
        if (!v && errorc == MSG_NO_COLUMN) {
            // left for its use to report (an ORDER BY key may name a title instead)
            errorc = 0;
            free(argerr);
            argerr = nullptr;
            continue;
        }
        if (!v) {
            name_failed(e->name, e->file);
            break;
        }
        e->TeskVar = v;
    }
}

TTeskVar* BindName(TTransLevel* L, const char* name, const char* qualifier) {
    TTeskVarId* e = L->list ? put_var(L->list, name, qualifier, nullptr) : nullptr;
    if (e && e->TeskVar) return e->TeskVar;
    TTeskVar* v = bind_anywhere(L, name, qualifier);
    if (!v) {
        name_failed(name, qualifier);
        return nullptr;
    }
    if (e) e->TeskVar = v;
    return v;
}
