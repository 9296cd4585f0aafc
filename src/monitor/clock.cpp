// The machine's time, CPU accounting, sleeps and the system's identity. The machine keeps its date
// and time as an offset in seconds from the host clock (MCB::clock_offset), so setting the
// machine's time never touches the host; every reading in every process applies the offset.
//
// Dates are day numbers from day 0 = 31 December 1967; times of day are milliseconds since local
// midnight. All 32-bit values in the blocks are stored halves-swapped.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/utsname.h>
#include <unistd.h>
#include "monitor/blocks.h"
#include "monitor/clock.h"
#include "monitor/regs.h"
#include "monitor/unix_services.h"
#include "monitor/vregs.h"
#include "q4/frame.h"
#include "q4/hwswap.h"
#include "q4/mcb.h"
#include "q4/mpcb.h"
#include "q4/pcb.h"
#include "q4/pib.h"
#include "q4/release.h"

extern "C" {
void r_get_time(vregs*); void r_set_time(vregs*); void r_sleep50(vregs*); void r_vsleep(vregs*);
void r_set_clock(vregs*); void r_mcpu(vregs*); void r_system_id(vregs*); void r_ux_sysid(vregs*);
}

using namespace mon;

namespace {

constexpr int32_t kDayMs = 86400000;
constexpr int32_t kDaySec = 86400;
constexpr uint32_t kSleepUs = 50000;
constexpr int32_t kLongSleepMs = 2000000;    // longer sleeps go by whole seconds
constexpr uint8_t kPibRunnable = 0x01, kPibAwake = 0x40;
constexpr uint8_t kMark = 0xFF, kAttrMark = 0xFE;
constexpr int kSysidMax = 77;
constexpr int64_t kDay0Sec = 732LL * kDaySec;   // host time 0 is day 732 of the machine
constexpr int64_t kHourSec = 3600;

// The host's local offset from UTC as this process last looked it up, and until when it holds: time
// zones change their offset only on whole hours.
struct local_offset {
    int64_t gmtoff = 0;
    int64_t until = 0;
};
local_offset g_local;

int64_t local_offset_at(int64_t now) {
    if (now >= g_local.until || now < g_local.until - kHourSec) {
        const time_t t = time_t(now);
        struct tm tmv;
        g_local.gmtoff = localtime_r(&t, &tmv) ? tmv.tm_gmtoff : 0;
        g_local.until = now - now % kHourSec + kHourSec;
    }
    return g_local.gmtoff;
}

// Selectors of system_id.
enum : uint16_t { SID_MONITOR = 0x800, SID_BASIC = 0x400, SID_SQL = 0x200 };

const char kRelease[] = Q4_RELEASE_LABEL;
const char kReleaseDate[] = Q4_RELEASE_DATE;

uint32_t day_now() { return ws(gmpcb.clock_day); }
int32_t tod_now() { return int32_t(ws(gmpcb.clock_ms)); }

void awake(bool on) {
    PIB* p = own_pib();
    if (on) p->status |= kPibAwake; else p->status &= uint8_t(~kPibAwake);
}

[[noreturn]] void redispatch() {
    dar();
    snu();
}

// Appends text after the output pointer: from one byte past it.
uint8_t* put_text(uint8_t* at, const char* t) {
    const size_t n = strlen(t);
    std::memcpy(at, t, n);
    return at + n;
}

}  // namespace

namespace mon {

// Machine time from the clock pair (host time) into the result pair.
void adj_time() {
    const int32_t off = mcb()->clock_offset;
    uint32_t day = day_now();
    int32_t tod = tod_now();
    if (off != 0) {
        const int32_t secs = tod / 1000;
        int64_t s = int64_t(secs) + off;
        while (s < 0) { s += kDaySec; --day; }
        while (s >= kDaySec) { s -= kDaySec; ++day; }
        tod += int32_t(s - secs) * 1000;
    }
    q4::put_hw(gmpcb.work, uint32_t(tod));
    q4::put_hw(gmpcb.work + 4, day);
}

void get_time_mon() {
    mtime();
    adj_time();
    std::memcpy(&gmpcb.clock_ms, gmpcb.work, 4);
    std::memcpy(&gmpcb.clock_day, gmpcb.work + 4, 4);
    MCB* m = mcb();
    m->time_ms = gmpcb.clock_ms;
    m->date = gmpcb.clock_day;
}

void machine_clock(uint32_t* day, uint32_t* ms) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const int64_t now = int64_t(ts.tv_sec);
    const int64_t local = now + local_offset_at(now) + mcb()->clock_offset + kDay0Sec;
    const int64_t d = local / kDaySec;
    *day = uint32_t(d);
    *ms = uint32_t(local - d * kDaySec) * 1000 + uint32_t(ts.tv_nsec / 1000000);
}

void mcpu() {
    const uint32_t now = uint32_t(mclock());
    PCB* pc = pcb();
    // PCB::cpu_ms and gmpcb's clock word are not word-aligned: both are read and written through
    // their addresses, never bound to a reference. mcpu is also called from the signal handler.
    q4::put_hw(&pc->cpu_ms, q4::get_hw(&pc->cpu_ms) + (now - q4::get_hw(&gmpcb.cpu_clock)));
    q4::put_hw(&gmpcb.cpu_clock, now);
}

// The 50 ms sleep of the wait-and-retry paths: back to the caller when the process may go on, else
// into the dispatcher, which resumes the virtual code at its saved point.
void sleep50() {
    awake(false);
    usleep(kSleepUs);
    awake(true);
    PIB* p = own_pib();
    if ((p->status & kPibRunnable) && gmpcb.dsp[2] == 0 && (p->event & 0x0F) == 0) return;
    redispatch();
}

}  // namespace mon

// Branch slot 165: the machine's date and time into the PCB.
extern "C" void r_get_time(vregs*) {
    get_time_mon();
    PCB* pc = pcb();
    pc->acc_hi = uint16_t(day_now());
    q4::put_hw(reinterpret_cast<uint8_t*>(pc) + 0xF00, day_now());
    set_ws(pc->acc_lo, uint32_t(tod_now()));
}

// Branch slot 164: the offset that makes the machine's time the one in PCB::status (date),
// PCB::acc_lo (time).
extern "C" void r_set_time(vregs*) {
    mtime();
    PCB* pc = pcb();
    const int32_t want_day = int32_t(q4::get_hw(&pc->status));
    const int32_t want_tod = int32_t(ws(pc->acc_lo));
    const int32_t d = (want_tod - tod_now()) / 1000;
    mcb()->clock_offset = d + (want_day - int32_t(day_now())) * kDaySec;
}

// Service 27: the host clock is never set; "0" and an attribute mark after the output pointer.
extern "C" void r_set_clock(vregs* r) {
    uint8_t* out = reinterpret_cast<uint8_t*>(r->r11);
    out[0] = '0';
    out[1] = kAttrMark;
}

extern "C" void r_mcpu(vregs*) { mcpu(); }

extern "C" void r_sleep50(vregs*) { sleep50(); }

// Branch slot 138: sleep until the time of day in PCB::acc_lo (tomorrow when it passed over a
// second ago).
extern "C" void r_vsleep(vregs*) {
    int32_t w = int32_t(ws(pcb()->acc_lo));
    if (w >= kDayMs) w -= kDayMs;
    int32_t delta = w - tod_now();
    if (delta == 0 || (delta >= -1000 && delta < 0)) return;
    if (delta < -1000) delta += kDayMs;
    awake(false);
    dar();
    for (;;) {
        const bool done = delta < kLongSleepMs ? usleep(useconds_t(delta) * 1000) == 0
                                               : sleep(unsigned((delta + 999) / 1000)) == 0;
        PIB* p = own_pib();
        if (done || (p->event & 0x0F) || !(p->status & kPibRunnable) || (gmpcb.dsp[1] & q4::kD1End)) break;
        if (p->status & kPibAwake) snu();
        get_time_mon();
        delta = w - tod_now();
        if (delta < 0) delta += kDayMs;
        if (delta < 1000) break;
    }
    awake(true);
    snu();
}

const char* mon::release_label() { return kRelease; }

// Service 21: identification texts after the output pointer, ended by a segment mark.
extern "C" void r_system_id(vregs* r) {
    uint8_t* at = reinterpret_cast<uint8_t*>(r->r11) + 1;
    const uint16_t sel = uint16_t(ws(pcb()->acc_lo) & 0xFFFF);
    char buf[512];
    if (sel == SID_MONITOR || sel == SID_BASIC || sel == SID_SQL) {
        snprintf(buf, sizeof buf, "%s;%s", kRelease, kReleaseDate);
    } else {
        struct utsname u;
        if (uname(&u) != 0) std::memset(&u, 0, sizeof u);
        snprintf(buf, sizeof buf, "Q4/UNIX: LINUX;%s;%s;%s %s;%s;%s", u.sysname, mcb()->machine_name, u.release,
                 u.version, kRelease, kReleaseDate);
    }
    at = put_text(at, buf);
    *at = kMark;
}

// Service 57: the three identification bytes at r10, the option letters after r11 (at most 77 and
// never past the frame's data), then one more segment mark.
extern "C" void r_ux_sysid(vregs* r) {
    const uint8_t* rec = mcb()->sysid_rec;
    std::memcpy(reinterpret_cast<uint8_t*>(r->r10), rec, 3);
    uint8_t* out = reinterpret_cast<uint8_t*>(r->r11);
    const uintptr_t in_frame = uintptr_t(out) & 0xFFF;
    if (in_frame >= q4::kFrameData - 1) return;
    const int room = int(q4::kFrameData - 1 - in_frame);
    int n = 0;
    for (const uint8_t* s = rec + 4; n < kSysidMax && n < room; ++s) {
        out[1 + n++] = *s;
        if (*s == kMark) break;
    }
    if (n < room) out[1 + n] = kMark;
}
