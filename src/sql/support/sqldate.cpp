// Dates and times.
#include "sql/support/sqldate.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sql/support/sqlsup.h"
#include "sql/support/sqltypes.h"

// Converts between calendar dates and day numbers, and between clock times and seconds, and
// answers the ODBC date and time functions and CONVERT on top of that. A typed value is first
// printed by ODBCValueText, ParseDateTimeString then splits the text into checked fields, and
// countdays turns them into the day number that oconv_day hands to the run-time conversions. The
// delimiters below shape the printed texts, while the parser accepts '-' and ':' alone, so a text
// printed with other delimiters is not recognised as a date or time. The functions that return a
// char* give new memory that the caller frees.
const int M[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
char date_delimiter = '-';
char time_delimiter = ':';
char separator = ' ';

// Century years are leap years only when 400 divides them: 2000 is, 1900 is not.
static int leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
static int year_len(int y) { return leap(y) ? 366 : 365; }
static int month_len(int m, int y) { return m == 2 && leap(y) ? 29 : M[m]; }

int ValidCalendarDate(int year, int month, int day) {
    // The month is checked before month_len uses it as an index into M.
    if (month < 1 || month > 12) return 0;
    return day >= 1 && day <= month_len(month, year);
}

// Nothing is validated here; the bound m <= 12 only keeps the index inside M. For 1 March 1968 the
// sum is 1 + 31 + 28 = 60, and the leap day makes it 61.
int countdays(int day, int month, int year) {
    int j = day;
    for (int m = 1; m < month && m <= 12; m++) j += M[m];
    if (month > 2 && leap(year)) j++;
    if (year >= 1968) {
        for (int y = 1968; y < year; y++) j += year_len(y);
    } else {
        // Before 1968 the whole year is taken off along with the later years up to 1967: 31
        // December 1966 is 365 - 365 - 365 = -365.
        j -= year_len(year);
        for (int y = year + 1; y <= 1967; y++) j -= year_len(y);
    }
    return j;
}

int InternalDate(int num, int* year, int* month, int* day, int* julian) {
    int y, n;
    if (num > 0) {
        y = 1968;
        // n is the day of the year counted from 1, so 366 stays in 1968 as 31 December and 367
        // becomes 1 January 1969.
        n = num;
        while (n > year_len(y)) n -= year_len(y), y++;
    } else {
        // count back from 1967 until num falls in the year
        y = 1967;
        n = num + year_len(1967);  // day of year in 1967 (day 0 is its last day)
        // A day of year below 1 belongs to an earlier year: num -365 gives n = 0, which becomes
        // day 365 of 1966.
        while (n < 1) {
            y--;
            n += year_len(y);
        }
    }
    // The day of the year must be stored here, because the month loop below reduces n to the day
    // of the month.
    if (julian) *julian = n;
    int m = 1;
    while (n > month_len(m, y)) n -= month_len(m, y), m++;
    *year = y;
    *month = m;
    *day = n;
    return 0;
}

// Hours are not wrapped at 24: 90000 seconds give 25:00:00.
int InternalTime(int num, int* hour, int* minute, int* second) {
    *hour = num / 3600;
    *minute = (num % 3600) / 60;
    *second = num % 60;
    return 1;
}

int totalseconds(int hours, int minutes, int seconds) { return hours * 3600 + minutes * 60 + seconds; }

char* date2string(int num) {
    int y, m, d;
    InternalDate(num, &y, &m, &d, nullptr);
    char* p = (char*)MALLOC(16);
    if (p) snprintf(p, 16, "%04d%c%02d%c%02d", y, date_delimiter, m, date_delimiter, d);
    return p;
}

char* time2string(int num) {
    int h, mi, s;
    InternalTime(num, &h, &mi, &s);
    char* p = (char*)MALLOC(16);
    if (p) snprintf(p, 16, "%02d%c%02d%c%02d", h, time_delimiter, mi, time_delimiter, s);
    return p;
}

// The stored form is a day number, '*' and the seconds: "1*3661" prints as 1968-01-01 01:01:01
// with the default delimiters. Without a '*' the time is midnight.
char* timestamp2string(const char* stored) {
    char* end;
    long day = strtol(stored, &end, 10);
    long secs = *end == '*' ? strtol(end + 1, nullptr, 10) : 0;
    int y, m, d, h, mi, s;
    InternalDate((int)day, &y, &m, &d, nullptr);
    InternalTime((int)secs, &h, &mi, &s);
    char* p = (char*)MALLOC(32);
    if (p)
        snprintf(p, 32, "%d%c%02d%c%02d%c%02d%c%02d%c%02d", y, date_delimiter, m, date_delimiter, d, separator, h,
                 time_delimiter, mi, time_delimiter, s);
    return p;
}

// The output conversion code of a day number, as a new C text; null when the conversion fails.
static char* oconv_day(int num, const char* code) {
    char buf[24];
    snprintf(buf, sizeof buf, "%d", num);
    CPSTR v = _CP_mkstr(buf);
    CPSTR c = _CP_mkstr(code);
    CPSTR out = _CP_str_null;
    char* r = nullptr;
    // Run-time strings carry a length, so the result is copied into a terminated C text before the
    // run-time string is released.
    if (_CP_oconv(&out, v, c) >= 0 && out) r = BlockToString(CPTEXT(out), (size_t)CPLEN(out));
    // out still holds _CP_str_null when the conversion put nothing there, and that value is not
    // released.
    if (out && out != _CP_str_null) _CP_str_free(out);
    _CP_str_free(c);
    _CP_str_free(v);
    return r;
}

// Builds the date from three separate conversions, with '-' whatever date_delimiter holds. A
// one-digit month or day gets a leading zero, and a part whose conversion fails is left empty.
char* date2str(int num) {
    char* y = oconv_day(num, "dy");
    char* m = oconv_day(num, "dm");
    char* d = oconv_day(num, "dd");
    char buf[64];
    snprintf(buf, sizeof buf, "%s-%s%s-%s%s", y ? y : "", m && strlen(m) == 1 ? "0" : "", m ? m : "",
             d && strlen(d) == 1 ? "0" : "", d ? d : "");
    free(y);
    free(m);
    free(d);
    return STRDUP(buf);
}

// Stops at the first character that is not a digit, so "2024-05" reads as 2024; a text without a
// leading digit reads as 0.
static int read_num(const char* p) {
    int v = 0;
    while (*p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0');
    return v;
}

void ParseDateTimeString(DateTimeFields* f, char* text) {
    memset(f, 0, sizeof *f);
    if (!text) return;
    size_t len = strlen(text);
    size_t tpos = 0;
    // Recognition goes by position: at least ten characters with '-' at offsets 4 and 7. Other
    // texts are tried as a bare time from offset 0.
    if (len > 9 && text[4] == '-' && text[7] == '-') {
        int y = read_num(text), m = read_num(text + 5), d = read_num(text + 8);
        if (!ValidCalendarDate(y, m, d)) {
            errorc = MSG_DATETIME_VALUE;
        } else {
            f->year = y;
            f->month = m;
            f->day = d;
            f->bValidDate = 1;
        }
        // The time starts after the ten date characters and one separator of any kind, and it is
        // read even when the date was rejected.
        tpos = 11;
    }
    // A bare date has len 10 and tpos 11, so tpos <= len must come first: the subtraction is
    // unsigned and would wrap to a huge value.
    if (tpos <= len && len - tpos >= 8 && text[tpos + 2] == ':' && text[tpos + 5] == ':') {
        const char* t = text + tpos;
        int h = read_num(t), mi = read_num(t + 3), s = read_num(t + 6);
        if (h < 0 || h > 23 || mi > 59 || s > 59) {
            errorc = MSG_DATETIME_VALUE;
        } else {
            f->hour = h;
            f->minute = mi;
            f->second = s;
            f->bValidTime = 1;
        }
    }
}

int GetCurrentDateTime(struct tm* out) {
    time_t now = time(nullptr);
    if (now == (time_t)-1) return 0;
    return localtime_r(&now, out) != nullptr;
}

int _GetSystemTime(char* buffer) {
    struct tm t;
    if (!buffer || !GetCurrentDateTime(&t)) return 0;
    // The buffer needs 9 bytes: eight characters and the terminator.
    strftime(buffer, 9, "%H:%M:%S", &t);
    return 1;
}

int GetSystemDate(void) {
    struct tm t;
    if (!GetCurrentDateTime(&t)) return 0;
    // struct tm counts months from 0 and years from 1900.
    return countdays(t.tm_mday, t.tm_mon + 1, t.tm_year + 1900);
}

int GetSystemTimestamp(char* buffer) {
    struct tm t;
    if (!buffer || !GetCurrentDateTime(&t)) return 0;
    // The buffer needs 20 bytes: nineteen characters and the terminator.
    strftime(buffer, 20, "%Y-%m-%d %H:%M:%S", &t);
    return 1;
}

// Stores a text result of a date function in the caller's buffer.
static int put_text(char** out, char* text, int iCurrentLen) {
    // text is owned by this function and freed on every path. A null or empty one also drops the
    // caller's buffer, whose size is then 0.
    if (!text || !*text) {
        free(text);
        free(*out);
        *out = nullptr;
        return 0;
    }
    int n = (int)strlen(text);
    // The size includes the terminator, so "Monday" needs 7 bytes; a buffer that is large enough
    // is reused and keeps its recorded size.
    if (n + 1 > iCurrentLen || !*out) {
        *out = (char*)REALLOC(*out, (size_t)n + 1);
        iCurrentLen = n + 1;
    }
    if (*out) memcpy(*out, text, (size_t)n + 1);
    free(text);
    return iCurrentLen;
}

// The text a date or time function reads of a typed value: dates, times and stored timestamps in
// their ODBC form, anything else as its type prints; null for a null value.
char* ODBCValueText(TSingleValue* v, int type) {
    switch (type) {
    case IT_DATE: return v->AsInt != SqlNull_Int_Value ? date2string(v->AsInt) : nullptr;
    case IT_TIME: return v->AsInt != SqlNull_Int_Value ? time2string(v->AsInt) : nullptr;
    case IT_TIMESTAMP: return v->AsCharPtr ? timestamp2string(v->AsCharPtr) : nullptr;
    default:
        // The range test must precede the two table lookups, which are indexed by type.
        if (type > 0 && type < IT_TYPES && !IsSqlNull[type](*v)) return ConvertToString[type](*v);
        return nullptr;
    }
}

int ODBCTimeDateInfo(void* pOutput, void* pInput, int iInputDataType, int iInputType, int FuncId, int iCurrentLen) {
    if (!pInput || !pOutput) {
        sql_fail(MSG_NO_DATE_IO);
        return iCurrentLen;
    }
    char* text = nullptr;
    // Only the text made by ODBCValueText is freed after parsing; a C text passed in stays the
    // caller's.
    int owned = 0;
    if (iInputType == 17) {
        text = ODBCValueText((TSingleValue*)pInput, iInputDataType);
        owned = 1;
    } else {
        text = (char*)pInput;
    }
    // These two functions treat pOutput as a char**, the others as an int*; a null input therefore
    // clears the text or stores 0.
    int isText = FuncId == 11 || FuncId == 26;
    if (!text) {
        if (isText) {
            char** out = (char**)pOutput;
            free(*out);
            *out = nullptr;
            return 0;
        }
        *(int*)pOutput = 0;
        return iCurrentLen;
    }
    DateTimeFields f;
    ParseDateTimeString(&f, text);
    if (owned) free(text);
    if (f.bValidDate) {
        int day = countdays(f.day, f.month, f.year);
        int* iout = (int*)pOutput;
        char* s;
        switch (FuncId) {
        case 11:
        case 26:
            s = oconv_day(day, FuncId == 11 ? "dwa" : "dma");
            if (!s) {
                sql_fail(MSG_BAD_ARG_FOR_OP);
                return iCurrentLen;
            }
            return put_text((char**)pOutput, s, iCurrentLen);
        case 12: *iout = f.day; break;
        case 13:
            // Rotates the converted weekday number by one: 7 becomes 1 and 1 becomes 2. A failed
            // or zero conversion gives 0.
            s = oconv_day(day, "dw");
            *iout = s && atoi(s) ? atoi(s) % 7 + 1 : 0;
            free(s);
            break;
        case 14:
            s = oconv_day(day, "dj");
            *iout = s ? atoi(s) : 0;
            free(s);
            break;
        case 25: *iout = f.month; break;
        // Integer division groups the months by three: March gives 2 / 3 + 1 = 1, April 3 / 3 + 1
        // = 2.
        case 30: *iout = (f.month - 1) / 3 + 1; break;
        case 44:
            s = oconv_day(day, "dj");
            *iout = s && atoi(s) ? atoi(s) / 7 + 1 : 0;
            free(s);
            break;
        case 45: *iout = f.year; break;
        default: break;
        }
    }
    // Tested apart from the date, so a text holding both serves either group of functions.
    if (f.bValidTime) {
        int* iout = (int*)pOutput;
        switch (FuncId) {
        case 18: *iout = f.hour; break;
        case 23: *iout = f.minute; break;
        case 35: *iout = f.second; break;
        default: break;
        }
    }
    return iCurrentLen;
}

int ODBCConvert(char* pOutput, void* pInput, int ConvId, int InputType, int iCurrentLen) {
    TSingleValue* v = (TSingleValue*)pInput;
    // InputType decides which member of the value is read, and so which kind of null is tested.
    if (!v || (InputType == 4 ? v->AsInt == SqlNull_Int_Value : v->AsCharPtr == nullptr)) {
        errorc = MSG_DATETIME_VALUE;
        return 0;
    }
    if (ConvId != 47 && ConvId != 54) {
        errorc = MSG_SYNTAX;
        return iCurrentLen;
    }
    // A value without a time of day takes the current time, and one without a date today's date.
    char date[16] = "", timebuf[16] = "00:00:00";
    // A day number carries no time of day, so the clock supplies it.
    if (InputType == 4) {
        _GetSystemTime(timebuf);
        char* y = oconv_day(v->AsInt, "dy");
        char* md = oconv_day(v->AsInt, "d0-");
        snprintf(date, sizeof date, "%s-%s", y ? y : "", md ? md : "");
        free(y);
        free(md);
    } else {
        char* text = v->AsCharPtr;
        DateTimeFields f;
        ParseDateTimeString(&f, text);
        if (f.bValidTime) {
            memcpy(timebuf, text + (f.bValidDate ? 11 : 0), 8);
            timebuf[8] = 0;
        } else {
            _GetSystemTime(timebuf);
        }
        if (f.bValidDate) {
            memcpy(date, text, 10);
            date[10] = 0;
        } else {
            struct tm t;
            if (GetCurrentDateTime(&t)) strftime(date, sizeof date, "%Y-%m-%d", &t);
        }
    }
    // The sizes match the header's 11 and 20 bytes, terminator included; the precisions cut the
    // parts to ten and eight characters.
    if (ConvId == 47)
        snprintf(pOutput, 11, "%.10s", date);
    else
        snprintf(pOutput, 20, "%.10s %.8s", date, timebuf);
    return iCurrentLen;
}

int ODBCConvertToDay(void* pInput, int InputType) {
    // The text starts empty so that a conversion that writes nothing parses as no date and yields
    // the null date.
    char text[24] = "";
    ODBCConvert(text, pInput, 47, InputType, 0);
    DateTimeFields f;
    ParseDateTimeString(&f, text);
    return f.bValidDate ? countdays(f.day, f.month, f.year) : SqlNull_Int_Value;
}
