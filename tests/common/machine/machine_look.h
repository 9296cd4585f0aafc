// What the durability suites see of a running machine from outside: its write-back passes, its
// processes, a flush asked of its signaler; and the stop, check and start after a kill of its
// processes (restart_after_crash: the one sequence every crash suite runs).
#pragma once
#include <gtest/gtest.h>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <unistd.h>
#include <vector>
#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "q4/daemon_cb.h"
#include "q4/daemon_msg.h"
#include "q4/errlog_rec.h"
#include "q4/mcb.h"
#include "q4/pib.h"
#include "vmhost/vmhost.h"

namespace q4test {

// What the test needs of the running machine's global segment.
struct machine_view {
    uint32_t passes = 0;
    std::vector<int> pids;   // signaler, flushers, lines
    size_t daemons = 0;      // how many of pids are the signaler and the flushers
    bool pass_or_lock_held = false;   // a pass is under way, or the buffer-pool lock is held
    int sig_qid = -1;
    uint32_t check = 0;
};

inline machine_view look_at(const booted_machine& m) {
    machine_view v;
    const int gid = shmget(key_t(uint32_t(m.key) | VM_KEY_GLOBAL), 0, 0);
    if (gid < 0) return v;
    void* g = shmat(gid, nullptr, SHM_RDONLY);
    if (g == reinterpret_cast<void*>(-1)) return v;
    const MCB* mc = static_cast<const MCB*>(g);
    v.passes = __atomic_load_n(&mc->passes_done, __ATOMIC_SEQ_CST);
    v.sig_qid = mc->sig_qid;
    v.check = mc->check_word;
    if (mc->signaler_pid) v.pids.push_back(mc->signaler_pid < 0 ? -mc->signaler_pid : mc->signaler_pid);
    const flcb_entry* fl = reinterpret_cast<const flcb_entry*>(static_cast<const char*>(g) + q4::kFlcbAt);
    for (int i = 0; i < mc->nflushers && i < q4::kFlusherMax; i++)
        if (fl[i].pid > 0) v.pids.push_back(fl[i].pid);
    v.daemons = v.pids.size();
    v.pass_or_lock_held = __atomic_load_n(&mc->pass_writer, __ATOMIC_SEQ_CST) ||
                          __atomic_load_n(&mc->pass_owner, __ATOMIC_SEQ_CST) ||
                          __atomic_load_n(&mc->pool_lock_pid, __ATOMIC_SEQ_CST);
    const uint64_t table = mc->pib_table, npibs = mc->npibs;
    const int bid = shmget(key_t(m.key), 0, 0);
    void* b = bid >= 0 ? shmat(bid, nullptr, SHM_RDONLY) : reinterpret_cast<void*>(-1);
    if (b != reinterpret_cast<void*>(-1)) {
        const PIB* p = reinterpret_cast<const PIB*>(static_cast<const char*>(b) + (table - VM_BUFFER_ADDR));
        for (uint64_t i = 0; i < npibs; i++)
            if (p[i].pid > 0) v.pids.push_back(p[i].pid);
        shmdt(b);
    }
    shmdt(g);
    return v;
}

// The codes of the records of the error log at path (a machine's is m.dir + "yx.log"), in order.
inline std::vector<int> error_log_codes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    const std::string log = s.str();
    std::vector<int> codes;
    for (size_t at = 0; at + sizeof(errlog_head) + 4 <= log.size();) {
        errlog_head h;
        std::memcpy(&h, log.data() + at, sizeof h);
        codes.push_back(h.code);
        at += sizeof h + ((h.length + 3u) & ~3u) + 4;
    }
    return codes;
}

inline void ask_flush(const machine_view& v) {
    signaler_msg msg{};
    msg.type = q4::kSigFlush;
    msg.check = v.check;
    msgsnd(v.sig_qid, &msg, q4::kSigLenPlain, IPC_NOWAIT);
}

// Every process of the machine killed outright (SIGKILL), as a crash of the machine leaves it.
inline void kill_machine(const booted_machine& m) {
    for (int pid : look_at(m).pids) kill(pid, SIGKILL);
}

// Whether process pid is stopped by a signal (state T), polled for up to 60 seconds.
inline bool stopped_soon(pid_t pid) {
    for (int waited = 0; waited < 1200; ++waited) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
        std::string stat;
        if (!std::getline(f, stat)) return false;
        const size_t paren = stat.rfind(')');
        if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T') return true;
        usleep(50000);
    }
    return false;
}

// The machine after a kill of its processes: stopped (its IPC objects gone), then checked; the
// check's exit status, its output in *out.
inline int stop_and_check(const booted_machine& m, std::string* out) {
    m.run({booted_machine::machine_path(), "stop", m.dir}, out);
    return m.run({booted_machine::machine_path(), "check", m.dir}, out);
}

// The start after a crash of m (every process killed): the machine stopped, checked (the check must
// be clean), started again, r logged on and `file` opened. The file's number; 0 once a failure is
// recorded in the test.
inline int restart_after_crash(booted_machine& m, client& r, const std::string& file = "DATA") {
    std::string out;
    EXPECT_EQ(0, stop_and_check(m, &out)) << out;
    if (!m.start()) {
        ADD_FAILURE() << "the machine did not start after the crash";
        return 0;
    }
    const int logon = r.start(m);
    if (logon != 0) {
        ADD_FAILURE() << "the log-on after the crash answered " << logon << ": " << r.log();
        return 0;
    }
    const int f = r.open_file(file);
    if (f <= 0) ADD_FAILURE() << file << " was not opened after the crash: " << f;
    return f > 0 ? f : 0;
}

// The machine's configured flush period (seconds) set to s: true once done.
inline bool set_flush_period(const booted_machine& m, int s) {
    const std::string path = m.dir + "/tesk0";
    std::ifstream in(path);
    std::string text, line;
    bool set = false;
    while (std::getline(in, line)) {
        if (line.rfind("flush ", 0) == 0) {
            line = "flush " + std::to_string(s);
            set = true;
        }
        text += line + "\n";
    }
    in.close();
    std::ofstream out(path, std::ios::trunc);
    out << text;
    return set && bool(out.flush());
}

// Whether two more passes complete (the second began after the call) within 60 seconds; asks for them.
inline bool two_passes_more(const booted_machine& m) {
    const machine_view v = look_at(m);
    for (int waited = 0; waited < 1200; ++waited) {
        if (look_at(m).passes >= v.passes + 2) return true;
        if (waited % 10 == 0) ask_flush(v);
        usleep(50000);
    }
    return false;
}

}  // namespace q4test
