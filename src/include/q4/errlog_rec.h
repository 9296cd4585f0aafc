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

// The error log's codes: what a record tells, by its writer. Every writer names its code from this
// table, and q4debug prints records with these names. A failed frame read or write at boot is
// logged under the failing request's own code.
// The monitor's:
constexpr int kLogBoot = 1;               // the boot sequence began (no data)
constexpr int kLogPowerDown = 2;          // a power down, the pool written back (no data)
constexpr int kLogTerminated = 3;         // a process without a line ended by a signal
constexpr int kLogProcessStuck = 4;       // process control: the process waited for stayed in its
                                          // protected section (data: both PIB numbers)
constexpr int kLogFatalSignal = 5;        // the interrupted address and the saved registers
constexpr int kLogTapeError = 8;          // a tape unit's operation failed
constexpr int kLogTapeNoBuffer = 9;       // no tape buffer could be had
constexpr int kLogQueueRead = 10;         // a queue's read failed (data: unit, errno)
constexpr int kLogTermWrite = 11;         // a terminal's write failed (data: line, errno)
constexpr int kLogBlockWrite = 15;        // a block write of the write-back failed
constexpr int kLogTermOpen = 19;          // a terminal could not be opened (data: line, errno)
constexpr int kLogPowerDownAlone = 22;    // a power down without the signaler: processes killed
constexpr int kLogPowerDownDirty = 23;    // a power down that could not write the pool back
constexpr int kLogTermReader = 24;        // a terminal read by a queue not its own (both queue ids)
constexpr int kLogBrokenLock = 26;        // a dead holder's lock was broken (data: pid, PIB)
constexpr int kLogPcbMoved = 28;          // the PCB changed under the store of the address
                                          // registers (the PCB's FID, R1's FID and slot)
constexpr int kLogPoolFull = 50;          // a frame fault found no free buffer for too long and
                                          // failed (data: the text "pool full", the FID)
constexpr int kLogLineReclaimed = 51;     // the line of a process that is gone was taken back
                                          // whole (data: pid, line, use counts given back)
constexpr int kLogPowerDownFailed = 52;   // a power down whose last write-back pass did not reach
                                          // the disk; the journal is kept (text: the error, the file)
constexpr int kLogTxnRecordRefused = 53;  // a put-back refused a record of a line's transaction file
                                          // (text: the line, the record's place and file, why)
constexpr int kLogAutoResume = 32;        // the database resumed by itself (16 bytes of text)
constexpr int kLogCheckFinding = 44;      // the check of the files after an unclean stop: one
                                          // finding or its outcome (text)
// The run time's:
constexpr int kLogRunTime = 33;           // a run-time message's text
// The system debugger's:
constexpr int kLogDebugQuit = 7;          // "q" on the first PIB of the table
constexpr int kLogDebugEntry = 40;        // the debugger was entered (data: reason, pid)
constexpr int kLogDebugRefused = 41;      // an entry was refused: the machine does not allow it
// The symbolic debugger of BASIC programs (data: the entry's number, pid): the number is the
// interrupt's (0 the break key or DEBUG, above 0 a run-time error, below 0 an unrecoverable state),
// or kSymDebugAtStart for a program started in the debugger.
constexpr int kLogSymDebugEntry = 42;
constexpr int kLogSymDebugRefused = 43;
constexpr int32_t kSymDebugAtStart = -1000;
}
