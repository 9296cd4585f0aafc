// Stand-in answers of the gate without a machine. Internal day numbers count from 31 December 1967
// (day 0), so 1 January 1970 is day 732; TIMEDATE() is "HH:MM:SS DD MON YYYY".
#include "vobjlib/standin.h"
#include <cstdio>
#include <cstring>
#include <ctime>
#include "runtime/conv.h"
#include "runtime/system.h"
#include "runtime/value.h"

int64_t vobj_standin_now = 0;
std::vector<std::string> vobj_standin_commands;

namespace {

constexpr int64_t DAY_OF_1970 = 732;
constexpr int64_t SECONDS_PER_DAY = 86400;

int64_t now() { return vobj_standin_now ? vobj_standin_now : (int64_t)std::time(nullptr); }

// A TMP string left where the caller's result pointer is, replacing what was there.
void give(int64_t where, const std::string& text) {
    sdata_t** out = (sdata_t**)where;
    if (!out) return;
    sdata_t* s = str_alloc((int)text.size(), sd::TMP);
    if (!text.empty()) std::memcpy(s->s, text.data(), text.size());
    if (*out) str_free(out);
    *out = s;
}

std::string timedate() {
    static const char* const months[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                         "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    std::time_t t = (std::time_t)now();
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d %02d %s %04d", tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900);
    return buf;
}

}  // namespace

bool vobj_standin_answer(uint32_t code, const int64_t* a, int* result) {
    *result = 0;
    switch (code) {
    case GATE_DATE: *result = (int)(now() / SECONDS_PER_DAY + DAY_OF_1970); return true;
    case GATE_TIME: *result = (int)(now() % SECONDS_PER_DAY); return true;
    case GATE_TIMEDATE: give(a[0], timedate()); return true;
    case GATE_SYSTEM:
        // No machine: every number the monitor would answer is the empty string.
        return true;
    }
    return false;
}
