// WHERE and HAVING analysis: conditions become boolean trees of executable nodes (every NOT pushed
// down to the predicates, chains of one operator flattened into one n-ary node), operands are
// typed and literals converted to the type of what they are compared with, aggregates take their
// slots in the level's collect line, and a WHERE clause is cut into its AND parts, each with the
// tables and columns it names and its estimated cost, for the optimizer. A node that cannot be
// made always leaves a message: a null result never comes back with errorc 0.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "sql/support/sqldate.h"
#include "sql/files/sqlfile.h"
#include "sql/support/sqlsup.h"
#include "sql/optimize/translevel.h"
#include "sql/translate/whereanal.h"

// A null pointer is not a leaf, so a false answer does not prove that there is a node to read.
static int is_leaf(const node_t* n) { return n && n->cnt == 0; }
static int is_clause(const node_t* n, int code) { return n && !is_leaf(n) && n->typ == NK_CLAUSE && n->etyp == code; }
static int is_column(const node_t* n) { return n && !is_leaf(n) && n->typ == NK_CONCAT && n->etyp == 2; }

// A node that could not be made: the message stays, or becomes 99 when none was set.
static TNodePtr failed(void) {
    // The first message wins: a caller may pass a null result up through several levels of
    // failed() and the original cause survives.
    if (!errorc) errorc = MSG_INTERNAL;
    return nullptr;
}


// ---- types ----

static TValueType decimal(int p, int s) { return DecimalType(p, s); }

static TValueType varchar(int length) {
    TValueType t = {};
    t.TypeId = ID_VARCHAR;
    t.type_desc.char_type.length = t.type_desc.char_type.width = length;
    return t;
}

TType RunTimeType(const TValueType* t) {
    switch (t->TypeId) {
    case ID_DECIMAL: return IT_ARITH;
    case ID_DATE: return IT_DATE;
    case ID_TIME: return IT_TIME;
    case ID_TIMESTAMP: return IT_TIMESTAMP;
    case ID_LONGVARBINARY: return IT_LONGVARBINARY;
    case ID_NULL: return IT_NULL;
    // CHAR, VARCHAR and untyped columns all end here, and justif alone decides between the right
    // and left justified string.
    default: return t->type_desc.char_type.justif ? IT_RSTRING : IT_LSTRING;
    }
}

static TType node_type(TNodePtr n) { return n ? ((GenericTNode*)n)->ResultType : IT_UNKNOWN; }

// ---- literals ----

static TNodePtr text_constant(const char* text, int kind) {
    TSingleValue v;
    v.AsMulti = NewMultiType(text, (int)strlen(text));
    if (!v.AsMulti) return failed();
    // syntax type 1 marks a constant held as a double: a converted date is the text of its day number
    TNodePtr n = Make__CONSTANT_node(v, kind == 1 ? LF_NUMBER : kind);
    return n ? n : failed();
}

// Day numbers and seconds travel as decimal text, because literal constants made by text_constant
// hold their value as text whatever their type.
static TNodePtr number_text(long value, int kind) {
    char buf[32];
    snprintf(buf, sizeof buf, "%ld", value);
    return text_constant(buf, kind);
}

// Date, time and timestamp literals are stored as the day number, the seconds after midnight, or
// both joined by "*"; a target of another family refuses the literal (message 11), a text one
// takes its text.
static TNodePtr datetime_literal(const node_t* leafn, TValueType* type, TType target) {
    int kind = leafn->typ;
    // A quoted text shaped like a date is a date literal; for a text column it stays the text written.
    if (target == IT_LSTRING || target == IT_RSTRING) {
        // The quoted text is kept before any date parsing, so a comparison with a text column sees
        // exactly the characters written.
        const char* text = leafn->id ? leafn->id : "";
        *type = varchar((int)strlen(text));
        return text_constant(text, LF_STRING);
    }
    DateTimeFields f = {};
    // The parser works on a private copy, so the text in the syntax tree stays as written for
    // later uses of the same node.
    char* copy = STRDUP(leafn->id ? leafn->id : "");
    if (!copy) return failed();
    ParseDateTimeString(&f, copy);
    free(copy);
    int date_ok = f.bValidDate, time_ok = f.bValidTime;
    // An invalid part counts as 0 here; date_ok and time_ok, not the zero, tell whether the part
    // was really given.
    long day = date_ok ? countdays(f.day, f.month, f.year) : 0;
    long secs = time_ok ? totalseconds(f.hour, f.minute, f.second) : 0;
    memset(type, 0, sizeof *type);
    if (kind == LF_DATE) {
        if (target == IT_ARITH || target == IT_TIME || target == IT_INTEGER) return errorc = MSG_TYPE_MISMATCH, nullptr;
        // A literal that has the form of a date but does not parse as one is kept as VARCHAR text
        // instead of being refused.
        if (!date_ok) return *type = varchar((int)strlen(leafn->id)), text_constant(leafn->id, kind);
        type->TypeId = ID_DATE;
        return number_text(day, kind);
    }
    if (kind == LF_TIME) {
        if (target == IT_ARITH || target == IT_DATE || target == IT_INTEGER) return errorc = MSG_TYPE_MISMATCH, nullptr;
        if (!time_ok) return *type = varchar((int)strlen(leafn->id)), text_constant(leafn->id, kind);
        type->TypeId = ID_TIME;
        return number_text(secs, kind);
    }
    // A timestamp may still meet a date, a time or a text, so only the numeric targets are refused
    // here.
    if (target == IT_ARITH || target == IT_INTEGER) return errorc = MSG_TYPE_MISMATCH, nullptr;
    if (!date_ok) return *type = varchar((int)strlen(leafn->id)), text_constant(leafn->id, kind);
    // A valid time of midnight adds nothing, so without a timestamp target the literal becomes a
    // plain DATE. With IT_DATE as target the time part is dropped whatever it is.
    if (target == IT_DATE || (time_ok && secs == 0 && target != IT_TIMESTAMP)) {
        type->TypeId = ID_DATE;
        return number_text(day, kind);
    }
    if (target == IT_TIME) {
        type->TypeId = ID_TIME;
        return number_text(secs, kind);
    }
    char buf[64];
    // Day 100 at 01:01:01 is stored as "100*3661". A missing time gives "100*0".
    snprintf(buf, sizeof buf, "%ld*%ld", day, secs);
    type->TypeId = ID_TIMESTAMP;
    return text_constant(buf, kind);
}

static TNodePtr ParseValueNode(const node_t* leafn, TValueType* type, TType target) {
    memset(type, 0, sizeof *type);
    const char* text = leafn->id ? leafn->id : "";
    switch (leafn->typ) {
    case LF_NUMBER:
        // A number never turns into a date or time, but it is accepted against a text target and
        // stays a DECIMAL there. The precision is the length of the text, point included: "12.50"
        // becomes DECIMAL(5,2).
        if (target == IT_DATE || target == IT_TIME || target == IT_TIMESTAMP) return errorc = MSG_TYPE_MISMATCH, nullptr;
        *type = decimal((int)strlen(text), Scale(text));
        return text_constant(text, LF_NUMBER);
    case LF_STRING:
        // A plain string is not converted to a date here; only leaves the parser already marked
        // LF_DATE, LF_TIME or LF_TIMESTAMP go through datetime_literal.
        if (target == IT_DATE || target == IT_TIME || target == IT_TIMESTAMP) return errorc = MSG_TYPE_MISMATCH, nullptr;
        *type = varchar((int)strlen(text));
        return text_constant(text, LF_STRING);
    case LF_DATE: case LF_TIME: case LF_TIMESTAMP:
        type->Nullable = NOTNULL;
        return datetime_literal(leafn, type, target);
    case LF_NULL: *type = varchar(0); return text_constant("", LF_NULL);
    case LF_USER: {
        // the account the session works in
        const char* account = TESK_md ? TESK_md : "";
        *type = varchar((int)strlen(account));
        return text_constant(account, LF_USER);
    }
    case LF_PARAM:
    case LF_SELNULL: {
        // The value is not known during translation, so the node is a null constant with a
        // nullable ID_NULL type, and no target can refuse it.
        type->TypeId = ID_NULL;
        type->type_desc.num_type.precision = 4;
        type->Nullable = NULLABLE;
        TNodePtr n = Make__CONSTANT_NULL_node();
        return n ? n : failed();
    }
    default: errorc = MSG_NOT_IMPLEMENTED; return nullptr;
    }
}

// ---- columns ----

TTransLevel* OwningLevel(TTransLevel* L, const TTeskVar* column) {
    // The search runs from the innermost level outwards and compares pointers, not names, so it
    // finds the level that bound this very column record. A result other than L means the column
    // is correlated.
    for (TTransLevel* o = L; o; o = o->parent)
        for (int i = 0; i < o->ncolumns; i++)
            if (o->columns[i] == column) return o;
    return nullptr;
}

static void add_variable_info(TOptimize* o, TTeskVar* v) {
    // Frequency counts mentions, while NumVars below counts distinct columns of a table. For A.X =
    // 1 OR A.X = 2 OR A.Y = 3, X has frequency 2, Y has 1 and the table's NumVars is 2.
    for (int i = 0; i < o->VariablesInvolved; i++)
        if (o->OptimizeVariableInfo[i].TeskVar == v) {
            o->OptimizeVariableInfo[i].Frequency++;
            return;
        }
    TOptimizeVariableInfo* a = (TOptimizeVariableInfo*)REALLOC(
        o->OptimizeVariableInfo, sizeof(TOptimizeVariableInfo) * (size_t)(o->VariablesInvolved + 1));
    if (!a) return;
    // The grown array is stored in the record at once, because the old pointer is no longer valid
    // after REALLOC; free_info or the level's part then owns it.
    o->OptimizeVariableInfo = a;
    a[o->VariablesInvolved++] = {1, v};
    // A column without a table is filed under index 0, and all such columns share that one entry.
    int t = v->fileptr ? v->fileptr->index : 0;
    for (int i = 0; i < o->FilesInvolved; i++)
        if (o->FileHandles[i].Index == t) {
            o->FileHandles[i].NumVars++;
            return;
        }
    TFileHandle* h = (TFileHandle*)REALLOC(o->FileHandles, sizeof(TFileHandle) * (size_t)(o->FilesInvolved + 1));
    if (!h) return;
    o->FileHandles = h;
    h[o->FilesInvolved++] = {t, v->fileptr ? v->fileptr->SelectId : 0, 1};
}

TNodePtr check_var(TTransLevel* L, TTeskVar* v, TValueType* type) {
    TTransLevel* owner = OwningLevel(L, v);
    // A column that no level on the parent chain holds, or one without a prepared node, cannot be
    // read at run time.
    if (!owner || !v->var_node) return failed();
    *type = owner->types[v->indx];
    if (L->phase == WHERE_PHASE) {
        // The fn_type bits gather how a column is used: 1 for a mention in WHERE, 4 for one in the
        // later phases. They are only added here, never cleared.
        v->fn_type |= 1;
        // a correlated column counts in the outer level's part that holds the subquery
        if (owner->info) add_variable_info(owner->info, v);
        TNodePtr n = CopyVariableNode(v->var_node);
        return n ? n : failed();
    }
    v->fn_type |= 4;
    if (L->phase != SELECT_PHASE && L->phase != HAVING_PHASE) return failed();
    // The grouping rule is skipped in three cases: inside an aggregate, where ungrouped columns
    // are allowed; in a simple level; and for a column of an outer level, which this level's
    // groups do not affect.
    if (L->fstate == INSIDE_FUNC || L->simple || owner != L) {
        TNodePtr n = CopyVariableNode(v->var_node);
        return n ? n : failed();
    }
    // With bit 2 set, the value is read through the column's sindx slot instead of its row node.
    // Without it the column has no single value per group and is refused below.
    if (v->fn_type & 2) {
        TNodePtr n = Make__VARIABLE_node(v->sindx, owner->select_id, (TType)v->rt_type);
        return n ? n : failed();
    }
    errorc = MSG_NOT_GROUPED;
    GetErrParm(v->name);
    return nullptr;
}

static TNodePtr column_node(TTransLevel* L, const node_t* e, TValueType* type) {
    // A reference already bound goes straight to its column record; otherwise the name in a1 and
    // the optional qualifier in a2 are looked up now.
    TTeskVar* v = e->ref.ivar ? EntryColumn(e->ref.ivar) : nullptr;
    if (!v) {
        const char* name = e->a1 ? e->a1->id : nullptr;
        const char* qualifier = e->a2 ? e->a2->id : nullptr;
        if (!name) return failed();
        v = BindName(L, name, qualifier);
        if (!v) return failed();
    }
    return check_var(L, v, type);
}

// ---- aggregates ----

static int CompareNodes(const node_t* a, const node_t* b) {
    if (!a || !b) return a == b;
    // Comparing cnt also separates SUM(X) from SUM(DISTINCT X), since DISTINCT adds a child to the
    // function node.
    if (a->typ != b->typ || a->etyp != b->etyp || a->cnt != b->cnt) return 0;
    if (is_leaf(a)) return (!a->id && !b->id) || (a->id && b->id && cistrcmp(a->id, b->id) == 0);
    // Empty child positions must be empty on both sides, because the null test above makes a null
    // equal only to another null.
    const node_t* ka[6] = {a->a1, a->a2, a->a3, a->a4, a->a5, a->a6};
    const node_t* kb[6] = {b->a1, b->a2, b->a3, b->a4, b->a5, b->a6};
    for (int i = 0; i < 6; i++)
        if (!CompareNodes(ka[i], kb[i])) return 0;
    return 1;
}


static TFuncId function_id(const node_t* f) {
    // A second child marks DISTINCT. MAX and MIN ignore it, since repeated values cannot change
    // their result.
    int distinct = f->cnt > 1;
    switch (f->typ) {
    case NK_MAX: return FI_MAX;
    case NK_MIN: return FI_MIN;
    case NK_SUM: return distinct ? FI_SUM_DISTINCT : FI_SUM;
    case NK_AVG: return distinct ? FI_AVG_DISTINCT : FI_AVG;
    case NK_COUNT: return distinct ? FI_COUNT_DISTINCT : FI_COUNT;
    default: return FI_COUNT_ALL;
    }
}

// The line argument is the chain of collecting nodes built so far. The new node takes it in, and
// the caller makes the returned node the head of the chain.
static TNodePtr aggregate_node(TFuncId id, int slot, TNodePtr operand, TNodePtr line) {
    switch (id) {
    case FI_MAX: return Make__MAX_node(slot, operand, line);
    case FI_MIN: return Make__MIN_node(slot, operand, line);
    case FI_SUM: return Make__SUM_node(slot, operand, line);
    case FI_SUM_DISTINCT: return Make__SUM_DISTINCT_node(slot, operand, line);
    case FI_AVG: return Make__AVG_node(slot, operand, line);
    case FI_AVG_DISTINCT: return Make__AVG_DISTINCT_node(slot, operand, line);
    case FI_COUNT: return Make__COUNT_node(slot, operand, line);
    case FI_COUNT_DISTINCT: return Make__COUNT_DISTINCT_node(slot, operand, line);
    default: KillNode(operand); return Make__COUNT_ALL_node(slot, line);
    }
}

static TValueType slot_type(TFuncId id, const TValueType* operand) {
    TValueType t = *operand;
    if (id == FI_COUNT || id == FI_COUNT_DISTINCT || id == FI_COUNT_ALL) {
        // A count has this type whatever it counts, so COUNT of a text or date column is still a
        // DECIMAL(10,0).
        t = decimal(10, 0);
    } else if (operand->TypeId == ID_UNKNOWN) {
        if (id == FI_MAX || id == FI_MIN) {
            t = varchar(10);
            // Right justification makes RunTimeType answer IT_RSTRING, so MAX and MIN of an
            // untyped column collect right justified strings.
            t.type_desc.char_type.justif = 1;
        } else {
            // One position of the display width is left out, as in the operator types: width 8
            // gives DECIMAL(7,0). A width below 2 falls back to 9 digits.
            int p = operand->type_desc.char_type.width - 1;
            t = decimal(p < 1 ? 9 : p, 0);
        }
    }
    if (id == FI_AVG || id == FI_AVG_DISTINCT) {
        // The average takes the type of a division by a DECIMAL(10,0) count: DECIMAL(7,0) becomes
        // DECIMAL(10,2) and DECIMAL(7,3) becomes DECIMAL(10,3).
        TValueType ten = decimal(10, 0), out = {};
        if (GetNodeType(NK_DIV, &t, &ten, &out) == 0) t = out;
        // An operand type that cannot be divided keeps its own type, and the mismatch message set
        // by GetNodeType is dropped so that it does not stop the translation.
        errorc = 0;
    }
    t.Nullable = NULLABLE;
    return t;
}

// A new collect slot for an aggregate: its id, operand and slot types and empty-group default.
static int new_slot(TTransLevel* L, TFuncId id, const TValueType* type, TType operand_rt) {
    int k = L->nfunc;
    // Slots of aggregates follow those of the grouping columns: with ngroup 2 and one aggregate
    // already taken, the new slot is 3. All arrays grow before anything is written, and nfunc is
    // raised by the caller, so a failure here leaves no half-filled slot in use.
    if (!GrowArray(&L->collect_types, L->ngroup + k) || !GrowArray(&L->collect_rt, L->ngroup + k) ||
        !GrowArray(&L->func_ids, k) || !GrowArray(&L->func_operand, k) || !GrowArray(&L->default_flags, k) || !GrowArray(&L->funcs, k))
        return 0;
    L->collect_types[L->ngroup + k] = *type;
    L->collect_rt[L->ngroup + k] = RunTimeType(type);
    L->func_ids[k] = id;
    L->func_operand[k] = operand_rt;
    // This decides what an empty group shows: the counts start at zero, all other aggregates at
    // null.
    L->default_flags[k].Flag = id == FI_COUNT || id == FI_COUNT_DISTINCT || id == FI_COUNT_ALL ? ZERO_FLAG : NULL_FLAG;
    return 1;
}

static TNodePtr func_check_in(TTransLevel* L, const node_t* f, TValueType* type) {
    if (L->fstate == INSIDE_FUNC) return errorc = MSG_NESTED_AGGREGATE, nullptr;
    if (L->phase != SELECT_PHASE && L->phase != HAVING_PHASE) return errorc = MSG_AGGREGATE_PLACE, nullptr;
    TFuncId id = function_id(f);
    TValueType operand_type = decimal(10, 0);
    TNodePtr operand = nullptr;
    // The state must be set before the operand is parsed: it lets check_var accept ungrouped
    // columns and makes an aggregate inside the operand fail with MSG_NESTED_AGGREGATE.
    L->fstate = INSIDE_FUNC;
    if (id != FI_COUNT_ALL) {
        operand = ParseExpressionNode(L, f->a1, &operand_type, IT_UNKNOWN);
        if (!operand) return L->fstate = NO_FUNC, failed();
    }
    L->fstate = AFTER_FUNC;
    int slot = -1;
    // An aggregate written twice, as in SUM(X) / 2 + SUM(X), is collected once and read from the
    // same slot.
    for (int k = 0; k < L->nfunc; k++)
        if (CompareNodes(L->funcs[k], f)) slot = L->ngroup + k;
    if (slot >= 0) {
        // The operand had to be parsed for its checks and column marks, but the existing slot
        // already collects it.
        KillNode(operand);
        *type = L->collect_types[slot];
    } else {
        *type = slot_type(id, &operand_type);
        TType operand_rt = operand ? node_type(operand) : IT_ARITH;
        if (!new_slot(L, id, type, operand_rt)) return KillNode(operand), failed();
        // The slot number uses nfunc before it is raised on the next line; swapping the two would
        // point one slot too far.
        slot = L->ngroup + L->nfunc;
        // The level keeps a pointer into the syntax tree, not a copy, so the tree must live as
        // long as later aggregates are compared with it.
        L->funcs[L->nfunc++] = (node_t*)f;
        TNodePtr n = aggregate_node(id, slot, operand, L->func_collect);
        if (!n) {
            // The old chain was handed to the node maker, so it is treated as gone and the level
            // must not keep pointing at it.
            L->func_collect = nullptr;
            return failed();
        }
        L->func_collect = n;
    }
    // Two nodes serve one aggregate: the one in the collect line gathers rows, and this one reads
    // the finished slot where the value is used. Each use gets its own reader.
    TNodePtr value = Make__FUNCTION_node(slot, L->select_id, id, L->collect_rt[slot]);
    return value ? value : failed();
}

// ---- expressions ----

static TNodePtr binary(TTransLevel* L, const node_t* e, TValueType* type, TType target) {
    TValueType lt, rt;
    TNodePtr l = ParseExpressionNode(L, e->a1, &lt, target);
    if (!l) return nullptr;
    // Only the left operand gets the target type. In a comparison with a date column, '...' + 5
    // needs its literal turned into a date, while the 5 would be refused if it were parsed with a
    // date target.
    TNodePtr r = ParseExpressionNode(L, e->a2, &rt, IT_UNKNOWN);
    if (!r) return KillNode(l), nullptr;
    // The types are checked before any operator node is made, so both operands still belong to
    // this function and are released here.
    if (GetNodeType(e->typ, &lt, &rt, type)) return KillNode(l), KillNode(r), nullptr;
    AddPenaltyInfo(&L->LocalPenalty, &ArithPenalty);
    TNodePtr n = nullptr;
    int ldate = lt.TypeId == ID_DATE, rdate = rt.TypeId == ID_DATE;
    switch (e->typ) {
    case NK_ADD:
        // ADD_DAYS takes the date first, so 5 + date is built with its operands swapped.
        n = ldate ? Make__ADD_DAYS_node(l, r) : rdate ? Make__ADD_DAYS_node(r, l) : Make__ADD_node(l, r);
        break;
    case NK_SUB:
        // Two dates give a day count; a date minus n days becomes the date plus the negated n, so
        // no separate node for subtracting days is needed.
        if (ldate && rdate) n = Make__DAYS_BETWEEN_node(l, r);
        else if (ldate) n = Make__ADD_DAYS_node(l, Make__NEG_node(r));
        else n = Make__SUB_node(l, r);
        break;
    case NK_MUL: n = Make__MUL_node(l, r); break;
    case NK_DIV: n = Make__DIV_node(l, r); break;
    default: n = Make__CONCAT_node(l, r); break;
    }
    return n ? n : failed();
}

// ---- ODBC scalar functions ----

// One argument: an expression (a column or a clause), or a literal that becomes a constant: a
// number a double (its value the length for LEFT, RIGHT, SPACE and SUBSTRING), any other literal
// a string. *kind says which (the input kind of the first argument).
static TNodePtr odbc_argument(TTransLevel* L, node_t* a, int id, TValueType* type, int* kind) {
    memset(type, 0, sizeof *type);
    // Columns and clauses, which include nested functions, are accepted here; arithmetic such as X
    // + 1 falls through to the syntax message.
    if (!is_leaf(a) && (is_column(a) || (a->typ == NK_CLAUSE && a->etyp != CL_ANY))) {
        *kind = ODBC_ARG_EXPRESSION;
        return ParseExpressionNode(L, a, type, IT_UNKNOWN);
    }
    if (!is_leaf(a)) return errorc = MSG_SYNTAX, nullptr;
    *kind = ODBC_ARG_CONSTANT;
    const char* text = a->id ? a->id : "";
    TSingleValue v;
    TNodePtr n;
    if (a->typ == LF_NUMBER) {
        v.AsDouble = strtod(text, nullptr);
        // For these functions the literal's value becomes the precision, which carries the wanted
        // length into the result type: the 3 in LEFT(X, 3) is typed DECIMAL(3,0). Values outside 0
        // to 32766, and literals of the other functions, use 14 instead.
        int length = id == FN_LEFT || id == FN_RIGHT || id == FN_SPACE || id == FN_SUBSTRING;
        int p = length && v.AsDouble >= 0 && v.AsDouble < 32767 ? (int)v.AsDouble : 14;
        *type = decimal(p, length ? 0 : 4);
        n = Make__CONSTANT_node(v, 1);
        // The result type is set by hand, because this constant holds a real double or C string,
        // unlike the text constants made by text_constant.
        if (n) ((GenericTNode*)n)->ResultType = IT_ARITH;
    } else if (a->typ == LF_DATE || a->typ == LF_NAME || a->typ == LF_STRING || a->typ == LF_TIME ||
               a->typ == LF_USER || a->typ == LF_TIMESTAMP) {
        v.AsCharPtr = STRDUP(text);
        if (!v.AsCharPtr) return failed();
        *type = varchar((int)strlen(text));
        n = Make__CONSTANT_node(v, LF_STRING);
        if (n) ((GenericTNode*)n)->ResultType = IT_LSTRING;
    } else {
        return errorc = MSG_SYNTAX, nullptr;
    }
    return n ? n : failed();
}

// {fn name(arguments)}: the function's id is the name leaf's number; CONVERT's second argument is
// its target type's code; RAND's numeric argument is a seed, no node.
static TNodePtr odbc_function(TTransLevel* L, node_t* e, TValueType* type) {
    memset(type, 0, sizeof *type);
    int id = e->a1 ? e->a1->number : -1;
    if (id < 0 || id >= FN_COUNT_OF_FUNCTIONS) return failed();
    TValueType* result = type;
    // A function without arguments needs no operand nodes. RAND is let through when its seed is
    // absent, as it is handled by its own branch below.
    if (e->etyp == CL_FUNCTION_NO_ARGS || (!e->a2 && id != FN_RAND)) {
        TNodePtr n = Make__ODBC_NOPARAMS_node(&result, id, 0);
        // The maker can return a node and still set a message; the node is then dropped, so that a
        // result never comes with an error.
        if (n && errorc) return KillNode(n), nullptr;
        return n ? n : failed();
    }
    node_t* args[3] = {e->a2, e->a3, e->a4};
    TNodePtr kids[3] = {nullptr, nullptr, nullptr};
    TValueType types[3] = {};
    int count = 0, first_kind = ODBC_ARG_NONE, convert = 0;
    if (id == FN_RAND) {
        // The seed takes effect once, during translation, and not for each row. An argument that
        // is missing or not a leaf with text seeds with 0.
        srand(args[0] && is_leaf(args[0]) && args[0]->id ? (unsigned)strtoul(args[0]->id, nullptr, 10) : 0u);
    } else if (id == FN_CONVERT) {
        kids[0] = args[0] ? odbc_argument(L, args[0], id, &types[0], &first_kind) : nullptr;
        if (!kids[0]) return failed();
        convert = args[1] ? args[1]->number : 0;
    } else {
        for (; count < 3 && args[count]; count++) {
            int kind = 0;
            kids[count] = odbc_argument(L, args[count], id, &types[count], &kind);
            if (!kids[count]) {
                // Only the arguments before the failed one exist, so exactly count nodes are
                // released.
                for (int k = 0; k < count; k++) KillNode(kids[k]);
                return failed();
            }
            if (count == 0) first_kind = kind;
        }
    }
    // CONVERT has one operand node but counts as having two arguments, so the maker below gets 3,
    // as for any other function with two.
    if (id == FN_CONVERT) count = 2;
    // an untyped dictionary column holds text, or a number where the function wants one
    for (int i = 0; i < 3; i++) {
        if (types[i].TypeId != ID_UNKNOWN || !kids[i]) continue;
        int width = types[i].type_desc.char_type.width;
        types[i].TypeId = ID_VARCHAR;
        // Text is tried first; if the function does not accept that combination, the argument
        // becomes a DECIMAL one digit narrower than its display, or of 9 digits when the width
        // gives none.
        if (CheckParameterDataTypes(id, types[0].TypeId, types[1].TypeId, types[2].TypeId))
            types[i] = decimal(width > 1 ? width - 1 : 9, 0);
    }
    TNodePtr n = Make__ODBCFUNC_node(kids[0], &types[0], kids[1], &types[1], kids[2], &types[2], count + 1, &result,
                                     first_kind, id, convert, 0);
    return n ? n : failed();
}

TNodePtr ParseExpressionNode(TTransLevel* L, node_t* e, TValueType* type, TType target) {
    // The type is cleared first, so on every path that fails early the caller finds an empty type
    // and not leftovers from its stack.
    memset(type, 0, sizeof *type);
    if (!e) return failed();
    if (is_leaf(e)) return ParseValueNode(e, type, target);
    if (is_column(e)) {
        // Reading a column costs the same as one arithmetic step, while literals add nothing to
        // the overhead.
        AddPenaltyInfo(&L->LocalPenalty, &ArithPenalty);
        return column_node(L, e, type);
    }
    switch (e->typ) {
    case NK_ADD: case NK_SUB: case NK_MUL: case NK_DIV: case NK_CONCATOP: return binary(L, e, type, target);
    // A unary plus makes no node; the operand stands for the whole expression and keeps its type.
    case NK_POS: return ParseExpressionNode(L, e->a1, type, target);
    case NK_NEG: {
        TNodePtr a = ParseExpressionNode(L, e->a1, type, target);
        if (!a) return nullptr;
        AddPenaltyInfo(&L->LocalPenalty, &ArithPenalty);
        TNodePtr n = Make__NEG_node(a);
        return n ? n : failed();
    }
    case NK_AVG: case NK_COUNT: case NK_COUNTALL: case NK_MAX: case NK_MIN: case NK_SUM:
        return func_check_in(L, e, type);
    case NK_CLAUSE:
        if (e->etyp == CL_FUNCTION_NO_ARGS || e->etyp == CL_FUNCTION) return odbc_function(L, e, type);
        // a subquery as a value is not translated here
        errorc = MSG_NOT_IMPLEMENTED;
        return nullptr;
    default: return failed();
    }
}

// ---- predicates ----

static TType in_operand_type;

static double number_of(const TSingleValue* v) { return strtod(v->AsMulti->AsChar, nullptr); }

static int InCompare(void* a, void* b) {
    const TSingleValue* x = (const TSingleValue*)a;
    const TSingleValue* y = (const TSingleValue*)b;
    // The table's callback has no room for a type, so the order comes from the static
    // in_operand_type, which value_set must set before its first lookup. Numbers are compared by
    // value, so "10" sorts after "9" and equals "10.0"; text and timestamps are compared as
    // strings.
    if (in_operand_type == IT_ARITH || in_operand_type == IT_DATE || in_operand_type == IT_TIME) {
        double p = number_of(x), q = number_of(y);
        return p < q ? -1 : p > q ? 1 : 0;
    }
    return strcmp(x->AsMulti->AsChar, y->AsMulti->AsChar);
}

// A number written with a sign (the grammar's sign over a numeric literal): one constant in a list
// of values, as the literal with its sign.
static int signed_number(const node_t* e) {
    return e && (e->typ == NK_NEG || e->typ == NK_POS) && is_leaf(e->a1) && e->a1->typ == LF_NUMBER && e->a1->id;
}

static TNodePtr signed_constant(const node_t* e, TValueType* type, TType target) {
    size_t n = strlen(e->a1->id);
    // Two extra bytes hold the sign and the closing null.
    char* text = (char*)MALLOC(n + 2);
    if (!text) return failed();
    text[0] = e->typ == NK_NEG ? '-' : '+';
    memcpy(text + 1, e->a1->id, n + 1);
    node_t leafn = *e->a1;
    // A plus sign is skipped, so +5 and 5 give the same text, while -5 keeps its sign and is typed
    // DECIMAL(2,0). The leaf is a local copy, so the syntax tree does not change.
    leafn.id = e->typ == NK_NEG ? text : text + 1;
    TNodePtr c = ParseValueNode(&leafn, type, target);
    free(text);
    return c;
}

// The value list of IN: every value converted to the operand's type and kept once, sorted.
static TNodePtr value_set(TTransLevel* L, node_t* list, TType operand, int* count) {
    int n = 0;
    // The list nests to the left, with the last value in a2 of the outermost node. For (1, 2, 3)
    // there are two list nodes and n is 2, so the array holds n + 1 values and is filled from its
    // end to restore the written order.
    for (node_t* p = list; is_clause(p, CL_LIST) && p->cnt == 2; p = p->a1) n++;
    node_t** items = (node_t**)CALLOC((size_t)n + 1, sizeof(node_t*));
    TTable* table = (TTable*)CALLOC(1, sizeof(TTable));
    if (!items || !table) return free(items), free(table), failed();
    int k = n + 1;
    node_t* p = list;
    for (; is_clause(p, CL_LIST) && p->cnt == 2; p = p->a1) items[--k] = p->a2;
    items[--k] = p;
    Table_Init(table, TT_TREE);
    TNodePtr set = Make__CONSTANT_TREE_node(table);
    // Until the set node exists the table is released by hand; afterwards the node owns it, and
    // killing the node is enough.
    if (!set) {
        Table_Kill(table);
        free(table);
        free(items);
        return failed();
    }
    in_operand_type = operand;
    for (int i = 0; i <= n && !errorc; i++) {
        TValueType vt;
        // An operand without a fixed type gives no target, so the values keep the types they were
        // written with.
        TType target = operand == IT_MULTITYPE ? IT_UNKNOWN : operand;
        TNodePtr c = signed_number(items[i]) ? signed_constant(items[i], &vt, target)
                                             : ParseExpressionNode(L, items[i], &vt, target);
        if (!c) break;
        // The set is built once, at translation, so a value that needs a row to be computed, such
        // as a column, cannot be a member.
        if (((GenericTNode*)c)->type != __CONSTANT) {
            KillNode(c);
            errorc = MSG_IN_VALUE;
            break;
        }
        __CONSTANT_node* cn = (__CONSTANT_node*)c;
        TSingleValue* cell = (TSingleValue*)MALLOC(sizeof(TSingleValue));
        if (!cell) {
            KillNode(c);
            break;
        }
        cell->AsMulti = cn->value.AsMulti;
        // A fresh empty value replaces the one moved into the cell; without it, killing the
        // constant would also free the text that the set now holds.
        cn->value.AsMulti = NewMultiType("", 0);  // the set keeps the value
        KillNode(c);
        // Equality follows in_operand_type, so for a numeric operand 10 and 10.0 are one member,
        // and *count, which later sets the cost, counts distinct values only.
        if (Table_Find(table, cell, InCompare)) {
            CleanValue(IT_MULTITYPE, *cell);
            free(cell);
        } else {
            Table_Insert(table, cell, InCompare, nullptr);
            (*count)++;
        }
    }
    free(items);
    if (errorc) return KillNode(set), nullptr;
    return set;
}

static int number_written(const node_t* e) { return signed_number(e) || (is_leaf(e) && e->typ == LF_NUMBER); }

// A number written IN a list of numbers written: compared as numbers, as a comparison of two
// numbers written is (0 IN (-0) as 0 = -0, 10.0 IN (10) as 10.0 = 10).
static int numbers_written(const node_t* operand, node_t* list) {
    if (!number_written(operand)) return 0;
    node_t* p = list;
    // One value that is not a number is enough to answer no, as in 10 IN (10, 'a'), and the list
    // is then compared as text.
    for (; is_clause(p, CL_LIST) && p->cnt == 2; p = p->a1)
        if (!number_written(p->a2)) return 0;
    return number_written(p);
}

static TNodePtr in_list(TTransLevel* L, node_t* p) {
    TValueType t;
    TNodePtr operand = ParseExpressionNode(L, p->a1, &t, IT_UNKNOWN);
    if (!operand) return nullptr;
    TType rt = node_type(operand);
    if (rt == IT_ANYSTRING) rt = IT_LSTRING;
    // A literal operand has no type of its own, so the written forms decide. This must be settled
    // before the set is built, because rt fixes the order of the set.
    const int numbers = rt == IT_MULTITYPE && numbers_written(p->a1, p->a2);
    if (numbers) rt = IT_ARITH;
    if (rt != IT_ARITH && rt != IT_LSTRING && rt != IT_RSTRING && rt != IT_DATE && rt != IT_TIME &&
        rt != IT_TIMESTAMP && rt != IT_MULTITYPE) {
        KillNode(operand);
        errorc = MSG_NOT_IMPLEMENTED;
        return nullptr;
    }
    int n = 0;
    TNodePtr set = value_set(L, p->a2, rt, &n);
    if (!set) return KillNode(operand), nullptr;
    AddPenaltyInfo(&L->LocalPenalty, &InPenalty);
    L->LocalPenalty = InListPenalty(n);
    // Complexity only rises within one AND part; a list search ranks above a simple comparison (1)
    // and below an OR (4).
    if (L->info && L->info->Complexity < 2) L->info->Complexity = 2;
    TNodePtr node = Make__IN_node(operand, set);
    // The set was sorted by numeric value, so the node must compare in the same way for its
    // lookups to find members.
    if (node && numbers) ((GenericTNode*)node)->OperationType = IT_ARITH;
    return node ? node : failed();
}

static TNodePtr comparison(TTransLevel* L, node_t* p) {
    int ct = p->number;
    // For X = 5 the walk starts at {0, 1}, EQPenalty makes it {2, 10} and reading the column makes
    // it {3, 10}.
    AddPenaltyInfo(&L->LocalPenalty, ct == CT_EQUAL ? &EQPenalty : ct == CT_NEQUAL ? &NEQPenalty : &CMPPenalty);
    if (L->info && ct != CT_EQUAL && L->info->Complexity < 1) L->info->Complexity = 1;
    TValueType lt, rt;
    TNodePtr l = ParseExpressionNode(L, p->a1, &lt, IT_UNKNOWN);
    if (!l) return nullptr;
    // The left side is parsed first, so that its type can convert a literal on the right: a date
    // column turns the literal into a day number. A left side without a fixed type asks for no
    // conversion.
    TType target = node_type(l) == IT_MULTITYPE ? IT_UNKNOWN : node_type(l);
    TNodePtr r = ParseExpressionNode(L, p->a2, &rt, target);
    if (!r) return KillNode(l), nullptr;
    TNodePtr n = Make__COMPARE_node(l, r, ct);
    return n ? n : failed();
}

static TNodePtr like(TTransLevel* L, node_t* p) {
    // Only a pattern known during translation is supported; a column or an expression as pattern
    // is refused before anything is built.
    if (!is_leaf(p->a2) || !p->a2->id) return errorc = MSG_NOT_IMPLEMENTED, nullptr;
    TValueType t;
    TNodePtr operand = ParseExpressionNode(L, p->a1, &t, IT_UNKNOWN);
    if (!operand) return nullptr;
    // The node gets its own copy of the pattern, independent of the syntax tree.
    char* pattern = STRDUP(p->a2->id);
    if (!pattern) return KillNode(operand), failed();
    // Only the first character of the ESCAPE text counts, and 0 stands for no escape character.
    unsigned char escape = is_leaf(p->a3) && p->a3->id ? (unsigned char)p->a3->id[0] : 0;
    AddPenaltyInfo(&L->LocalPenalty, &LikePenalty);
    // 8 is the highest rank used in this analysis, so it is stored without comparing it with the
    // present one.
    if (L->info) L->info->Complexity = 8;
    TNodePtr n = Make__LIKE_node(operand, pattern, escape);
    return n ? n : failed();
}

// The translator of whole query blocks is reached through this pointer, and it must be set before
// a condition with a subquery is analysed; while it is null, such a condition fails with a
// message.
TNodePtr (*TranslateSubquery)(TTransLevel* outer, node_t* query, int part_type, TTransLevel** level) = nullptr;

static TNodePtr subquery_block(TTransLevel* L, node_t* q, int part_type, TTransLevel** S) {
    *S = nullptr;
    if (!q || !q->ref.ilist || !TranslateSubquery) return failed();
    TNodePtr sel = TranslateSubquery(L, q, part_type, S);
    // A SELECT node is of use only together with its level, since the callers read correl and the
    // number of columns from it.
    return sel && *S ? sel : failed();
}

static TNodePtr exists(TTransLevel* L, node_t* p) {
    AddPenaltyInfo(&L->LocalPenalty, &ExistsPenalty);
    if (L->info) L->info->Complexity = 8;
    TTransLevel* S = nullptr;
    TNodePtr sel = subquery_block(L, p->a1, 4, &S);
    if (!sel) return nullptr;
    // A correlated subquery runs again for outer rows, hence the overhead of 1000 on top of the 2
    // for EXISTS.
    if (S->correl) AddPenaltyInfo(&L->LocalPenalty, &SubqCorrelPenalty);
    TNodePtr n = Make__EXISTS_node(sel);
    return n ? n : failed();
}

static TNodePtr ParsePredicateNode(TTransLevel* L, node_t* p) {
    // This test must come first: comparison and in_list would pass the query to
    // ParseExpressionNode, which does not translate subqueries as values.
    if ((p->typ == NK_COMPARE || p->typ == NK_IN) && is_clause(p->a2, CL_QUERY)) return subquery(L, p);
    if (is_leaf(p)) return failed();
    switch (p->typ) {
    case NK_COMPARE: return comparison(L, p);
    case NK_IN: return in_list(L, p);
    case NK_LIKE: return like(L, p);
    case NK_NULLTEST: {
        // A null test is weighed like an equality, as if one row in ten passed.
        AddPenaltyInfo(&L->LocalPenalty, &EQPenalty);
        TValueType t;
        TNodePtr operand = ParseExpressionNode(L, p->a1, &t, IT_UNKNOWN);
        if (!operand) return nullptr;
        TNodePtr n = Make__NULL_node(operand);
        return n ? n : failed();
    }
    case NK_CLAUSE:
        if (p->etyp == CL_EXISTS) return exists(L, p);
        return failed();
    default: return failed();
    }
}

// ---- boolean structure ----

// The operator a node stands for under negation: AND and OR swap (De Morgan); NOT NOT vanishes.
static int effective(const node_t* n, int negated) {
    // The answer -1 covers leaves, predicates and NOT itself, so callers can compare the result
    // directly with the wanted operator.
    if (is_leaf(n)) return -1;
    if (n->typ == NK_AND) return negated ? NK_OR : NK_AND;
    if (n->typ == NK_OR) return negated ? NK_AND : NK_OR;
    return -1;
}

static TNodePtr walk(TTransLevel* L, node_t* n, int negated);

// The operands of a chain of one operator, gathered into one group (the chain may nest on either
// side). A NOT above an operand passes into it.
typedef struct {
    // The nodes are borrowed from the syntax tree; only the two parallel arrays belong to the
    // group, and whoever calls gather frees them, also after a failure.
    node_t** nodes;
    int* negated;
    int count;
} Group;

static int gather(Group* g, node_t* n, int negated, int op) {
    while (!is_leaf(n) && n->typ == NK_NOT && !is_leaf(n->a1) && n->a1->typ == NK_NOT) n = n->a1->a1;
    // For a AND NOT (b OR c) the negated OR acts as an AND, so the group becomes a, NOT b, NOT c:
    // three operands with the flags 0, 1, 1.
    if (!is_leaf(n) && n->typ == NK_NOT && effective(n->a1, !negated) == op) return gather(g, n->a1, !negated, op);
    // The left side is gathered before the right, which keeps the operands in the order they were
    // written.
    if (effective(n, negated) == op) return gather(g, n->a1, negated, op) && gather(g, n->a2, negated, op);
    if (!GrowArray(&g->nodes, g->count) || !GrowArray(&g->negated, g->count)) return 0;
    g->nodes[g->count] = n;
    g->negated[g->count++] = negated;
    return 1;
}

static TNodePtr group_node(TTransLevel* L, node_t* n, int negated, int op) {
    Group g = {nullptr, nullptr, 0};
    if (!gather(&g, n, negated, op)) return free(g.nodes), free(g.negated), failed();
    TNodePtr* kids = (TNodePtr*)CALLOC((size_t)g.count, sizeof(TNodePtr));
    TPenaltyInfo* pens = (TPenaltyInfo*)CALLOC((size_t)g.count, sizeof(TPenaltyInfo));
    int made = 0;
    if (kids && pens) {
        for (; made < g.count; made++) {
            kids[made] = walk(L, g.nodes[made], g.negated[made]);
            if (!kids[made]) break;
            // Each walk leaves the weight of its own operand in LocalPenalty, so it must be saved
            // before the next walk starts over.
            pens[made] = L->LocalPenalty;
        }
    }
    TNodePtr result = nullptr;
    if (kids && pens && made == g.count) {
        // The maker also gets the address of LocalPenalty, because an enclosing group reads this
        // group's weight from there once walk returns.
        result = op == NK_AND ? Make__AND_node(g.count, kids, pens, &L->LocalPenalty, 1)
                              : Make__OR_node(g.count, kids, pens, &L->LocalPenalty);
        if (op == NK_OR && L->info && L->info->Complexity < 4) L->info->Complexity = 4;
        if (!result) failed();
    } else {
        // Only the first made operands exist. The kids array is freed here only on failure, as a
        // successful node keeps it; pens is needed just for the call and is freed either way.
        for (int i = 0; kids && i < made; i++) KillNode(kids[i]);
        free(kids);
        failed();
    }
    free(pens);
    free(g.nodes);
    free(g.negated);
    return result;
}

static TNodePtr walk(TTransLevel* L, node_t* n, int negated) {
    if (!n) return failed();
    // NOT makes no node at this point; it flips the flag, which then reaches the predicates or
    // turns AND into OR.
    if (!is_leaf(n) && n->typ == NK_NOT) return walk(L, n->a1, !negated);
    int op = effective(n, negated);
    if (op >= 0) return group_node(L, n, negated, op);
    // Every predicate starts from the neutral weight, so the cost of its neighbours does not leak
    // into it.
    L->LocalPenalty = {0, 1};
    TNodePtr p = ParsePredicateNode(L, n);
    if (!p || !negated) return p;
    if (L->info) L->info->Complexity = 8;
    // The predicate's pass rate no longer holds once it is negated, so its weight is replaced by
    // the neutral one, and the rank of 8 marks the part as costly.
    L->LocalPenalty = {0, 1};
    TNodePtr neg = Make__NOT_node(p);
    return neg ? neg : failed();
}

static int add_part(TTransLevel* L, TNodePtr node, const TOptimize* info) {
    int k = L->nparts;
    // On success the level takes over the node and the arrays inside the record; on failure
    // nothing is stored and the caller must release both.
    if (!GrowArray(&L->parts, k) || !GrowArray(&L->infos, k) || !GrowArray(&L->penalties, k)) return 0;
    L->parts[k] = node;
    L->infos[k] = *info;
    L->penalties[k] = L->LocalPenalty;
    L->nparts = k + 1;
    return 1;
}

static void free_info(TOptimize* o) {
    free(o->FileHandles);
    free(o->OptimizeVariableInfo);
    // Clearing the record removes the stale pointers, so freeing it again would do no harm.
    memset(o, 0, sizeof *o);
}

// The top-level AND group of a WHERE clause: each operand is one AND part with its own record of
// the tables and columns it names.
static int where_parts(TTransLevel* L, node_t* condition) {
    Group g = {nullptr, nullptr, 0};
    // Starting with NK_AND cuts a = 1 AND NOT (b = 2 OR c = 3) into three parts. A condition with
    // no AND at its top gives a single part.
    if (!gather(&g, condition, 0, NK_AND)) return free(g.nodes), free(g.negated), failed(), errorc;
    for (int i = 0; i < g.count && !errorc; i++) {
        TOptimize info = {};
        // While this points at the local record, check_var and the complexity rules write into it,
        // also from a subquery inside the part. It is cleared right after the walk, before the
        // record is copied or goes out of scope.
        L->info = &info;
        TNodePtr part = walk(L, g.nodes[i], g.negated[i]);
        L->info = nullptr;
        if (!part) {
            free_info(&info);
            break;
        }
        if (!add_part(L, part, &info)) {
            KillNode(part);
            free_info(&info);
            // Setting a message here is what ends the loop, since its condition tests errorc.
            failed();
        }
    }
    free(g.nodes);
    free(g.negated);
    return errorc;
}

int AnalyseSearchCondition(TTransLevel* L, node_t* condition, TNodePtr* result) {
    *result = nullptr;
    // A missing condition is not an error: the result stays null and 0 is returned.
    if (!condition) return 0;
    // In the WHERE phase *result stays null even on success, because the parts are in the level.
    // The phase must therefore be set before this call.
    if (L->phase == WHERE_PHASE) return where_parts(L, condition);
    // A condition outside WHERE may hold aggregates, so it starts outside any function, whatever
    // state the select list left behind.
    L->fstate = NO_FUNC;
    *result = walk(L, condition, 0);
    return *result ? 0 : errorc;
}

int where_anal(TTransLevel* L, node_t* where) {
    L->optimize = where != nullptr;
    L->phase = WHERE_PHASE;
    TNodePtr whole = nullptr;  // the WHERE phase keeps the AND parts in the level instead
    if (AnalyseSearchCondition(L, where, &whole)) return errorc;
    // The optimizer also runs without a WHERE clause; L->optimize tells it which case it has.
    return Optimize(L);
}

// ---- subqueries in conditions ----

static void raise_complexity(TTransLevel* L, int k) {
    // Outside a WHERE part there is no record, and the call then does nothing.
    if (L->info && L->info->Complexity < k) L->info->Complexity = k;
}

// The predicate node over a subquery's SELECT node: IN, a comparison with one value, or ANY/ALL.
// A correlated ANY or ALL subquery tests each of its rows in its own row end.
TNodePtr subquery(TTransLevel* L, node_t* p) {
    node_t* q = p->a2;
    int is_in = p->typ == NK_IN;
    const node_t* quant = p->typ == NK_COMPARE ? p->a3 : nullptr;
    // A quantifier with a nonzero number is ALL, one with zero is ANY; without a quantifier the
    // subquery must stand for a set (IN) or for one value.
    int all = quant && quant->number != 0;
    int ct = is_in ? (int)CT_EQUAL : (int)p->number;
    TTransLevel* S = nullptr;
    // The subquery is translated before the left operand, so each later failure has to release sel
    // as well.
    TNodePtr sel = subquery_block(L, q, 2, &S);
    if (!sel) return nullptr;
    // The left side is a single value, so a subquery with any other number of columns cannot be
    // compared with it.
    if (S->ncols != 1) {
        KillNode(sel);
        errorc = MSG_SUBQUERY_WIDTH;
        return nullptr;
    }
    // For X IN (correlated subquery) the weight grows from {0, 1} to {1000, 1} here, to {1001, 1}
    // for the column and to {1003, 1} with AnyAllPenalty.
    AddPenaltyInfo(&L->LocalPenalty, S->correl ? &SubqCorrelPenalty : &SubqSimplePenalty);
    if (S->correl) raise_complexity(L, 8);
    TValueType t;
    TNodePtr left = ParseExpressionNode(L, p->a1, &t, IT_UNKNOWN);
    if (!left) return KillNode(sel), nullptr;
    TNodePtr n = nullptr;
    if (quant || (is_in && S->correl)) {
        // x IN (correlated subquery) is x = ANY (subquery)
        AddPenaltyInfo(&L->LocalPenalty, &AnyAllPenalty);
        // An uncorrelated = ANY keeps the rank it has, an uncorrelated > ANY needs at least 1, and
        // ALL or any correlated form goes to 8.
        raise_complexity(L, all || S->correl ? 8 : ct != CT_EQUAL ? 1 : 0);
        if (S->correl) {
            __SELECT_node* s = (__SELECT_node*)sel;
            // The SELECT's usual row end is exchanged for one that makes the test. The old one is
            // released first, and sel still owns the new one, so killing sel is enough if a later
            // step fails.
            KillNode(s->InsertNode);
            s->InsertNode = all ? Make__INSERT_ALL_node(ct) : Make__INSERT_ANY_node(ct);
            if (!s->InsertNode) return KillNode(sel), KillNode(left), failed();
        }
        n = all ? Make__ALL_node(left, sel, ct) : Make__ANY_node(left, sel, ct);
    } else if (is_in) {
        // An uncorrelated IN searches the subquery's rows as a set, so it is ranked like a list of
        // values.
        AddPenaltyInfo(&L->LocalPenalty, &InPenalty);
        raise_complexity(L, 2);
        n = Make__IN_node(left, sel);
    } else {
        AddPenaltyInfo(&L->LocalPenalty, &CMPPenalty);
        if (ct != CT_EQUAL) raise_complexity(L, 1);
        TNodePtr scalar = Make__SCALAR_node(sel);
        // Once handed to the scalar node, sel is no longer released here; only the left operand is
        // still this function's own.
        if (!scalar) return KillNode(left), failed();
        n = Make__COMPARE_node(left, scalar, ct);
    }
    return n ? n : failed();
}
