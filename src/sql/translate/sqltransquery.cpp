// Query translation: single SELECT blocks (also those of subqueries, INSERT ... SELECT and searched
// DELETE and UPDATE), UNION chains and the SELECT statement, with the select list and its titles
// and widths, GROUP BY and ORDER BY. A level's parts (collect chains, conditions, read loops) pass
// to the SELECT node when it is made; until then the level owns them, and the statement's
// description frees what remains.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "q4/sdata.h"
#include "sql/catalog/sqlcatalog.h"
#include "sql/catalog/sqldesc.h"
#include "sql/catalog/sqlinfo.h"
#include "sql/parse/sqlparse.h"
#include "sql/support/sqlsup.h"
#include "sql/translate/sqltrans.h"
#include "sql/support/stmtflags.h"
#include "sql/translate/whereanal.h"

static TStatementDescription* Current = nullptr;  // the description of the statement being translated
static int OutputFlag = 1;                        // rows of the main query may be reported as found
static node_t* order_by_clause = nullptr;         // the SELECT statement's ORDER BY list
static TTransLevel* MainLevel = nullptr;          // the statement's first query level

static int is_leaf(const node_t* n) { return n && n->cnt == 0; }
static int is_clause(const node_t* n, int code) { return n && !is_leaf(n) && n->typ == NK_CLAUSE && n->etyp == code; }
static int is_column(const node_t* n) { return n && !is_leaf(n) && n->typ == NK_CONCAT && n->etyp == 2; }
static int is_star(const node_t* n) { return is_column(n) && is_leaf(n->a1) && n->a1->typ == LF_STAR; }


// A subquery's SELECT block in a level of its own under the outer level.
static TNodePtr subquery_block(TTransLevel* outer, node_t* q, int part_type, TTransLevel** level) {
    TTransLevel* S = *level = TransLevelOf(q->ref.ilist, outer, part_type);
    TNodePtr row_end = S ? Make__INSERT_node() : nullptr;
    return row_end ? QuerySpecProcess(S, q, 0, row_end) : nullptr;
}

void TranslationBegin(TStatementDescription* d) {
    TranslateSubquery = subquery_block;
    Current = d;
    OutputFlag = 1;
    order_by_clause = nullptr;
    MainLevel = nullptr;
}

TStatementDescription* TranslatedStatement(void) { return Current; }
TTransLevel* TranslatedMainLevel(void) { return MainLevel; }

node_t** ListItems(node_t* list, int* count) {
    int n = 1;
    for (node_t* p = list; is_clause(p, CL_LIST) && p->cnt == 2; p = p->a1) n++;
    node_t** items = (node_t**)CALLOC((size_t)n, sizeof(node_t*));
    *count = 0;
    if (!items || !list) return items;
    int k = n;
    node_t* p = list;
    for (; is_clause(p, CL_LIST) && p->cnt == 2; p = p->a1) items[--k] = p->a2;
    items[--k] = p;
    *count = n;
    return items;
}


// ---- levels ----

TTransLevel* TransLevelOf(TGlobalList* list, TTransLevel* parent, int part_type) {
    if (!Current) return nullptr;
    for (int i = 0; list && i < Current->nlevels; i++)
        if (Current->levels[i]->list == list) return Current->levels[i];
    TTransLevel* L = (TTransLevel*)CALLOC(1, sizeof(TTransLevel));
    if (!L || !GrowArray(&Current->levels, Current->nlevels)) return free(L), nullptr;
    L->list = list;
    L->parent = parent;
    L->part_type = part_type;
    L->select_id = Current->nlevels;
    Current->levels[Current->nlevels++] = L;
    return L;
}

static void free_column(TTeskVar* v) {
    KillNode(v->var_node);
    free(v->name);
    free(v->file);
    free(v->ConnectionNode);
    if (v->Oconv) _CP_str_free(v->Oconv);
    if (v->CorrelationText) _CP_str_free(v->CorrelationText);
    if (v->FCorrelation) _CP_str_free(v->FCorrelation);
    free(v);
}

void TransLevelDestructor(TTransLevel* L) {
    if (!L) return;
    for (int i = 0; i < L->nparts; i++) KillNode(L->parts[i]);
    for (int i = 0; i < L->nparts; i++) {
        free(L->infos[i].FileHandles);
        free(L->infos[i].OptimizeVariableInfo);
    }
    KillNode(L->collect);
    KillNode(L->func_collect);
    KillNode(L->having);
    KillNode(L->first_read);
    for (int i = 0; i < L->ncolumns; i++) free_column(L->columns[i]);
    for (int i = 0; i < L->ntables; i++) BoundTableDestructor(L->tables[i]);
    for (int i = 0; L->titles && i < L->ncols; i++) free(L->titles[i]);
    free(L->titles);
    free(L->parts);
    free(L->infos);
    free(L->penalties);
    free(L->columns);
    free(L->types);
    free(L->tables);
    free(L->result_types);
    free(L->results_rt);
    free(L->group_pos);
    free(L->funcs);
    free(L->collect_rt);
    free(L->collect_types);
    free(L->func_ids);
    free(L->func_operand);
    free(L->default_flags);
    free(L->where_types);
    free(L->nullable);
    free(L->orders);
    free(L->plan);
    free(L);
}

// ---- select list: titles and widths ----

static int16_t column_width(int i, const char* title, const TValueType* t, int16_t* justification) {
    int T = title && !(Current && Current->depress_titles) ? (int)strlen(title) : 0;
    int w;
    justification[i] = 0;
    switch (t->TypeId) {
    case ID_DECIMAL: {
        int p = t->type_desc.num_type.precision, s = t->type_desc.num_type.scale;
        int d = p + (s > 0) + (s == p && s > 0);
        w = d > T ? d : T;
        if (w < 4) w = 4;
        justification[i] = 1;
        break;
    }
    case ID_DATE: case ID_LONGVARBINARY: w = T <= 10 ? 10 : T; break;
    case ID_TIME: w = T < 9 ? 8 : T; break;
    case ID_TIMESTAMP: w = T < 20 ? 19 : T; break;
    case ID_NULL: w = T < 5 ? 4 : T; break;
    default:
        w = t->type_desc.char_type.length > T ? t->type_desc.char_type.length : T;
        if (w < 4) w = 4;
        justification[i] = t->type_desc.char_type.justif ? 1 : 0;
        break;
    }
    return (int16_t)(w > 32767 ? 32767 : w);
}

// A column's title: as written, or under the casing flags all in capitals (casing on and set) or in
// small letters (casing on alone).
static char* GetTitle(const char* text) {
    char* t = STRDUP(text ? text : "NULL");
    for (char* p = t; t && CasingOnFlag && *p; p++)
        *p = (char)(CasingFlag ? toupper((unsigned char)*p) : tolower((unsigned char)*p));
    return t;
}

// One result column of the level: its type and, on the main query, its title.
static int add_result(TTransLevel* L, const TValueType* type, const char* title) {
    int i = L->ncols;
    if (!GrowArray(&L->result_types, i) || !GrowArray(&L->titles, i)) return 0;
    L->result_types[i] = *type;
    L->titles[i] = GetTitle(title);
    L->ncols = i + 1;
    return L->titles[i] != nullptr;
}

// A select item of a statement's own rows (not a subquery's or INSERT's) that is a parent's
// multivalued column, in a level without grouping, shows every value: its node reads the hidden
// column that holds them as text (ShownColumn) instead. Conditions still read the column itself.
static TNodePtr shown(TTransLevel* L, TTeskVar* v, TNodePtr e, TValueType* type, int main) {
    if (!v || !main || L->part_type > 1 || !L->simple || !v->fileptr) return e;
    TValueType t;
    TTeskVar* d = ShownColumn(L, v, &t);
    if (!d) return errorc ? nullptr : e;
    TNodePtr n = CopyVariableNode(d->var_node);
    if (!n) {
        errorc = MSG_NO_MEMORY;
        return nullptr;
    }
    KillNode(e);
    *type = t;
    return n;
}

static int collect(TTransLevel* L, TNodePtr expression, const TValueType* type, const char* title) {
    TNodePtr c = Make__COLLECT_node(expression, L->collect, L->ncols);
    if (!c) {
        L->collect = nullptr;
        return 0;
    }
    L->collect = c;
    return add_result(L, type, title);
}

// The words of a column list (blanks and commas between words); "(I" among the options puts the
// item id first.
static char** column_words(const char* list, int* count) {
    char** words = nullptr;
    *count = 0;
    const char* paren = strchr(list, '(');
    if (paren && (paren[1] == 'I' || paren[1] == 'i')) {
        if (!GrowArray(&words, 0) || !(words[0] = STRDUP("!!!!"))) return words;
        *count = 1;
    }
    const char* end = paren ? paren : list + strlen(list);
    for (const char* p = list; p < end;) {
        while (p < end && (*p == ' ' || *p == ',')) p++;
        const char* s = p;
        while (p < end && *p != ' ' && *p != ',') p++;
        if (p == s) break;
        if (!GrowArray(&words, *count)) break;
        words[*count] = BlockToString(s, (size_t)(p - s));
        if (words[*count]) (*count)++;
    }
    return words;
}

// The column list of a table for *: a catalogued table's column list (an entry without one: its
// columns in catalog order), else the first value of attribute 16 (or 15) of the file-defining
// item, else the item id alone.
static char* star_list(TBoundTable* t) {
    const char* macro = t->file.Cataloged && t->file.FileInfo ? t->file.FileInfo->Macro : nullptr;
    if (macro && *macro && strcmp(macro, "####") != 0) return STRDUP(macro);
    if (t->file.Cataloged && t->file.CPInfo) {
        CPSTR names = t->file.CPInfo->ColumnNames;
        char* s = BlockToString(CPTEXT(names), (size_t)CPLEN(names));
        for (char* p = s; p && *p; p++)
            if (*p == (char)mk::AM) *p = ' ';
        return s;
    }
    for (int attr = 16; attr >= 15 && t->defining; attr--) {
        const char* p = nullptr;
        int len = 0;
        ExtractField(&p, &len, t->defining, attr, (char)0xFE);
        char* value = BlockToString(p ? p : "", (size_t)len);
        if (!value) return nullptr;
        char* vm = strchr(value, (char)0xFD);
        if (vm) *vm = 0;
        const char* w = value + strspn(value, " ,");
        if (*w && *w != '(') {
            memmove(value, w, strlen(w) + 1);
            return value;
        }
        free(value);
    }
    return STRDUP("a0");
}

static int expand_table(TTransLevel* L, TBoundTable* t, const char* star_text, int main) {
    char* list = L->part_type == 4 ? STRDUP("!!!!") : star_list(t);
    if (!list) return errorc;
    int n = 0;
    char** words = column_words(list, &n);
    free(list);
    for (int i = 0; i < n && !errorc; i++) {
        TTeskVar* v = BindName(L, words[i], t->alias);
        if (!v) break;
        TValueType type;
        TNodePtr e = check_var(L, v, &type);
        if (e) e = shown(L, v, e, &type, main);
        if (!e) break;
        const char* word = strcmp(words[i], "!!!!") == 0 ? "a0" : words[i];
        char title[512];
        if (star_text && *star_text) snprintf(title, sizeof title, "%s%s", star_text, word);
        else if (L->ntables > 1) snprintf(title, sizeof title, "%s.%s", t->alias, word);
        else snprintf(title, sizeof title, "%s", word);
        if (v->ResultIndex < 1 && main) v->ResultIndex = L->ncols + 1;
        if (!collect(L, e, &type, title) && !errorc) errorc = MSG_NO_MEMORY;
    }
    for (int i = 0; i < n; i++) free(words[i]);
    free(words);
    return errorc;
}

static int expand_star(TTransLevel* L, node_t* star, int main) {
    const char* qualifier = star->a2 ? star->a2->id : nullptr;
    if (!qualifier) {
        for (int i = 0; i < L->ntables && !errorc; i++) expand_table(L, L->tables[i], nullptr, main);
        return errorc;
    }
    for (int i = 0; i < L->ntables; i++)
        if (cistrcmp(L->tables[i]->alias, qualifier) == 0) return expand_table(L, L->tables[i], star->id, main);
    GetErrParm(qualifier);
    return errorc = MSG_INTERNAL;
}

static int select_item(TTransLevel* L, node_t* item, int main) {
    node_t* expression = item;
    const char* title = item->id;
    if (!is_leaf(item) && item->typ == NK_DERIVED) {
        expression = item->a1;
        title = item->a2 && item->a2->a1 ? item->a2->a1->id : title;
    } else if (is_clause(item, CL_FUNCTION_NO_ARGS) || is_clause(item, CL_FUNCTION)) {
        title = item->a1 ? item->a1->id : title;
    } else if (is_column(item) && !title) {
        title = item->a1 ? item->a1->id : nullptr;
    }
    TValueType type;
    L->LocalPenalty = {0, 1};
    TNodePtr e = ParseExpressionNode(L, expression, &type, IT_UNKNOWN);
    if (!e) return errorc;
    if (is_column(expression) && ((GenericTNode*)e)->type == __VARIABLE) {
        TTeskVar* v = EntryColumn(expression->ref.ivar);
        if (v && v->ResultIndex < 1 && main) v->ResultIndex = L->ncols + 1;
        if (!(e = shown(L, v, e, &type, main))) return errorc;
    }
    if (!collect(L, e, &type, title) && !errorc) errorc = MSG_NO_MEMORY;
    return errorc;
}

static int collect_gen(TTransLevel* L, node_t* list, node_t* having, int has_group) {
    L->simple = !has_group && !(L->list && L->list->functions);
    L->phase = SELECT_PHASE;
    L->fstate = NO_FUNC;
    int n = 0;
    node_t** items = ListItems(list, &n);
    if (!items) return errorc;
    int main = L->part_type == 0;
    for (int i = 0; i < n && !errorc; i++) {
        L->fstate = NO_FUNC;
        if (is_star(items[i])) expand_star(L, items[i], main);
        else select_item(L, items[i], main);
    }
    free(items);
    if (!errorc && having) {
        L->phase = HAVING_PHASE;
        AnalyseSearchCondition(L, having, &L->having);
    }
    L->fstate = NO_FUNC;
    return errorc;
}

// ---- GROUP BY and ORDER BY ----

static int group_by(TTransLevel* L, node_t* list) {
    int n = 0;
    node_t** items = ListItems(list, &n);
    if (!items) return errorc;
    for (int i = 0; i < n && !errorc; i++) {
        if (!is_column(items[i])) {
            errorc = MSG_SYNTAX;
            break;
        }
        TTeskVar* v = EntryColumn(items[i]->ref.ivar);
        if (!v) v = BindName(L, items[i]->a1->id, items[i]->a2 ? items[i]->a2->id : nullptr);
        if (!v) break;
        TTransLevel* owner = OwningLevel(L, v);
        if (owner != L) {
            errorc = MSG_NOT_GROUPED;
            GetErrParm(v->name);
            break;
        }
        if (v->fn_type & 2) continue;  // named twice: one place
        int k = L->ngroup;
        if (!GrowArray(&L->group_pos, k) || !GrowArray(&L->collect_types, k) || !GrowArray(&L->collect_rt, k)) break;
        v->fn_type |= 2;
        v->sindx = k;
        L->group_pos[k] = v->indx;
        L->collect_types[k] = L->types[v->indx];
        L->collect_rt[k] = (TType)v->rt_type;
        L->ngroup = k + 1;
    }
    free(items);
    return errorc;
}

static int find_title(const TTransLevel* L, const char* name) {
    for (int i = 0; i < L->ncols; i++)
        if (L->titles[i] && cistrcmp(L->titles[i], name) == 0) return i + 1;
    return 0;
}

// A sort column that the select list does not show: appended as a hidden result column of the
// main query (the shown columns stay those counted before ORDER BY). DISTINCT rows have none: a
// hidden column would make rows that show alike distinct, so the key is refused (17).
static int hidden_order_column(TTransLevel* L, node_t* key, int distinct) {
    if (L->part_type != 0 || Current->depress_titles || distinct) return 0;
    TTeskVar* v = EntryColumn(key->ref.ivar);
    if (!v) v = BindName(L, key->a1->id, key->a2 ? key->a2->id : nullptr);
    if (!v) return 0;
    if (v->ResultIndex >= 1) return v->ResultIndex;
    TValueType type;
    L->phase = SELECT_PHASE;
    TNodePtr e = check_var(L, v, &type);
    if (!e || !collect(L, e, &type, v->name)) return 0;
    v->ResultIndex = L->ncols;
    return L->ncols;
}

static int order_by(TTransLevel* L, node_t* list, int distinct) {
    int n = 0;
    node_t** items = ListItems(list, &n);
    if (!items) return errorc;
    L->orders = (TOrderByRecord*)CALLOC((size_t)n + 1, sizeof(TOrderByRecord));
    if (!L->orders) return free(items), errorc;
    int shown = L->ncols;
    for (int j = 0; j < n && !errorc; j++) {
        node_t* key = items[j]->a1;
        int number = 0;
        if (is_leaf(key) && key->typ == LF_NUMBER) {
            char* end = nullptr;
            long v = strtol(key->id, &end, 10);
            number = *end || v < 0 || v > shown ? 0 : (int)v;
        } else if (is_column(key)) {
            TTeskVar* v = EntryColumn(key->ref.ivar);
            number = v && v->ResultIndex >= 1 ? v->ResultIndex : find_title(L, key->a1->id);
            if (!number) {
                errorc = 0;
                number = hidden_order_column(L, key, distinct);
                if (errorc == MSG_NO_COLUMN) errorc = 0;  // not a column: the key is no result column
            }
        }
        if (errorc) break;
        if (number < 1 || number > L->ncols) {
            errorc = MSG_ORDER_KEY;
            break;
        }
        L->orders[j].Index = number - 1;
        L->orders[j].Dir = items[j]->number == 1 ? SD_DESC : SD_ASC;
        L->norders = j + 1;
    }
    free(items);
    return errorc;
}

// Every result column not yet a sort key is appended as an ascending key (DISTINCT and the values
// of a subquery that feed a condition are kept sorted).
static int all_columns_sorted(TTransLevel* L) {
    TOrderByRecord* o = (TOrderByRecord*)REALLOC(L->orders, sizeof(TOrderByRecord) * (size_t)(L->norders + L->ncols + 1));
    if (!o) return errorc;
    L->orders = o;
    for (int i = 0; i < L->ncols; i++) {
        int present = 0;
        for (int k = 0; k < L->norders; k++) present |= o[k].Index == i;
        if (!present) o[L->norders++] = {i, SD_ASC};
    }
    return 0;
}

// ---- single SELECT blocks ----

static int level_types(TTransLevel* L) {
    L->where_types = (TType*)CALLOC((size_t)L->ncolumns + 1, sizeof(TType));
    L->nullable = (TNullable*)CALLOC((size_t)L->ncolumns + 1, sizeof(TNullable));
    L->results_rt = (TType*)CALLOC((size_t)L->ncols + 1, sizeof(TType));
    if (!L->where_types || !L->nullable || !L->results_rt) return errorc;
    for (int i = 0; i < L->ncolumns; i++) {
        L->where_types[i] = (TType)L->columns[i]->rt_type;
        L->nullable[i] = L->types[i].Nullable;
    }
    for (int i = 0; i < L->ncols; i++) {
        const TValueType* t = &L->result_types[i];
        L->results_rt[i] = t->TypeId == ID_NULL ? (L->part_type == 3 ? IT_NULL : IT_LSTRING) : RunTimeType(t);
    }
    return 0;
}

// Columns bound while WHERE was analysed (an outer column a subquery names) join the where line.
static int where_types_grown(TTransLevel* L, int before) {
    if (L->ncolumns <= before) return 0;
    if (!GrowArray(&L->where_types, L->ncolumns) || !GrowArray(&L->nullable, L->ncolumns)) return errorc;
    for (int i = before; i < L->ncolumns; i++) {
        L->where_types[i] = (TType)L->columns[i]->rt_type;
        L->nullable[i] = L->types[i].Nullable;
    }
    return 0;
}

// The innermost loop's row end: the aggregates of a grouped level, else the select list.
static int close_loops(TTransLevel* L) {
    GenericTNode* last = (GenericTNode*)L->last_read;
    if (!last) return errorc = MSG_INTERNAL;
    TNodePtr kernel;
    if (L->ngroup || L->nfunc) {
        kernel = Make__KERNEL_node(L->func_collect, LT_AND, L->group_pos);
        L->func_collect = nullptr;
    } else {
        int output = OutputFlag && L->part_type <= 1;
        kernel = Make__KERNEL_SIMPLE_node(L->collect, LT_AND, output);
        L->collect = nullptr;
    }
    if (!kernel) return errorc ? errorc : (errorc = MSG_NO_MEMORY);
    last->readnxt_node = kernel;
    return 0;
}

node_t* QueryChild(node_t* q, int n) {
    node_t* kids[6] = {q->a1, q->a2, q->a3, q->a4, q->a5, q->a6};
    return n >= 1 && n <= 6 ? kids[n - 1] : nullptr;
}

TNodePtr QuerySpecProcess(TTransLevel* L, node_t* q, int distinct, TNodePtr row_end) {
    node_t *where = nullptr, *group = nullptr, *having = nullptr;
    for (int i = 3; i <= q->cnt && i <= 6; i++) {
        node_t* c = QueryChild(q, i);
        if (is_clause(c, CL_WHERE)) where = c->a1;
        else if (is_clause(c, CL_GROUP_BY)) group = c->a1;
        else if (is_clause(c, CL_HAVING)) having = c->a1;
    }
    int dml = q->etyp == CL_DELETE_SEARCHED || q->etyp == CL_UPDATE_SEARCHED;
    int for_update = q->number == 405;
    if (q->number == 305) distinct = 1;
    if (for_update && Current) Current->for_update = 1;
    if (having && !group) errorc = MSG_HAVING_ALONE;
    node_t* from = is_clause(q->a2, CL_FROM) ? q->a2->a1 : nullptr;
    if (!errorc && !from) errorc = MSG_INTERNAL;
    if (!errorc) OpenFromTables(L, from);
    if (!errorc) BindLevel(L);
    // the row end of DELETE and UPDATE binds the columns it changes, before the level's types are made
    if (!errorc && dml && !row_end && Current && Current->row_end && !(row_end = Current->row_end(L, q)) && !errorc)
        errorc = MSG_NO_MEMORY;
    if (!errorc && group) group_by(L, group);
    if (!errorc && !dml) collect_gen(L, q->a1, having, group != nullptr);
    int main = L->part_type == 0;
    if (!errorc && main && !dml && Current->kind == TP_SELECT) {
        Current->ncols = L->ncols;
        if (order_by_clause) order_by(L, order_by_clause, distinct);
    }
    if (!errorc) level_types(L);
    int typed = L->ncolumns;
    if (!errorc) where_anal(L, where);
    if (!errorc) where_types_grown(L, typed);
    if (!errorc && L->part_type <= 1 && distinct) OutputFlag = 0;
    if (!errorc) close_loops(L);
    if (!errorc && (distinct || L->part_type == 2)) all_columns_sorted(L);
    if (errorc) {
        KillNode(row_end);
        return nullptr;
    }
    int loops = 0;
    for (int i = 0; i < L->ntables; i++) loops += L->tables[i]->file.FileValueLevel + 1;
    int grouped = L->ngroup || L->nfunc;
    int can_suspend = main && !dml && !grouped && !L->norders && !distinct;
    int results = !distinct && OutputFlag && main ? TT_LIST : distinct ? TT_TREE : TT_TRIPLE_TREE;
    // an empty grouped level has no group, hence no row; only a level without GROUP BY gives its
    // aggregates' defaults (null, a count 0) over no rows
    TNodePtr sel = Make__SELECT_node(
        L->select_id, main, loops, L->ncolumns, L->where_types, L->nullable, 0, TT_TREE, L->ngroup + L->nfunc,
        !L->correl, L->ngroup, results, L->ncols, L->results_rt, L->part_type == 4, L->norders, L->orders,
        L->collect_rt, L->func_operand, L->func_ids, L->simple ? nullptr : L->collect, L->having, L->first_read,
        row_end, group ? nullptr : L->default_flags, can_suspend, for_update);
    if (!L->simple) L->collect = nullptr;
    L->having = nullptr;
    L->first_read = nullptr;
    if (!sel && !errorc) errorc = MSG_NO_MEMORY;
    return sel;
}

// ---- query expressions ----

static int union_compatible(TTransLevel* main, TTransLevel* right) {
    if (main->ncols != right->ncols) return errorc = MSG_UNION_WIDTH;
    for (int i = 0; i < main->ncols; i++) {
        TType a = main->results_rt[i], b = right->results_rt[i];
        if (main->result_types[i].TypeId == ID_NULL && right->result_types[i].TypeId != ID_NULL) {
            main->result_types[i] = right->result_types[i];
            main->results_rt[i] = b;
            continue;
        }
        if (right->result_types[i].TypeId == ID_NULL) {
            // a NULL under the first query's column takes that column's type
            right->results_rt[i] = a;
            continue;
        }
        int text_a = a == IT_LSTRING || a == IT_RSTRING || a == IT_MULTITYPE;
        int text_b = b == IT_LSTRING || b == IT_RSTRING || b == IT_MULTITYPE;
        if (a != b && !(text_a && text_b) && a != IT_MULTITYPE && b != IT_MULTITYPE) return errorc = MSG_UNION_TYPES;
    }
    return 0;
}

// A query's level is the one its node carries; the first query of a statement carries none and
// takes the statement's (list).
TNodePtr QueryExpression(node_t* node, TTransLevel* parent, int distinct, int part_type, TGlobalList* list) {
    if (is_clause(node, CL_UNION)) {
        int all = node->number == 1;
        if (!all) distinct = 1;
        if (!all || distinct) OutputFlag = 0;
        Current->depress_titles = 1;
        TNodePtr left = QueryExpression(node->a1, parent, distinct, part_type, list);
        if (!left) return nullptr;
        TTransLevel* R = TransLevelOf(node->a2->ref.ilist, parent, 1);
        TNodePtr row_end = R ? Make__INSERT_node() : nullptr;
        TNodePtr right = row_end ? QuerySpecProcess(R, node->a2, distinct, row_end) : nullptr;
        if (right && MainLevel && union_compatible(MainLevel, R)) {
            KillNode(right);
            right = nullptr;
        }
        if (!right) {
            KillNode(left);
            if (!errorc) errorc = MSG_NO_MEMORY;
            return nullptr;
        }
        TNodePtr g = Make__GLOBAL_SELECT_node(Current->nlevels, right);
        TNodePtr u = g ? Make__UNION_node(left, g, all && !distinct) : (KillNode(left), nullptr);
        if (!u && !errorc) errorc = MSG_NO_MEMORY;
        return u;
    }
    if (!is_clause(node, CL_QUERY) && !is_clause(node, CL_DELETE_SEARCHED) && !is_clause(node, CL_UPDATE_SEARCHED)) return errorc = MSG_INTERNAL, nullptr;
    TTransLevel* L = TransLevelOf(node->ref.ilist ? node->ref.ilist : list, parent, part_type);
    if (!L) return errorc = MSG_NO_MEMORY, nullptr;
    if (!MainLevel) MainLevel = L;
    TNodePtr row_end;
    if (node->etyp == CL_DELETE_SEARCHED) row_end = nullptr;
    else if (node->etyp == CL_UPDATE_SEARCHED) row_end = nullptr;
    else row_end = Make__INSERT_node();
    if (node->etyp == CL_QUERY && !row_end) return errorc = MSG_NO_MEMORY, nullptr;
    TNodePtr sel = QuerySpecProcess(L, node, distinct, row_end);
    if (!sel) return nullptr;
    TNodePtr g = Make__GLOBAL_SELECT_node(Current->nlevels, sel);
    if (!g && !errorc) errorc = MSG_NO_MEMORY;
    return g;
}

int SelectStatementKL(TStatementInstance* st) {
    node_t* root = st->MainNode;
    for (int i = 2; i <= root->cnt && i <= 6; i++) {
        node_t* c = QueryChild(root, i);
        if (is_clause(c, CL_ORDER_BY)) order_by_clause = c->a1;
        if (is_clause(c, CL_INTO)) OutputFlag = 0;  // INTO
    }
    if (order_by_clause) OutputFlag = 0;
    TNodePtr tree = QueryExpression(root->a1, nullptr, 0, 0, root->ref.ilist);
    if (!tree) return errorc ? errorc : (errorc = MSG_INTERNAL);
    TTransLevel* M = MainLevel;
    // a sort column the select list does not name is carried in the rows, never shown
    int shown = Current->ncols > 0 && Current->ncols < M->ncols ? Current->ncols : M->ncols;
    Current->ncols = shown;
    Current->norders = M->norders;
    TNodePtr top = Make__SELECT_STATEMENT_node(nullptr, M->results_rt, M->ncols, tree, M->orders, M->norders,
                                               OutputFlag, Current->for_update);
    if (!top) return errorc ? errorc : (errorc = MSG_NO_MEMORY);
    st->MainExecNode = top;
    // a debugging aid: the tree just built, through the printers a tool installed (none in the
    // product, whose slots print nothing)
    if (PrintKlFlag) PrintNode(top);
    // the report's titles and widths
    int n = shown;
    Current->titles = (char**)CALLOC((size_t)n + 1, sizeof(char*));
    Current->widths = (int16_t*)CALLOC((size_t)n + 1, sizeof(int16_t));
    Current->justification = (int16_t*)CALLOC((size_t)n + 1, sizeof(int16_t));
    Current->rtypes = (TValueType*)CALLOC((size_t)n + 1, sizeof(TValueType));
    if (!Current->titles || !Current->widths || !Current->justification || !Current->rtypes) return errorc;
    for (int i = 0; i < n; i++) {
        Current->titles[i] = STRDUP(M->titles[i]);
        Current->rtypes[i] = M->result_types[i];
        Current->widths[i] = column_width(i, M->titles[i], &M->result_types[i], Current->justification);
    }
    return errorc;
}
