// Host-function calls from virtual code: argument lists of every entry type built in frames in
// ordinary memory, a host caller that records what the function receives and changes its
// by-reference arguments, copy-back, errno, results and the failures reported in PCB +0x08.
#include <cstdint>
#include <gtest/gtest.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "monitor/blocks.h"
#include "monitor/frame_bed.h"
#include "monitor/gate/gate.h"
#include "monitor/mon.h"
#include "monitor/pxcall.h"
#include "monitor/tape/tape.h"
#include "monitor/upcalls.h"
#include "monitor/vcode.h"
#include "monitor/vregs.h"
#include "q4/frame.h"
#include "q4/hwswap.h"
#include "q4/mcb.h"
#include "q4/mpcb.h"
#include <cmath>
#include <unistd.h>

extern "C" {
void r_px_builtin(vregs*);
void r_px_builtinx(vregs*);
void r_px_cterm(vregs*);
}

namespace {

constexpr int kFrames = 5;   // FIDs 10..14: the PCB, the argument list, three data frames

// What the host function saw.
struct seen {
    unsigned number = 0;
    int calls = 0;
    int64_t a[15] = {};
    std::string s[15];
    std::vector<int32_t> arr;
} g_seen;
int64_t g_result = 77;
int g_errno = ENOENT;

int64_t fake_call(const uint64_t* dir, unsigned number, const int64_t* a, int* err) {
    const int slot = number & 0xFF;
    const uint64_t* table = reinterpret_cast<const uint64_t*>(dir[number >> 12 & 15]);
    if (!table[slot]) { *err = 1; return -1; }
    *err = 0;
    g_seen.number = number;
    g_seen.calls++;
    for (unsigned i = 0; i < (number >> 8 & 15); ++i) g_seen.a[i] = a[i];
    errno = g_errno;
    return g_result;
}

uint64_t g_table[4] = {0, 1, 0, 0};   // slot 1 exists

// Five frames: the PCB, the argument list, three data frames.
struct bed : q4test::frame_bed {
    bed() : frame_bed(kFrames) {
        gmpcb.pfunctbl[0] = reinterpret_cast<uint64_t>(g_table);
        mon_up.px_call = fake_call;
        g_seen = seen{};
        g_result = 77;
        g_errno = ENOENT;
        q4::put_hw(&pcb()->unit_lo, 1);
        at(2, 4, 100);   // R2: the errno word at +0x76
    }
    ~bed() {
        vregs r{};
        pcb()->level = 0;
        r_px_cterm(&r);
        mon_up.px_call = nullptr;
    }
    uint16_t errno_word() { uint16_t w; std::memcpy(&w, data(4) + 100 + 0x76, 2); return w; }

    // The argument list in frame 1, built forwards; R3 ends just after it.
    int list_end = 0;
    uint8_t* entry(uint8_t type, uint8_t flags = 0) {
        uint8_t* e = data(1) + list_end;
        list_end += 10;
        e[0] = type;
        e[1] = flags;
        return e;
    }
    void number(int64_t n, uint8_t flags = 0) {
        uint8_t* e = entry(px::A_NUMBER, flags);
        const int16_t hi = int16_t(n >> 32);
        std::memcpy(e + 2, &hi, 2);
        q4::put_hw(e + 4, uint32_t(n));
    }
    static void pos(uint8_t* e, int frame_index, int disp) {
        const uint16_t d = uint16_t(disp);
        std::memcpy(e + 2, &d, 2);
        q4::put_hw(e + 4, uint32_t(10 + frame_index));
    }
    void position(uint8_t type, int frame_index, int disp) { pos(entry(type), frame_index, disp); }
    // Calls px_builtin with the header count|table, slot, result type.
    uint16_t call(int count, int table, int slot, int rtype) {
        uint8_t* hd = data(1) + 3000;
        hd[0] = uint8_t(count | table << 4);
        hd[1] = uint8_t(slot);
        hd[2] = uint8_t(rtype);
        at(6, 1, 3000);
        at(3, 1, list_end);
        pcb()->status = 0;
        vregs r{};
        r.r8 = reinterpret_cast<uint64_t>(&gmpcb.reg[3]);
        r.r9 = reinterpret_cast<uint64_t>(&gmpcb.reg[6]);
        r_px_builtin(&r);
        return pcb()->status;
    }
};

void put_text(uint8_t* at, const char* s) {
    std::memcpy(at, s, std::strlen(s));
    at[std::strlen(s)] = px::kSegmentMark;
}

// The host function's view of a string argument.
std::string arg_text(int64_t a) { return reinterpret_cast<const char*>(a); }

TEST(PxCall, ArgumentsOfEveryKindArriveExactly) {
    bed b;
    q4::put_hw(&b.pcb()->unit_lo, 10000);
    b.number(123450000);                          // 1: 12345 after scaling
    put_text(b.data(2) + 11, "hello");
    b.position(px::A_STRING, 2, 10);              // 2: a string by value
    std::memcpy(b.data(2) + 3991, "012345678", 9);   // up to the end of the frame's data
    b.link(2, 3);
    put_text(b.data(3), "KLMN");                  // the string's second part
    b.position(px::A_STRING, 2, 3990);            // 3: a string across two frames
    uint8_t* dims = b.entry(0);                   // 4: a 3 x 1 array
    q4::put_hw(dims + 2, 3);
    q4::put_hw(dims + 6, 0);
    uint8_t* el = b.data(3) + 200;
    for (int i = 0; i < 3; ++i) {
        const int64_t n = int64_t(i + 1) * 7 * 10000;
        const int16_t hi = int16_t(n >> 32);
        std::memcpy(el + 10 * i + 2, &hi, 2);
        q4::put_hw(el + 10 * i + 4, uint32_t(n));
    }
    b.position(px::A_ARRAY, 3, 200);
    uint8_t* e = b.entry(px::A_NATIVE);           // 5: a native 64-bit value
    const uint64_t big = 0x1122334455667788ull;
    std::memcpy(e + 2, &big, 8);

    ASSERT_EQ(0, b.call(5, 0, 1, px::R_INT32));
    EXPECT_EQ(1, g_seen.calls);
    EXPECT_EQ(0x0501u, g_seen.number);
    EXPECT_EQ(12345, g_seen.a[0]);
    EXPECT_EQ("hello", arg_text(g_seen.a[1]));
    EXPECT_EQ("012345678KLMN", arg_text(g_seen.a[2]));
    const int32_t* arr = reinterpret_cast<const int32_t*>(g_seen.a[3]);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(uint32_t(7 * (i + 1)), q4::get_hw(arr + i)) << i;   // swapped back
    EXPECT_EQ(int64_t(big), g_seen.a[4]);
    // The result, times the scale factor, in the accumulator; errno in R2's frame.
    EXPECT_EQ(uint32_t(77 * 10000), q4::get_hw(&b.pcb()->acc_lo));
    EXPECT_EQ(ENOENT, b.errno_word());
}

// A host function that edits its by-reference arguments in place.
int64_t edit_call(const uint64_t*, unsigned number, const int64_t* a, int* err) {
    *err = 0;
    g_seen.number = number;
    g_seen.calls++;
    char* s = reinterpret_cast<char*>(a[0]);
    g_seen.s[0] = s;
    for (char* p = s; *p; ++p) *p = char(*p - 'a' + 'A');
    int32_t* arr = reinterpret_cast<int32_t*>(a[1]);
    for (int i = 0; i < 3; ++i) {
        g_seen.arr.push_back(arr[i]);
        arr[i] = -arr[i] * 2;
    }
    int32_t* one = reinterpret_cast<int32_t*>(a[2]);
    g_seen.a[2] = *one;
    *one = 99;
    errno = 0;
    return 5;
}

TEST(PxCall, ByReferenceStringsArraysAndNumbersAreCopiedBack) {
    bed b;
    mon_up.px_call = edit_call;
    q4::put_hw(&b.pcb()->unit_lo, 100);
    // A string variable crossing into the next frame.
    uint8_t* var = b.data(2) + 3995;
    var[0] = px::A_STRING_VAR;
    std::memcpy(var + 1, "abcd", 4);
    std::memcpy(b.data(3), "efg\xFF", 4);
    b.link(2, 3);
    b.position(px::A_BYREF, 2, 3995);
    uint8_t* dims = b.entry(0);
    q4::put_hw(dims + 2, 3);
    q4::put_hw(dims + 6, 1);
    uint8_t* el = b.data(3) + 500;
    for (int i = 0; i < 3; ++i) q4::put_hw(el + 10 * i + 4, uint32_t((i + 1) * 100));
    b.position(px::A_ARRAY, 3, 500);
    uint8_t* num = b.data(3) + 800;
    num[0] = px::A_NUMBER;
    q4::put_hw(num + 4, 4200);
    b.position(px::A_BYREF, 3, 800);

    ASSERT_EQ(0, b.call(3, 0, 1, px::R_NONE));
    EXPECT_EQ("abcdefg", g_seen.s[0]);
    EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), g_seen.arr);
    EXPECT_EQ(42, g_seen.a[2]);
    EXPECT_EQ(0, std::memcmp(b.data(2) + 3996, "ABCD", 4));
    EXPECT_EQ(0, std::memcmp(b.data(3), "EFG\xFF", 4));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(uint32_t(-(i + 1) * 2 * 100), q4::get_hw(el + 10 * i + 4)) << i;
    int16_t hi;
    std::memcpy(&hi, el + 2, 2);
    EXPECT_EQ(-1, hi);   // a negative 48-bit number
    EXPECT_EQ(9900u, q4::get_hw(num + 4));
    EXPECT_EQ(0, b.errno_word());
}

TEST(PxCall, WorkAreaEntriesFollowEachOther) {
    bed b;
    put_text(b.data(2) + 1, "abc");
    b.position(px::A_STRING, 2, 0);
    put_text(b.data(2) + 101, "0123456789");
    b.position(px::A_STRING, 2, 100);
    ASSERT_EQ(0, b.call(2, 0, 1, px::R_NONE));
    const uint8_t* base = reinterpret_cast<const uint8_t*>(px::block().work_base);
    // The last argument is copied first: "0123456789" at +8, NUL at +18, marker at +24;
    // "abc" starts 8 bytes after the marker.
    EXPECT_EQ(base + 8, reinterpret_cast<const uint8_t*>(g_seen.a[1]));
    uint32_t marker;
    std::memcpy(&marker, base + 24, 4);
    EXPECT_EQ(px::kMarker, marker);
    EXPECT_EQ(base + 32 + 8, reinterpret_cast<const uint8_t*>(g_seen.a[0]));
}

TEST(PxCall, NumbersAreNarrowedOrRefused) {
    struct row { int64_t n; uint32_t scale; uint8_t flags; uint16_t status; int64_t got; };
    const row rows[] = {
        {123450000, 10000, 0, 0, 12345},
        {-50000, 10000, 0, 0, uint32_t(-5)},
        {0x12345678, 1, px::F_HALF, 0, 0x5678},
        {0x12345678, 1, px::F_HALF | px::F_BYTE, 0, 0x78},
        {int64_t(1) << 40, 1, 0, 0, int64_t(1) << 40},
        {int64_t(1) << 45, 10, 0, px::S_BAD_ENTRY, 0},   // quotient beyond 32 bits
        {-(int64_t(1) << 45), 100, 0, px::S_BAD_ENTRY, 0},
    };
    for (const row& c : rows) {
        bed b;
        q4::put_hw(&b.pcb()->unit_lo, c.scale);
        b.number(c.n, c.flags);
        EXPECT_EQ(c.status, b.call(1, 0, 1, px::R_NONE)) << c.n;
        EXPECT_EQ(c.status ? 0 : 1, g_seen.calls) << c.n;
        if (!c.status) EXPECT_EQ(c.got, g_seen.a[0]) << c.n;
    }
}

TEST(PxCall, ErrnoIsStoredOnlyInsideTheFrameData) {
    bed b;
    b.at(2, 4, q4::kFrameData - 0x76 - 1);   // the word would cover bytes 3999 and 4000
    frame* f = reinterpret_cast<frame*>(b.data(4));
    const frame before = *f;
    ASSERT_EQ(0, b.call(0, 0, 1, px::R_NONE));   // no arguments: called, errno kept
    EXPECT_EQ(1, g_seen.calls);
    EXPECT_EQ(ENOENT, gmpcb.hf_errno);
    EXPECT_EQ(0, std::memcmp(&before, f, sizeof before));
    b.at(2, 4, q4::kFrameData - 0x76 - 2);   // the last whole word of the data
    ASSERT_EQ(0, b.call(0, 0, 1, px::R_NONE));
    uint16_t w;
    std::memcpy(&w, b.data(4) + q4::kFrameData - 2, 2);
    EXPECT_EQ(ENOENT, w);
    EXPECT_EQ(0, std::memcmp(&before.t, &f->t, sizeof f->t));
}

TEST(PxCall, FailuresAreReportedInTheStatusWord) {
    struct row { const char* what; int table, slot; uint8_t type; int fid_index; uint16_t status; };
    const row rows[] = {
        {"empty directory entry", 3, 1, px::A_POINTER, 2, px::S_NO_TABLE},
        {"empty slot", 0, 2, px::A_POINTER, 2, px::S_NO_FUNCTION},
        {"empty monitor slot", 1, 0, px::A_POINTER, 2, px::S_NO_FUNCTION},
        {"unknown entry type", 0, 1, 0x55, 2, px::S_BAD_ENTRY},
        {"frame not resident", 0, 1, px::A_STRING, 40, px::S_NOT_RESIDENT},
        {"string chain ends", 0, 1, px::A_STRING, 3, px::S_SHORT_CHAIN},
    };
    for (const row& c : rows) {
        bed b;
        std::memset(b.data(3) + 3000, 'z', 1000);   // no segment mark and no forward link
        b.position(c.type, c.fid_index, 2999);
        EXPECT_EQ(c.status, b.call(1, c.table, c.slot, px::R_INT32)) << c.what;
        EXPECT_EQ(0, g_seen.calls) << c.what;
    }
}

TEST(PxCall, StringsThatDoNotFitTheWorkAreaAreRefused) {
    bed b;
    vregs r{};
    r_px_cterm(&r);
    q4::put_hw(&px::block().work_alloc, 64);
    std::memset(b.data(2), 'q', 100);
    b.data(2)[100] = px::kSegmentMark;
    b.position(px::A_STRING, 2, -1);
    EXPECT_EQ(px::S_NO_ROOM, b.call(1, 0, 1, px::R_NONE));
    EXPECT_EQ(0, g_seen.calls);
}

TEST(PxCall, PointerArgumentsAndModifiedFrames) {
    bed b;
    b.position(px::A_POINTER_MOD, 3, 40);
    b.position(px::A_POINTER, 2, 8);
    ASSERT_EQ(0, b.call(2, 0, 1, px::R_INT64));
    EXPECT_EQ(int64_t(b.data(3) + 40), g_seen.a[0]);
    EXPECT_EQ(int64_t(b.data(2) + 8), g_seen.a[1]);
    EXPECT_EQ(1, b.h[3].modified);
    EXPECT_EQ(0, b.h[2].modified);
    EXPECT_EQ(77u, b.pcb()->hf_result);
    for (int i = 0; i < kFrames; ++i) EXPECT_EQ(0, b.h[i].use) << i;   // no use count kept
}

TEST(PxCall, BuiltinxTakesItsHeaderFromThePcb) {
    bed b;
    b.number(9);
    uint8_t* p = reinterpret_cast<uint8_t*>(b.pcb());
    p[0x0C] = px::R_INT16;
    p[0x0D] = 0;
    p[0x0E] = 1;
    p[0x0F] = 1;
    g_result = 0x12345;
    b.at(3, 1, b.list_end);
    vregs r{};
    r.r8 = reinterpret_cast<uint64_t>(&gmpcb.reg[3]);
    r_px_builtinx(&r);
    EXPECT_EQ(0, b.pcb()->status);
    EXPECT_EQ(9, g_seen.a[0]);
    EXPECT_EQ(0x2345u, q4::get_hw(&b.pcb()->acc_lo));   // a 16-bit result
}

TEST(PxCall, MonitorTableRoutinesReadTheDescriptors) {
    bed b;
    b.number(65536);
    ASSERT_EQ(0, b.call(1, 1, 3, px::R_INT32));   // setcmem
    EXPECT_EQ(32768u, q4::get_hw(&b.pcb()->acc_lo));
    EXPECT_EQ(65536u, q4::get_hw(&px::block().work_alloc));
    b.list_end = 0;
    b.number(7);
    b.m->blkio = 3;
    ASSERT_EQ(0, b.call(1, 1, 13, px::R_INT32));   // blk_setup
    EXPECT_EQ(3u, q4::get_hw(&b.pcb()->acc_lo));
    EXPECT_EQ(7, b.m->blkio);
    ASSERT_EQ(0, b.call(0, 1, 13, px::R_INT32));
    EXPECT_EQ(0xFFFFFFFFu, q4::get_hw(&b.pcb()->acc_lo));
}

TEST(PxCall, WorkAreaLivesUntilTheAllocatingLevelEnds) {
    bed b;
    b.pcb()->level = 2;
    ASSERT_EQ(0, b.call(0, 0, 1, px::R_NONE));
    ASSERT_NE(0u, px::block().work_base);
    EXPECT_EQ(2, px::block().work_level);
    vregs r{};
    b.pcb()->level = 3;
    r_px_cterm(&r);
    EXPECT_NE(0u, px::block().work_base);
    b.pcb()->level = 2;
    r_px_cterm(&r);
    EXPECT_EQ(0u, px::block().work_base);
    EXPECT_EQ(px::kNoLevel, px::block().work_level);
}

}  // namespace

namespace {

// Two tape units of the machine, for the table's unit slots.
struct two_units {
    tape_cb t[2] = {};
    char names[2][64] = {"tape0", "stream1"};
    explicit two_units(MCB* m) {
        for (int i = 0; i < 2; ++i) {
            t[i].name = names[i];
            t[i].type = uint8_t(4 + i);   // helper units: no device opened here
            t[i].opt = uint8_t(0x40 * i);
            q4::put_hw(&t[i].recsz, uint32_t(4096 << i));
            t[i].unit = uint16_t(i);
        }
        m->device_table = reinterpret_cast<uint64_t>(t);
        m->ntapes = 2;
    }
};

// A string variable of n characters at frame 2, offset 100, passed by reference.
uint8_t* byref_text(bed& b, int n) {
    uint8_t* var = b.data(2) + 100;
    var[0] = px::A_STRING_VAR;
    std::memset(var + 1, '.', size_t(n));
    var[1 + n] = px::kSegmentMark;
    b.position(px::A_BYREF, 2, 100);
    return var + 1;
}

}  // namespace

// The monitor table's unit, pause, signal and unload slots, through the host-call service: each
// answers with its routine's result (none answers "no such function").
TEST(PxCall, MonitorTableServesUnitsPauseSignalsAndUnload) {
    struct row { const char* what; int slot; std::vector<int64_t> numbers; uint32_t result; };
    const row rows[] = {
        {"setdevice asks for the current unit: none", 10, {-1}, 0xFFFFFFFFu},
        {"chgdevice needs two arguments", 7, {1}, 0xFFFFFFFFu},
        {"pkill needs two arguments", 12, {15}, 0xFFFFFFFFu},
        {"db_resume stores the seconds", 18, {45}, 45},
        {"db_resume with a negative number reports them", 18, {-1}, 45},
        {"db_pause 0 reports the state", 17, {0}, 2},
    };
    bed b;
    b.m->pause_state = 2;
    for (const row& r : rows) {
        b.list_end = 0;
        for (int64_t n : r.numbers) b.number(n);
        ASSERT_EQ(0, b.call(int(r.numbers.size()), 1, r.slot, px::R_INT32)) << r.what;
        EXPECT_EQ(r.result, q4::get_hw(&b.pcb()->acc_lo)) << r.what;
    }
    EXPECT_EQ(45, b.m->resume_secs);
}

// listdev writes every unit into the caller's text (as far as it holds it, ended by a segment
// mark); chgdevice renames a unit from a text; a native pointer is no text to either.
TEST(PxCall, UnitSlotsListAndChangeThroughTextArguments) {
    bed b;
    two_units u(b.m);
    uint8_t* text = byref_text(b, 60);
    ASSERT_EQ(0, b.call(1, 1, 9, px::R_INT32));
    EXPECT_EQ(2u, q4::get_hw(&b.pcb()->acc_lo));
    const std::string want = "tape0\xFD" "4\xFD" "00\xFD" "00001000\xFE" "stream1\xFD" "5\xFD" "40\xFD" "00002000\xFE\xFF";
    EXPECT_EQ(want, std::string(reinterpret_cast<char*>(text), want.size()));

    b.list_end = 0;
    text = byref_text(b, 30);   // room for the first unit only: whole entries, never past its end
    ASSERT_EQ(0, b.call(1, 1, 9, px::R_INT32));
    EXPECT_EQ("tape0\xFD" "4\xFD" "00\xFD" "00001000\xFE\xFF", std::string(reinterpret_cast<char*>(text), 21));
    EXPECT_EQ('.', text[29]);
    EXPECT_EQ(px::kSegmentMark, text[30]);

    char outside[16] = "untouched";
    b.list_end = 0;
    uint8_t* e = b.entry(px::A_NATIVE);
    const uint64_t p = reinterpret_cast<uint64_t>(outside);
    std::memcpy(e + 2, &p, 8);
    ASSERT_EQ(0, b.call(1, 1, 9, px::R_INT32));
    EXPECT_STREQ("untouched", outside);

    b.list_end = 0;
    put_text(b.data(3) + 11, "renamed");
    b.position(px::A_STRING, 3, 10);
    b.number(1);
    ASSERT_EQ(0, b.call(2, 1, 7, px::R_INT32));
    EXPECT_EQ(0u, q4::get_hw(&b.pcb()->acc_lo));
    EXPECT_STREQ("renamed", u.names[1]);
    b.list_end = 0;
    b.position(px::A_STRING, 3, 10);
    b.number(7);
    ASSERT_EQ(0, b.call(2, 1, 7, px::R_INT32));
    EXPECT_EQ(uint32_t(-2), q4::get_hw(&b.pcb()->acc_lo)) << "a unit beyond the last";
    b.m->device_table = 0;
}

// pld_cleanasm hands its one argument to the host's unload (table 2, slot 75).
TEST(PxCall, PldCleanasmForwardsToTheHostsUnload) {
    bed b;
    static uint64_t host_table[128] = {};
    host_table[px::kSlotPldCleanup] = 1;
    b.m->pause_state = 0;
    gmpcb.pfunctbl[px::kTableSv2] = reinterpret_cast<uint64_t>(host_table);
    b.number(1234);
    g_seen = seen{};
    ASSERT_EQ(0, b.call(1, 1, 11, px::R_INT32));
    EXPECT_EQ(0u, q4::get_hw(&b.pcb()->acc_lo));
    EXPECT_EQ(unsigned(px::kTableSv2) << 12 | 1u << 8 | px::kSlotPldCleanup, g_seen.number);
    EXPECT_EQ(1234, g_seen.a[0]);
    gmpcb.pfunctbl[px::kTableSv2] = 0;
}

// The import table the virtual code reaches through gmpcb +0x3670: 451 slots, the first word, the
// system library's functions and the monitor's own entries by slot, the image's hand-over slot;
// a library's store cannot take that slot or one beyond the table.
TEST(ImportTable, SlotsHoldWhatTheVirtualCodeCallsByNumber) {
    bed b;
    const uint64_t* t = reinterpret_cast<const uint64_t*>(gmpcb.import_tbl);
    ASSERT_NE(nullptr, t);
    using d_d = double (*)(double);
    struct row { int slot; uint64_t want; const char* what; } rows[] = {
        {0, 0x000E000000000000ull, "first word"},
        {2, reinterpret_cast<uint64_t>(&close), "close"},
        {14, reinterpret_cast<uint64_t>(&malloc), "malloc"},
        {38, reinterpret_cast<uint64_t>(&lseek64), "lseek64"},
        {48, reinterpret_cast<uint64_t>(static_cast<d_d>(&ceil)), "ceil"},
        {55, reinterpret_cast<uint64_t>(&memcpy), "memcpy"},
        {62, reinterpret_cast<uint64_t>(static_cast<d_d>(&trunc)), "trunc"},
        {74, reinterpret_cast<uint64_t>(&__incrun), "__incrun"},
        {75, reinterpret_cast<uint64_t>(&__level), "__level"},
        {86, reinterpret_cast<uint64_t>(px::px_bi), "px_bi"},
        {39, 0, "between the ranges"},
        {450, 0, "last slot"},
    };
    for (const row& r : rows) EXPECT_EQ(r.want, t[r.slot]) << r.what;
    const uint64_t handover = t[vcode::kImportVRoutine];
    EXPECT_NE(0u, handover);
    int probe = 0;
    ld_import_set(vcode::kImportVRoutine, &probe);
    ld_import_set(451, &probe);
    ld_import_set(LDI_PX_GETLEVEL, &probe);
    EXPECT_EQ(handover, t[vcode::kImportVRoutine]);
    EXPECT_EQ(reinterpret_cast<uint64_t>(&probe), t[LDI_PX_GETLEVEL]);
    ld_import_set(LDI_PX_GETLEVEL, nullptr);
}
