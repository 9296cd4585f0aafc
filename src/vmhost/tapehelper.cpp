// The tape helper's client in the database process: the queues of the machine, the start of a helper
// per unit, the requests and the collection of their replies (`q4tape`), and the stop of a helper
// when its unit is detached.
//
// Contract: one request per process is outstanding at a time; a request is sent only to a helper
// that runs; data addresses become offsets into the registered region, and an address outside it
// is refused with a transfer error and never sent. A helper dies with the process that started it,
// so a killed client leaves no helper behind, and a new helper begins with the unit's stale requests
// and replies removed.
#include "vmhost/tape_helper.h"
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include "monitor/blocks.h"
#include "q4/proc_alive.h"
#include "vmhost/vmhost.h"

namespace {

using namespace htp;
using tape::S_DONE;

constexpr int kUnits = EINFO_MAXTAPES;
constexpr int kPollUs = 10000;
constexpr int kStopPolls = 1000;             // 10 s for a helper to end after command 14
constexpr size_t kPcbErrWord = 0x0E;

unit_info tapeinfo[kUnits];
bool outstanding = false;
uint8_t* reg_base = nullptr;
size_t reg_len = 0;

void region(uint8_t** base, size_t* len) {
    if (!reg_base) {
        reg_base = reinterpret_cast<uint8_t*>(pinfo.bufaddr);
        reg_len = size_t(pinfo.coresz) * 4096;
    }
    *base = reg_base;
    *len = reg_len;
}

void set_pid(tape_cb* d, int pid) { q4::put_hw(&d->volsize, uint32_t(pid)); }

bool valid_unit(const tape_cb* d) { return d && d->unit < kUnits; }
long mtype(const tape_cb* d) { return long(d->unit) + 1; }

// The queue of key k, created with the safe mode and limit when missing; -1 when it cannot be set up.
int queue(int k) {
    int q = msgget(k, 0);
    if (q >= 0) return q;
    q = msgget(k, IPC_CREAT | kQueueMode);
    if (q < 0) return -1;
    msqid_ds ds{};
    if (msgctl(q, IPC_STAT, &ds) < 0) return -1;
    ds.msg_perm.uid = getuid();
    ds.msg_perm.gid = getgid();
    ds.msg_perm.mode = kQueueMode;
    ds.msg_qbytes = kQueueBytes;
    return msgctl(q, IPC_SET, &ds) < 0 ? -1 : q;
}

// Removes what a previous helper of the unit left: requests it did not take and replies not collected.
void drain(const unit_info& u, long type) {
    request r;
    while (msgrcv(u.reqq, &r, sizeof r - sizeof r.type, type, IPC_NOWAIT | MSG_NOERROR) >= 0) {}
    reply p;
    while (msgrcv(u.repq, &p, 0, type, IPC_NOWAIT | MSG_NOERROR) >= 0) {}
}

bool send(const unit_info& u, const request& r) {
    for (int i = 0; i < 2; ++i)
        if (msgsnd(u.reqq, &r, sizeof r - sizeof r.type, 0) == 0) return true;
    perror("msgsnd");
    return false;
}

char kind_letter(uint8_t type) {
    switch (type) {
    case 3: return 'q';
    case 4: return 'h';
    case 5: return '8';
    case 6: return 'd';
    default: return 'u';
    }
}

// htp_open's outcome on the status bits.
void opened(tape_cb* d, bool ok) {
    if (ok) {
        d->status |= S_DONE;
        d->flags2 &= uint8_t(~kFlag2Failed);
    } else {
        d->status &= uint8_t(~S_DONE);
    }
}

// Collects the reply of the outstanding request; false when the helper is gone.
void collect(tape_cb* d) {
    if (get_response(d)) {
        outstanding = false;
        d->flags2 &= uint8_t(~kFlag2Failed);
    } else {
        d->flags2 |= kFlag2Failed;
    }
}

int collect_outcome(tape_cb* d, tape_req* buf, uint8_t* addr, void* status) {
    if (!(d->flags2 & kFlag2Failed) && !(d->status & tape::S_EOV) && !htp_pid(d)) opened(d, htp_open(d, buf, addr));
    const bool usable = !(d->flags2 & kFlag2Failed) && ((d->status & tape::S_EOV) || htp_pid(d));
    int result = -1;
    if (usable && outstanding) collect(d);
    if (usable && !(d->flags2 & kFlag2Failed)) result = d->status;
    else if (status) std::memcpy(static_cast<uint8_t*>(status) + kPcbErrWord, &d->err, 2);
    buf->status = uint8_t(result);
    d->status &= uint8_t(tape::S_WPROT | S_DONE);
    d->flags2 &= uint8_t(~kFlag2Failed);
    return result;
}

bool is_data(int cmd) { return cmd == C_READ || cmd == C_WRITE; }

int send_request(int command, tape_cb* d, tape_req* buf, uint8_t* addr) {
    request r{mtype(d), command, buf->len, 0};
    const uint8_t* rec = reinterpret_cast<const uint8_t*>(buf);
    if (is_data(command) && addr >= rec && addr < rec + 4096) r.cmd = command == C_READ ? C_READ_LBL : C_WRITE_LBL;
    if (is_data(command)) {
        uint8_t* base;
        size_t len;
        region(&base, &len);
        if (!base || addr < base || addr >= base + len) {
            d->status |= tape::S_XFER;
            return -1;
        }
        r.offset = uint64_t(addr - base);
    }
    if (!send(tapeinfo[d->unit], r)) return -1;
    outstanding = true;
    return 0;
}

}  // namespace

extern "C" {

void htp_register(void* base, size_t len) {
    reg_base = static_cast<uint8_t*>(base);
    reg_len = len;
}

int htp_pid(const tape_cb* d) { return tape::is_helper_unit(d) ? int(q4::get_hw(&d->volsize)) : 0; }

int htp_chk(tape_cb* d) {
    const int pid = htp_pid(d);
    if (pid <= 0) return 0;
    if (waitpid(pid, nullptr, WNOHANG) == pid) return 0;   // our own helper, ended
    return q4::pid_running(pid);
}

int get_response(tape_cb* d) {
    reply p;
    for (;;) {
        if (msgrcv(tapeinfo[d->unit].repq, &p, 0, mtype(d), IPC_NOWAIT | MSG_NOERROR) >= 0) return 1;
        if (errno != ENOMSG && errno != EINTR) return 0;
        if (!htp_chk(d)) return 0;
        usleep(kPollUs);
    }
}

int starthelper(int unit, tape_cb* d, tape_req*) {
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // The helper ends with the process it serves.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(kExitStop);
        uint8_t* base;
        size_t len;
        region(&base, &len);
        helper_main(unit, &tapeinfo[unit], d, base, len);
        _exit(kExitStop);
    }
    outstanding = false;
    return pid > 0 ? pid : 0;
}

int htp_open(tape_cb* d, tape_req* buf, uint8_t*) {
    if (!valid_unit(d)) return 0;
    unit_info& u = tapeinfo[d->unit];
    u.key = mon::mcb()->ipc_key;
    snprintf(u.path, sizeof u.path, "%s", d->name ? d->name : "");
    u.reqq = queue(u.key | kReqKeyBits);
    u.repq = queue(u.key | kRepKeyBits);
    if (u.reqq < 0 || u.repq < 0) {
        perror("msgctl");
        return 0;
    }
    u.short_label = (d->opt & tape::kOptS) != 0;
    u.kind = kind_letter(d->type);
    msqid_ds ds;
    if (msgctl(u.reqq, IPC_STAT, &ds) < 0) {
        perror("msgctl");
        return 0;
    }
    if (!htp_chk(d)) {
        drain(u, mtype(d));
        const int pid = starthelper(d->unit, d, buf);
        d->err = uint16_t(pid ? 0 : errno);
        set_pid(d, pid);
    }
    return 1;
}

int q4tape(int command, tape_cb* d, tape_req* buf, uint8_t* addr, void* status) {
    if (!valid_unit(d)) return -1;
    if (command == C_COLLECT) return collect_outcome(d, buf, addr, status);
    if (!htp_chk(d)) {   // none recorded, or the recorded one is gone: a new helper
        const int ok = htp_open(d, buf, addr);
        opened(d, ok);
        if (!ok) return -1;
    }
    if (outstanding) {
        collect(d);   // the new request is not sent: the driver repeats it
        return 0;
    }
    return send_request(command, d, buf, addr);
}

void htp_shutdown(tape_cb* d) {
    if (!valid_unit(d)) return;
    unit_info& u = tapeinfo[d->unit];
    if (u.reqq < 0) u.reqq = queue(mon::mcb()->ipc_key | kReqKeyBits);
    const int pid = htp_pid(d);
    if (u.reqq >= 0) send(u, request{mtype(d), C_EXIT, 0, 0});
    for (int i = 0; pid > 0 && htp_chk(d) && i < kStopPolls; ++i) usleep(kPollUs);
    if (pid > 0 && htp_chk(d)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (u.repq >= 0) {
        reply p;
        while (msgrcv(u.repq, &p, 0, mtype(d), IPC_NOWAIT | MSG_NOERROR) >= 0) {}
    }
    set_pid(d, 0);
    outstanding = false;
}

}  // extern "C"

namespace {

void hook_call(int op, tape_cb* t, tape_req* rq, uint8_t* data, void* pcb) {
    sigset_t old = tape::hold_signals();
    q4tape(op, t, rq, data + 1, pcb);   // the data pointer names the byte before the data
    tape::release_signals(old);
}

}  // namespace

extern "C" void tape_helper_install(void) {
    tape_up.helper_call = hook_call;
    tape_up.helper_shutdown = htp_shutdown;
}
