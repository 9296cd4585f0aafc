// The fixed instruction templates through which virtual code calls the monitor, shared by the
// monitor (which reads the instruction offset back and computes skip returns) and the emitter of
// tools/vasm. Virtual code lies in 4 KB frame buffers; rbp = mpcb, rbx = MCB, rsp = the stack base.
#pragma once
#include <cstdint>

namespace vcode {

// A monitor call: the operand set-up, then EB 02 (jump over the next word), the offset in its frame
// of the instruction's first byte (set-up included: a restart re-runs it), then FF 95 disp32, the
// indirect call through rbp + disp32. The word lies 8 bytes before the return address.
constexpr int kSkipLen = 2;        // EB 02
constexpr int kOffsetWordLen = 2;  // the instruction offset
constexpr int kCallLen = 6;        // FF 95 disp32
constexpr int kMonCallLen = kSkipLen + kOffsetWordLen + kCallLen;
constexpr int kOffsetWordBack = 8; // word position relative to the return address

// What two-way routines skip: the 2-byte or 5-byte jump that follows the call.
constexpr int kJmpShortLen = 2;    // EB rel8
constexpr int kJmpNearLen = 5;     // E9 rel32
constexpr int kInlineTargetLen = 4;  // displacement word, mode number word

// Tables in mpcb (rbp-relative).
constexpr int kBranchTable = 0x820;
constexpr int kServiceTable = 0x16F0;
constexpr int kDevCallTable = 0x1570;
constexpr int kRegBlocks = 0x12D0;
constexpr int kRegSize = 24;
constexpr int kImportTablePtr = 0x3670;

// Branch-table slots the templates use.
constexpr int kSlotBm = 2, kSlotBd = 3, kSlotBslL = 4, kSlotBslM = 5, kSlotBslD = 6, kSlotRtn = 7;
constexpr int kSlotMcalC = 160, kSlotMcalUex = 161;

// The import table's size, and the slot (one the table leaves empty) reserved for the hand-over of
// gate functions, process starts and log-ons to the C++ routines of the database image (vroutine.h).
constexpr int kImportSlots = 451;
constexpr int kImportVRoutine = 63;

// Services used by the image's stubs.
constexpr int kSvcCpExtern = 47;
constexpr int kSvcCpResume = 54;

}  // namespace vcode
