// The command processor's TIME and DATE on a booted machine whose clock was set apart from the host's:
// they show the machine's time (the host's local time moved by the machine's offset), as the virtual
// code's own time does, not the host's.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "common/machine/client.h"
#include "common/machine/machine_suite.h"
#include "execute_stream.h"
#include "q4/mcb.h"

using q4test::client;
using q4test::execute;
using q4test::stream;

namespace {

constexpr int32_t kAhead = 2 * 86400 + 3 * 3600 + 17 * 60;   // two days, three hours, 17 minutes
constexpr const char* kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                   "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

// Sets the machine's clock offset as a change of the machine's time does (the MCB's word).
bool set_offset(const q4test::booted_machine& m, int32_t secs) {
    const int id = shmget(key_t(uint32_t(m.key) | 0x80000000u), 0, 0);
    if (id < 0) return false;
    void* g = shmat(id, nullptr, 0);
    if (g == reinterpret_cast<void*>(-1)) return false;
    static_cast<MCB*>(g)->clock_offset = secs;
    shmdt(g);
    return true;
}

std::string date_text(const tm& t) {
    char d[32];
    std::snprintf(d, sizeof d, "%02d %s %04d", t.tm_mday, kMonths[t.tm_mon], t.tm_year + 1900);
    return d;
}

class TclClock : public q4test::machine_suite<TclClock> {
protected:
    std::string one_line(client& c, const std::string& command) {
        const stream s = execute(c, command);
        EXPECT_TRUE(s.started && s.ended) << command;
        std::vector<std::string> v = s.out;
        while (!v.empty() && v.back().empty()) v.pop_back();
        EXPECT_EQ(1u, v.size()) << command;
        return v.empty() ? std::string() : v[0];
    }
};

TEST_F(TclClock, TimeAndDateShowTheMachinesClock) {
    ASSERT_TRUE(set_offset(*m, kAhead));
    client c;
    ASSERT_EQ(0, c.start(*m)) << c.log();
    const time_t before = time(nullptr) + kAhead;
    const std::string t = one_line(c, "TIME"), d = one_line(c, "DATE");
    const time_t after = time(nullptr) + kAhead;
    EXPECT_EQ(0, c.finish());
    set_offset(*m, 0);
    tm lb{}, la{};
    localtime_r(&before, &lb);
    localtime_r(&after, &la);
    // "HH:MM:SS DD MON YYYY": the time between the two readings, the date of one of them.
    ASSERT_EQ(20u, t.size()) << t;
    const long secs = std::atol(t.c_str()) * 3600 + std::atol(t.c_str() + 3) * 60 + std::atol(t.c_str() + 6);
    const long from = lb.tm_hour * 3600L + lb.tm_min * 60L + lb.tm_sec;
    const long to = la.tm_hour * 3600L + la.tm_min * 60L + la.tm_sec;
    if (from <= to) {
        EXPECT_GE(secs, from) << t;
        EXPECT_LE(secs, to) << t;
    }
    const std::string date = t.substr(9);
    EXPECT_TRUE(date == date_text(lb) || date == date_text(la)) << t << " (want " << date_text(la) << ")";
    EXPECT_TRUE(d == date_text(lb) || d == date_text(la)) << d << " (want " << date_text(la) << ")";
}

}  // namespace
