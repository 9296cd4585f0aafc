// The row writer of INSERT (sqlinsert.h). A level-1 row is a new item (its id the key column's value,
// or a new unique id); a level-2 row a new value position of the item's multivalued attributes, a
// level-3 row a new subvalue position. The table's declared rules (sqlrules.h: NOT NULL, UNIQUE
// sets, those of UNIQUE indexes among them, and foreign keys) are checked before the row is written.
#include "sql/exec/sqlinsert.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sql/exec/execdml.h"
#include "sql/catalog/sqldesc.h"
#include "sql/files/sqlfile.h"
#include "sql/catalog/sqlrules.h"
#include "sql/support/sqlsup.h"

namespace {

int count_values(CPSTR item, int attr, int value, char mark) {
    CPSTR part = _CP_str_null, d = _CP_mkstrl(&mark, 1);
    _CP_extract(&part, item, attr, value, 0);
    int n = 0;
    _CP_dcount(&n, part, d);
    _CP_str_full_free(&part);
    _CP_str_free(d);
    return n;
}

// The position of text among the values (value 0) or the subvalues of value vc of an attribute.
int locate(CPSTR text, CPSTR item, int attr, int vc) {
    int found = 0, pos = 0;
    CPSTR order = _CP_str_null;
    _CP_locate(&found, text, item, attr, vc, 1, &pos, order);
    return found ? pos : 0;
}

// The value position of a level-3 row from its level-2 key: a value number or the key's value.
int level2_position(TTeskFile* f, const TRowColumn* key, CPSTR slot) {
    if (key->counter < 0) {
        int vc = atoi(CPLEN(slot) ? CPTEXT(slot) : "0");
        int max = f->Controlling[2] ? count_values(f->NewBody, f->Controlling[2], 0, '\xFD') : 9999;
        return vc >= 1 && vc <= max ? vc : 0;
    }
    return locate(slot, f->NewBody, key->counter, 0);
}

// A key column of the value level: the level-2 key, or a later column of a nested table's primary key,
// whose columns past the nested key all belong to the value level.
bool value_key(const TRowColumn* cols, int i, const int primary[3]) {
    return cols[i].counter > 0 && (i == primary[1] || (cols[i].PrimaryLevel > 2 && cols[i].LevelsNumber == 2));
}

// True when a value row of the item holds the new row's key: every key column of the value level has
// the new row's value at one value position.
bool value_key_exists(TTeskFile* f, const TRowColumn* cols, int n, CPSTR* slots, const int primary[3]) {
    int keys = 0, rows = 0;
    for (int i = 0; i < n; i++) {
        if (!value_key(cols, i, primary)) continue;
        keys++;
        int c = count_values(f->NewBody, cols[i].counter, 0, '\xFD');
        rows = c > rows ? c : rows;
    }
    for (int vc = 1; keys && vc <= rows; vc++) {
        bool all = true;
        for (int i = 0; all && i < n; i++) {
            if (!value_key(cols, i, primary)) continue;
            CPSTR v = _CP_str_null;
            _CP_extract(&v, f->NewBody, cols[i].counter, vc, 0);
            all = CPLEN(v) == CPLEN(slots[i]) && memcmp(CPTEXT(v), CPTEXT(slots[i]), (size_t)CPLEN(v)) == 0;
            _CP_str_full_free(&v);
        }
        if (all) return true;
    }
    return false;
}

// The positions of the new row (value vc, subvalue svc), or a message.
int place_row(TTeskFile* f, const TRowColumn* cols, int n, CPSTR* slots, const int primary[3], int found, int* vc,
              int* svc) {
    *vc = *svc = 0;
    switch (f->FileValueLevel) {
    case 0:   // a table whose only column is its key: its rows are items with an empty body
    case 1:
        return found ? MSG_ROW_EXISTS : 0;
    case 2:
        if (!found) return MSG_NO_PARENT_ROW;
        if (value_key_exists(f, cols, n, slots, primary)) return MSG_ROW_EXISTS;
        *vc = f->Controlling[2] > 0 ? count_values(f->NewBody, f->Controlling[2], 0, '\xFD') + 1 : -1;
        return 0;
    case 3:
        if (!found) return MSG_ROW_NOT_WRITTEN;
        if (primary[1] < 0) return MSG_NO_PARENT_ROW;
        *vc = level2_position(f, &cols[primary[1]], slots[primary[1]]);
        if (!*vc) return MSG_NO_PARENT_ROW;
        if (primary[2] >= 0 && cols[primary[2]].counter > 0 && locate(slots[primary[2]], f->NewBody, cols[primary[2]].counter, *vc))
            return MSG_ROW_EXISTS;
        *svc = f->Controlling[3] ? count_values(f->NewBody, f->Controlling[3], *vc, '\xFC') + 1 : -1;
        return 0;
    default:
        return MSG_ROW_NOT_WRITTEN;
    }
}

// Stores a long binary value as an item of its own data level; its new id in *slot.
int store_blob(const TRowColumn* c, CPSTR* slot) {
    CPSTR id = _CP_str_null;
    if (_CP_system(&id, 19, -1) < 0 || _CP_write(3, *slot, c->BlobDataHandle, id) < 0) {
        _CP_str_full_free(&id);
        return MSG_ROW_NOT_WRITTEN;
    }
    _CP_str_full_free(slot);
    *slot = id;
    return 0;
}

int fill_body(TTeskFile* f, const TRowColumn* cols, int n, CPSTR* slots, int vc, int svc) {
    for (int i = 0; i < n; i++) {
        const TRowColumn* c = &cols[i];
        if (c->LevelsNumber < f->FileValueLevel || c->PrimaryLevel == 1 || c->counter <= 0) continue;
        if (c->bBlobDataLevelOpen && store_blob(c, &slots[i])) return MSG_ROW_NOT_WRITTEN;
        _CP_replace(&f->NewBody, f->NewBody, c->counter, vc, svc, slots[i]);
    }
    return 0;
}

// Whether a text holds a byte that a dynamic array may read as a mark.
bool has_mark(CPSTR text) {
    const unsigned char* p = (const unsigned char*)CPTEXT(text);
    for (int i = 0; i < CPLEN(text); i++)
        if (p[i] >= 0xF8) return true;
    return false;
}

// The body of a new item of a table of level 1, made in one pass: attribute k holds the slot of
// the column stored there, empty where none is, up to the last such column. That is the text
// fill_body's replaces give an empty item, made without a new string per column; false (nothing
// made) where that would not hold: a long binary column, two columns on one attribute, a text with
// a mark (each replace would find its attribute by the marks written before it).
bool new_item_body(TTeskFile* f, const TRowColumn* cols, int n, CPSTR* slots) {
    enum { SHORT_ROW = 64 };
    int at[SHORT_ROW];  // the column stored at each attribute, or -1
    int last = 0;
    for (int k = 0; k < SHORT_ROW; k++) at[k] = -1;
    long size = 0;
    for (int i = 0; i < n; i++) {
        const TRowColumn* c = &cols[i];
        if (c->LevelsNumber < f->FileValueLevel || c->PrimaryLevel == 1 || c->counter <= 0) continue;
        if (c->bBlobDataLevelOpen || c->counter > SHORT_ROW || at[c->counter - 1] >= 0 || has_mark(slots[i]))
            return false;
        at[c->counter - 1] = i;
        last = c->counter > last ? c->counter : last;
        size += CPLEN(slots[i]);
    }
    size += last > 0 ? last - 1 : 0;
    if (size > INT32_MAX / 2) return false;
    CPSTR body = _CP_str_alloc((int)size);
    char* w = CPTEXT(body);
    for (int k = 0; k < last; k++) {
        if (k) *w++ = '\xFE';
        if (at[k] < 0) continue;
        const CPSTR t = slots[at[k]];
        memcpy(w, CPTEXT(t), (size_t)CPLEN(t));
        w += CPLEN(t);
    }
    _CP_str_full_free(&f->NewBody);
    f->NewBody = body;
    return true;
}

// The row's id set to the key's text: the id's block taken again when large enough (a statement
// writes one id for every row).
void take_id(CPSTR* id, CPSTR key) {
    const int n = CPLEN(key);
    if (n == 0 || !*id || *id == _CP_str_null) {
        _CP_str_full_free(id);
        *id = _CP_str_copy(key);
        return;
    }
    *id = _CP_str_realloc(*id, n);
    memcpy(CPTEXT(*id), CPTEXT(key), (size_t)n);
    (*id)->r = 0;
}

}  // namespace

// ---- the table's constraint subroutine ----

void CallConstraintSubroutine(TTeskFile* f) {
    if (f->iNoConstraintFlag) return;
    // a table starts with the empty name: it is made from the table's names at its first check
    const bool named = f->CPconstraint_subcall && CPLEN(f->CPconstraint_subcall);
    if (!named && ConstructConstraintSubCall(f)) return;
    // only an item written has a new body to approve: a deletion is not checked
    if (!f->CPconstraint_subcall || !CPLEN(f->CPconstraint_subcall) || !f->ItemId || !f->NewBody) return;
    if (f->iSubroutineIndex <= 0 && _CP_load(&f->iSubroutineIndex, f->CPconstraint_subcall) < 0) {
        // a table without a constraint subroutine is written unchecked
        f->iSubroutineIndex = -1;
        f->iNoConstraintFlag = 1;
        return;
    }
    CPSTR id = _CP_str_copy(f->ItemId), body = _CP_str_copy(f->NewBody), rc = _CP_mkstr("0");
    CPSTR* args[] = {&id, &body, &rc};
    int r = _CP_callv(&f->iSubroutineIndex, f->CPconstraint_subcall, 3, args);
    int code = 0;
    if (r >= 0) GetIntegerFromCPSTR(rc, &code);
    _CP_str_free(id);
    _CP_str_free(body);
    _CP_str_free(rc);
    char* name = BlockToString(CPTEXT(f->CPconstraint_subcall), (size_t)CPLEN(f->CPconstraint_subcall));
    // a call that failed could not approve the change: the statement fails
    int message = r < 0 || code == 1 ? MSG_CONSTRAINT_REJECTED : code == 2 ? MSG_CONSTRAINT_DUPLICATE : 0;
    if (message) {
        errorc = message;
        free(argerr);
        argerr = name;
        name = nullptr;
    }
    free(name);
}

int insert_row_columns(TTeskFile* f, const TRowColumn* cols, int n, CPSTR* slots, const int primary[3]) {
    if (primary[0] < 0) {
        _CP_str_full_free(&f->ItemId);
        if (_CP_system(&f->ItemId, 19, -1) < 0) return errorc = MSG_ROW_NOT_WRITTEN;
    } else {
        take_id(&f->ItemId, slots[primary[0]]);
    }
    if (!f->NewBody) f->NewBody = _CP_str_null;
    int found = TF_ReadForWrite(f);
    if (errorc) return errorc;
    if (!found) _CP_str_full_free(&f->NewBody);
    int vc, svc;
    // a new value row is checked against the item's rows as they were
    CPSTR was = found && f->FileValueLevel >= 2 ? _CP_str_copy(f->NewBody) : nullptr;
    int msg = place_row(f, cols, n, slots, primary, found, &vc, &svc);
    const bool made = !msg && !found && f->FileValueLevel <= 1 && new_item_body(f, cols, n, slots);
    if (!msg && !made) msg = fill_body(f, cols, n, slots, vc, svc);
    if (!msg) msg = CheckDeclaredRules(f, was);
    if (!msg && !f->iNoConstraintFlag) {
        CallConstraintSubroutine(f);
        msg = errorc;
    }
    if (was) _CP_str_full_free(&was);
    if (!msg) {
        f->Updated = 1;
        TF_Update(f);
        return errorc;
    }
    _CP_str_full_free(&f->NewBody);
    f->NewBody = nullptr;
    return errorc = msg;
}
