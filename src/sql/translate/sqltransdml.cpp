// Translation of the statements that change rows: searched DELETE and UPDATE (the SELECT block
// that finds the rows, with the row end that deletes or changes them and the UPDATE's assignments),
// positioned DELETE and UPDATE (the row end alone, over the table of a cursor's query)
// and INSERT (VALUES, DEFAULT VALUES and INSERT ... SELECT into one INSERT_ST node over the table's
// columns in catalog order), and the column lists of a catalogued table and of the tables that
// reference it.
#include <cstdlib>
#include <cstring>

#include "q4/sdata.h"
#include "sql/optimize/optimize.h"
#include "sql/support/caller.h"
#include "sql/stmt/cursor.h"
#include "sql/catalog/sqldesc.h"
#include "sql/exec/nodes.h"
#include "sql/files/sqlfile.h"
#include "sql/support/sqlsup.h"
#include "sql/translate/sqltrans.h"

static int is_leaf(const node_t* n) { return n && n->cnt == 0; }
static int is_clause(const node_t* n, int code) { return n && !is_leaf(n) && n->typ == NK_CLAUSE && n->etyp == code; }

// ---- DELETE and UPDATE ----

// Whether a value of one run-time type can be stored in a column of another.
int ChkUpdColType(int value, int column) {
    int ok;
    switch (value) {
    case IT_UNKNOWN: case IT_BINARY: ok = 0; break;
    case IT_LSTRING: case IT_RSTRING: case IT_ANYSTRING:
        ok = column == IT_LSTRING || column == IT_RSTRING || column == IT_MULTITYPE;
        break;
    case IT_INTEGER: ok = column == IT_DATE; break;
    case IT_MULTITYPE: ok = column != IT_UNKNOWN; break;
    case IT_NULL: ok = 1; break;
    default: ok = value > IT_LONGVARBINARY || value == column || column == IT_MULTITYPE; break;
    }
    if (!ok) errorc = MSG_TYPE_MISMATCH;
    return errorc;
}

static int MakeUpdNode(TTransLevel* L, node_t* list, __UPDATE_node* node) {
    int n = 0;
    node_t** items = ListItems(list, &n);
    if (!items) return errorc;
    TTeskVar** cols = (TTeskVar**)CALLOC((size_t)n + 1, sizeof(TTeskVar*));
    TNodePtr* values = (TNodePtr*)CALLOC((size_t)n + 1, sizeof(TNodePtr));
    CPSTR* str = (CPSTR*)CALLOC((size_t)n + 1, sizeof(CPSTR));
    node->updated = cols;
    node->values = values;
    node->str = str;
    node->maxupd = 0;
    if (!cols || !values || !str) return free(items), errorc;
    node->maxupd = n;
    L->phase = SELECT_PHASE;
    L->simple = 1;
    const char* alias = L->ntables ? L->tables[0]->alias : nullptr;
    for (int i = 0; i < n && !errorc; i++) {
        node_t* a = items[i];
        if (!is_clause(a, CL_SET_ITEM) || !is_leaf(a->a1)) {
            errorc = MSG_SYNTAX;
            break;
        }
        cols[i] = BindName(L, a->a1->id, alias);
        if (!cols[i]) break;
        for (int k = 0; k < i; k++)
            if (cols[k] == cols[i] || cistrcmp(cols[k]->name, cols[i]->name) == 0) {
                errorc = MSG_AMBIGUOUS;
                GetErrParm(a->a1->id);
            }
        if (errorc) break;
        TValueType t;
        values[i] = ParseExpressionNode(L, a->a2, &t, cols[i]->rt_type == IT_MULTITYPE ? IT_UNKNOWN : (TType)cols[i]->rt_type);
        if (!values[i]) break;
        ChkUpdColType(((GenericTNode*)values[i])->ResultType, cols[i]->rt_type);
    }
    free(items);
    return errorc;
}

// ---- the column lists of catalogued tables ----

// The columns of a catalogued table in the order of its column list: the list the entry keeps, or
// (an entry without one) its columns in catalog order, other names of columns left out.
static char* column_list_text(TBoundTable* t) {
    const TCreateInfo* info = t->file.FileInfo;
    const char* macro = info ? info->Macro : nullptr;
    if (macro && *macro && strcmp(macro, "####") != 0) return STRDUP(macro);
    const TCPInfo* c = t->file.CPInfo;
    char* names = c ? BlockToString(CPTEXT(c->ColumnNames), (size_t)CPLEN(c->ColumnNames)) : nullptr;
    char* kinds = c ? BlockToString(CPTEXT(c->RetrieveTypes), (size_t)CPLEN(c->RetrieveTypes)) : nullptr;
    if (!names || !kinds) return free(names), free(kinds), nullptr;
    // blank out the names whose retrieve type is 3 (another name for a column)
    char* n = names;
    const char* k = kinds;
    while (*n) {
        char* end = strchr(n, (char)mk::AM);
        const char* kend = strchr(k, (char)mk::AM);
        int synonym = atoi(k) == RETRIEVE_SYNONYM;
        for (char* p = n; p < (end ? end : n + strlen(n)); p++)
            if (synonym) *p = ' ';
        if (end) *end = ' ';
        n = end ? end + 1 : n + strlen(n);
        k = kend ? kend + 1 : k + strlen(k);
    }
    free(kinds);
    return names;
}

static char** words_of(const char* text, int* count) {
    char** words = nullptr;
    *count = 0;
    for (const char* p = text; *p;) {
        while (*p == ' ' || *p == ',') p++;
        const char* s = p;
        while (*p && *p != ' ' && *p != ',') p++;
        if (p == s) break;
        if (!GrowArray(&words, *count)) break;
        words[*count] = BlockToString(s, (size_t)(p - s));
        if (words[*count]) (*count)++;
    }
    return words;
}

// Field n (from 1) of a vector of attributes, read as a number (0 when empty or absent).
static int field_number(CPSTR vector, int n) {
    const char* t = CPTEXT(vector);
    int len = CPLEN(vector), at = 1;
    for (int i = 0; i < len; i++) {
        if (at == n) {
            char buf[16];
            int k = 0;
            while (i < len && t[i] != (char)mk::AM && k < 15) buf[k++] = t[i++];
            buf[k] = 0;
            return atoi(buf);
        }
        if (t[i] == (char)mk::AM) at++;
    }
    return 0;
}

// The catalog's retrieve type of a column (-1 when the entry does not name it).
static int entry_retrieve_type(const TBoundTable* t, const char* name) {
    const TCPInfo* c = t->file.CPInfo;
    if (!c) return -1;
    const char* names = CPTEXT(c->ColumnNames);
    int len = CPLEN(c->ColumnNames), at = 1, start = 0;
    size_t n = strlen(name);
    for (int i = 0; i <= len; i++) {
        if (i < len && names[i] != (char)mk::AM) continue;
        if ((size_t)(i - start) == n && strncasecmp(names + start, name, n) == 0) {
            return field_number(c->RetrieveTypes, at);
        }
        at++;
        start = i + 1;
    }
    return -1;
}

static TTeskVar** column_failed(TTeskVar** cols, int message, const char* name) {
    free(cols);
    errorc = message;
    GetErrParm(name);
    MarkNameOffset(nullptr, name);
    return nullptr;
}

TTeskVar** get_update_vars(TTransLevel* L, TBoundTable* t) {
    if (!t->file.Cataloged) return column_failed(nullptr, MSG_NOT_CATALOGUED, t->file.SQLname ? t->file.SQLname : "");
    char* text = column_list_text(t);
    int n = 0;
    char** names = text ? words_of(text, &n) : nullptr;
    free(text);
    TTeskVar** cols = (TTeskVar**)CALLOC((size_t)n + 1, sizeof(TTeskVar*));
    const char* bad = nullptr;
    int message = 0;
    for (int i = 0; cols && i < n && !message && !errorc; i++) {
        for (int k = i + 1; k < n && !message; k++)
            if (cistrcmp(names[k], names[i]) == 0) message = MSG_COLUMN_LISTED_TWICE;
        if (!message && entry_retrieve_type(t, names[i]) == RETRIEVE_SYNONYM) message = MSG_COLUMN_IS_SYNONYM;
        if (!message && !(cols[i] = BindName(L, names[i], t->alias))) message = MSG_COLUMN_UNBOUND;
        for (int k = 0; k < i && !message; k++)
            if (cols[k]->counter == cols[i]->counter && (cols[k]->RetrieveType == 0) == (cols[i]->RetrieveType == 0))
                message = MSG_COLUMN_SHARES_ATTRIBUTE;
        if (message) bad = names[i];
    }
    TTeskVar** r = cols;
    if (message) {
        errorc = 0;
        r = column_failed(cols, message, bad);
    } else if (errorc) {
        free(cols);
        r = nullptr;
    }
    for (int i = 0; i < n; i++) free(names[i]);
    free(names);
    return r;
}

// The catalog ids ("SQLNAME;ACCOUNT") of the tables whose references name the table, from the
// catalog's reference index; none when the index is not open.
static char** referencing_ids(const TBoundTable* t, int* count) {
    *count = 0;
    // the index keeps the SQL name as the catalog entry writes it
    const char* name = t->file.FileInfo && t->file.FileInfo->SQLname ? t->file.FileInfo->SQLname : t->file.SQLname;
    if (TF_Layer()->RefByCatalogIndexHandler < 0 || !name) return nullptr;
    CPSTR op = _CP_mkstr("x"), key = _CP_mkstr(name), ids = _CP_str_null;
    int pos = 0;
    if (_CP_key(op, TF_Layer()->RefByCatalogIndexHandler, &key, &ids, &pos) < 0) _CP_str_full_free(&ids);
    char* text = BlockToString(CPTEXT(ids), (size_t)CPLEN(ids));
    _CP_str_free(op);
    _CP_str_full_free(&key);
    _CP_str_full_free(&ids);
    char** r = nullptr;
    for (char* p = text; p && *p;) {
        char* end = strchr(p, (char)mk::AM);
        if (end) *end = 0;
        if (*p && GrowArray(&r, *count) && (r[*count] = STRDUP(p))) (*count)++;
        p = end ? end + 1 : p + strlen(p);
    }
    free(text);
    return r;
}

// Every column of every table that references the table, the first table's first. Each such table
// is described in a level of its own, which the statement's description owns. A referencing table
// that cannot be opened or described fails the statement with its message.
TTeskVar** get_reference_vars(TTransLevel* L, TBoundTable* t) {
    int n = 0;
    char** ids = referencing_ids(t, &n);
    TTeskVar** all = (TTeskVar**)CALLOC(1, sizeof(TTeskVar*));
    int total = 0;
    for (int i = 0; all && i < n && !errorc; i++) {
        char* semi = strchr(ids[i], ';');
        if (semi) *semi = 0;
        TTransLevel* R = TransLevelOf(nullptr, L, 3);
        TBoundTable* r = R ? OpenTableByName(R, ids[i], semi ? semi + 1 : nullptr) : nullptr;
        TTeskVar** cols = r ? get_update_vars(R, r) : nullptr;
        if (!cols) {
            if (!errorc) errorc = MSG_NO_TABLE;
            if (!argerr) GetErrParm(ids[i]);
            break;
        }
        for (TTeskVar** c = cols; *c; c++) {
            TTeskVar** grown = (TTeskVar**)REALLOC(all, sizeof(TTeskVar*) * (size_t)(total + 2));
            if (!grown) break;
            all = grown;
            all[total++] = *c;
            all[total] = nullptr;
        }
        free(cols);
    }
    for (int i = 0; i < n; i++) free(ids[i]);
    free(ids);
    if (errorc) return free(all), nullptr;
    return all;
}

// ---- searched DELETE and UPDATE ----

static node_t* SetList = nullptr;  // the SET list of the UPDATE being translated

// The DELETE node over file f, whose columns (and those of the tables that reference it) are those
// of table t as the level describes it.
static TNodePtr make_delete(TTransLevel* L, TBoundTable* t, TTeskFile* f, int positioned) {
    // a file the catalog does not describe is refused (message 66), as INSERT and UPDATE refuse it
    TTeskVar** deletes = get_update_vars(L, t);
    TTeskVar** references = deletes ? get_reference_vars(L, t) : nullptr;
    __DELETE_node* n = references ? (__DELETE_node*)Make__DELETE_node(f, positioned) : nullptr;
    if (!n) {
        free(deletes);
        free(references);
        return nullptr;
    }
    n->deletes = deletes;
    n->references = references;
    return n;
}

static TNodePtr delete_row_end(TTransLevel* L, node_t*) {
    TBoundTable* t = L->ntables ? L->tables[0] : nullptr;
    if (!t) return errorc = MSG_INTERNAL, nullptr;
    return make_delete(L, t, &t->file, 0);
}

static TNodePtr update_row_end(TTransLevel* L, node_t*) {
    TBoundTable* t = L->ntables ? L->tables[0] : nullptr;
    if (!t) return errorc = MSG_INTERNAL, nullptr;
    TNodePtr n = Make__UPDATE_node(&t->file, 0);
    if (n && MakeUpdNode(L, SetList, (__UPDATE_node*)n)) {
        KillNode(n);
        return nullptr;
    }
    return n;
}

// Whether another level of the statement (a subquery of its conditions or values) reads the file the
// level's target is: its rows are then judged against the file as it stood before the statement.
static int reads_own_file(const TStatementDescription* d, const TTransLevel* L) {
    const TTeskFile* target = &L->tables[0]->file;
    for (int i = 0; i < d->nlevels; i++)
        for (int j = 0; d->levels[i] != L && j < d->levels[i]->ntables; j++)
            if (TF_SameFile(&d->levels[i]->tables[j]->file, target)) return 1;
    return 0;
}

int SearchedDmlKL(TStatementInstance* st, int update) {
    node_t* root = st->MainNode;
    node_t* q = update ? (root->a1 ? root->a1->a1 : nullptr) : root->a1;
    if (!q) return errorc = MSG_INTERNAL;
    TTransLevel* L = TransLevelOf(q->ref.ilist ? q->ref.ilist : root->ref.ilist, nullptr, 3);
    if (!L) return errorc;
    L->part_type = 3;
    TStatementDescription* d = TranslatedStatement();
    SetList = root->a2;
    d->row_end = update ? update_row_end : delete_row_end;
    TNodePtr sel = QuerySpecProcess(L, q, 0, nullptr);
    d->row_end = nullptr;
    SetList = nullptr;
    if (!sel) return errorc ? errorc : (errorc = MSG_INTERNAL);
    for (int i = 0; i < L->ntables; i++)
        if (L->tables[i]->file.iTableType == TABLE_VIEW) {
            KillNode(sel);
            return errorc = MSG_VIEW_NOT_UPDATABLE;
        }
    // rows that are whole items are locked as they are changed, not as they are read (a row of
    // values shares its item with the item's other rows, which the read holds together)
    if (L->ntables && L->tables[0]->file.FileValueLevel < 2) L->tables[0]->file.LockAtChange = 1;
    if (L->ntables) L->tables[0]->file.DeferChanges = reads_own_file(d, L);
    TNodePtr g = Make__GLOBAL_SELECT_node(d->nlevels, sel);
    if (!g) return errorc ? errorc : (errorc = MSG_NO_MEMORY);
    st->MainExecNode = g;
    return errorc;
}

// ---- positioned DELETE and UPDATE ----

enum { MSG_NO_CURSOR = 92 };

// The cursor a positioned statement may change rows through: one a host named (the engine's own
// default cursor passes from SELECT to SELECT) whose SELECT is FOR UPDATE; its query's level.
static TTransLevel* update_cursor_level(const char* name, TCursor** cursor) {
    TCursor* c = name && *name && cistrcmp(name, DefaultCursorName) != 0 ? LocateCursor(name) : nullptr;
    const TStatementDescription* d = c ? c->SelectDescription : nullptr;
    *cursor = c;
    if (!d || !d->for_update || d->nlevels < 1 || d->levels[0]->part_type != 0) return nullptr;
    return d->levels[0];
}

// The table of the cursor's query that the statement names: the first with the same account, SQL
// name and file (without regard to case), or null.
static TBoundTable* cursor_table(const TTransLevel* Lc, const TBoundTable* named) {
    auto same = [](const char* a, const char* b) { return (!a && !b) || (a && b && cistrcmp(a, b) == 0); };
    for (int i = 0; i < Lc->ntables; i++) {
        TBoundTable* t = Lc->tables[i];
        if (same(t->account, named->account) && same(t->file.SQLname, named->file.SQLname) && same(t->name, named->name))
            return t;
    }
    return nullptr;
}

// The values of a positioned UPDATE read the row the cursor is on: each column they name must be one
// the cursor's query reads of the table (its where line holds the row), and its name is bound to that
// column here, so that analysis never binds a new column into the cursor's running level. Aggregates
// have no place in a value.
static int bind_cursor_columns(node_t* e, const TTransLevel* Lc, const TBoundTable* t, const char* alias) {
    if (!e || is_leaf(e) || errorc) return errorc;
    if (e->typ == NK_AVG || e->typ == NK_COUNT || e->typ == NK_COUNTALL || e->typ == NK_MAX || e->typ == NK_MIN ||
        e->typ == NK_SUM) {
        GetErrParm("");
        return errorc = MSG_AGGREGATE_PLACE;
    }
    if (e->typ == NK_CONCAT && e->etyp == 2) {
        const char* name = e->a1 && e->a1->id ? e->a1->id : "";
        const char* qualifier = e->a2 && e->a2->id ? e->a2->id : nullptr;
        TTeskVar* found = nullptr;
        if (!qualifier || cistrcmp(qualifier, alias) == 0 || cistrcmp(qualifier, t->alias) == 0)
            for (int i = 0; i < Lc->ncolumns && !found; i++) {
                TTeskVar* v = Lc->columns[i];
                if (v->fileptr == &t->file && v->name && *v->name && cistrcmp(v->name, name) == 0) found = v;
            }
        if (!found || !e->ref.ivar) {
            errorc = MSG_NO_COLUMN;
            GetErrParm(name);
            return errorc;
        }
        e->ref.ivar->TeskVar = found;
        return 0;
    }
    node_t* kids[6] = {e->a1, e->a2, e->a3, e->a4, e->a5, e->a6};
    for (int i = 0; i < e->cnt && i < 6 && !errorc; i++) bind_cursor_columns(kids[i], Lc, t, alias);
    return errorc;
}

// The named table is opened in the statement's own level, whose columns describe what the node
// changes; the node acts on the cursor's table, whose current item is the cursor's row.
int PositionedDmlKL(TStatementInstance* st, int update) {
    node_t* root = st->MainNode;
    node_t* name_node = update ? root->a3 : root->a2;
    const char* name = name_node && name_node->id ? name_node->id : "";
    TCursor* c = nullptr;
    TTransLevel* Lc = update_cursor_level(name, &c);
    TTransLevel* L = TransLevelOf(root->ref.ilist, Lc, 3);
    if (!L) return errorc ? errorc : (errorc = MSG_NO_MEMORY);
    L->part_type = 3;
    node_t* from = is_clause(root->a1, CL_FROM) ? root->a1->a1 : nullptr;
    TBoundTable* named = from && OpenFromTables(L, from) == 0 && L->ntables == 1 ? L->tables[0] : nullptr;
    TBoundTable* t = named && Lc ? cursor_table(Lc, named) : nullptr;
    if (!t) {
        errorc = MSG_NO_CURSOR;
        GetErrParm(name);
        return errorc;
    }
    if (t->file.iTableType == TABLE_VIEW) return errorc = MSG_VIEW_NOT_UPDATABLE;
    TranslatedStatement()->cursor = c;
    TNodePtr n;
    if (update) {
        if (bind_cursor_columns(root->a2, Lc, t, named->alias)) return errorc;
        n = Make__UPDATE_node(&t->file, 1);
        if (n && MakeUpdNode(L, root->a2, (__UPDATE_node*)n)) {
            KillNode(n);
            return errorc;
        }
    } else {
        n = make_delete(L, named, &t->file, 1);
    }
    if (!n) return errorc ? errorc : (errorc = MSG_NO_MEMORY);
    st->MainExecNode = n;
    return 0;
}

// ---- INSERT ----

// The values of a VALUES list, each analysed for the column that receives it (its run-time type
// the target a literal is converted to); a long binary value only from an ODBC client.
static TNodePtr* values_list(TTransLevel* L, node_t* list, TTeskVar** updated, int named, int* count) {
    int n = 0;
    node_t** items = ListItems(list, &n);
    TNodePtr* values = items ? (TNodePtr*)CALLOC((size_t)n + 1, sizeof(TNodePtr)) : nullptr;
    *count = 0;
    L->phase = SELECT_PHASE;
    L->simple = 1;
    for (int i = 0; values && i < n && !errorc; i++) {
        TTeskVar* target = nullptr;
        for (int k = 0; updated[k] && !target; k++)
            if (named ? updated[k]->ResultIndex == i : k == i) target = updated[k];
        if (target && target->rt_type == IT_LONGVARBINARY && Caller != ODBC_CALLER) {
            errorc = MSG_BINARY_OUTSIDE_ODBC;
            GetErrParm("LONGVARBINARY");
            break;
        }
        TType type = target && target->rt_type != IT_MULTITYPE ? (TType)target->rt_type : IT_UNKNOWN;
        TValueType vt;
        values[i] = ParseExpressionNode(L, items[i], &vt, type);
        if (!values[i]) break;
        *count = i + 1;
    }
    free(items);
    return values;
}

// Places the source's values: with a column list each column takes the position of its name in
// the list (-1 when not named), else the column's own position; DEFAULT VALUES names none. The
// number of values the source must give, or -1 with the message.
static int place_values(TTeskVar** updated, node_t* list, int default_values) {
    int n = 0, found = 0;
    node_t** names = list ? ListItems(list, &n) : nullptr;
    if (list && !names) return -1;
    for (int i = 0; names && i < n; i++)
        for (int k = i + 1; k < n; k++)
            if (cistrcmp(names[i]->id, names[k]->id) == 0) {
                errorc = MSG_COLUMN_NAMED_TWICE;
                GetErrParm(names[k]->id);
                MarkNameOffset(nullptr, names[k]->id);
                free(names);
                return -1;
            }
    int total = 0;
    for (int k = 0; updated[k]; k++, total++) {
        updated[k]->ResultIndex = default_values ? -1 : k;
        if (!list) continue;
        updated[k]->ResultIndex = -1;
        for (int i = 0; i < n && updated[k]->ResultIndex < 0; i++)
            if (cistrcmp(names[i]->id, updated[k]->name) == 0) updated[k]->ResultIndex = i;
        found += updated[k]->ResultIndex >= 0;
    }
    if (list && found < n) {
        // a name the table does not have: the first such in the list
        for (int i = 0; i < n; i++) {
            int known = 0;
            for (int k = 0; updated[k]; k++) known |= updated[k]->ResultIndex == i;
            if (known) continue;
            errorc = MSG_NO_SUCH_TABLE_COLUMN;
            GetErrParm(names[i]->id);
            MarkNameOffset(nullptr, names[i]->id);
            break;
        }
        free(names);
        return -1;
    }
    free(names);
    return list ? n : total;
}

// The source's run-time types against the columns that receive them.
static int check_types(TTeskVar** updated, const TType* types, int count, int maxc) {
    if (count != maxc) return errorc = MSG_VALUE_COUNT;
    for (int k = 0; updated[k] && !errorc; k++)
        if (updated[k]->ResultIndex >= 0) ChkUpdColType(types[updated[k]->ResultIndex], updated[k]->rt_type);
    return errorc;
}

static void insert_failed(TNodePtr select, TNodePtr* values, int count, TTeskVar** updated) {
    KillNode(select);
    for (int i = 0; values && i < count; i++) KillNode(values[i]);
    free(values);
    free(updated);
}

// The plan of INSERT's own level: the table and where each column's value comes from.
static void insert_plan(TTransLevel* L, const TBoundTable* t, TTeskVar** updated, int from_query) {
    size_t n = 64 + strlen(t->alias);
    for (int k = 0; updated[k]; k++) n += strlen(updated[k]->name) + 32;
    char* s = (char*)MALLOC(n);
    if (!s) return;
    int at = snprintf(s, n, "level %d: %s\n  [0] insert row (", L->select_id, t->alias);
    for (int k = 0; updated[k]; k++) {
        int i = updated[k]->ResultIndex;
        const char* sep = k ? ", " : "";
        if (i < 0) at += snprintf(s + at, n - (size_t)at, "%s%s <- default", sep, updated[k]->name);
        else at += snprintf(s + at, n - (size_t)at, "%s%s <- %s %d", sep, updated[k]->name, from_query ? "column" : "value", i + 1);
    }
    snprintf(s + at, n - (size_t)at, ")\n");
    free(L->plan);
    L->plan = s;
}

// A query of one level keeps its rows in a list, in the order it makes them, in place of the sorted
// tree SELECT DISTINCT would keep: the insert passes over a row equal to one before it as the tree
// would have (Run__INSERT_ST_node), without a tree's insert, walk and free for every row. A UNION's
// rows stay in its tree.
static void keep_query_rows_listed(TNodePtr select) {
    GenericTNode* g = (GenericTNode*)select;
    if (g && g->type == __GLOBAL_SELECT) g = (GenericTNode*)((__GLOBAL_SELECT_node*)g)->SubLevelNode;
    if (g && g->type == __SELECT && ((__SELECT_node*)g)->TypeOfResultsTable == TT_TREE)
        ((__SELECT_node*)g)->TypeOfResultsTable = TT_LIST;
}

int InsertStatementKL(TStatementInstance* st) {
    node_t* root = st->MainNode;
    int primary[3] = {-1, -1, -1};
    node_t* source = root->a3;
    int is_query = source && !is_clause(source, CL_VALUES);
    TTransLevel* L = TransLevelOf(root->ref.ilist, nullptr, 0);
    if (!L) return errorc ? errorc : (errorc = MSG_NO_MEMORY);
    if (OpenInsertTarget(L, root->a1) || BindLevel(L)) return errorc;
    TBoundTable* t = L->tables[0];
    if (t->file.iTableType == TABLE_VIEW) return errorc = MSG_VIEW_NOT_UPDATABLE;
    TTeskVar** updated = get_update_vars(L, t);
    if (!updated) return errorc;
    int maxupd = 0;
    while (updated[maxupd]) maxupd++;
    for (int k = 0; k < maxupd; k++)
        if (updated[k]->PrimaryLevel >= 1 && updated[k]->PrimaryLevel <= 3) primary[updated[k]->PrimaryLevel - 1] = k;
    int maxc = place_values(updated, root->a2, !is_query && !source->a1);
    if (maxc < 0) return free(updated), errorc;
    TNodePtr select = nullptr;
    TNodePtr* values = nullptr;
    int count = 0;
    if (is_query) {
        // the rows of the query are inserted once each, as those of SELECT DISTINCT
        select = QueryExpression(source, L, 1, 3, nullptr);
        TTransLevel* Q = select ? TranslatedMainLevel() : nullptr;
        if (Q) check_types(updated, Q->results_rt, Q->ncols, maxc);
        keep_query_rows_listed(select);
    } else if (source->a1) {
        values = values_list(L, source->a1, updated, root->a2 != nullptr, &count);
        TType* types = values ? (TType*)CALLOC((size_t)count + 1, sizeof(TType)) : nullptr;
        for (int i = 0; types && i < count; i++) types[i] = ((GenericTNode*)values[i])->ResultType;
        if (!errorc && types) check_types(updated, types, count, maxc);
        free(types);
    }
    if (!errorc && is_query && !select) errorc = MSG_INTERNAL;
    if (errorc) return insert_failed(select, values, count, updated), errorc;
    if (PlanTextKept) insert_plan(L, t, updated, is_query);
    st->MainExecNode = Make__INSERT_ST_node(&t->file, updated, maxupd, values, values ? count : maxc, select,
                                            TranslatedStatement()->nlevels, primary);
    if (!st->MainExecNode && !errorc) errorc = MSG_NO_MEMORY;
    return errorc;
}
