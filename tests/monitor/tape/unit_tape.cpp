// Tape units, device calls and the file and stream tapes: set-up, unit choice, listing and changing
// units, records and file marks on the medium, capacity, spacing, rewinding, and the refusals.
#include <sys/stat.h>
#include "monitor/tape/tape_fixture.h"
#include "q4/sdata.h"

using namespace tape;

// Each entry takes another way through tcb_init: unit 0 gets its capacity from its class, units 1
// and 2 lie on either side of a limit on the record size, and unit 3 is also the boot unit.
TEST_F(TapeUnits, SetUpFillsEveryUnitAndRecordsTheBootUnit) {
    unit(0, T_FILE, dir + "f", 2, 512);
    unit(1, T_COMP, dir + "a", 0, 999);
    unit(2, T_COMP, dir + "b", 0, 1000);
    unit(3, 5, "/dev/null", 0, 512);
    m->tape_table2 = reinterpret_cast<uint64_t>(&cfg[3]);
    tcb_init();
    EXPECT_EQ(1440u, ws(tcbs[0].capacity));           // class 2
    // A record size of 999 leaves the volume size at 0, while 1000 on the next unit gives 1000 *
    // 1024 = 1024000.
    EXPECT_EQ(0u, ws(tcbs[1].volsize));
    EXPECT_EQ(1024000u, ws(tcbs[2].volsize));
    EXPECT_EQ(0u, ws(tcbs[3].capacity));              // types 3 to 6 get no initialise call
    EXPECT_EQ(3, tcbs[3].unit);
    uint16_t type, num;
    std::memcpy(&type, reinterpret_cast<uint8_t*>(m) + kMcbBootType, 2);
    std::memcpy(&num, reinterpret_cast<uint8_t*>(m) + kMcbBootUnit, 2);
    EXPECT_EQ(3, type);                               // type 5 is recorded as 3
    // The recorded number counts from 1, so cfg[3] becomes 4 although its own unit field stays 3.
    EXPECT_EQ(4, num);
    EXPECT_EQ(0u, uint64_t(m->tcb));                            // not a file restore
    m->restoreopt = kRestoreFile;
    tcb_init();
    EXPECT_EQ(reinterpret_cast<uint64_t>(&tcbs[3]), uint64_t(m->tcb));
}

TEST_F(TapeUnits, UnknownCallsAndDeviceTypesAreRefusedForTheAbort) {
    unit(0, T_FILE, dir + "f");
    rq()->op = OP_STAT;
    for (int dev : {1, 8, 9, 15}) {
        rq()->dev = uint8_t(dev);
        EXPECT_FALSE(tape_call(kCallStart, rq(), data_page)) << dev;
    }
    rq()->dev = T_FILE;
    EXPECT_FALSE(tape_call(0x32, rq(), data_page));
    m->ntapes = 0;
    m->tcb = 0;
    EXPECT_FALSE(tape_call(kCallStatus, rq(), data_page));   // a machine without units
}

TEST_F(TapeUnits, FileTapeThousandRecordsWithMarksReadBackIdentical) {
    touch(dir + "t0");
    unit(0, T_FILE, dir + "t0");
    auto recs = tape_records(1000, 7);
    write_tape(*this, T_FILE, recs, 100);
    ASSERT_EQ(S_DONE | S_LOAD, call(OP_REW, T_FILE, 512) & (S_DONE | S_LOAD | S_DEVERR));
    read_tape(*this, T_FILE, recs, 100);
    std::vector<uint8_t> got;
    EXPECT_TRUE(read_rec(T_FILE, 1, &got) & S_MARK);          // the closing mark
    EXPECT_TRUE(read_rec(T_FILE, 1, &got) & S_EOV);           // then the end of data
    // Records and marks each take one block of 512 bytes: 1000 records and 11 marks make 1011 *
    // 512 = 517632 bytes.
    EXPECT_EQ((1000u + 11u) * 512u, file_bytes(dir + "t0").size());
}

TEST_F(TapeUnits, MediumFormatOfRecordsLabelsAndMarks) {
    touch(dir + "t");
    unit(0, T_FILE, dir + "t");
    std::vector<uint8_t> rec(100, 'x');
    write_rec(T_FILE, rec);
    // A label: the data pointer in the request's own frame; 80 bytes after 12 zero bytes.
    std::memset(req_page + 0x100, 'L', 80);
    rq()->op = OP_WRITE;
    rq()->dev = T_FILE;
    rq()->tcb = 0;
    // The pointer passed is one before the first data byte, so the label's first byte is taken
    // from req_page + 0x100.
    ASSERT_TRUE(tape_call(kCallStart, rq(), req_page + 0x100 - 1));
    call(OP_WEOF, T_FILE, 512);
    call(OP_REW, T_FILE, 512);
    const std::string s = file_bytes(dir + "t");
    ASSERT_EQ(3u * 512u, s.size());
    // An ordinary record sits at the end of its block, behind 512 - 100 = 412 zero bytes. The
    // label in the next block starts at byte 12 instead, whatever its length leaves free behind
    // it.
    EXPECT_EQ(std::string(412, '\0') + std::string(100, 'x'), s.substr(0, 512));
    EXPECT_EQ(std::string(12, '\0') + std::string(80, 'L'), s.substr(512, 92));
    EXPECT_EQ(std::string("EOF\xFF", 4) + std::string(496, '\0'), s.substr(1024, 500));
    // Reading the mark leaves the data area as it was.
    std::vector<uint8_t> got;
    read_rec(T_FILE, 100, &got);
    EXPECT_EQ(rec, got);
    read_rec(T_FILE, 80, &got);
    std::memset(data(), 0x5A, 16);
    EXPECT_TRUE(call(OP_READ, T_FILE, 16) & S_MARK);
    EXPECT_EQ(0x5A, data()[0]);
}

TEST_F(TapeUnits, RecordsOverOneBlockAreRefused) {
    touch(dir + "t");
    unit(0, T_FILE, dir + "t");
    std::vector<uint8_t> big(513, 'b'), small(512, 's');
    EXPECT_EQ(S_DONE | S_XFER, write_rec(T_FILE, big) & (S_DONE | S_XFER));
    EXPECT_EQ(S_DONE, write_rec(T_FILE, small) & (S_DONE | S_XFER));
    call(OP_REW, T_FILE, 512);
    EXPECT_EQ(512u, file_bytes(dir + "t").size());
    std::vector<uint8_t> got;
    EXPECT_EQ(S_DONE | S_XFER, read_rec(T_FILE, 513, &got) & (S_DONE | S_XFER));
    // The full record still comes back here, which shows that the refused read of 513 bytes did
    // not move the position.
    EXPECT_EQ(S_DONE, read_rec(T_FILE, 512, &got) & (S_DONE | S_XFER));
    EXPECT_EQ(small, got);
}

TEST_F(TapeUnits, ReadFailureIsADeviceErrorNotTheEndOfData) {
    ASSERT_EQ(0, mkdir((dir + "d").c_str(), 0700));
    unit(0, T_FILE, dir + "d");
    // A folder opens read-only (write protected) and fails every read.
    EXPECT_EQ(S_DONE, status(T_FILE) & (S_DONE | S_DEVERR));
    EXPECT_TRUE(tcbs[0].status & S_WPROT);
    std::vector<uint8_t> got;
    // S_EOV is part of the mask so that a failed read reported as the end of data would not pass.
    EXPECT_EQ(S_DONE | S_DEVERR, read_rec(T_FILE, 10, &got) & (S_DONE | S_DEVERR | S_EOV));
    EXPECT_EQ(EISDIR, tcbs[0].err);
    EXPECT_GT(tcbs[0].fd, 0);                       // still open: not the end of the data
}

TEST_F(TapeUnits, CapacityEndsTheVolume) {
    touch(dir + "t");
    unit(0, T_FILE, dir + "t", 3);                   // class 3: 720 blocks
    std::vector<uint8_t> rec(20, 'c');
    for (int i = 0; i < 719; ++i) ASSERT_EQ(S_DONE, write_rec(T_FILE, rec) & (S_DONE | S_EOV)) << i;
    // The 720th record is written and reports the end of the volume in the same call; the file
    // then holds 720 * 512 = 368640 bytes.
    EXPECT_EQ(S_DONE | S_EOV, write_rec(T_FILE, rec) & (S_DONE | S_EOV));
    call(OP_REW, T_FILE, 512);
    EXPECT_EQ(720u * 512u, file_bytes(dir + "t").size());
    std::vector<uint8_t> got;
    for (int i = 0; i < 719; ++i) ASSERT_EQ(S_DONE, read_rec(T_FILE, 20, &got) & (S_DONE | S_EOV)) << i;
    EXPECT_EQ(S_DONE | S_EOV, read_rec(T_FILE, 20, &got) & (S_DONE | S_EOV));   // the last is not delivered
}

TEST_F(TapeUnits, SpacingForwardAndBack) {
    touch(dir + "t");
    unit(0, T_FILE, dir + "t");
    auto recs = tape_records(6, 3, true);
    // The medium becomes recs 0 to 2, a mark, recs 3 to 5 and a closing mark; the moves below are
    // counted against this layout.
    for (int i = 0; i < 6; ++i) {
        write_rec(T_FILE, recs[size_t(i)]);
        if (i == 2) call(OP_WEOF, T_FILE, 512);
    }
    call(OP_WEOF, T_FILE, 512);
    call(OP_REW, T_FILE, 512);
    std::vector<uint8_t> got;
    EXPECT_TRUE(call(OP_FWDF, T_FILE, 512) & S_MARK);       // over the first file
    read_rec(T_FILE, 512, &got);
    EXPECT_EQ(recs[3], got);
    call(OP_BCKR, T_FILE, 512);                              // back inside the buffer
    read_rec(T_FILE, 512, &got);
    EXPECT_EQ(recs[3], got);
    EXPECT_EQ(0, call(OP_FWDR, T_FILE, 512) & S_MARK);       // over recs[4]
    read_rec(T_FILE, 512, &got);
    EXPECT_EQ(recs[5], got);
    // From behind recs[5] the unit goes back over three records and stops in front of the first
    // mark, so the next read meets that mark before recs[3] comes again.
    EXPECT_TRUE(call(OP_BCKF, T_FILE, 512) & S_MARK);       // back to the first mark
    EXPECT_TRUE(read_rec(T_FILE, 512, &got) & S_MARK);
    read_rec(T_FILE, 512, &got);
    EXPECT_EQ(recs[3], got);
}

TEST_F(TapeUnits, RewindOfAReadOnlyUnitClearsWriteProtect) {
    // A folder opens read-only for every user, root included.
    ASSERT_EQ(0, mkdir((dir + "d").c_str(), 0700));
    unit(0, T_FILE, dir + "d");
    status(T_FILE);
    EXPECT_TRUE(tcbs[0].status & S_WPROT);
    EXPECT_EQ(S_DONE | S_LOAD, call(OP_REW, T_FILE, 512) & (S_DONE | S_LOAD | S_WPROT));
}

TEST_F(TapeUnits, TwoMarksInARowOnAStreamWriteOne) {
    touch(dir + "s");
    unit(0, T_STREAM, dir + "s");
    status(T_STREAM);
    write_rec(T_STREAM, std::vector<uint8_t>(5, 'a'));
    call(OP_WEOF, T_STREAM, 512);
    call(OP_WEOF, T_STREAM, 512);
    // The unload ends the writing before the file is measured. One block holds the five-byte
    // record and one the mark, so the second mark added nothing.
    call(OP_UNLD, T_STREAM, 512);
    EXPECT_EQ(2u * 512u, file_bytes(dir + "s").size());
}

TEST_F(TapeUnits, ChangeDeviceFields) {
    unit(0, T_FILE, dir + "f", 2, 512);
    const std::string am(1, char(mk::AM));
    // The fields are name, type, class, record size and auxiliary name, split by attribute marks.
    // -4 is a text too long (a name of 63, an auxiliary name of 32), -5 a type that is no
    // hexadecimal number, -1 too few arguments and -2 a unit that does not exist.
    struct { std::string text; int argc, unit, result; } cases[] = {
        {std::string(63, 'n'), 2, 0, -4},
        {"x" + am + "G", 2, 0, -5},
        {"x", 1, 0, -1},
        {"x", 2, 1, -2},
        {"x" + am + am + am + am + std::string(32, 'a'), 2, 0, -4},
    };
    for (auto& c : cases) EXPECT_EQ(c.result, chgdevice(c.argc, c.text.c_str(), c.unit)) << c.text;
    EXPECT_EQ(dir + "f", names[0]);                           // nothing changed by a refusal
    // A name of 62 characters is the longest accepted. The empty type field and the fields left
    // out keep the values they had.
    EXPECT_EQ(0, chgdevice(2, (std::string(62, 'n') + am).c_str(), 0));
    EXPECT_EQ(std::string(62, 'n'), tcbs[0].name);
    EXPECT_EQ(T_FILE, tcbs[0].type);
    EXPECT_EQ(2, tcbs[0].opt);
    // The numbers are read as hexadecimal: 400 becomes 0x400 = 1024, and the volume size 1024 *
    // 1024 = 1048576. The unit argument is -3, yet the change lands on unit 0.
    EXPECT_EQ(0, chgdevice(2, ("" + am + "7" + am + "5" + am + "400" + am + "aux").c_str(), -3));
    EXPECT_EQ(T_COMP, tcbs[0].type);
    EXPECT_EQ(0x400u, ws(tcbs[0].recsz));
    EXPECT_EQ(0x400u * 1024u, ws(tcbs[0].volsize));
    EXPECT_STREQ("aux", auxes[0]);
    EXPECT_EQ(0u, ws(tcbs[0].capacity));                      // re-initialised: class 5
}

TEST_F(TapeUnits, ListsUnits) {
    unit(0, T_COMP, "tape", 0x40, 0x1000);
    unit(1, T_FILE, "f", 2, 512);
    char out[256];
    EXPECT_EQ(2, listdev(out, sizeof out));
    const std::string vm(1, char(mk::VM)), am(1, char(mk::AM));
    // Each unit gives its name, its type, two hexadecimal digits of class and eight of record
    // size, so 512 appears as 00000200. An attribute mark also follows the last unit.
    EXPECT_EQ("tape" + vm + "7" + vm + "40" + vm + "00001000" + am + "f" + vm + "0" + vm + "02" + vm + "00000200" + am,
              std::string(out));
}

TEST_F(TapeUnits, DetachFreesTheUnitOfAProcess) {
    touch(dir + "t");
    tape_cb* t = unit(0, T_FILE, dir + "t");
    status(T_FILE);
    ASSERT_GT(t->fd, 0);
    rq()->tcb = 0;
    rq()->line1 = 1;
    rq()->op = OP_DETACH;
    rq()->dev = T_FILE;
    ASSERT_TRUE(tape_call(kCallStart, rq(), data_page));
    EXPECT_EQ(0, t->fd);
    EXPECT_EQ(0u, t->owner);
    EXPECT_EQ(nullptr, t->buf);
    EXPECT_EQ(0, rq()->line1);
}

// The services take their operands from the PCB's bytes +0x0C..+0x0F.
class TapeServices : public TapeUnits {
public:
    uint8_t* pcb_page = nullptr;
    // The services reach the PCB through register 0, so it is pointed at a zeroed, page-aligned
    // block once the base fixture is ready.
    void SetUp() override {
        TapeUnits::SetUp();
        pcb_page = static_cast<uint8_t*>(aligned_alloc(4096, 8192));
        std::memset(pcb_page, 0, 8192);
        gmpcb.reg[0].addr = reinterpret_cast<uint64_t>(pcb_page);
    }
    void TearDown() override {
        gmpcb.reg[0].addr = 0;
        free(pcb_page);
        TapeUnits::TearDown();
    }
    // Bytes 0x0E and 0x0F carry the unit number into a service and the result out of it, so a test
    // reads the answer where it put the operand.
    int16_t word() {
        int16_t v;
        std::memcpy(&v, pcb_page + 0x0E, 2);
        return v;
    }
    void set_word(int16_t v) { std::memcpy(pcb_page + 0x0E, &v, 2); }
};

TEST_F(TapeServices, SetFpySelectsAFileUnitByClassLetters) {
    unit(0, T_FILE, "a", 1);
    unit(1, T_FILE, "b", 2);
    unit(2, T_FILE, "x", 7);
    // Both letters count: B with L finds class 2 and A with X class 7, while A alone or with H
    // finds class 1. The -1 marks letters that match no unit, for which the service answers 1.
    struct { char a, b; int unit; } cases[] = {{'B', 'L', 1}, {'A', 'X', 2}, {'A', 0, 0}, {'A', 'H', 0}, {'C', 'H', -1},
                                               {'B', 'H', -1}};
    for (auto& c : cases) {
        pcb_page[0x0C] = uint8_t(c.a);
        pcb_page[0x0D] = uint8_t(c.b);
        set_fpy();
        EXPECT_EQ(c.unit < 0 ? 1 : 0, word()) << c.a << c.b;
        if (c.unit >= 0) EXPECT_EQ(c.unit, get_dev()) << c.a << c.b;
        // The letters are cleared so that what is compared next must come from fd_inq and not from
        // the input. The two can differ: B and L selected class 2, but B3 comes back.
        pcb_page[0x0C] = pcb_page[0x0D] = 0;
        if (c.unit >= 0) {
            fd_inq();
            const char* want[] = {"AH", "B3", "Ap"};
            EXPECT_EQ(std::string(want[c.unit]), std::string(reinterpret_cast<char*>(pcb_page + 0x0C), 2));
        }
    }
}

TEST_F(TapeServices, ListDevUexAnswersOneUnit) {
    unit(0, T_FILE, "f", 0x42);
    unit(1, T_COMP, "tape", 0, 0x1000);
    uint8_t* out = data_page + 16;
    const std::string vm(1, char(mk::VM));
    set_word(1);
    list_dev_uex(out);
    EXPECT_EQ(2, word());
    // The literal is split after the first byte because a hexadecimal escape would otherwise take
    // in the digits that follow.
    std::string want = "\xFF" "07" + vm + "00" + vm + "0000" + vm + "tape" + vm + "00001000" + "\xFF";
    EXPECT_EQ(want, std::string(reinterpret_cast<char*>(out), want.size()));
    // The operand is set again before the call because the last answer has overwritten it.
    set_word(0);
    list_dev_uex(out);
    // Class 0x42 is shown as 02R: the low digit as the number and the 0x40 bit as the letter R. A
    // file unit has no record size at the end.
    want = "\xFF" "00" + vm + "02R" + vm + "0000" + vm + "f\xFF";
    EXPECT_EQ(want, std::string(reinterpret_cast<char*>(out), want.size()));
    set_word(2);
    list_dev_uex(out);
    EXPECT_EQ(-1, word());
    EXPECT_EQ(0xFF, out[0]);
    set_word(0);
    list_dev_uex(data_page + 3936);
    EXPECT_EQ(-2, word());
}

TEST_F(TapeServices, SetDevUexAttachesToTheRequest) {
    unit(0, T_FILE, "f");
    pcb_page[0x0E] = 0;
    pcb_page[0x0F] = 0;
    rq()->tcb = 0;
    set_dev_uex(rq());
    EXPECT_EQ(0, word());
    EXPECT_EQ(reinterpret_cast<uint64_t>(&tcbs[0]), rq()->tcb);
    rq()->tcb = 0;
    pcb_page[0x0E] = 5;
    set_dev_uex(rq());
    EXPECT_EQ(-3, word());
    EXPECT_EQ(0u, rq()->tcb);
}

TEST_F(TapeServices, DiskErrorRecordAndEvent) {
    uint8_t rec[16];
    // The pattern shows which bytes hd_err writes: byte 0x0B keeps 0xAA, so the record ends after
    // 11 bytes.
    std::memset(rec, 0xAA, sizeof rec);
    m->frame14_area = reinterpret_cast<uint64_t>(rec);
    disk_request q{};
    q.status = 0x1234;
    q4::put_hw(&q.fid, 77);
    q.direction = 0;
    DCB d{};
    d.fd_off = 8;
    hd_err(&q, &d);
    EXPECT_EQ(0x34, rec[0]);
    EXPECT_EQ(8, rec[1]);
    EXPECT_EQ(0, rec[2] | rec[3] | rec[4] | rec[5]);
    EXPECT_EQ(0, std::memcmp(rec + 6, &q.fid, 4));
    EXPECT_EQ(1, rec[0x0A]);                          // a write
    EXPECT_EQ(0xAA, rec[0x0B]);
    EXPECT_EQ(9, pibs[0].event & q4::kPibEventMask);
    EXPECT_TRUE(gmpcb.dsp[2] & q4::kD2Slice);
    // gmpcb outlives the test, so the flag is cleared to keep it from the next one.
    gmpcb.dsp[2] = 0;
}
