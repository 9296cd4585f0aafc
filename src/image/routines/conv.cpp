// The image's conversion processor: the input and output conversions that the run time does not do
// itself (dates D, times MT, hexadecimal MX, file translations T, the user exit U85 that evaluates an
// F code for a field of an item, U50BB that names the process, U65 that sizes the file read last, CALL
// codes that a cataloged subroutine converts on a level of its own) and the conversion with an item;
// with them, a program's DATE(), TIME() and TIMEDATE(), which share the calendar.
//
// Contract with the run time's callers (operands as runtime/conv.cpp sends them): &result, &value,
// &code (and &item for the conversion with an item). The converted text goes into the result
// variable; the routine's result is the conversion's status: 0 converted, 1 the value does not
// convert (an output conversion then gives the value unchanged, an input conversion nothing), 2 the
// code is not one this processor knows (the value unchanged). Nothing here throws or jumps. An F code's
// current date and time (its D and T) are asked of this same level from inside this gate call: the
// gate serves such a call at once (vroutine_nested).
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include "image/catalog.h"
#include "image/routines.h"
#include "image/tcl/tcl.h"
#include "image/routines/common.h"
#include "image/routines/term.h"
#include "monitor/blocks.h"
#include "monitor/clock.h"
#include "runtime/conv.h"
#include "runtime/level.h"
#include "runtime/value.h"
#include "sql/codes/fcorrel.h"

namespace vr {

namespace {

enum conv_status { CONV_OK = 0, CONV_BAD_VALUE = 1, CONV_BAD_CODE = 2 };

// The run time's character conversions (conv_t::mcnum) that MCD and MCX name.
constexpr int kMcDecimalToHex = 2, kMcHexToDecimal = 9;

// Day 0 of the internal date is 31 December 1967.
constexpr long kEpochDays = -732;  // days from 1970-01-01 back to 1967-12-31
constexpr long kDaySeconds = 86400;

const char* const kMonths[12] = {"JANUARY", "FEBRUARY", "MARCH",     "APRIL",   "MAY",      "JUNE",
                                 "JULY",    "AUGUST",   "SEPTEMBER", "OCTOBER", "NOVEMBER", "DECEMBER"};
const char* const kDays[7] = {"MONDAY", "TUESDAY", "WEDNESDAY", "THURSDAY", "FRIDAY", "SATURDAY", "SUNDAY"};

struct civil {
    long y;
    int m, d;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
long days_from_civil(long y, int m, int d) {
    y -= m <= 2;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const long yoe = y - era * 400;
    const long doy = (153L * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

civil civil_from_days(long z) {
    z += 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const long doe = z - era * 146097;
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long mp = (5 * doy + 2) / 153;
    const int d = int(doy - (153 * mp + 2) / 5 + 1);
    const int m = int(mp < 10 ? mp + 3 : mp - 9);
    return civil{yoe + era * 400 + (m <= 2), m, d};
}

int days_in_month(long y, int m) {
    static const int n[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : n[m - 1];
}

std::string upper(const std::string& s) {
    std::string u = s;
    for (char& c : u) c = char(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

// A whole decimal integer (optional sign, optional fraction of zeros); false for anything else.
bool whole_number(const std::string& s, long* out) {
    size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
    if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    long v = 0;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
        if (v > 100000000000L) return false;
        v = v * 10 + (s[i] - '0');
    }
    if (i < s.size() && s[i] == '.') {
        for (++i; i < s.size() && s[i] == '0'; ++i) {
        }
    }
    if (i != s.size()) return false;
    *out = neg ? -v : v;
    return true;
}

// ---- dates

// The parts of a D code: D [Y|M|D|J|Q|W][A] or D [digits] [separator] [E].
struct date_code {
    char part = 0;       // 0 the whole date, else Y M D J Q W
    bool alpha = false;  // the name of the month or day
    int year_digits = 4;
    char sep = 0;        // 0: "dd MMM yyyy"
    bool european = false;
};

bool parse_date_code(const std::string& code, date_code* dc) {
    const std::string c = upper(code);
    size_t i = 1;
    if (i < c.size() && std::strchr("YMDJQW", c[i])) {
        dc->part = c[i++];
        if (dc->part == 'Y' && i < c.size() && std::isdigit(static_cast<unsigned char>(c[i])))
            dc->year_digits = c[i++] - '0';
        if ((dc->part == 'M' || dc->part == 'W') && i < c.size() && c[i] == 'A') dc->alpha = true, ++i;
        return i == c.size();
    }
    if (i < c.size() && std::isdigit(static_cast<unsigned char>(c[i]))) dc->year_digits = c[i++] - '0';
    if (dc->year_digits > 4) return false;
    if (i < c.size() && !std::isalnum(static_cast<unsigned char>(c[i]))) dc->sep = c[i++];
    if (i < c.size() && c[i] == 'E') dc->european = true, ++i;
    return i == c.size();
}

std::string year_text(long y, int digits) {
    char b[32];
    std::snprintf(b, sizeof b, "%04ld", y);
    std::string s = b;
    return digits < int(s.size()) ? s.substr(s.size() - size_t(digits)) : s;
}

std::string format_date(long day, const date_code& dc) {
    const civil c = civil_from_days(day + kEpochDays);
    char b[64];
    switch (dc.part) {
        case 'Y': return year_text(c.y, dc.year_digits);
        case 'M':
            if (dc.alpha) return kMonths[c.m - 1];
            std::snprintf(b, sizeof b, "%d", c.m);
            return b;
        case 'D': std::snprintf(b, sizeof b, "%d", c.d); return b;
        case 'Q': std::snprintf(b, sizeof b, "%d", (c.m - 1) / 3 + 1); return b;
        case 'J':
            std::snprintf(b, sizeof b, "%ld", days_from_civil(c.y, c.m, c.d) - days_from_civil(c.y, 1, 1) + 1);
            return b;
        case 'W': {
            // 1970-01-01 was a Thursday (3 counting Monday as 0).
            long w = ((day + kEpochDays) % 7 + 7 + 3) % 7;
            if (dc.alpha) return kDays[w];
            std::snprintf(b, sizeof b, "%ld", w + 1);
            return b;
        }
    }
    const std::string y = year_text(c.y, dc.year_digits);
    if (!dc.sep) {
        std::snprintf(b, sizeof b, "%02d %.3s %s", c.d, kMonths[c.m - 1], y.c_str());
        return b;
    }
    const int first = dc.european ? c.d : c.m, second = dc.european ? c.m : c.d;
    std::snprintf(b, sizeof b, "%02d%c%02d%c%s", first, dc.sep, second, dc.sep, y.c_str());
    return b;
}

// A two-digit year lies in 1930 .. 2029.
long full_year(long y, size_t digits) {
    if (digits > 2) return y;
    return y < 30 ? 2000 + y : 1900 + y;
}

int month_of(const std::string& word) {
    if (word.size() < 3) return 0;
    for (int m = 0; m < 12; ++m)
        if (std::strncmp(kMonths[m], word.c_str(), word.size() < 3 ? 3 : word.size()) == 0 ||
            (word.size() == 3 && std::strncmp(kMonths[m], word.c_str(), 3) == 0))
            return m + 1;
    return 0;
}

// Splits a date text into words of digits and of letters; any other byte separates.
void date_words(const std::string& t, std::string* w, int* kinds, int* n) {
    *n = 0;
    size_t i = 0;
    while (i < t.size() && *n < 4) {
        unsigned char c = static_cast<unsigned char>(t[i]);
        if (std::isdigit(c) || std::isalpha(c)) {
            const bool digits = std::isdigit(c);
            size_t j = i;
            while (j < t.size() && (digits ? std::isdigit(static_cast<unsigned char>(t[j]))
                                           : std::isalpha(static_cast<unsigned char>(t[j]))))
                ++j;
            w[*n] = upper(t.substr(i, j - i));
            kinds[(*n)++] = digits ? 1 : 2;
            i = j;
        } else {
            ++i;
        }
    }
    if (i < t.size()) *n = 5;  // more words than a date has
}

// Internal day of a date text: month day year (day month year with E), "day MON year", "MON day
// year" or a year first with four digits; false when it is no date.
bool parse_date(const std::string& t, const date_code& dc, long* day) {
    std::string w[4];
    int k[4] = {0, 0, 0, 0}, n = 0;
    date_words(t, w, k, &n);
    if (n < 2 || n > 3) return false;
    long y = -1;
    int m = 0, d = 0;
    const civil today = civil_from_days(long(time(nullptr) / kDaySeconds));
    auto num = [&](int i) { return std::atol(w[i].c_str()); };
    if (k[0] == 1 && k[1] == 2) {
        d = int(num(0)), m = month_of(w[1]);
        y = n == 3 && k[2] == 1 ? full_year(num(2), w[2].size()) : (n == 2 ? today.y : -1);
    } else if (k[0] == 2 && k[1] == 1) {
        m = month_of(w[0]), d = int(num(1));
        y = n == 3 && k[2] == 1 ? full_year(num(2), w[2].size()) : (n == 2 ? today.y : -1);
    } else if (k[0] == 1 && k[1] == 1 && (n == 2 || k[2] == 1)) {
        if (w[0].size() == 4 && n == 3) {
            y = num(0), m = int(num(1)), d = int(num(2));
        } else {
            m = int(num(dc.european ? 1 : 0)), d = int(num(dc.european ? 0 : 1));
            y = n == 3 ? full_year(num(2), w[2].size()) : today.y;
        }
    } else {
        return false;
    }
    if (y < 0 || m < 1 || m > 12 || d < 1 || d > days_in_month(y, m)) return false;
    *day = days_from_civil(y, m, d) - kEpochDays;
    return true;
}

int date_conv(bool input, const std::string& value, const std::string& code, std::string* out) {
    date_code dc;
    if (!parse_date_code(code, &dc) || (input && dc.part)) return CONV_BAD_CODE;
    if (input) {
        long day = 0;
        if (!parse_date(value, dc, &day)) return CONV_BAD_VALUE;
        *out = std::to_string(day);
        return CONV_OK;
    }
    long day = 0;
    if (!whole_number(value, &day)) return CONV_BAD_VALUE;
    *out = format_date(day, dc);
    return CONV_OK;
}

// ---- times

// MT [H] [S]: seconds after midnight as hh:mm[:ss], twelve-hour with AM/PM under H.
int time_conv(bool input, const std::string& value, const std::string& code, std::string* out) {
    const std::string c = upper(code);
    bool twelve = false, secs = false;
    for (size_t i = 2; i < c.size(); ++i) {
        if (c[i] == 'H') twelve = true;
        else if (c[i] == 'S') secs = true;
        else return CONV_BAD_CODE;
    }
    if (!input) {
        long t = 0;
        if (!whole_number(value, &t)) return CONV_BAD_VALUE;
        t = ((t % kDaySeconds) + kDaySeconds) % kDaySeconds;
        long h = t / 3600;
        const long m = t % 3600 / 60, s = t % 60;
        const char* ampm = "";
        if (twelve) {
            ampm = h < 12 ? "AM" : "PM";
            h %= 12;
            if (h == 0) h = 12;
        }
        char b[32];
        if (secs) std::snprintf(b, sizeof b, "%02ld:%02ld:%02ld%s", h, m, s, ampm);
        else std::snprintf(b, sizeof b, "%02ld:%02ld%s", h, m, ampm);
        *out = b;
        return CONV_OK;
    }
    const std::string t = upper(value);
    long part[3] = {0, 0, 0};
    int n = 0;
    size_t i = 0;
    while (i < t.size() && n < 3 && std::isdigit(static_cast<unsigned char>(t[i]))) {
        long v = 0;
        size_t j = i;
        while (j < t.size() && std::isdigit(static_cast<unsigned char>(t[j])) && j - i < 6) v = v * 10 + (t[j++] - '0');
        part[n++] = v;
        i = j;
        if (i < t.size() && (t[i] == ':' || t[i] == '.')) ++i;
        else break;
    }
    while (i < t.size() && t[i] == ' ') ++i;
    const std::string rest = t.substr(i);
    if (n == 0 || (!rest.empty() && rest != "AM" && rest != "PM" && rest != "A" && rest != "P"))
        return CONV_BAD_VALUE;
    long h = part[0];
    if (!rest.empty()) {
        if (h < 1 || h > 12) return CONV_BAD_VALUE;
        h = h % 12 + (rest[0] == 'P' ? 12 : 0);
    }
    if (h > 23 || part[1] > 59 || part[2] > 59) return CONV_BAD_VALUE;
    *out = std::to_string(h * 3600 + part[1] * 60 + part[2]);
    return CONV_OK;
}

// ---- hexadecimal

int hex_conv(bool input, const std::string& value, const std::string& code, std::string* out) {
    if (code.size() != 2) return CONV_BAD_CODE;
    static const char digits[] = "0123456789ABCDEF";
    if (!input) {
        out->clear();
        for (unsigned char c : value) {
            out->push_back(digits[c >> 4]);
            out->push_back(digits[c & 15]);
        }
        return CONV_OK;
    }
    if (value.size() % 2) return CONV_BAD_VALUE;
    out->clear();
    for (size_t i = 0; i < value.size(); i += 2) {
        const char* hi = std::strchr(digits, std::toupper(static_cast<unsigned char>(value[i])));
        const char* lo = std::strchr(digits, std::toupper(static_cast<unsigned char>(value[i + 1])));
        if (!hi || !lo || !*hi || !*lo) return CONV_BAD_VALUE;
        out->push_back(char(((hi - digits) << 4) | (lo - digits)));
    }
    return CONV_OK;
}

// ---- file translation

// T[DICT ]file;c;i;o: each value of the value is an item id of the file; the translation is attribute
// o (output) or i (input) of that item. c says what a missing item gives: X nothing, C the id itself,
// V nothing and status 1; I and O translate in one direction only (C the other way).
struct trans_code {
    bool dict = false;
    std::string file;
    char kind = 'X';
    int in_attr = 0, out_attr = 0;
};

bool parse_trans_code(const std::string& code, trans_code* tc) {
    std::string c = code.substr(1);
    if (c.size() > 5 && upper(c.substr(0, 5)) == "DICT ") tc->dict = true, c = c.substr(5);
    const size_t s1 = c.find(';');
    if (s1 == std::string::npos || s1 == 0) return false;
    tc->file = c.substr(0, s1);
    const std::string rest = c.substr(s1 + 1);
    if (rest.empty()) return false;
    tc->kind = char(std::toupper(static_cast<unsigned char>(rest[0])));
    if (!std::strchr("XCVIO", tc->kind)) return false;
    size_t p = rest.find(';');
    if (p != 1 && p != std::string::npos) return false;
    if (p == std::string::npos) return true;
    const std::string attrs = rest.substr(p + 1);
    const size_t s2 = attrs.find(';');
    tc->in_attr = std::atoi(attrs.substr(0, s2).c_str());
    tc->out_attr = s2 == std::string::npos ? 0 : std::atoi(attrs.substr(s2 + 1).c_str());
    return true;
}

// Attribute n (from 1; 0 the whole item) of a text.
std::string attribute(const uint8_t* p, size_t n, int attr) {
    if (attr <= 0) return std::string(reinterpret_cast<const char*>(p), n);
    size_t i = 0;
    for (int k = 1; k < attr && i < n; ++i)
        if (p[i] == mk::AM) ++k;
    if (i >= n && attr > 1) return "";
    size_t j = i;
    while (j < n && p[j] != mk::AM) ++j;
    return std::string(reinterpret_cast<const char*>(p + i), j - i);
}

int translate_one(const file_ref* fr, const trans_code& tc, bool input, const std::string& id, std::string* out) {
    const char kind = tc.kind == (input ? 'O' : 'I') ? 'C' : tc.kind;
    hf_text item{nullptr, 0};
    const int rc = id.empty() ? HF_NOTFOUND
                              : read_item(fr, text{reinterpret_cast<const uint8_t*>(id.data()), id.size()}, &item);
    if (rc != HF_OK) {
        hf_text_free(&item);
        *out = kind == 'C' ? id : "";
        return kind == 'V' ? CONV_BAD_VALUE : CONV_OK;
    }
    *out = attribute(item.p, item.n, input ? tc.in_attr : tc.out_attr);
    hf_text_free(&item);
    return CONV_OK;
}

int trans_conv(bool input, const std::string& value, const std::string& code, std::string* out) {
    trans_code tc;
    if (!parse_trans_code(code, &tc)) return CONV_BAD_CODE;
    file_ref fr;
    if (open_named(tc.dict, text{reinterpret_cast<const uint8_t*>(tc.file.data()), tc.file.size()}, &fr) != HF_OK)
        return CONV_BAD_CODE;
    out->clear();
    int status = CONV_OK;
    size_t b = 0;
    for (;;) {
        size_t e = value.find(char(mk::VM), b);
        std::string one;
        const int s = translate_one(&fr, tc, input, value.substr(b, e == std::string::npos ? e : e - b), &one);
        if (s) status = s;
        *out += one;
        if (e == std::string::npos) break;
        out->push_back(char(mk::VM));
        b = e + 1;
    }
    return status;
}

// ---- F codes and the user exit that evaluates them

// The item an F code reads: its id, its text and the value number of the field being converted.
struct f_item {
    std::string id, body;
    long value_no = 0;
};

int convert(bool input, const std::string& value, const std::string& code, std::string* out);

// The run time's own output conversions (masks, MC codes, groups), which never reach the gate:
// true with *out when the code is one.
bool run_time_conversion(const std::string& value, const std::string& code, std::string* out) {
    const char first = char(std::toupper(static_cast<unsigned char>(code[0])));
    conv_t c;
    if ((first != 'M' && first != 'G') || !_P_parse_conv_(code.data(), int64_t(code.size()), conv_mode::OCONV, &c, 0))
        return false;
    sdata_t* v = str_alloc(int(value.size()), sd::TMP);
    std::memcpy(v->s, value.data(), value.size());
    sdata_t* k = str_alloc(int(code.size()), sd::TMP);
    std::memcpy(k->s, code.data(), code.size());
    sdata_t* r = _P_oconv_(v, k);
    out->assign(r->s, size_t(r->l));
    sd_release(r);
    return true;
}

// A conversion written inside an F code ("(DM)"), done here as the run time's OCONV would do it: the
// evaluation runs inside this gate call, which that OCONV would enter again and break. An empty
// value stays empty, one that does not convert stays as it was.
int inner_conversion(const char* value, size_t n, const char* code, char** out) {
    const std::string v(value, n), k(code);
    std::string r;
    if (!v.empty() && !k.empty() && !run_time_conversion(v, k, &r) && convert(false, v, k, &r) != CONV_OK) r = v;
    *out = static_cast<char*>(std::malloc(r.size() + 1));
    if (!*out) return -1;
    std::memcpy(*out, r.data(), r.size());
    (*out)[r.size()] = 0;
    return 0;
}

// An F code over the item, by the SQL engine's F evaluator (the system's one, so that a dictionary
// correlative gives the same value in a statement, a program and a report): value value_no of the
// result, the whole result for 0. False when the code fails.
bool eval_f(const std::string& code, const f_item& it, std::string* out) {
    CPSTR id = _CP_mkstrl(it.id.data(), int(it.id.size()));
    CPSTR body = _CP_mkstrl(it.body.data(), int(it.body.size()));
    int message = 0;
    char* value = FCorrelationValue(id, body, code.c_str(), int(it.value_no), inner_conversion, &message);
    _CP_str_free(id);
    _CP_str_free(body);
    if (!value) return false;
    out->assign(value);
    std::free(value);
    return true;
}

// U50BB: the process's line, user and account, separated by blanks (as WHO shows them).
int who_exit(std::string* out) {
    const PIB* p = mon::own_pib();
    *out = std::to_string(p ? int(p->pnum) - 1 : 0) + " " + session_user() + " " + session_account();
    return CONV_OK;
}

// U65: an estimate of the items of the file this process read last (0 when there is none); the SQL
// engine asks it after reading a table's item, for the table's size.
int size_exit(std::string* out) {
    const long n = last_read_items();
    *out = std::to_string(n > 0 ? n : 0);
    return CONV_OK;
}

// The user exits applied to an empty value: they answer about the process, not about the value.
bool asks_process(const std::string& code) {
    const std::string u = upper(code);
    return u == "U50BB" || u == "U65";
}

// U85 (output or input alike): the value is the call string of a field (attribute 1 the F code, 2 the
// value number, 3 the item id, 4 on the item's text); U50BB names the process (who_exit); U65 sizes
// the file read last (size_exit); U91: the process's named variables (routines/uvars.cpp). Other user exits
// are not part of this image.
int user_exit(bool input, const std::string& value, const std::string& code, std::string* out) {
    if (!input && upper(code) == "U50BB") return who_exit(out);
    if (!input && upper(code) == "U65") return size_exit(out);
    if (!input && user_vars_code(code)) return user_vars(value, out);
    if (upper(code) != "U85") return CONV_BAD_CODE;   // an F code is the same in either direction
    const uint8_t* p = reinterpret_cast<const uint8_t*>(value.data());
    f_item it;
    it.value_no = std::atol(attribute(p, value.size(), 2).c_str());
    it.id = attribute(p, value.size(), 3);
    size_t at = 0;
    for (int k = 1; k < 4 && at != std::string::npos; ++k) {
        at = value.find(char(mk::AM), at);
        if (at != std::string::npos) ++at;
    }
    if (at != std::string::npos) it.body = value.substr(at);
    const std::string f = attribute(p, value.size(), 1);
    if (f.empty() || std::toupper(static_cast<unsigned char>(f[0])) != 'F') return CONV_BAD_CODE;
    return eval_f(f, it, out) ? CONV_OK : CONV_BAD_CODE;
}

// ---- format masks

// A format mask handed over as an output code (FMT gives every mask it does not do itself to the
// output conversion): done as the run time's masked decimal conversion when the mask is one.
int mask_conv(const std::string& value, const std::string& code, std::string* out) {
    conv_t c;
    if (!_P_parse_conv_(code.data(), int64_t(code.size()), conv_mode::FMT, &c, _P_precision()) || c.kind != 1)
        return CONV_BAD_CODE;
    sdata_t* v = str_alloc(int(value.size()), sd::TMP);
    std::memcpy(v->s, value.data(), value.size());
    sdata_t* k = str_alloc(int(code.size()), sd::TMP);
    std::memcpy(k->s, code.data(), code.size());
    sdata_t* r = _P_conv_mrml_(v, k, c.just, c.decimals, c.scale, c.zeros, c.commas, c.nosign, c.sign, c.currency,
                               c.mask_off);
    out->assign(r->s, size_t(r->l));
    sd_release(r);
    return CONV_OK;
}

// ---- MCD and MCX

// MCD and MCX alone, which the run time leaves to this processor (its own codes are MCDX and MCXD):
// decimal to hexadecimal and back, converted by the run time's own character conversion in the same
// directions (output MCD decimal to hexadecimal, MCX hexadecimal to decimal; input the other way).
int radix_conv(bool input, const std::string& value, const std::string& code, std::string* out) {
    const std::string u = upper(code);
    if (u != "MCD" && u != "MCX") return CONV_BAD_CODE;
    conv_t c{};
    c.kind = 3;
    c.mcnum = (u == "MCD") != input ? kMcDecimalToHex : kMcHexToDecimal;
    sdata_t* v = str_alloc(int(value.size()), sd::TMP);
    std::memcpy(v->s, value.data(), value.size());
    sdata_t* r = fmt_mc(v, &c);
    out->assign(r->s, size_t(r->l));
    sd_release(r);
    return CONV_OK;
}

// ---- CALL codes

// A CALL code ("CALL name"): the value is the one argument of the cataloged subroutine, run by the
// query's subroutine server on a program level of its own, and the conversion is what the subroutine
// leaves in it. The server's level starts and ends inside this conversion; a subroutine that ends the
// level (ABORT, a fatal error) leaves the value unconverted, with the run time's message shown.
struct call_request {
    tcl::server_client c;   // first: the server reaches the request through it
    const char* name;
    const std::string* value;
    std::string result;
    bool asked, answered;
};

bool call_next(tcl::server_client* c, int* slot, const char** name, const uint8_t** value, size_t* n) {
    call_request* r = reinterpret_cast<call_request*>(c);
    if (r->asked) return false;
    r->asked = true;
    *slot = tcl::kServerUncached;
    *name = r->name;
    *value = reinterpret_cast<const uint8_t*>(r->value->data());
    *n = r->value->size();
    return true;
}

void call_result(tcl::server_client* c, const uint8_t* p, size_t n) {
    call_request* r = reinterpret_cast<call_request*>(c);
    r->result.assign(reinterpret_cast<const char*>(p), n);
    r->answered = true;
}

// False when the code is no CALL code.
bool is_call_code(const std::string& code, char* sub, size_t room) {
    return tcl::call_code(reinterpret_cast<const uint8_t*>(code.data()), code.size(), sub, room);
}

int call_conv(const std::string& value, const char* sub, std::string* out) {
    call_request r{{call_next, call_result, false, nullptr}, sub, &value, std::string(), false, false};
    // A level that cannot be started is said where the program's terminal output goes (a client's
    // conversion has no command whose output could take it).
    tcl::out o{true, {}, {}};
    // The subroutine runs on its own level, outside this gate call: its conversions show their
    // messages themselves.
    const int in_gate = _P_conv_in_gate;
    _P_conv_in_gate = 0;
    const bool done = tcl::run_server(&o, &r.c);
    _P_conv_in_gate = in_gate;
    if (o.text.n && !o.text.nomem) term_text(reinterpret_cast<const char*>(o.text.p), o.text.n);
    tcl::release(&o.text);
    tcl::release(&o.codes);
    if (!done || !r.answered) return CONV_BAD_VALUE;
    *out = r.result;
    return CONV_OK;
}

// ---- dispatch

int convert(bool input, const std::string& value, const std::string& code, std::string* out) {
    if (code.empty()) return CONV_BAD_CODE;
    char sub[catalog::kNameMax + 2];
    if (is_call_code(code, sub, sizeof sub)) return call_conv(value, sub, out);
    const std::string u = upper(code.substr(0, 2));
    if (u[0] == 'D') return date_conv(input, value, code, out);
    if (u == "MT") return time_conv(input, value, code, out);
    if (u == "MX") return hex_conv(input, value, code, out);
    if (u == "MC") return radix_conv(input, value, code, out);
    if (u[0] == 'T') return trans_conv(input, value, code, out);
    if (u[0] == 'U') return user_exit(input, value, code, out);
    return input ? CONV_BAD_CODE : mask_conv(value, code, out);
}

// The run time's conversions that this processor uses run inside the gate call being served: a
// message one shows (B900, a mask too wide) is held by the run time and shown here once the
// conversion is done, by the message routine the gate would have reached, never by a gate call from
// inside this one.
void enter_run_time() {
    _P_conv_in_gate = 1;
    _P_conv_held_msg = nullptr;
}

void leave_run_time() {
    _P_conv_in_gate = 0;
    const char* held = _P_conv_held_msg;
    _P_conv_held_msg = nullptr;
    if (!held) return;
    sdata_t* m = _cs_(held);
    const auto words = gate::msg_output_view::pack(&m);
    r_msg_output(gate::msg_output_view{words.data()}, int(words.size()), 0);
    if (m) sd_release(m);
}

std::string str_of(sdata_t** v) {
    const text t = text_of(v);
    return std::string(reinterpret_cast<const char*>(t.p), t.n);
}

// An empty value converts to nothing (but U50BB and U65, which are applied to an empty value, answer
// about the process, and a CALL code's subroutine is given it); a value that does not convert gives
// nothing on input and itself on output.
//
// The view's words are the process's gate arguments, which a CALL code's subroutine level overwrites
// with its own gate calls: the result variable is taken from them before anything is converted.
int run(gate::iconv_view v, bool input) {   // ICONV and OCONV
    sdata_t** const result = v.result();
    const std::string value = str_of(v.value()), code = str_of(v.conv());
    std::string out;
    char sub[catalog::kNameMax + 2];
    const bool names_process = (!input && asks_process(code)) || is_call_code(code, sub, sizeof sub);
    enter_run_time();
    int status = value.empty() && !names_process ? CONV_OK : convert(input, value, code, &out);
    leave_run_time();
    if (status != CONV_OK) out = input ? std::string() : value;
    store_text(result, reinterpret_cast<const uint8_t*>(out.data()), out.size());
    return status;
}

}  // namespace

int r_iconv(gate::iconv_view v, int, int) { return run(v, true); }
int r_oconv(gate::oconv_view v, int, int) { return run(v, false); }

// A conversion with an item (&result, &value, &code, &item): an F code is evaluated over the item
// with the value as its id; any other code is the value's output conversion. The result variable is
// taken first, as run() does.
int r_item_conv(gate::item_conv_view v, int, int) {
    sdata_t** const result = v.result();
    const std::string value = str_of(v.value()), code = str_of(v.conv());
    std::string out;
    int status;
    enter_run_time();
    if (!code.empty() && std::toupper(static_cast<unsigned char>(code[0])) == 'F') {
        f_item it;
        it.id = value;
        it.body = str_of(v.item());
        status = eval_f(code, it, &out) ? CONV_OK : CONV_BAD_CODE;
    } else {
        status = value.empty() ? CONV_OK : convert(false, value, code, &out);
        if (status != CONV_OK) out = value;
    }
    leave_run_time();
    store_text(result, reinterpret_cast<const uint8_t*>(out.data()), out.size());
    return status;
}

int timedate_text(uint32_t day, int32_t secs, char* out) {
    static const char kShort[12][4] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                       "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    const civil c = civil_from_days(long(day) + kEpochDays);
    if (secs < 0 || secs >= kDaySeconds) secs = 0;
    return std::snprintf(out, 24, "%02d:%02d:%02d %02d %s %04ld", secs / 3600, secs / 60 % 60, secs % 60, c.d,
                         kShort[c.m - 1], c.y % 10000);
}

// Each reads the machine's clock afresh (get_time_mon), SET-TIME's offset included, as the
// monitor's own readings do; the host clock is never touched.
int r_date(gate::date_view, int, int) {
    mon::get_time_mon();
    return int(mon::ws(gmpcb.clock_day));
}

int r_time(gate::time_view, int, int) {
    mon::get_time_mon();
    return int(mon::ws(gmpcb.clock_ms) / 1000);
}

int r_timedate(gate::timedate_view v, int, int) {
    mon::get_time_mon();
    char buf[24];
    const int n = timedate_text(mon::ws(gmpcb.clock_day), int32_t(mon::ws(gmpcb.clock_ms) / 1000), buf);
    store_text(v.result(), reinterpret_cast<const uint8_t*>(buf), size_t(n));
    return 0;
}

}  // namespace vr
