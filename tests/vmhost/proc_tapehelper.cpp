// The tape helper and its client: a unit served for two processes in turn (write, rewind, read back,
// detach), a killed client leaving the unit free for the next, the safe queue mode, data addresses
// outside the registered region refused, and the one exit status for unknown commands.
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>
#include "common/machine/test_machine.h"
#include "monitor/blocks.h"
#include "monitor/tape/tape.h"
#include "q4/einfo.h"
#include "q4/mcb.h"
#include "q4/mpcb.h"
#include "q4/pib.h"
#include "q4/proc_alive.h"
#include "vmhost/tape_helper.h"

namespace {

// Everything the client and its helper share, in one shared mapping made before any fork.
struct shared_area {
    // Plain bytes rather than an MCB object: SetUp casts them and fills the fields the tests need.
    // The page alignment here and below starts each block on a page of its own.
    alignas(4096) uint8_t mcb[sizeof(MCB)];
    alignas(4096) tape_cb tcbs[48];
    alignas(4096) PIB pibs[2];
    alignas(4096) uint8_t req[4096];
    alignas(4096) uint8_t region[4 * 4096];
    // The entry holds a pointer to name in this same mapping, so it stays valid in every process
    // forked after SetUp.
    alignas(4096) tape_entry cfg[1];
    char name[64];
};

// SetUp builds a machine with two lines and one unit in shared memory before a test forks, so the
// test process, its clients and their helpers see one control block at the same addresses. A test
// drives the unit through op or round_trip and judges the outcome from the shared control block,
// the returned status and the processes left running.
class TapeHelper : public ::testing::Test {
public:
    shared_area* sh = nullptr;
    std::string dir;
    int key = 0;

    void SetUp() override {
        dir = q4test::make_dir("q4tapeh");
        ASSERT_FALSE(dir.empty());
        void* p = mmap(nullptr, sizeof(shared_area), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(MAP_FAILED, p);
        sh = new (p) shared_area();
        key = q4test::make_key();
        MCB* m = reinterpret_cast<MCB*>(sh->mcb);
        m->ipc_key = key;
        m->device_table = reinterpret_cast<uint64_t>(sh->tcbs);
        m->tape_table = reinterpret_cast<uint64_t>(sh->cfg);
        m->ntapes = 1;
        m->pib_table = reinterpret_cast<uint64_t>(sh->pibs);
        m->npibs = 2;
        std::snprintf(sh->name, sizeof sh->name, "%sdev", dir.c_str());
        // The unit is an ordinary empty file, so a written record outlasts the helper that wrote
        // it. The killed client test depends on this.
        close(open(sh->name, O_CREAT | O_WRONLY, 0600));
        sh->cfg[0] = tape_entry{sh->name, 512, 3, 0, nullptr};   // kind q: records of the asked size
        sh->pibs[0].pnum = 1;
        sh->pibs[1].pnum = 2;
        // The calls below are given no machine block, so the tables are filled and the block put
        // in gmpcb first.
        gmpcb.mcb = reinterpret_cast<uint64_t>(m);
        tape::tcb_init();
        htp_register(sh->region, sizeof sh->region);
        tape_helper_install();
        as_line(0);
    }
    void TearDown() override {
        // System V queues outlive the processes that used them, so they are removed by key. With
        // flags 0 msgget finds a queue without creating one, and a negative answer means this test
        // made none.
        for (int bits : {htp::kReqKeyBits, htp::kRepKeyBits}) {
            int q = msgget(key | bits, 0);
            if (q >= 0) msgctl(q, IPC_RMID, nullptr);
        }
        gmpcb.mcb = gmpcb.pib = 0;
        munmap(sh, sizeof(shared_area));
        q4test::remove_dir(dir);
    }

    // A forked child has its own gmpcb but shares the PIBs. It must call this before using the
    // unit, or it would act as the parent's line with the parent's pid.
    void as_line(int line) {
        gmpcb.pib = reinterpret_cast<uint64_t>(&sh->pibs[line]);
        sh->pibs[line].pid = getpid();
    }
    tape_req* rq() { return reinterpret_cast<tape_req*>(sh->req); }
    tape_cb* unit() { return &sh->tcbs[0]; }

    // One operation as the virtual code makes it: start it, then the status call collects it.
    int op(int code, int len = 0, int at = 0) {
        tape_req* r = rq();
        r->op = uint8_t(code);
        r->dev = 3;
        r->len = int16_t(len);
        r->tcb = 0;
        r->line1 = reinterpret_cast<PIB*>(gmpcb.pib)->pnum;
        // The call takes the address one byte below the data: at 100 passes region + 99, and the
        // bytes moved start at region + 100, where round_trip puts its text.
        uint8_t* data = sh->region + at - 1;
        if (!tape::tape_call(tape::kCallStart, r, data)) return -1000;
        // A detach is finished by the start call, so no status is collected for it.
        if (code == tape::OP_DETACH) return 0;
        r->op = 0;
        if (!tape::tape_call(tape::kCallStatus, r, data)) return -1000;
        // Status 0xFF becomes -1. Any other value is returned as it is, even with the top bit set
        // (0x80 gives 128), so callers test for a negative result before they test bits.
        return int8_t(r->status) < 0 && r->status == 0xFF ? -1 : r->status;
    }

    // Attaches the unit, writes the text, rewinds, reads it back and detaches; the failures as text.
    std::string round_trip(const std::string& text) {
        int code = 0;
        if (!tape::set_dev(-1, 0, 0, &code)) return "attach " + std::to_string(code);
        const uint8_t bad = tape::S_DEVERR | tape::S_XFER | tape::S_EOV;
        std::memcpy(sh->region + 100, text.data(), text.size());
        int s = op(tape::OP_WRITE, int(text.size()), 100);
        if (s < 0 || (s & bad)) return "write " + std::to_string(s);
        s = op(tape::OP_REW);
        if (s < 0 || !(s & tape::S_LOAD)) return "rewind " + std::to_string(s);
        // Clears both the written text at 100 and the target at 200, so the comparison can succeed
        // only with bytes the read delivered.
        std::memset(sh->region, 0, 4000);
        s = op(tape::OP_READ, int(text.size()), 200);
        if (s < 0 || (s & bad)) return "read " + std::to_string(s);
        std::string got(reinterpret_cast<char*>(sh->region + 200), text.size());
        if (got != text) return "read back " + got;
        // Taken before the detach, because afterwards the unit must report no helper and the pid
        // could not be learned.
        const int helper = htp_pid(unit());
        op(tape::OP_DETACH);
        if (unit()->owner || htp_pid(unit())) return "detach";
        if (q4::pid_running(helper)) return "helper still runs";
        return "";
    }
};

// A death by signal gives 128 plus its number, so SIGKILL (9) gives 137 and is not mistaken for an
// exit status of 0 or 1.
int wait_exit(pid_t pid) {
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace

TEST_F(TapeHelper, ServesTwoProcessesInTurn) {
    const pid_t a = fork();
    if (a == 0) {
        as_line(1);
        // The child ends with _exit. Returning from the body would run TearDown in it and remove
        // the queues and folder the parent still needs.
        _exit(round_trip("first process record").empty() ? 0 : 1);
    }
    ASSERT_EQ(0, wait_exit(a));
    EXPECT_EQ("", round_trip("second"));
}

TEST_F(TapeHelper, QueuesAreNotOpenToEveryone) {
    // A full round trip creates the queues; they are still there after the detach, which lets
    // their mode and size limit be read.
    ASSERT_EQ("", round_trip("x"));
    for (int bits : {htp::kReqKeyBits, htp::kRepKeyBits}) {
        msqid_ds ds{};
        ASSERT_EQ(0, msgctl(msgget(key | bits, 0), IPC_STAT, &ds));
        EXPECT_EQ(0660, ds.msg_perm.mode & 0777);
        EXPECT_EQ(2048u, ds.msg_qbytes);
    }
}

TEST_F(TapeHelper, KilledClientLeavesTheUnitFree) {
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    const pid_t c = fork();
    if (c == 0) {
        as_line(1);
        int code = 0;
        tape::set_dev(-1, 0, 0, &code);
        std::memcpy(sh->region + 100, "left by a killed client", 23);
        int s = op(tape::OP_WRITE, 23, 100);
        char b = (s >= 0 && !(s & tape::S_DEVERR)) ? 'y' : 'n';
        (void)!write(ready[1], &b, 1);
        // Holds the client attached until the signal comes, so it dies without a detach.
        pause();
        _exit(0);
    }
    char b = 0;
    ASSERT_EQ(1, read(ready[0], &b, 1));
    ASSERT_EQ('y', b);
    const int helper = htp_pid(unit());
    ASSERT_GT(helper, 0);
    kill(c, SIGKILL);
    // Reaping the client releases its pid, which a zombie would go on holding.
    wait_exit(c);
    // Waits at most 500 times 10 ms, 5 seconds, for the helper to notice that its client is gone.
    for (int i = 0; i < 500 && q4::pid_running(helper); ++i) usleep(10000);
    EXPECT_FALSE(q4::pid_running(helper));      // the helper ended with its client
    EXPECT_FALSE(tape::owner_alive(unit()));
    int code = 0;
    ASSERT_EQ(unit(), tape::set_dev(-1, 0, 0, &code));
    EXPECT_NE(0, op(tape::OP_REW) & tape::S_LOAD);
    std::memset(sh->region, 0, 4000);
    op(tape::OP_READ, 23, 200);
    EXPECT_EQ("left by a killed client", std::string(reinterpret_cast<char*>(sh->region + 200), 23));
    op(tape::OP_DETACH);
    EXPECT_EQ(0u, unit()->owner);
    close(ready[0]);
    close(ready[1]);
}

TEST_F(TapeHelper, AddressOutsideTheRegionIsRefused) {
    int code = 0;
    ASSERT_TRUE(tape::set_dev(-1, 0, 0, &code));
    tape_req* r = rq();
    r->op = tape::OP_WRITE;
    r->dev = 3;
    r->len = 10;
    r->tcb = 0;
    uint8_t outside[16] = {};
    // Calls tape_call directly because op builds its address from the region. The start call
    // itself succeeds; the refusal shows in the unit's status.
    ASSERT_TRUE(tape::tape_call(tape::kCallStart, r, outside));
    EXPECT_TRUE(unit()->status & tape::S_XFER);
    op(tape::OP_DETACH);
}

TEST_F(TapeHelper, ReadOfTooManyBytesIsATransferError) {
    int code = 0;
    ASSERT_TRUE(tape::set_dev(-1, 0, 0, &code));
    // 31000 bytes is more than the whole region of 4 * 4096 = 16384.
    EXPECT_TRUE(op(tape::OP_READ, 31000, 0) & tape::S_XFER);
    op(tape::OP_DETACH);
}

TEST_F(TapeHelper, UnknownCommandEndsTheHelperWithOneStatus) {
    htp::unit_info u;
    u.key = key;
    std::snprintf(u.path, sizeof u.path, "%s", sh->name);
    u.kind = 'q';
    // No client attaches in this test, so it creates the queues itself, under the keys that
    // TearDown removes.
    u.reqq = msgget(key | htp::kReqKeyBits, IPC_CREAT | 0600);
    u.repq = msgget(key | htp::kRepKeyBits, IPC_CREAT | 0600);
    ASSERT_GE(u.reqq, 0);
    for (int cmd : {15, 18, 99}) {
        const pid_t h = fork();
        if (h == 0) {
            freopen("/dev/null", "w", stderr);
            helper_main(0, &u, unit(), sh->region, sizeof sh->region);
            _exit(0);
        }
        htp::request r{1, cmd, 0, 0};
        // The size given to msgsnd leaves out the leading type field, as System V messages
        // require.
        ASSERT_EQ(0, msgsnd(u.reqq, &r, sizeof r - sizeof r.type, 0));
        EXPECT_EQ(htp::kExitUnknown, wait_exit(h)) << cmd;
    }
}
