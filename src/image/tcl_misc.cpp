// The session verbs of the command processor: WHO (line, user and account of this process), TIME and
// DATE (the host's local time), SLEEP, and SQL, whose statement the SQL engine runs on a level of its
// own (see v_sql).
#include <time.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include "image/tcl.h"
#include "monitor/monitor.h"
#include "image/vr_common.h"

namespace tcl {

namespace {

constexpr char kMonths[12][4] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                 "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
bool now(struct tm* t) {
    const time_t s = time(nullptr);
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

// The SQL engine runs a statement on a program level of its own (the run time's SQL entry), since
// its file and terminal calls are gate calls of their own: calling it from inside this routine's
// gate call would reuse the one gate context under the command. Until the command processor starts
// native levels, the command says that SQL is not available here.
void v_sql(out* o, const words* ws) {
    size_t i = 0;
    while (i < ws->raw_n && ws->raw[i] == ' ') ++i;
    while (i < ws->raw_n && ws->raw[i] != ' ') ++i;
    while (i < ws->raw_n && ws->raw[i] == ' ') ++i;
    if (i >= ws->raw_n) return msg(o, m::USAGE, "SQL statement");
    return msg(o, m::SQL_NONE);
}

}  // namespace tcl
