// One record of the machine's error log ("yx.log" in the user temporary folder): the fixed part
// below, the data (length bytes, filled to a multiple of 4 with zeros), then a 32-bit trailer holding
// the size of the fixed part and the filled data, so that a reader can walk the file either way.
#pragma once
#include <cstdint>

#pragma pack(push, 1)
struct errlog_head {
    uint32_t time;        // Unix time of the record
    int32_t key;          // the machine's IPC key
    uint32_t reserved0;
    uint16_t code;        // what happened (the codes of the monitor, the host and the debugger)
    uint16_t line;        // line number of the process that wrote it
    uint16_t reserved1;
    uint16_t length;      // data bytes that follow, without the fill
    char label[16];       // the monitor's release label
};
#pragma pack(pop)
static_assert(sizeof(errlog_head) == 36);

namespace q4 {
constexpr int kErrlogMaxData = 2047;
// Error-log codes of the system debugger.
constexpr int kLogDebugQuit = 7;       // "q" on the first PIB of the table
constexpr int kLogDebugEntry = 40;     // the debugger was entered (data: reason, pid)
constexpr int kLogDebugRefused = 41;   // an entry was refused: the machine does not allow it
// Error-log codes of the symbolic debugger of BASIC programs (data: the entry's number, pid): the
// number is the interrupt's (0 the break key or DEBUG, above 0 a run-time error, below 0 an
// unrecoverable state), or kSymDebugAtStart for a program started in the debugger.
constexpr int kLogSymDebugEntry = 42;
constexpr int kLogSymDebugRefused = 43;
constexpr int32_t kSymDebugAtStart = -1000;
}
