// Number conversions on the in-memory bench: decimal and hexadecimal parses with decimal places,
// digit limits, signs and overflow, parses resumed across linked frames, digits added to fields of
// every width and fields written out as hexadecimal digits.
#include <cstdint>
#include <cstring>
#include <string>
#include <gtest/gtest.h>
#include "monitor/blocks.h"
#include "monitor/frame_bed.h"
#include "monitor/instr/acc48.h"
#include "monitor/vregs.h"
#include "q4/hwswap.h"

extern "C" {
// The mdb forms append a decimal digit to a stored number, old value times ten plus digit, and the
// mxb forms shift in a hexadecimal one. The suffixes rh, rt, rd and rf go with fields of 1, 2, 4
// and 6 bytes.
void r_mdb_rh(vregs*); void r_mdb_rt(vregs*); void r_mdb_rd(vregs*); void r_mdb_rf(vregs*);
void r_mxb_rh(vregs*); void r_mxb_rt(vregs*); void r_mxb_rd(vregs*); void r_mxb_rf(vregs*);
void r_mfd(vregs*); void r_mfdp(vregs*); void r_mfx(vregs*); void r_mbx(vregs*);
}

namespace {

// A made-up return address that is compared but not jumped to. In run(), an instruction that
// leaves it unchanged asks to be issued again, and one that adds 2 is complete.
constexpr uint64_t kRet = 0x1000;
using pos = std::pair<int, int>;

// Frames 1 -> 2 -> 3 form a chain.
struct bed : q4test::frame_bed {
    bed() : frame_bed(4) { link(1, 2), link(2, 3); }
    uint8_t* pc() { return reinterpret_cast<uint8_t*>(pcb()); }
    void put(int i, int d, const std::string& s) { std::memcpy(data(i) + d, s.data(), s.size()); }
    int64_t acc() { return mon::get48(&pcb()->acc_hi); }
    bool overflow() { return pcb()->abort_sub & 0x80; }
    // A parse of the text from displacement d of frame i: accumulator 0, the limit and the places.
    void start(int i, int d, const std::string& text, uint8_t limit, uint8_t places) {
        put(i, d, text);
        // r9 stands one byte before the text, because the parses read from the byte after it. For
        // d = 0 that is displacement -1, just before the frame's data.
        at(9, i, d - 1);
        mon::put48(&pcb()->acc_hi, 0);
        // A limit of 0 means no limit on the digits taken.
        pc()[0x08] = limit;
        pc()[0x09] = places;
        pc()[0x342] = '.';
        pcb()->abort_sub = 0x80;   // a flag left over from earlier: the parse clears it
    }
    int run(void (*fn)(vregs*), uint64_t r8 = 0, int limit = 20) {
        for (int k = 1; k <= limit; ++k) {
            // The registers are built afresh for each issue, so a resumed parse has to find its
            // progress in memory, not in values it left in vregs.
            vregs v{};
            v.r8 = r8;
            v.r9 = reinterpret_cast<uint64_t>(reg(9));
            v.ret = kRet;
            fn(&v);
            if (v.ret == kRet + 2) return k;
            EXPECT_EQ(kRet, v.ret);
        }
        // -1 matches no expected issue count, so an instruction that does not complete fails the
        // comparison instead of hanging the test.
        return -1;
    }
};

TEST(MonitorNum, DecimalParses) {
    // The wanted value is scaled by the places: -12.5 with two places gives -1250, and 7 gives
    // 700. The member on is where r9 ends, counted from the first byte of the text: normally the
    // first character not taken, but the last digit taken when the limit ends the parse, so 12345
    // with limit 2 ends at 1.
    struct row { std::string text; uint8_t limit, places; int64_t want; int on; bool over; };
    const row rows[] = {
        {"-12.5X", 0, 2, -1250, 5, false},
        {"7;", 0, 2, 700, 1, false},
        {"12.5", 0, 0, 12, 2, false},
        {"12345", 2, 0, 12, 1, false},
        {"+42 ", 0, 0, 42, 3, false},
        {"3.14159;", 0, 2, 314, 4, false},     // digits beyond the places are left unread
        {".5;", 0, 1, 5, 2, false},
        {"-;", 0, 0, 0, 1, false},
        {"99999999999999999;", 0, 0, 0, 17, true},     // r9 after the last nine
        {"99999999999999999.99;", 0, 2, 0, 20, true},  // the point and its digits passed too
        {"140737488355327;", 0, 0, mon::kMax48, 15, false},
        {"-140737488355327;", 0, 0, -mon::kMax48, 16, false},
    };
    for (const row& w : rows) {
        bed b;
        b.start(1, 100, w.text, w.limit, w.places);
        // All bits are set beforehand so that a cleared one shows: byte 0x26 must come back as
        // 0xDF, with bit 0x20 cleared and its other bits kept.
        std::memset(b.pib, 0xFF, 0x30);
        EXPECT_EQ(1, b.run(r_mfd)) << w.text;
        // The number left behind by an overflow is not pinned down, so the 0 in those rows is a
        // filler.
        if (!w.over) EXPECT_EQ(w.want, b.acc()) << w.text;
        EXPECT_EQ(w.over, b.overflow()) << w.text;
        EXPECT_EQ(pos(1, 100 + w.on), b.where(9)) << w.text;
        EXPECT_EQ(0xDF, reinterpret_cast<uint8_t*>(b.pib)[0x26]) << w.text;
    }
}

// The parse state carries the number across frame ends, wherever the end falls.
TEST(MonitorNum, DecimalParseResumesInTheNextFrame) {
    const std::string text = "-123.45;";
    const int n = int(text.size());
    // The first split characters end frame 1 and the rest open frame 2. Split 0 leaves r9 on the
    // last byte of frame 1 with the whole text ahead in frame 2; split 8 fits everything into
    // frame 1, which is the one case that takes a single issue.
    for (int split = 0; split <= n; ++split) {
        bed b;
        // start() also places r9 before frame 2, so it has to run before the at() below, which
        // moves r9 back into frame 1.
        b.start(2, 0, text.substr(size_t(split)), 0, 2);
        b.put(1, 4000 - split, text.substr(0, size_t(split)));
        b.at(9, 1, 3999 - split);
        EXPECT_EQ(split == n ? 1 : 2, b.run(r_mfd)) << split;
        EXPECT_EQ(-12345, b.acc()) << split;
        // With split 3, "-12" ends frame 1 and "3.45;" opens frame 2, so the semicolon is at 8 - 1
        // - 3 = 4 there. With split 8 it is byte 3999 of frame 1.
        const pos semicolon = n - 1 < split ? pos(1, 4000 - split + n - 1) : pos(2, n - 1 - split);
        EXPECT_EQ(semicolon, b.where(9)) << split;
    }
    // The last wanted decimal place on a frame's last byte: r9 ends on the next frame's first byte,
    // which is not read.
    bed b;
    // The 9 is a decoy: taking it as another digit would change the expected 123.
    b.start(2, 0, "9", 0, 2);
    b.put(1, 3996, "1.23");
    b.at(9, 1, 3995);
    EXPECT_EQ(2, b.run(r_mfd));
    EXPECT_EQ(123, b.acc());
    EXPECT_EQ(pos(2, 0), b.where(9));
}

TEST(MonitorNum, DecimalParseIntoACell) {
    struct row { std::string text; int64_t want; bool over; };
    const row rows[] = {
        {"9223372036854775807;", INT64_MAX, false},
        {"-9223372036854775807;", -INT64_MAX, false},
        {"9223372036854775808;", 0, true},
        {"18446744073709551615;", 0, true},   // fits 64 unsigned bits, not a signed number
    };
    for (const row& w : rows) {
        bed b;
        b.start(1, 10, w.text, 0, 0);
        int64_t cell = 0;
        // r8 carries the address of a plain 64-bit cell, which receives the number in place of the
        // accumulator. The range is therefore that of int64_t: 2^63 - 1 fits and 2^63 overflows.
        EXPECT_EQ(1, b.run(r_mfdp, reinterpret_cast<uint64_t>(&cell))) << w.text;
        if (!w.over) EXPECT_EQ(w.want, cell) << w.text;
        EXPECT_EQ(w.over, b.overflow()) << w.text;
        EXPECT_EQ(pos(1, 10 + int(w.text.size()) - 1), b.where(9)) << w.text;
        EXPECT_EQ(0, b.acc()) << "the accumulator is not used";
    }
}

TEST(MonitorNum, HexadecimalParse) {
    bed b;
    b.start(1, 10, "1aF:", 0, 0);
    EXPECT_EQ(1, b.run(r_mfx));
    EXPECT_EQ(0x1AF, b.acc());
    EXPECT_EQ(pos(1, 13), b.where(9));
    // The same bed can be used again because start() clears the accumulator and sets r9, the limit
    // and the places anew.
    b.start(1, 10, "ABCDEF", 3, 0);
    EXPECT_EQ(1, b.run(r_mfx));
    EXPECT_EQ(0xABC, b.acc());
    EXPECT_EQ(pos(1, 12), b.where(9));   // on the last digit taken
    b.start(2, 0, "5z", 0, 0);
    b.put(1, 3998, "F0");
    b.at(9, 1, 3997);
    EXPECT_EQ(2, b.run(r_mfx));
    EXPECT_EQ(0xF05, b.acc());
    // Thirteen digits make 52 bits. The first F is shifted out, and the 48 bits left,
    // 0xFFFFFFFFFFF1, read as the signed number -15.
    b.start(1, 10, "FFFFFFFFFFFF1;", 0, 0);   // bits above 47 are lost
    b.run(r_mfx);
    EXPECT_EQ(mon::sext48(0xFFFFFFFFFFF1), b.acc());
}

TEST(MonitorNum, DigitIntoFields) {
    // The decimal rows treat 1, 2 and 4 byte fields as unsigned and the 6 byte field as signed 48
    // bits. 25 with digit 5 gives 255 and fits a byte; 26 would give 265, so the field keeps 26
    // and the flag is set. The unvalidated 0x41 counts as its low four bits: 2 * 10 + 1 = 21.
    struct row { const char* what; void (*fn)(vregs*); int width; uint64_t before; uint8_t digit; uint64_t after; bool over; };
    const row rows[] = {
        {"mdb_rh 26 overflows and stays", r_mdb_rh, 1, 26, '5', 26, true},
        {"mdb_rh 25 -> 255", r_mdb_rh, 1, 25, '5', 255, false},
        {"mdb_rh digit not validated", r_mdb_rh, 1, 2, 0x41, 21, false},
        {"mdb_rt", r_mdb_rt, 2, 6553, '5', 65535, false},
        {"mdb_rt overflow", r_mdb_rt, 2, 6554, '0', 6554, true},
        {"mdb_rd", r_mdb_rd, 4, 429496729, '5', 4294967295u, false},
        {"mdb_rd overflow", r_mdb_rd, 4, 429496730, '0', 429496730, true},
        {"mdb_rf", r_mdb_rf, 6, 1234567, '8', 12345678, false},
        {"mdb_rf overflow", r_mdb_rf, 6, 14073748835533, '0', 14073748835533, true},
        {"mxb_rh loses the high bits", r_mxb_rh, 1, 0xAB, 'c', 0xBC, false},
        {"mxb_rt non-digit adds 0", r_mxb_rt, 2, 0x123, 'z', 0x1230, false},
        {"mxb_rd", r_mxb_rd, 4, 0x1234567, 'F', 0x1234567F, false},
        {"mxb_rf", r_mxb_rf, 6, 0x123456789AB, '9', 0x123456789AB9, false},
    };
    for (const row& w : rows) {
        bed b;
        addr_reg* f = b.at(8, 1, 200);
        b.at(9, 2, 7);
        // Here the digit is the byte under r9 itself, not the one after it as in the parses.
        b.data(2)[7] = w.digit;
        // The field begins at the r8 position plus rdx, 200 + 3. The odd displacement also puts
        // the wider fields off their natural alignment.
        uint8_t* p = b.data(1) + 203;
        if (w.width == 1) *p = uint8_t(w.before);
        if (w.width == 2) { const uint16_t v = uint16_t(w.before); std::memcpy(p, &v, 2); }
        if (w.width == 4) q4::put_hw(p, uint32_t(w.before));
        if (w.width == 6) mon::put48(p, int64_t(w.before));
        vregs v{};
        v.r8 = reinterpret_cast<uint64_t>(f);
        v.r9 = reinterpret_cast<uint64_t>(b.reg(9));
        v.rdx = 3;
        w.fn(&v);
        uint64_t got = 0;
        if (w.width == 1) got = *p;
        if (w.width == 2) { uint16_t t; std::memcpy(&t, p, 2); got = t; }
        if (w.width == 4) got = q4::get_hw(p);
        if (w.width == 6) got = uint64_t(mon::get48(p));
        EXPECT_EQ(w.after, got) << w.what;
        if (w.fn == r_mdb_rh || w.fn == r_mdb_rt || w.fn == r_mdb_rd || w.fn == r_mdb_rf)
            EXPECT_EQ(w.over, b.overflow()) << w.what;
        EXPECT_EQ(pos(2, 7), b.where(9)) << "the digit register is not moved";
    }
}

TEST(MonitorNum, HexadecimalDigitsOut) {
    // The low bits of ctl give the number of digits, and 0x80 keeps leading zeros. The field is
    // made of little-endian halfwords, highest first: bytes 00 00 2F 00 are 0x0000002F, so 6 gives
    // "2F" and 0x86 gives "00002F". With fewer digits than the field holds, the low ones are
    // written: 0xABCD with 3 gives "BCD".
    struct row { uint8_t ctl; std::string field; std::string want; };
    const row rows[] = {
        {4, std::string("\x00\x1F", 2), "1F00"},
        {6, std::string("\x00\x00\x2F\x00", 4), "2F"},
        {0x86, std::string("\x00\x00\x2F\x00", 4), "00002F"},
        {8, std::string("\x00\x00\x00\x00", 4), ""},
        {0x88, std::string("\x00\x00\x00\x00", 4), "00000000"},
        {3, std::string("\xCD\xAB", 2), "BCD"},
        {12, std::string("\x34\x12\x78\x56\xBC\x9A", 6), "123456789ABC"},
    };
    for (const row& w : rows) {
        bed b;
        b.put(3, 100, w.field);
        addr_reg* f = b.at(8, 3, 100 + int(w.field.size()));   // the field ends at r8
        b.at(9, 1, 49);
        // A marker just behind the expected digits: one digit too many would overwrite it. Output
        // starts at 50, the byte after r9.
        b.data(1)[50 + w.want.size()] = '#';
        b.pc()[0x0E] = w.ctl;
        EXPECT_EQ(1, b.run(r_mbx, reinterpret_cast<uint64_t>(f)) ) << w.want;
        EXPECT_EQ(w.want + "#", std::string(reinterpret_cast<char*>(b.data(1)) + 50, w.want.size() + 1));
        EXPECT_EQ(pos(1, 49 + int(w.want.size())), b.where(9)) << w.want;
        EXPECT_EQ(w.ctl, b.pc()[0x0E]) << "the control byte is kept";
    }
}

// The digits split by a frame end: the rest are written into the next frame, zeros included.
TEST(MonitorNum, HexadecimalDigitsOutAcrossFrames) {
    bed b;
    b.put(3, 100, std::string("\x00\x2F\x00\x00", 4));   // 0x2F000000: "2F000000"
    addr_reg* f = b.at(8, 3, 104);
    // Three bytes, 3997 to 3999, are left after r9, so the first issue can write three of the
    // eight digits.
    b.at(9, 1, 3996);
    b.pc()[0x0E] = 8;
    vregs v{};
    v.r8 = reinterpret_cast<uint64_t>(f);
    v.r9 = reinterpret_cast<uint64_t>(b.reg(9));
    v.ret = kRet;
    r_mbx(&v);
    EXPECT_EQ(kRet, v.ret);
    EXPECT_EQ("2F0", std::string(reinterpret_cast<char*>(b.data(1)) + 3997, 3));
    EXPECT_EQ(0x85, b.pc()[0x0E]);   // five digits to go, zeros no longer suppressed
    // The return address is set back before the second issue; the digits still to go are taken
    // from the control byte, which the first issue updated.
    v.ret = kRet;
    r_mbx(&v);
    EXPECT_EQ(kRet + 2, v.ret);
    EXPECT_EQ("00000", std::string(reinterpret_cast<char*>(b.data(2)), 5));
    EXPECT_EQ(pos(2, 4), b.where(9));
}

}  // namespace
