// Rounds of a crash of every machine process while four clients write: after each, the stopped
// machine's files check clean, the machine boots again, and every item acknowledged before the
// last write-back pass that completed reads back byte for byte. CI runs a few rounds;
// scripts/crash-campaign runs many (Q4_CRASH_ROUNDS).
#include <gtest/gtest.h>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "q4/daemon_cb.h"
#include "q4/daemon_msg.h"
#include "q4/mcb.h"
#include "q4/pib.h"
#include "vmhost/vmhost.h"

namespace {

using q4test::booted_machine;
using q4test::client;

constexpr int kWriters = 4;

// What the test needs of the running machine's global segment.
struct machine_view {
    uint32_t passes = 0;
    std::vector<int> pids;   // signaler, flushers, lines
    int sig_qid = -1;
    uint32_t check = 0;
};

machine_view look_at(const booted_machine& m) {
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

void ask_flush(const machine_view& v) {
    signaler_msg msg{};
    msg.type = q4::kSigFlush;
    msg.check = v.check;
    msgsnd(v.sig_qid, &msg, q4::kSigLenPlain, IPC_NOWAIT);
}

std::string item_id(int round, int w, int k) {
    return "r" + std::to_string(round) + "w" + std::to_string(w) + "k" + std::to_string(k);
}

// A text of its own for each item; every ninth is long enough to live in a chain of its own.
std::string item_text(int round, int w, int k) {
    const std::string unit = item_id(round, w, k) + " abcdefghij ";
    const size_t len = k % 9 == 8 ? 13000 : 20 + size_t(k * 37 % 700);
    std::string t;
    while (t.size() < len) t += unit;
    t.resize(len);
    return t;
}

// A writer: new items one after another, each acknowledged in acked[w] once its write answered.
[[noreturn]] void writer(const booted_machine& m, int round, int w, std::atomic<int>* acked) {
    client c;
    if (c.start(m) != 0) _exit(2);
    const int f = c.open_file("DATA");
    if (f <= 0) _exit(3);
    for (int k = 1;; ++k) {
        if (c.write_item(f, item_id(round, w, k), item_text(round, w, k)) != 0) _exit(4);
        acked[w].store(k, std::memory_order_seq_cst);
    }
}

// Whether every finding of a check's output is of frames that nothing reaches.
bool only_lost_frames(const std::string& out) {
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(at, end - at);
        at = end + 1;
        if (line.empty() || line.rfind("check of ", 0) == 0 || line.rfind("a complete write-back pass", 0) == 0) continue;
        if (line.find("frames of the used space are reached by nothing") == std::string::npos) return false;
    }
    return true;
}

int rounds() {
    const char* r = std::getenv("Q4_CRASH_ROUNDS");
    const int n = r ? std::atoi(r) : 2;
    return n > 0 ? n : 2;
}

TEST(CrashCampaign, EveryItemAPassTookSurvivesAKillOfEveryProcess) {
    booted_machine m;
    ASSERT_TRUE(m.make(12, 0, {"--file", "DATA=101"}));
    ASSERT_TRUE(m.start());
    auto* acked = static_cast<std::atomic<int>*>(
        mmap(nullptr, sizeof(std::atomic<int>) * kWriters, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(MAP_FAILED, static_cast<void*>(acked));
    std::vector<std::vector<int>> kept;   // per round, per writer: items a completed pass holds
    for (int round = 0; round < rounds(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (int w = 0; w < kWriters; ++w) acked[w].store(0);
        std::vector<pid_t> writers;
        for (int w = 0; w < kWriters; ++w) {
            const pid_t p = fork();
            if (p == 0) writer(m, round, w, acked);
            writers.push_back(p);
        }
        // Writes flow for a while; then what is acknowledged is noted and two passes are awaited:
        // the second began after the note.
        for (int waited = 0; waited < 200 && acked[0].load() < 20; ++waited) usleep(50000);
        std::vector<int> noted(kWriters);
        machine_view v = look_at(m);
        for (int w = 0; w < kWriters; ++w) noted[w] = acked[w].load();
        const uint32_t from = v.passes;
        for (int waited = 0; waited < 600 && look_at(m).passes < from + 2; ++waited) {
            if (waited % 10 == 0) ask_flush(v);
            usleep(50000);
        }
        v = look_at(m);
        ASSERT_GE(v.passes, from + 2);
        // Every process of the machine at once, the writers still writing.
        for (int pid : v.pids) kill(pid, SIGKILL);
        for (pid_t p : writers) kill(p, SIGKILL);
        for (pid_t p : writers) waitpid(p, nullptr, 0);
        kept.push_back(noted);
        std::string out;
        m.run({booted_machine::machine_path(), "stop", m.dir}, &out);
        // Nothing is reached twice, off the layout or wrongly free. A pass that a process had to
        // run in the middle of its own update (the pool full of modified frames) may leave frames
        // it had taken reached by nothing; the start's check gives them back to the free chain.
        const int checked = m.run({booted_machine::machine_path(), "check", m.dir}, &out);
        EXPECT_TRUE(checked == 0 || (checked == 1 && only_lost_frames(out))) << out;
        ASSERT_TRUE(m.start());
        // Every kept item of every round so far reads back as written.
        client c;
        ASSERT_EQ(0, c.start(m)) << c.log();
        const int f = c.open_file("DATA");
        ASSERT_GT(f, 0);
        for (int r = 0; r <= round; ++r)
            for (int w = 0; w < kWriters; ++w)
                for (int k = 1; k <= kept[size_t(r)][size_t(w)]; ++k) {
                    std::string text;
                    ASSERT_EQ(0, c.read_item(f, item_id(r, w, k), &text)) << item_id(r, w, k);
                    ASSERT_EQ(item_text(r, w, k), text) << item_id(r, w, k);
                }
        c.finish();
    }
    munmap(acked, sizeof(std::atomic<int>) * kWriters);
    ASSERT_TRUE(m.stop());
    std::string out;
    EXPECT_EQ(0, m.run({booted_machine::machine_path(), "check", m.dir}, &out)) << out;
}

}  // namespace
