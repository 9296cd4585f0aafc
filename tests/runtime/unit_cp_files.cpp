// The host-program interface's handles, strings and file calls against the recording gate: entry
// codes and operands by kind, the result mapping into _CP_errno, and the handle checks that make no
// monitor call.
#include <cstring>
#include "rt_fixture.h"
#include "runtime/cp.h"
#include "runtime/dataset.h"
#include "monitor/gate/gate_codes.h"
#include "runtime/files.h"

using namespace tesk_fake;

namespace {
// Each test scripts the monitor's answer with a handler or a pushed result, makes one or more _CP_
// calls, and then looks at the return value, the output arguments, _CP_errno and the recorded gate
// calls. The handle table CPfd, _CP_errno and the transaction globals belong to the process, so
// the fixture clears them before a test starts. Tests that need a file take a handle from
// open_file, which wipes the record on its way out so that later call counts start from zero.
// Strings made by a test are released by it, since the calls do not take them over.
int64_t A(const call& c, size_t i) { return i < c.args.size() ? (int64_t)c.args[i] : 0; }
}  // namespace

namespace {

class CpTest : public RtTest {
protected:
    void SetUp() override {
        RtTest::SetUp();
        // Entries marked taken by an earlier test would otherwise change which index _CP_new_fd
        // hands out here. CPmaxfd itself is not put back, so the loop runs over the table at
        // whatever size it has grown to.
        for (int i = 0; i < CPmaxfd; ++i) CPfd[i] = cp_fd_entry{0, 0, 0};
        // A __tbcache left set would send direct reads to the monitor.
        __tbon = __tbcache = 0;
        _CP_errno = 0;
    }
    // An open file handle as OPEN leaves it (a base that no direct read uses).
    int open_file() {
        // The handler plays the monitor's part: it fills the entry through operand 0 and returns
        // 0, which _CP_open must map to a non-negative result.
        on(gate::OPEN, [](const call& c) {
            file_ref* fr = arg_ptr<file_ref>(c, 0);
            fr->base = -5;
            fr->mod = 7;
            return 0;
        });
        CPSTR sec = _CP_mkstr("data"), name = _CP_mkstr("F");
        int h = -1;
        EXPECT_GE(_CP_open(&h, sec, name), 0);
        _CP_str_free(sec);
        _CP_str_free(name);
        // Drops the OPEN from the record. Without this, tests that expect no gate call, or an
        // exact number of them, would count it.
        reset();
        return h;
    }
};

// A handle counts as taken once its state is non-zero, so the test sets 9 by hand after asking for
// each one.
TEST_F(CpTest, HandlesGrowByFiveAndFreeOnlyInRange) {
    int first = _CP_new_fd();
    CPfd[first].state = 9;
    for (int i = 1; i < 5; ++i) CPfd[_CP_new_fd()].state = 9;
    // The expectations below need these five handles to fill the table. With 5 entries the sixth
    // request gets index 5, the first new one, and CPmaxfd becomes 10.
    int before = CPmaxfd;
    int sixth = _CP_new_fd();
    EXPECT_EQ(sixth, before);
    EXPECT_EQ(CPmaxfd, before + 5);
    // An index far outside the table is no error: the call returns 0 and still sets the caller's
    // variable to -1. A null pointer is the case that fails, with -35.
    int h = 99999;
    EXPECT_EQ(_CP_free_fd(&h), 0);
    EXPECT_EQ(h, -1);
    EXPECT_EQ(_CP_free_fd(nullptr), -1);
    EXPECT_EQ(_CP_errno, -35);
}

TEST_F(CpTest, StringsAreVarAndTerminated) {
    const char six[6] = {'a', 'b', 0, 'c', 'd', 'e'};
    // The copy stops at the zero byte in the source but the length stays as asked: six bytes in,
    // "ab" and four zero bytes out. The comparison below uses an explicit length so that the zeros
    // count.
    CPSTR s = _CP_mkstrl(six, 6);
    ASSERT_EQ(s->l, 6);
    EXPECT_EQ(std::string(s->s, 6), std::string("ab\0\0\0\0", 6));
    EXPECT_EQ(s->f, sd::VAR);
    CPSTR out = _CP_str_null;
    CPSTR b = _CP_mkstr("cd");
    // Joining goes by length and not by terminator, so the four zero bytes are kept: 6 + 2 = 8,
    // and the terminator sits at index 8, outside the counted length.
    _CP_cat(&out, s, b);
    EXPECT_EQ(out->l, 8);
    EXPECT_EQ(out->s[8], 0);
    _CP_str_free(out);
    _CP_str_free(b);
    _CP_str_free(s);
    EXPECT_EQ(_CP_mkstr(""), _str_null);
}

TEST_F(CpTest, OpenFailureFreesTheEntryAndReportsTheCode) {
    std::string seen;
    // The operands are turned into text inside the handler, while the gate call is still running
    // and the pointers it was given are valid.
    on(gate::OPEN, [&seen](const call& c) {
        arg_ptr<file_ref>(c, 0)->base = 1234;  // a partial entry the monitor left
        CPSTR s = *arg_ptr<CPSTR>(c, 1), n = *arg_ptr<CPSTR>(c, 2);
        seen = std::string(s->s, s->l) + " " + std::string(n->s, n->l);
        return -2;
    });
    CPSTR sec = _CP_mkstr("data"), name = _CP_mkstr("NOFILE");
    // Starts at 7 so that the -1 afterwards proves the failed open wrote to it.
    int h = 7;
    EXPECT_EQ(_CP_open(&h, sec, name), -1);
    EXPECT_EQ(h, -1);
    EXPECT_EQ(_CP_errno, -2);
    // The scan covers the whole table because the failed call no longer tells which entry it used.
    // An entry left non-zero by the partial base would stay taken for good.
    for (int i = 0; i < CPmaxfd; ++i) EXPECT_EQ(CPfd[i].state, 0) << i;
    EXPECT_EQ(seen, "data NOFILE");
    _CP_str_free(sec);
    _CP_str_free(name);
}

TEST_F(CpTest, BadHandlesMakeNoMonitorCall) {
    int h = open_file();
    CPSTR id = _CP_mkstr("X"), item = _CP_str_null;
    // One index below the table, one just past its end, and one inside it that has not been
    // opened. The last shows that the range check alone is not enough.
    const int bad[] = {-1, CPmaxfd, h + 1};
    for (int b : bad) {
        // Cleared on each pass, so the -8 must come from this pass's read and not from the one
        // before.
        _CP_errno = 0;
        EXPECT_EQ(_CP_read(1, &item, b, id, nullptr), -1) << b;
        EXPECT_EQ(_CP_errno, -8);
        EXPECT_EQ(_CP_write(1, id, b, id), -1);
        EXPECT_EQ(_CP_delete_item(b, id), -1);
        EXPECT_EQ(_CP_close(b), -1);
    }
    EXPECT_EQ(item, _CP_str_null);
    EXPECT_TRUE(calls().empty());
    _CP_str_free(id);
}

// The kind chooses the entry code; operands go in the statement's order.
TEST_F(CpTest, ReadWriteKindsChooseTheEntryCodes) {
    int h = open_file();
    CPSTR id = _CP_mkstr("ID"), item = _CP_mkstr("TEXT"), out = _CP_str_null;
    // Kind 7 stands for a value with no codes of its own and expects the same four codes as kind
    // 1. Kind 3 has its own read, readv and write codes but shares writev with kind 1, so the
    // table cannot be cut down to one offset per kind.
    struct {
        int kind;
        uint32_t read, readv, write, writev;
    } rows[] = {
        {1, 0x03010901, 0x04010801, 0x03010A02, 0x04010C02},
        {2, 0x03010701, 0x04010601, 0x03010B02, 0x04010D02},
        {3, 0x03010702, 0x04010602, 0x03010A03, 0x04010C02},
        {7, 0x03010901, 0x04010801, 0x03010A02, 0x04010C02},
    };
    std::string written;
    for (auto& r : rows) {
        reset();
        // The id is operand 0 and the text operand 2. The check on "ID=TEXT" would catch the two
        // being swapped, which the entry code alone would not show.
        on(r.write, [&written](const call& c) {
            CPSTR i = *arg_ptr<CPSTR>(c, 0), t = *arg_ptr<CPSTR>(c, 2);
            written = std::string(i->s, i->l) + "=" + std::string(t->s, t->l);
            return 0;
        });
        _CP_read(r.kind, &out, h, id, nullptr);
        _CP_readv(r.kind, &out, h, id, 2, nullptr);
        _CP_write(r.kind, item, h, id);
        _CP_writev(r.kind, item, h, id, 3);
        ASSERT_EQ(calls().size(), 4u);
        EXPECT_EQ(calls()[0].code, r.read) << r.kind;
        EXPECT_EQ(calls()[1].code, r.readv) << r.kind;
        EXPECT_EQ(calls()[2].code, r.write) << r.kind;
        EXPECT_EQ(calls()[3].code, r.writev) << r.kind;
        // Operand 1 is the address of the handle's own table entry, not of a copy.
        EXPECT_EQ(arg_ptr<cp_fd_entry>(calls()[0], 1), &CPfd[h]);
        // For readv and writev the attribute number comes first, as operand 0: 2 for the read and
        // 3 for the write.
        EXPECT_EQ(A(calls()[1], 0), 2);
        EXPECT_EQ(A(calls()[3], 0), 3);
        EXPECT_EQ(written, "ID=TEXT");
    }
    _CP_str_free(out);
    _CP_str_free(id);
    _CP_str_free(item);
}

TEST_F(CpTest, LockedReadReportsFoundZeroAndTerminates) {
    int h = open_file();
    CPSTR id = _CP_mkstr("ID"), out = _CP_mkstr("old");
    // The result starts with old text in it, so the terminator check below also covers a failed
    // read into a string that was already in use.
    push_result(-5);
    // Neither 0 nor 1, so both values seen later must have been written by the calls.
    int found = 9;
    EXPECT_EQ(_CP_read(3, &out, h, id, &found), -1);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(_CP_errno, -5);
    EXPECT_EQ(out->s[out->l], 0);
    push_result(-15);  // READV of a missing attribute succeeds
    // The monitor's -15 becomes a return of 0 with found set to 1, where the -5 above became -1
    // with found 0.
    EXPECT_EQ(_CP_readv(1, &out, h, id, 9, &found), 0);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(_CP_errno, -5);  // never reset by a success
    _CP_str_free(out);
    _CP_str_free(id);
}

// The error is passed on, yet the entry is free again. A caller must not close the handle a second
// time to retry, since the handle check would then refuse it.
TEST_F(CpTest, CloseFreesTheHandleEvenWhenTheMonitorFails) {
    int h = open_file();
    push_result(-3);
    EXPECT_EQ(_CP_close(h), -1);
    EXPECT_EQ(_CP_errno, -3);
    EXPECT_EQ(CPfd[h].state, 0);
}

TEST_F(CpTest, SingleOperandCallsAndResults) {
    int h = open_file();
    CPSTR id = _CP_mkstr("ID");
    // The lambdas capture nothing, so they convert to plain function pointers of one type. Those
    // for whole-file calls drop the id, which lets one loop drive all five.
    struct {
        const char* what;
        int (*fn)(int, CPSTR);
        uint32_t code;
    } rows[] = {
        {"delete", [](int f, CPSTR i) { return _CP_delete_item(f, i); }, 0x02010E02},
        {"release", [](int f, CPSTR i) { return _CP_release(f, i); }, 0x02011501},
        {"clearfile", [](int f, CPSTR) { return _CP_clearfile(f); }, 0x01011402},
        {"filelock", [](int f, CPSTR) { return _CP_filelock(f); }, 0x01015A02},
        {"fileunlock", [](int f, CPSTR) { return _CP_fileunlock(f); }, 0x01015B01},
    };
    for (auto& r : rows) {
        reset();
        // A positive result is handed through unchanged, 3 staying 3, while a negative one turns
        // into -1 with the code kept in _CP_errno.
        push_result(3);
        EXPECT_EQ(r.fn(h, id), 3) << r.what;
        push_result(-7);
        EXPECT_EQ(r.fn(h, id), -1) << r.what;
        EXPECT_EQ(_CP_errno, -7);
        ASSERT_EQ(calls().size(), 2u);
        EXPECT_EQ(calls()[0].code, r.code) << r.what;
    }
    reset();
    // The first argument picks the code in an order that is easy to get wrong: 2 gives the code
    // ending in 01 and 1 gives the one ending in 02. The second argument is passed on as operand
    // 0.
    _CP_lock(2, 5);
    _CP_lock(1, 6);
    _CP_unlock(7);
    _CP_unlock_all();
    _CP_release_all();
    ASSERT_EQ(calls().size(), 5u);
    EXPECT_EQ(calls()[0].code, 0x01012F01u);
    EXPECT_EQ(calls()[1].code, 0x01012F02u);
    EXPECT_EQ(A(calls()[1], 0), 6);
    EXPECT_EQ(calls()[2].code, 0x01012F03u);
    EXPECT_EQ(calls()[3].code, 0x00013001u);
    EXPECT_EQ(calls()[4].code, 0x00011502u);
    _CP_str_free(id);
}

TEST_F(CpTest, RootAndKey) {
    CPSTR file = _CP_mkstr("F"), index = _CP_mkstr("IX");
    int root = -1;
    // A missing file is reported, not fatal.
    push_result(-8);
    EXPECT_EQ(_CP_root(file, index, &root), -1);
    EXPECT_EQ(_CP_errno, -8);
    EXPECT_EQ(root, -1);
    push_result(-19);
    EXPECT_EQ(_CP_root(file, index, &root), -1);
    EXPECT_EQ(_CP_errno, -19);
    // A positive result is the root itself: it is stored in w1 of a new entry, and the call
    // returns 1 rather than 42. State -1 is what tells a root handle from an open file.
    push_result(42);
    EXPECT_EQ(_CP_root(file, index, &root), 1);
    ASSERT_GE(root, 0);
    EXPECT_EQ(CPfd[root].state, -1);
    EXPECT_EQ(CPfd[root].w1, 42);
    reset();
    CPSTR op = _CP_mkstr(">"), empty = _CP_str_null, key = _CP_str_null, id = _CP_str_null;
    EXPECT_EQ(_CP_key(empty, root, &key, &id, nullptr), -1);
    EXPECT_EQ(_CP_errno, -1);
    int fh = open_file();
    // A file handle is in range and open but is no root, so it gets -19 and not the -8 of a bad
    // handle.
    EXPECT_EQ(_CP_key(op, fh, &key, &id, nullptr), -1);
    EXPECT_EQ(_CP_errno, -19);
    EXPECT_TRUE(calls().empty());
    int pos = 4;
    push_result(0);
    EXPECT_EQ(_CP_key(op, root, &key, &id, &pos), 0);
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].code, 0x05011802u);
    // The operator travels as its character code, 62 for '>', and the root as the stored 42 rather
    // than as the handle. The position is passed by address, so the monitor can work on the
    // caller's own variable.
    EXPECT_EQ(A(calls()[0], 0), '>');
    EXPECT_EQ(A(calls()[0], 1), 42);
    EXPECT_EQ(arg_ptr<int>(calls()[0], 4), &pos);
    // The root is released without a word to the monitor; a handle that is no root is refused and
    // leaves _CP_errno as it was.
    reset();
    // A value not used elsewhere here, so any write to _CP_errno by the refused calls would show.
    _CP_errno = -77;
    EXPECT_EQ(_CP_clearroot(fh), -1);
    EXPECT_EQ(_CP_clearroot(-1), -1);
    EXPECT_EQ(_CP_errno, -77);
    EXPECT_EQ(_CP_clearroot(root), 0);
    EXPECT_EQ(CPfd[root].state, CP_FD_FREE);
    // The entry was freed just above, so a second clear is refused like any handle that is no
    // root.
    EXPECT_EQ(_CP_clearroot(root), -1);
    EXPECT_TRUE(calls().empty());
    _CP_str_free(op);
    _CP_str_free(file);
    _CP_str_free(index);
}

TEST_F(CpTest, TransactionsSetTheGlobalsAndWritesMarkTheCache) {
    int h = open_file();
    CPSTR id = _CP_mkstr("ID");
    push_result(1);
    EXPECT_EQ(_CP_trans(1, 0, _CP_str_null), 1);
    EXPECT_EQ(_CP_trans_level(), 1);
    EXPECT_EQ(_CP_trans_update(), 0);
    // The level alone does not mark an update. It is this write, made while the level is 1, that
    // turns _CP_trans_update from 0 to 1.
    _CP_write(1, id, h, id);
    EXPECT_EQ(_CP_trans_update(), 1);
    push_result(0);  // a result of 0 is a failure too
    // The 0 is reported as -2, and the level stays 1 because the transaction has not ended. Only
    // the successful call further down takes both globals back to 0.
    EXPECT_EQ(_CP_trans(2, 0, _CP_str_null), -1);
    EXPECT_EQ(_CP_errno, -2);
    EXPECT_EQ(_CP_trans_level(), 1);
    push_result(1);
    EXPECT_EQ(_CP_trans(2, 0, _CP_str_null), 1);
    EXPECT_EQ(_CP_trans_level(), 0);
    EXPECT_EQ(_CP_trans_update(), 0);
    _CP_str_free(id);
}

TEST_F(CpTest, DateFailureSetsMinusOne) {
    int day = 5;
    // The date arrives as the gate's result and not through an operand, so a negative result is an
    // error and 20000 is the day itself. The caller's 5 must not survive a failure.
    push_result(-4);
    EXPECT_EQ(_CP_date(&day), -1);
    EXPECT_EQ(day, -1);
    EXPECT_EQ(_CP_errno, -4);
    push_result(20000);
    EXPECT_EQ(_CP_date(&day), 0);
    EXPECT_EQ(day, 20000);
    EXPECT_EQ(_CP_errno, -4);
}

TEST_F(CpTest, PrintIsDroppedOnAPrinterPage) {
    ls()->printer_page = 1;
    CPSTR s = _CP_mkstr("x");
    EXPECT_EQ(_CP_print(s), 0);
    EXPECT_EQ(_CP_crtf(), 0);
    EXPECT_TRUE(calls().empty());
    // Echo is not output to the page, so it still reaches the gate: this is the one recorded call.
    EXPECT_EQ(_CP_echo(1), 0);
    EXPECT_EQ(calls().size(), 1u);
    ls()->printer_page = 0;
    _CP_str_free(s);
}

// SORT writes into a block of its own, never into the caller's (possibly static) string.
TEST_F(CpTest, SortAllocatesItsResult) {
    on(0x03013201, [](const call& c) {
        CPSTR* res = arg_ptr<CPSTR>(c, 0);
        CPSTR in = *arg_ptr<CPSTR>(c, 1);
        // The result operand must already point at a block with room for the input, because the
        // handler copies straight into it. Three bytes go in and three come out, in another order.
        EXPECT_NE(*res, _CP_str_null);
        EXPECT_GE((*res)->b, in->l);
        // The literal is split because a hex escape takes in every hex digit that follows, and 'b'
        // is one.
        std::memcpy((*res)->s, "a\xFE" "b", 3);
        (*res)->l = 3;
        return 0;
    });
    CPSTR arr = _CP_mkstr("b\xFE" "a");
    CPSTR out = _CP_str_null;
    EXPECT_EQ(_CP_sort(&out, arr), 0);
    EXPECT_EQ(std::string(out->s, out->l), "a\xFE" "b");
    EXPECT_EQ(out->f, sd::VAR);
    EXPECT_EQ(out->s[3], 0);
    // Source and target are the same variable, so the input must stay alive until the gate has
    // read it.
    _CP_sort(&arr, arr);  // in place: the old block is released
    EXPECT_EQ(std::string(arr->s, arr->l), "a\xFE" "b");
    _CP_str_free(out);
    _CP_str_free(arr);
}

TEST_F(CpTest, WrappersComputeBeforeReleasing) {
    CPSTR a = _CP_mkstr("x\xFEyy\xFEz");
    CPSTR am = _CP_mkstr("\xFE");
    int n = -1;
    // Two marks separate three values, giving 3. For an empty string the count is 0, not 1.
    _CP_dcount(&n, a, am);
    EXPECT_EQ(n, 3);
    _CP_dcount(&n, _CP_str_null, a);
    EXPECT_EQ(n, 0);
    // The source is also the target: releasing the old block before copying out attribute 2, "yy",
    // would read freed memory.
    _CP_extract(&a, a, 2, 0, 0);
    EXPECT_EQ(std::string(a->s, a->l), "yy");
    EXPECT_EQ(a->f, sd::VAR);
    _CP_str_free(a);
    _CP_str_free(am);
}

// Data sets: an item read that fails for any reason but "not there" stops the write; nothing is
// written over the item.
TEST_F(CpTest, ADataSetWriteCreatesOnlyAMissingItem) {
    const int fd = open_file(), dict = open_file();
    // The handler captures these by reference, so changing read_result later changes its answer
    // without a new handler.
    int read_result = -10, writes = 0;
    std::string written;
    on_any([&](const call& c) {
        if (c.code == gate::WRITE_ONERR) {
            written = R(*arg_ptr<sdata_t*>(c, 2));
            ++writes;
            return 0;
        }
        if (c.code != gate::READ) return 0;
        // The dictionary item NAME: attribute number 1, no codes; every other id reads as scripted.
        sdata_t** id = arg_ptr<sdata_t*>(c, 0);
        // The length is compared first, so memcmp does not run past a shorter id such as "I1".
        if ((*id)->l != 4 || std::memcmp((*id)->s, "NAME", 4) != 0) return read_result;
        *arg_ptr<sdata_t*>(c, 2) = SV("A^1");
        return 1;
    });
    CPSTR ret = _CP_str_null, st = _CP_str_null, ids = _CP_mkstr("I1"), data = _CP_mkstr("v"),
          names = _CP_mkstr("NAME");
    int found = 0;
    EXPECT_EQ(-1, _CP_writefields(1, &ret, &st, dict, fd, ids, data, &found, names));
    EXPECT_EQ(-10, _CP_errno);
    EXPECT_EQ(0, writes);
    // From here the item reads as missing, the one answer in this test that lets the write go
    // ahead.
    read_result = -2;
    EXPECT_EQ(0, _CP_writefields(1, &ret, &st, dict, fd, ids, data, &found, names));
    EXPECT_EQ(1, writes);
    EXPECT_EQ("v", written);
    // The returned string holds one status for the one id, 0, closed by the byte 0xFF.
    EXPECT_EQ("0\xFF", std::string(ret->s, size_t(ret->l)));
    CPSTR all[] = {ret, st, ids, data, names};
    for (CPSTR x : all) _CP_str_free(x);
}

}  // namespace
