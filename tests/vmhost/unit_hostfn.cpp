// Host functions called by table and slot from C++: the directories and tables, the per-level
// descriptor record, the guard of raw system-library slots, the hex helpers and Encrypt/Decrypt.
#include <algorithm>
#include <gtest/gtest.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>
#include "monitor/gate/gate.h"
#include "monitor/mon.h"
#include "monitor/pxcall.h"
#include "monitor/upcalls.h"
#include "q4/hwswap.h"
#include "q4/mcb.h"
#include "q4/mpcb.h"
#include "q4/pib.h"
#include "q4/sdata.h"
#include "vmhost/hostfn.h"

namespace {

// The argument list is stretched with zeros to PX_MAXARGS before the call, so a test may list just
// the arguments it cares about. The error code is copied out when the caller passed a place for
// it; the result alone does not show whether a slot was missing.
int64_t call(unsigned number, std::vector<int64_t> args = {}, int* err = nullptr) {
    int e = 0;
    args.resize(PX_MAXARGS);
    int64_t r = px_call(px_tbl, number, args.data(), &e);
    if (err) *err = e;
    return r;
}
// Packs a call number: the table from bit 12 up, the argument count in bits 8 to 11, the slot in
// the low 8 bits. Three arguments and slot 80 give 0x350 in the low 12 bits. A slot above 255
// would spill into the argument count.
unsigned num(int table, int argc, int slot) { return unsigned(table << 12 | argc << 8 | slot); }
int64_t w(const void* p) { return reinterpret_cast<int64_t>(p); }

// A host-call work area as the monitor allocates it, so that the guard accepts addresses inside.
struct WorkArea {
    alignas(16) char bytes[4096] = {};
    WorkArea() { set(bytes, sizeof bytes); }
    // gmpcb is global and outlives the test, so the area is withdrawn here; otherwise it would go
    // on naming stack memory that no longer exists.
    ~WorkArea() { set(nullptr, 0); }
    static void set(void* base, uint32_t size) {
        uint64_t b = reinterpret_cast<uint64_t>(base);
        // The offsets 0x3590 (address) and 0x3584 (size) count from the start of mpcb, while
        // hostcall is a member further in, so its own offset is taken off. memcpy stores the
        // address without asking for alignment.
        memcpy(gmpcb.hostcall + (0x3590 - offsetof(mpcb, hostcall)), &b, sizeof b);
        q4::put_hw(gmpcb.hostcall + (0x3584 - offsetof(mpcb, hostcall)), size);
    }
};

// Weighs its arguments differently so that a lost or swapped one shows: 3 and 4 give 304, the
// other way round 403.
int64_t t_upper(int64_t a, int64_t b) { return a * 100 + b; }

TEST(HostfnTables, SlotsByNumberAndEmptySlotsAreError138) {
    errno = 1234;
    // Starts at -1 so that the 0 expected below proves the call wrote it.
    int err = -1;
    EXPECT_EQ(call(num(PXT_SV, 0, 98), {}, &err), 1234);  // Q4GetErrno
    EXPECT_EQ(err, 0);
    EXPECT_EQ(call(num(PXT_SV2, 0, 98)), 1234);            // table 2 is the same table
    // These slots hold no function, in tables that are otherwise filled as well as in table
    // numbers without any. The call must come back with PX_ERR_NOFUNC and not jump through a null
    // entry.
    struct { int table, slot; } empty[] = {{PXT_SV, 99}, {PXT_SV, 114}, {PXT_SV, 128}, {3, 0},
                                           {PXT_MON, 0}, {PXT_COMMON, 2}, {PXT_COMMON, 111},
                                           {PXT_SOCKET, 16}, {PXT_SOCKET, 28}, {PXT_USER, 128},
                                           {PXT_COMMON, 200}, {PXT_VQXS, 0}, {PXT_PY, 8}};
    for (auto c : empty) {
        EXPECT_EQ(call(num(c.table, 0, c.slot), {}, &err), -1) << c.table << "/" << c.slot;
        EXPECT_EQ(err, PX_ERR_NOFUNC) << c.table << "/" << c.slot;
    }
    // The function answers in 32 bits, so the upper half of the 64-bit result is not relied on;
    // the value is narrowed before it is compared with -1.
    EXPECT_EQ(int32_t(call(num(PXT_MQS, 0, 0))), -1);  // a 32-bit result
    // The last filled slot of the table, next to slot 128 in the list above. It also answers -1,
    // and err, which is 0 here, is what tells an ordinary -1 from an empty slot.
    EXPECT_EQ(int32_t(call(num(PXT_USER, 0, 127), {}, &err)), -1);
    EXPECT_EQ(err, 0);
}

TEST(HostfnTables, UpperSlotsForwardOnceFilled) {
    // With nothing put in px_upper the slot itself exists but answers -1. The same number reaches
    // t_upper once the pointer is set, because the entry is looked up at call time.
    EXPECT_EQ(call(num(PXT_SV, 2, PXU_DOUCMD), {3, 4}), -1);
    px_upper[PXU_DOUCMD] = reinterpret_cast<px_fn>(&t_upper);
    EXPECT_EQ(call(num(PXT_SV, 2, PXU_DOUCMD), {3, 4}), 304);
    // px_upper is shared by the whole process, so the entry is emptied again for the tests that
    // follow.
    px_upper[PXU_DOUCMD] = nullptr;
    // The remaining entries are null. The array lives on this stack frame, which is why
    // px_up.py_table has to be reset before the test returns.
    void* const py[PX_PY_SLOTS] = {reinterpret_cast<void*>(&t_upper)};
    px_up.py_table = py;
    EXPECT_EQ(call(num(PXT_PY, 2, 0), {5, 6}), 506);
    px_up.py_table = nullptr;
}

TEST(HostfnTables, MonitorDirectoryDiffersInEntries1And12) {
    uint64_t dir[PX_DIRSIZE];
    // Only the address of this variable matters: it stands in for the monitor's own table and is
    // never called through.
    int own = 0;
    px_fill_pfunctbl(dir, &own);
    EXPECT_EQ(dir[PXT_MON], reinterpret_cast<uint64_t>(&own));
    EXPECT_EQ(dir[PXT_PY], 0u);
    EXPECT_EQ(dir[PXT_SV], reinterpret_cast<uint64_t>(px_tbl[PXT_SV]));
    EXPECT_EQ(dir[PXT_SOCKET], reinterpret_cast<uint64_t>(px_tbl[PXT_SOCKET]));
}

// A process's monitor set-up (mon_init) leaves the host's tables in its directory beside its own
// entry 1, and the monitor's calls through that directory reach them.
TEST(HostfnTables, MonitorInitFillsTheHostEntriesOfItsDirectory) {
    // The hooks have to be in place before mon_init, which fills the directory through them.
    px_monitor_hooks();
    mon_init(nullptr, nullptr, 0);
    EXPECT_EQ(gmpcb.pfunctbl[PXT_MON], reinterpret_cast<uint64_t>(px::px_bi));
    for (int t : {PXT_SV, PXT_SV2, PXT_COMMON, PXT_SOCKET, PXT_USER})
        EXPECT_EQ(gmpcb.pfunctbl[t], reinterpret_cast<uint64_t>(px_tbl[t])) << t;
    EXPECT_EQ(gmpcb.pfunctbl[PXT_PY], 0u);
    errno = 4321;
    int err = -1;
    int64_t args[PX_MAXARGS] = {};
    // Goes through the directory held in gmpcb rather than px_tbl, so it shows that the filled
    // entries can be called and not merely that their addresses agree.
    EXPECT_EQ(mon_up.px_call(gmpcb.pfunctbl, num(PXT_SV, 0, 98), args, &err), 4321);  // Q4GetErrno
    EXPECT_EQ(err, 0);
    mon_up.px_call(gmpcb.pfunctbl, num(PXT_PY, 0, 0), args, &err);
    EXPECT_EQ(err, PX_ERR_NOFUNC);
    // Both hooks are process-wide; taking them out keeps later tests from running with the monitor
    // joined to the host.
    mon_up.functbl_fill = nullptr;
    mon_up.px_call = nullptr;
}

// Gives a test an empty descriptor table and level 0, and puts both back afterwards. Clearing the
// table forgets records without closing anything, so a test that leaves descriptors open has to
// close them itself.
struct HostFd : ::testing::Test {
    void SetUp() override {
        memset(px_fd, 0, sizeof px_fd);
        __level = 0;
    }
    void TearDown() override {
        __level = 0;
        memset(px_fd, 0, sizeof px_fd);
    }
    int count() {
        int n = 0;
        // A handle of 0 marks a free entry, which is also why descriptor 0 cannot be recorded.
        for (auto& e : px_fd) n += e.handle != 0;
        return n;
    }
};

TEST_F(HostFd, CloseAllClosesThisAndDeeperLevelsOnly) {
    int fds[4];
    for (int lv = 0; lv < 4; lv++) {
        // p_open files the descriptor under the level current at that moment, so the loop leaves
        // one record at each of the levels 0 to 3.
        __level = lv;
        fds[lv] = p_open("/dev/null", O_RDONLY, 0);
        ASSERT_GT(fds[lv], 0);
    }
    __level = 2;
    p_closeall();
    // From level 2 the records of levels 2 and 3 go and those of 0 and 1 stay.
    EXPECT_EQ(count(), 2);
    // F_GETFD answers -1 for a closed number and otherwise the descriptor's flags; 0 means open
    // and without close-on-exec.
    EXPECT_EQ(fcntl(fds[0], F_GETFD), 0);
    EXPECT_EQ(fcntl(fds[1], F_GETFD), 0);
    EXPECT_EQ(fcntl(fds[2], F_GETFD), -1);
    EXPECT_EQ(fcntl(fds[3], F_GETFD), -1);
    close(fds[0]), close(fds[1]);
}

TEST_F(HostFd, CloseKindRules) {
    // The numbers 40 to 43 need not be open files: px_open just notes a handle and its kind, and
    // the bookkeeping is what is tested.
    px_open(40, PXK_SOCKET);
    px_open(41, PXK_SOCK_UNIX);
    px_open(42, PXK_SOCK_0);
    px_open(43, PXK_FD);
    px_close(43, PXK_STREAM);    // kind 2 never forgets a descriptor
    EXPECT_EQ(count(), 4);
    // Closing with PXK_FD forgets the three socket kinds as well as plain descriptors, so no
    // record is left.
    for (uintptr_t h : {40, 41, 42, 43}) px_close(h, PXK_FD);
    EXPECT_EQ(count(), 0);
    px_close(99, PXK_FD);        // not recorded: nothing happens
}

TEST_F(HostFd, DescriptorZeroAndFullTableAreNotRecorded) {
    int saved = dup(0);
    // open hands out the lowest free number, so freeing 0 makes the next p_open return 0. The real
    // standard input is kept in saved and put back below.
    close(0);
    int fd = p_open("/dev/null", O_RDONLY, 0);
    EXPECT_EQ(fd, 0);
    EXPECT_EQ(count(), 0);
    dup2(saved, 0);
    close(saved);
    // Three more handles than the table has entries. The surplus must be dropped without writing
    // past the end, and the count stops at PX_FD_COUNT. Handles start at 1001, so none is 0.
    for (int i = 1; i <= PX_FD_COUNT + 3; i++) px_open(uintptr_t(1000 + i), PXK_FD);
    EXPECT_EQ(count(), PX_FD_COUNT);
}

TEST_F(HostFd, StreamsAreRecordedAndForgotten) {
    FILE* f = p_fopen("/dev/null", "r");
    ASSERT_TRUE(f);
    EXPECT_TRUE(px_stream_ok(f));
    // Reopening replaces the record of f instead of adding a second one, hence the count of 1
    // below.
    FILE* g = p_freopen("/dev/zero", "r", f);
    ASSERT_TRUE(g);
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(p_fclose(g), 0);
    EXPECT_EQ(count(), 0);
}

// A record is a program's only while its number holds the file it was opened on: closed behind the
// record (a stream's close) or with another file put over it (dup2), the number is no longer held,
// and the level's end closes nothing that now sits there.
TEST_F(HostFd, ARecordGoesWithItsDescriptorWhateverClosedIt) {
    const int fd = p_open("/dev/null", O_RDONLY, 0);
    // Numbers 0 to 2 are the standard descriptors, which follow rules of their own, so the test
    // insists on one above them.
    ASSERT_GT(fd, 2);
    EXPECT_TRUE(px_fd_held(fd));
    // The stream takes over the descriptor: closing the stream closes the number too, without any
    // p_close on it. Its record has to go as well.
    FILE* f = p_fdopen(fd, "r");
    ASSERT_TRUE(f);
    EXPECT_EQ(0, p_fclose(f));
    EXPECT_FALSE(px_fd_held(fd)) << "the stream's close took the descriptor";
    EXPECT_EQ(0, count());

    const int other = p_open("/dev/zero", O_RDONLY, 0);
    ASSERT_GT(other, 2);
    const int machine = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(machine, 0);
    // dup2 closes what was on the number and puts the other file there in one step. The number
    // stays open throughout, so a test for openness alone could not notice the change.
    ASSERT_EQ(other, dup2(machine, other));
    EXPECT_FALSE(px_fd_held(other)) << "another file was put over the number";
    EXPECT_EQ(0, count());
    // Recorded, then replaced again: the level's end leaves what now sits on the number open.
    px_open(uintptr_t(other), PXK_FD);
    const int zero = open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(zero, 0);
    ASSERT_EQ(other, dup2(zero, other));
    p_closeall();
    // Any value from 0 up means the number is still open, so p_closeall must have seen that the
    // file on it was no longer the one recorded.
    EXPECT_GE(fcntl(other, F_GETFD), 0) << "the level's end closed a descriptor that was not its own";
    for (int d : {machine, zero, other}) close(d);
}

// A standard descriptor a host call closed is refused from then on, and never left free.
TEST_F(HostFd, AClosedStandardDescriptorIsRefusedAndKeptOccupied) {
    // Keeps the real standard error reachable, since the test closes number 2 and must give it
    // back.
    const int saved = dup(2);
    ASSERT_GE(saved, 0);
    EXPECT_TRUE(px_standard_ok(2));
    EXPECT_EQ(0, p_close(2));
    EXPECT_FALSE(px_standard_ok(2));
    EXPECT_GE(fcntl(2, F_GETFD), 0) << "the number was left free";
    // Were number 2 free, this open would receive it as the lowest free number, and later error
    // output would go into an unrelated file.
    const int next = open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GT(next, 2);
    close(next);
    // Lifts the refusal only; the file behind number 2 is put back by the dup2 that follows.
    px_standard_reset();
    EXPECT_TRUE(px_standard_ok(2));
    dup2(saved, 2);
    close(saved);
}

TEST_F(HostFd, LevelComesFromAnAttachedPcb) {
    // A page-aligned block plays the control block that base register 0 points to. Its level byte
    // is at offset 0x206.
    alignas(4096) static uint8_t page[4096];
    __level = 3;
    EXPECT_EQ(px_getlevel(), 3);
    page[0x206] = 5;
    // The whole register is saved, because both its address and its flags are changed and other
    // code in the process uses gmpcb.
    addr_reg saved = gmpcb.reg[0];
    gmpcb.reg[0].addr = reinterpret_cast<uint64_t>(page);
    // Without the attached flag the address is not to be trusted as a control block, and the level
    // comes from __level, as in the first check.
    gmpcb.reg[0].flags = q4::kRegAttached;
    EXPECT_EQ(px_getlevel(), 5);
    page[0x206] = 16;  // not a level: the run time's is used
    EXPECT_EQ(px_getlevel(), 3);
    gmpcb.reg[0] = saved;
}

TEST(Huponerr, SwitchesAndAnswers) {
    static MCB m;
    static PIB pib;
    // The chain that huponerr follows is built by hand: the PIB points to qcb, and qcb holds the
    // address of port at offset 0xE8.
    alignas(8) static uint8_t qcb[0x100], port[0x40];
    uint64_t port_addr = reinterpret_cast<uint64_t>(port);
    memcpy(qcb + 0xE8, &port_addr, 8);
    pib.qcb = reinterpret_cast<uint64_t>(qcb);
    uint64_t old_mcb = gmpcb.mcb, old_pib = gmpcb.pib;
    gmpcb.mcb = reinterpret_cast<uint64_t>(&m);
    gmpcb.pib = reinterpret_cast<uint64_t>(&pib);
    // The rows run in order and build on each other. Request 0 reports the state: 2 switches on
    // the part worth 10, 1 adds the part worth 1 (11), -2 takes the 10 away (1), -1 the rest (0).
    // The unknown request 7 answers -1 and leaves the state at 0.
    struct { int req, result, answer0; } cases[] = {
        {2, 1, 10}, {1, 1, 11}, {-2, 0, 1}, {-1, 0, 0}, {7, -1, 0}};
    for (auto c : cases) {
        EXPECT_EQ(huponerr(c.req), c.result) << c.req;
        EXPECT_EQ(huponerr(0), c.answer0) << c.req;
    }
    EXPECT_EQ(port[0x2B], 0);
    huponerr(2);
    // The MCB field is kept in swapped byte order, so the expected 1 is swapped before the
    // comparison.
    EXPECT_EQ(m.huponerr, q4::hw_swap(1));
    // m, pib and qcb belong to this test, so the saved pointers go back before other tests use
    // gmpcb.
    gmpcb.mcb = old_mcb, gmpcb.pib = old_pib;
}

TEST(HostfnGuard, AddressesOutsideAllowedRegionsAreRefused) {
    WorkArea wa;
    // Ordinary readable memory of this process, so a refusal below comes from the guard and not
    // from an unmapped page.
    char outside[64] = "outside";
    char* in = wa.bytes;
    strcpy(in, "abc");
    // memcpy (slot 80): inside both ways works, any outside address is refused.
    EXPECT_EQ(call(num(PXT_SV, 3, 80), {w(in + 100), w(in), 4}), w(in + 100));
    EXPECT_STREQ(in + 100, "abc");
    errno = 0;
    EXPECT_EQ(call(num(PXT_SV, 3, 80), {w(outside), w(in), 4}), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(call(num(PXT_SV, 3, 80), {w(in), w(outside), 4}), -1);
    // The start lies inside the area but 4090 + 16 = 4106 is past its 4096 bytes, so the length
    // has to be checked along with the address.
    EXPECT_EQ(call(num(PXT_SV, 3, 80), {w(in + 4090), w(in), 16}), -1);  // runs past the area
    EXPECT_EQ(call(num(PXT_SV, 1, 69), {w(in)}), 3);                       // strlen
    EXPECT_EQ(call(num(PXT_SV, 1, 69), {w(outside)}), -1);
    // Lying inside the work area is enough for reading and writing but not for free, which needs
    // the start of a block that was handed out.
    EXPECT_EQ(call(num(PXT_SV, 1, 6), {w(in)}), -1);                       // free of no allocation
    EXPECT_EQ(call(num(PXT_SV, 1, 6), {w(outside)}), -1);
    EXPECT_EQ(call(num(PXT_SV, 2, 94), {SIGUSR1, reinterpret_cast<int64_t>(&t_upper)}), -1);       // handler address
    // SIG_IGN is one of the system's fixed values and not a code address, so it is let through
    // where a function's address is refused.
    EXPECT_NE(call(num(PXT_SV, 2, 94), {SIGUSR1, reinterpret_cast<int64_t>(SIG_IGN)}), -1);
    signal(SIGUSR1, SIG_DFL);
    EXPECT_EQ(call(num(PXT_SV, 3, 35), {0, w(in), 0}), -1);                // shmat at an address
    EXPECT_EQ(call(num(PXT_SV, 1, 58), {w(in)}), -1);                      // shmdt of no attach
    EXPECT_EQ(call(num(PXT_SV, 2, 16), {'x', w(outside)}), -1);            // fputc on no stream
}

TEST(HostfnGuard, AllocatedBlocksAreUsableAndFreedOnce) {
    int64_t p = call(num(PXT_SV, 1, 25), {32});
    ASSERT_NE(p, 0);
    // Source and length end exactly at the block's last byte, 16 + 16 = 32, the furthest a 32-byte
    // block allows.
    EXPECT_EQ(call(num(PXT_SV, 3, 80), {p, p + 16, 16}), p);
    // The block may move when resized, so p is replaced by the result; the old address must not be
    // used again.
    p = call(num(PXT_SV, 2, 91), {p, 64});
    ASSERT_NE(p, -1);
    // The new bytes have no defined content, so memchr may find a zero or not. The one answer
    // ruled out is -1, the guard's refusal, which shows that the resized block is known with its
    // new length of 64.
    EXPECT_EQ(call(num(PXT_SV, 3, 82), {p, 0, 64}) == -1, false);          // memchr over 64 bytes
    EXPECT_EQ(call(num(PXT_SV, 1, 6), {p}), 0);
    EXPECT_EQ(call(num(PXT_SV, 1, 6), {p}), -1);                           // already freed
}

TEST(HostfnGuard, FormatsAreLimitedAndOutputBounded) {
    WorkArea wa;
    char* fmt = wa.bytes;
    // Leaves 4096 - 4000 = 96 bytes up to the end of the area, the bound the last two formats are
    // measured against.
    char* out = wa.bytes + 4000;
    // The accepted rows give the number of characters: "n=42" is 4, "000ff" is 5, "ok" is 2. The
    // refused ones would write through a pointer (%n), take a floating-point argument, take the
    // width from an argument (%*d), or read a string outside the area.
    struct { const char* fmt; int64_t arg; int64_t result; } cases[] = {
        {"n=%d", 42, 4}, {"%05x", 255, 5}, {"%s", w(wa.bytes + 2000), 2}, {"%n", w(out), -1},
        {"%f", 0, -1}, {"%*d", 3, -1}, {"%s", w("literal outside"), -1},
    };
    strcpy(wa.bytes + 2000, "ok");
    for (auto c : cases) {
        strcpy(fmt, c.fmt);
        EXPECT_EQ(call(num(PXT_SV, 3, 10), {w(out), w(fmt), c.arg}), c.result) << c.fmt;
    }
    strcpy(fmt, "%090d");  // 90 characters do not fit in the 96 bytes left... they do; 100 do not
    EXPECT_EQ(call(num(PXT_SV, 3, 10), {w(out), w(fmt), 1}), 90);
    // 100 characters and the closing zero need 101 bytes, more than the 96 available; the 90 above
    // need 91.
    strcpy(fmt, "%0100d");
    EXPECT_EQ(call(num(PXT_SV, 3, 10), {w(out), w(fmt), 1}), -1);
}

TEST(SmallHostfn, HexHelpers) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const unsigned char data[] = {0x00, 0xAB, 0x7F, 0x10};
    ASSERT_EQ(write(p[1], data, 4), 4);
    char text[16] = {};
    // Two digits per byte and the closing zero: (7 - 1) / 2 = 3 bytes, so 6 digits are returned
    // and the fourth byte stays in the pipe for the read further down.
    EXPECT_EQ(rdhex(p[0], text, 7), 6);  // size 7: at most 3 bytes
    EXPECT_STREQ(text, "00AB7F");
    std::string digits;
    // 150 pairs, alternately "0F" and "a5", make 300 digits and so 150 bytes. The lower-case pair
    // shows that both cases are read.
    for (int i = 0; i < 150; i++) digits += (i % 2) ? "a5" : "0F";
    EXPECT_EQ(whex(p[1], digits.c_str()), 150);
    unsigned char back[200];
    EXPECT_EQ(read(p[0], back, 1), 1);   // the 4th byte of the first write
    EXPECT_EQ(read(p[0], back, 200), 150);
    EXPECT_EQ(back[0], 0x0F);
    EXPECT_EQ(back[1], 0xA5);
    EXPECT_EQ(whex(p[1], "ABC"), 1);     // an odd last digit is dropped
    close(p[0]), close(p[1]);
    char hex[8] = {};
    const unsigned char src[] = {0xDE, 0xAD, 0xBE};
    // A size of 5 holds two bytes as four digits and the closing zero. The result points at the
    // first source byte not converted, so a caller can carry on from there.
    EXPECT_EQ(memxcpy(hex, src, 5), src + 2);
    EXPECT_STREQ(hex, "DEAD");
    EXPECT_EQ(stty(0, 0, ""), 0);
    EXPECT_EQ(stty(0, 0, "/nonexistent/tty"), -1);
    EXPECT_EQ(dtr("/nonexistent/tty"), -1);
    int fd = open("/dev/null", O_RDONLY);
    EXPECT_EQ(fsize(fd), 0);
    close(fd);
    EXPECT_EQ(fsize(-1), -1);
}

// ---- Encrypt and Decrypt

std::string params(const std::string& alg, int len, int size, const std::string& key = "") {
    std::string s = alg + char(mk::AM) + std::to_string(len) + char(mk::AM) + std::to_string(size);
    if (!key.empty()) s += char(mk::AM) + key;
    return s;
}

// The string is taken by value because Encrypt wants a writable buffer. The output gets two bytes
// per input byte, for input that is doubled by hex digits or escapes, plus 64 for whatever a form
// adds.
int enc(std::string p, const std::string& in, std::vector<unsigned char>& out, int* len) {
    out.assign(in.size() * 2 + 64, 0);
    return Encrypt(p.data(), reinterpret_cast<const unsigned char*>(in.data()), out.data(), len);
}
int dec(std::string p, const std::vector<unsigned char>& in, int n, std::vector<unsigned char>& out,
        int* len) {
    out.assign(size_t(n) + 64, 0);
    return Decrypt(p.data(), in.data(), out.data(), len);
}

TEST(Crypt, ParameterStrings) {
    std::vector<unsigned char> out;
    int len = 0;
    // The result separates the kinds of failure: -1 for a missing field, an unknown algorithm or a
    // wrong classic size, -2 for a 15-character key with algorithm 3, -3 for an output size that
    // is too small.
    struct { std::string p; int result; } bad[] = {
        {"", -1}, {std::string(1, char(mk::AM)) + "1" + char(mk::AM) + "8", -1}, {"5", -1},
        {"0" + std::string(1, char(mk::AM)) + "4", -1}, {params("9", 4, 8), -1}, {params("8", 4, 8), -1},
        {params("0", 4, 9), -1}, {params("3", 4, 8, std::string(15, 'k')), -2}, {params("3", 8, 15), -3},
    };
    for (auto& c : bad) EXPECT_EQ(enc(c.p, "ABCDEFGH", out, &len), c.result) << c.p;
    EXPECT_EQ(dec(params("0", 4, 8), out, 4, out, &len), -1);  // classic is one-way
}

TEST(Crypt, ClassicGivesEightDigitsAndASegmentMark) {
    std::vector<unsigned char> out, out2;
    int len = 0;
    ASSERT_EQ(enc(params("0", 4, 8), "ABCD", out, &len), 0);
    for (int i = 0; i < 8; i++) EXPECT_TRUE(isxdigit(out[i]) && !islower(out[i]));
    EXPECT_EQ(out[8], mk::SM);
    // With length -1 the end of the text is found from the text itself, so the result must match
    // the one for the explicit length 4.
    ASSERT_EQ(enc(params("0", -1, 8), "ABCD", out2, &len), 0);
    EXPECT_EQ(memcmp(out.data(), out2.data(), 9), 0);
}

TEST(Crypt, TestEncodingRoundTripsAndRejectsBadDigits) {
    std::vector<unsigned char> out, back;
    int len = 0;
    std::string in = "Hello\x01\x80";
    // With no parameter string Encrypt falls back to the test encoding, and the appended 0xFF ends
    // the input. Seven bytes become 14 digits. The comma expression sizes the buffer before its
    // address is taken.
    ASSERT_EQ(Encrypt(nullptr, reinterpret_cast<const unsigned char*>((in + "\xff").c_str()),
                      (out.assign(64, 0), out.data()), &len), 0);
    EXPECT_EQ(len, 14);
    EXPECT_EQ(out[14], mk::SM);
    int n = len;
    // The digits come out in upper case; lowering them checks that decoding takes either case.
    for (int i = 0; i < n; i++) out[size_t(i)] = static_cast<unsigned char>(tolower(out[size_t(i)]));
    // 14 digits give 7 bytes, and the size of 8 leaves one for the closing mark.
    ASSERT_EQ(dec(params("56", n, n / 2 + 1), out, n, back, &len), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back.data()), size_t(len)), in);
    // Two malformed inputs, each closed by a segment mark since their length is passed as -1: one
    // with a character that is no hex digit, one with an odd number of digits.
    std::vector<unsigned char> g = {'2', 'g', mk::SM}, odd = {'2', '0', '1', mk::SM};
    EXPECT_EQ(dec(params("56", -1, -1), g, 2, back, &len), -1);
    EXPECT_EQ(dec(params("56", -1, -1), odd, 3, back, &len), -1);
}

// Encrypts with algorithm 3 until some key stream byte lands on a mark, so escaping is exercised.
TEST(Crypt, OneCallEscapesMarksAndRoundTripsLongInput) {
    std::vector<unsigned char> out, back;
    bool escaped = false;
    // The key stream changes from call to call, so an escape cannot be forced; the loop tries
    // again until one turns up and gives up after 400 rounds.
    for (int seed = 0; seed < 400 && !escaped; seed++) {
        std::string in(100, '\0');
        for (size_t i = 0; i < in.size(); i++) in[i] = char((seed * 31 + int(i) * 7) & 0x7F);
        int len = 0;
        EXPECT_EQ(enc(params("3", 100, 233), in, out, &len), -3);  // no room for the counter block
        // The size must cover the worst case, in which every byte after the first two is escaped
        // into two: 2 + 2 * (16 + 100) = 234. One less is refused before it is known how many
        // escapes are needed.
        ASSERT_EQ(enc(params("3", 100, 234), in, out, &len), 0);
        ASSERT_GE(len, 2 + 16 + 100);
        for (int i = 0; i < len; i++) {
            EXPECT_NE(out[size_t(i)], mk::AM);
            EXPECT_NE(out[size_t(i)], mk::SM);
        }
        // 0xF0 introduces an escaped byte. The first two bytes are skipped because they are a
        // fixed lead-in ahead of the counter block.
        escaped = std::count(out.begin() + 2, out.begin() + len, 0xF0) > 0;
        int blen = 0;
        ASSERT_EQ(dec(params("3", len, 0), out, len, back, &blen), 0);  // beyond 32 bytes
        ASSERT_EQ(blen, 100);
        EXPECT_EQ(memcmp(back.data(), in.data(), 100), 0);
    }
    EXPECT_TRUE(escaped);
    std::vector<unsigned char> big(300, 0xF0);
    int len = 0;
    EXPECT_EQ(dec(params("7", 300, 0), big, 300, back, &len), 0);
}

// Encrypt's key set-up hands back the stream's counter block; Decrypt continues one stream from it
// across steps of any size.
TEST(Crypt, CounterStepsContinueTheStream) {
    std::string key(16, 'K'), data(50, 'd');
    std::vector<unsigned char> whole(64), back(64), counter(16);
    int len = 0;
    std::string p1 = params("1", 16, 16);
    ASSERT_EQ(Encrypt(p1.data(), reinterpret_cast<const unsigned char*>(key.data()), counter.data(), &len), 0);
    EXPECT_EQ(len, 16);
    // The counter block is needed to decrypt later, so a key set-up with nowhere to put it is
    // refused. The set-up is then repeated to start a stream whose block is kept.
    EXPECT_EQ(Encrypt(p1.data(), reinterpret_cast<const unsigned char*>(key.data()), nullptr, &len), -1);
    ASSERT_EQ(Encrypt(p1.data(), reinterpret_cast<const unsigned char*>(key.data()), counter.data(), &len), 0);
    std::string p2 = params("2", 50, 0);
    ASSERT_EQ(Encrypt(p2.data(), reinterpret_cast<const unsigned char*>(data.data()), whole.data(), &len), 0);
    std::vector<unsigned char> k(key.begin(), key.end());
    ASSERT_EQ(Decrypt(p1.data(), counter.data(), k.data(), &len), 0);  // decrypt takes the key as 3rd arg
    // 20 is not a multiple of 16, so the second step begins 4 bytes into a block. It succeeds only
    // if the position within the key stream is carried over between calls.
    std::string a = params("2", 20, 0), b = params("2", 30, 0);
    ASSERT_EQ(Decrypt(a.data(), whole.data(), back.data(), &len), 0);
    ASSERT_EQ(Decrypt(b.data(), whole.data() + 20, back.data() + 20, &len), 0);
    EXPECT_EQ(memcmp(back.data(), data.data(), 50), 0);
}

TEST(Crypt, CbcStepFinalisesAndReportsItsLength) {
    std::string key(32, 'Z');
    for (int n : {0, 5, 16, 33}) {
        std::string data(size_t(n), 'q');
        std::vector<unsigned char> out(n + 64), back(n + 64);
        int len = 0, blen = 0;
        // Padding adds 1 to 16 bytes, so a full block gains another one, and 17 bytes come on top:
        // n = 0 and 5 need 33, 16 needs 49, 33 needs 65. The total is thus one more than a
        // multiple of 16.
        const int need = 17 + (n / 16 + 1) * 16;
        std::string p4 = params("4", 0, 0), p5 = params("5", n, need, key), p6 = params("6", 0, 0);
        std::string short5 = params("5", n, need - 1, key);
        // Algorithm 4 opens the context, 5 does the work with it and 6 closes it. The decryption
        // below runs in the context opened here.
        ASSERT_EQ(Encrypt(p4.data(), nullptr, out.data(), &len), 0);
        // One byte too little is refused, and the context stays usable for the full-size call that
        // follows.
        EXPECT_EQ(Encrypt(short5.data(), reinterpret_cast<const unsigned char*>(data.data()), out.data(), &len), -1);
        ASSERT_EQ(Encrypt(p5.data(), reinterpret_cast<const unsigned char*>(data.data()), out.data(), &len), 0);
        EXPECT_EQ(len, need) << n;
        std::string d5 = params("5", len, len, key);
        ASSERT_EQ(Decrypt(d5.data(), out.data(), back.data(), &blen), 0);
        EXPECT_EQ(blen, n);
        EXPECT_EQ(memcmp(back.data(), data.data(), size_t(n)), 0);
        // Two bytes short is neither form (one short is whole blocks, the old form, whose padding
        // check passes by chance about once in 256 tries): refused.
        std::string d5cut = params("5", len - 2, len, key);
        EXPECT_EQ(Decrypt(d5cut.data(), out.data(), back.data(), &blen), -1);
        ASSERT_EQ(Encrypt(p6.data(), nullptr, out.data(), &len), 0);
    }
    // The last round closed the context with algorithm 6, so a step without a new algorithm 4 must
    // fail.
    std::string p5 = params("5", 4, 40);
    int len = 0;
    unsigned char o[48];
    EXPECT_EQ(Encrypt(p5.data(), reinterpret_cast<const unsigned char*>("abcd"), o, &len), -1);  // no context
}

// Each stream starts afresh: two encryptions of one text under one key differ, and both decrypt.
TEST(Crypt, TwoEncryptionsOfOneTextDifferAndBothDecrypt) {
    const std::string text = "the same text, twice over";
    const int n = int(text.size());
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    // One row per way of encrypting, behind a common signature so that a single loop can check
    // them. The functions capture nothing, which lets them be stored as plain pointers.
    struct form {
        const char* name;
        // Encrypts into out (its length), or decrypts out back into back (its length); 0 on success.
        int (*run)(bool enc, const unsigned char* in, int n, unsigned char* out, int* len);
    };
    static const form forms[] = {
        {"one call", [](bool e, const unsigned char* i, int k, unsigned char* o, int* l) {
             // 2 * k + 34 is the worst-case output size when encrypting. For decryption 0 is
             // passed.
             std::string p = params("3", k, e ? 2 * k + 34 : 0);
             return e ? Encrypt(p.data(), i, o, l) : Decrypt(p.data(), i, o, l);
         }},
        {"cbc", [](bool e, const unsigned char* i, int k, unsigned char* o, int* l) {
             std::string p4 = params("4", 0, 0), p5 = params("5", k, 0, "key"), p6 = params("6", 0, 0);
             int u = 0, r = Encrypt(p4.data(), nullptr, nullptr, &u);
             if (!r) r = e ? Encrypt(p5.data(), i, o, l) : Decrypt(p5.data(), i, o, l);
             // The context is closed even when the step failed, so the next run can open its own.
             // The step's result in r is kept and the one from closing is ignored.
             Encrypt(p6.data(), nullptr, nullptr, &u);
             return r;
         }},
        {"counter steps", [](bool e, const unsigned char* i, int k, unsigned char* o, int* l) {
             // the output holds the counter block, then the stream
             std::string p1 = params("1", 16, 16), p2 = params("2", e ? k : k - 16, 0);
             // Not const, because Decrypt takes the key through its output argument.
             unsigned char key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
             int u = 0;
             if (e) {
                 int r = Encrypt(p1.data(), key, o, &u);
                 if (!r) r = Encrypt(p2.data(), i, o + 16, &u);
                 *l = k + 16;
                 return r;
             }
             // The first 16 bytes of the input are the counter block stored by the encrypting
             // branch; the stream starts right after them.
             int r = Decrypt(p1.data(), i, key, &u);
             if (!r) r = Decrypt(p2.data(), i + 16, o, &u);
             *l = k - 16;
             return r;
         }},
    };
    for (const form& f : forms) {
        // The text has 25 characters, so the largest form needs at most 2 * 25 + 34 = 84 of the
        // 128 bytes.
        std::vector<unsigned char> a(128), b(128), back(128);  // room for every form
        int la = 0, lb = 0, lback = 0;
        ASSERT_EQ(f.run(true, in, n, a.data(), &la), 0) << f.name;
        ASSERT_EQ(f.run(true, in, n, b.data(), &lb), 0) << f.name;
        a.resize(size_t(la));  // the one-call form's length depends on the marks escaped
        b.resize(size_t(lb));
        // Equal output would mean that the same starting block was used twice under one key.
        EXPECT_NE(a, b) << f.name;
        for (auto* c : {&a, &b}) {
            ASSERT_EQ(f.run(false, c->data(), int(c->size()), back.data(), &lback), 0) << f.name;
            EXPECT_EQ(std::string(reinterpret_cast<char*>(back.data()), size_t(lback)), text) << f.name;
        }
    }
}

}  // namespace

// ---- the sorting of the slots by reach (hostfn_slots.tsv) ------------------------------------------

#include "vmhost/hostfn_slots.h"

namespace {

// Searches by slot number, since a row's position in the list need not match its slot. Returns
// null when there is no row; the tests that read ->r straight from the result depend on the slots
// they name being listed.
const pxs::slot_row* row_of(const pxs::slot_row* rows, size_t n, int slot) {
    for (size_t i = 0; i < n; ++i)
        if (rows[i].slot == slot) return &rows[i];
    return nullptr;
}

// Every filled slot of a table has its row, and every row names a filled slot.
template <size_t N>
void every_slot_sorted(const char* what, const px_fn* table, int slots, const pxs::slot_row (&rows)[N],
                       bool subset = false) {
    for (int s = 0; s < slots; ++s)
        if (table[s]) EXPECT_NE(nullptr, row_of(rows, N, s)) << what << " slot " << s << " is not sorted";
    // A table that shares its rows with a larger one leaves some of them unfilled, so the reverse
    // check is skipped for it.
    if (subset) return;
    // The slot is compared with the table size first, so a row with too large a number is reported
    // without reading past the table.
    for (const pxs::slot_row& r : rows)
        EXPECT_TRUE(r.slot < slots && table[r.slot]) << what << " row " << r.slot << " (" << r.name << ") has no function";
}

}  // namespace

TEST(HostfnSlots, EveryFilledSlotIsSortedByReach) {
    every_slot_sorted("px_bi_sv", px_bi_sv.data(), PX_SV_SLOTS, pxs::kSv);
    // The common table is checked against the rows of px_bi_sv, which cover more slots than it
    // fills, hence the subset flag.
    every_slot_sorted("px_bi_common", px_bi_common.data(), PX_COMMON_SLOTS, pxs::kSv, true);
    every_slot_sorted("px_socket_sv", px_socket_sv.data(), PX_SV_SLOTS, pxs::kSocket);
    for (int s = 0; s < px::kMonSlots; ++s)
        if (px::px_bi[s]) EXPECT_NE(nullptr, row_of(pxs::kMon, std::size(pxs::kMon), s)) << "monitor slot " << s;
    for (const pxs::slot_row& r : pxs::kMon) EXPECT_TRUE(r.slot < px::kMonSlots && px::px_bi[r.slot]) << r.name;
}

// The ways out of the process are sorted "host"; memory, own descriptors and streams "own".
TEST(HostfnSlots, ShellsSignalsIpcAndTheNetworkReachTheHost) {
    for (int s : {0, 22, 23, 30, 31, 32, 33, 34, 35, 58, 63, 64, 68, 85, 86, 89, 102, 111})
        EXPECT_EQ(pxs::HOST, row_of(pxs::kSv, std::size(pxs::kSv), s)->r) << "slot " << s;
    for (int s : {4, 14, 26, 52}) EXPECT_EQ(pxs::FOLDER, row_of(pxs::kSv, std::size(pxs::kSv), s)->r) << "slot " << s;
    for (int s : {6, 25, 29, 38, 80, 103, 104}) EXPECT_EQ(pxs::OWN, row_of(pxs::kSv, std::size(pxs::kSv), s)->r) << "slot " << s;
    for (const pxs::slot_row& r : pxs::kSocket) EXPECT_EQ(pxs::HOST, r.r) << r.name;
    // The Python and VQXS tables have a single row that speaks for the whole table, so there is no
    // lookup by slot.
    EXPECT_EQ(pxs::HOST, pxs::kPy.r);
    EXPECT_EQ(pxs::HOST, pxs::kVqxs.r);
    EXPECT_EQ(pxs::HOST, row_of(pxs::kMon, std::size(pxs::kMon), 12)->r) << "pkill";
}

// The machine's own doors refuse the host only in a session without the right.
TEST(HostfnSlots, TheMonitorRefusesTheHostToASessionWithoutTheRight) {
    px_set_session(PX_RIGHT_MACHINE, nullptr);
    // Slot 85 is sorted HOST in the test above and slot 80 OWN. The same number 85 is let through
    // for the machine, refused with EPERM for a session without the right, and let through again
    // once the right is given, while 80 passes even in the refused session.
    EXPECT_EQ(0, px_monitor_refused(0, 85));
    px_set_session(PX_RIGHT_REFUSED, "MAIN");
    EXPECT_EQ(EPERM, px_monitor_refused(0, 85));
    EXPECT_EQ(EPERM, px_monitor_refused(1, 12));
    EXPECT_EQ(EPERM, px_monitor_refused(11, 10));
    EXPECT_EQ(0, px_monitor_refused(0, 80));
    EXPECT_EQ(0, px_monitor_refused(0, 39));
    px_set_session(PX_RIGHT_HOST, "MAIN");
    EXPECT_EQ(0, px_monitor_refused(0, 85));
    EXPECT_EQ(1, px_host_granted());
    // The session is process-wide, so the machine's own right is put back for whatever runs next.
    px_set_session(PX_RIGHT_MACHINE, nullptr);
}

// The account's folder: made on first use, paths stay inside it, only regular files.
TEST(HostfnSlots, AccountFolderPathsStayInside) {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/q4accXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    setenv("Q4_LIBDIR", dir, 1);
    px_set_session(PX_RIGHT_REFUSED, "main");
    // Creates the file and, on the way, the folder itself. The account was given as "main" but its
    // folder is named MAIN.
    const int fd = px_account_open("notes", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(3, write(fd, "abc", 3));
    close(fd);
    const std::string folder = std::string(dir) + "/accounts/MAIN/";
    EXPECT_EQ(0, access((folder + "notes").c_str(), R_OK));
    const std::string outside = std::string(dir) + "/secret";
    // The target really exists, so the refusals below cannot be explained by a missing file.
    close(open(outside.c_str(), O_WRONLY | O_CREAT, 0600));
    EXPECT_EQ(0, symlink(outside.c_str(), (folder + "link").c_str()));
    // An absolute path, a climb out of the folder, a link inside it that leads out, a climb that
    // first passes through the account's own name, and a file under /proc. Each must fail with
    // EACCES; errno is cleared beforehand so that an old value cannot satisfy the check.
    for (const char* p : {"/etc/passwd", "../../secret", "link", "../MAIN/../../secret", "/proc/self/mem"}) {
        errno = 0;
        EXPECT_EQ(-1, px_account_open(p, O_RDONLY, 0)) << p;
        EXPECT_EQ(EACCES, errno) << p;
    }
    EXPECT_EQ(0, mkfifo((folder + "fifo").c_str(), 0600));
    // The name is inside the folder but is not a regular file. A plain blocking open for reading
    // would wait here for a writer, so the refusal also keeps the call from hanging.
    EXPECT_EQ(-1, px_account_open("fifo", O_RDONLY, 0));
    EXPECT_EQ(-1, px_account_unlink("../../secret"));
    EXPECT_EQ(0, access(outside.c_str(), F_OK));
    FILE* f = px_account_fopen("notes", "r");
    ASSERT_NE(nullptr, f);
    fclose(f);
    EXPECT_EQ(0, px_account_unlink("notes"));
    EXPECT_NE(0, access((folder + "notes").c_str(), F_OK));
    // The account name becomes part of the path, so one that climbs out of the accounts directory
    // must be refused even for a harmless file name.
    px_set_session(PX_RIGHT_REFUSED, "../x");
    EXPECT_EQ(-1, px_account_open("notes", O_RDONLY, 0));
    px_set_session(PX_RIGHT_MACHINE, nullptr);
    unsetenv("Q4_LIBDIR");
    // The name comes from the fixed pattern above and holds no characters special to the shell.
    std::string cmd = std::string("rm -rf ") + dir;
    EXPECT_EQ(0, system(cmd.c_str()));
}
