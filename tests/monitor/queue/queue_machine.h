// The queues of a test machine (q4test::frame_machine): QCB areas laid out in its global segment, and
// a stand-in for the signaler that passes wake-ups (request 60) on to the processes of the lines.
// Shared by the queue suite and the queue bench.
#pragma once
#include <cerrno>
#include <csignal>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <unistd.h>
#include "common/machine/test_machine.h"
#include "monitor/queue/queue.h"
#include "q4/daemon_msg.h"

namespace q4test {

constexpr size_t kQcbArea = 0x7000;   // free room of the test machine's global segment

// Lays out the discard, forwarding, process, terminal and pool QCBs, makes this process line 0 and
// starts the queues; false when the queue start fails.
inline bool queue_areas(frame_machine& mc) {
    MCB* m = mc.m;
    uint64_t at = uint64_t(m) + kQcbArea;
    auto take = [&at](int n) { const uint64_t a = at; at += uint64_t(n) * sizeof(QCB); return a; };
    m->qcb_single1 = take(1);
    m->qcb_single2 = take(1);
    m->pib_qcbs = take(m->npibs);
    m->serial_qcbs = take(m->npibs);
    m->free_qcbs = take(m->npibs);
    for (int i = 0; i + 1 < m->npibs; ++i)
        reinterpret_cast<QCB*>(m->free_qcbs)[i].feed = m->free_qcbs + uint64_t(i + 1) * sizeof(QCB);
    enter(mc, 0);
    return qcb_qcbinit() == 0;
}

// Forks the stand-in signaler on a private message queue; its pid (or -1).
inline pid_t start_relay(MCB* m) {
    m->sig_qid = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    if (m->sig_qid < 0) return -1;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid != 0) {
        m->signaler_pid = pid;
        return pid;
    }
    // The relay ends with the test that forked it, even when that test aborts before its tear-down:
    // otherwise it keeps the test runner's output pipe open until the runner's time-out.
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    for (;;) {
        signaler_msg msg{};
        if (msgrcv(m->sig_qid, &msg, q4::kSigRecvLen, 0, 0) < 0) { if (errno == EINTR) continue; _exit(0); }
        if (msg.type == q4::kSigShutdown) _exit(0);
        if (msg.type == q4::kSigTestPid) {
            PIB* sender = reinterpret_cast<PIB*>(q4::sig_pib(msg));
            if (sender) sender->reply = kill(q4::sig_pid(msg), 0) == 0 ? q4::kReplyDone : q4::kReplyFailed;
            continue;
        }
        if (msg.type == q4::kSigSignal && msg.arg2 >= 1 && msg.arg2 <= m->npibs) {
            const PIB* p = reinterpret_cast<const PIB*>(m->pib_table) + (msg.arg2 - 1);
            if (p->pid > 0) kill(p->pid, msg.arg1);
        }
    }
}

}  // namespace q4test
