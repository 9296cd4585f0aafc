// Table definitions (sqlddl.h): statements into table descriptions. Defaults are checked against the
// column's type and kept in the form the database stores; constraints name columns of the table
// (except the referenced columns of another table), each at most once.
#include "sql/translate/sqlddl.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sql/support/sqldate.h"
#include "sql/files/sqlfile.h"
#include "sql/exec/nodes.h"
#include "sql/catalog/sqlcatalog.h"
#include "sql/support/sqlsup.h"
#include "sql/translate/sqltrans.h"

namespace {

// Children of a left-nested list in source order (a single element is a list of one).
int list_items(const node_t* list, const node_t*** out) {
    // One pass counts the elements so that the array is allocated once. A null list gives 0 items
    // and a null array, which callers can pass to free.
    int n = 0;
    for (const node_t* l = list; l; l = l->typ == NK_CLAUSE && l->etyp == CL_LIST && l->cnt == 2 ? l->a1 : nullptr) n++;
    *out = n ? (const node_t**)CALLOC((size_t)n, sizeof(node_t*)) : nullptr;
    if (n && !*out) return -1;
    // The tree nests to the left, so walking down meets the last element first and the array is
    // filled from its end. For ((a,b),c) the count is 3 and slots 2, 1 and 0 receive c, b and a.
    int i = n - 1;
    for (const node_t* l = list; l && i >= 0; i--) {
        bool pair = l->typ == NK_CLAUSE && l->etyp == CL_LIST && l->cnt == 2;
        (*out)[i] = pair ? l->a2 : l;
        l = pair ? l->a1 : nullptr;
    }
    return n;
}

const char* text_of(const node_t* n) { return n && n->id ? n->id : ""; }

bool is_clause(const node_t* n, int code) { return n && n->typ == NK_CLAUSE && n->etyp == code; }

// The names of a table node: SQL name, account (the current one when none), file (the SQL name).
void set_names(TCreateInfo* d, const node_t* table) {
    // A table node with children keeps its name in a1. A node without a1 is taken as the name
    // itself.
    const char* sqlname = table && table->a1 ? text_of(table->a1) : text_of(table);
    d->SQLname = STRDUP(sqlname);
    d->Account = STRDUP(table && table->a2 ? text_of(table->a2) : TESK_md ? TESK_md : "");
    d->TeskFile = STRDUP(table && table->a3 ? text_of(table->a3) : sqlname);
    // -1 stands until table_size finds a usable size, so this must run before table_size and not
    // after it.
    d->Modulo = -1;
}

bool all_digits(const char* s) {
    // An empty text has no digits to reject, so it needs its own test. A sign is rejected too,
    // because GetDefaultValue strips it beforehand and puts it back afterwards.
    if (!*s) return false;
    for (; *s; s++)
        if (!isdigit((unsigned char)*s)) return false;
    return true;
}

bool reads_as_number(const char* s) {
    char* end = nullptr;
    strtod(s, &end);
    // The whole text must be consumed: "1.5e3" passes, while "12x" stops at the x and fails. The
    // test on *s rejects the empty text, where strtod also ends on the terminator.
    return *s && end && *end == 0;
}

char* decimal_text(long n) {
    char buf[32];
    snprintf(buf, sizeof buf, "%ld", n);
    return STRDUP(buf);
}

// The stored form of a default text for a column type; null with errorc set when it does not fit.
char* stored_default(int type, const char* text) {
    // In the switch, a break means that the text does not fit the type and leads to
    // MSG_BAD_DEFAULT at the end. Accepted values return directly with a string the caller must
    // free.
    DateTimeFields f = {};
    char* copy = nullptr;
    switch (type) {
    case DT_BIGINT: case DT_INTEGER: case DT_SMALLINT:
        if (!all_digits(text)) break;
        return STRDUP(text);
    case DT_CHAR: case DT_LONGVARBINARY: case DT_VARCHAR:
        return STRDUP(text);
    case DT_DECIMAL: case DT_DOUBLE: case DT_FLOAT: case DT_MONEY:
        if (!reads_as_number(text)) break;
        return STRDUP(text);
    case DT_DATE: case DT_TIMESTAMP: case DT_TIME:
        copy = STRDUP(text);
        if (!copy) return nullptr;
        // The parser works on a private copy, so the text in the statement's tree stays as it was.
        ParseDateTimeString(&f, copy);
        free(copy);
        if (type == DT_TIME) {
            if (!f.bValidTime) break;
            return decimal_text(totalseconds(f.hour, f.minute, f.second));
        }
        if (!f.bValidDate) break;
        // A timestamp with a time part is stored as the day count and the seconds of the day
        // joined by '*'. Without a time part it falls through to the plain day count, the same
        // form as a date.
        if (type == DT_TIMESTAMP && f.bValidTime) {
            char buf[64];
            snprintf(buf, sizeof buf, "%d*%d", countdays(f.day, f.month, f.year), totalseconds(f.hour, f.minute, f.second));
            return STRDUP(buf);
        }
        return decimal_text(countdays(f.day, f.month, f.year));
    default:
        errorc = MSG_NOT_IMPLEMENTED;
        return nullptr;
    }
    errorc = MSG_BAD_DEFAULT;
    return nullptr;
}

// The set starts zeroed, with null arrays and number 0, which is the state add_name grows from. A
// null name leaves ConstraintName null, meaning an unnamed constraint.
TColumnsSet* new_set(const char* name) {
    TColumnsSet* s = (TColumnsSet*)CALLOC(1, sizeof(TColumnsSet));
    if (s && name) {
        s->ConstraintName = STRDUP(name);
        if (!s->ConstraintName) {
            free(s);
            return nullptr;
        }
    }
    return s;
}

// ColumnsNames and ColumnsNumbers are parallel arrays. Each grown array is stored in the set at
// once, and number rises only after the name is copied, so a failure halfway leaves a set that can
// still be destroyed.
bool add_name(TColumnsSet* set, const char* name, int number) {
    char** names = (char**)REALLOC(set->ColumnsNames, sizeof(char*) * (size_t)(set->number + 1));
    if (!names) return false;
    set->ColumnsNames = names;
    int* numbers = (int*)REALLOC(set->ColumnsNumbers, sizeof(int) * (size_t)(set->number + 1));
    if (!numbers) return false;
    set->ColumnsNumbers = numbers;
    names[set->number] = STRDUP(name);
    if (!names[set->number]) return false;
    numbers[set->number++] = number;
    return true;
}

// Grows the array by one pointer and takes over the item on success. On failure the array and
// count are unchanged and the caller still owns the item.
template <typename T>
bool append(T*** array, int* count, T* item) {
    T** grown = (T**)REALLOC(*array, sizeof(T*) * (size_t)(*count + 1));
    if (!grown) return false;
    *array = grown;
    grown[(*count)++] = item;
    return true;
}

// Replaces the text that accompanies an error code; null clears it. The old text is freed before
// the copy is made, so s must not be argerr itself.
void argument(const char* s) {
    free(argerr);
    argerr = s ? STRDUP(s) : nullptr;
}

// A constraint element, optionally named: its code node and *name.
const node_t* unwrap(const node_t* element, const char** name) {
    *name = nullptr;
    // The name stays a pointer into the parse tree. Whoever stores it, such as new_set or
    // SetReferencesConstraint, makes a copy.
    if (is_clause(element, CL_NAMED_CONSTRAINT)) {
        *name = text_of(element->a1);
        return element->a2;
    }
    return element;
}

int new_reference(const node_t* columns, const node_t* table, const node_t* referenced, const char* name, int alter) {
    TReference* r = nullptr;
    // A null r means that the reference itself could not be allocated. After any other error r is
    // partly built and is still appended, so that the table description owns it and it is freed
    // with the rest.
    if (SetReferencesConstraint(columns, table, referenced, name, alter, &r) && !r) return errorc;
    if (!append(&CurrentTableInfo->References, &CurrentTableInfo->ReferencesNumber, r)) {
        ReferenceDestructor(r);
        return errorc = MSG_NO_MEMORY;
    }
    return errorc;
}

// One table constraint of CREATE TABLE or ALTER TABLE ... ADD.
int table_constraint(const node_t* c, const char* name, int alter) {
    switch (c->etyp) {
    case CL_CHECK: return errorc = MSG_NOT_IMPLEMENTED;
    // The referenced column list is optional and exists only as a third child; null means the
    // statement named none.
    case CL_FOREIGN_KEY: return new_reference(c->a1, c->a2, c->cnt >= 3 ? c->a3 : nullptr, name, alter);
    case CL_NESTED_KEY:
        if (alter) return errorc = MSG_ALTER_KEY;
        // There is a single slot for the nested key, so a later clause replaces an earlier one and
        // the old description is released first.
        ReferenceDestructor(CurrentTableInfo->NestedKeys);
        CurrentTableInfo->NestedKeys = nullptr;
        return SetReferencesConstraint(c->a1, c->a2, nullptr, name, 0, &CurrentTableInfo->NestedKeys);
    case CL_PRIMARY_KEY:
        if (alter) return errorc = MSG_ALTER_KEY;
        return SetPrimaryKeyConstraint(c->a1, name);
    case CL_UNIQUE: return SetUniqueConstraint(c->a1, name, alter);
    // Other clause codes are passed over without an error.
    default: return 0;
    }
}

// One constraint of a column definition (the column's name leaf given as its column list).
int column_constraint(const node_t* c, const char* name, const node_t* column, int alter) {
    switch (c->etyp) {
    case CL_CHECK: return errorc = MSG_NOT_IMPLEMENTED;
    case CL_NOT_NULL: return SetNotNullConstraint(text_of(column), name);
    case CL_PRIMARY_KEY:
        if (alter) return errorc = MSG_ALTER_KEY;
        return SetPrimaryKeyConstraint(column, name);
    // The alter argument is 0 even for ALTER TABLE, because AttributeInsert has already put the
    // new column in the list and it can be looked up there. The column leaf serves as a list of
    // one.
    case CL_REFERENCES: return new_reference(column, c->a1, c->cnt >= 2 ? c->a2 : nullptr, name, 0);
    case CL_UNIQUE: return SetUniqueConstraint(column, name, 0);
    default: return 0;
    }
}

int column_constraints(const node_t* def) {
    const node_t** items = nullptr;
    int n = list_items(def->a4, &items);
    if (n < 0) return errorc = MSG_NO_MEMORY;
    // The loop stops at the first error, so errorc keeps the code of the constraint that caused
    // it.
    for (int i = 0; i < n && !errorc; i++) {
        const char* name;
        const node_t* c = unwrap(items[i], &name);
        column_constraint(c, name, def->a1, 0);
    }
    free(items);
    return errorc;
}

// The size of CREATE TABLE: Modulo from MODULO n or a storage size in bytes.
int table_size(const node_t* size, TCreateInfo* d) {
    if (!size) return 0;
    const char* t = text_of(size);
    if (!isdigit((unsigned char)*t)) return errorc = MSG_SYNTAX;
    long n = strtol(t, nullptr, 10);
    // The node's cnt is used here as a unit code: 0 marks MODULO n, other values a storage size.
    if (size->cnt == 0) {
        d->Modulo = n > 0 && n <= 0x7FFFFFFF ? (int)n : -1;
        return 0;
    }
    long long bytes = size->cnt == SIZE_KILO ? n * 1000LL : size->cnt == SIZE_MEGA ? n * 1000000LL : n;
    // One unit per 2000 bytes, plus one so that small sizes do not give 0. A size of 5 with
    // SIZE_KILO is 5000 bytes, and 5000 / 2000 + 1 gives 3.
    long long modulo = bytes / 2000 + 1;
    d->Modulo = modulo > 0 && modulo <= 0x7FFFFFFF ? (int)modulo : -1;
    return 0;
}

}  // namespace

// Default tells whether a default exists, and DefaultValue holds its text. DEFAULT NULL therefore
// gives Default 1 with a null DefaultValue, while no default gives 0 and null. An earlier value is
// released first, so DefaultValue must be null or heap memory.
void GetDefaultValue(TAttributeItem* item, const node_t* def) {
    item->Default = 0;
    free(item->DefaultValue);
    item->DefaultValue = nullptr;
    if (!def) return;
    bool signed_literal = def->cnt == 1 && def->a1;
    const node_t* lit = signed_literal ? def->a1 : def;
    // NULL and USER skip the check against the column type. USER is replaced now by the current
    // account name, so the stored default is a fixed text.
    if (!signed_literal && (def->typ == LF_NULL || def->typ == LF_USER) && def->cnt == 0) {
        if (def->typ == LF_USER) item->DefaultValue = STRDUP(TESK_md ? TESK_md : "");
        item->Default = 1;
        return;
    }
    const char* text = text_of(lit);
    char* stored = stored_default(item->DataType, text);
    if (!stored) {
        if (errorc == MSG_BAD_DEFAULT) argument(text);
        return;
    }
    // The type check saw only the digits, so the minus is put back here. For -5 the literal "5" is
    // stored first, then copied behind '-' into a buffer of 1 + 2 = 3 bytes. Any other sign is
    // simply dropped.
    if (signed_literal && def->typ == NK_NEG) {
        char* neg = (char*)MALLOC(strlen(stored) + 2);
        if (neg) {
            neg[0] = '-';
            strcpy(neg + 1, stored);
        }
        free(stored);
        stored = neg;
    }
    item->DefaultValue = stored;
    item->Default = stored != nullptr;
}

// Returns null only when the item cannot be allocated. A bad type or default is reported through
// errorc with the item still returned, so callers must look at both.
TAttributeItem* MakeAttributeItem(const char* name, const node_t* type, const node_t* def) {
    TAttributeItem* a = (TAttributeItem*)CALLOC(1, sizeof(TAttributeItem));
    if (!a) return nullptr;
    a->AttributeName = STRDUP(name);
    a->DataHandle = -1;
    if (type) {
        int code = type->etyp;
        // The type code indexes a table of functions, so its range is tested before the call.
        a->AttributeType = code >= 0 && code < DT_CODES ? GetAttributeType[code](type, a) : TValueType{};
        if (code < 0 || code >= DT_CODES) errorc = MSG_NOT_IMPLEMENTED;
        a->Nullable = 1;
        a->AttributeType.Nullable = NULLABLE;
        a->counter = -1;
        a->LevelsNumber = 1;
        a->RetrieveType = 2;
        a->Described = 1;
        // The id is read from the list before this item goes in, so the item must be made before
        // JustInsert. Constraints later record this id as the column number.
        a->AttributeId = CurrentTableInfo && CurrentTableInfo->AttributeList ? CurrentTableInfo->AttributeList->number : 0;
    }
    // The default comes after the type because its check reads the item's DataType. A failed type
    // skips it and keeps the first error.
    if (def && !errorc) GetDefaultValue(a, def);
    return a;
}

int AttributeInsert(const char* name, const node_t* type, const node_t* def, TAttributeItem** item) {
    TAttributeItem* located = nullptr;
    *item = nullptr;
    // The position found here is handed on to JustInsert, so nothing else may be inserted into the
    // list in between.
    int where = LocateAttributeInList(&located, name);
    if (where == LOC_NAME_FOUND) {
        argument(name);
        return errorc = MSG_DUPLICATE_COLUMN;
    }
    TAttributeItem* a = MakeAttributeItem(name, type, def);
    if (!a) return errorc = MSG_NO_MEMORY;
    JustInsert(where, a, located, CurrentTableInfo->AttributeList);
    *item = a;
    // The item is already in the list even when its type or default set errorc; it must not be
    // freed by the caller.
    return errorc;
}

TAttributeItem* BuildAttributeItem(int retrieve, const char* name, int levels, int counter, int nullable,
                                   const TValueType* type, const char* oconv, const char* def) {
    (void)oconv;
    TAttributeItem* a = (TAttributeItem*)CALLOC(1, sizeof(TAttributeItem));
    if (!a) return nullptr;
    a->AttributeName = STRDUP(name);
    a->RetrieveType = retrieve;
    a->DataHandle = -1;
    // This kind carries only a name and a default text, which is copied without a check. Type,
    // nullability, levels and counter stay zero.
    if (retrieve == 3) {
        a->DefaultValue = def ? STRDUP(def) : nullptr;
        return a;
    }
    if (type && type->TypeId <= ID_NULL) BuildAttributeType[type->TypeId](a, type);
    a->Nullable = nullable;
    a->LevelsNumber = levels;
    a->counter = counter;
    return a;
}

// The mask decides how names are treated. -1 records names without a lookup, with column number
// -1. 0 requires the column to exist but marks nothing. 1 and 2 also mark it as primary key or
// unique, so a column in both ends with PrimaryKeyFlg 3.
int GetColumnsList(TColumnsSet* set, const node_t* list, int mask) {
    const node_t** items = nullptr;
    int n = list_items(list, &items);
    if (n < 0) return errorc = MSG_NO_MEMORY;
    for (int i = 0; i < n && !errorc; i++) {
        const char* name = text_of(items[i]);
        int number = -1;
        if (mask != -1) {
            TAttributeItem* a = nullptr;
            if (LocateAttributeInList(&a, name) != LOC_NAME_FOUND) {
                argument(name);
                errorc = MSG_NO_SUCH_COLUMN;
                break;
            }
            a->PrimaryKeyFlg |= mask;
            number = a->AttributeId;
        }
        // Duplicates are sought only within this set, so a column may still appear in several
        // constraints.
        for (int k = 0; k < set->number; k++)
            if (cistrcmp(set->ColumnsNames[k], name) == 0) {
                argument(name);
                errorc = MSG_COLUMN_TWICE_IN_CONSTRAINT;
            }
        if (!errorc && !add_name(set, name, number)) errorc = MSG_NO_MEMORY;
    }
    // Only the array is released; the nodes belong to the parse tree. Names added before an error
    // stay in the set and are freed with it.
    free(items);
    return errorc;
}

int SetNotNullConstraint(const char* column, const char* name) {
    TColumnsSet* s = new_set(name);
    TAttributeItem* a = nullptr;
    // An unknown column is not an error here; it is recorded with number -1.
    int number = LocateAttributeInList(&a, column) == LOC_NAME_FOUND ? a->AttributeId : -1;
    // The set is filled before it is appended, so on any failure it does not yet belong to the
    // table and is destroyed here.
    if (!s || !add_name(s, column, number) ||
        !append(&CurrentTableInfo->NotNulls, &CurrentTableInfo->NotNullNumber, s)) {
        ColumnsSetDestructor(s);
        return errorc = MSG_NO_MEMORY;
    }
    return errorc;
}

int SetUniqueConstraint(const node_t* columns, const char* name, int alter) {
    TColumnsSet* s = new_set(name);
    // The empty set is handed to the table before its columns are read. If GetColumnsList fails,
    // the table description already owns the set and no cleanup is needed.
    if (!s || !append(&CurrentTableInfo->UniquesSets, &CurrentTableInfo->UniquesNumber, s)) {
        ColumnsSetDestructor(s);
        return errorc = MSG_NO_MEMORY;
    }
    return GetColumnsList(s, columns, alter ? -1 : 2);
}

int SetPrimaryKeyConstraint(const node_t* columns, const char* name) {
    // Column and table constraints both arrive here, so "a INTEGER PRIMARY KEY, PRIMARY KEY (b)"
    // is refused at the second one. The argument is cleared so that no text from an earlier error
    // goes with this code.
    if (CurrentTableInfo->PrimaryKeys) {
        argument(nullptr);
        return errorc = MSG_SECOND_PRIMARY_KEY;
    }
    CurrentTableInfo->PrimaryKeys = new_set(name);
    if (!CurrentTableInfo->PrimaryKeys) return errorc = MSG_NO_MEMORY;
    return GetColumnsList(CurrentTableInfo->PrimaryKeys, columns, 1);
}

// The result is stored in *out before any later step can fail, so the caller receives a partly
// built reference along with the error and must keep or destroy it.
int SetReferencesConstraint(const node_t* columns, const node_t* table, const node_t* referenced, const char* name,
                            int alter, TReference** out) {
    TReference* r = (TReference*)CALLOC(1, sizeof(TReference));
    *out = r;
    if (!r) return errorc = MSG_NO_MEMORY;
    r->BaseTableNameTo = STRDUP(table && table->a1 ? text_of(table->a1) : text_of(table));
    r->BaseAccountTo = table && table->a2 ? STRDUP(text_of(table->a2)) : nullptr;
    r->BaseTeskFileTo = table && table->a3 ? STRDUP(text_of(table->a3)) : nullptr;
    r->ConstraintName = name ? STRDUP(name) : nullptr;
    r->ReferencingColumnsList = new_set(nullptr);
    r->ReferencedColumnsList = referenced ? new_set(nullptr) : nullptr;
    if (!r->ReferencingColumnsList || (referenced && !r->ReferencedColumnsList)) return errorc = MSG_NO_MEMORY;
    // In ALTER TABLE the existing columns are not in this description, so the names are taken
    // without a lookup.
    if (columns && GetColumnsList(r->ReferencingColumnsList, columns, alter ? -1 : 0)) return errorc;
    // These columns belong to the other table, so they are never looked up in the current list.
    if (referenced && GetColumnsList(r->ReferencedColumnsList, referenced, -1)) return errorc;
    // Lengths are compared only when both lists were given: two referencing columns against one
    // referenced column is an error, while an omitted referenced list passes.
    if (columns && referenced && r->ReferencingColumnsList->number != r->ReferencedColumnsList->number) {
        argument(nullptr);
        return errorc = MSG_REFERENCE_LENGTHS;
    }
    return errorc;
}

int CreateTableStatementKL(node_t* root, TCreateInfo* d) {
    // The helpers for columns and constraints work on CurrentTableInfo, so it must be set before
    // any of them runs.
    CurrentTableInfo = d;
    d->action = ACTION_CREATE;
    set_names(d, root->a1);
    if (table_size(root->a3, d)) return errorc;
    const node_t** elements = nullptr;
    int n = list_items(root->a2, &elements);
    if (n < 0) return errorc = MSG_NO_MEMORY;
    // All columns are entered before any constraint is read, so a constraint may come before the
    // column it names, as in "PRIMARY KEY (a), a INTEGER".
    for (int i = 0; i < n && !errorc; i++) {
        if (!is_clause(elements[i], CL_COLUMN_DEF)) continue;
        TAttributeItem* a = nullptr;
        AttributeInsert(text_of(elements[i]->a1), elements[i]->a2, elements[i]->a3, &a);
        if (a) a->action = COLUMN_ADD;
    }
    // The second pass handles both the constraints inside column definitions and those of the
    // table. A column definition passes through unwrap unchanged.
    for (int i = 0; i < n && !errorc; i++) {
        const char* name;
        const node_t* c = unwrap(elements[i], &name);
        if (is_clause(c, CL_COLUMN_DEF))
            column_constraints(c);
        else if (c && c->typ == NK_CLAUSE)
            table_constraint(c, name, 0);
    }
    free(elements);
    return errorc;
}

int AlterTableStatementKL(node_t* root, TCreateInfo* d) {
    CurrentTableInfo = d;
    d->action = ACTION_ALTER;
    set_names(d, root->a1);
    const node_t* act = root->a2;
    TAttributeItem* a = nullptr;
    const char* name = nullptr;
    switch (act ? act->number : 0) {
    case ALTER_ADD_COLUMN: {
        const node_t* def = act->a1;
        if (AttributeInsert(text_of(def->a1), def->a2, def->a3, &a) == 0 && a) a->action = COLUMN_ADD;
        const node_t* c = def->a4 ? unwrap(def->a4, &name) : nullptr;
        if (!errorc && c && !is_clause(c, CL_LIST)) column_constraint(c, name, def->a1, 1);
        break;
    }
    case ALTER_COLUMN:
        // The statement gives no type, so a new default cannot be checked: only DROP DEFAULT (or
        // SET NULL, SET USER) translates.
        if (AttributeInsert(text_of(act->a1), nullptr, act->a2, &a) == 0 && a) a->action = COLUMN_DEFAULT;
        break;
    case ALTER_DROP_COLUMN:
        // Without a type or default, the item carries little more than the column's name and the
        // action.
        if (AttributeInsert(text_of(act->a1), nullptr, nullptr, &a) == 0 && a) a->action = COLUMN_DROP;
        break;
    case ALTER_ADD_CONSTRAINT:
        // The last argument marks an alteration: key clauses are refused, and column names are
        // recorded without a lookup.
        table_constraint(act->a1, act->cnt >= 2 ? text_of(act->a2) : nullptr, 1);
        break;
    case ALTER_DROP_CONSTRAINT:
        // Only the name is kept; whether such a constraint exists is not checked here.
        d->Constname = STRDUP(text_of(act->a1));
        break;
    default:
        errorc = MSG_SYNTAX;
    }
    return errorc;
}

int DropTableOrViewStatementKL(node_t* root, TCreateInfo* d, int action) {
    // The refusal comes before the description is touched. CurrentTableInfo is not needed, since
    // no column or constraint helper is called.
    if (root->number == 1) {
        argument(" CASCADE/RESTRICT feature");
        return errorc = MSG_NOT_IMPLEMENTED;
    }
    d->action = action;
    set_names(d, root->a1);
    return 0;
}

// ---- the statements' translators: a MODIFY_TABLE node that owns the description ----

static int table_statement(TStatementInstance* st, int (*translate)(node_t*, TCreateInfo*)) {
    // The helpers return errorc as their result and their loops stop on it, so it must be zero
    // when a translation starts.
    TCreateInfo* d = TableInfoConstructor();
    if (!d) return errorc = MSG_NO_MEMORY;
    if (translate(st->MainNode, d) == 0) st->MainExecNode = Make__MODIFY_TABLE_node(d);
    // Without a node nobody has taken over the description, so it is destroyed here. The test
    // relies on MainExecNode being null on entry.
    if (!st->MainExecNode) {
        TableInfoDestructor(d);
        // The translation succeeded but the node could not be made, and no code was set for that.
        if (!errorc) errorc = MSG_NO_MEMORY;
    }
    // The description now belongs to the node or is gone, so the global pointer must not outlive
    // this call.
    CurrentTableInfo = nullptr;
    return errorc;
}

// Fits the three-argument function to the signature table_statement expects and picks the action
// from the clause code.
static int drop_statement(node_t* root, TCreateInfo* d) {
    return DropTableOrViewStatementKL(root, d, root->etyp == CL_DROP_VIEW ? ACTION_DROP_VIEW : ACTION_DROP_TABLE);
}

// The parameter type of table_statement selects the overload that takes a node and a description,
// so this does not call itself.
int CreateTableStatementKL(TStatementInstance* st) { return table_statement(st, CreateTableStatementKL); }
int AlterTableStatementKL(TStatementInstance* st) { return table_statement(st, AlterTableStatementKL); }
int DropTableOrViewStatementKL(TStatementInstance* st) { return table_statement(st, drop_statement); }
