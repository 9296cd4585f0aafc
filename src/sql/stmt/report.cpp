// The terminal report: output primitives, the page prompt, the layout and per-column formats of a
// SELECT's report, the rendering of each value and the rows of SELECT ... INTO (see report.h).
// Everything here may run under the statement's recovery point, so nothing with a destructor lives
// across a call: texts are built in one growable buffer.
#include "sql/stmt/report.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sql/stmt/cursor.h"
#include "sql/exec/nodes.h"
#include "sql/support/sqldate.h"
#include "sql/files/sqlfile.h"
#include "sql/support/sqlsup.h"
#include "sql/stmt/stmt.h"
#include "sql/support/undo.h"

enum { KEY_CTRL_X = 24, KEY_CTRL_Z = 26 };

// ---- the line buffer ----

static char* OutPutBuffer;
static size_t OutPutLength, OutPutCapacity;

static void buf_reset(void) {
    OutPutLength = 0;
    if (OutPutBuffer) OutPutBuffer[0] = 0;
}

// Room for at least n more bytes and the ending NUL; false without memory.
static bool buf_room(size_t n) {
    size_t need = OutPutLength + n + 1;
    if (need <= OutPutCapacity) return true;
    size_t cap = need < 600 ? 600 : need * 2;
    char* p = (char*)REALLOC(OutPutBuffer, cap);
    if (!p) return false;
    OutPutBuffer = p;
    OutPutCapacity = cap;
    return true;
}

// Appends formatted text; the buffer grows to whatever the text needs (without memory the text
// stops short and message 100, recorded by the wrapper, ends the run when the row is done). The
// text is formatted once where it fits the room left, which is nearly always (a number's
// formatting is most of a report's work), and again only after the buffer grew.
static void buf_vappend(const char* format, va_list ap) {
    if (!buf_room(64)) return;
    va_list copy;
    va_copy(copy, ap);
    const size_t room = OutPutCapacity - OutPutLength;
    int n = vsnprintf(OutPutBuffer + OutPutLength, room, format, copy);
    va_end(copy);
    if (n < 0) {
        OutPutBuffer[OutPutLength] = 0;
        return;
    }
    if ((size_t)n >= room) {
        if (!buf_room((size_t)n)) {
            OutPutBuffer[OutPutLength] = 0;
            return;
        }
        vsnprintf(OutPutBuffer + OutPutLength, (size_t)n + 1, format, ap);
    }
    OutPutLength += (size_t)n;
}

static void buf_append(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    buf_vappend(format, ap);
    va_end(ap);
}

// Appends n bytes of p, after `pad` blanks (before them when left is set).
static void buf_put(const char* p, size_t n, size_t pad, bool left) {
    if (!buf_room(n + pad)) return;
    char* at = OutPutBuffer + OutPutLength;
    if (!left) memset(at, ' ', pad), at += pad;
    memcpy(at, p, n);
    at += n;
    if (left) memset(at, ' ', pad), at += pad;
    *at = 0;
    OutPutLength += n + pad;
}

// Appends s as the text format "%[-][WIDTH][.PRECISION]s" prints it (the forms the report's formats
// of texts take), without a printf: false for any other format, which the caller then prints.
static bool buf_put_as(const char* format, const char* s) {
    const char* f = format;
    if (*f++ != '%') return false;
    const bool left = *f == '-';
    if (left) f++;
    size_t width = 0, precision = (size_t)-1;
    while (*f >= '0' && *f <= '9') width = width * 10 + (size_t)(*f++ - '0');
    if (*f == '.') {
        precision = 0;
        for (f++; *f >= '0' && *f <= '9';) precision = precision * 10 + (size_t)(*f++ - '0');
    }
    if (f[0] != 's' || f[1] != 0) return false;
    const size_t n = strnlen(s, precision);
    buf_put(s, n, width > n ? width - n : 0, left);
    return true;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// Appends s through a format that takes one text.
static void buf_append_text(const char* format, const char* s) {
    if (!buf_put_as(format, s)) buf_append(format, s);
}
#pragma GCC diagnostic pop

// ---- output primitives ----

static void print_text(const char* text) {
    if (errorc == MSG_REPORT_STOPPED) return;
    CPSTR s = _CP_mkstr(text);
    _CP_print_n(s);
    _CP_str_free(s);
}

void OutPut(const char* text, int) {
    if (SilenceFlag || !text) return;
    print_text(text);
}

void fpf(int, const char* format, ...) {
    buf_reset();
    va_list ap;
    va_start(ap, format);
    buf_vappend(format, ap);
    va_end(ap);
    if (OutPutBuffer) print_text(OutPutBuffer);
}

// Every page of a running SELECT waits for a key: Ctrl-X or Q stops the report silently (the
// message ends the run when the row is done, and the rest of the row is not printed).
static void page_prompt(void) {
    int (*const key_of)(void) = StmtLayer()->PagePromptKey;
    int key = key_of ? key_of() : -1;
    if (key == KEY_CTRL_Z && key_of) key = key_of();
    LineCounter = 0;
    if (key < 0) return;
    if (key >= 'a' && key <= 'z') key -= 'a' - 'A';
    if (key == KEY_CTRL_X || key == 'Q') sql_fail(MSG_REPORT_STOPPED);
}

// A line of the stream ended: the standard output's lines are counted for the page prompt.
static void line_ended(int stream) {
    if (stream != STREAM_STDOUT) return;
    LineCounter++;
    const bool page_full = TermDepth > 1 && LineCounter % (TermDepth - 1) == 0;
    if (page_full && !NoPagingFlag && StmtLayer()->SelectWorking) page_prompt();
}

void NewLineFunc(int stream) {
    if (SilenceFlag || errorc == MSG_REPORT_STOPPED) return;
    _CP_print(_CP_str_null);
    line_ended(stream);
}

// A line of the standard output and its end in one print call: what OutPut and NewLineFunc print
// in two.
static void print_line(const char* text) {
    if (SilenceFlag || errorc == MSG_REPORT_STOPPED) return;
    CPSTR s = _CP_mkstr(text);
    _CP_print(s);
    _CP_str_free(s);
    line_ended(STREAM_STDOUT);
}

// ---- layout and formats ----

// A text padded with blanks to a width, as "%*s" (right) or "%-*s" print it: a negative width pads
// on the right, a text wider than the width is kept whole. Written out, not printed: a heading is
// made for every statement.
static void buf_padded(const char* t, int width, bool right) {
    if (width < 0) {
        right = false;
        width = -width;
    }
    const size_t n = strlen(t);
    buf_put(t, n, (size_t)width > n ? (size_t)width - n : 0, !right);
}

void GetHeading(TSelectReport* r) {
    free(r->Heading);
    r->Heading = (char*)CALLOC((size_t)(TermWidth > 0 ? TermWidth : 0) + 2, 1);
    int total = 0, widest = 0;
    for (int i = 0; i < r->NCols; i++) {
        total += r->LngColArray[i] + 1;
        if (r->LngColArray[i] > widest) widest = r->LngColArray[i];
    }
    r->MaxLength = (int16_t)widest;
    if (total > TermWidth || r->HasInto) {
        r->ReportType = RT_ROWS;
        int longest = 0;
        for (int i = 0; i < r->NCols; i++) {
            int n = r->TitleArray && r->TitleArray[i] ? (int)strlen(r->TitleArray[i]) : 0;
            if (n > longest) longest = n;
        }
        r->MaxLength = (int16_t)longest;
        r->MaxPrintLength = 2 * widest;
        return;
    }
    r->ReportType = RT_COLUMNS;
    r->MaxPrintLength = TermWidth;
    if (r->DepressTitles || NoHeadingFlag || !r->Heading) return;
    buf_reset();
    for (int i = 0; i < r->NCols; i++) {
        const char* t = r->TitleArray && r->TitleArray[i] ? r->TitleArray[i] : "";
        buf_padded(t, r->LngColArray[i], r->TitleJustification && r->TitleJustification[i]);
        buf_put(" ", 1, 0, false);
    }
    // the widths fit the terminal (checked above), so the heading fits its TermWidth + 2 bytes
    if (OutPutBuffer) {
        const size_t n = std::min(strlen(OutPutBuffer), (size_t)TermWidth + 1);
        memcpy(r->Heading, OutPutBuffer, n);
        r->Heading[n] = 0;
    }
}

// A printf conversion "%[-][width][.precision]conv" as a new string: no width or precision where
// given as kNone. Written out by hand, since two are made for every column of every statement.
constexpr int kNone = INT_MIN;

static char* conversion(bool left, int width, int precision, const char* conv) {
    char buf[64];  // two ints of 11 bytes and a conversion of 2 at most
    char* const end = buf + sizeof buf;
    char* p = buf;
    *p++ = '%';
    if (left) *p++ = '-';
    if (width != kNone) p = std::to_chars(p, end, width).ptr;
    if (precision != kNone) {
        *p++ = '.';
        p = std::to_chars(p, end, precision).ptr;
    }
    const size_t n = strlen(conv);
    memcpy(p, conv, n + 1);
    return STRDUP(buf);
}

static int is_right(const TValueType* t) { return t->type_desc.char_type.justif != 0; }

char* GenOutputFormatString(const TValueType* t, TReportType layout, int W, int into) {
    int rows = layout == RT_ROWS;
    switch (t->TypeId) {
    case ID_DECIMAL: {
        int s = t->type_desc.num_type.scale;
        if (s >= 0) return rows ? conversion(false, kNone, s, "lf") : conversion(false, W, s, "lf");
        return rows ? conversion(false, kNone, kNone, "ld") : conversion(false, W, kNone, "ld");
    }
    case ID_CHAR: {
        int L = t->type_desc.char_type.length;
        if (rows) return conversion(false, kNone, 499, "s");
        return conversion(!is_right(t), W, L, "s");
    }
    case ID_DATE:
    case ID_TIME:
        if (into) return rows ? conversion(false, kNone, kNone, "d") : conversion(false, W, kNone, "d");
        return rows ? conversion(false, kNone, kNone, "s") : conversion(false, W, kNone, "s");
    case ID_TIMESTAMP: return rows ? conversion(false, kNone, kNone, "s") : conversion(false, W, kNone, "s");
    case ID_LONGVARBINARY: return conversion(false, kNone, 10, "s");
    default:
        if (rows) return conversion(false, kNone, 499, "s");
        return conversion(!is_right(t), W, W, "s");
    }
}

char* GenNullOutputFormatString(const TValueType* t, TReportType layout, int W) {
    int rows = layout == RT_ROWS;
    switch (t->TypeId) {
    case ID_DECIMAL:
    case ID_DATE:
    case ID_TIME:
    case ID_TIMESTAMP: return rows ? conversion(false, kNone, kNone, "s") : conversion(false, W, kNone, "s");
    case ID_CHAR: return conversion(!is_right(t), W, W, "s");
    default:
        if (rows) return conversion(false, kNone, kNone, "s");
        return conversion(!is_right(t), W, W, "s");
    }
}

static void free_formats(TSelectReport* r) {
    for (int i = 0; i < r->NCols; i++) {
        if (r->OutputFormatStrings) free(r->OutputFormatStrings[i]);
        if (r->OutputNullFormatStrings) free(r->OutputNullFormatStrings[i]);
    }
    free(r->OutputFormatStrings);
    free(r->OutputNullFormatStrings);
    r->OutputFormatStrings = r->OutputNullFormatStrings = nullptr;
}

void GenOutputFormatStrings(TSelectReport* r) {
    free_formats(r);
    r->OutputFormatStrings = (char**)CALLOC((size_t)r->NCols + 1, sizeof(char*));
    r->OutputNullFormatStrings = (char**)CALLOC((size_t)r->NCols + 1, sizeof(char*));
    if (!r->OutputFormatStrings || !r->OutputNullFormatStrings) return;
    for (int i = 0; i < r->NCols; i++) {
        r->OutputFormatStrings[i] = GenOutputFormatString(&r->RTypes[i], r->ReportType, r->LngColArray[i], r->HasInto);
        r->OutputNullFormatStrings[i] = GenNullOutputFormatString(&r->RTypes[i], r->ReportType, r->LngColArray[i]);
    }
}

void ReportDestructor(TSelectReport* r) {
    if (!r) return;
    if (r->IntoDataHandle >= 0) _CP_close(r->IntoDataHandle);
    free_formats(r);
    free(r->Heading);
    if (StmtLayer()->SelectReport == r) StmtLayer()->SelectReport = nullptr;
    free(r);
}

// ---- values ----

static const char* null_text(void) { return NullAsEmptyFlag ? "" : "NULL"; }

static int cell_is_null(TType t, TSingleValue v) {
    if (t == IT_NULL || t == IT_UNKNOWN) return 1;
    if ((int)t >= IT_TYPES || t == IT_BINARY) return 0;
    return IsSqlNull[t](v);
}

// Replaces the C decimal point of the last `from` bytes by the process's character.
static void convert_decimal_point(size_t from) {
    if (!SQL_ConvertNum || !OutPutBuffer) return;
    for (size_t i = from; i < OutPutLength; i++)
        if (OutPutBuffer[i] == '.') OutPutBuffer[i] = SQL_DecimalChar;
}

static const char* fmt_of(char** formats, int col, const char* fallback) {
    return formats && formats[col] ? formats[col] : fallback;
}

// The value of a date, time or timestamp column as text (a new string), or null.
static char* datetime_text(TValueTypeId id, TType ct, TSingleValue v) {
    if (id == ID_TIMESTAMP) {
        const char* s = CellText(ct, v);
        return s ? timestamp2string(s) : nullptr;
    }
    int n = (int)CellNumber(ct, v);
    return id == ID_DATE ? date2string(n) : time2string(n);
}

// Whole numbers below this are held exactly by a double and by a long long.
constexpr double kWholeMax = 9007199254740992.0;  // 2^53

// A decimal column's value appended as its format would print it ("%W.Slf" in a report of columns,
// "%.Slf" in one of rows, "%Wld" of the truncated value for a negative scale) through DecimalText,
// which formats no double for a whole number of units of the scale: false where the texts could
// differ (a value truncated) or without formats; the format then prints it.
static bool append_decimal(TSelectReport* r, int col, double d) {
    if (!r->OutputFormatStrings || !r->OutputFormatStrings[col]) return false;
    const int scale = r->RTypes[col].type_desc.num_type.scale;
    // a negative scale prints the value truncated: the same text only for a whole number
    if (scale < 0 && !(d > -kWholeMax && d < kWholeMax && d == (double)(long long)d)) return false;
    char text[64];
    const int n = DecimalText(d, scale, text, sizeof text);
    if (n < 0 || (size_t)n >= sizeof text) return false;
    const int width = r->ReportType == RT_COLUMNS && r->LngColArray ? r->LngColArray[col] : 0;
    buf_put(text, (size_t)n, (size_t)(width > n ? width - n : 0), false);
    return true;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// The column's value appended to the buffer with its formats.
static void append_value(TSelectReport* r, const TSingleValue* row, int col) {
    const TValueType* t = &r->RTypes[col];
    TType ct = r->MainResultsTypes ? r->MainResultsTypes[col] : IT_UNKNOWN;
    TSingleValue v = row[col];
    const char* vf = fmt_of(r->OutputFormatStrings, col, "%s");
    const char* nf = fmt_of(r->OutputNullFormatStrings, col, "%s");
    int null = cell_is_null(ct, v);
    if (t->TypeId == ID_NULL || t->TypeId > ID_NULL) return buf_append_text(nf, null_text());
    if (null) {
        if (t->TypeId == ID_CHAR) return buf_append_text("%-4.4s", null_text());
        return buf_append_text(nf, null_text());
    }
    switch (t->TypeId) {
    case ID_DECIMAL: {
        size_t from = OutPutLength;
        double d = CellNumber(ct, v);
        if (!append_decimal(r, col, d)) {
            if (t->type_desc.num_type.scale >= 0)
                buf_append(vf, ShownDecimal(d, t->type_desc.num_type.scale));
            else
                buf_append(vf, (long)d);
        }
        convert_decimal_point(from);
        return;
    }
    case ID_DATE:
    case ID_TIME:
    case ID_TIMESTAMP: {
        char* s = datetime_text(t->TypeId, ct, v);
        buf_append_text(vf, s ? s : "");
        free(s);
        return;
    }
    default: {
        const char* s = CellText(ct, v);
        char* owned = nullptr;
        if (!s && ct > IT_UNKNOWN && (int)ct < IT_TYPES && ct != IT_BINARY) s = owned = ConvertToString[ct](v);
        buf_append_text(vf, s ? s : "");
        free(owned);
        return;
    }
    }
}
#pragma GCC diagnostic pop

// One column's text, after its title in a report of rows, appended to the line buffer.
static void append_column(TSelectReport* r, const TSingleValue* row, int col) {
    if (r->ReportType == RT_ROWS && !NoHeadingFlag) {
        const char* title = r->TitleArray && r->TitleArray[col] ? r->TitleArray[col] : "";
        const size_t n = strlen(title), width = (size_t)r->MaxLength + 1;
        buf_put(title, n, width > n ? width - n : 0, true);  // "%-*s  "
        buf_put("  ", 2, 0, false);
    }
    append_value(r, row, col);
}

const char* GetColumn(TSelectReport* r, const TSingleValue* row, int col) {
    buf_reset();
    append_column(r, row, col);
    return OutPutBuffer ? OutPutBuffer : "";
}

// A report of columns prints each row as one line (one print call, not one per column); a report
// of rows prints a line per column.
static void PrintRow(TSelectReport* r, TSingleValue* row) {
    if (r->ReportType == RT_COLUMNS) {
        buf_reset();
        for (int col = 0; col < r->NCols; col++) {
            if (col) buf_put(" ", 1, 0, false);
            append_column(r, row, col);
        }
        print_line(OutPutBuffer ? OutPutBuffer : "");
        return;
    }
    for (r->CurrentState.Column = 0; r->CurrentState.Column < r->NCols; r->CurrentState.Column++)
        print_line(GetColumn(r, row, r->CurrentState.Column));
    r->CurrentState.Column = 0;
    r->CurrentState.Empty = 1;
    NewLineFunc(STREAM_STDOUT);
    r->CurrentState.Empty = 0;
}

// A silent statement (a host's, whose rows stay in its cursor) prints nothing: its rows are not
// rendered.
int PrintResults(TSingleValue* row) {
    if (StmtLayer()->SelectReport && row && !SilenceFlag) PrintRow(StmtLayer()->SelectReport, row);
    return 1;
}

// ---- SELECT ... INTO ----

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// The stored text of one column of an INTO row (a new text): a null is empty, a date or time its
// internal number, a decimal its number in stored form: a whole number of units of its scale, as
// INSERT stores it and the new table's catalog entry reads it (its Tesk scale is the scale).
static char* into_text(TSelectReport* r, const TSingleValue* row, int col) {
    const TValueType* t = &r->RTypes[col];
    TType ct = r->MainResultsTypes ? r->MainResultsTypes[col] : IT_UNKNOWN;
    TSingleValue v = row[col];
    if (cell_is_null(ct, v)) return STRDUP("");
    buf_reset();
    switch (t->TypeId) {
    case ID_DECIMAL: {
        int scale = t->type_desc.num_type.scale > 0 ? t->type_desc.num_type.scale : 0;
        buf_append("%.0f", ShownDecimal(CellNumber(ct, v) * pow(10.0, scale), 0));
        break;
    }
    case ID_DATE:
    case ID_TIME: buf_append("%d", (int)CellNumber(ct, v)); break;
    default: {
        const char* s = CellText(ct, v);
        char* owned = nullptr;
        if (!s && ct > IT_UNKNOWN && (int)ct < IT_TYPES && ct != IT_BINARY) s = owned = ConvertToString[ct](v);
        buf_append_text(fmt_of(r->OutputFormatStrings, col, "%s"), s ? s : "");
        free(owned);
        break;
    }
    }
    return STRDUP(OutPutBuffer ? OutPutBuffer : "");
}
#pragma GCC diagnostic pop

int InsertRow(TSingleValue* row) {
    TSelectReport* r = StmtLayer()->SelectReport;
    if (!r || !row) return 1;
    CPSTR item = _CP_mkstr("");
    for (int col = 0; col < r->NCols; col++) {
        char* text = into_text(r, row, col);
        CPSTR value = _CP_mkstr(text ? text : "");
        free(text);
        CPSTR next = _CP_str_null;
        _CP_insert(&next, item, col + 1, 0, 0, value);
        _CP_str_free(value);
        _CP_str_free(item);
        item = next;
    }
    char id_text[24];
    snprintf(id_text, sizeof id_text, "%d", r->CurrentState.Row++);
    CPSTR id = _CP_mkstr(id_text);
    TF_JournalBefore(r->IntoDataHandle, id);
    int rc = _CP_write(1, item, r->IntoDataHandle, id);
    _CP_str_free(item);
    _CP_str_free(id);
    // a row that could not be stored fails the statement (rolled back), never passes silently
    if (rc < 0) {
        sql_fail(MSG_WRITE_FAILED);
        argerr = STRDUP(id_text);
    }
    return 1;
}
