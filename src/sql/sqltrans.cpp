// Statement translation: the kind of each statement, its description, and the translation of
// queries (single SELECT blocks, UNION chains, the SELECT statement), searched DELETE and UPDATE,
// the select list with its titles and widths, GROUP BY and ORDER BY, and the transaction
// statements. A level's parts (collect chains, conditions, read loops) pass to the SELECT node
// when it is made; until then the level owns them, and the description frees what remains.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "sql/sqlinfo.h"
#include "sql/sqlparse.h"
#include "sql/sqlsup.h"
#include "sql/sqltrans.h"
#include "sql/whereanal.h"

// Set by GenerateExecutableTree just for the call to translate, then restored. TransLevelOf
// returns null while it is unset, because a new level has to be entered in the description that
// will free it.
static TStatementDescription* Current = nullptr;  // the description of the statement being translated
// Starts at 1 for each statement and is then only cleared: by ORDER BY, INTO, DISTINCT and UNION.
// close_loops and the choice of result store read it, so it must be cleared before they run.
static int OutputFlag = 1;                        // rows of the main query may be reported as found
static node_t* order_by_clause = nullptr;         // the SELECT statement's ORDER BY list

static int is_leaf(const node_t* n) { return n && n->cnt == 0; }
static int is_clause(const node_t* n, int code) { return n && !is_leaf(n) && n->typ == NK_CLAUSE && n->etyp == code; }
static int is_column(const node_t* n) { return n && !is_leaf(n) && n->typ == NK_CONCAT && n->etyp == 2; }
static int is_star(const node_t* n) { return is_column(n) && is_leaf(n->a1) && n->a1->typ == LF_STAR; }


// The items of a left-nested comma list in source order (a new array), without recursion.
static node_t** list_items(node_t* list, int* count) {
    // The list a, b, c is parsed as ((a, b), c). Its two comma nodes raise n from 1 to 3, the
    // number of items.
    int n = 1;
    for (node_t* p = list; is_clause(p, 43) && p->cnt == 2; p = p->a1) n++;
    node_t** items = (node_t**)CALLOC((size_t)n, sizeof(node_t*));
    *count = 0;
    // An empty list gives a real array with a count of 0, so callers can take a null return as
    // lack of memory.
    if (!items || !list) return items;
    int k = n;
    node_t* p = list;
    // Filled from the back, since the outermost node holds the last item: for a, b, c the loop
    // stores c at 2 and b at 1, and the leftover node a goes to 0. The nodes still belong to the
    // parse tree; callers free just the array.
    for (; is_clause(p, 43) && p->cnt == 2; p = p->a1) items[--k] = p->a2;
    items[--k] = p;
    *count = n;
    return items;
}


// ---- levels ----

TTransLevel* TransLevelOf(TGlobalList* list, TTransLevel* parent, int part_type) {
    // Finds the level already made for a scope list, or makes one. A null list matches nothing and
    // gets a new level each time. An existing level keeps its own parent and part_type, whatever
    // the caller passes here.
    if (!Current) return nullptr;
    for (int i = 0; list && i < Current->nlevels; i++)
        if (Current->levels[i]->list == list) return Current->levels[i];
    TTransLevel* L = (TTransLevel*)CALLOC(1, sizeof(TTransLevel));
    if (!L || !GrowArray(&Current->levels, Current->nlevels)) return free(L), nullptr;
    L->list = list;
    L->parent = parent;
    L->part_type = part_type;
    // The id is the level's index in Current->levels, read before the count goes up: 0 for the
    // first level, 1 for the next.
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

// Frees what the level still owns. Chains handed to an execution node must have been set to null
// in the level first, as close_loops and QuerySpecProcess do, or they would be destroyed twice.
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
    // titles and result_types grow together in add_result, and ncols bounds both. A title may be
    // null when its copy failed, which free accepts.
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
    // In a UNION depress_titles is set, so the title's length counts as 0 and the type alone
    // decides the width.
    int T = title && !(Current && Current->depress_titles) ? (int)strlen(title) : 0;
    int w;
    justification[i] = 0;
    switch (t->TypeId) {
    case ID_DECIMAL: {
        int p = t->type_desc.num_type.precision, s = t->type_desc.num_type.scale;
        // Digits, plus one place for the point when there is a scale, plus one for the leading
        // zero when all digits are decimals. Precision 5 with scale 2 gives 6; precision 2 with
        // scale 2 gives 4 (0.25).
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
    // Clamped because the report keeps widths in 16 bits; a longer character column would
    // otherwise wrap to a wrong or negative width.
    return (int16_t)(w > 32767 ? 32767 : w);
}

// One result column of the level: its type and, on the main query, its title.
static int add_result(TTransLevel* L, const TValueType* type, const char* title) {
    int i = L->ncols;
    if (!GrowArray(&L->result_types, i) || !GrowArray(&L->titles, i)) return 0;
    // result_types and titles are both grown before either is written, so they stay parallel. An
    // expression without a title is shown as NULL.
    L->result_types[i] = *type;
    L->titles[i] = STRDUP(title ? title : "NULL");
    L->ncols = i + 1;
    return L->titles[i] != nullptr;
}

static int collect(TTransLevel* L, TNodePtr expression, const TValueType* type, const char* title) {
    // The new node is linked in front of the earlier chain and carries the column's place counted
    // from 0. ncols must therefore still be the old count, and add_result, which raises it, has to
    // come after.
    TNodePtr c = Make__COLLECT_node(expression, L->collect, L->ncols);
    if (!c) {
        // The chain went into the call that failed, so the level drops its pointer rather than
        // destroy it again later.
        L->collect = nullptr;
        return 0;
    }
    L->collect = c;
    return add_result(L, type, title);
}

// The words of a column list (blanks and commas between words); "(I" among the options puts the
// item id first.
static char** column_words(const char* list, int* count) {
    // Splits the text up to the first parenthesis. For "A, B (I" the result is "!!!!", "A", "B".
    // The caller owns the array and each word, and the count covers the words really copied when
    // memory runs out.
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
        // An empty word means that only separators were left before the end, as in "A, B, ".
        if (p == s) break;
        if (!GrowArray(&words, *count)) break;
        words[*count] = BlockToString(s, (size_t)(p - s));
        if (words[*count]) (*count)++;
    }
    return words;
}

// The column list of a table for *: a catalogued table's columns in order, else the first value
// of attribute 16 (or 15) of the file-defining item, else the item id alone.
static char* star_list(TBoundTable* t) {
    TCreateInfo* ci = CatalogTableInfo ? CatalogTableInfo(t->account, t->name) : nullptr;
    if (ci && ci->AttributeList) {
        // One byte for the terminator, then each name and the blank after it: ID and NAME need 1 +
        // 3 + 5 = 9 bytes, which "ID NAME " fills exactly.
        size_t n = 1;
        for (TAttributeItem* a = ci->AttributeList->first; a; a = a->next) n += strlen(a->AttributeName) + 1;
        char* s = (char*)CALLOC(n, 1);
        for (TAttributeItem* a = ci->AttributeList->first; s && a; a = a->next) {
            strcat(s, a->AttributeName);
            strcat(s, " ");
        }
        return s;
    }
    for (int attr = 16; attr >= 15 && t->defining; attr--) {
        const char* p = nullptr;
        int len = 0;
        ExtractField(&p, &len, t->defining, attr, (char)0xFE);
        char* value = BlockToString(p ? p : "", (size_t)len);
        if (!value) return nullptr;
        // Text after the first value mark is cut off, so one value alone supplies the column list.
        char* vm = strchr(value, (char)0xFD);
        if (vm) *vm = 0;
        const char* w = value + strspn(value, " ,");
        // A value that is blank or starts with its options names no columns, so the loop goes on
        // from attribute 16 to 15.
        if (*w && *w != '(') {
            // w points into value itself, so the regions overlap and memcpy would not do.
            memmove(value, w, strlen(w) + 1);
            return value;
        }
        free(value);
    }
    return STRDUP("a0");
}

// Binds each word against this table's alias and adds it as a result column. At part_type 4 the
// table's columns are not looked up: the item id alone stands for the star.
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
        if (!e) break;
        const char* word = strcmp(words[i], "!!!!") == 0 ? "a0" : words[i];
        char title[512];
        // A qualified star puts its own text before the name. A bare star puts the alias there
        // when the level has several tables, so ID of table A becomes A.ID; with one table the
        // name stands alone.
        if (star_text && *star_text) snprintf(title, sizeof title, "%s%s", star_text, word);
        else if (L->ntables > 1) snprintf(title, sizeof title, "%s.%s", t->alias, word);
        else snprintf(title, sizeof title, "%s", word);
        // ResultIndex counts from 1, and 0 means not shown. It is set before collect raises ncols:
        // with two columns present it becomes 3. The first place is kept when a column is shown
        // twice.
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
        // Tables are expanded in the order of L->tables, and the first error stops the walk.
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
    // A renamed item carries the expression in a1 and its new name under a2; the new name becomes
    // the title, which ORDER BY can then match through find_title.
    if (!is_leaf(item) && item->typ == NK_DERIVED) {
        expression = item->a1;
        title = item->a2 && item->a2->a1 ? item->a2->a1->id : title;
    } else if (is_clause(item, 49) || is_clause(item, 50)) {
        title = item->a1 ? item->a1->id : title;
    } else if (is_column(item) && !title) {
        title = item->a1 ? item->a1->id : nullptr;
    }
    TValueType type;
    L->LocalPenalty = {0, 1};
    TNodePtr e = ParseExpressionNode(L, expression, &type, IT_UNKNOWN);
    if (!e) return errorc;
    // Only an item that is a bare column and is still a plain variable after translation gets a
    // ResultIndex. A column inside a larger expression must not, or ORDER BY on it would sort by
    // the whole expression's value.
    if (is_column(expression) && ((GenericTNode*)e)->type == __VARIABLE) {
        TTeskVar* v = EntryColumn(expression->ref.ivar);
        if (v && v->ResultIndex < 1 && main) v->ResultIndex = L->ncols + 1;
    }
    if (!collect(L, e, &type, title) && !errorc) errorc = MSG_NO_MEMORY;
    return errorc;
}

// Translates the select list, then HAVING. GROUP BY must have been handled before, because by then
// group_by has marked the grouping columns and given them their places.
static int collect_gen(TTransLevel* L, node_t* list, node_t* having, int has_group) {
    // A simple level has neither GROUP BY nor aggregates. Its select list can be worked out for
    // each row in the innermost loop; otherwise the list passes to the SELECT node beside the
    // aggregates.
    L->simple = !has_group && !(L->list && L->list->functions);
    L->phase = SELECT_PHASE;
    L->fstate = NO_FUNC;
    int n = 0;
    node_t** items = list_items(list, &n);
    if (!items) return errorc;
    int main = L->part_type == 0;
    for (int i = 0; i < n && !errorc; i++) {
        // Cleared before each item so that the aggregate state of one item does not carry over
        // into the next.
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
    node_t** items = list_items(list, &n);
    if (!items) return errorc;
    for (int i = 0; i < n && !errorc; i++) {
        if (!is_column(items[i])) {
            errorc = MSG_SYNTAX;
            break;
        }
        // A column already bound is taken from its reference. Otherwise it is looked up by name
        // and optional qualifier, and a failed lookup leaves its message in errorc.
        TTeskVar* v = EntryColumn(items[i]->ref.ivar);
        if (!v) v = BindName(L, items[i]->a1->id, items[i]->a2 ? items[i]->a2->id : nullptr);
        if (!v) break;
        TTransLevel* owner = OwningLevel(L, v);
        // A name may bind to an enclosing query's column. Such a column is refused as a grouping
        // key, since group_pos indexes this level's own columns.
        if (owner != L) {
            errorc = MSG_NOT_GROUPED;
            GetErrParm(v->name);
            break;
        }
        if (v->fn_type & 2) continue;  // named twice: one place
        int k = L->ngroup;
        if (!GrowArray(&L->group_pos, k) || !GrowArray(&L->collect_types, k) || !GrowArray(&L->collect_rt, k)) break;
        // Bit 2 marks the column as a grouping column, and sindx records its place among the keys.
        // For GROUP BY B, A column B gets 0 and A gets 1, whatever their order in the table.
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

// Returns the place counted from 1, or 0 when no title matches. Case is ignored, and the leftmost
// of equal titles wins.
static int find_title(const TTransLevel* L, const char* name) {
    for (int i = 0; i < L->ncols; i++)
        if (L->titles[i] && cistrcmp(L->titles[i], name) == 0) return i + 1;
    return 0;
}

// A sort column that the select list does not show: appended as a hidden result column of the
// main query (the shown columns stay those counted before ORDER BY).
static int hidden_order_column(TTransLevel* L, node_t* key) {
    // In a UNION a hidden column would make the first query wider than the others, and
    // union_compatible would refuse it. So there a sort key must be one of the shown columns.
    if (L->part_type != 0 || Current->depress_titles) return 0;
    TTeskVar* v = EntryColumn(key->ref.ivar);
    if (!v) v = BindName(L, key->a1->id, key->a2 ? key->a2->id : nullptr);
    if (!v) return 0;
    if (v->ResultIndex >= 1) return v->ResultIndex;
    TValueType type;
    // HAVING may have left the level in HAVING_PHASE; the added column has to be translated like
    // the rest of the select list.
    L->phase = SELECT_PHASE;
    TNodePtr e = check_var(L, v, &type);
    if (!e || !collect(L, e, &type, v->name)) return 0;
    // collect has already raised ncols, so it now equals the new column's place counted from 1.
    v->ResultIndex = L->ncols;
    return L->ncols;
}

static int order_by(TTransLevel* L, node_t* list) {
    int n = 0;
    node_t** items = list_items(list, &n);
    if (!items) return errorc;
    L->orders = (TOrderByRecord*)CALLOC((size_t)n + 1, sizeof(TOrderByRecord));
    if (!L->orders) return free(items), errorc;
    // Fixed before any hidden column is appended, so a numeric key can name only a shown column.
    // With two shown columns, ORDER BY 3 is refused even if an earlier key added a hidden third
    // one.
    int shown = L->ncols;
    for (int j = 0; j < n && !errorc; j++) {
        node_t* key = items[j]->a1;
        int number = 0;
        if (is_leaf(key) && key->typ == LF_NUMBER) {
            char* end = nullptr;
            long v = strtol(key->id, &end, 10);
            // The whole text must be a whole number within range: 2.5 stops at the point and gives
            // 0, which ends in MSG_ORDER_KEY below.
            number = *end || v < 0 || v > shown ? 0 : (int)v;
        } else if (is_column(key)) {
            TTeskVar* v = EntryColumn(key->ref.ivar);
            number = v && v->ResultIndex >= 1 ? v->ResultIndex : find_title(L, key->a1->id);
            if (!number) {
                // A failed search by name should not decide the outcome yet, so the error is
                // cleared before the column is tried as a hidden one.
                errorc = 0;
                number = hidden_order_column(L, key);
                if (errorc == MSG_NO_COLUMN) errorc = 0;  // not a column: the key is no result column
            }
        }
        if (errorc) break;
        if (number < 1 || number > L->ncols) {
            errorc = MSG_ORDER_KEY;
            break;
        }
        // Places count from 1 up to here; the sort record counts from 0.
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
    // There is room for each existing key plus each column, the most the loop can append. The
    // result is stored only on success, so after a failure the level still owns the old array.
    TOrderByRecord* o = (TOrderByRecord*)REALLOC(L->orders, sizeof(TOrderByRecord) * (size_t)(L->norders + L->ncols + 1));
    if (!o) return errorc;
    L->orders = o;
    for (int i = 0; i < L->ncols; i++) {
        int present = 0;
        for (int k = 0; k < L->norders; k++) present |= o[k].Index == i;
        // Added keys follow the requested ones and so decide only between rows equal on those.
        // With three columns and ORDER BY 2 DESC the keys become 1 descending, 0 ascending, 2
        // ascending.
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
        // A column that is a bare NULL has no type of its own. At part_type 3, which DELETE,
        // UPDATE and the query of an INSERT use, it stays IT_NULL; elsewhere it is treated as
        // text.
        L->results_rt[i] = t->TypeId == ID_NULL ? (L->part_type == 3 ? IT_NULL : IT_LSTRING) : RunTimeType(t);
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
        // The kernel node now holds the chain, so the level gives it up; the same goes for collect
        // below.
        L->func_collect = nullptr;
    } else {
        // Rows may go straight out only from the main query and the right-hand sides of a UNION
        // (part_type 0 and 1). Other levels feed a condition or a row writer.
        int output = OutputFlag && L->part_type <= 1;
        kernel = Make__KERNEL_SIMPLE_node(L->collect, LT_AND, output);
        L->collect = nullptr;
    }
    if (!kernel) return errorc ? errorc : (errorc = MSG_NO_MEMORY);
    last->readnxt_node = kernel;
    return 0;
}

static node_t* child(node_t* q, int n) {
    node_t* kids[6] = {q->a1, q->a2, q->a3, q->a4, q->a5, q->a6};
    return n >= 1 && n <= 6 ? kids[n - 1] : nullptr;
}

// Turns one query block, or the inner block of a DELETE or UPDATE, into a SELECT node. Each step
// needs the one before: tables, columns, grouping, select list, sort keys, types, conditions, row
// end. The steps are chained on errorc, so after the first failure the rest are skipped. row_end
// belongs to this call and is destroyed on failure.
TNodePtr QuerySpecProcess(TTransLevel* L, node_t* q, int distinct, TNodePtr row_end) {
    node_t *where = nullptr, *group = nullptr, *having = nullptr;
    // The first two children are the select list and FROM. The later ones are optional, so each is
    // recognised by its clause code, not by its position.
    for (int i = 3; i <= q->cnt && i <= 6; i++) {
        node_t* c = child(q, i);
        if (is_clause(c, 69)) where = c->a1;
        else if (is_clause(c, 38)) group = c->a1;
        else if (is_clause(c, 39)) having = c->a1;
    }
    // These are the codes kind_of maps to searched DELETE and UPDATE; such a block has no select
    // list to collect.
    int dml = q->etyp == 22 || q->etyp == 75;
    int for_update = q->number == 405;
    if (q->number == 305) distinct = 1;
    if (for_update && Current) Current->for_update = 1;
    if (having && !group) errorc = MSG_HAVING_ALONE;
    node_t* from = is_clause(q->a2, 32) ? q->a2->a1 : nullptr;
    if (!errorc && !from) errorc = MSG_INTERNAL;
    if (!errorc) OpenFromTables(L, from);
    if (!errorc) BindLevel(L);
    if (!errorc && group) group_by(L, group);
    if (!errorc && !dml) collect_gen(L, q->a1, having, group != nullptr);
    int main = L->part_type == 0;
    if (!errorc && main && !dml && Current->kind == TP_SELECT) {
        Current->ncols = L->ncols;
        if (order_by_clause) order_by(L, order_by_clause);
    }
    if (!errorc) level_types(L);
    if (!errorc) where_anal(L, where);
    // Duplicates can be dropped only once rows are compared, so no row may be reported as found.
    // This has to precede close_loops, which copies the flag into the kernel node.
    if (!errorc && L->part_type <= 1 && distinct) OutputFlag = 0;
    if (!errorc) close_loops(L);
    // part_type 2 is sorted on all columns as well, with or without DISTINCT. Keys from ORDER BY
    // are already in place and stay in front.
    if (!errorc && (distinct || L->part_type == 2)) all_columns_sorted(L);
    if (errorc) {
        KillNode(row_end);
        return nullptr;
    }
    int loops = 0;
    // Each table counts one loop for its items and one more for each value level: a plain table
    // and one at level 2 give 1 + 3 = 4.
    for (int i = 0; i < L->ntables; i++) loops += L->tables[i]->file.FileValueLevel + 1;
    int grouped = L->ngroup || L->nfunc;
    // Suspending between rows suits just a plain main query. Grouping, sorting and DISTINCT must
    // have read all rows before the first result is final.
    int can_suspend = main && !dml && !grouped && !L->norders && !distinct;
    // The main query uses a list when its rows may go out as found, and a tree when DISTINCT
    // applies. The remaining cases, such as ORDER BY without DISTINCT, use the triple tree.
    int results = !distinct && OutputFlag && main ? TT_LIST : distinct ? TT_TREE : TT_TRIPLE_TREE;
    TNodePtr sel = Make__SELECT_node(
        L->select_id, main, loops, L->ncolumns, L->where_types, L->nullable, 0, TT_TREE, L->ngroup + L->nfunc,
        !L->correl, L->ngroup, results, L->ncols, L->results_rt, L->part_type == 4, L->norders, L->orders,
        L->collect_rt, L->func_operand, L->func_ids, L->simple ? nullptr : L->collect, L->having, L->first_read,
        row_end, L->default_flags, can_suspend, for_update);
    // These parts were passed to the SELECT node, so the level lets go of them even when the node
    // could not be made. A simple level's collect chain went to the kernel node earlier.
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
        // A bare NULL in the first query takes the type found on the right. In SELECT NULL UNION
        // SELECT a date, the column becomes a date, and a third query is then checked against
        // that.
        if (main->result_types[i].TypeId == ID_NULL && right->result_types[i].TypeId != ID_NULL) {
            main->result_types[i] = right->result_types[i];
            main->results_rt[i] = b;
            continue;
        }
        if (right->result_types[i].TypeId == ID_NULL) continue;
        int text_a = a == IT_LSTRING || a == IT_RSTRING || a == IT_MULTITYPE;
        int text_b = b == IT_LSTRING || b == IT_RSTRING || b == IT_MULTITYPE;
        if (a != b && !(text_a && text_b) && a != IT_MULTITYPE && b != IT_MULTITYPE) return errorc = MSG_UNION_TYPES;
    }
    return 0;
}

// The leftmost query block's level. Its columns, titles and sort keys describe the result of the
// whole statement.
static TTransLevel* MainLevel = nullptr;

// A query's level is the one its node carries; the first query of a statement carries none and
// takes the statement's (list).
static TNodePtr query_expression(node_t* node, TTransLevel* parent, int distinct, int part_type, TGlobalList* list) {
    if (is_clause(node, 71)) {
        int all = node->number == 1;
        // Passed down to the left side, so in (A UNION ALL B) UNION C all three drop duplicates.
        // In (A UNION B) UNION ALL C the query C keeps its own.
        if (!all) distinct = 1;
        if (!all || distinct) OutputFlag = 0;
        // Set before the left side is translated, because hidden_order_column reads it while the
        // main level is being built.
        Current->depress_titles = 1;
        // The left side goes first so that MainLevel becomes the leftmost block, the one the right
        // side is compared with.
        TNodePtr left = query_expression(node->a1, parent, distinct, part_type, list);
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
        TNodePtr u = g ? Make__UNION_node(left, g) : (KillNode(left), nullptr);
        if (!u && !errorc) errorc = MSG_NO_MEMORY;
        return u;
    }
    if (!is_clause(node, 63) && !is_clause(node, 22) && !is_clause(node, 75)) return errorc = MSG_INTERNAL, nullptr;
    TTransLevel* L = TransLevelOf(node->ref.ilist ? node->ref.ilist : list, parent, part_type);
    if (!L) return errorc = MSG_NO_MEMORY, nullptr;
    if (!MainLevel) MainLevel = L;
    TNodePtr row_end;
    // DELETE and UPDATE get no row end here, only a query block gets an INSERT node; searched_dml
    // attaches its own row writer afterwards.
    if (node->etyp == 22) row_end = nullptr;
    else if (node->etyp == 75) row_end = nullptr;
    else row_end = Make__INSERT_node();
    if (node->etyp == 63 && !row_end) return errorc = MSG_NO_MEMORY, nullptr;
    TNodePtr sel = QuerySpecProcess(L, node, distinct, row_end);
    if (!sel) return nullptr;
    TNodePtr g = Make__GLOBAL_SELECT_node(Current->nlevels, sel);
    if (!g && !errorc) errorc = MSG_NO_MEMORY;
    return g;
}

static int select_statement(TStatementInstance* st) {
    node_t* root = st->MainNode;
    // The clauses are looked at before the query is translated, since QuerySpecProcess uses the
    // sort list and close_loops reads OutputFlag.
    for (int i = 2; i <= root->cnt && i <= 6; i++) {
        node_t* c = child(root, i);
        if (is_clause(c, 52)) order_by_clause = c->a1;
        if (is_clause(c, 42)) OutputFlag = 0;  // INTO
    }
    // The first row in order is known only after the last one has been read.
    if (order_by_clause) OutputFlag = 0;
    TNodePtr tree = query_expression(root->a1, nullptr, 0, 0, root->ref.ilist);
    if (!tree) return errorc ? errorc : (errorc = MSG_INTERNAL);
    TTransLevel* M = MainLevel;
    Current->ncols = M->ncols;
    Current->norders = M->norders;
    TNodePtr top = Make__SELECT_STATEMENT_node(nullptr, M->results_rt, M->ncols, tree, M->orders, M->norders,
                                               OutputFlag, Current->for_update);
    if (!top) return errorc ? errorc : (errorc = MSG_NO_MEMORY);
    // Stored before the report arrays are made: if one of them fails, StatementTreeDestructor
    // still finds the tree and frees it.
    st->MainExecNode = top;
    // the report's titles and widths
    int n = M->ncols;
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

// ---- DELETE and UPDATE ----

// Whether a value of one run-time type can be stored in a column of another.
static int ChkUpdColType(int value, int column) {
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
    node_t** items = list_items(list, &n);
    if (!items) return errorc;
    TTeskVar** cols = (TTeskVar**)CALLOC((size_t)n + 1, sizeof(TTeskVar*));
    TNodePtr* values = (TNodePtr*)CALLOC((size_t)n + 1, sizeof(TNodePtr));
    CPSTR* str = (CPSTR*)CALLOC((size_t)n + 1, sizeof(CPSTR));
    // The arrays go to the node before they are checked, so the node holds them whatever happens.
    // maxupd stays 0 until all three exist, and no entry is counted in an array that is missing.
    node->updated = cols;
    node->values = values;
    node->str = str;
    node->maxupd = 0;
    if (!cols || !values || !str) return free(items), errorc;
    node->maxupd = n;
    L->phase = SELECT_PHASE;
    L->simple = 1;
    // The columns being set are bound to the first table of the level, the one being updated.
    const char* alias = L->ntables ? L->tables[0]->alias : nullptr;
    for (int i = 0; i < n && !errorc; i++) {
        node_t* a = items[i];
        if (!is_clause(a, 6) || !is_leaf(a->a1)) {
            errorc = MSG_SYNTAX;
            break;
        }
        cols[i] = BindName(L, a->a1->id, alias);
        if (!cols[i]) break;
        for (int k = 0; k < i; k++)
            if (cols[k] == cols[i]) {
                errorc = MSG_AMBIGUOUS;
                GetErrParm(a->a1->id);
            }
        if (errorc) break;
        TValueType t;
        // The column's type is passed as the type expected of the expression; an IT_MULTITYPE
        // column sets no expectation.
        values[i] = ParseExpressionNode(L, a->a2, &t, cols[i]->rt_type == IT_MULTITYPE ? IT_UNKNOWN : (TType)cols[i]->rt_type);
        if (!values[i]) break;
        ChkUpdColType(((GenericTNode*)values[i])->ResultType, cols[i]->rt_type);
    }
    free(items);
    return errorc;
}

static int searched_dml(TStatementInstance* st, int update) {
    node_t* root = st->MainNode;
    // UPDATE keeps its query block one node deeper than DELETE does; its assignment list is
    // root->a2.
    node_t* q = update ? (root->a1 ? root->a1->a1 : nullptr) : root->a1;
    if (!q) return errorc = MSG_INTERNAL;
    TTransLevel* L = TransLevelOf(q->ref.ilist ? q->ref.ilist : root->ref.ilist, nullptr, 3);
    if (!L) return errorc;
    // TransLevelOf may return a level made earlier with another part_type, so the value is set
    // again here.
    L->part_type = 3;
    // the row end needs the table: it is made once the level's tables are open
    TNodePtr sel = QuerySpecProcess(L, q, 0, nullptr);
    if (!sel) return errorc ? errorc : (errorc = MSG_INTERNAL);
    __SELECT_node* s = (__SELECT_node*)sel;
    TTeskFile* table = L->ntables ? &L->tables[0]->file : nullptr;
    s->InsertNode = update ? Make__UPDATE_node(table, 0) : Make__DELETE_node(table, 0);
    if (!s->InsertNode) return KillNode(sel), errorc ? errorc : (errorc = MSG_NO_MEMORY);
    // An error is left in errorc: g is then not made, and destroying sel also removes the row
    // writer attached to it.
    if (update) MakeUpdNode(L, root->a2, (__UPDATE_node*)s->InsertNode);
    TNodePtr g = errorc ? nullptr : Make__GLOBAL_SELECT_node(Current->nlevels, sel);
    if (!g) return errorc ? (KillNode(sel), errorc) : (errorc = MSG_NO_MEMORY);
    st->MainExecNode = g;
    return errorc;
}

// ---- INSERT ... SELECT: the query (the row writer is the INSERT translator's) ----

int InsertQueryTree(TStatementInstance* st, TNodePtr* tree) {
    node_t* root = st->MainNode;
    *tree = nullptr;
    node_t* q = root->a3;
    // When a3 is no query this returns with *tree null and normally no error, so the caller has to
    // look at *tree as well as the result.
    if (!is_clause(q, 63) && !is_clause(q, 71)) return errorc;
    // part_type 3 keeps bare NULL columns typed IT_NULL and stops the query from reporting its
    // rows as output.
    TNodePtr t = query_expression(q, nullptr, 0, 3, nullptr);
    *tree = t;
    return t ? 0 : (errorc ? errorc : (errorc = MSG_INTERNAL));
}

// ---- transactions ----

static int TransStatementKL(TStatementInstance* st) {
    node_t* root = st->MainNode;
    if (root->etyp == 68) {
        Current->action = root->number;
        return 0;
    }
    // Here action 398 stands for setting the transaction's modes. A mode left out is kept as -1,
    // since 0 is a real value for both.
    Current->action = 398;
    Current->arg1 = root->a1 ? root->a1->number : -1;
    Current->arg2 = root->a3 ? root->a3->number : -1;
    return 0;
}

int InitTransRuntime(TStatementInstance* st) {
    TStatementDescription* d = (TStatementDescription*)st->StatementDescription;
    if (!d) return errorc = MSG_INTERNAL;
    if (d->action == 287) {
        // Read before the commit, which may change the transaction level.
        int outer = _CP_trans_level() > _CP_level();
        int r = _pSQL_commit();
        // A commit that does nothing is an error only when the transaction belongs to an outer
        // level; with none open the statement still succeeds.
        if (r <= 0 && outer) return errorc = 70;
        returnc = 508;
    } else if (d->action == 372) {
        _pSQL_rollback();
        returnc = 509;
    } else {
        int A = d->arg1, V = d->arg2;
        if (A < 0 && V < 0) return errorc = MSG_SYNTAX;
        if (A >= 0) {
            // Access 1 is refused together with level 1. When the statement gives no level the
            // current one counts, so access 1 alone fails while trans_lvl is 1. The test comes
            // before anything is changed.
            if (A == 1 && (V >= 0 ? V : trans_lvl) == 1) return errorc = 61;
            trans_acc = A;
        }
        if (V >= 0) {
            trans_lvl = V;
            // Level 1 forces access 0, so the combination refused above cannot arise from setting
            // the level alone.
            if (V == 1) trans_acc = 0;
        }
        returnc = 507;
    }
    return errorc;
}

// ---- statements ----

static void reset_state(void) {
    OutputFlag = 1;
    order_by_clause = nullptr;
    MainLevel = nullptr;
}

static void free_description(TStatementDescription* d) {
    if (!d) return;
    for (int i = 0; i < d->nlevels; i++) TransLevelDestructor(d->levels[i]);
    free(d->levels);
    // ncols is set well before the titles are allocated, so after an early failure the count can
    // be positive with no array.
    for (int i = 0; d->titles && i < d->ncols; i++) free(d->titles[i]);
    free(d->titles);
    free(d->widths);
    free(d->justification);
    free(d->rtypes);
    free(d);
}

void StatementTreeDestructor(TStatementInstance* st) {
    if (!st) return;
    // The tree goes before the description because its nodes were built with pointers to arrays
    // the levels own, such as where_types and orders. Clearing both pointers makes a second call
    // harmless.
    KillNode(st->MainExecNode);
    st->MainExecNode = nullptr;
    free_description((TStatementDescription*)st->StatementDescription);
    st->StatementDescription = nullptr;
}

static int kind_of(int code) {
    switch (code) {
    case 4: case 16: case 25: case 26: return TP_MODIFY_TABLE;
    case 13: case 14: return TP_CREATE_INDEX;
    case 24: return TP_DROP_INDEX;
    case 20: return TP_DELETE_POS;
    case 22: return TP_DELETE_SEARCHED;
    case 35: case 59: return TP_NOT_IMPLEMENTED;
    case 41: return TP_INSERT;
    case 64: return TP_SELECT;
    case 65: case 68: return TP_TRANS;
    case 73: return TP_UPDATE_POS;
    case 75: return TP_UPDATE_SEARCHED;
    // GenerateExecutableTree leaves a statement of this kind without a description or tree and
    // returns errorc as it stands.
    default: return TP_STATEMENT_UNDEFINED;
    }
}

static int translate(TStatementInstance* st, int code) {
    switch (st->StatementType) {
    case TP_SELECT: return select_statement(st);
    case TP_DELETE_SEARCHED: return searched_dml(st, 0);
    case TP_UPDATE_SEARCHED: return searched_dml(st, 1);
    case TP_TRANS: return TransStatementKL(st);
    case TP_INSERT: return InsertStatementKL(st);
    case TP_MODIFY_TABLE:
        return code == 16 ? CreateTableStatementKL(st) : code == 4 ? AlterTableStatementKL(st) : DropTableOrViewStatementKL(st);
    case TP_CREATE_INDEX: return CreateIndexStatementKL(st);
    case TP_DROP_INDEX: return DropIndexStatementKL(st);
    case TP_DELETE_POS:
    case TP_UPDATE_POS:
        // no cursor of this session reads the table for update: cursors live in the statement manager
    {
        node_t* cursor = child(st->MainNode, st->MainNode->cnt);
        GetErrParm(cursor && cursor->id ? cursor->id : "");
        return errorc = 92;
    }
    case TP_NOT_IMPLEMENTED:
        // privileges are not kept: saying so, rather than accepting GRANT and REVOKE silently
        return errorc = MSG_NOT_IMPLEMENTED;
    default: return errorc;
    }
}

int GenerateExecutableTree(TStatementInstance* st, int) {
    reset_state();
    if (!st || !st->MainNode) return errorc = MSG_INTERNAL;
    int code = st->MainNode->etyp;
    if (st->MainNode->typ != NK_CLAUSE) return errorc;
    if (code == 9 || code == 15 || code == 17 || code == 19 || code == 29 || code == 54) return errorc = MSG_NOT_IMPLEMENTED;
    int kind = kind_of(code);
    if (kind == TP_STATEMENT_UNDEFINED) return errorc;
    st->StatementType = kind;
    TStatementDescription* d = (TStatementDescription*)CALLOC(1, sizeof(TStatementDescription));
    if (!d) return errorc;
    d->kind = kind;
    // Attached before translation, so that the levels of a statement that fails halfway are still
    // freed with it.
    st->StatementDescription = d;
    TStatementDescription* saved = Current;
    Current = d;
    translate(st, code);
    Current = saved;
    RunTimeActive = 0;
    reset_state();
    return errorc;
}

int GenerateExecutableTrees(TParserInstance* inst, int bDisableExtFetch) {
    Types_Init();
    TParserInstance* saved = CurrentParserInstance;
    CurrentParserInstance = inst;
    for (int i = 0; i < inst->NumberOfStatementInstance; i++) {
        // The first failure ends the run. Statements already translated keep their trees, and the
        // caller's parser instance is restored on this path too.
        if (GenerateExecutableTree(inst->StatementInstance[i], bDisableExtFetch)) {
            inst->InstanceState = ET_ERROR;
            CurrentParserInstance = saved;
            return errorc;
        }
    }
    inst->InstanceState = ET_READY;
    CurrentParserInstance = saved;
    return 0;
}

// Joins the plan texts of the levels in the order they were made. The caller frees the string. A
// missing statement or description gives an empty string, and null means no memory.
char* StatementPlanText(const TStatementInstance* st) {
    const TStatementDescription* d = st ? (const TStatementDescription*)st->StatementDescription : nullptr;
    size_t n = 1;
    for (int i = 0; d && i < d->nlevels; i++) n += d->levels[i]->plan ? strlen(d->levels[i]->plan) : 0;
    char* s = (char*)CALLOC(n, 1);
    for (int i = 0; s && d && i < d->nlevels; i++)
        if (d->levels[i]->plan) strcat(s, d->levels[i]->plan);
    return s;
}
