// The machine's error log: binary records appended to "yx.log" in the user temporary folder. Other
// processes of the machine append to the same file; each record goes out in one write, so the append
// mode keeps records whole, and the trailer of each lets a reader walk the file backwards.
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>
#include "q4/errlog_rec.h"
#include "q4/mpcb.h"
#include "q4/paths.h"
#include "vmhost/host.h"

namespace {
constexpr int kMaxData = q4::kErrlogMaxData;
constexpr int kLabelLen = sizeof(errlog_head::label);
using log_head = errlog_head;
}  // namespace

extern "C" void logperr(int code, int length, const void* data) {
    char path[1100];
    q4::path_join(path, sizeof path, q4::usrtmpdir(), "yx.log");
    const int fd = vm_machine_fd(open(path, O_WRONLY | O_APPEND | O_SYNC | O_NOFOLLOW | O_CLOEXEC));
    if (fd < 0) return;
    int n = (length < 0 || !data) ? 0 : (length > kMaxData ? kMaxData : length);
    const int padded = (n + 3) & ~3;
    uint8_t rec[sizeof(log_head) + kMaxData + 1 + 4];
    std::memset(rec, 0, sizeof rec);
    log_head h{};
    h.time = uint32_t(time(nullptr));
    const MCB* m = vm_mcb();
    h.key = m ? m->ipc_key : 0;
    h.code = uint16_t(code);
    h.line = gmpcb.line;
    h.length = uint16_t(n);
    std::strncpy(h.label, monrel, kLabelLen - 1);
    std::memcpy(rec, &h, sizeof h);
    if (n) std::memcpy(rec + sizeof h, data, size_t(n));
    const uint32_t trailer = uint32_t(sizeof h) + uint32_t(padded);
    std::memcpy(rec + trailer, &trailer, sizeof trailer);
    ssize_t w = write(fd, rec, trailer + sizeof trailer);
    (void)w;
    close(fd);
}
