// Catalog changes (sqlcatalog.h): the description of a table or index change built row by row, the
// catalog program run once per change, and its answer taken as the statement's. A change counts as
// done only when the program ran and answered no message.
#include "sql/catalog/sqlcatalog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sql/files/sqlfile.h"
#include "sql/support/sqlsup.h"

namespace {

// Bytes 0xF8 to 0xFF count as marks, among them 0xFE, 0xFD and 0xFC, which separate attributes,
// values and subvalues. The cast to unsigned matters: where char is signed, 0xFE would read as -2
// and pass the test. A null text holds no mark.
bool holds_mark(const char* s) {
    for (const unsigned char* p = (const unsigned char*)s; p && *p; p++)
        if (*p >= 0xF8) return true;
    return false;
}

// Refuses a name or default holding a mark: MSG_MARK_IN_NAME with the text in argerr.
bool refused(const char* s) {
    if (!holds_mark(s)) return false;
    free(argerr);
    argerr = STRDUP(s);
    errorc = MSG_MARK_IN_NAME;
    return true;
}

// An absent set is accepted, so callers pass optional sets without a check. The scan stops at the
// first bad text, which leaves argerr naming that one.
bool set_refused(const TColumnsSet* set) {
    if (!set) return false;
    if (refused(set->ConstraintName)) return true;
    for (int i = 0; i < set->number; i++)
        if (refused(set->ColumnsNames[i])) return true;
    return false;
}

bool reference_refused(const TReference* r) {
    return r && (refused(r->ConstraintName) || refused(r->BaseTableNameTo) || refused(r->BaseAccountTo) ||
                 refused(r->BaseTeskFileTo) || set_refused(r->ReferencingColumnsList) ||
                 set_refused(r->ReferencedColumnsList));
}

// Covers the caller's texts that the row builders write out. A mark inside a name would split its
// value in two and shift everything behind it. The checks stop at the first refusal, so argerr and
// errorc describe that text alone.
bool description_refused(const TCreateInfo* d) {
    if (refused(d->SQLname) || refused(d->Account) || refused(d->TeskFile) || refused(d->Constname) ||
        set_refused(d->PrimaryKeys) || reference_refused(d->NestedKeys))
        return true;
    for (int i = 0; i < d->UniquesNumber; i++)
        if (set_refused(d->UniquesSets[i])) return true;
    for (int i = 0; i < d->NotNullNumber; i++)
        if (set_refused(d->NotNulls[i])) return true;
    for (int i = 0; i < d->ReferencesNumber; i++)
        if (reference_refused(d->References[i])) return true;
    for (const TAttributeItem* a = d->AttributeList ? d->AttributeList->first : nullptr; a; a = a->next)
        if (refused(a->AttributeName) || refused(a->DefaultValue)) return true;
    return false;
}

// Appends a finished row to the change rows.
void append_row(CPSTR* args, CPSTR* row) {
    // A row is built wholly within attribute 1, so it can go in as one new attribute at the end of
    // the change rows, its values intact. constraint_rows starts its next row in the same
    // variable, so it counts on the free leaving *row fit to build on.
    CPSTR r = *row;
    _CP_replace(args, *args, -1, 0, 0, r);
    _CP_str_full_free(row);
}

// Lays out the values shared by the constraint rows that add something: kind, operation, columns,
// constraint name. Columns A and B become subvalues 1 and 2 of value 3. Without a name, value 4 is
// not written; callers put their own extras from value 5 on.
void set_row(CPSTR* row, int kind, const char* name, const TColumnsSet* set) {
    chg_val_num(row, 1, 1, kind);
    chg_val_num(row, 1, 2, OP_ADD);
    if (set)
        for (int i = 0; i < set->number; i++) chg_sval(row, 1, 3, i + 1, set->ColumnsNames[i]);
    if (name) chg_val(row, 1, 4, name);
}

void table_row(CPSTR* args, const TCreateInfo* d) {
    CPSTR row = _CP_str_null;
    chg_val_num(&row, 1, 1, ROW_TABLE);
    chg_val_num(&row, 1, 2, d->action);
    chg_val_num(&row, 1, 3, d->Modulo);
    chg_val_num(&row, 1, 4, d->subaction);
    append_row(args, &row);
}

// Takes a writable description because a reference without an account gets one filled in. One row
// variable serves the whole function, so each block must end in append_row before the next begins.
void constraint_rows(CPSTR* args, TCreateInfo* d) {
    CPSTR row = _CP_str_null;
    if (d->NestedKeys) {
        set_row(&row, ROW_NESTED_KEY, d->NestedKeys->ConstraintName, d->NestedKeys->ReferencingColumnsList);
        chg_val(&row, 1, 5, d->NestedKeys->BaseTableNameTo);
        append_row(args, &row);
    }
    if (d->PrimaryKeys) {
        set_row(&row, ROW_PRIMARY_KEY, d->PrimaryKeys->ConstraintName, d->PrimaryKeys);
        append_row(args, &row);
    }
    // The first set without columns ends the list; it is not skipped. With column counts 2, 0, 1
    // only the first set gets a row.
    for (int i = 0; i < d->UniquesNumber && d->UniquesSets[i]->number; i++) {
        set_row(&row, ROW_UNIQUE, d->UniquesSets[i]->ConstraintName, d->UniquesSets[i]);
        append_row(args, &row);
    }
    for (int i = 0; i < d->NotNullNumber; i++) {
        set_row(&row, ROW_NOT_NULL, d->NotNulls[i]->ConstraintName, d->NotNulls[i]);
        append_row(args, &row);
    }
    for (int i = 0; i < d->ReferencesNumber; i++) {
        TReference* r = d->References[i];
        // As with the unique sets, the first entry without referencing columns ends the list.
        if (!r->ReferencingColumnsList) break;
        set_row(&row, ROW_REFERENCE, r->ConstraintName, r->ReferencingColumnsList);
        // The account falls back to the table's own, then to TESK_md, then to the empty text. The
        // copy is stored in the description itself, so it stays there after the rows are built.
        if (!r->BaseAccountTo) r->BaseAccountTo = STRDUP(d->Account ? d->Account : TESK_md ? TESK_md : "");
        chg_sval(&row, 1, 5, 1, r->BaseTableNameTo);
        chg_sval(&row, 1, 5, 2, r->BaseAccountTo);
        if (r->BaseTeskFileTo) chg_sval(&row, 1, 5, 3, r->BaseTeskFileTo);
        if (r->ReferencedColumnsList)
            for (int k = 0; k < r->ReferencedColumnsList->number; k++)
                chg_sval(&row, 1, 6, k + 1, r->ReferencedColumnsList->ColumnsNames[k]);
        append_row(args, &row);
    }
    // A dropped constraint is identified by name alone, and that name stands in value 3, where the
    // adding rows hold their columns.
    if (d->Constname) {
        chg_val_num(&row, 1, 1, ROW_DROP_CONSTRAINT);
        chg_val_num(&row, 1, 2, OP_DROP);
        chg_val(&row, 1, 3, d->Constname);
        append_row(args, &row);
    }
}

void column_rows(CPSTR* args, const TCreateInfo* d) {
    for (const TAttributeItem* a = d->AttributeList ? d->AttributeList->first : nullptr; a; a = a->next) {
        CPSTR row = _CP_str_null;
        // Pairs of value position and number. Position 3 is the name and 7 the default, both
        // written below as text; 6, 13 and 14 are not filled.
        const int numbers[][2] = {{1, ROW_COLUMN}, {2, a->action}, {4, a->RetrieveType}, {5, a->counter},
                                  {8, a->Nullable}, {9, a->DataType}, {10, a->PrecLen}, {11, a->Scale},
                                  {12, 0}, {15, 0}};
        for (auto& n : numbers) chg_val_num(&row, 1, n[0], n[1]);
        chg_val(&row, 1, 3, a->AttributeName);
        if (a->DefaultValue) chg_val(&row, 1, 7, a->DefaultValue);
        chg_val(&row, 1, 16, "");
        append_row(args, &row);
    }
}

// The table is identified by three attributes: SQL name, account and file. A missing file name
// means the file is called like the table.
void names_of(CPSTR* table, const char* sqlname, const char* account, const char* file) {
    chg_val(table, 1, 1, sqlname);
    chg_val(table, 1, 2, account ? account : TESK_md ? TESK_md : "");
    chg_val(table, 1, 3, file ? file : sqlname);
}

// Runs the catalog program over a change and takes its answer; errorc. An argument the program
// gives with no message goes to *note when the caller wants it (a new text, or null when none).
int run_change(CPSTR table, CPSTR args, const char* sqlname, char** note = nullptr) {
    CPSTR err = _CP_str_null, err_arg = _CP_str_null;
    int ran = _CP_sql_catalog(table, args, &err, &err_arg);
    // The previous argument is dropped before the outcome is known, so after a change without a
    // message argerr is null and not left over from an earlier statement.
    free(argerr);
    argerr = nullptr;
    if (ran < 0) {
        errorc = MSG_CATALOG;
        argerr = STRDUP(sqlname ? sqlname : "");
    } else {
        int n = 0;
        // The program answers its message as a number: "12" gives errorc 12 and "0" means done. An
        // answer that cannot be read as a number counts as a failed change, never as success.
        errorc = GetIntegerFromCPSTR(err, &n) ? MSG_CATALOG : n;
        if (errorc) argerr = BlockToString(CPTEXT(err_arg), (size_t)CPLEN(err_arg));
        else if (note && CPLEN(err_arg) > 0) *note = BlockToString(CPTEXT(err_arg), (size_t)CPLEN(err_arg));
    }
    _CP_str_full_free(&err);
    _CP_str_full_free(&err_arg);
    return errorc;
}

}  // namespace

// Replaces one whole value, subvalue 0 meaning no deeper level. A null text is stored as the empty
// string.
void chg_val(CPSTR* array, int attribute, int value, const char* text) {
    CPSTR t = _CP_mkstr(text ? text : "");
    _CP_replace(array, *array, attribute, value, 0, t);
    _CP_str_free(t);
}

void chg_val_num(CPSTR* array, int attribute, int value, int number) {
    // The longest 32-bit number, -2147483648, takes 11 characters and the closing NUL, so 16 bytes
    // are enough.
    char buf[16];
    snprintf(buf, sizeof buf, "%d", number);
    chg_val(array, attribute, value, buf);
}

void chg_sval(CPSTR* array, int attribute, int value, int subvalue, const char* text) {
    CPSTR t = _CP_mkstr(text ? text : "");
    _CP_replace(array, *array, attribute, value, subvalue, t);
    _CP_str_free(t);
}

// The marks are checked before anything is written, so a refused description leaves *table and
// *args as they came. Both must come in as valid strings, such as _CP_str_null. The rows follow a
// fixed order: table, constraints, columns. The cast is needed because constraint_rows may fill in
// a reference's account, which changes the caller's description.
int BuildCatalogChange(const TCreateInfo* d, CPSTR* table, CPSTR* args) {
    if (description_refused(d)) return errorc;
    names_of(table, d->SQLname, d->Account, d->TeskFile);
    table_row(args, d);
    constraint_rows(args, (TCreateInfo*)d);
    column_rows(args, d);
    return 0;
}

int BuildIndexChange(const TIndexDescription* d, int operation, CPSTR* table, CPSTR* args) {
    const TTeskFile* f = d->TeskFile;
    if (refused(d->IndexName) || refused(f->SQLname) || refused(f->account) || refused(f->name)) return errorc;
    for (int i = 0; i < d->NumberOfColumns; i++)
        if (refused(d->ColumnNames[i])) return errorc;
    names_of(table, f->SQLname, f->account, f->name);
    CPSTR row = _CP_str_null;
    chg_val_num(&row, 1, 1, ROW_INDEX);
    chg_val_num(&row, 1, 2, operation);
    chg_val(&row, 1, 3, d->IndexName);
    // A drop needs only the index name, so its row ends at value 3.
    if (operation == OP_ADD) {
        for (int i = 0; i < d->NumberOfColumns; i++) chg_sval(&row, 1, 4, i + 1, d->ColumnNames[i]);
        chg_val_num(&row, 1, 5, d->Unique ? 1 : 0);
    }
    append_row(args, &row);
    return 0;
}

// errorc is set on either path, by the refusal or by run_change, so an earlier statement's error
// is not returned here. The program does not run for a refused description.
int ModifyCatalogEntry(TCreateInfo* d) {
    CPSTR table = _CP_str_null, args = _CP_str_null;
    if (BuildCatalogChange(d, &table, &args) == 0) run_change(table, args, d->SQLname);
    _CP_str_full_free(&table);
    _CP_str_full_free(&args);
    return errorc;
}

// returnc is set even when the change failed, so it means something only when the returned errorc
// is 0. unkept must start as null, because run_change writes it only when there is a text to hand
// over.
static int index_change(TIndexDescription* d, int operation) {
    CPSTR table = _CP_str_null, args = _CP_str_null;
    char* unkept = nullptr;
    errorc = 0;
    if (BuildIndexChange(d, operation, &table, &args) == 0) run_change(table, args, d->TeskFile->SQLname, &unkept);
    _CP_str_full_free(&table);
    _CP_str_full_free(&args);
    returnc = operation == OP_ADD ? MSG_INDEX_CREATED : MSG_INDEX_DROPPED;
    // the program names the columns it keeps no machine index of (not character): the index is
    // catalogued, and the completion says which columns are still read in full
    if (unkept && operation == OP_ADD) {
        returnc = MSG_INDEX_CATALOGUED;
        SetCompletionText(unkept);
    }
    free(unkept);
    return errorc;
}

int CreateIndex(TIndexDescription* d) { return index_change(d, OP_ADD); }
int DropIndex(TIndexDescription* d) { return index_change(d, OP_DROP); }

// ---- index statements ----

static TTeskFile* names_record(const node_t* table) {
    // The table node either wraps its names, with a1 the table, a2 the account and a3 the file, or
    // is itself the name and carries it in id.
    TTeskFile* f = (TTeskFile*)CALLOC(1, sizeof(TTeskFile));
    if (!f) return nullptr;
    const char* sqlname = table && table->a1 ? table->a1->id : table ? table->id : "";
    const char* account = table && table->a2 ? table->a2->id : nullptr;
    const char* file = table && table->a3 ? table->a3->id : nullptr;
    // IndexDescriptionDestructor frees just the three names of this record, so these fields hold
    // the shared empty string, which needs no freeing.
    f->TeskFileName = f->ItemId = f->ItemBody = f->dPtr = f->CPconstraint_subcall = _CP_str_null;
    f->DataHandle = f->DictHandle = f->select_list = f->iSubroutineIndex = -1;
    f->SQLname = STRDUP(sqlname ? sqlname : "");
    f->account = STRDUP(account ? account : TESK_md ? TESK_md : "");
    f->name = STRDUP(file ? file : sqlname ? sqlname : "");
    if (!f->SQLname || !f->account || !f->name) {
        free(f->SQLname);
        free(f->account);
        free(f->name);
        free(f);
        return nullptr;
    }
    return f;
}

// Also takes half-built descriptions: CALLOC left the members not reached yet null, and
// NumberOfColumns stays 0 until the array of names exists.
void IndexDescriptionDestructor(TIndexDescription* d) {
    if (!d) return;
    free(d->IndexName);
    for (int i = 0; i < d->NumberOfColumns; i++) free(d->ColumnNames[i]);
    free(d->ColumnNames);
    if (d->TeskFile) {
        free(d->TeskFile->SQLname);
        free(d->TeskFile->account);
        free(d->TeskFile->name);
        free(d->TeskFile);
    }
    free(d);
}

static int index_description(const char* name, const node_t* table, TIndexDescription** out) {
    TIndexDescription* d = (TIndexDescription*)CALLOC(1, sizeof(TIndexDescription));
    if (d) {
        d->IndexName = STRDUP(name ? name : "");
        d->TeskFile = names_record(table);
    }
    // One test covers all three allocations, and the destructor copes with whichever of them is
    // missing. *out is written only after it, so on failure the caller's pointer keeps its null.
    if (!d || !d->IndexName || !d->TeskFile) {
        IndexDescriptionDestructor(d);
        return errorc = MSG_NO_MEMORY;
    }
    *out = d;
    return 0;
}

int CreateIndexStatementKL(node_t* root, TIndexDescription** out) {
    *out = nullptr;
    const char* name = root->a1 && root->a1->a1 ? root->a1->a1->id : nullptr;
    if (index_description(name, root->a2, out)) return errorc;
    TIndexDescription* d = *out;
    d->Unique = root->number == 1;
    // The column list is left-nested: count, then fill from the right.
    int n = 0;
    // A node of clause type 43 with two children is a list whose a1 holds the columns before its
    // last one; another node is a single column and ends the walk. For A, B, C the nodes are ((A,
    // B), C), and the steps ((A, B), C), (A, B), A count 3.
    for (const node_t* l = root->a3; l; l = l->cnt == 2 && l->etyp == 43 && l->typ == NK_CLAUSE ? l->a1 : nullptr) n++;
    d->ColumnNames = n ? (char**)CALLOC((size_t)n, sizeof(char*)) : nullptr;
    // From here on *out already holds the description, so after an error the caller still has it
    // to destroy.
    if (n && !d->ColumnNames) return errorc = MSG_NO_MEMORY;
    d->NumberOfColumns = n;
    int i = n - 1;
    // For ((A, B), C) i starts at 2: C goes to slot 2, B to slot 1, then the bare A to slot 0,
    // which restores the written order.
    for (const node_t* l = root->a3; l && i >= 0; i--) {
        bool list = l->typ == NK_CLAUSE && l->etyp == 43 && l->cnt == 2;
        const node_t* col = list ? l->a2 : l;
        const char* text = col && col->a1 ? col->a1->id : col ? col->id : "";
        d->ColumnNames[i] = STRDUP(text ? text : "");
        if (!d->ColumnNames[i]) return errorc = MSG_NO_MEMORY;
        l = list ? l->a1 : nullptr;
    }
    return 0;
}

int DropIndexStatementKL(node_t* root, TIndexDescription** out) {
    *out = nullptr;
    const node_t* idx = root->a1;
    // When the index node has an a4, that is the index name, and a1 to a3 are left to name the
    // table. Otherwise the name is in a1.
    const char* name = idx ? (idx->a4 ? idx->a4->id : idx->a1 ? idx->a1->id : nullptr) : nullptr;
    // Without a table node of its own, the statement's index node is read as the table by
    // names_record. No columns are collected, so NumberOfColumns stays 0.
    const node_t* table = root->a2 ? root->a2 : idx;
    return index_description(name, table, out);
}
