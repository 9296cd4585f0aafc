// q4sqlddl: the SQL engine's table definitions, catalog and row writer inside a machine, for the
// end-to-end suites (test code). Logs on with the tools' options, then reads commands, one a line:
//   sql STATEMENT      CREATE/ALTER/DROP TABLE, DROP VIEW, CREATE/DROP INDEX: translated and handed
//                      to the catalog program; prints "ok" or "error N ARG"
//   check STATEMENT    a CREATE TABLE as above, then prints the translated and the catalogued
//                      description of the table ("same" when they agree, else both)
//   describe TABLE     the table as the catalog describes it, then the entry's column list
//                      ("fields LIST") and each column's retrieve type and attribute number
// Commands come from standard input, or from the file given as --script FILE.
//   insert TABLE V...  one row (values separated by '|', a value's values by '^') through the
//                      row writer; prints "ok" or "error N ARG"
//   run STATEMENT      any statement translated as the engine does; an INSERT of literal values
//                      then writes its row through the row writer (the values as their texts, a
//                      value's values separated by '^'), CREATE and DROP INDEX run their step;
//                      prints "ok", "translated" (nothing to run here) or "error N ARG @OFFSET"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sql/catalog/sqlcatalog.h"
#include "sql/translate/sqlddl.h"
#include "sql/catalog/sqldesc.h"
#include "sql/files/sqlfile.h"
#include "sql/exec/sqlinsert.h"
#include "sql/parse/sqlparse.h"
#include "sql/exec/nodes.h"
#include "sql/optimize/optimize.h"
#include "sql/support/sqlsup.h"
#include "sql/translate/sqltrans.h"
#include "sql/support/sqltypes.h"
#include "toollogon.h"
#include "../driver_logon.h"

namespace {

std::string answer() {
    if (!errorc) return "ok";
    std::string r = "error " + std::to_string(errorc) + " " + (argerr ? argerr : "");
    free(argerr);
    argerr = nullptr;
    errorc = 0;
    return r;
}

// Opens the catalog (file TABLES of account SQL) when it exists.
void open_catalog() {
    CatalogOpen();
    errorc = 0;
}

// One line per column and constraint, in a fixed form.
std::string describe_info(const TCreateInfo* d, TTeskFile* f) {
    std::string s;
    for (const TAttributeItem* a = d->AttributeList->first; a; a = a->next) {
        TAttributeItem* c = nullptr;
        const TAttributeItem* shown = a;
        if (f && FillAttributeFromItem(&c, a->AttributeName, f) == 0 && c) shown = c;
        if (f && !c) return "error describing " + std::string(a->AttributeName) + ": " + answer() + "\n";
        int nullable = shown->Nullable;
        for (int i = 0; !f && i < d->NotNullNumber; i++)
            if (strcmp(d->NotNulls[i]->ColumnsNames[0], a->AttributeName) == 0) nullable = 0;
        char line[512];
        snprintf(line, sizeof line, "column %s type %d prec %d scale %d sqltype %d nullable %d default %s\n",
                 shown->AttributeName, shown->DataType, shown->PrecLen, shown->Scale, (int)shown->AttributeType.TypeId,
                 nullable, shown->DefaultValue ? shown->DefaultValue : "-");
        s += line;
    }
    auto set = [&](const char* what, const TColumnsSet* c) {
        if (!c) return;
        s += what;
        for (int i = 0; i < c->number; i++) s += std::string(" ") + c->ColumnsNames[i];
        s += "\n";
    };
    set("primary", d->PrimaryKeys);
    for (int i = 0; i < d->UniquesNumber; i++) set("unique", d->UniquesSets[i]);
    return s;
}

TTeskFile* open_table(const char* sqlname) {
    open_catalog();
    TTeskFile* f = nullptr;
    CPSTR item = _CP_str_null, id = _CP_str_null;
    FTABLE chain = {nullptr, nullptr, 0};
    current_ftbl = &chain;
    new_file(1, nullptr, nullptr, nullptr, sqlname, &f, &item, &id);
    current_ftbl = nullptr;
    _CP_str_full_free(&item);
    _CP_str_full_free(&id);
    return f;
}

// Field n (from 1) of a catalog vector.
std::string vector_field(CPSTR v, int n) {
    std::string all(CPTEXT(v), (size_t)CPLEN(v));
    size_t start = 0;
    for (int i = 1; i < n && start != std::string::npos; i++) {
        start = all.find('\xFE', start);
        if (start != std::string::npos) start++;
    }
    if (start == std::string::npos) return "";
    size_t end = all.find('\xFE', start);
    return all.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// What the catalog entry keeps beyond the description: the column list, and per column its
// retrieve type and attribute number.
std::string entry_layout(TTeskFile* f) {
    std::string s = std::string("fields ") + (f->FileInfo->Macro ? f->FileInfo->Macro : "(none)") + "\n";
    const TCPInfo* c = f->CPInfo;
    for (int n = 1;; n++) {
        std::string name = vector_field(c->ColumnNames, n);
        if (name.empty()) break;
        s += "stored " + name + " retrieve " + vector_field(c->RetrieveTypes, n) + " attribute " +
             vector_field(c->OrdinalsSets, n) + "\n";
    }
    return s;
}

// The catalogued description: every column of the catalog entry, in catalog order.
std::string describe(const char* sqlname, bool layout = false) {
    TTeskFile* f = open_table(sqlname);
    if (!f) return answer() + "\n";
    if (!f->FileInfo) {
        FileDescriptionDestructor(f);
        return "not catalogued\n";
    }
    // Columns in the catalog's order (their names are its attribute 6).
    TCreateInfo* d = TableInfoConstructor();
    CPSTR names = f->CPInfo->ColumnNames;
    std::string all(CPTEXT(names), (size_t)CPLEN(names));
    size_t start = 0;
    while (start <= all.size() && !all.empty()) {
        size_t p = all.find('\xFE', start);
        std::string n = all.substr(start, p == std::string::npos ? std::string::npos : p - start);
        TAttributeItem* a = (TAttributeItem*)calloc(1, sizeof(TAttributeItem));
        a->AttributeName = strdup(n.c_str());
        TAttributeItem* at = nullptr;
        CurrentTableInfo = d;
        int where = LocateAttributeInList(&at, n.c_str());
        JustInsert(where, a, at, d->AttributeList);
        if (p == std::string::npos) break;
        start = p + 1;
    }
    d->PrimaryKeys = f->FileInfo->PrimaryKeys;
    d->UniquesSets = f->FileInfo->UniquesSets;
    d->UniquesNumber = f->FileInfo->UniquesNumber;
    std::string s = describe_info(d, f);
    if (layout) s += entry_layout(f);
    d->PrimaryKeys = nullptr;
    d->UniquesSets = nullptr;
    d->UniquesNumber = 0;
    TableInfoDestructor(d);
    FileDescriptionDestructor(f);
    return s;
}

TParserInstance* parse(const std::string& sql, node_t** root) {
    TParserInstance* inst = (TParserInstance*)calloc(1, sizeof(TParserInstance));
    errorc = 0;
    *root = nullptr;
    if (ParseMain(sql.c_str(), ISQL_UNIX, inst) == 0 && inst->NumberOfStatementInstance == 1)
        *root = inst->StatementInstance[0]->MainNode;
    else if (!errorc)
        errorc = MSG_SYNTAX;
    return inst;
}

// Translates and runs one definition; the description when keep is given.
void run_sql(const std::string& sql, TCreateInfo** keep) {
    node_t* root;
    TParserInstance* inst = parse(sql, &root);
    TCreateInfo* d = TableInfoConstructor();
    TIndexDescription* x = nullptr;
    if (root) {
        errorc = 0;
        int r = root->etyp == 16   ? CreateTableStatementKL(root, d)
                : root->etyp == 4  ? AlterTableStatementKL(root, d)
                : root->etyp == 25 ? DropTableOrViewStatementKL(root, d, ACTION_DROP_TABLE)
                : root->etyp == 26 ? DropTableOrViewStatementKL(root, d, ACTION_DROP_VIEW)
                : root->etyp == 13 ? CreateIndexStatementKL(root, &x)
                : root->etyp == 24 ? DropIndexStatementKL(root, &x)
                                   : (errorc = MSG_NOT_IMPLEMENTED);
        if (!r) {
            if (x)
                root->etyp == 13 ? CreateIndex(x) : DropIndex(x);
            else
                ModifyCatalogEntry(d);
        }
    }
    IndexDescriptionDestructor(x);
    FreeParserInstance(inst);
    if (keep)
        *keep = d;
    else
        TableInfoDestructor(d);
}

void insert(const char* sqlname, const std::string& values) {
    TTeskFile* f = open_table(sqlname);
    if (!f || !f->FileInfo) {
        if (f) FileDescriptionDestructor(f);
        if (!errorc) errorc = 66;
        return;
    }
    f->FileValueLevel = 1;
    std::vector<std::string> v;
    size_t start = 0;
    for (;;) {
        size_t p = values.find('|', start);
        v.push_back(values.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) break;
        start = p + 1;
    }
    CPSTR names = f->CPInfo->ColumnNames;
    std::string all(CPTEXT(names), (size_t)CPLEN(names));
    std::vector<TRowColumn> cols;
    std::vector<CPSTR> slots;
    int primary[3] = {-1, -1, -1};
    start = 0;
    for (size_t i = 0; i < v.size(); i++) {
        size_t p = all.find('\xFE', start);
        std::string n = all.substr(start, p == std::string::npos ? std::string::npos : p - start);
        start = p == std::string::npos ? all.size() : p + 1;
        TAttributeItem* a = nullptr;
        if (FillAttributeFromItem(&a, n.c_str(), f) || !a) break;
        TRowColumn c = {a->AttributeName, a->counter, a->LevelsNumber, a->PrimaryLevel, 0, -1};
        if (a->counter == 0 && a->RetrieveType != RETRIEVE_SYNONYM) primary[0] = (int)i;
        cols.push_back(c);
        std::string text = v[i];
        for (char& ch : text)
            if (ch == '^') ch = '\xFD';
        slots.push_back(_CP_mkstr(text.c_str()));
    }
    if (!errorc) insert_row_columns(f, cols.data(), (int)cols.size(), slots.data(), primary);
    for (CPSTR& s : slots) _CP_str_full_free(&s);
    FileDescriptionDestructor(f);
}

// The row of an INSERT of literal values: each column's value text ('^' for a value mark), or
// null for a column the statement gives no value.
bool literal_row(__INSERT_ST_node* n, std::vector<CPSTR>* slots) {
    for (int k = 0; k < n->maxupd; k++) {
        int i = n->updated[k]->ResultIndex;
        std::string text;
        if (i >= 0 && n->values) {
            GenericTNode* v = (GenericTNode*)n->values[i];
            if (v->type != __CONSTANT && v->type != __CONSTANT_NULL) return false;
            if (v->type == __CONSTANT) {
                const __CONSTANT_node* c = (const __CONSTANT_node*)v;
                text = c->value.AsMulti ? std::string(c->value.AsMulti->AsChar) : "";
            }
        }
        for (char& ch : text)
            if (ch == '^') ch = '\xFD';
        slots->push_back(_CP_mkstr(text.c_str()));
    }
    return true;
}

std::string run_statement(const std::string& sql) {
    TParserInstance* inst = (TParserInstance*)calloc(1, sizeof(TParserInstance));
    errorc = 0;
    int r = ParseMain(sql.c_str(), ISQL_UNIX, inst);
    if (!r) r = GenerateExecutableTrees(inst, 0);
    std::string out = "translated";
    TStatementInstance* st = !r && inst->NumberOfStatementInstance == 1 ? inst->StatementInstance[0] : nullptr;
    if (st && st->StatementType == TP_INSERT) {
        __INSERT_ST_node* n = (__INSERT_ST_node*)st->MainExecNode;
        std::vector<CPSTR> slots;
        if (n->select || !literal_row(n, &slots)) {
            out = "translated";
        } else {
            std::vector<TRowColumn> cols;
            for (int k = 0; k < n->maxupd; k++) {
                const TTeskVar* v = n->updated[k];
                cols.push_back({v->name, v->counter, v->LevelsNumber, v->PrimaryLevel, 0, -1});
            }
            insert_row_columns(n->f, cols.data(), n->maxupd, slots.data(), n->primary);
            out = "ok";
        }
        for (CPSTR& s : slots) _CP_str_full_free(&s);
    } else if (st && (st->StatementType == TP_CREATE_INDEX || st->StatementType == TP_DROP_INDEX)) {
        st->StatementType == TP_CREATE_INDEX ? InitCreateIndexRuntime(st) : InitDropIndexRuntime(st);
        out = "ok";
    }
    if (errorc) out = "error " + std::to_string(errorc) + " " + (argerr ? argerr : "") + " @" +
                      std::to_string(inst->SyntaxErrorPosition);
    errorc = 0;
    free(argerr);
    argerr = nullptr;
    for (int i = 0; i < inst->NumberOfStatementInstance; i++) StatementTreeDestructor(inst->StatementInstance[i]);
    FreeParserInstance(inst);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    FILE* in = nullptr;
    if (int r = q4test::driver_logon(&argc, argv, "q4sqlddl", q4test::driver_input::script_or_stdin, &in)) return r;
    Types_Init();
    char line[65536];
    while (fgets(line, sizeof line, in)) {
        line[strcspn(line, "\r\n")] = 0;
        std::string l = line;
        size_t sp = l.find(' ');
        std::string verb = l.substr(0, sp), rest = sp == std::string::npos ? "" : l.substr(sp + 1);
        if (verb == "sql") {
            run_sql(rest, nullptr);
            printf("%s\n", answer().c_str());
        } else if (verb == "check") {
            TCreateInfo* d = nullptr;
            run_sql(rest, &d);
            std::string a = answer();
            if (a != "ok") {
                printf("%s\n", a.c_str());
            } else {
                std::string mine = describe_info(d, nullptr), theirs = describe(d->SQLname);
                if (mine == theirs)
                    printf("same\n%s", mine.c_str());
                else
                    printf("differ\n%s--\n%s", mine.c_str(), theirs.c_str());
            }
            TableInfoDestructor(d);
        } else if (verb == "describe") {
            printf("%s", describe(rest.c_str(), true).c_str());
        } else if (verb == "insert") {
            size_t s2 = rest.find(' ');
            insert(rest.substr(0, s2).c_str(), s2 == std::string::npos ? "" : rest.substr(s2 + 1));
            printf("%s\n", answer().c_str());
        } else if (verb == "run") {
            open_catalog();
            printf("%s\n", run_statement(rest).c_str());
        } else if (!verb.empty()) {
            printf("unknown command %s\n", verb.c_str());
        }
        printf(".\n");
        fflush(stdout);
    }
    CatalogClose();
    TF_CloseFiles(1);
    free(TESK_md);
    tool_logoff();
    return 0;
}
