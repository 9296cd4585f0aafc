// The executor's value levels: a PROCESS_VALUE node takes a table's column values out of the
// current item into the where line, one row per item, per value or per subvalue. Its steps are
// chained through where-line cells (attribute from the item body, values of that attribute,
// subvalues of a value); the first walking step controls how many rows the level has. The table's
// nestidx holds the current value and subvalue numbers, which UPDATE and DELETE use.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sql/exec/exec_int.h"
#include "sql/exec/levelrecs.h"
#include "sql/codes/pcodes.h"
#include "sql/support/sqldate.h"
#include "sql/files/sqlfile.h"

enum { MSG_BAD_CODE = 117 };

// The text of a where-line cell (an item body, an attribute or a value): the cells a step reads are
// text cells; any other kind reads as no text.
static const char* cell_text(int pos, TType* type) {
    __SELECT_node* s = RunState.SELnode;
    if (pos < 0 || pos >= s->WhereTableLineSize) return nullptr;
    *type = s->WhereTableLineType[pos];
    TSingleValue v = s->WhereTable[pos];
    switch (TSlot(*type)) {
    case IT_LSTRING: case IT_RSTRING: case IT_TIMESTAMP: case IT_LONGVARBINARY: return v.AsCharPtr;
    case IT_MULTITYPE: return v.AsMulti ? v.AsMulti->AsChar : nullptr;
    default: return nullptr;
    }
}

// The next piece of a walking step's source text: 1 when one was found.
static int get_nxt_del(TProcessValueInfo* step, int* found) {
    TType t;
    const char* text = cell_text(step->SourceWhereTablePos, &t);
    size_t len = text ? strlen(text) : 0;
    *found = 0;
    step->ValueImage = nullptr;
    step->ValueImageLen = 0;
    if (text && step->ExtractPos < len) {
        const char* start = text + step->ExtractPos;
        const char* mark = (const char*)memchr(start, step->Mark, len - step->ExtractPos);
        size_t n = mark ? (size_t)(mark - start) : len - step->ExtractPos;
        step->ValueImage = (char*)start;
        step->ValueImageLen = n;
        step->ExtractPos += n + (mark ? 1 : 0);
        step->DelimiterFound = mark != nullptr;
        *found = 1;
    }
    int rt = step->VariableDescription ? step->VariableDescription->RetrieveType : 0;
    if (!*found && step->VariableDescription && rt != 0 && rt != 1) return 1;
    return *found;
}

// The outermost table of an absorbed table (whose item the correlative reads).
static TTeskFile* outermost(TTeskFile* f) {
    while (f && f->ParentFile && f->ParentFile != f) f = f->ParentFile;
    return f;
}

// One stored value of column c in the form the report prints its type: a number at the column's
// scale, a date, time or timestamp as its text; a text, an empty value or one that is no number
// of the type as it stands. A new text.
static char* shown_piece(const TTeskVar* c, const char* piece, size_t len) {
    char* raw = BlockToString(piece, len);
    if (!raw || !*raw) return raw;
    char* end = nullptr;
    char* shown = nullptr;
    switch (c->rt_type) {
    case IT_ARITH: {
        double x = strtod(raw, &end);
        int scale = 0;
        for (long t = c->TeskScale; t >= 10; t /= 10) scale++;
        if (*end == 0) shown = FormatDecimal(x / (double)(c->TeskScale > 1 ? c->TeskScale : 1), scale);
        break;
    }
    case IT_DATE: case IT_TIME: {
        long n = strtol(raw, &end, 10);
        if (*end == 0) shown = c->rt_type == IT_DATE ? date2string((int)n) : time2string((int)n);
        break;
    }
    case IT_TIMESTAMP: shown = timestamp2string(raw); break;
    default: break;
    }
    if (!shown) return raw;
    free(raw);
    return shown;
}

// The text of a hidden column that shows every value of a parent's multivalued column: each value
// as its column's type prints it, values separated by ']' and subvalues by '\\', as the command
// language's listings show them (raw marks would reach the terminal as they stand).
static char* shown_values(const TTeskVar* c, const char* text, size_t len) {
    size_t room = len * 2 + 32, used = 0;
    char* out = (char*)MALLOC(room);
    for (size_t at = 0; out && at <= len;) {
        size_t n = 0;
        while (at + n < len && text[at + n] != (char)mk::VM && text[at + n] != (char)mk::SVM) n++;
        char* piece = shown_piece(c, text + at, n);
        size_t pn = piece ? strlen(piece) : 0;
        if (used + pn + 2 > room) {
            room = (used + pn + 2) * 2;
            char* grown = (char*)REALLOC(out, room);
            if (!grown) {
                free(piece);
                free(out);
                return nullptr;
            }
            out = grown;
        }
        if (pn) memcpy(out + used, piece, pn);
        used += pn;
        free(piece);
        if (at + n >= len) break;
        out[used++] = text[at + n] == (char)mk::VM ? ']' : '\\';
        at += n + 1;
    }
    if (out) out[used] = 0;
    return out;
}

static void store(TProcessValueInfo* step, const char* text, size_t len) {
    const TTeskVar* c = step->VariableDescription;
    if (c && c->Shows) {
        char* shown = shown_values(c->Shows, text ? text : "", len);
        FillWhereTable(step->TargetWhereTablePos, shown ? shown : "", shown ? (int)strlen(shown) : 0, 0);
        free(shown);
        return;
    }
    long scale = c ? c->TeskScale : 0;
    FillWhereTable(step->TargetWhereTablePos, text, (int)len, (int)(scale > 1 ? scale : 0));
}

static void fill_target(TTeskFile* f, TProcessValueInfo* step) {
    CPSTR correlative = step->Correlative ? *step->Correlative : nullptr;
    if (!correlative || CPLEN(correlative) <= 0) return store(step, step->ValueImage, step->ValueImageLen);
    TTeskFile* top = outermost(f);
    // A run-time string holds its length, not a terminator: the code is taken by its length, never
    // read on into whatever the string's block held before.
    char* code = BlockToString(CPTEXT(correlative), (size_t)CPLEN(correlative));
    char* value = BlockToString(step->ValueImage ? step->ValueImage : "", step->ValueImageLen);
    char* out = nullptr;
    int r = code && value ? PCodesProcess(code, top, top->ItemId, top->ItemBody, f->nestidx[1], value, &out)
                          : PCODES_FAILED;
    free(code);
    free(value);
    if (r == PCODES_FAILED) {
        if (!errorc) errorc = MSG_BAD_CODE;
        store(step, "", 0);
        return;
    }
    // storing a value the cell's type refuses leaves by the statement's recovery jump: the text is
    // kept until the next code's, never lost on the way out
    static char* stored = nullptr;
    free(stored);
    stored = out;
    store(step, out ? out : "", out ? strlen(out) : 0);
}

// Where the fixed steps of one row stand in a source text. The columns of an item are taken in
// the order of their fields, so a step that wants a later field of the text the previous step read
// goes on from there instead of scanning the text again from its start.
typedef struct tagFieldScan {
    int source;        // the where-line cell scanned; -1 for none
    const char* text;  // its text
    char mark;
    int field;  // the number of the field that starts at `at`
    const char* at;
} TFieldScan;

// Field `index` (from 1) of text, split at mark: *piece and *len; past the last field, the empty
// text at its end.
static void scan_field(TFieldScan* scan, int source, const char* text, char mark, int index, const char** piece,
                       int* len) {
    const char* p = text;
    int field = 1;
    if (scan->source == source && scan->text == text && scan->mark == mark && scan->field <= index) {
        p = scan->at;
        field = scan->field;
    }
    for (; field < index; field++) {
        while (*p && *p != mark) p++;
        if (!*p) break;
        p++;
    }
    if (field < index) {
        *piece = p;
        *len = 0;
        scan->source = -1;
        return;
    }
    const char* e = p;
    while (*e && *e != mark) e++;
    *piece = p;
    *len = (int)(e - p);
    *scan = TFieldScan{source, text, mark, index, p};
}

// A fixed step: field ExtractIndex of its source text (the whole text for 0), once per start.
static void fixed_step(TTeskFile* f, TProcessValueInfo* step, TFieldScan* scan) {
    if (step->DataReadyFlag) return;
    TType t;
    const char* text = cell_text(step->SourceWhereTablePos, &t);
    const char* piece = "";
    int len = 0;
    if (text && step->ExtractIndex == 0) {
        piece = text;
        len = (int)strlen(text);
    } else if (text && step->Mark) {
        scan_field(scan, step->SourceWhereTablePos, text, step->Mark, step->ExtractIndex, &piece, &len);
    } else if (text) {
        ExtractField(&piece, &len, text, step->ExtractIndex, step->Mark);
    }
    step->ValueImage = (char*)piece;
    step->ValueImageLen = (size_t)(len > 0 ? len : 0);
    fill_target(f, step);
    step->DataReadyFlag = 1;
}

static void position_step(TTeskFile* f, TProcessValueInfo* step) {
    char buf[24];
    if (step->ExtractIndex == -2) snprintf(buf, sizeof buf, "%d", f->nestidx[1]);
    else if (step->ExtractIndex == -3) snprintf(buf, sizeof buf, "%d", f->nestidx[2]);
    else snprintf(buf, sizeof buf, "0");
    step->ValueImage = buf;
    step->ValueImageLen = strlen(buf);
    fill_target(f, step);
    step->ValueImage = nullptr;
}

// One row of the level: 0 when the controlling step has no further piece.
static int form_row(__PROCESS_VALUE_node* n) {
    int controlling = 1;
    TFieldScan scan = {-1, nullptr, 0, 0, nullptr};
    for (int i = 0; i < n->ProcessValueInfoSize; i++) {
        TProcessValueInfo* step = &n->ProcessValueInfo[i];
        if (step->ExtractIndex == -1) {
            int found;
            int piece = get_nxt_del(step, &found);
            // the first walking step counts the rows: a dependent column pads its missing values
            // only beside another's, and when it walks first its own values end the level
            if (controlling && (!piece || !found)) return 0;
            controlling = 0;
            fill_target(n->pFile, step);
        } else if (step->ExtractIndex >= 0) {
            fixed_step(n->pFile, step, &scan);
        } else {
            position_step(n->pFile, step);
        }
        // a cell written anew is scanned from its start
        if (step->TargetWhereTablePos == scan.source) scan.source = -1;
        if (errorc) sql_raise(MSG_BAD_CODE);
    }
    return 1;
}

static void* Run__PROCESS_VALUE_node(TNodePtr p) {
    __PROCESS_VALUE_node* n = (__PROCESS_VALUE_node*)p;
    TTeskFile* f = n->pFile;
    int level = n->Level >= 0 && n->Level < 3 ? n->Level : 0;
    if (n->state == 0) {
        for (int i = 0; i < n->ProcessValueInfoSize; i++) {
            n->ProcessValueInfo[i].DataReadyFlag = 0;
            n->ProcessValueInfo[i].ExtractPos = 0;
            n->ProcessValueInfo[i].DelimiterFound = 1;
        }
        f->nestidx[level] = 1;
        n->state = 1;
    }
    for (;;) {
        // a change refused on the row before (a node that returned with its message) ends the level
        // as its last row does, the message kept for the statement
        if (n->state == 1 && (errorc || !form_row(n))) break;
        if (RunSubLevel(GN(n), nullptr) != 1) return n;
        if (!n->LoopFlag) break;
        f->nestidx[level]++;
    }
    n->state = 0;
    return n;
}

const TRunEntry ExecValueEntries[] = {
    {&__PROCESS_VALUE, Run__PROCESS_VALUE_node},
    {nullptr, nullptr},
};
