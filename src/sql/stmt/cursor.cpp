// Cursors, the fetcher and the result accessors. A cursor owns its name (unless it is the default
// name), titles, type arrays and results table; the fetcher moves over the results once they are a
// list. In forward-only mode a passed row is released at once: the list then starts at the current
// row while its Size keeps counting every row the SELECT produced. While a SELECT is suspended the
// fetcher resumes it (through the executor's Runtime table) when the rows at hand are used up.
#include "sql/stmt/cursor.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sql/exec/nodes.h"
#include "sql/support/sqldate.h"
#include "sql/support/sqlsup.h"
#include "sql/exec/exec.h"
#include "sql/stmt/stmt.h"

// ---- cursors ----

TCursor* LocateCursor(const char* name) {
    if (!name) name = DefaultCursorName;
    // the default cursor's name is the one shared text: found without comparing letters (a host
    // fetching the engine's rows asks for it at every row and cell)
    for (TCursor* c = StmtLayer()->CursorList; c; c = c->Next)
        if (c->Name && (c->Name == name || cistrcmp(c->Name, name) == 0)) return c;
    return nullptr;
}

static void free_name(char* name) {
    if (name && strcmp(name, DefaultCursorName) != 0) free(name);
}

// A copy of the name, or the shared default name itself.
static char* own_name(const char* name) {
    if (!name || strcmp(name, DefaultCursorName) == 0) return (char*)DefaultCursorName;
    return STRDUP(name);
}

TCursor* AddCursor(const char* name) {
    TCursor* c = (TCursor*)CALLOC(1, sizeof(TCursor));
    if (!c) return nullptr;
    c->Name = own_name(name);
    if (!c->Name) return free(c), nullptr;
    TCursor** tail = &StmtLayer()->CursorList;
    while (*tail) tail = &(*tail)->Next;
    *tail = c;
    return c;
}

TCursor* Q4CreateCursor(const char* name) {
    if (!name) name = DefaultCursorName;
    TCursor* c = LocateCursor(name);
    if (!c) return AddCursor(name);
    // emptied in place: the name survives the clearing
    char* keep = c->Name;
    c->Name = nullptr;
    ClearCursor(c);
    c->Name = keep;
    return c;
}

TCursor* NameCursor(TCursor* cursor, const char* name) {
    if (!cursor) return nullptr;
    char* n = own_name(name);
    if (!n) return cursor;
    free_name(cursor->Name);
    cursor->Name = n;
    return cursor;
}

void FreeResultRow(TSingleValue* row, int ncols, const TType* types) {
    if (!row) return;
    // a null or untyped cell holds nothing (its type's cleaner would report a message)
    for (int i = 0; types && i < ncols; i++)
        if (types[i] != IT_NULL && types[i] != IT_UNKNOWN) CleanValue(types[i], row[i]);
    free(row);
}

// Releases every row still held (list or tree) and the table record.
static const TType* kill_types;
static int kill_ncols;
static int kill_row(void* info) {
    FreeResultRow((TSingleValue*)info, kill_ncols, kill_types);
    return 1;
}

void FreeResultTable(TTable** table, int ncols, const TType* types) {
    if (!*table) return;
    if ((*table)->tbl.list) {
        kill_types = types;
        kill_ncols = ncols;
        Table_Execute(*table, kill_row);
        Table_Kill(*table);
    }
    free(*table);
    *table = nullptr;
}

void ClearCursor(TCursor* cursor) {
    if (!cursor) return;
    FreeResultTable(&cursor->Results, CursorRowCells(cursor), cursor->CTypes);
    for (int i = 0; cursor->Titles && i < cursor->NCols; i++) free(cursor->Titles[i]);
    free(cursor->Titles);
    free(cursor->CTypes);
    free(cursor->SQLTypes);
    free_name(cursor->Name);
    TCursor* next = cursor->Next;
    memset(cursor, 0, sizeof *cursor);
    cursor->Next = next;
}

void FreeCursor(TCursor* cursor) {
    if (!cursor) return;
    for (TCursor** p = &StmtLayer()->CursorList; *p; p = &(*p)->Next)
        if (*p == cursor) {
            *p = cursor->Next;
            break;
        }
    cursor->SelectDescription = nullptr;
    ClearCursor(cursor);
    free(cursor);
}

void FreeCursorList(void) {
    while (StmtLayer()->CursorList) FreeCursor(StmtLayer()->CursorList);
}

// ---- the fetcher ----

static TList* rows_of(TFetcher* f) { return f->pTable && f->pTable->TableType == TT_LIST ? f->pTable->tbl.list : nullptr; }

int CursorOnReadRow(const TCursor* c) {
    TFetcher* f = c ? (TFetcher*)&c->Fetcher : nullptr;
    TList* list = f && f->SelNode ? rows_of(f) : nullptr;
    if (!list || !f->Position || f->Position != list->Last) return 0;
    return c->DeletedPlace == 0 || c->DeletedPlace != f->CurrentPlace;
}

void CursorsKeepTransaction(void) {
    for (TCursor* c = StmtLayer()->CursorList; c; c = c->Next) {
        const __SELECT_STATEMENT_node* n = (const __SELECT_STATEMENT_node*)c->Fetcher.SelNode;
        if (n && n->ForUpdate && n->state != 0) {
            _pSQL_start_trans();
            return;
        }
    }
}

// Forward only: the row left behind goes, and the list starts at the next one.
static void drop_passed_row(TList* list, TListNode* node, int ncols, const TType* ctypes) {
    TListNode* next = node->Next;
    FreeResultRow((TSingleValue*)node->Info, ncols, ctypes);
    free(node);
    list->First = next;
    if (next)
        next->Prev = nullptr;
    else
        list->Last = nullptr;
}

int Fetch_Next(TFetcher* fetcher, int ncols, const TType* ctypes) {
    Fetch_Check(fetcher);
    TList* list = rows_of(fetcher);
    if (fetcher->BeforeFirstFlag) {
        if (list && list->First) {
            fetcher->Position = list->First;
            fetcher->BeforeFirstFlag = 0;
            fetcher->CurrentPlace = 1;
        }
    } else if (fetcher->AfterLastFlag) {
        fetcher->Position = nullptr;
    } else if (fetcher->Position) {
        TListNode* node = fetcher->Position;
        TListNode* next = node->Next;
        if (fetcher->bDisableExtFetch && list) drop_passed_row(list, node, ncols, ctypes);
        fetcher->Position = next;
        fetcher->CurrentPlace++;
        if (!next) {
            fetcher->AfterLastFlag = 1;
            fetcher->CurrentPlace = 0;
        }
    }
    return fetcher->Position != nullptr;
}

int Fetch_Prior(TFetcher* fetcher) {
    TList* list = rows_of(fetcher);
    if (fetcher->bDisableExtFetch) {
        fetcher->Position = nullptr;
        return 1;
    }
    if (fetcher->AfterLastFlag) {
        if (list && list->Last) {
            fetcher->Position = list->Last;
            fetcher->AfterLastFlag = 0;
            fetcher->CurrentPlace = list->Size;
        }
    } else if (fetcher->BeforeFirstFlag) {
        fetcher->Position = nullptr;
    } else if (fetcher->Position) {
        fetcher->Position = fetcher->Position->Prev;
        fetcher->CurrentPlace--;
        if (!fetcher->Position) {
            fetcher->BeforeFirstFlag = 1;
            fetcher->CurrentPlace = 0;
        }
    }
    return fetcher->Position == nullptr;
}

int Fetch_First(TFetcher* fetcher) {
    Fetch_Check(fetcher);
    TList* list = rows_of(fetcher);
    fetcher->AfterLastFlag = 0;
    if (list && list->First) {
        fetcher->BeforeFirstFlag = 1;
        fetcher->CurrentPlace = 0;
    } else {
        fetcher->BeforeFirstFlag = 0;
        fetcher->CurrentPlace = 1;
    }
    fetcher->Position = nullptr;
    return 1;
}

int Fetch_Last(TFetcher* fetcher) {
    Fetch_Params(fetcher, 0, 0);
    Fetch_Cache(fetcher, 1);
    TList* list = rows_of(fetcher);
    fetcher->BeforeFirstFlag = 0;
    if (list && list->First) {
        fetcher->AfterLastFlag = 1;
        fetcher->CurrentPlace = 0;
    } else {
        fetcher->AfterLastFlag = 0;
        fetcher->CurrentPlace = list ? list->Size : 0;
    }
    fetcher->Position = nullptr;
    return 1;
}

// The cell types of the rows the fetcher walks: those of the cursor that holds it.
static const TCursor* owner_of(const TFetcher* f) {
    for (const TCursor* c = StmtLayer()->CursorList; c; c = c->Next)
        if (&c->Fetcher == f) return c;
    return nullptr;
}

static int step_next(TFetcher* f) {
    const TCursor* c = owner_of(f);
    return Fetch_Next(f, c ? CursorRowCells(c) : 0, c ? c->CTypes : nullptr);
}

int Fetch_Absolute(TFetcher* fetcher, unsigned long place) {
    Fetch_Close(fetcher);
    int r = 1;
    for (unsigned long i = 0; i < place; i++)
        if (!(r = step_next(fetcher))) break;
    return r;
}

int Fetch_Relative(TFetcher* fetcher, long offset) {
    for (long i = 0; i < offset; i++)
        if (!step_next(fetcher)) return 1;
    for (long i = 0; i > offset; i--)
        if (Fetch_Prior(fetcher)) return 1;
    return 0;
}

TSingleValue* Fetch_Get(TFetcher* fetcher) {
    return fetcher->Position ? (TSingleValue*)fetcher->Position->Info : nullptr;
}

// The suspendable level of a SELECT: its root's GLOBAL_SELECT and that one's SELECT node.
static __SELECT_node* suspendable_level(void* sel) {
    __SELECT_STATEMENT_node* st = (__SELECT_STATEMENT_node*)sel;
    if (!st || st->type != __SELECT_STATEMENT) return nullptr;
    __GLOBAL_SELECT_node* g = (__GLOBAL_SELECT_node*)st->SubLevelNode;
    if (!g || g->type != __GLOBAL_SELECT) return nullptr;
    __SELECT_node* s = (__SELECT_node*)g->SubLevelNode;
    if (!s || s->type != __SELECT || !s->CanSuspend) return nullptr;
    return s;
}

int Fetch_Params(TFetcher* fetcher, int max_rows, int max_reads) {
    __SELECT_node* s = suspendable_level(fetcher->SelNode);
    if (!s) return 0;
    if (max_rows > 0 && max_reads > 0) {
        s->DoSuspend = 1;
        s->MaxRows = max_rows;
        s->MaxReads = max_reads;
    } else {
        s->DoSuspend = 0;
        s->MaxRows = s->MaxReads = 0;
    }
    return 1;
}

int Fetch_Cache(TFetcher* fetcher, int forced) {
    GenericTNode* sel = (GenericTNode*)fetcher->SelNode;
    if (!sel || sel->state == 0) return 0;
    if (((__SELECT_STATEMENT_node*)sel)->ForUpdate && !forced) return 0;
    TList* list = rows_of(fetcher);
    unsigned long before = list ? list->Size : 0;
    errorc = 0;
    returnc = 0;
    // resumed under the statement's recovery point, like its first run
    EnterRuntime(sel);
    if (fetcher->SelNode && !errorc) return 0;
    fetcher->SelNode = nullptr;
    list = rows_of(fetcher);
    unsigned long after = list ? list->Size : 0;
    if (errorc) {
        _pSQL_rollback();
        CursorsKeepTransaction();
        error_msg();
        return 0;
    }
    _pSQL_commit();
    CursorsKeepTransaction();
    argreturn = (int)after;
    returnc = 503;
    cmd_complete_msg();
    return (int)(after - before);
}

void Fetch_Preload(TFetcher* fetcher) { Fetch_Cache(fetcher, 0); }

void Fetch_Check(TFetcher* fetcher) {
    if (!fetcher->SelNode || fetcher->BeforeFirstFlag) return;
    TList* list = rows_of(fetcher);
    if (!fetcher->Position || !list || (!fetcher->AfterLastFlag && fetcher->Position == list->Last))
        Fetch_Cache(fetcher, 1);
}

// ---- result accessors ----

int ISQLNumResultCols(const char* name) {
    TCursor* c = LocateCursor(name);
    return c && c->NCols > 0 ? c->NCols : 0;
}

int ISQLNumResultRows(const char* name) {
    TCursor* c = LocateCursor(name);
    return c && c->Results ? (int)Table_Size(c->Results) : 0;
}

int ISQLGetErrorMsg(char** msg) {
    if (!argerr) return 0;
    *msg = argerr;
    return 1;
}

static const TValueType* column_type(TCursor* c, int col) {
    return c && c->SQLTypes && col >= 0 && col < c->NCols ? &c->SQLTypes[col] : nullptr;
}

int ISQLGetNameCol(int col, char** name, const char* cursorName) {
    if (*name) strcpy(*name, "NULL");
    TCursor* c = LocateCursor(cursorName);
    if (!c) return 0;
    if (col < 0 || col >= c->NCols) return 2;
    if (c->Titles) *name = c->Titles[col];
    return 0;
}

int ISQLGetTypeCol(int col, int* type, const char* cursorName) {
    TCursor* c = LocateCursor(cursorName);
    if (!c) return 0;
    const TValueType* t = column_type(c, col);
    if (!t) return 2;
    if (t->TypeId == ID_NULL) return *type = 3, 0;
    if (t->TypeId <= ID_DATE) return *type = t->TypeId, 0;
    *type = 0;
    return 1;
}

int ISQLGetWidthCol(int col, int* width, const char* cursorName) {
    TCursor* c = LocateCursor(cursorName);
    if (!c) return 0;
    const TValueType* t = column_type(c, col);
    if (!t) return 2;
    switch (t->TypeId) {
    case ID_UNKNOWN: case ID_CHAR: case ID_VARCHAR: *width = t->type_desc.char_type.width; return 0;
    case ID_DECIMAL: *width = t->type_desc.num_type.precision; return 0;
    case ID_DATE: *width = 11; return 0;
    case ID_NULL: *width = 5; return 0;
    default: *width = 0; return 1;
    }
}

int ISQLGetScaleCol(int col, int* scale, const char* cursorName) {
    TCursor* c = LocateCursor(cursorName);
    if (!c) return 0;
    const TValueType* t = column_type(c, col);
    if (!t) return 2;
    switch (t->TypeId) {
    case ID_DECIMAL: *scale = t->type_desc.num_type.scale; return 0;
    case ID_UNKNOWN: case ID_CHAR: case ID_VARCHAR: case ID_DATE: case ID_NULL: *scale = 0; return 0;
    default: *scale = 0; return 1;
    }
}

int ISQLDescribeCol(int col, char** name, int* type, int* width, int* scale, const char* cursorName) {
    if (*name) strcpy(*name, "NULL");
    TCursor* c = LocateCursor(cursorName);
    if (!c) return 45;
    const TValueType* t = column_type(c, col);
    if (!t) {
        *type = *width = *scale = 0;
        return 2;
    }
    if (t->TypeId == ID_TIME || t->TypeId == ID_TIMESTAMP || t->TypeId == ID_LONGVARBINARY) return 1;
    if (c->Titles) *name = c->Titles[col];
    ISQLGetTypeCol(col, type, cursorName);
    ISQLGetWidthCol(col, width, cursorName);
    ISQLGetScaleCol(col, scale, cursorName);
    return 0;
}

// The decimal or date text of ISQLGetData, valid until the next call: one block used again from
// call to call, grown to whatever size the number needs (a fixed buffer could be overrun by a large
// value printed with many decimals).
static char* NumericInStr;
static size_t NumericInRoom;

// Room for n bytes and the NUL in NumericInStr; false without memory.
static bool numeric_room(size_t n) {
    if (n < NumericInRoom) return true;
    size_t want = n + 1 < 64 ? 64 : n + 1;
    char* p = (char*)REALLOC(NumericInStr, want);
    if (!p) return false;
    NumericInStr = p;
    NumericInRoom = want;
    return true;
}

// The number at the scale as text in NumericInStr, or null without memory.
static char* numeric_text(double value, int scale) {
    if (!numeric_room(0)) return nullptr;
    int n = DecimalText(value, scale, NumericInStr, NumericInRoom);
    if (n < 0) return nullptr;
    if ((size_t)n >= NumericInRoom) {
        if (!numeric_room((size_t)n)) return nullptr;
        DecimalText(value, scale, NumericInStr, NumericInRoom);
    }
    return NumericInStr;
}

// A date's text in NumericInStr, or null.
static char* date_text(int day) {
    char* s = date2string(day);
    if (!s) return nullptr;
    size_t n = strlen(s);
    char* r = numeric_room(n) ? (char*)memcpy(NumericInStr, s, n + 1) : nullptr;
    free(s);
    return r;
}

// A cell as a double whatever its run-time type (an integer cell, a text read as a number).
double CellNumber(TType type, TSingleValue v) {
    switch (type) {
    case IT_ARITH: return v.AsDouble;
    case IT_INTEGER: case IT_DATE: case IT_TIME: return v.AsInt;
    case IT_MULTITYPE: return v.AsMulti ? atof(v.AsMulti->AsChar) : 0;
    case IT_LSTRING: case IT_RSTRING: case IT_ANYSTRING: return v.AsCharPtr ? atof(v.AsCharPtr) : 0;
    default: return 0;
    }
}

// A cell's own text (no copy), or null.
const char* CellText(TType type, TSingleValue v) {
    switch (type) {
    case IT_MULTITYPE: return v.AsMulti ? v.AsMulti->AsChar : nullptr;
    case IT_LSTRING: case IT_RSTRING: case IT_ANYSTRING: case IT_TIMESTAMP: case IT_LONGVARBINARY: return v.AsCharPtr;
    default: return nullptr;
    }
}

int ISQLGetData(int col, char** result, const char* cursorName) {
    TCursor* c = LocateCursor(cursorName);
    if (!c) return 45;
    const TValueType* t = column_type(c, col);
    if (!t || !c->CTypes) return 2;
    TSingleValue* row = Fetch_Get(&c->Fetcher);
    if (!row) return 4;
    TType ct = c->CTypes[col];
    TSingleValue v = row[col];
    if (ct == IT_NULL || (ct > IT_UNKNOWN && (int)ct < IT_TYPES && ct != IT_BINARY && IsSqlNull[ct](v))) return 4;
    switch (t->TypeId) {
    case ID_TIME: case ID_TIMESTAMP: case ID_LONGVARBINARY: return 1;
    case ID_DECIMAL: {
        char* s = numeric_text(CellNumber(ct, v), t->type_desc.num_type.scale);
        if (!s) return 4;
        *result = s;
        return 0;
    }
    case ID_DATE: {
        char* s = date_text((int)CellNumber(ct, v));
        if (!s) return 4;
        *result = s;
        return 0;
    }
    default: {
        const char* s = CellText(ct, v);
        *result = (char*)(s ? s : "");
        return 0;
    }
    }
}
