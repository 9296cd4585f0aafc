// The session verbs of the command processor: WHO (line, user and account of this process), TIME and
// DATE (the host's local time), SLEEP, and SQL, which hands the rest of its sentence to the SQL
// engine's statement entry (runtime/logon.h) and shows what the entry answered.
#include <time.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include "image/tcl.h"
#include "monitor/monitor.h"
#include "image/vr_common.h"
#include "runtime/logon.h"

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

void v_sql(out* o, const words* ws) {
    size_t i = 0;
    while (i < ws->raw_n && ws->raw[i] == ' ') ++i;
    while (i < ws->raw_n && ws->raw[i] != ' ') ++i;
    while (i < ws->raw_n && ws->raw[i] == ' ') ++i;
    if (i >= ws->raw_n) return msg(o, m::USAGE, "SQL statement");
    if (!rt_sql.execute_direct) return msg(o, m::SQL_NONE);
    buf s{};
    append(&s, ws->raw + i, ws->raw_n - i);
    if (s.nomem) return release(&s);
    const int r = rt_sql.execute_direct(reinterpret_cast<const char*>(s.p), 0, "");
    release(&s);
    char n[16];
    std::snprintf(n, sizeof n, "%d", r);
    msg(o, m::SQL_ANSWER, n);
}

}  // namespace tcl
