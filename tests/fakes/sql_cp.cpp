// A stand-in for the host-program calls of the SQL engine: run-time strings in plain memory, the
// date conversions computed locally, messages and transaction calls recorded.
#include "fakes/sql_cp_fake.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sql/support/sql_cp.h"

namespace sql_fake {
// Plays the SQL engine's host in process memory: files are maps of items, and a handle is a number
// that leads to a "name,level" or "sub:name" key. Most calls copy their string arguments into
// std::string, work there and hand the result back through put, which frees the string it
// replaces. A test fills the globals before a run and reads the recorded calls, messages and
// counts afterwards. Failures answer -1, and the file and subroutine calls also leave a reason in
// _CP_errno.
std::vector<std::string> messages;
std::vector<std::string> trans_calls;
int release_all_calls = 0;
int casing = 0;
std::vector<std::string> failing_codes;
long live_strings = 0;
std::map<std::string, std::map<std::string, std::string>> files;
std::map<std::string, std::function<bool(std::string&)>> subroutines;
int opens = 0, loads = 0, reads = 0;
int open_handles = 0;
std::function<std::string(const std::string&)> u85;
std::function<std::string()> u65;
int u65_calls;
int today = 21000, now_seconds = 3600;
// Handles: files and subroutines share one table, as in the run time, which hands out the lowest
// free number (a closed handle's number comes back with the next open).
static std::map<int, std::string> handles;
// Only finds a number and does not reserve it: the caller must enter its key in handles before
// asking again. With 1 and 3 taken the answer is 2.
static int free_handle() {
    int h = 1;
    while (handles.count(h)) h++;
    return h;
}
// Texts gathered by _CP_build_msg until _CP_out_msg moves them into messages as one entry.
static std::string pending;
std::set<std::string> locked;
std::vector<int> read_kinds;
int trans_level = 0;
std::string printed;
int commit_result = 1;
std::string handle_name(int handle) {
    auto h = handles.find(handle);
    return h == handles.end() ? std::string() : h->second;
}
// Leaves live_strings and _CP_errno as they are: blocks handed out earlier still exist, so a leak
// check must compare the count before and after.
void reset() {
    locked.clear();
    read_kinds.clear();
    trans_level = 0;
    files.clear();
    subroutines.clear();
    opens = loads = reads = 0;
    open_handles = 0;
    u85 = nullptr;
    u65 = nullptr;
    u65_calls = 0;
    today = 21000;
    now_seconds = 3600;
    handles.clear();
    messages.clear();
    trans_calls.clear();
    release_all_calls = 0;
    casing = 0;
    failing_codes.clear();
    pending.clear();
    printed.clear();
    commit_result = 1;
}
}  // namespace sql_fake

using namespace sql_fake;

// The one shared empty string. Its STATIC flag keeps it from being freed or resized in place, so
// it may be handed out any number of times.
static sdata_const_t<0> null_block = {0, 0, 0, 0, sd::STATIC, {0}};

extern "C" {
CPSTR _CP_str_null = (CPSTR)&null_block;
int _CP_errno = 0;

// l is the length and b the capacity that _CP_str_realloc later compares against. calloc zeroes
// the text and the byte after it. A length of 0 or less gives the shared empty string, which is
// not counted as live.
CPSTR _CP_str_alloc(int n) {
    if (n <= 0) return _CP_str_null;
    CPSTR r = (CPSTR)calloc(1, 16 + (size_t)n + 1);
    r->l = n;
    r->b = n;
    r->f = sd::VAR;
    live_strings++;
    return r;
}

CPSTR _CP_mkstrl(const char* s, int n) {
    if (n <= 0) return _CP_str_null;
    CPSTR r = (CPSTR)calloc(1, 16 + (size_t)n + 1);
    r->l = n;
    r->b = n;
    r->f = sd::VAR;
    // Copying stops at the first NUL, but the length stays n: "ab", NUL, "cd" with n 5 gives
    // length 5, "ab" and three zero bytes. A null s gives n zero bytes.
    size_t sl = s ? strnlen(s, (size_t)n) : 0;
    memcpy(CPTEXT(r), s, sl);
    live_strings++;
    return r;
}

CPSTR _CP_str_realloc(CPSTR s, int n) {
    // A block of its own with enough capacity is reused, and b stays, so shrinking and growing
    // back allocates nothing. With n of 0 or less the block is kept at length 0.
    if (s && s != _CP_str_null && !(s->f & sd::STATIC) && s->b >= n) {
        s->l = n < 0 ? 0 : n;
        return s;
    }
    // Growing does not carry the old text over: the block is released and a zeroed one returned,
    // so the caller must drop its old pointer.
    _CP_str_free(s);
    if (n <= 0) return _CP_str_null;
    CPSTR r = (CPSTR)calloc(1, 16 + (size_t)n + 1);
    r->l = r->b = n;
    r->f = sd::VAR;
    live_strings++;
    return r;
}

CPSTR _CP_mkstr(const char* s) { return _CP_mkstrl(s, s ? (int)strlen(s) : 0); }

// Null, the shared empty string and STATIC strings pass through untouched, so live_strings falls
// only for blocks that were counted when made.
void _CP_str_free(CPSTR s) {
    if (!s || s == _CP_str_null || (s->f & sd::STATIC)) return;
    live_strings--;
    free(s);
}

// Copies by length, so NUL bytes inside the text survive, unlike in _CP_mkstrl.
static CPSTR make_str(const std::string& s) {
    if (s.empty()) return _CP_str_null;
    CPSTR r = (CPSTR)calloc(1, 16 + s.size() + 1);
    r->l = (int32_t)s.size();
    r->b = r->l;
    r->f = sd::VAR;
    memcpy(CPTEXT(r), s.data(), s.size());
    live_strings++;
    return r;
}
static std::string str(CPSTR s) { return s ? std::string(CPTEXT(s), (size_t)s->l) : std::string(); }
// Frees the old string first, so *out must hold null or a valid string. The new text is a separate
// std::string, which lets a call name the same variable as input and output.
static void put(CPSTR* out, const std::string& s) {
    _CP_str_free(*out);
    *out = make_str(s);
}

// Maps each character by its first position in from; one whose position lies beyond the end of to
// stays as it is. From "abc" to "xy" turns "cab" into "cxy".
int _CP_convert(CPSTR* s, CPSTR from, CPSTR to) {
    std::string t = str(*s), f = str(from), o = str(to);
    for (char& c : t) {
        size_t p = f.find(c);
        if (p != std::string::npos && p < o.size()) c = o[p];
    }
    put(s, t);
    return 0;
}

// Field n (1-based) of a text split at a mark; empty when absent.
static std::string field(const std::string& a, char mark, int n) {
    size_t start = 0;
    // Each pass steps over one mark, so n of 1 or less gives the first field. In a text a, b, c
    // split by single marks, n 3 makes two passes and starts at offset 4.
    for (int i = 1; i < n; i++) {
        size_t p = a.find(mark, start);
        if (p == std::string::npos) return "";
        start = p + 1;
    }
    size_t e = a.find(mark, start);
    return a.substr(start, e == std::string::npos ? std::string::npos : e - start);
}

int _CP_extract(CPSTR* out, CPSTR array, int attribute, int value, int subvalue) {
    // Narrows step by step: attribute, then value, then subvalue. An attribute of 0 or less keeps
    // the whole array, and a subvalue counts only together with a positive value.
    std::string r = attribute > 0 ? field(str(array), '\xFE', attribute) : str(array);
    if (value > 0) r = field(r, '\xFD', value);
    if (value > 0 && subvalue > 0) r = field(r, '\xFC', subvalue);
    put(out, r);
    return 0;
}

// 1970-based day count to the civil date.
static void civil(long z, int* y, int* m, int* d) {
    // Moves day 0 to 1 March of year 0. Years then start in March, and the leap day falls at the
    // end of a year, where it shifts no month.
    z += 719468;
    // An era is 400 years or 146097 days. The adjustment for negative z makes the division round
    // down, so that doe stays within 0 to 146096.
    long era = (z >= 0 ? z : z - 146096) / 146097;
    long doe = z - era * 146097;
    // Takes the leap days out of the day count before dividing, which gives the year within the
    // era, 0 to 399.
    long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long yy = yoe + era * 400;
    long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, and five of them in a row have 153 days. Day 306 gives mp 10,
    // which becomes 1 January and belongs to the next civil year.
    long mp = (5 * doy + 2) / 153;
    *d = (int)(doy - (153 * mp + 2) / 5 + 1);
    *m = (int)(mp < 10 ? mp + 3 : mp - 9);
    *y = (int)(yy + (*m <= 2));
}
static int leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int _CP_oconv(CPSTR* out, CPSTR value, CPSTR code) {
    std::string v = str(value), c = str(code);
    // Checked before every conversion, so a test can make any code fail, the user exits included.
    // A failure leaves *out as it was and sets no _CP_errno.
    for (auto& f : failing_codes)
        if (f == c) return -1;
    char buf[64];
    if (c == "u65") {
        // Counted before the exit is looked up, so calls to an unset exit count too.
        u65_calls++;
        if (!u65) return -1;
        put(out, u65());
        return 0;
    }
    if (c == "U85") {
        if (!u85) return -1;
        put(out, u85(v));
        return 0;
    }
    if (c == "MD2" || c == "md2") {
        // The value is an integer with two implied decimals: "1234" becomes "12.34". An empty
        // value stays empty instead of becoming "0.00".
        double x = atof(v.c_str()) / 100;
        snprintf(buf, sizeof buf, "%.2f", x);
        put(out, v.empty() ? "" : buf);
        return 0;
    }
    if (c == "MCU") {
        for (char& ch : v) ch = (char)toupper((unsigned char)ch);
        put(out, v);
        return 0;
    }
    if (c == "mr(SQL%3)") {
        snprintf(buf, sizeof buf, "SQL%03d", atoi(v.c_str()));
        put(out, buf);
        return 0;
    }
    // What is left is treated as a date code. Text that is no number counts as day 0; an unknown
    // code fails at the end of the chain.
    long day = atol(v.c_str());
    // Beyond the calendar the run time converts nothing.
    if (day < -10000000 || day > 10000000) return -1;
    int y, m, d;
    // Day 1 is 1 January 1968. The 366 days of 1968 and 365 of 1969 make 1 January 1970 day 732,
    // which is the shift to the count civil expects.
    civil(day - 732, &y, &m, &d);
    static const char* months[] = {"", "JANUARY", "FEBRUARY", "MARCH", "APRIL", "MAY", "JUNE", "JULY",
                                   "AUGUST", "SEPTEMBER", "OCTOBER", "NOVEMBER", "DECEMBER"};
    // Indexed by wd, so Monday comes first. Day 1 gives (1 + 7 + 6) % 7 = 0, a Monday; "dw"
    // answers wd + 1, from 1 to 7.
    static const char* wdays[] = {"MONDAY", "TUESDAY", "WEDNESDAY", "THURSDAY", "FRIDAY", "SATURDAY", "SUNDAY"};
    // day 0 (31 Dec 1967) was a Sunday
    int wd = (int)(((day % 7) + 7 + 6) % 7);  // 0 Monday .. 6 Sunday
    if (c == "dy") snprintf(buf, sizeof buf, "%d", y);
    else if (c == "dm") snprintf(buf, sizeof buf, "%d", m);
    else if (c == "dd") snprintf(buf, sizeof buf, "%d", d);
    else if (c == "d0-") snprintf(buf, sizeof buf, "%02d-%02d", m, d);
    else if (c == "dw") snprintf(buf, sizeof buf, "%d", wd + 1);
    else if (c == "dwa") snprintf(buf, sizeof buf, "%s", wdays[wd]);
    else if (c == "dma") snprintf(buf, sizeof buf, "%s", months[m]);
    else if (c == "dj") {
        // Days before each month in a common year, indexed from month 1. 1 March of a leap year
        // gives 59 + 1 + 1 = 61.
        static const int cum[] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
        snprintf(buf, sizeof buf, "%d", cum[m] + d + (m > 2 && leap(y)));
    } else return -1;
    put(out, buf);
    return 0;
}

int _CP_build_msg(CPSTR s) {
    if (!pending.empty()) pending += '|';
    pending += str(s);
    return 0;
}

int _CP_out_msg(void) {
    // Pushes an entry even when nothing was built, so each call adds exactly one message.
    messages.push_back(pending);
    pending.clear();
    return 0;
}

static unsigned char upper_table[256];
static unsigned char identity_table[256];
static int tables_made = 0;
static void make_tables() {
    // Filled once and then kept. Only ASCII a to z change in the upper table; all other bytes map
    // to themselves.
    if (tables_made) return;
    for (int i = 0; i < 256; i++) {
        identity_table[i] = (unsigned char)i;
        upper_table[i] = (unsigned char)(i >= 'a' && i <= 'z' ? i - 32 : i);
    }
    tables_made = 1;
}

unsigned char* _CP_GetUpperTable(void) {
    make_tables();
    return upper_table;
}

unsigned char* _CP_GetCasing(void) {
    make_tables();
    // casing is read at each call, so a test may switch it between two calls.
    return casing ? identity_table : upper_table;
}

int _CP_release_all(void) {
    release_all_calls++;
    return 0;
}

// One program level and no transaction of an outer level.
int _CP_level(void) { return 1; }
int _CP_trans_level(void) { return trans_level; }
// No transaction of the stand-in holds updates.
int _CP_trans_update(void) { return 0; }

// The common SOUNDEX: the first letter and three digits of the following consonant groups.
int _CP_soundex(CPSTR* out, CPSTR s, int) {
    static const char digits[] = "01230120022455012623010202";
    std::string in = str(s), code;
    char last = 0;
    for (char c : in) {
        // Other characters are skipped without touching last, so equal codes on both sides of a
        // hyphen still merge.
        if (!isalpha((unsigned char)c)) continue;
        char d = digits[toupper((unsigned char)c) - 'A'];
        // The first letter is kept as a letter, but its code still goes into last: in "Pfister"
        // the f has the code of P and adds nothing, which gives P236.
        if (code.empty()) code += (char)toupper((unsigned char)c);
        else if (d != '0' && d != last && code.size() < 4) code += d;
        // A letter of code 0 resets last as well, so the same code counts again after a vowel:
        // "Pap" gives P100.
        last = d;
    }
    if (!code.empty()) code.resize(4, '0');
    *out = make_str(code);
    return 0;
}

// Only records: trans_level stays what the test set, and no stored item changes.
int _CP_trans(int operation, int value, CPSTR) {
    char buf[32];
    snprintf(buf, sizeof buf, "%d,%d", operation, value);
    trans_calls.push_back(buf);
    return operation == 2 ? commit_result : 1;
}

// Terminal output: a line end is a newline.
int _CP_print(CPSTR s) {
    printed += str(s) + "\n";
    return 0;
}
int _CP_print_n(CPSTR s) {
    printed += str(s);
    return 0;
}
int _CP_printer(int) { return 0; }

// Inserts text as attribute attr of the array (values and subvalues are not needed by the engine's
// callers of the stand-in).
int _CP_insert(CPSTR* out, CPSTR array, int attr, int, int, CPSTR text) {
    std::string a = str(array);
    std::vector<std::string> f;
    size_t start = 0;
    // An empty array has no attributes here. Counting it as one empty attribute would leave a
    // stray mark after the inserted text.
    if (!a.empty())
        for (;;) {
            size_t p = a.find('\xFE', start);
            f.push_back(a.substr(start, p == std::string::npos ? std::string::npos : p - start));
            if (p == std::string::npos) break;
            start = p + 1;
        }
    if (attr < 1) attr = 1;
    while ((int)f.size() < attr - 1) f.push_back("");
    // The attributes before the position exist by now: inserting x as attribute 4 of "a" gives a,
    // two empty attributes and x.
    f.insert(f.begin() + (attr - 1), str(text));
    std::string r;
    for (size_t i = 0; i < f.size(); i++) r += (i ? "\xFE" : "") + f[i];
    put(out, r);
    return 0;
}

CPSTR _CP_str_copy(CPSTR s) { return make_str(str(s)); }

int _CP_cat(CPSTR* out, CPSTR a, CPSTR b) {
    std::string r = str(a) + str(b);
    put(out, r);
    return 0;
}

CPSTR _CP_is_(int n) { return make_str(std::to_string(n)); }

int _CP_dcount(int* count, CPSTR s, CPSTR delimiter) {
    // Marks plus one, by the first character of the delimiter only. A trailing mark counts an
    // empty last field, so two texts each followed by a mark give 3.
    std::string t = str(s), d = str(delimiter);
    if (t.empty() || d.empty()) {
        *count = 0;
        return 0;
    }
    int n = 1;
    for (char c : t) n += c == d[0];
    *count = n;
    return 0;
}

int _CP_open(int* handle, CPSTR level, CPSTR name) {
    // Any level other than "dict" means the data part. The file must have an entry in files,
    // though that entry may hold no items.
    std::string key = str(name) + (str(level) == "dict" ? ",dict" : ",data");
    opens++;
    if (!files.count(key)) {
        *handle = -1;
        _CP_errno = -1;
        return -1;
    }
    *handle = free_handle();
    handles[*handle] = key;
    open_handles++;
    return *handle;
}

int _CP_close(int handle) {
    // Files and loaded subroutines are both closed here, as they share the table; a number that is
    // not open fails with -8.
    if (!handles.erase(handle)) {
        _CP_errno = -8;
        return -1;
    }
    open_handles--;
    return 0;
}

int _CP_free_fd(int* handle) {
    // The variable becomes -1 even when the close fails, so a second call cannot close a number
    // that was handed out again.
    int r = _CP_close(*handle);
    *handle = -1;
    return r;
}

int _CP_read(int kind, CPSTR* item, int handle, CPSTR id, int* flag) {
    reads++;
    if (read_kinds.size() >= 64) read_kinds.erase(read_kinds.begin());  // the latest reads only
    read_kinds.push_back(kind);
    if (flag) *flag = 1;
    auto h = handles.find(handle);
    if (h == handles.end()) {
        _CP_errno = -8;
        return -1;
    }
    // The lock is checked before the item is looked up, so a locked id fails with -5 even when the
    // file has no such item. Kinds below 2 ignore locks.
    if (kind >= 2 && locked.count(h->second + "/" + str(id))) {
        // as the run time: the lock was not taken, another process holds it
        if (flag) *flag = 0;
        _CP_errno = -5;
        return -1;
    }
    auto& f = files[h->second];
    auto it = f.find(str(id));
    if (it == f.end()) {
        _CP_errno = -1;
        return -1;
    }
    put(item, it->second);
    return 0;
}

int _CP_clearroot(int root) { return _CP_close(root); }

int _CP_load(int* handle, CPSTR name) {
    loads++;
    if (!subroutines.count(str(name))) {
        _CP_errno = -1;
        return -1;
    }
    *handle = free_handle();
    // The prefix sets a subroutine apart from a file, and _CP_callv relies on it.
    handles[*handle] = "sub:" + str(name);
    open_handles++;
    return 0;
}

int _CP_call(int* handle, CPSTR name, int count, ...) {
    auto sub = subroutines.find(str(name));
    // The name picks the subroutine; the handle only has to be open.
    if (sub == subroutines.end() || !handles.count(*handle) || count != 1) {
        _CP_errno = -1;
        return -1;
    }
    va_list ap;
    va_start(ap, count);
    CPSTR* arg = va_arg(ap, CPSTR*);
    va_end(ap);
    // The subroutine works on a copy, so a refused call leaves the argument unchanged.
    std::string v = str(*arg);
    if (!sub->second(v)) {
        _CP_errno = -1;
        return -1;
    }
    put(arg, v);
    return 0;
}

// Calls a loaded subroutine with the arguments in an array (count 3: the constraint convention, by
// the subroutine's one-argument stand-in over the joined arguments).
int _CP_callv(int* handle, CPSTR, int count, CPSTR* const* args) {
    auto h = handles.find(*handle);
    if (h == handles.end() || h->second.compare(0, 4, "sub:") != 0) {
        _CP_errno = -1;
        return -1;
    }
    // The handle decides which subroutine runs; the name argument is not used.
    auto sub = subroutines.find(h->second.substr(4));
    std::string v;
    for (int i = 0; i < count; i++) v += (i ? "|" : "") + str(*args[i]);
    if (sub == subroutines.end() || !sub->second(v)) {
        _CP_errno = -1;
        return -1;
    }
    // Hands the joined answer back piece by piece. If it has fewer pieces than there are
    // arguments, the remaining ones become empty; surplus pieces are dropped.
    size_t start = 0;
    for (int i = 0; i < count; i++) {
        size_t p = v.find('|', start);
        put(args[i], v.substr(start, p == std::string::npos ? std::string::npos : p - start));
        start = p == std::string::npos ? v.size() : p + 1;
    }
    return 0;
}

// The input conversion "d" of a date yyyy-mm-dd into a day number.
int _CP_iconv(CPSTR* out, CPSTR value, CPSTR code) {
    std::string v = str(value);
    int y, m, d;
    if (str(code) != "d" || sscanf(v.c_str(), "%d-%d-%d", &y, &m, &d) != 3) return -1;
    long days = 0;
    // Adds the full years since 1968, so that 1968-01-01 is day 1 and the result fits the day
    // numbers _CP_oconv takes.
    for (int k = 1968; k < y; k++) days += leap(k) ? 366 : 365;
    static const int cum[] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    days += cum[m] + d + (m > 2 && leap(y));
    put(out, std::to_string(days));
    return 0;
}

// A number in the run time's format: up to four decimals, trailing zeros dropped.
CPSTR _CP_rs_(double x) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.4f", x);
    std::string s = buf;
    // The point stops the trimming: 2.5 goes from "2.5000" to "2.5", and 100 from "100.0000" to
    // "100" with its own zeros kept.
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
    }
    return make_str(s);
}

int _CP_date(int* day) {
    *day = today;
    return 0;
}

int _CP_time(int* seconds) {
    *seconds = now_seconds;
    return 0;
}
}
