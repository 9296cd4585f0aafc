// Counted moves, fills, native-buffer moves and delimiter counts on the in-memory bench: one frame
// per register and issue, counts carried across issues, stop bytes, higher marks and the 32-bit
// counts that take at most 0x7060 delimiters per issue.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "monitor/blocks.h"
#include "monitor/frame_bed.h"
#include "monitor/vregs.h"
#include "q4/hwswap.h"
#include "q4/mpcb.h"

extern "C" {
void r_miit(vregs*); void r_miir(vregs*); void r_sit(vregs*); void r_mci(vregs*); void r_smci(vregs*);
void r_rv_miidt(vregs*); void r_rv_miidt_1(vregs*); void r_rv_miit(vregs*);
void r_vr_miidt(vregs*); void r_vr_miidt_1(vregs*); void r_vr_miit(vregs*);
void r_csicd(vregs*); void r_sicd(vregs*); void r_csicdx(vregs*); void r_sicdx(vregs*);
}

namespace {

constexpr uint64_t kRet = 0x1000;
using pos = std::pair<int, int>;

// Frames 1 -> ... -> 9 one chain, 10 -> 11 another.
struct bed : q4test::frame_bed {
    uint8_t stop = 0;
    uint64_t cell = 0;
    bed() : frame_bed(12) {
        for (int i = 1; i < 9; ++i) link(i, i + 1);
        link(10, 11);
    }
    uint8_t* pc() { return reinterpret_cast<uint8_t*>(pcb()); }
    void put(int i, int d, const std::string& s) { std::memcpy(data(i) + d, s.data(), s.size()); }
    uint32_t count32() { return q4::get_hw(pc() + 0x0C); }
    void set_count32(uint32_t v) { q4::put_hw(pc() + 0x0C, v); }
    // Issues the instruction until it completes; the issues taken.
    int run(void (*fn)(vregs*), int d, int s, uint64_t rdx = 0, int limit = 50) {
        for (int k = 1; k <= limit; ++k) {
            vregs v{};
            v.r8 = reinterpret_cast<uint64_t>(reg(d));
            v.r9 = reinterpret_cast<uint64_t>(reg(s));
            v.r10 = reinterpret_cast<uint64_t>(&stop);
            v.r11 = reinterpret_cast<uint64_t>(&cell);
            v.rdx = rdx;
            v.ret = kRet;
            fn(&v);
            if (v.ret == kRet + 2) return k;
            EXPECT_EQ(kRet, v.ret);
        }
        return -1;
    }
};

TEST(MonitorCount, CountedMoveOneFramePerRegisterAndIssue) {
    bed b;
    for (int i = 0; i < 4000; ++i) b.data(1)[i] = uint8_t(i * 7), b.data(2)[i] = uint8_t(i * 3);
    b.at(4, 1, -1);
    b.at(5, 10, 100);
    b.set_count(5000);
    // 3,899 (the destination's room), link the destination, 101, link the source, 1,000.
    EXPECT_EQ(5, b.run(r_miit, 5, 4));
    EXPECT_EQ(0, b.count());
    EXPECT_EQ(pos(2, 999), b.where(4));
    EXPECT_EQ(pos(11, 1100), b.where(5));
    EXPECT_EQ(0, std::memcmp(b.data(10) + 101, b.data(1), 3899));
    EXPECT_EQ(0, std::memcmp(b.data(11), b.data(1) + 3899, 101));
    EXPECT_EQ(0, std::memcmp(b.data(11) + 101, b.data(2), 1000));
    EXPECT_TRUE(bed::reg(5)->flags & q4::kRegModified);
    b.set_count(0);
    EXPECT_EQ(1, b.run(r_miit, 5, 4));
    EXPECT_EQ(pos(2, 999), b.where(4));
}

TEST(MonitorCount, MoveUpToR15) {
    bed b;
    b.put(1, 10, "abcdef");
    b.at(4, 1, 9);
    b.at(15, 1, 12);
    b.at(5, 10, -1);
    EXPECT_EQ(1, b.run(r_miir, 5, 4));
    EXPECT_EQ(bed::reg(15)->addr, bed::reg(4)->addr);
    EXPECT_EQ("abc", std::string(reinterpret_cast<char*>(b.data(10)), 3));
    EXPECT_EQ(0, b.data(10)[3]);
    // R15 two frames on: the source links on until it stands on R15.
    b.at(4, 1, 3990);
    b.at(15, 3, 20);
    b.at(5, 10, 0);
    EXPECT_EQ(7, b.run(r_miir, 5, 4));
    EXPECT_EQ(pos(3, 20), b.where(4));
    EXPECT_EQ(pos(11, 4030 - 4000), b.where(5));
}

TEST(MonitorCount, AdvanceStoreAndFill) {
    bed b;
    b.at(4, 1, 3000);
    b.set_count(9000);
    EXPECT_EQ(4, b.run(r_sit, 0, 4));   // 999, 4000, 4000 with a link each, then 1
    EXPECT_EQ(pos(4, 0), b.where(4));
    EXPECT_EQ(0, b.count());
    b.set_count(0);
    EXPECT_EQ(1, b.run(r_sit, 0, 4));
    EXPECT_EQ(pos(4, 0), b.where(4));
    b.at(4, 3, 3999);
    EXPECT_EQ(2, b.run(r_mci, 0, 4, 'Q'));   // links, then stores
    EXPECT_EQ('Q', b.data(4)[0]);
    EXPECT_EQ(pos(4, 0), b.where(4));
    // smci: count 0 stores nothing; 5000 copies across a frame end.
    b.at(5, 10, 99);
    b.set_count(0);
    EXPECT_EQ(1, b.run(r_smci, 0, 5, '*'));
    EXPECT_EQ(0, b.data(10)[100]);
    b.set_count(5000);
    EXPECT_EQ(2, b.run(r_smci, 0, 5, '*'));
    EXPECT_EQ(pos(11, 5000 - 3900 - 1), b.where(5));
    EXPECT_EQ(std::string(3900, '*'), std::string(reinterpret_cast<char*>(b.data(10)) + 100, 3900));
    EXPECT_EQ(std::string(1100, '*'), std::string(reinterpret_cast<char*>(b.data(11)), 1100));
    EXPECT_EQ(0, b.data(11)[1100]);
}

TEST(MonitorCount, NativeBufferIntoTheFrames) {
    bed b;
    std::string src = "0123456789ABCDEFGHIJ";
    b.cell = reinterpret_cast<uint64_t>(src.data());
    b.at(4, 1, 49);
    b.set_count32(10);
    EXPECT_EQ(1, b.run(r_rv_miit, 0, 4));
    EXPECT_EQ(reinterpret_cast<uint64_t>(src.data() + 10), b.cell);
    EXPECT_EQ(pos(1, 59), b.where(4));   // on the 10th byte written
    EXPECT_EQ("0123456789", std::string(reinterpret_cast<char*>(b.data(1)) + 50, 10));
    EXPECT_EQ(0u, b.count32());
    // A stop byte: moved, the cell after it.
    b.stop = 'C';
    b.set_count32(100);
    EXPECT_EQ(1, b.run(r_rv_miidt_1, 0, 4));
    EXPECT_EQ(pos(1, 62), b.where(4));
    EXPECT_EQ('C', b.data(1)[62]);
    EXPECT_EQ(reinterpret_cast<uint64_t>(src.data() + 13), b.cell);
    EXPECT_EQ(97u, b.count32());
    // The table form, cleared on the way out.
    gmpcb.ndelims = 1;
    gmpcb.delims[0] = 'F';
    gmpcb.delim_table['F'] = 1;
    EXPECT_EQ(1, b.run(r_rv_miidt, 0, 4));
    EXPECT_EQ('F', b.data(1)[65]);
    EXPECT_EQ(0, gmpcb.delim_table['F']);
    // Across a frame end: the register links and the move goes on.
    std::vector<uint8_t> big(6000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i % 251);
    b.cell = reinterpret_cast<uint64_t>(big.data());
    b.at(4, 1, 3000);
    b.set_count32(6000);
    EXPECT_EQ(3, b.run(r_rv_miit, 0, 4));
    EXPECT_EQ(0, std::memcmp(b.data(1) + 3001, big.data(), 999));
    EXPECT_EQ(0, std::memcmp(b.data(2), big.data() + 999, 4000));
    EXPECT_EQ(0, std::memcmp(b.data(3), big.data() + 4999, 1001));
}

TEST(MonitorCount, FramesIntoANativeBuffer) {
    bed b;
    b.put(1, 3995, "abcde");
    b.put(2, 0, "fgh;ij");
    std::vector<char> out(64, '.');
    b.cell = reinterpret_cast<uint64_t>(out.data());
    b.at(4, 1, 3994);
    b.stop = ';';
    b.set_count32(50);
    EXPECT_EQ(2, b.run(r_vr_miidt_1, 0, 4));   // to the frame end and the link, then on to the stop
    EXPECT_EQ("abcdefgh;.", std::string(out.data(), 10));
    EXPECT_EQ(pos(2, 3), b.where(4));   // on the stop byte read
    EXPECT_EQ(reinterpret_cast<uint64_t>(out.data() + 9), b.cell);
    EXPECT_EQ(41u, b.count32());
    // vr_miit returns at a frame end without linking; its next issue links.
    b.at(4, 1, 3994);
    b.cell = reinterpret_cast<uint64_t>(out.data());
    b.set_count32(8);
    EXPECT_EQ(3, b.run(r_vr_miit, 0, 4));
    EXPECT_EQ("abcdefgh;.", std::string(out.data(), 10));
    EXPECT_EQ(pos(2, 2), b.where(4));
}

TEST(MonitorCount, DelimiterCounts) {
    struct row { const char* what; void (*fn)(vregs*); std::string text; uint8_t d, mode; int count; int issues; int on; int left; };
    const row rows[] = {
        {"second FD", r_csicd, "A\xFD" "B\xFD" "C", 0xFD, 0, 2, 1, 3, 0},
        {"higher mark first", r_csicd, "A\xFD" "B\xFE", 0xFD, 0, 2, 1, 2, 1},
        {"one fewer, count 1", r_csicd, "A\xFD", 0xFD, 0x80, 1, 1, -1, 0},
        {"one fewer, count 3", r_csicd, "\xFD\xFD\xFD", 0xFD, 0x80, 3, 1, 1, 0},
        {"threshold: any byte as D", r_csicd, "xAxZA\xFD", 'A', 0x40, 2, 1, 4, 0},
        {"threshold stops above it", r_csicd, "xA\xFDZ", 'A', 0x40, 2, 1, 1, 1},
        {"folded", r_sicd, "abAB", 'b', 0, 2, 1, 3, 0},
        {"not folded", r_csicd, "aBcb", 'b', 0x40, 1, 1, 3, 0},
        {"mark on the first byte: before the frame", r_csicd, "\xFE", 0xFD, 0, 1, 1, -1, 1},
    };
    for (const row& w : rows) {
        bed b;
        b.put(1, 0, w.text);
        b.pc()[0x04] = 0xFC;
        addr_reg* a = b.at(4, 1, -1);
        a->flags |= 0x60;
        b.set_count(uint16_t(w.count));
        EXPECT_EQ(w.issues, b.run(w.fn, 0, 4, uint64_t(w.d) | uint64_t(w.mode) << 8)) << w.what;
        EXPECT_EQ(pos(1, w.on), b.where(4)) << w.what;
        EXPECT_EQ(w.left, b.count()) << w.what;
    }
}

// 30,000 delimiters across linked frames: at most 0x7060 per issue, the rest kept in the count.
TEST(MonitorCount, ThirtyTwoBitDelimiterCount) {
    bed b;
    for (int i = 1; i <= 9; ++i) std::memset(b.data(i), 0xFD, 4000);
    b.at(4, 1, 3899);
    b.set_count32(30000);
    vregs v{};
    v.r9 = reinterpret_cast<uint64_t>(bed::reg(4));
    v.rdx = 0xFD;
    v.ret = kRet;
    r_csicdx(&v);
    EXPECT_EQ(kRet, v.ret);
    EXPECT_EQ(29900u, b.count32());   // 100 delimiters and a frame end
    EXPECT_GT(b.run(r_csicdx, 0, 4, 0xFD), 1);
    EXPECT_EQ(0u, b.count32());
    EXPECT_EQ(pos(9, 1899), b.where(4));
    // More than 0x7060 in one frame run: the count goes down by 0x7060 and the instruction goes on
    // from the delimiter just found. The 16-bit forms would read the count's low word alone.
    b.at(4, 1, -1);
    b.set_count32(0x7060 + 5);
    EXPECT_GT(b.run(r_sicdx, 0, 4, 0xFD), 1);
    EXPECT_EQ(0u, b.count32());
    EXPECT_EQ(pos(8, (0x7060 + 5) - 7 * 4000 - 1), b.where(4));
}

}  // namespace
