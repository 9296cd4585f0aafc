// The tape helper: a child of a database process that owns one tape unit's device (types 3 to 6) and
// carries out one operation at a time, and its client `q4tape`, which the monitor's tape device call
// reaches through its hook table. Requests and replies travel on two System V queues of the machine
// (keys K | 0x7a9e0000 and K | 0x0c7be000, mode 0660), told apart by type = unit number + 1; the
// outcome travels in the unit's TCB (status bits, error word).
//
// Contract (safe form): a request names its data by offset into the buffer region the client
// registered before the helper was forked (the frame buffers by default), never by raw address; the
// helper copies only inside that region, following a frame chain only while the next frame lies in
// it. One request per database process is outstanding at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include "monitor/tape/tape.h"

namespace htp {

constexpr int kReqKeyBits = 0x7a9e0000, kRepKeyBits = 0x0c7be000;
constexpr int kQueueMode = 0660;
constexpr int kQueueBytes = 2048;
constexpr int kHelperBuf = 131072;
constexpr int kMaxCount = 30720;
constexpr int kBlockRead = 65536, kQicBlock = 512;
constexpr int kShortLabel = 80, kLongLabel = 512;

enum command : int32_t {
    C_COLLECT = 0, C_READ = 1, C_WRITE = 2, C_FWDF = 3, C_FWDR = 4, C_BCKF = 5, C_BCKR = 6, C_REW = 7,
    C_UNLD = 8, C_WEOF = 10, C_EOD = 13, C_EXIT = 14, C_READ_LBL = 16, C_WRITE_LBL = 17,
};
enum result : int {
    R_DONE = 0, R_MARK = 1, R_EOT = 2, R_IOERR = 3, R_COUNT = 4, R_LOAD = 5, R_NOOPEN = 6,
};
// Exit statuses of the helper: command 14, and one status for every command or result it does not
// know (the helper ends then without a reply, and the client sees it gone).
constexpr int kExitStop = 1, kExitUnknown = 3, kExitNoBuffer = 253;
constexpr uint16_t kErrNoOpen = 14;          // error word after a device that cannot be opened
constexpr uint8_t kFlag2Failed = tape::kFlag2Failed;

// The request's text (16 bytes after the type).
struct request {
    long type;
    int32_t cmd;
    int32_t count;
    uint64_t offset;                         // into the registered region
};
struct reply {
    long type;
};

// The helper's record of the unit, filled by the client before the fork.
struct unit_info {
    int reqq = -1, repq = -1;
    int key = 0;
    int short_label = 0;
    char kind = 'u';                         // q, h, 8, d or u
    char path[64] = {};
};

}  // namespace htp

extern "C" {
// The region the helper may copy into and out of; requests name offsets in it. Until a region is
// registered, the frame buffers of the start-up record are used.
void htp_register(void* base, size_t len);
// Monitor entry: command 1..17 sends a request for the unit (or only collects the previous one's
// reply); command 0 collects the outcome. dev is the unit's TCB, buf the request block (its record
// length and status byte), addr the data address, status the PCB (error word: the second
// half of PCB::acc_lo).
int q4tape(int command, tape_cb* dev, tape_req* buf, uint8_t* addr, void* status);
int htp_open(tape_cb* dev, tape_req* buf, uint8_t* addr);
int starthelper(int unit, tape_cb* dev, tape_req* buf);
int get_response(tape_cb* dev);
int htp_chk(tape_cb* dev);
void htp_shutdown(tape_cb* dev);
// The helper's body; returns only when it cannot start (no request queue).
int helper_main(int unit, const htp::unit_info* info, tape_cb* dev, uint8_t* base, size_t len);
// Fills the monitor's hook table with the client.
void tape_helper_install(void);
// The unit's helper pid as the TCB records it (0 none).
int htp_pid(const tape_cb* dev);
}
