// Messages on the machine's daemon queues: requests to the signaler (queue MCB::sig_qid) and
// commands to the flushers (queue MCB::flush_qid). Both carry the MCB's check word, which holds the
// machine's boot time, so that a message of an earlier boot is dropped unseen.
#pragma once
#include <cstdint>
#include <cstring>
#include "q4/layout.h"

#pragma pack(push, 1)
// A signaler request. Offsets count from the type; the text sent starts at +8.
struct signaler_msg {
    int64_t type;        // +0  request code
    uint32_t check;      // +8  check word
    uint16_t arg1;       // +12 signal (60, 61), line + 1 (80); for 81 the pid over +12..+15
    uint16_t arg2;       // +14 line + 1 for 60, 0 = every process
    uint8_t tail[20];    // +16 sender's PIB (60, 80, 81); for 61 the pid, then the sender's PIB at +20
};
struct flusher_msg {
    int64_t type;        // flusher index + 1
    uint32_t check;
    int32_t command;
    uint8_t unused[8];
};
#pragma pack(pop)
static_assert(sizeof(signaler_msg) == 36);
static_assert(sizeof(flusher_msg) == 24);
Q4_AT(signaler_msg, check, 8); Q4_AT(signaler_msg, arg1, 12); Q4_AT(signaler_msg, tail, 16);

namespace q4 {
// Signaler requests.
constexpr int kSigShutdown = 10, kSigFlush = 20, kSigFlushReq = 30, kSigIdleFlush = 31, kSigSignal = 60,
              kSigSignalPid = 61, kSigPause = 70, kSigTest = 80, kSigTestPid = 81;
// Flusher commands.
constexpr int kFlExit = 10, kFlFull = 20, kFlRequested = 30, kFlIdle = 31;
// Text bytes sent: requests without a sender, with a sender, and request 61.
constexpr int kSigLenPlain = 12, kSigLenSender = 24, kSigLenPid = 28, kSigRecvLen = 28;
constexpr int kFlLen = 16;
// The reply byte in the sender's PIB.
constexpr uint8_t kReplyDone = 2, kReplyFailed = 1;

inline uint64_t sig_pib(const signaler_msg& m) {
    uint64_t a;
    std::memcpy(&a, m.tail + (m.type == kSigSignalPid ? 4 : 0), 8);
    return a;
}
inline int32_t sig_pid(const signaler_msg& m) {
    int32_t p;
    std::memcpy(&p, m.type == kSigTestPid ? reinterpret_cast<const uint8_t*>(&m.arg1) : m.tail, 4);
    return p;
}
}  // namespace q4
