// The ODBC entry points (see odbc.h): the raw command interpreter over the host-program interface,
// the fetch entries over named cursors and the column reader of the host.
#include "sql/odbc/odbc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sql/support/sqldate.h"
#include "sql/support/sqlsup.h"
#include "sql/stmt/stmt.h"

namespace {

// Fields of a command and of its answer are separated by this byte. Plain char may be signed, so
// text bytes are cast to unsigned char before they are compared with it.
constexpr unsigned char AM = 0xFE;

struct raw_word {
    const char* word;
    char letter;
};
// Maps spelled-out commands to the letters raw_command switches on, where case matters: R and r
// are different commands. READ and READV share R because the attribute parameter tells them apart,
// while WRITE and WRITEV need separate letters because their text starts at a different field. The
// null word ends the search in ODBCGetRawCmd and must stay last.
const raw_word raw_cmd_match[] = {
    {"READ", 'R'},      {"READNEXT", 'N'}, {"WRITE", 'W'},      {"READU", 'r'},    {"WRITEU", 'w'},
    {"RELEASE", 'U'},   {"DELETE", 'D'},   {"READV", 'R'},      {"READVU", 'r'},   {"WRITEV", 'V'},
    {"WRITEVU", 'v'},   {"KEY", 'K'},      {"ICONV", '2'},      {"OCONV", '1'},    {"RELEASEALL", 'A'},
    {"SYSTEM", 'Z'},    {"CALL", 'M'},     {"OPEN", 'O'},       {"CLOSE", 'C'},    {"LOAD", 'L'},
    {"SELECT", 'S'},    {"CLEARSELECT", 'c'}, {"EXECUTE", 'E'}, {"ROOT", 'I'},     {"READNEXTX", 'n'},
    {"CLEARFILE", 'd'}, {"FILELOCK", 'F'}, {"FILEUNLOCK", 'f'}, {nullptr, 0},
};

// The command text being read: bytes p .. end (a blob stream may follow a NUL inside it).
struct cursor_t {
    char* p;
    char* end;
};

bool is_alnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A number parameter: -1 when its mark or its digits are missing; the rest of the field is skipped.
long long_parm(cursor_t* c) {
    // A missing field leaves the cursor where it is, so the parameters asked for after it read as
    // missing too. A -1 that was really sent looks the same to the caller.
    if (c->p >= c->end || (unsigned char)*c->p != AM) return -1;
    c->p++;
    int neg = 0;
    if (c->p < c->end && *c->p == '-') neg = 1, c->p++;
    long v = 0;
    // Stopping at 18 digits keeps v within a 64-bit long. The skip that follows drops further
    // digits and stray text, so 12abc gives 12 and the cursor stands at the next mark.
    int digits = 0;
    while (c->p < c->end && *c->p >= '0' && *c->p <= '9' && digits < 18) v = v * 10 + (*c->p++ - '0'), digits++;
    while (c->p < c->end && (unsigned char)*c->p < AM) c->p++;
    return digits ? (neg ? -v : v) : -1;
}

// A text parameter: the bytes up to the next mark (empty when its mark is missing).
CPSTR string_parm(cursor_t* c) {
    if (c->p >= c->end || (unsigned char)*c->p != AM) return _CP_mkstr("");
    c->p++;
    // A 0xFF byte ends the field as well, but the next parameter must begin with 0xFE, so what
    // follows such a byte reads as missing.
    char* s = c->p;
    while (c->p < c->end && (unsigned char)*c->p < AM) c->p++;
    return _CP_mkstrl(s, (int)(c->p - s));
}

// The rest of the text after its mark (to the end, blob bytes included).
CPSTR rest_parm(cursor_t* c) {
    if (c->p >= c->end || (unsigned char)*c->p != AM) return _CP_mkstr("");
    c->p++;
    CPSTR s = _CP_mkstrl(c->p, (int)(c->end - c->p));
    // Nothing remains after this, so it must be the last parameter a command reads.
    c->p = c->end;
    return s;
}

CPSTR number_text(long n) {
    char b[24];
    snprintf(b, sizeof b, "%ld", n);
    return _CP_mkstr(b);
}

// data = a, mark, b (each may be null: empty).
CPSTR joined(CPSTR a, CPSTR b) {
    // Both inputs stay the caller's to free, and so does the result. With ^ for the mark, joined
    // of 3 and abc gives 3^abc.
    char m = (char)AM;
    CPSTR mark = _CP_mkstrl(&m, 1), t = _CP_str_null, r = _CP_str_null;
    _CP_cat(&t, a ? a : _CP_str_null, mark);
    _CP_cat(&r, t, b ? b : _CP_str_null);
    _CP_str_free(mark);
    _CP_str_free(t);
    return r;
}

// Null entries are skipped, since a command may leave its strings unset, and freed ones are set to
// null so that a second pass frees nothing twice.
void free_all(CPSTR* a, int n) {
    for (int i = 0; i < n; i++)
        if (a[i]) _CP_str_free(a[i]), a[i] = nullptr;
}

// CALL: handle, argument count, then per argument its length and a field of that many bytes.
int raw_call(cursor_t* c, CPSTR* data) {
    int handle = (int)long_parm(c);
    long count = long_parm(c);
    // A missing or out-of-range count does not stop the call: it is made without arguments.
    if (count < 0 || count > RAW_CALL_MAX_ARGS) count = 0;
    CPSTR args[RAW_CALL_MAX_ARGS] = {};
    CPSTR* refs[RAW_CALL_MAX_ARGS] = {};
    for (long i = 0; i < count; i++) {
        long len = long_parm(c);
        // The stated length, not the next mark, decides where an argument ends, so an argument may
        // itself contain marks. With ^ for the mark, the fields ^5^2^3^abc^1^x call handle 5 with
        // abc and x.
        char* s = c->p;
        if (c->p < c->end && (unsigned char)*c->p == AM) s = ++c->p;
        long avail = c->end - s;
        // A missing length counts as 0, and one that runs past the text is cut to what is left, so
        // the copy stays inside the command buffer.
        if (len < 0) len = 0;
        if (len > avail) len = avail;
        args[i] = _CP_mkstrl(s, (int)len);
        refs[i] = &args[i];
        c->p = s + len;
    }
    // The subroutine gets the address of each argument string, so args must be read again
    // afterwards: the answer carries the arguments as the call left them, even when r reports a
    // failure.
    int r = _CP_callv(&handle, _CP_str_null, (int)count, refs);
    CPSTR out = _CP_mkstr("");
    for (long i = 0; i < count; i++) {
        CPSTR len = number_text(CPLEN(args[i])), pair = joined(len, args[i]);
        // The first pair is copied rather than joined, which keeps a mark from leading the answer:
        // abc and x come back as 3^abc^1^x.
        CPSTR next = i ? joined(out, pair) : _CP_str_copy(pair);
        _CP_str_free(len);
        _CP_str_free(pair);
        _CP_str_free(out);
        out = next;
    }
    free_all(args, (int)count);
    *data = out;
    return r;
}

// Gathers as many ids as fit into one answer, so the host needs fewer round trips than with single
// READNEXTs.
int raw_readnext_many(cursor_t* c, CPSTR* data) {
    int list = (int)long_parm(c);
    CPSTR out = _CP_mkstr("");
    int r = 0, any = 0;
    // The length is tested before an id is read, not after. The last id may therefore carry the
    // answer past the limit, but no id already taken from the list is lost.
    while (CPLEN(out) <= RAW_READNEXT_LIMIT) {
        CPSTR id = _CP_str_null;
        int vpos = 0;
        if (_CP_readnext(&id, &list, &vpos, 0) < 0) {
            _CP_str_free(id);
            // Running out of ids is a failure only when none was read; otherwise the ids gathered
            // are returned with 0 and the next call reports the end.
            if (!any) r = -1;
            break;
        }
        any = 1;
        CPSTR next = joined(out, id);
        _CP_str_free(id);
        _CP_str_free(out);
        out = next;
    }
    // joined() put a mark before every id: the answer is the ids separated by marks
    if (CPLEN(out) > 0) {
        CPSTR cut = _CP_mkstrl(CPTEXT(out) + 1, CPLEN(out) - 1);
        _CP_str_free(out);
        out = cut;
    }
    *data = out;
    return r;
}

// One command: its result (negative for a failure, _CP_errno telling which) and data.
int raw_command(char letter, cursor_t* c, odbc_stmt* stmt, CPSTR* data) {
    *data = nullptr;
    // a and b are working strings freed at the common exit, and d becomes the answer, which passes
    // to the caller. Strings a case declares for itself must be freed inside that case.
    CPSTR a = nullptr, b = nullptr, d = nullptr;
    int r = 0;
    switch (letter) {
    case 'R':
    case 'r': {
        int f = (int)long_parm(c);
        a = string_parm(c);
        long attr = long_parm(c);
        int found = 0;
        d = _CP_str_null;
        int kind = letter == 'R' ? 1 : 3;
        // A missing attribute arrives as -1 and, like 0, reads the whole item; a positive one
        // reads that attribute alone.
        r = attr <= 0 ? _CP_read(kind, &d, f, a, &found) : _CP_readv(kind, &d, f, a, (int)attr, &found);
        // Left at -1, this error would give status 0001, which ODBCRawResult also uses for a
        // failure without a negative _CP_errno. As -2 it is answered as 0002.
        if (r < 0 && _CP_errno == -1) _CP_errno = -2;
        break;
    }
    case 'W':
    case 'w': {
        int f = (int)long_parm(c);
        a = string_parm(c);
        // the item is everything after its mark: with a blob stream also the NUL and the blob bytes
        b = rest_parm(c);
        // Without a blob stream the item ends at its first NUL; with one, the NUL and the bytes
        // behind it belong to the item.
        if (stmt->lBlobStreamLength <= 0) {
            const char* nul = (const char*)memchr(CPTEXT(b), 0, (size_t)CPLEN(b));
            if (nul) {
                CPSTR cut = _CP_mkstrl(CPTEXT(b), (int)(nul - CPTEXT(b)));
                _CP_str_free(b);
                b = cut;
            }
        }
        r = _CP_write(letter == 'W' ? 1 : 2, b, f, a);
        break;
    }
    case 'V':
    case 'v': {
        int f = (int)long_parm(c);
        a = string_parm(c);
        long attr = long_parm(c);
        b = rest_parm(c);
        r = _CP_writev(letter == 'V' ? 1 : 2, b, f, a, (int)attr);
        break;
    }
    case 'D': {
        int f = (int)long_parm(c);
        a = string_parm(c);
        r = _CP_delete_item(f, a);
        break;
    }
    case 'U': {
        int f = (int)long_parm(c);
        a = string_parm(c);
        r = _CP_release(f, a);
        break;
    }
    case 'A': r = _CP_release_all(); break;
    case 'O': {
        a = string_parm(c);
        b = _CP_mkstr("");
        int h = -1;
        r = _CP_open(&h, b, a);
        // On failure d stays null, so the answer holds the status alone.
        if (r >= 0) d = number_text(h);
        break;
    }
    case 'C': r = _CP_close((int)long_parm(c)); break;
    case 'd': r = _CP_clearfile((int)long_parm(c)); break;
    case 'F': r = _CP_filelock((int)long_parm(c)); break;
    case 'f': r = _CP_fileunlock((int)long_parm(c)); break;
    case 'S': {
        int f = (int)long_parm(c), l = -1;
        r = _CP_select(f, &l, 0);
        if (r >= 0) d = number_text(l);
        break;
    }
    case 'N': {
        int l = (int)long_parm(c), vpos = 0;
        d = _CP_str_null;
        r = _CP_readnext(&d, &l, &vpos, 0);
        break;
    }
    case 'n': r = raw_readnext_many(c, &d); break;
    case 'c': r = _CP_clearselect((int)long_parm(c)); break;
    case 'I': {
        a = string_parm(c);
        b = string_parm(c);
        int h = -1;
        r = _CP_root(a, b, &h);
        if (r >= 0) d = number_text(h);
        break;
    }
    case 'K': {
        CPSTR op = string_parm(c);
        int root = (int)long_parm(c);
        a = string_parm(c);
        b = string_parm(c);
        long pos = long_parm(c);
        // A missing, zero or negative position becomes 1.
        int position = pos < 2 ? 1 : (int)pos;
        r = _CP_key(op, root, &a, &b, &position);
        _CP_str_free(op);
        // The answer is built after the call, from strings and a position passed by address, and
        // is given on failure too. Its order differs from the command's: the position stands
        // between the two strings.
        CPSTR p = number_text(position), kp = joined(a, p);
        d = joined(kp, b);
        _CP_str_free(p);
        _CP_str_free(kp);
        break;
    }
    case 'L': {
        a = string_parm(c);
        int h = -1;
        r = _CP_load(&h, a);
        if (r >= 0) d = number_text(h);
        break;
    }
    case 'M': r = raw_call(c, &d); break;
    case 'E': {
        CPSTR cmd = rest_parm(c);
        a = _CP_str_null;
        b = _CP_str_null;
        r = _CP_execute(3, cmd, &a, &b);
        _CP_str_free(cmd);
        // Each of the two results is preceded by its length because it may contain marks itself.
        // Results ok and an empty string are answered as 2^ok^0^.
        CPSTR la = number_text(CPLEN(a)), lb = number_text(CPLEN(b));
        CPSTR x = joined(la, a), y = joined(lb, b);
        d = joined(x, y);
        CPSTR t[] = {la, lb, x, y};
        free_all(t, 4);
        break;
    }
    case 'Z': {
        long n = long_parm(c);
        d = _CP_str_null;
        r = _CP_system(&d, (int)n, -1);
        break;
    }
    case '1':
    case '2': {
        a = string_parm(c);  // the conversion code
        b = string_parm(c);  // the value
        d = _CP_str_null;
        r = letter == '1' ? _CP_oconv(&d, b, a) : _CP_iconv(&d, b, a);
        break;
    }
    // Returns before data is set: ODBCRawFunc takes -2 without data as a command it could not
    // carry out.
    default: return -2;
    }
    CPSTR t[] = {a, b};
    free_all(t, 2);
    *data = d;
    return r;
}

int count_attributes(CPSTR s) {
    // Starts at 1 because n marks separate n + 1 attributes; an empty string counts as one.
    int n = 1;
    for (int i = 0; i < CPLEN(s); i++) n += (unsigned char)CPTEXT(s)[i] == AM;
    return n;
}

}  // namespace

// The answer: the status, at least four digits (all of a longer one), an attribute mark, the data.
CPSTR ODBCRawResult(int code, CPSTR data) {
    // A failure must not look like status 0, so it becomes 1 when _CP_errno is not negative. An
    // _CP_errno of -30 gives 0030.
    int status = code >= 0 ? 0 : _CP_errno < 0 ? -_CP_errno : 1;
    char head[24];
    int n = snprintf(head, sizeof head, "%04d%c", status, (char)AM);
    CPSTR h = _CP_mkstrl(head, n), out = _CP_str_null;
    _CP_cat(&out, h, data ? data : _CP_str_null);
    _CP_str_free(h);
    return out;
}

// Upcases the word in place, so *p must point to writable text, and moves *p past the letters even
// when no command matches and 0 is returned.
char ODBCGetRawCmd(char** p) {
    char* s = *p;
    char* e = s;
    while ((*e >= 'A' && *e <= 'Z') || (*e >= 'a' && *e <= 'z')) {
        if (*e >= 'a') *e = (char)(*e - ('a' - 'A'));
        e++;
    }
    *p = e;
    size_t n = (size_t)(e - s);
    for (const raw_word* w = raw_cmd_match; w->word; w++)
        if (strlen(w->word) == n && memcmp(w->word, s, n) == 0) return w->letter;
    return 0;
}

int ODBCRawFunc(odbc_stmt* stmt, const char* buf) {
    // The previous answer is dropped first, so every return of -1 leaves an empty string in the
    // statement.
    if (stmt->string) _CP_str_free(stmt->string);
    stmt->string = _CP_mkstr("");
    if (!buf || !*buf) return -1;
    // the text, and with a blob stream the NUL and the stream's bytes after it
    size_t len = strlen(buf) + (stmt->lBlobStreamLength > 0 ? 1 + (size_t)stmt->lBlobStreamLength : 0);
    // The command is parsed in a copy because ODBCGetRawCmd writes into it and buf is const.
    char* copy = (char*)MALLOC(len + 1);
    if (!copy) return -1;
    memcpy(copy, buf, len);
    copy[len] = 0;
    // The first byte of buf is passed over unread; an optional layout character and the command
    // follow it.
    cursor_t c{copy + 1, copy + len};
    switch (*c.p) {
    case '+': stmt->type = 4, c.p++; break;
    case '*': stmt->type = 3, c.p++; break;
    case '-': stmt->type = 2, c.p++; break;
    case '|': stmt->type = 5, c.p++; break;
    default: stmt->type = 5; break;
    }
    char letter = 0;
    if (c.p < c.end && is_alnum((unsigned char)*c.p)) {
        // A lone letter or digit is taken as it stands, case included, which is how r and the
        // conversions 1 and 2 can be sent directly. Anything longer is looked up as a word without
        // regard to case.
        if (c.p + 1 >= c.end || (unsigned char)c.p[1] == AM)
            letter = *c.p++;
        else
            letter = ODBCGetRawCmd(&c.p);
    }
    CPSTR data = nullptr;
    int r = letter ? raw_command(letter, &c, stmt, &data) : -2;
    free(copy);
    if (r == -2 && !data) {
        return -1;
    }
    _CP_str_free(stmt->string);
    stmt->string = ODBCRawResult(r, data);
    if (data) _CP_str_free(data);
    switch (stmt->type) {
    case 2: stmt->rows = stmt->columns = 1; break;
    // The status is the first attribute of the string and is counted too: 0000^A^B gives three
    // rows here, or three columns for type 4.
    case 3: stmt->rows = count_attributes(stmt->string), stmt->columns = 1; break;
    case 4: stmt->rows = 1, stmt->columns = count_attributes(stmt->string); break;
    // The 5 is the four-digit status and its mark. One column is for the status and the rest for
    // the data in pieces, so empty data still gives 2 columns, and data of exactly one
    // RAW_ANSWER_CELL gives 3.
    default: stmt->rows = 1, stmt->columns = (CPLEN(stmt->string) - 5) / RAW_ANSWER_CELL + 2; break;
    }
    return 0;
}

// ---- fetch entries ----

int SQLFetch(const char* cursorName) {
    // The fetch entries find their cursor by name on each call and return 45 when there is none.
    TCursor* c = LocateCursor(cursorName);
    if (!c) return 45;
    return Fetch_Next(&c->Fetcher, CursorRowCells(c), c->CTypes);
}

int ISQLFetchInit(const char* cursorName) {
    TCursor* c = LocateCursor(cursorName);
    if (!c) return 45;
    Fetch_Init(&c->Fetcher, c->Results);
    return 0;
}

int ISQLFetchClose(const char* cursorName) {
    TCursor* c = LocateCursor(cursorName);
    if (!c) return 45;
    Fetch_Close(&c->Fetcher);
    return 0;
}

int SQLExtendedFetch(const char* cursorName, int type, long irow, unsigned long*, unsigned short* status) {
    TCursor* c = LocateCursor(cursorName);
    if (!c) return 45;
    TFetcher* f = &c->Fetcher;
    int r;
    switch (type) {
    case 0: Fetch_Init(f, c->Results); return 0;
    case 1: r = Fetch_Next(f, CursorRowCells(c), c->CTypes); break;
    case 2: r = Fetch_First(f); break;
    case 3:
        // The last row is reached by going to the end and stepping back once; only the result of
        // the step back is reported.
        Fetch_Last(f);
        r = Fetch_Prior(f);
        break;
    case 4: r = Fetch_Prior(f); break;
    // A negative row number is taken as 0, since the cast to unsigned would otherwise turn it into
    // a huge one.
    case 5: r = Fetch_Absolute(f, irow < 0 ? 0 : (unsigned long)irow); break;
    case 6: r = Fetch_Relative(f, irow); break;
    case 7: r = 0; break;
    case 8:
        Fetch_Init(f, c->Results);
        r = Fetch_Next(f, CursorRowCells(c), c->CTypes);
        break;
    case 9: Fetch_Close(f); return 0;
    default: return 4;
    }
    // Any nonzero result sets 0 and a zero result sets 3, which in ODBC mean a row and no row.
    // Types 0 and 9 and unknown types return earlier and leave status untouched.
    if (status) *status = r ? 0 : 3;
    return r;
}

// Writes a four-byte length and then the bytes, without a closing NUL, and returns the total: abc
// gives length 3 and returns 7. The buffer must have room for both. NULL and an empty text both
// return 4, and only the length, -1 or 0, tells them apart.
int SQLGetData(TCursor* cursor, char* buffer, int col, int) {
    if (!cursor) return 45;
    TSingleValue* row = Fetch_Get(&cursor->Fetcher);
    int32_t len = -1;
    if (!row || col < 0 || col >= cursor->NCols || !cursor->CTypes || !cursor->SQLTypes) {
        memcpy(buffer, &len, 4);
        return 4;
    }
    TType ct = cursor->CTypes[col];
    TSingleValue v = row[col];
    const TValueType* t = &cursor->SQLTypes[col];
    // The order matters: IsSqlNull is indexed by the cell type, so the range test must come before
    // the lookup. Binary cells are not put through it.
    int null = ct == IT_NULL || ct == IT_UNKNOWN || ((int)ct < IT_TYPES && ct != IT_BINARY && IsSqlNull[ct](v));
    if (null) {
        memcpy(buffer, &len, 4);
        return 4;
    }
    // Holds the text a formatter allocated, freed once it has been copied out. It stays null when
    // text points into the cell itself, which must not be freed here.
    char* owned = nullptr;
    const char* text = nullptr;
    size_t n = 0;
    switch (t->TypeId) {
    case ID_DECIMAL:
        owned = FormatDecimal(CellNumber(ct, v), t->type_desc.num_type.scale);
        if (owned && SQL_ConvertNum)
            for (char* p = owned; *p; p++)
                if (*p == '.') *p = SQL_DecimalChar;
        text = owned;
        n = owned ? strlen(owned) : 0;
        break;
    case ID_DATE: text = owned = date2string((int)CellNumber(ct, v)); n = owned ? strlen(owned) : 0; break;
    case ID_TIME: text = owned = time2string((int)CellNumber(ct, v)); n = owned ? strlen(owned) : 0; break;
    case ID_TIMESTAMP:
        text = CellText(ct, v) ? (owned = timestamp2string(CellText(ct, v))) : nullptr;
        n = owned ? strlen(owned) : 0;
        break;
    case ID_LONGVARBINARY: {
        // the blob's bytes after its count text and NUL
        const char* s = CellText(ct, v);
        if (s) {
            // The cell reads as a decimal count, a NUL, then that many bytes: for 5, NUL, hello
            // the count is 5 and text points at the h. The bytes may contain NULs, so strlen
            // cannot measure them.
            long count = atol(s);
            text = s + strlen(s) + 1;
            n = count < 0 ? 0 : (size_t)count;
        }
        if ((long)n > t->type_desc.char_type.length) n = (size_t)t->type_desc.char_type.length;
        break;
    }
    default:
        text = CellText(ct, v);
        n = text ? strlen(text) : 0;
        // A declared length of 0 or less means no limit here, unlike for a blob, where 0 cuts the
        // value to nothing.
        if (t->type_desc.char_type.length > 0 && (long)n > t->type_desc.char_type.length)
            n = (size_t)t->type_desc.char_type.length;
        break;
    }
    len = (int32_t)n;
    // Copied bytewise because the buffer need not be aligned for an int32_t.
    memcpy(buffer, &len, 4);
    if (n) memcpy(buffer + 4, text, n);
    free(owned);
    return (int)n + 4;
}

// ---- the entry vector ----

void* SQLfunc[17] = {
    (void*)(intptr_t)16,        (void*)ExecuteDirect,  (void*)SQLFetch,         (void*)ISQLGetData,
    (void*)ISQLDescribeCol,     (void*)ISQLNumResultCols, (void*)ISQLNumResultRows, (void*)ISQLGetNameCol,
    (void*)ISQLGetTypeCol,      (void*)ISQLGetWidthCol, (void*)ISQLGetScaleCol,  (void*)ISQLGetErrorMsg,
    (void*)PrepareStatement,    (void*)ExecuteStatement, (void*)ISQLFetchInit,   (void*)ISQLFetchClose,
    (void*)SQLExtendedFetch,
};
