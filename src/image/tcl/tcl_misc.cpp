// The session verbs of the command processor: WHO (line, user and account of this process), TIME and
// DATE (the machine's local time), SLEEP, and SQL, whose statement the SQL engine runs on a level of its
// own (see v_sql).
#include <time.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include "image/tcl/tcl.h"
#include "monitor/blocks.h"
#include "image/routines/common.h"
#include "runtime/logon.h"

namespace tcl {

namespace {

// The SQL command's flags: the engine's "no paging" bit, and the digits a flags word may have.
constexpr long kNoPaging = 0x2;
constexpr size_t kFlagDigits = 9;

constexpr char kMonths[12][4] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                 "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
bool now(struct tm* t) {
    const time_t s = machine_now();
    return localtime_r(&s, t) != nullptr;
}

}  // namespace

void v_who(out* o, const words*) {
    char l[300];
    const PIB* p = mon::own_pib();
    const int n = std::snprintf(l, sizeof l, "%d %s %s", p ? int(p->pnum) - 1 : 0, vr::session_user(),
                                vr::session_account());
    line(o, l, size_t(n) < sizeof l ? size_t(n) : sizeof l - 1);
}

void v_time(out* o, const words*) {
    struct tm t;
    if (!now(&t)) return;
    char l[64];
    const int n = std::snprintf(l, sizeof l, "%02d:%02d:%02d %02d %s %04d", t.tm_hour, t.tm_min, t.tm_sec,
                                t.tm_mday, kMonths[t.tm_mon], t.tm_year + 1900);
    line(o, l, size_t(n));
}

void v_date(out* o, const words*) {
    struct tm t;
    if (!now(&t)) return;
    char l[32];
    const int n = std::snprintf(l, sizeof l, "%02d %s %04d", t.tm_mday, kMonths[t.tm_mon], t.tm_year + 1900);
    line(o, l, size_t(n));
}

void v_sleep(out* o, const words* ws) {
    if (ws->n != 2) return msg(o, m::USAGE, "SLEEP seconds|HH:MM[:SS]");
    sleep_for(ws->w[1], ws->len[1]);
}

// SQL [flags] statement: the SQL engine runs the statement on a program level of its own (the run
// time's SQL entry), since its file and terminal calls are gate calls of their own: calling it from
// inside this routine's gate call would reuse the one gate context under the command. The level's
// command line is "SQL flags statement", as the entry reads it. Its report goes where the command's
// output goes; under a capture nobody can answer a page prompt, so paging is off there. A statement
// the engine refused (its message already printed by the engine) leaves the returned code
// SQL_ANSWER with the engine's message number.
void v_sql(out* o, const words* ws) {
    size_t i = 0;
    while (i < ws->raw_n && ws->raw[i] == ' ') ++i;
    while (i < ws->raw_n && ws->raw[i] != ' ') ++i;
    while (i < ws->raw_n && ws->raw[i] == ' ') ++i;
    // A first word of digits is the flags word (no statement begins with a digit).
    size_t e = i;
    long flags = 0;
    while (e < ws->raw_n && ws->raw[e] >= '0' && ws->raw[e] <= '9' && e - i < kFlagDigits)
        flags = flags * 10 + (ws->raw[e++] - '0');
    if (e > i && (e == ws->raw_n || ws->raw[e] == ' ')) {
        i = e;
        while (i < ws->raw_n && ws->raw[i] == ' ') ++i;
    } else {
        flags = 0;
    }
    if (i >= ws->raw_n) return msg(o, m::USAGE, "SQL [flags] statement");
    if (o->capture || innermost_capture()) flags |= kNoPaging;
    char head[32];
    const int h = std::snprintf(head, sizeof head, "SQL %ld ", flags);
    buf sentence{};
    append(&sentence, head, size_t(h));
    append(&sentence, ws->raw + i, ws->raw_n - i);
    if (sentence.nomem) {
        release(&sentence);
        return msg(o, m::PROGRAM_NOT_RUN, "SQL", "no memory for its command line");
    }
    sentence_is(reinterpret_cast<const char*>(sentence.p), sentence.n);
    release(&sentence);
    rt_sql_answer = 0;
    if (!run_native(o, "SQL", _P_sql_load) || rt_sql_answer == 0) return;
    char n[16];
    std::snprintf(n, sizeof n, "%d", rt_sql_answer);
    const char* args[1] = {n};
    code(o, m::SQL_ANSWER, args, 1);
}

}  // namespace tcl
