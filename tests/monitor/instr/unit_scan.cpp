// The delimiter moves and scans over chains of frames in ordinary memory: stop tests, pre-increment
// positioning, one frame per issue, counts carried across issues and the delimiter table's clean-up.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <gtest/gtest.h>
#include "monitor/blocks.h"
#include "monitor/frame_bed.h"
#include "monitor/mon.h"
#include "monitor/regs.h"
#include "monitor/vregs.h"
#include "q4/hwswap.h"
#include "q4/mpcb.h"
#include "q4/pcb.h"

extern "C" {
void r_miid_fd(vregs*); void r_miid_fd_n(vregs*); void r_miidc_fd(vregs*); void r_miidt_1(vregs*);
void r_miid(vregs*); void r_sid_fd(vregs*); void r_sid_1(vregs*); void r_sid_1_i(vregs*);
void r_sid_1_n(vregs*); void r_sid_1_i_n(vregs*); void r_sid_fb(vregs*); void r_sid_fc_n(vregs*);
void r_sidt_1(vregs*); void r_sidc_fd(vregs*); void r_sid(vregs*); void r_sid_n(vregs*);
void r_sidt(vregs*);
}

namespace {

constexpr uint64_t kRet = 0x1000;   // a return address: completion adds 2

// Frames 10..15; 10 is the PCB, 11 -> 12 -> 13 and 14 -> 15 are chains.
struct chain_bed : q4test::frame_bed {
    uint8_t stop = 0;
    chain_bed() : frame_bed(6) { link(1, 2), link(2, 3), link(4, 5); }
    void put(int i, int d, const std::string& s) { std::memcpy(data(i) + d, s.data(), s.size()); }
    // Issues the instruction (r8 = register d, r9 = register s) until it completes; the issues taken.
    int run(void (*fn)(vregs*), int d, int s, int limit = 100) {
        for (int k = 1; k <= limit; ++k) {
            vregs r{};
            r.r8 = reinterpret_cast<uint64_t>(&gmpcb.reg[d]);
            r.r9 = reinterpret_cast<uint64_t>(&gmpcb.reg[s]);
            r.r10 = reinterpret_cast<uint64_t>(&stop);
            r.ret = kRet;
            fn(&r);
            if (r.ret == kRet + 2) return k;
            EXPECT_EQ(kRet, r.ret);
        }
        return -1;
    }
};

// One-frame stop tests of the scans: the byte the register stops on, from before displacement 0.
TEST(MonitorScan, StopTestsOfTheScans) {
    struct row { const char* what; void (*fn)(vregs*); uint8_t stop; std::string text; int on; };
    const row rows[] = {
        {"sid>fd", r_sid_fd, 0, "AB\xFE", 2},
        {"sid>fd passes lower marks", r_sid_fd, 0, "A\xFC\xFD\xFF", 3},
        {"sid>fb", r_sid_fb, 0, "AB\xFC", 2},
        {"sid>fc.n passes the marks", r_sid_fc_n, 0, "\xFD\xFE\xFF" "Q", 3},
        {"sid.1.i x stops on X", r_sid_1_i, 'x', "abXx", 2},
        {"sid.1 x passes X", r_sid_1, 'x', "abXx", 3},
        {"sid.1.n passes a run of the byte", r_sid_1_n, ' ', "   Z", 3},
        {"sid.1.i.n folds the run", r_sid_1_i_n, 'a', "aAaB", 3},
        {"sid.1 over 0xFF", r_sid_1, 0xFF, "\x80\xFE\xFF", 2},
    };
    for (const row& w : rows) {
        chain_bed b;
        b.put(1, 0, w.text);
        b.stop = w.stop;
        b.at(2, 1, -1);
        EXPECT_EQ(1, b.run(w.fn, 8, 2)) << w.what;
        EXPECT_EQ(std::make_pair(1, w.on), b.where(2)) << w.what;
    }
}

TEST(MonitorScan, VectorAndByteLoopsAgreeAtEveryPosition) {
    // The stop byte at each position of a long run, with the register starting at each alignment.
    for (int start = -1; start < 20; ++start) {
        for (int pos : {start + 1, start + 15, start + 16, start + 17, start + 40, 3999}) {
            if (pos <= start || pos > 3999) continue;
            chain_bed b;
            std::memset(b.data(1), 'A', 4000);
            b.data(1)[pos] = 0xFE;
            b.at(2, 1, start);
            ASSERT_EQ(1, b.run(r_sid_fd, 8, 2));
            EXPECT_EQ(std::make_pair(1, pos), b.where(2)) << start << " " << pos;
        }
    }
}

TEST(MonitorScan, MovesCopyTheStopByteAndLeaveBothRegistersOnIt) {
    chain_bed b;
    b.put(1, 10, "AB\xFE" "C");
    b.at(2, 1, 9);
    b.at(3, 4, 99);
    EXPECT_EQ(1, b.run(r_miid_fd, 3, 2));
    EXPECT_EQ(std::make_pair(1, 12), b.where(2));
    EXPECT_EQ(std::make_pair(4, 102), b.where(3));
    EXPECT_EQ(0, std::memcmp(b.data(4) + 100, "AB\xFE\0", 4));
    EXPECT_TRUE(gmpcb.reg[3].flags & q4::kRegModified);

    chain_bed n;
    n.put(1, 0, "\xFE\xFE" "AB");
    n.at(2, 1, -1);
    n.at(3, 4, -1);
    EXPECT_EQ(1, n.run(r_miid_fd_n, 3, 2));
    EXPECT_EQ(std::make_pair(4, 2), n.where(3));
    EXPECT_EQ(0, std::memcmp(n.data(4), "\xFE\xFE" "A\0", 4));

    chain_bed c;
    c.put(1, 0, "AB\xFE");
    c.at(2, 1, -1);
    c.at(3, 4, -1);
    c.set_count(10);
    EXPECT_EQ(1, c.run(r_miidc_fd, 3, 2));
    EXPECT_EQ(7, c.count());
}

TEST(MonitorScan, LimitedScanStopsWhenTheCountRunsOut) {
    chain_bed b;
    b.put(1, 0, "ABCDE");
    b.stop = 'Z';
    b.at(2, 1, -1);
    b.set_count(3);
    EXPECT_EQ(1, b.run(r_sidt_1, 8, 2));
    EXPECT_EQ(std::make_pair(1, 2), b.where(2));
    EXPECT_EQ(0, b.count());
    // A count of 0 completes at once and leaves the register.
    EXPECT_EQ(1, b.run(r_sidt_1, 8, 2));
    EXPECT_EQ(std::make_pair(1, 2), b.where(2));
    // The stop byte within the count: the count is lowered by the bytes passed, the stop included.
    b.set_count(10);
    b.stop = 'E';
    EXPECT_EQ(1, b.run(r_sidt_1, 8, 2));
    EXPECT_EQ(std::make_pair(1, 4), b.where(2));
    EXPECT_EQ(8, b.count());
}

TEST(MonitorScan, ScansCrossLinkedFramesOneIssuePerFrameAndCarryTheCount) {
    chain_bed b;
    std::memset(b.data(1), 'a', 4000);
    std::memset(b.data(2), 'b', 4000);
    b.data(3)[5] = 0xFE;
    b.at(2, 1, 9);
    b.set_count(9000);
    // Frame 1 from 10, frame 2 whole, frame 3 up to the mark: an issue per frame.
    EXPECT_EQ(3, b.run(r_sidc_fd, 8, 2));
    EXPECT_EQ(std::make_pair(3, 5), b.where(2));
    EXPECT_EQ(9000 - (3990 + 4000 + 6), b.count());
    // The c count wraps below zero without a check.
    b.set_count(1);
    b.data(3)[7] = 0xFF;
    EXPECT_EQ(1, b.run(r_sidc_fd, 8, 2));
    EXPECT_EQ(uint16_t(1 - 2), b.count());
}

TEST(MonitorScan, ASourceOnItsLastByteIsLinkedFirstAndMovesNothing) {
    chain_bed b;
    b.put(2, 0, "XY\xFE");
    b.at(2, 1, 3999);
    b.at(3, 4, -1);
    vregs r{};
    r.r8 = reinterpret_cast<uint64_t>(&gmpcb.reg[3]);
    r.r9 = reinterpret_cast<uint64_t>(&gmpcb.reg[2]);
    r.ret = kRet;
    r_miid_fd(&r);
    EXPECT_EQ(kRet, r.ret);
    EXPECT_EQ(std::make_pair(2, -1), b.where(2));   // before the next frame's first byte
    EXPECT_EQ(std::make_pair(4, -1), b.where(3));
    EXPECT_EQ(0, b.data(4)[0]);
    EXPECT_EQ(1, b.run(r_miid_fd, 3, 2));
    EXPECT_EQ(0, std::memcmp(b.data(4), "XY\xFE", 3));
}

TEST(MonitorScan, BothFramesEndingInOneIssueLinkTheSourceThenTheDestination) {
    chain_bed b;
    std::memset(b.data(1) + 3990, 'a', 10);
    b.put(2, 0, "bc\xFE");
    b.at(2, 1, 3989);
    b.at(3, 4, 3989);
    int issues = b.run(r_miid_fd, 3, 2);
    EXPECT_EQ(3, issues);   // moves 10 and links the source; links the destination; moves on
    EXPECT_EQ(std::make_pair(2, 2), b.where(2));
    EXPECT_EQ(std::make_pair(5, 2), b.where(3));
    EXPECT_EQ(0, std::memcmp(b.data(4) + 3990, "aaaaaaaaaa", 10));
    EXPECT_EQ(0, std::memcmp(b.data(5), "bc\xFE", 3));
}

TEST(MonitorScan, LimitedMoveOfZeroMovesNothingAndMovesStopAtTheCount) {
    chain_bed b;
    b.put(1, 0, "ABCDEF");
    b.stop = 'Z';
    b.at(2, 1, -1);
    b.at(3, 4, -1);
    b.set_count(0);
    EXPECT_EQ(1, b.run(r_miidt_1, 3, 2));
    EXPECT_EQ(std::make_pair(1, -1), b.where(2));
    b.set_count(4);
    EXPECT_EQ(1, b.run(r_miidt_1, 3, 2));
    EXPECT_EQ(std::make_pair(1, 3), b.where(2));
    EXPECT_EQ(std::make_pair(4, 3), b.where(3));
    EXPECT_EQ(0, std::memcmp(b.data(4), "ABCD\0", 5));
}

// The table forms clear the listed entries whether they complete or link, so each issue sets them.
TEST(MonitorScan, TableFormsClearTheListedEntriesOnEveryWayOut) {
    chain_bed b;
    std::memset(b.data(1), 'a', 4000);
    b.put(2, 0, "aa;b,");
    gmpcb.ndelims = 2;
    gmpcb.delims[0] = ';';
    gmpcb.delims[1] = ',';
    b.at(2, 1, 9);
    auto arm = [] { gmpcb.delim_table[uint8_t(';')] = gmpcb.delim_table[uint8_t(',')] = 1; };
    vregs r{};
    r.r8 = reinterpret_cast<uint64_t>(&gmpcb.reg[8]);
    r.r9 = reinterpret_cast<uint64_t>(&gmpcb.reg[2]);
    r.ret = kRet;
    arm();
    r_sid(&r);   // reaches the end of frame 1: links
    EXPECT_EQ(kRet, r.ret);
    EXPECT_EQ(0, gmpcb.delim_table[uint8_t(';')]);
    EXPECT_EQ(0, gmpcb.delim_table[uint8_t(',')]);
    EXPECT_EQ(2, gmpcb.ndelims);   // the list stays
    arm();
    r_sid(&r);
    EXPECT_EQ(kRet + 2, r.ret);
    EXPECT_EQ(std::make_pair(2, 2), b.where(2));
    EXPECT_EQ(0, gmpcb.delim_table[uint8_t(';')]);
    // The negated form passes the stop bytes: from the ';' it stops on the 'b'.
    arm();
    r.ret = kRet;
    gmpcb.reg[2].addr -= 1;
    r_sid_n(&r);
    EXPECT_EQ(std::make_pair(2, 3), b.where(2));
    EXPECT_EQ(0, gmpcb.delim_table[uint8_t(',')]);
    // A limited table form with a count of 0 still clears.
    arm();
    b.set_count(0);
    r.ret = kRet;
    r_sidt(&r);
    EXPECT_EQ(kRet + 2, r.ret);
    EXPECT_EQ(0, gmpcb.delim_table[uint8_t(';')]);
}

// An issue keeps nothing of its own: a register stored to its save slot and attached again (as after
// a frame fault or a re-dispatch in the middle of a move) gives the same result as going straight on.
TEST(MonitorScan, ReissueAfterTheRegistersWereStoredAndAttachedAgain) {
    chain_bed b;
    std::memset(b.data(1), 'q', 4000);
    b.put(2, 0, "rs\xFE");
    b.at(2, 1, 3000);
    b.at(3, 4, -1);
    EXPECT_EQ(0, b.run(r_miid_fd, 3, 2, 1) + 1);   // first issue only: a link, not complete
    // Store both registers as the dispatcher does and attach them from their slots again.
    for (int n : {2, 3}) {
        addr_reg* a = &gmpcb.reg[n];
        reg_slot* s = mon::slot_of(a);
        auto [i, d] = b.where(n);
        q4::put_hw(&s->fid, uint32_t(10 + i));
        s->disp = int16_t(d);
        s->flags = d < 0 ? q4::kSlotBefore : 0;
        a->flags = 0;
        mon::attach(a);
    }
    EXPECT_EQ(1, b.run(r_miid_fd, 3, 2));
    EXPECT_EQ(std::make_pair(2, 2), b.where(2));
    EXPECT_EQ(0, std::memcmp(b.data(4) + 998, "qrs\xFE", 4));
}

}  // namespace
