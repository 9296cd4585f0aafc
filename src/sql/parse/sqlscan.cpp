// Reserved words, ODBC scalar function names and the scanner's helpers.
#include <cstdlib>
#include <cstring>

#include "sql/parse/sqlscan.h"
#include "sql/support/sqldate.h"
#include "sql/support/sqlsup.h"
#include "sql_gram.hpp"

// Tells the scanner what a word is and collects heading text. A word's length picks one of the
// tables below through resndx, and is_reswrd then compares within that table, while function names
// go through a separate list whose position ends up in the tree leaf. The date and time checks
// read digits at fixed offsets, so the text must already have the right shape. ConvertSpecialChars
// undoes the codes that StatementPreprocessor put into the text. ins_token appends to Title across
// calls and keeps its length and block size in static variables between them.
static const tbl_t reswrd_2[] = {{"AS", AS}, {"BY", BY}, {"IN", IN_}, {"IS", IS}, {"OF", OF}, {"ON", ON}, {"OR", OR}, {"TO", TO}};
static const tbl_t reswrd_3[] = {{"ADD", ADD}, {"ALL", ALL}, {"AND", AND}, {"ANY", ANY}, {"ASC", ASC}, {"AVG", AVG}, {"BIT", BIT}, {"DEC", DEC}, {"FOR", FOR}, {"INT", INT_}, {"KEY", KEY}, {"MAX", MAX}, {"MIN", MIN}, {"NOT", NOT}, {"SET", SET}, {"SUM", SUM}};
static const tbl_t reswrd_4[] = {{"CALL", CALL}, {"CHAR", CHAR_}, {"DATE", DATE}, {"DESC", DESC}, {"DROP", DROP}, {"FILE", FILE_}, {"FROM", FROM}, {"FULL", FULL}, {"INTO", INTO}, {"JOIN", JOIN}, {"LEFT", LEFT}, {"LIKE", LIKE}, {"LONG", LONG_}, {"NULL", NULL_}, {"ONLY", ONLY}, {"READ", READ}, {"REAL", REAL}, {"SIZE", SIZE_}, {"SOME", SOME}, {"TIME", TIME}, {"USER", USER}, {"VIEW", VIEW}, {"WORK", WORK}};
static const tbl_t reswrd_5[] = {{"ALTER", ALTER}, {"CHECK", CHECK}, {"COUNT", COUNT}, {"FLOAT", FLOAT_}, {"GRANT", GRANT}, {"GROUP", GROUP}, {"INDEX", INDEX}, {"LEVEL", LEVEL}, {"MONEY", MONEY}, {"ORDER", ORDER}, {"OUTER", OUTER}, {"RIGHT", RIGHT}, {"TABLE", TABLE}, {"UNION", UNION_}, {"USING", USING}, {"WHERE", WHERE}, {"WRITE", WRITE}};
static const tbl_t reswrd_6[] = {{"BIGINT", BIGINT}, {"BINARY", BINARY}, {"COLUMN", COLUMN}, {"COMMIT", COMMIT}, {"CREATE", CREATE}, {"DELETE", DELETE}, {"DOUBLE", DOUBLE}, {"ESCAPE", ESCAPE}, {"EXISTS", EXISTS}, {"HAVING", HAVING}, {"INSERT", INSERT}, {"NESTED", NESTED}, {"PUBLIC", PUBLIC}, {"REVOKE", REVOKE}, {"SELECT", SELECT}, {"UNIQUE", UNIQUE}, {"UPDATE", UPDATE}, {"VALUES", VALUES}};
static const tbl_t reswrd_7[] = {{"BETWEEN", BETWEEN}, {"CASCADE", CASCADE}, {"CURRENT", CURRENT}, {"DECIMAL", DECIMAL}, {"DEFAULT", DEFAULT}, {"FOREIGN", FOREIGN}, {"INTEGER", INTEGER}, {"NUMERIC", NUMERIC}, {"PRIMARY", PRIMARY}, {"VARCHAR", VARCHAR}, {"VARYING", VARYING}};
static const tbl_t reswrd_8[] = {{"DISTINCT", DISTINCT}, {"RESTRICT", RESTRICT}, {"ROLLBACK", ROLLBACK}, {"SMALLINT", SMALLINT}, {"SQL_CHAR", SQL_CHAR}, {"SQL_DATE", SQL_DATE}, {"SQL_REAL", SQL_REAL}};
static const tbl_t reswrd_9[] = {{"CHARACTER", CHARACTER}, {"COMMITTED", COMMITTED}, {"ISOLATION", ISOLATION}, {"PRECISION", PRECISION}, {"SQL_FLOAT", SQL_FLOAT}, {"TIMESTAMP", TIMESTAMP}, {"VARBINARY", VARBINARY}};
static const tbl_t reswrd_10[] = {{"CONSTRAINT", CONSTRAINT}, {"PRIVILEGES", PRIVILEGES}, {"REPEATABLE", REPEATABLE}, {"REFERENCES", REFERENCES}, {"SQL_DOUBLE", SQL_DOUBLE}};
static const tbl_t reswrd_11[] = {{"DIAGNOSTICS", DIAGNOSTICS}, {"LONGVARCHAR", LONGVARCHAR}, {"SQL_DECIMAL", SQL_DECIMAL}, {"SQL_INTEGER", SQL_INTEGER}, {"SQL_VARCHAR", SQL_VARCHAR}, {"TRANSACTION", TRANSACTION}, {"UNCOMMITTED", UNCOMMITTED}};
static const tbl_t reswrd_12[] = {{"FUNCTIONNAME", FUNCTIONNAME}, {"SERIALIZABLE", SERIALIZABLE}, {"SQL_SMALLINT", SQL_SMALLINT}};
static const tbl_t reswrd_13[] = {{"LONGVARBINARY", LONGVARBINARY}, {"SQL_TIMESTAMP", SQL_TIMESTAMP}};

// The subscript is the word length, so lengths 0 and 1 have empty slots. The sizes are written by
// hand: a word added to a table is found only if its count here grows too.
const ndx_t resndx[14] = {{nullptr, 0}, {nullptr, 0}, {reswrd_2, 8}, {reswrd_3, 16}, {reswrd_4, 23}, {reswrd_5, 17}, {reswrd_6, 18}, {reswrd_7, 11}, {reswrd_8, 7}, {reswrd_9, 7}, {reswrd_10, 5}, {reswrd_11, 7}, {reswrd_12, 3}, {reswrd_13, 2}};

// The order matters: is_odbcscalar_func stores the position as the function's number, so inserting
// a name in the middle renumbers those after it.
const char* const odbc_scalar_funcs[46] = {"ABS", "ACOS", "ASCII", "ASIN", "ATAN", "CEILING", "CONCAT", "CONVERT", "COS", "CURDATE", "CURTIME", "DAYNAME", "DAYOFMONTH", "DAYOFWEEK", "DAYOFYEAR", "DEGREES", "EXP", "FLOOR", "HOUR", "LCASE", "LEFT", "LENGTH", "LOG", "MINUTE", "MOD", "MONTH", "MONTHNAME", "NOW", "PI", "POWER", "QUARTER", "RADIANS", "RAND", "RIGHT", "RTRIM", "SECOND", "SIGN", "SIN", "SOUNDEX", "SPACE", "SQRT", "SUBSTRING", "TAN", "UCASE", "WEEK", "YEAR"};

// Returns the token, or 0 for a word that is not reserved. The comparison is exact and the tables
// are in capitals, so "select" is not found but "SELECT" is, among the 18 words of length 6.
int is_reswrd(const char* text) {
    size_t n = strlen(text);
    // resndx ends at length 13; a longer word would index past it.
    if (n >= 14) return 0;
    const ndx_t* x = &resndx[n];
    // every word of the scanner is looked up: the first letter decides most comparisons
    for (int i = 0; i < x->siz; i++)
        if (x->tbl[i].nam[0] == text[0] && strcmp(x->tbl[i].nam, text) == 0) return x->tbl[i].tok;
    return 0;
}

// Null means either that the name is not in the list or that no leaf could be made.
node_t* is_odbcscalar_func(const char* name) {
    for (int i = 0; i < 46; i++) {
        if (strcmp(odbc_scalar_funcs[i], name) == 0) {
            node_t* n = leaf(LF_FUNCNAME, name);
            // For example, CONCAT gives 6, as ABS is 0.
            if (n) n->number = (int16_t)i;
            return n;
        }
    }
    return nullptr;
}

// Works in place: no code expands to more bytes than it occupies, so the write pointer never
// overtakes the read pointer.
void ConvertSpecialChars(char* text) {
    unsigned char* s = (unsigned char*)text;
    unsigned char* d = s;
    while (*s) {
        switch (*s) {
        case 1: *d++ = '\''; s++; break;
        case 2: *d++ = '"'; s++; break;
        case 3:
            // The preprocessor wrote 0xE9 as 3 and 0x69, and adding 128 restores it. A 3 at the
            // very end has no partner and is dropped; stepping two bytes there would jump over the
            // NUL.
            if (s[1]) {
                *d++ = (unsigned char)(s[1] + 128);
                s += 2;
            } else {
                s++;
            }
            break;
        // These five bytes have codes of their own because the pair form would put a NUL, a quote,
        // a double quote, a line feed or a blank into the text as its second byte (0xA7 - 0x80 is
        // 0x27, the quote).
        case 4: *d++ = 0x80; s++; break;
        case 5: *d++ = 0xA7; s++; break;
        case 6: *d++ = 0xA2; s++; break;
        case 7: *d++ = 0x8A; s++; break;
        case 8: *d++ = 0xA0; s++; break;
        default: *d++ = *s++; break;
        }
    }
    *d = 0;
}

// Expects two ASCII digits and does not test for them: "42" gives 4 * 10 + 2.
static int two(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

// yyyy-mm-dd: the month 01..12 and a day the month has (29 February only in a leap year).
int CheckDate(const char* text) {
    // In 2024-02-29 the year is 20 * 100 + 24, the month starts at offset 5 and the day at 8; the
    // separators are skipped unread.
    int year = two(text) * 100 + two(text + 2);
    return ValidCalendarDate(year, two(text + 5), two(text + 8));
}

// The hour is the first two digits: 23 passes, 24 does not.
int CheckTime(const char* text) { return two(text) <= 23; }

// The time starts at offset 11, after ten characters of date and one separator.
int CheckTimeStamp(const char* text) { return CheckDate(text) && CheckTime(text + 11); }

// Changes only ASCII letters, so 8-bit bytes and the preprocessor's codes pass through untouched.
void upcase(char* text) {
    for (; *text; text++)
        if (*text >= 'a' && *text <= 'z') *text = (char)(*text - 'a' + 'A');
}

// The heading's length and block size, kept so that collecting a long heading stays linear. They
// describe the block only while Title is the block they were kept for: the grammar takes the
// heading over (and may shorten it) by setting Title to null, and ParseMain frees it.
static char* title_block = nullptr;
static size_t title_len = 0, title_cap = 0;
int TitleGrowths = 0;

void ins_token(const char* text) {
    // Title was replaced or taken over since the last call, so the kept figures are measured
    // again. The real block size is unknown then; length + 1 is the least it can be, which makes
    // the next non-empty token grow it.
    if (!Title || Title != title_block) {
        title_block = Title;
        title_len = Title ? strlen(Title) : 0;
        title_cap = Title ? title_len + 1 : 0;
    }
    size_t n = strlen(text);
    int blank = tok1 == DISTINCT;
    // The last 1 is for the NUL, which title_len does not count but title_cap does.
    size_t need = title_len + n + (size_t)blank + 1;
    // The first block has at least 64 bytes. With 60 characters held, a token of 10 needs 71 and
    // the block goes to 128.
    if (need > title_cap) {
        size_t cap = title_cap < 64 ? 64 : title_cap;
        while (cap < need) cap *= 2;
        char* t = (char*)REALLOC(Title, cap);
        // On failure the token is left out, and Title with its figures stays as it was.
        if (!t) return;
        TitleGrowths++;
        Title = title_block = t;
        title_cap = cap;
    }
    memcpy(Title + title_len, text, n);
    title_len += n;
    if (blank) Title[title_len++] = ' ';
    Title[title_len] = 0;
}
