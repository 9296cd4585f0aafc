// The power-down marks kept on disk in system frame 12, and what the boot found of them (kept in the
// MCB for `q4machine status`). A power-down sets "begun" when it starts and "clean" once every
// frame is written back and no process of the machine is left; the boot reads both, then clears
// them, so a machine that stops without a power-down is known as such at its next boot.
#pragma once
#include <cstdint>

namespace q4 {

constexpr uint32_t kPowerDownFid = 12;
constexpr int kPowerDownByte = 0x348;
constexpr uint8_t kPowerDownBegun = 0x80, kPowerDownClean = 0x40;

// MCB boot_found bits.
constexpr uint8_t kBootLastClean = 0x01;      // the last stop was a clean power-down
constexpr uint8_t kBootReplayed = 0x02;       // a complete journal was written in place
constexpr uint8_t kBootKnown = 0x80;          // the boot filled these fields

// MCB stop_writeback: how the stop's write-back ended, kept in memory for `q4machine stop`, which
// reads it before the segments go (on a full file system the error log may not take the record).
constexpr uint8_t kStopWbNone = 0;      // no stop has written back yet
constexpr uint8_t kStopWbReached = 1;   // its last pass reached the disk, or the journal the next start lays down
constexpr uint8_t kStopWbFailed = 2;    // it did not: MCB wb_errno and wb_file name the failure

}  // namespace q4
