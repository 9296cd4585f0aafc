// The control record of libq4faultio (faultio.cpp): a file of this one record, named by Q4_FAULTIO
// in the environment of every process of the machine under test, which maps it shared.
#pragma once
#include <cstdint>

namespace q4test {

constexpr int32_t kFaultDisk = 1, kFaultJournal = 2;   // files
constexpr int32_t kFaultErrorLog = 4;                  // the machine's error log ("yx.log"): writes only
constexpr int32_t kFaultWrite = 1, kFaultSync = 2;     // calls

struct fault_ctl {
    int32_t armed;       // 0: every call goes through
    int32_t files;       // kFaultDisk | kFaultJournal | kFaultErrorLog
    int32_t ops;         // kFaultWrite | kFaultSync
    int32_t countdown;   // the call that takes it to 0 fails
    int32_t err;         // the errno of a failed call
    int32_t sticky;      // every call after the first failure fails too
    int32_t drop;        // a failed sync undoes the file's writes since its last good sync
    int32_t fired;       // calls failed so far
};

}  // namespace q4test
