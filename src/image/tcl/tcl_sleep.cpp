// The sleep of SLEEP and RQM: a number of seconds, or a time of day HH:MM[:SS] of the machine's clock
// to sleep until (today, or tomorrow when it has passed); a break ends it, and a request to end the
// process ends it with the process. A file of its own, so that
// the terminal routines share it without drawing in the command processor.
#include <time.h>
#include <cerrno>
#include "image/tcl/tcl.h"
#include "image/routines/break.h"
#include "monitor/blocks.h"
#include "monitor/dispatch.h"
#include "monitor/signals.h"
#include "runtime/level.h"

namespace tcl {

time_t machine_now() {
    const MCB* m = gmpcb.mcb ? mon::mcb() : nullptr;
    return time(nullptr) + (m ? m->clock_offset : 0);
}

namespace {
constexpr long kSliceNs = 250000000L;
constexpr long kNsPerSecond = 1000000000L;

// What is left of a sleep once a slice of it ran (rest: what the slice left undone).
struct timespec minus(struct timespec left, struct timespec slice, struct timespec rest) {
    long long ns = (long long)left.tv_sec * kNsPerSecond + left.tv_nsec;
    ns -= (long long)slice.tv_sec * kNsPerSecond + slice.tv_nsec;
    ns += (long long)rest.tv_sec * kNsPerSecond + rest.tv_nsec;
    if (ns < 0) ns = 0;
    return {time_t(ns / kNsPerSecond), long(ns % kNsPerSecond)};
}

bool break_posted() {
    const PIB* p = gmpcb.pib ? mon::own_pib() : nullptr;
    return p && (p->event & q4::kPibEventMask) == mon::SIG_BREAK;
}

// A break the monitor posted to the process has done its work once it ended the sleep. Left posted,
// the dispatcher would take it as an abort, which this image answers by ending the session. The
// program that ran the command gets it as its own pending break instead, served as any break once
// the command has returned: the debugger where the machine allows one, else the program goes on.
void take_posted_break() {
    mon::own_pib()->event &= q4::kPibTermMask;
    vr::break_to_program();
}
}  // namespace

void sleep_for(const char* t, size_t n) {
    long v[3] = {0, 0, 0};
    int parts = 0;
    bool digits = false;
    for (size_t i = 0; i < n && parts < 3; ++i) {
        if (t[i] == ':') {
            ++parts;
            digits = false;
        } else if (t[i] >= '0' && t[i] <= '9') {
            if (v[parts] < 1000000) v[parts] = v[parts] * 10 + (t[i] - '0');
            digits = true;
        } else {
            return;   // not a time: no sleep
        }
    }
    (void)digits;
    long secs = v[0];
    if (parts > 0) {
        // A time of day: until then, today or tomorrow.
        const time_t clock = machine_now();
        struct tm now_t;
        if (!localtime_r(&clock, &now_t)) return;
        const long at = v[0] * 3600 + v[1] * 60 + v[2];
        const long cur = now_t.tm_hour * 3600L + now_t.tm_min * 60L + now_t.tm_sec;
        secs = at >= cur ? at - cur : at + 86400 - cur;
    }
    // A break that came while the command was on its way here is served before the wait, not after.
    if (break_posted()) {
        take_posted_break();
        return;
    }
    // The sleep goes in slices, so that a request to end the process (SIGTERM, the client gone,
    // which no signal may tell) ends it within one. Other signals only interrupt a slice; the break
    // key ends the sleep, whether the run time's level saw it or the monitor posted it to this
    // process (a command run from a program's EXECUTE).
    struct timespec left = {secs, 0};
    while (left.tv_sec > 0 || left.tv_nsec > 0) {
        mon::end_if_asked();
        struct timespec slice = left;
        if (slice.tv_sec > 0 || slice.tv_nsec > kSliceNs) slice = {0, kSliceNs};
        struct timespec rest = {0, 0};
        const bool interrupted = nanosleep(&slice, &rest) != 0 && errno == EINTR;
        if (interrupted && __break) return;
        if (break_posted()) {
            take_posted_break();
            return;
        }
        left = minus(left, slice, rest);
    }
}

}  // namespace tcl
