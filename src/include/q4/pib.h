// PIB: one 416-byte entry of the machine's process table, line n at MCB.pib_table + 416 * n. Fields
// marked "ws" hold 32-bit values with their 16-bit halves exchanged; the Unix pid (pid) is native.
#pragma once
#include <cstdint>
#include "q4/layout.h"

#pragma pack(push, 1)

struct PIB {
    uint8_t status;            // 0x00 0x01 may run, 0x02 run without a first wait, 0x20 frame read done,
                               //      0x40 awake in the monitor, 0x80 dispatched
    uint8_t event;             // 0x01 low 4 bits pending event; high 4 bits terminal settings
    uint8_t flags2;            // 0x02
    uint8_t flags3;            // 0x03 0x10 the caller's PIB option
    uint32_t pcb_fid;          // 0x04 ws FID of the PCB the process runs on
    Q4_GAP(0x08, 0x10);
    uint64_t reading;          // 0x10 buffer_header being read for the process, 0 none
    uint64_t qcb;              // 0x18 queue control block
    uint16_t pnum;             // 0x20 line number + 1
    uint16_t lock;             // 0x22 PIB lock word
    Q4_GAP(0x24, 0x26);
    uint8_t flags;             // 0x26 0x04 default read time-out used, 0x08 batch mode, 0x10 no own PCB
    uint8_t reply;             // 0x27 signaler reply (2 done, 1 failed) / wake-up reason
    int8_t fault_countdown;    // 0x28
    int8_t batch_trigger;      // 0x29
    Q4_GAP(0x2A, 0x2C);
    uint32_t faults;           // 0x2C ws frame faults of the process
    uint32_t batch_faults;     // 0x30 ws faults in batch mode
    int32_t pid;               // 0x34 native Unix pid, 0 when the slot is free
    uint64_t gl_table;         // 0x38 first block of the process's local group-lock table, 0 none
    uint32_t wait_word;        // 0x40 the process's sleep word (queue_wait.cpp): bit 0 it sleeps on the
                               //      word, the rest counts wake-ups given through it
    Q4_GAP(0x44, 0x48);
    uint64_t il_chain;         // 0x48 newest item-lock entry of the process, 0 none
    uint8_t currency;          // 0x50
    uint8_t thousands;         // 0x51
    uint8_t decimal;           // 0x52
    Q4_GAP(0x53, 0x54);
    uint16_t il_reuse;         // 0x54 1 when the item-lock chain may hold a released entry to reuse
    Q4_GAP(0x56, 0x58);
    uint64_t start_ticks;      // 0x58 start time of the process in pid (clock ticks after the host's
                               //      boot), 0 unknown: a pid that runs with another start time was
                               //      reused by a process that is not this line's
    uint64_t spin_claim;       // 0x60 hash entry whose spin lock the process is taking, 0 none
    uint64_t busy_claim;       // 0x68 buffer header whose busy byte the process is setting, 0 none
    uint16_t waits_for;        // 0x70 line + 1 of the holder of the item lock the process waits for
    Q4_GAP(0x72, 0x74);
    int32_t reclaim_of;        // 0x74 native pid of the gone process whose line is being taken back
                               //      (the pid word then holds minus the taker's pid)
    int32_t tx_pid;            // 0x78 native pid of the process while its transaction has changed items (its
                               //      before-images in the line's transaction file), 0 none; minus the pid
                               //      of the process putting a gone process's transaction back
    uint32_t tx_gen;           // 0x7C native the generation of the line's transaction file its records carry
    uint64_t tx_end;           // 0x80 native where that file's records written so far end (0 none): a
                               //      write-back pass's snapshot reads it (monitor/writeback/tx_file.h)
    uint32_t tx_unsynced;      // 0x88 native 1 while the line's transaction file may hold on the disk
                               //      records a cut names, or an older state than its last open: the next
                               //      write-back pass syncs the file (monitor/writeback/journal.cpp)
    Q4_GAP(0x8C, 0xA0);
    uint8_t bp_context[128];   // 0xA0 native context saved at a debugger breakpoint
    Q4_GAP(0x120, 0x128);
    uint16_t flight_held;      // 0x128 leading runs of `flight` that gone processes of the line listed when
                               //       the line was taken back: listed until the machine's next start
    uint16_t flight_kept;      // 0x12A leading runs of `flight` that outlast the update (the held runs,
                               //       then frames a failed update of the process took and has not given
                               //       back yet)
    uint16_t flight_n;         // 0x12C runs in `flight` of the frames the update in flight took from the
                               //       overflow space or is giving back to it (no file reaches them yet)
    uint16_t flight_over;      // 0x12E 1 when it took more runs than `flight` holds
    uint32_t flight[24];       // 0x130 native (first FID, frames) pairs
    Q4_GAP(0x190, 0x198);
    int32_t upd_pid;           // 0x198 native pid of the process while it is in an update of a hashed
                               //       file (a group-update lock or the space latch held), 0 none
    int32_t upd_wait;          // 0x19C the same pid while it waits, mid-update, for a write-back pass
};

#pragma pack(pop)

static_assert(sizeof(PIB) == 416);
Q4_AT(PIB, status, 0x00); Q4_AT(PIB, flags2, 0x02); Q4_AT(PIB, flags3, 0x03);
Q4_AT(PIB, event, 0x01);  Q4_AT(PIB, pcb_fid, 0x04);  Q4_AT(PIB, reading, 0x10); Q4_AT(PIB, qcb, 0x18);
Q4_AT(PIB, pnum, 0x20);   Q4_AT(PIB, lock, 0x22);     Q4_AT(PIB, flags, 0x26);   Q4_AT(PIB, reply, 0x27);
Q4_AT(PIB, fault_countdown, 0x28); Q4_AT(PIB, batch_trigger, 0x29); Q4_AT(PIB, faults, 0x2C);
Q4_AT(PIB, batch_faults, 0x30); Q4_AT(PIB, pid, 0x34); Q4_AT(PIB, currency, 0x50);
Q4_AT(PIB, bp_context, 0xA0); Q4_AT(PIB, wait_word, 0x40); Q4_AT(PIB, gl_table, 0x38); Q4_AT(PIB, il_chain, 0x48); Q4_AT(PIB, il_reuse, 0x54);
Q4_AT(PIB, start_ticks, 0x58); Q4_AT(PIB, spin_claim, 0x60); Q4_AT(PIB, busy_claim, 0x68); Q4_AT(PIB, waits_for, 0x70);
Q4_AT(PIB, reclaim_of, 0x74); Q4_AT(PIB, tx_pid, 0x78); Q4_AT(PIB, tx_gen, 0x7C); Q4_AT(PIB, tx_end, 0x80);
Q4_AT(PIB, tx_unsynced, 0x88);
Q4_AT(PIB, upd_pid, 0x198); Q4_AT(PIB, upd_wait, 0x19C);
Q4_AT(PIB, flight_held, 0x128); Q4_AT(PIB, flight_kept, 0x12A); Q4_AT(PIB, flight_n, 0x12C); Q4_AT(PIB, flight_over, 0x12E); Q4_AT(PIB, flight, 0x130);

namespace q4 {
constexpr uint16_t kPibFlightRuns = 12;    // runs PIB.flight holds
// PIB.pid of a line whose process is gone while its transaction had changed items: the line keeps the
// item locks until a process puts the transaction back from the line's file; never free, never gone.
constexpr int32_t kPidTxKept = -1;
// PIB.status
constexpr uint8_t kPibMayRun = 0x01;       // the process may run
constexpr uint8_t kPibNoFirstWait = 0x02;  // run without a first wait at dispatch
constexpr uint8_t kPibReadDone = 0x20;     // no frame read of the process is under way
constexpr uint8_t kPibAwake = 0x40;        // awake in the monitor
constexpr uint8_t kPibDispatched = 0x80;   // dispatched (in virtual code)
// PIB.event: the pending event in the low four bits, terminal settings in the high four.
constexpr uint8_t kPibEventMask = 0x0F;
constexpr uint8_t kPibTermMask = 0xF0;
constexpr uint8_t kPibDcdOn = 0x80;        // carrier detect watched on the line (-dcdon)
// The wake-up event and its reasons in PIB.reply; the abort that takes the event copies the reason
// into the PCB's abort subcode.
constexpr uint8_t kEventWake = 4;
constexpr uint8_t kWakeHangUp = 3;
constexpr uint8_t kWakeAlarm = 0x10;
constexpr uint8_t kWakeTapeDetach = 0x11;
constexpr uint8_t kWakePower = 0x12;
constexpr uint8_t kWakeAlarmAlt = 0x13;
constexpr uint8_t kWakeWindow = 0x14;
// PIB.flags
constexpr uint8_t kPibDefaultTimeout = 0x04;  // the default read time-out is in use
constexpr uint8_t kPibBatch = 0x08;           // batch mode of the frame faults
constexpr uint8_t kPibNoOwnPcb = 0x10;        // the process has no PCB of its own
// PIB.flags3
constexpr uint8_t kPib3Option = 0x10;      // the caller's PIB option (start-up option 0x20)
}  // namespace q4
