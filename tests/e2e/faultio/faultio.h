// The control record of libq4faultio (faultio.cpp): a file of this one record, named by Q4_FAULTIO
// in the environment of every process of the machine under test, which maps it shared; and the
// records the library keeps beside it, which the test reads back at an emulated crash
// (page_cache.h).
#pragma once
#include <cstdint>

namespace q4test {

constexpr int32_t kFaultDisk = 1, kFaultJournal = 2;   // files
constexpr int32_t kFaultErrorLog = 4;                  // the machine's error log ("yx.log"): writes only
constexpr int32_t kFaultTxn = 8;                       // a line's transaction file ("q4tx.*"): syncs only
constexpr int32_t kFaultWrite = 1, kFaultSync = 2;     // calls

struct fault_ctl {
    int32_t armed;       // 0: every call goes through
    int32_t files;       // kFaultDisk | kFaultJournal | kFaultErrorLog | kFaultTxn
    int32_t ops;         // kFaultWrite | kFaultSync
    int32_t countdown;   // the call that takes it to 0 fails
    int32_t err;         // the errno of a failed call
    int32_t sticky;      // every call after the first failure fails too
    int32_t drop;        // a failed sync undoes the file's writes since its last good sync
    int32_t fired;       // calls failed so far
    int32_t crash;       // page-cache loss: what each file held at its last good sync is kept, so
                         // that a crash (the test's, page_cache.h) can bring the file back to it
};

// The files the library keeps beside the control file ("<control file>.<file's name><suffix>").
// Of a disk or a journal (written with write and pwrite, cut with ftruncate): its undo record, one
// undo_head and the old bytes per write or cut since its last good sync, oldest first.
constexpr const char* kUndoSuffix = ".undo";
// Of a transaction file (written through a shared mapping too, which no call shows): its whole
// contents as they were just before its last good sync; a file with none was never synced.
constexpr const char* kSyncedSuffix = ".synced";

struct undo_head {
    int64_t at;
    int64_t len;        // bytes of old contents that follow
    int64_t size_was;   // the file's size before the write
};

}  // namespace q4test
