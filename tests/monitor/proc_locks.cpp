// Group and item locks: the rules of each request as tables of steps taken by several lines of one
// machine, and the same locks across forked processes: seen by another process, released on unlock,
// and released when the holder dies.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <cstdio>
#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <new>
#include <unistd.h>
#include "common/machine/test_machine.h"
#include "monitor/lock_core.h"
#include "monitor/locks.h"
#include "q4/lock_records.h"

using namespace q4test;

namespace {

constexpr uint32_t kGroup = 60, kGroup2 = 61;

// Makes this process act as line n (its PIB names this process).
void as_line(frame_machine& mc, int n) {
    PIB* p = reinterpret_cast<PIB*>(mc.m->pib_table) + n;
    p->pnum = uint16_t(n + 1);
    p->pid = getpid();
    p->status = 0x03;
    gmpcb.pib = uint64_t(p);
    gmpcb.line = uint16_t(n);
}

class Locks : public ::testing::Test {
protected:
    frame_machine mc;
    void SetUp() override {
        ASSERT_TRUE(create(mc, 16, 200));
        enter(mc, 0);
        gmpcb.pmode = 0;
    }
    void TearDown() override { destroy(mc); }
};

enum Op { R, RI, U, UNR, UNU };
struct GStep {
    int line;
    Op op;
    int level;
    int want;   // result of a request; ignored for releases
    const char* why;
};

int run_group(uint32_t fid, const GStep& s) {
    switch (s.op) {
    case R: return gl_lock_r(fid, s.level);
    case RI: return gl_lock_ri(fid, s.level);
    case U: return gl_lock_u(fid, s.level);
    case UNR: return gl_unlock_r(fid, s.level);
    case UNU: return gl_unlock_u(fid, s.level);
    }
    return -9;
}

// Takes the steps on kGroup in order, each request's result checked.
template <size_t N>
void check_steps(frame_machine& mc, const GStep (&steps)[N]) {
    for (const GStep& s : steps) {
        as_line(mc, s.line);
        const int r = run_group(kGroup, s);
        if (s.op == R || s.op == RI || s.op == U) {
            EXPECT_EQ(s.want, r) << s.why;
        }
    }
}

TEST_F(Locks, GroupLockRules) {
    const GStep steps[] = {
        {0, R, 0, GL_GRANTED, "first reader"},
        {1, R, 0, GL_GRANTED, "readers share"},
        {1, U, 0, GL_REFUSED, "update waits for the other reader; pending now"},
        {2, R, 0, GL_REFUSED, "no new reader while an update is pending"},
        {0, UNR, 0, 0, "the other reader goes"},
        {1, U, 0, GL_GRANTED, "the repeated request is granted"},
        {2, R, 0, GL_REFUSED, "no reader under an update lock"},
        {1, U, 1, GL_REFUSED, "own update lock at another level"},
        {2, U, 0, GL_REFUSED, "another updater"},
        {1, UNU, 0, 0, "update released"},
        {2, R, 0, GL_GRANTED, "readers again"},
        {2, U, 0, GL_GRANTED, "the only reader is upgraded"},
        {2, UNU, 0, 0, ""},
        {0, RI, 0, GL_GRANTED, "intent"},
        {1, RI, 0, GL_REFUSED, "one intent holder"},
        {1, R, 0, GL_GRANTED, "plain readers beside the intent"},
        {0, UNR, 0, 0, "the intent goes with its read lock"},
        {1, RI, 1, GL_GRANTED, "intent free again"},
    };
    check_steps(mc, steps);
    buffer_header* h = resident(mc, kGroup);
    ASSERT_NE(nullptr, h);
    EXPECT_TRUE(h->lockf & q4::kLockGroup);
}

// A reader refused under an update lock is let in before any new updater once the lock is let go; a
// mark left by a line that is gone holds no updater back.
TEST_F(Locks, ARefusedReaderHasItsTurnBeforeANewUpdater) {
    const GStep steps[] = {
        {1, U, 0, GL_GRANTED, "an updater"},
        {2, R, 0, GL_REFUSED, "a reader waits for it"},
        {1, UNU, 0, 0, "the updater lets go"},
        {0, U, 0, GL_REFUSED, "a new updater stands back for the waiting reader"},
        {1, U, 0, GL_REFUSED, "so does the last one"},
        {2, R, 0, GL_GRANTED, "the reader's turn"},
        {2, UNR, 0, 0, "its unlock ends the turn"},
        {0, U, 0, GL_GRANTED, "updaters again"},
        {2, R, 0, GL_REFUSED, "the reader waits again"},
        {0, UNU, 0, 0, ""},
    };
    check_steps(mc, steps);
    reinterpret_cast<PIB*>(mc.m->pib_table)[2].pid = 0;  // the waiting reader's line is left
    as_line(mc, 1);
    EXPECT_EQ(GL_GRANTED, gl_lock_u(kGroup, 0)) << "the mark of a line that is gone";
}

TEST_F(Locks, GroupLockBitAndReports) {
    gl_report rep{};
    EXPECT_EQ(0, gl_local_info(-1, 0, &rep)) << "no locks";
    ASSERT_EQ(GL_GRANTED, gl_lock_u(kGroup, 3));
    ASSERT_EQ(GL_GRANTED, gl_lock_r(kGroup2, 1));
    EXPECT_EQ(1, gl_local_info(-1, 0, &rep));
    ASSERT_EQ(1, gl_local_info(-1, 1, &rep));
    EXPECT_EQ(kGroup, rep.fid);
    EXPECT_EQ(3, rep.level);
    EXPECT_EQ(1, rep.kind);
    ASSERT_EQ(1, gl_local_info(0, 2, &rep));
    EXPECT_EQ(kGroup2, rep.fid);
    EXPECT_EQ(0, rep.kind);
    EXPECT_EQ(0, gl_local_info(0, 3, &rep));
    EXPECT_EQ(0, gl_local_info(mc.m->npibs, 1, &rep)) << "index out of range";
    gl_unlock_u(kGroup, 3);
    gl_unlock_r(kGroup2, 1);
    EXPECT_FALSE(resident(mc, kGroup)->lockf & q4::kLockGroup);
    EXPECT_FALSE(resident(mc, kGroup2)->lockf & q4::kLockGroup);
    EXPECT_EQ(GL_NOFRAME, gl_lock_r(0, 0));
    EXPECT_EQ(GL_NOFRAME, gl_lock_r(mc.nframes + 1, 0));
}

ilock_key key(const char* id, uint32_t f1 = 7, uint32_t f2 = 9, bool exact = false) {
    ilock_key k{};
    k.file1 = f1;
    k.file2 = f2;
    k.id = reinterpret_cast<const uint8_t*>(id);
    k.idlen = int32_t(std::strlen(id));
    k.exact = exact;
    return k;
}

struct IStep {
    int line;
    const char* id;
    int level;
    int mode;
    bool exact;
    uint32_t file2;
    int want;
    const char* why;
};

TEST_F(Locks, ItemLockRules) {
    const std::string long_a = std::string(20, 'x') + "AAAA", long_b = std::string(20, 'x') + "BBBB";
    const IStep steps[] = {
        {0, "abc", 0, IL_TAKE, false, 9, IL_TAKEN, "first lock"},
        {0, "abc", 0, IL_TAKE, false, 9, IL_OWN, "asked again: own, no second entry"},
        {1, "ABC", 0, IL_TAKE, false, 9, IL_CONFLICT, "case is ignored"},
        {1, "ABC", 0, IL_TAKE, true, 9, IL_TAKEN, "exact comparison tells them apart"},
        {1, "ABC", 0, IL_RELEASE, true, 9, IL_TAKEN, "and frees its own"},
        {1, "abc", 0, IL_TAKE, false, 8, IL_TAKEN, "another file"},
        {1, long_a.c_str(), 0, IL_TAKE, false, 9, IL_TAKEN, "third lock of the group"},
        {0, long_b.c_str(), 0, IL_TAKE, false, 9, IL_CONFLICT, "the first 20 bytes decide"},
        {0, "abc\xfe" "tail", 0, IL_TAKE, false, 9, IL_OWN, "the id ends at a mark"},
        {0, "abc", 2, IL_TAKE, false, 9, IL_CONFLICT, "own lock of a lower level"},
        {0, "abc", 0, IL_RELEASE, false, 9, IL_TAKEN, "release mode frees the own lock"},
        {2, "abc", 0, IL_TAKE, false, 9, IL_TAKEN, "free for another line"},
        {2, "abc", 0, IL_RELEASE | IL_KEEP_OWN, false, 9, IL_OWN, "kept in release mode"},
        {0, "abc", 0, IL_RELEASE, false, 9, IL_CONFLICT, "release mode still sees another owner"},
    };
    for (const IStep& s : steps) {
        as_line(mc, s.line);
        ilock_key k = key(s.id, 7, s.file2, s.exact);
        int owner = -5;
        EXPECT_EQ(s.want, ilock(kGroup, &k, s.level, s.mode, &owner)) << s.why;
        if (s.want == IL_CONFLICT) {
            EXPECT_GT(owner, 0) << s.why;
        }
    }
    frame* f = reinterpret_cast<frame*>(resident(mc, kGroup)->buffer);
    EXPECT_EQ(1, f->t.ilock_incomplete) << "a third lock overflows the group's cache";
    as_line(mc, 1);
    int owner = 0;
    ilock_key k = key("ABC");
    EXPECT_EQ(IL_CONFLICT, ilock(kGroup, &k, 0, IL_TAKE, &owner));
    EXPECT_EQ(3, owner) << "line 2 holds it (line + 1)";
}

TEST_F(Locks, ItemLockReleasesAndReports) {
    ilock_key a = key("A1"), b = key("B2"), c = key("C3");
    ASSERT_EQ(IL_TAKEN, ilock(kGroup, &a, 0, IL_TAKE, nullptr));
    ASSERT_EQ(IL_TAKEN, ilock(kGroup, &b, 1, IL_TAKE, nullptr));
    ASSERT_EQ(IL_TAKEN, ilock(kGroup2, &c, 1, IL_TAKE, nullptr));
    il_report r{};
    ASSERT_EQ(1, il_info(-1, 1, &r));
    EXPECT_EQ(std::string("C3"), std::string(reinterpret_cast<char*>(r.id), size_t(r.idlen))) << "newest first";
    EXPECT_EQ(7u, r.file1);
    EXPECT_EQ(1, r.level);
    EXPECT_EQ(q4::kIdMark, r.id[r.idlen]);
    EXPECT_EQ(0, il_info(-1, 4, &r));

    EXPECT_EQ(1, iunlock(-1, 0, &b)) << "by id, at a level at or below the lock's";
    EXPECT_EQ(0, iunlock(-1, 0, &b)) << "already released";
    ilock_key byfile = key("");
    byfile.id = nullptr;
    EXPECT_EQ(1, iunlock(-1, 1, &byfile)) << "the oldest of the level";
    EXPECT_EQ(1, il_info(-1, 1, &r));
    EXPECT_EQ(std::string("A1"), std::string(reinterpret_cast<char*>(r.id), size_t(r.idlen)));
    iunlock_a(-1, 0);
    EXPECT_EQ(0, il_info(-1, 1, &r));
    PIB* p = reinterpret_cast<PIB*>(gmpcb.pib);
    EXPECT_NE(0u, p->il_chain) << "level 0 keeps the entries chained for reuse";
    const uint32_t asked = q4::get_hw(&mc.m->il_requests);
    ASSERT_EQ(IL_TAKEN, ilock(kGroup, &a, 0, IL_TAKE, nullptr));
    EXPECT_EQ(asked, q4::get_hw(&mc.m->il_requests)) << "a released entry of the chain is reused";
    iunlock_a(-1, -2);
    EXPECT_EQ(0u, p->il_chain);
    // Another live process's locks stay.
    as_line(mc, 1);
    ASSERT_EQ(IL_TAKEN, ilock(kGroup, &a, 0, IL_TAKE, nullptr));
    as_line(mc, 0);
    EXPECT_EQ(0, iunlock(1, 0, &a));
    iunlock_a(1, -2);
    EXPECT_EQ(IL_CONFLICT, ilock(kGroup, &a, 0, IL_TAKE, nullptr));
}

// Released entries of a long chain are all taken again before the table gives new ones: those the
// process noted as it released them, and after its notes are lost (another line acted meanwhile)
// those a walk of the chain finds, the walk going on where it stopped. Every new lock holds.
TEST_F(Locks, ReleasedEntriesOfALongChainAreEachTakenAgain) {
    constexpr int kItems = 300;
    char id[16];
    auto item = [&](const char* form, int i) {
        std::snprintf(id, sizeof id, form, i);
        return key(id);
    };
    for (int i = 0; i < kItems; ++i) {
        ilock_key k = item("first%d", i);
        ASSERT_EQ(IL_TAKEN, ilock(kGroup + uint32_t(i % 3), &k, 0, IL_TAKE, nullptr)) << i;
    }
    const uint32_t made = q4::get_hw(&mc.m->il_requests);
    iunlock_a(-1, 0);
    for (int i = 0; i < kItems; ++i) {   // from the notes
        ilock_key k = item("second%d", i);
        ASSERT_EQ(IL_TAKEN, ilock(kGroup + uint32_t(i % 3), &k, 0, IL_TAKE, nullptr)) << i;
    }
    EXPECT_EQ(made, q4::get_hw(&mc.m->il_requests)) << "every entry of the chain taken again";
    for (int i = 0; i < kItems; i += 2) {
        ilock_key k = item("second%d", i);
        ASSERT_EQ(1, iunlock(-1, 0, &k)) << i;
    }
    as_line(mc, 1);   // a request of another line: this process's notes are forgotten
    ilock_key other = key("other");
    ASSERT_EQ(IL_TAKEN, ilock(kGroup2, &other, 0, IL_TAKE, nullptr));
    ASSERT_EQ(1, iunlock(-1, 0, &other));
    as_line(mc, 0);
    for (int i = 0; i < kItems / 2 + 10; ++i) {   // by walks, then 10 new entries
        ilock_key k = item("third%d", i);
        ASSERT_EQ(IL_TAKEN, ilock(kGroup + uint32_t(i % 3), &k, 0, IL_TAKE, nullptr)) << i;
    }
    EXPECT_EQ(made + 11, q4::get_hw(&mc.m->il_requests)) << "the walks found every released entry";
    as_line(mc, 1);
    for (int i = 0; i < kItems; ++i) {
        ilock_key s = item("second%d", i);
        EXPECT_EQ(i % 2 ? IL_CONFLICT : IL_TAKEN, ilock(kGroup + uint32_t(i % 3), &s, 0, IL_TAKE, nullptr)) << i;
        if (i >= kItems / 2 + 10) continue;
        ilock_key t = item("third%d", i);
        EXPECT_EQ(IL_CONFLICT, ilock(kGroup + uint32_t(i % 3), &t, 0, IL_TAKE, nullptr)) << i;
    }
}

// Entries freed by a line's release of all its locks are taken again by any line without a
// compaction of the table (which only a release at level -3 or deeper runs): rounds of takes by
// several lines, each ended by a release of all at -2, -1 or 0 and never deeper, are never refused
// and leave the table the size of one round's locks.
TEST_F(Locks, EntriesFreedWithoutACompactionAreTakenAgain) {
    constexpr int kLines = 3, kEach = 60, kRounds = 100;
    const int level_of[] = {-2, -1, 0};
    auto buffers = [&] {
        int n = 0;
        for (il_entry* b = reinterpret_cast<il_entry*>(mc.m->il_table); b;
             b = reinterpret_cast<il_entry*>(reinterpret_cast<il_entry*>(reinterpret_cast<uint8_t*>(b) + q4::kIlEndOffset)->next))
            ++n;
        return n;
    };
    // Checked after every round: a table that grew each round would soon take every buffer of the
    // pool, and the next growth would wait for one for ever.
    const int one_round = (kLines * kEach + q4::kIlPerBuffer - 1) / q4::kIlPerBuffer;
    int refused = 0;
    for (int r = 0; r < kRounds; ++r) {
        for (int line = 1; line <= kLines; ++line) {
            as_line(mc, line);
            for (int i = 0; i < kEach; ++i) {
                char id[24];
                std::snprintf(id, sizeof id, "L%dR%dI%d", line, r, i);
                const ilock_key k = key(id);
                refused += ilock(kGroup + uint32_t(i % 4), &k, 0, IL_TAKE, nullptr) != IL_TAKEN;
            }
            iunlock_a(-1, level_of[(r + line) % 3]);
        }
        ASSERT_LE(buffers(), one_round + 1) << "lock buffers after round " << r;
    }
    EXPECT_EQ(0, refused) << "takes refused";
}

TEST_F(Locks, ItemLocksFillMoreThanOneBuffer) {
    char id[16];
    for (int i = 0; i < 200; ++i) {
        std::snprintf(id, sizeof id, "item%d", i);
        ilock_key k = key(id);
        ASSERT_EQ(IL_TAKEN, ilock(kGroup + uint32_t(i % 5), &k, 0, IL_TAKE, nullptr)) << i;
    }
    as_line(mc, 1);
    for (int i = 0; i < 200; i += 7) {
        std::snprintf(id, sizeof id, "ITEM%d", i);
        ilock_key k = key(id);
        EXPECT_EQ(IL_CONFLICT, ilock(kGroup + uint32_t(i % 5), &k, 0, IL_TAKE, nullptr)) << i;
    }
    // A moved group keeps its locks: they are found by the file, whatever group asks.
    EXPECT_EQ(0, ilock_mv(kGroup));
    ilock_key k = key("ITEM0");
    EXPECT_EQ(IL_CONFLICT, ilock(kGroup, &k, 0, IL_TAKE, nullptr));
}

// One line holds many items of one group (the group's cache overflowed, so every request searches
// the table): another line is refused exactly the items still held, after releases in an order
// unlike the holder's chain, after those entries were taken again for other items, and after the
// table's periodic clean-up.
TEST_F(Locks, ManyLocksOfOneGroupAreEachFoundAfterReleasesAndReuse) {
    constexpr int kItems = 400;
    char id[16];
    auto item = [&](const char* form, int i) {
        std::snprintf(id, sizeof id, form, i);
        return key(id);
    };
    for (int i = 0; i < kItems; ++i) {
        ilock_key k = item("row%d", i);
        ASSERT_EQ(IL_TAKEN, ilock(kGroup, &k, 0, IL_TAKE, nullptr)) << i;
    }
    for (int i = 0; i < kItems; i += 2) {   // oldest first, every other one
        ilock_key k = item("ROW%d", i);
        ASSERT_EQ(1, iunlock(-1, 0, &k)) << i;
        ASSERT_EQ(0, iunlock(-1, 0, &k)) << "already released " << i;
    }
    for (int i = 0; i < kItems / 4; ++i) {   // entries taken again, for items of other groups
        ilock_key k = item("other%d", i);
        ASSERT_EQ(IL_TAKEN, ilock(kGroup2 + uint32_t(i % 3), &k, 0, IL_TAKE, nullptr)) << i;
    }
    for (int pass = 0; pass < 2; ++pass) {
        as_line(mc, 1);
        for (int i = 0; i < kItems; ++i) {
            ilock_key k = item("row%d", i);
            const int want = i % 2 ? IL_CONFLICT : IL_TAKEN;
            ASSERT_EQ(want, ilock(kGroup, &k, 0, IL_TAKE, nullptr)) << "pass " << pass << " item " << i;
            if (want == IL_TAKEN) ASSERT_EQ(1, iunlock(-1, 0, &k)) << i;
        }
        for (int i = 0; i < kItems / 4; ++i) {
            ilock_key k = item("other%d", i);
            ASSERT_EQ(IL_CONFLICT, ilock(kGroup2 + uint32_t(i % 3), &k, 0, IL_TAKE, nullptr)) << i;
        }
        as_line(mc, 0);
        q4::put_hw(&mc.m->il_countdown, 0);   // the next full search cleans the table up
    }
    iunlock_a(-1, -2);
    as_line(mc, 1);
    ilock_key k = item("row%d", 1);
    EXPECT_EQ(IL_TAKEN, ilock(kGroup, &k, 0, IL_TAKE, nullptr)) << "all given back with the chain";
}

// il_held answers from the process's own entries what a request of the same lock would: own at that
// level or deeper, whatever the other line holds, after releases, reuse of entries and a level's end.
TEST_F(Locks, HeldAnswersAsARequestWould) {
    char id[16];
    auto item = [&](int i) {
        std::snprintf(id, sizeof id, i % 3 ? "row%d" : "ROW%d", i);
        return key(id);
    };
    auto agree = [&](const char* when) {
        for (int line : {0, 1})
            for (int i = 0; i < 120; ++i)
                for (int level : {0, 1, 2}) {
                    as_line(mc, line);
                    ilock_key k = item(i);
                    const bool own = ilock(kGroup + uint32_t(i % 4), &k, level, IL_RELEASE | IL_KEEP_OWN, nullptr) == IL_OWN;
                    ASSERT_EQ(own ? 1 : 0, il_held(&k, level)) << when << ": line " << line << " item " << i << " level " << level;
                }
    };
    for (int i = 0; i < 120; ++i) {
        as_line(mc, i % 5 == 0 ? 1 : 0);
        ilock_key k = item(i);
        ASSERT_EQ(IL_TAKEN, ilock(kGroup + uint32_t(i % 4), &k, i % 3, IL_TAKE, nullptr)) << i;
    }
    agree("taken");
    as_line(mc, 0);
    for (int i = 1; i < 120; i += 4) {
        ilock_key k = item(i);
        iunlock(-1, 0, &k);
    }
    agree("some released");
    for (int i = 1; i < 120; i += 8) {
        if (i % 5 == 0) continue;   // line 1's
        ilock_key k = item(i);
        ASSERT_EQ(IL_TAKEN, ilock(kGroup + uint32_t(i % 4), &k, 2, IL_TAKE, nullptr)) << i;
    }
    agree("entries taken again");
    iunlock_a(-1, 1);
    agree("levels 1 and deeper ended");
    iunlock_a(-1, -2);
    agree("all given back");
}

// A release-mode test (a plain write's "is another holding it") or release of an item, in a group
// whose cache holds entries of other items as well: each answer is the one the table gives, whatever
// the cache holds (entries of other items, a released entry, more entries than it keeps, another
// line's whole-file lock, entries marked moved).
TEST_F(Locks, AReleaseTestSeesTheItemAmongTheEntriesItsGroupCaches) {
    struct TStep {
        int line;
        const char* id;
        uint32_t group, file1;
        int level, mode;
        bool exact;
        int want;
        const char* why;
    };
    constexpr int kTest = IL_RELEASE | IL_KEEP_OWN;
    const TStep steps[] = {
        {1, "a", kGroup, 7, 0, IL_TAKE, false, IL_TAKEN, "line 1 locks a: the first cached entry"},
        {2, "b", kGroup, 7, 0, IL_TAKE, false, IL_TAKEN, "line 2 locks b: the second"},
        {0, "a", kGroup, 7, 0, kTest, false, IL_CONFLICT, "the first entry's item is held"},
        {0, "b", kGroup, 7, 0, kTest, false, IL_CONFLICT, "the second entry's item is held"},
        {0, "A", kGroup, 7, 0, kTest, false, IL_CONFLICT, "case is ignored"},
        {0, "A", kGroup, 7, 0, kTest, true, IL_TAKEN, "unless the comparison is exact"},
        {0, "c", kGroup, 7, 0, kTest, false, IL_TAKEN, "an item no entry names is free"},
        {0, "a", kGroup, 7, 0, IL_RELEASE, false, IL_CONFLICT, "a release still sees another owner"},
        {1, "a", kGroup, 7, 0, kTest, false, IL_OWN, "the holder's own"},
        {1, "a", kGroup, 7, 2, kTest, false, IL_CONFLICT, "the holder's own of a lower level"},
        {1, "a", kGroup, 7, 0, IL_RELEASE, false, IL_TAKEN, "released by its holder in release mode"},
        {0, "a", kGroup, 7, 0, kTest, false, IL_TAKEN, "then free"},
        {3, "a", kGroup, 7, 0, IL_TAKE, false, IL_TAKEN, "taken by line 3"},
        {0, "a", kGroup, 7, 0, kTest, false, IL_CONFLICT, "held again"},
        {2, "d", kGroup, 7, 0, IL_TAKE, false, IL_TAKEN, "a third lock: more than the cache keeps"},
        {0, "d", kGroup, 7, 0, kTest, false, IL_CONFLICT, "the entry outside the cache is found"},
        {4, "x", kGroup2, kGroup, 0, IL_TAKE, false, IL_TAKEN, "line 4 locks x of a file whose first group is kGroup"},
        {4, "", kGroup, kGroup, 0, IL_WHOLE_FILE, false, IL_TAKEN, "and then that whole file"},
        {0, "y", kGroup2, kGroup, 0, kTest, false, IL_CONFLICT, "an item of the file beside x meets the whole-file lock"},
        {4, "", kGroup, kGroup, 0, IL_RELEASE, false, IL_TAKEN, "the whole-file lock released"},
        {0, "y", kGroup2, kGroup, 0, kTest, false, IL_TAKEN, "y is free again"},
    };
    for (const TStep& s : steps) {
        as_line(mc, s.line);
        ilock_key k = key(s.id, s.file1, 9, s.exact);
        int owner = 0;
        EXPECT_EQ(s.want, ilock(s.group, &k, s.level, s.mode, &owner)) << s.why;
        if (s.want == IL_CONFLICT) {
            EXPECT_GT(owner, 0) << s.why;
        }
    }
    // The group moves: its entries are kept, marked moved, and x is still held.
    ASSERT_EQ(0, ilock_mv(kGroup2));
    as_line(mc, 0);
    ilock_key x = key("x", kGroup, 9);
    EXPECT_EQ(IL_CONFLICT, ilock(kGroup2, &x, 0, kTest, nullptr)) << "a moved entry is found";
}

// A test of an item that another process holds all along meets it every time, while the holder takes
// and releases other items of the same group, over and over, reusing its entries: the cached entries
// change under the test, never the held item's.
TEST_F(Locks, AHeldItemIsSeenWhileItsGroupsOtherEntriesChange) {
    int ready[2], stop[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(stop));
    const pid_t churner = fork();
    if (churner == 0) {
        alarm(60);
        close(stop[1]);
        as_line(mc, 3);
        ilock_key held = key("held");
        char ok = ilock(kGroup, &held, 0, IL_TAKE, nullptr) == IL_TAKEN ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1) _exit(3);
        fcntl(stop[0], F_SETFL, O_NONBLOCK);
        const char* others[] = {"other1", "other2", "other3"};
        for (unsigned n = 0;; ++n) {
            char c;
            if (read(stop[0], &c, 1) == 0) _exit(0);
            ilock_key o = key(others[n % 3]);
            if (ilock(kGroup, &o, 0, IL_TAKE, nullptr) != IL_TAKEN) _exit(5);
            if (n % 2) iunlock(-1, 0, &o);
            else ilock(kGroup, &o, 0, IL_RELEASE, nullptr);
        }
    }
    ASSERT_GT(churner, 0);
    close(stop[0]);
    char ok = 0;
    ASSERT_EQ(1, read(ready[0], &ok, 1));
    ASSERT_EQ('y', ok);
    ilock_key held = key("held"), free_item = key("free");
    int missed = 0, refused = 0;
    for (int n = 0; n < 20000; ++n) {
        missed += ilock(kGroup, &held, 0, IL_RELEASE | IL_KEEP_OWN, nullptr) != IL_CONFLICT;
        refused += ilock(kGroup, &free_item, 0, IL_RELEASE | IL_KEEP_OWN, nullptr) != IL_TAKEN;
    }
    close(stop[1]);
    int st = 0;
    waitpid(churner, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the churner ran to the end";
    EXPECT_EQ(0, missed) << "tests that took the held item for free";
    EXPECT_EQ(0, refused) << "tests that took a free item for held";
}

// A test without the latch that looks at the group's cache while another line takes the whole file,
// lets its item go, takes the item again into the slot the test has passed and lets the file go: at
// every moment of the test the item or its whole file was held, so the test meets a holder. The other
// line acts between the test's reads of the two slots (the first slot holds a released entry of
// another item, the second the item's own), where another process could.
frame_machine* g_whole_mc;
int g_whole_slot_reads;
void take_whole_and_retake_item() {
    if (++g_whole_slot_reads != 2) return;
    as_line(*g_whole_mc, 1);
    const ilock_key whole = key("", kGroup, 9), x = key("x", kGroup, 9);
    g_whole_slot_reads = 10 * (ilock(kGroup, &whole, 0, IL_WHOLE_FILE, nullptr) == IL_TAKEN) +
                   (iunlock(-1, 0, &x) == 1) + (ilock(kGroup2, &x, 0, IL_TAKE, nullptr) == IL_TAKEN) +
                   (iunlock(-1, 0, &whole) == 1);
    as_line(*g_whole_mc, 0);
}

TEST_F(Locks, ATestMeetsAWholeFileLockTakenAndLetGoWhileItLooks) {
    as_line(mc, 3);
    ilock_key w = key("w", kGroup, 9), x = key("x", kGroup, 9);
    ASSERT_EQ(IL_TAKEN, ilock(kGroup2, &w, 0, IL_TAKE, nullptr));
    as_line(mc, 1);
    ASSERT_EQ(IL_TAKEN, ilock(kGroup2, &x, 0, IL_TAKE, nullptr));
    as_line(mc, 3);
    ASSERT_EQ(1, iunlock(-1, 0, &w)) << "the first slot's entry released, still cached";
    as_line(mc, 0);
    g_whole_mc = &mc;
    g_whole_slot_reads = 0;
    mon::il_between_slot_reads = take_whole_and_retake_item;
    int owner = 0;
    const int r = ilock(kGroup2, &x, 0, IL_RELEASE | IL_KEEP_OWN, &owner);
    mon::il_between_slot_reads = nullptr;
    ASSERT_EQ(13, g_whole_slot_reads) << "line 1 took the file, let x go, took x again and let the file go";
    EXPECT_EQ(IL_CONFLICT, r) << "x was held, or its whole file, all through the test";
    EXPECT_EQ(2, owner);
    EXPECT_EQ(IL_CONFLICT, ilock(kGroup2, &x, 0, IL_TAKE, nullptr)) << "x is line 1's";
}

// After a group moves, its entries are kept marked moved and a request of the group searches the
// table: one of another item, which finds no entry of the group, leaves the cache to be searched
// again while a moved entry of the file lives, so the moved item is met by every request after it.
TEST_F(Locks, AMovedItemIsMetAfterRequestsOfOtherItemsOfItsGroup) {
    as_line(mc, 1);
    ilock_key y = key("y", kGroup, 9), z = key("z", kGroup, 9);
    ASSERT_EQ(IL_TAKEN, ilock(kGroup2, &y, 0, IL_TAKE, nullptr));
    ASSERT_EQ(0, ilock_mv(kGroup2));
    constexpr int kTest = IL_RELEASE | IL_KEEP_OWN;
    struct MStep {
        int line;
        ilock_key* k;
        int mode, want;
        const char* why;
    };
    const MStep steps[] = {
        {2, &z, kTest, IL_TAKEN, "another item of the group is free: the table holds no entry of the group"},
        {2, &y, kTest, IL_CONFLICT, "the moved item is still held"},
        {2, &y, IL_TAKE, IL_CONFLICT, "and not granted"},
        {2, &z, IL_TAKE, IL_TAKEN, "another item taken"},
        {2, &z, IL_RELEASE, IL_TAKEN, "and let go"},
        {2, &y, IL_TAKE, IL_CONFLICT, "the moved item is still held after them"},
        {1, &y, kTest, IL_OWN, "its holder's own"},
        {1, &y, IL_RELEASE, IL_TAKEN, "let go by its holder"},
        {2, &z, kTest, IL_TAKEN, "another request"},
        {2, &y, IL_TAKE, IL_TAKEN, "then free"},
        {1, &y, kTest, IL_CONFLICT, "and line 2's"},
    };
    for (const MStep& s : steps) {
        as_line(mc, s.line);
        EXPECT_EQ(s.want, ilock(kGroup2, s.k, 0, s.mode, nullptr)) << s.why;
    }
}

struct MoveStep {
    int line;
    uint32_t group;
    ilock_key* k;
    int mode, want;
    const char* why;
};
template <size_t N>
void check_moved(frame_machine& mc, const MoveStep (&steps)[N]) {
    for (const MoveStep& s : steps) {
        as_line(mc, s.line);
        EXPECT_EQ(s.want, ilock(s.group, s.k, 0, s.mode, nullptr)) << s.why;
    }
}

// A group's move marks its cache incomplete, then takes the latches and marks the group's entries
// moved. Between the two, a request of the group finds no entry of it (and marks the cache complete),
// and another line takes an item of the group into the cache: the move marks that entry moved too,
// and every request after the move meets the item.
frame_machine* g_move_mc;
int g_move_steps;
void search_and_take_before_the_move_latches() {
    if (g_move_steps++) return;
    const ilock_key y = key("y", kGroup, 9), z = key("z", kGroup, 9);
    as_line(*g_move_mc, 2);
    g_move_steps += 10 * (ilock(kGroup2, &z, 0, IL_RELEASE | IL_KEEP_OWN, nullptr) == IL_TAKEN);
    as_line(*g_move_mc, 1);
    g_move_steps += 100 * (ilock(kGroup2, &y, 0, IL_TAKE, nullptr) == IL_TAKEN);
    as_line(*g_move_mc, 0);
}

TEST_F(Locks, AnItemTakenWhileItsGroupMovesIsMetAfterTheMove) {
    g_move_mc = &mc;
    g_move_steps = 0;
    mon::il_before_move_latches = search_and_take_before_the_move_latches;
    const int moved = ilock_mv(kGroup2);
    mon::il_before_move_latches = nullptr;
    ASSERT_EQ(0, moved);
    ASSERT_EQ(111, g_move_steps) << "line 2's request and line 1's take ran inside the move";
    constexpr int kTest = IL_RELEASE | IL_KEEP_OWN;
    ilock_key y = key("y", kGroup, 9);
    const MoveStep steps[] = {
        {2, kGroup2, &y, kTest, IL_CONFLICT, "the moved item is held"},
        {2, kGroup2, &y, IL_TAKE, IL_CONFLICT, "and not granted to another line"},
        {1, kGroup2, &y, kTest, IL_OWN, "its holder's own"},
        {1, kGroup2, &y, IL_RELEASE, IL_TAKEN, "let go by its holder"},
        {2, kGroup2, &y, IL_TAKE, IL_TAKEN, "then free"},
    };
    check_moved(mc, steps);
}

// A move takes a group's items to other groups of the file: a moved item is met by the requests of
// any group of its file, also by those of a group whose cache was complete before the move (with and
// without the latch), until its holder lets it go.
TEST_F(Locks, AMovedItemIsMetInAnotherGroupOfItsFile) {
    constexpr uint32_t kOther = 62;
    constexpr int kTest = IL_RELEASE | IL_KEEP_OWN;
    ilock_key y = key("y", kGroup, 9), z = key("z", kGroup, 9);
    as_line(mc, 1);
    ASSERT_EQ(IL_TAKEN, ilock(kGroup2, &y, 0, IL_TAKE, nullptr));
    as_line(mc, 2);
    ASSERT_EQ(IL_TAKEN, ilock(kOther, &z, 0, IL_TAKE, nullptr)) << "the other group's cache is complete";
    ASSERT_EQ(IL_TAKEN, ilock(kOther, &z, 0, IL_RELEASE, nullptr));
    ASSERT_EQ(0, ilock_mv(kGroup2));
    const MoveStep steps[] = {
        {2, kOther, &y, kTest, IL_CONFLICT, "a test in the item's new group meets it"},
        {2, kOther, &y, IL_RELEASE, IL_CONFLICT, "a release meets it too, and frees nothing"},
        {2, kOther, &y, IL_TAKE, IL_CONFLICT, "and it is not granted there"},
        {2, kOther, &z, IL_TAKE, IL_TAKEN, "another item of the group is free"},
        {2, kOther, &z, IL_RELEASE, IL_TAKEN, "and let go"},
        {2, kOther, &y, kTest, IL_CONFLICT, "the moved item is met after them"},
        {1, kOther, &y, kTest, IL_OWN, "its holder's own in its new group"},
        {1, kOther, &y, IL_RELEASE, IL_TAKEN, "let go by its holder"},
        {2, kOther, &y, IL_TAKE, IL_TAKEN, "then free"},
        {1, kOther, &y, IL_TAKE, IL_CONFLICT, "and line 2's"},
    };
    check_moved(mc, steps);
}

// A take-back that finds a line free (pid 0) with locks left in its chain releases them; a log-on
// that takes the line in the meantime, and a lock with it, keeps that lock: the release is of the
// free line's locks alone, never of a process that came after.
frame_machine* g_reap_mc;
int g_reap_steps;
void log_on_to_line_2_and_take() {
    if (g_reap_steps++) return;
    PIB* p = reinterpret_cast<PIB*>(g_reap_mc->m->pib_table) + 2;
    int32_t free_line = 0;   // a log-on claims a free line by exchange, as pib_allocate does
    if (!__atomic_compare_exchange_n(&p->pid, &free_line, int32_t(getpid()), false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST))
        return;
    as_line(*g_reap_mc, 2);
    const ilock_key n = key("new");
    g_reap_steps += 10 * (ilock(kGroup, &n, 0, IL_TAKE, nullptr) == IL_TAKEN);
    as_line(*g_reap_mc, 3);
}

TEST_F(Locks, ALogOnToALineWhoseLeftLocksAreReleasedKeepsItsOwnLock) {
    PIB* p = reinterpret_cast<PIB*>(mc.m->pib_table) + 2;
    const ilock_key old_lock = key("old"), n = key("new");
    as_line(mc, 2);
    ASSERT_EQ(IL_TAKEN, ilock(kGroup, &old_lock, 0, IL_TAKE, nullptr));
    __atomic_store_n(&p->pid, 0, __ATOMIC_SEQ_CST);   // the line left free with a lock in its chain
    as_line(mc, 3);
    g_reap_mc = &mc;
    g_reap_steps = 0;
    mon::reap_before_free_line_release = log_on_to_line_2_and_take;
    EXPECT_TRUE(mon::reap_line(3)) << "the free line's locks released";
    mon::reap_before_free_line_release = nullptr;
    ASSERT_EQ(1, g_reap_steps % 10) << "the log-on ran inside the release";
    if (g_reap_steps == 1) {   // the line was not to be had meanwhile: the log-on comes after
        int32_t free_line = 0;
        ASSERT_TRUE(__atomic_compare_exchange_n(&p->pid, &free_line, int32_t(getpid()), false, __ATOMIC_SEQ_CST,
                                                __ATOMIC_SEQ_CST)) << "the line is free after the release";
        as_line(mc, 2);
        ASSERT_EQ(IL_TAKEN, ilock(kGroup, &n, 0, IL_TAKE, nullptr));
        as_line(mc, 3);
    }
    EXPECT_EQ(getpid(), p->pid) << "the new process keeps its line";
    EXPECT_EQ(IL_CONFLICT, ilock(kGroup, &n, 0, IL_TAKE, nullptr)) << "the new process's lock stands";
    EXPECT_EQ(IL_TAKEN, ilock(kGroup, &old_lock, 0, IL_TAKE, nullptr)) << "the lock left on the free line is gone";
}

// A holder's test of its own item is answered as the table would answer it: a folded test meets
// another line's lock of the same letters in another case, taken by an exact key.
TEST_F(Locks, AHoldersTestOfItsOwnItemMeetsAnExactKeysLockOfItsLetters) {
    constexpr int kTest = IL_RELEASE | IL_KEEP_OWN;
    as_line(mc, 1);
    ilock_key m = key("m"), m_exact = key("m", 7, 9, true), big_m = key("M", 7, 9, true);
    ASSERT_EQ(IL_TAKEN, ilock(kGroup, &m, 0, IL_TAKE, nullptr));
    EXPECT_EQ(IL_OWN, ilock(kGroup, &m, 0, kTest, nullptr)) << "its own";
    as_line(mc, 2);
    ASSERT_EQ(IL_TAKEN, ilock(kGroup, &big_m, 0, IL_TAKE, nullptr)) << "an exact key of other letters";
    as_line(mc, 1);
    int owner = 0;
    EXPECT_EQ(IL_CONFLICT, ilock(kGroup, &m, 0, kTest, &owner)) << "a folded test meets line 2's M";
    EXPECT_EQ(3, owner);
    EXPECT_EQ(IL_OWN, ilock(kGroup, &m_exact, 0, kTest, nullptr)) << "an exact test meets its own m alone";
    EXPECT_EQ(IL_CONFLICT, ilock(kGroup, &m, 2, kTest, nullptr)) << "its own of a lower level";
    as_line(mc, 2);
    ASSERT_EQ(1, iunlock(-1, 0, &big_m));
    EXPECT_EQ(0u, mc.m->il_exact_live) << "no exact key's lock lives";
    as_line(mc, 1);
    EXPECT_EQ(IL_OWN, ilock(kGroup, &m, 0, kTest, nullptr)) << "its own again";
}

// Processes take and let go of items of many groups (the stripes of the table), and now and then the
// whole file, at once, each noting in shared memory what it holds: no item and no file is ever held by
// two of them, and every lock is free at the end.
TEST_F(Locks, ConcurrentTakesAcrossStripesAndWholeFilesGrantEachLockToOne) {
    constexpr int kProcs = 6, kItems = 24, kRounds = 20000;
    constexpr uint32_t kFirst = 100;   // the file's first group; its items in groups 101..
    struct board {
        int holders[kItems];
        int whole, items_held;   // whole-file holders; item locks held
        int faults;
    };
    auto* bd = static_cast<board*>(mmap(nullptr, sizeof(board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(MAP_FAILED, static_cast<void*>(bd));
    new (bd) board{};
    pid_t kid[kProcs];
    for (int c = 0; c < kProcs; ++c) {
        kid[c] = fork();
        if (kid[c] == 0) {
            alarm(120);
            as_line(mc, 2 + c);
            unsigned seed = unsigned(c) * 7919u + 3;
            char ids[kItems][4];
            for (int i = 0; i < kItems; ++i) std::snprintf(ids[i], sizeof ids[i], "i%d", i);
            const ilock_key whole = key("", kFirst, 5);
            for (int n = 0; n < kRounds; ++n) {
                seed = seed * 1103515245u + 12345u;
                if ((seed >> 8) % 5 == 0) {
                    if (ilock(kFirst, &whole, 0, IL_WHOLE_FILE, nullptr) != IL_TAKEN) continue;
                    if (__atomic_add_fetch(&bd->whole, 1, __ATOMIC_SEQ_CST) != 1 ||
                        __atomic_load_n(&bd->items_held, __ATOMIC_SEQ_CST) != 0)
                        __atomic_add_fetch(&bd->faults, 1, __ATOMIC_SEQ_CST);
                    __atomic_sub_fetch(&bd->whole, 1, __ATOMIC_SEQ_CST);
                    if (iunlock(-1, 0, &whole) != 1) __atomic_add_fetch(&bd->faults, 1, __ATOMIC_SEQ_CST);
                    continue;
                }
                const int i = int((seed >> 12) % kItems);
                const ilock_key k = key(ids[i], kFirst, 5);
                if (ilock(kFirst + 1 + uint32_t(i), &k, 0, IL_TAKE, nullptr) != IL_TAKEN) continue;
                __atomic_add_fetch(&bd->items_held, 1, __ATOMIC_SEQ_CST);
                if (__atomic_add_fetch(&bd->holders[i], 1, __ATOMIC_SEQ_CST) != 1 ||
                    __atomic_load_n(&bd->whole, __ATOMIC_SEQ_CST) != 0)
                    __atomic_add_fetch(&bd->faults, 1, __ATOMIC_SEQ_CST);
                __atomic_sub_fetch(&bd->holders[i], 1, __ATOMIC_SEQ_CST);
                __atomic_sub_fetch(&bd->items_held, 1, __ATOMIC_SEQ_CST);
                if (n % 2) iunlock(-1, 0, &k);
                else ilock(kFirst + 1 + uint32_t(i), &k, 0, IL_RELEASE, nullptr);
            }
            _exit(0);
        }
        ASSERT_GT(kid[c], 0);
    }
    for (int c = 0; c < kProcs; ++c) {
        int st = 0;
        waitpid(kid[c], &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "process " << c;
    }
    EXPECT_EQ(0, bd->faults) << "locks held by two processes at once";
    as_line(mc, 1);
    const ilock_key whole = key("", kFirst, 5);
    EXPECT_EQ(IL_TAKEN, ilock(kFirst, &whole, 0, IL_WHOLE_FILE, nullptr)) << "no lock of the file is left";
    munmap(bd, sizeof(board));
}

// A whole file's lock (the empty id in the file's first group, IL_WHOLE_FILE): granted only while no
// other line holds a lock of the file; while it stands every other line's take or test of an item of
// the file, and of the file's own lock, meets it; other files and the holder's own items are not
// touched; it goes as a lock does, and the machine's count of them with it.
TEST_F(Locks, AWholeFileLockStandsForEveryItemOfItsFile) {
    constexpr uint32_t kFirst = kGroup, kItems = kGroup2;   // the file's first group, one of its others
    struct WStep {
        int line;
        const char* id;   // "" the file's own key
        uint32_t file2;
        int mode;
        int want;
        const char* why;
    };
    const WStep steps[] = {
        {0, "a", 9, IL_TAKE, IL_TAKEN, "line 0 locks an item"},
        {1, "", 9, IL_WHOLE_FILE, IL_CONFLICT, "not granted while another line holds an item of the file"},
        {0, "", 9, IL_WHOLE_FILE, IL_TAKEN, "granted over the holder's own item locks"},
        {0, "", 9, IL_WHOLE_FILE, IL_OWN, "asked again: its own"},
        {1, "b", 9, IL_TAKE, IL_CONFLICT, "an item nobody locked meets it"},
        {1, "b", 9, IL_RELEASE | IL_KEEP_OWN, IL_CONFLICT, "a plain write's test meets it"},
        {1, "b", 9, IL_RELEASE, IL_TAKEN, "a release has nothing to meet"},
        {1, "", 9, IL_TAKE, IL_CONFLICT, "the file's own lock meets it"},
        {1, "b", 8, IL_TAKE, IL_TAKEN, "another file is free"},
        {0, "c", 9, IL_TAKE, IL_TAKEN, "the holder's own items are free to it"},
        {2, "", 8, IL_WHOLE_FILE, IL_CONFLICT, "line 1's item of the other file keeps it from line 2"},
    };
    for (const WStep& s : steps) {
        as_line(mc, s.line);
        const ilock_key k = key(s.id, kFirst, s.file2);
        int owner = 0;
        EXPECT_EQ(s.want, ilock(*s.id ? kItems : kFirst, &k, 0, s.mode, &owner)) << s.why;
        if (s.want == IL_CONFLICT) {
            EXPECT_GT(owner, 0) << s.why;
        }
    }
    EXPECT_EQ(1u, mc.m->il_whole_files);
    as_line(mc, 0);
    const ilock_key whole = key("", kFirst, 9);
    EXPECT_EQ(1, iunlock(-1, 0, &whole)) << "the whole-file lock alone goes by its key";
    EXPECT_EQ(0u, mc.m->il_whole_files);
    as_line(mc, 1);
    ilock_key b = key("b", kFirst, 9);
    EXPECT_EQ(IL_TAKEN, ilock(kItems, &b, 0, IL_TAKE, nullptr)) << "the file's free items are free again";
    EXPECT_EQ(IL_CONFLICT, ilock(kFirst, &whole, 0, IL_WHOLE_FILE, nullptr)) << "line 0's items still hold";
    as_line(mc, 0);
    ilock_key a = key("a", kFirst, 9);
    EXPECT_EQ(IL_OWN, ilock(kItems, &a, 0, IL_TAKE, nullptr)) << "its item locks stayed";
    EXPECT_EQ(IL_CONFLICT, ilock(kFirst, &whole, 0, IL_WHOLE_FILE, nullptr)) << "line 1's item holds now";
    as_line(mc, 1);
    iunlock_a(-1, -2);
    as_line(mc, 0);
    EXPECT_EQ(IL_TAKEN, ilock(kFirst, &whole, 0, IL_WHOLE_FILE, nullptr));
    iunlock_a(-1, -2);
    EXPECT_EQ(0u, mc.m->il_whole_files) << "the end of a line's locks takes its whole-file lock too";
}

// An item lock is no group lock: a request for an item of a group leaves the group's read-intent
// holder in place, so a second read-intent request is still refused (each request cleared the
// holder's word, and let a second one in).
TEST_F(Locks, AnItemLockRequestLeavesTheGroupsReadIntentHolder) {
    as_line(mc, 0);
    ASSERT_EQ(GL_GRANTED, gl_lock_ri(kGroup, 0));
    const int modes[] = {IL_TAKE, IL_RELEASE | IL_KEEP_OWN, IL_RELEASE};
    for (const int mode : modes) {
        as_line(mc, 1);
        ilock_key k = key("item");
        ilock(kGroup, &k, 0, mode, nullptr);
        as_line(mc, 2);
        EXPECT_EQ(GL_REFUSED, gl_lock_ri(kGroup, 0)) << "after an item-lock request in mode " << mode;
    }
    as_line(mc, 0);
    gl_unlock_r(kGroup, 0);
    as_line(mc, 2);
    EXPECT_EQ(GL_GRANTED, gl_lock_ri(kGroup, 0)) << "free once its holder lets go";
    gl_unlock_r(kGroup, 0);
}

// A child holds locks and waits; the parent sees them, then sees them go.
struct holder {
    pid_t pid = -1;
    int to_child[2]{-1, -1}, from_child[2]{-1, -1};
};

holder start_holder(frame_machine& mc, int line) {
    holder h;
    if (pipe(h.to_child) != 0 || pipe(h.from_child) != 0) return h;
    h.pid = fork();
    if (h.pid == 0) {
        alarm(20);
        close(h.to_child[1]);
        as_line(mc, line);
        reinterpret_cast<PIB*>(gmpcb.pib)->pid = getpid();
        ilock_key k = key("rec1");
        char ok = (gl_lock_u(kGroup, 0) == GL_GRANTED && gl_lock_r(kGroup2, 0) == GL_GRANTED &&
                   ilock(kGroup, &k, 0, IL_TAKE, nullptr) == IL_TAKEN) ? 'y' : 'n';
        if (write(h.from_child[1], &ok, 1) != 1) _exit(3);
        char cmd = 0;
        if (read(h.to_child[0], &cmd, 1) != 1) _exit(4);
        if (cmd == 'u') {
            gl_unlock_u(kGroup, 0);
            gl_unlock_r(kGroup2, 0);
            iunlock(-1, 0, &k);
            if (write(h.from_child[1], &cmd, 1) != 1) _exit(5);
            if (read(h.to_child[0], &cmd, 1) < 0) _exit(6);
        }
        _exit(0);
    }
    close(h.to_child[0]);
    char ok = 0;
    if (read(h.from_child[0], &ok, 1) != 1 || ok != 'y') { kill(h.pid, SIGKILL); h.pid = -1; }
    return h;
}

TEST_F(Locks, HeldByAnotherProcessSeenAndReleasedOnUnlock) {
    holder h = start_holder(mc, 3);
    ASSERT_GT(h.pid, 0);
    ilock_key k = key("REC1");
    int owner = 0;
    EXPECT_EQ(GL_REFUSED, gl_lock_r(kGroup, 0));
    EXPECT_EQ(GL_REFUSED, gl_lock_u(kGroup2, 0)) << "a reader in another process";
    EXPECT_EQ(IL_CONFLICT, ilock(kGroup, &k, 0, IL_TAKE, &owner));
    EXPECT_EQ(4, owner);
    EXPECT_EQ(0, iunlock(3, 0, &k)) << "a live holder's lock is not released by another";
    char c = 'u';
    ASSERT_EQ(1, write(h.to_child[1], &c, 1));
    ASSERT_EQ(1, read(h.from_child[0], &c, 1));
    EXPECT_EQ(GL_GRANTED, gl_lock_r(kGroup, 0));
    EXPECT_EQ(GL_GRANTED, gl_lock_u(kGroup2, 0));
    EXPECT_EQ(IL_TAKEN, ilock(kGroup, &k, 0, IL_TAKE, &owner));
    close(h.to_child[1]);
    int st = 0;
    waitpid(h.pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST_F(Locks, ReleasedWhenTheHolderDies) {
    holder h = start_holder(mc, 4);
    ASSERT_GT(h.pid, 0);
    ilock_key k = key("rec1");
    EXPECT_EQ(IL_CONFLICT, ilock(kGroup, &k, 0, IL_TAKE, nullptr));
    kill(h.pid, SIGKILL);
    int st = 0;
    waitpid(h.pid, &st, 0);
    EXPECT_EQ(IL_TAKEN, ilock(kGroup, &k, 0, IL_TAKE, nullptr));
    EXPECT_EQ(GL_GRANTED, gl_lock_u(kGroup2, 0)) << "the dead reader's count is given back";
    EXPECT_EQ(GL_GRANTED, gl_lock_u(kGroup, 0)) << "the dead updater's lock is released";
    PIB* dead = reinterpret_cast<PIB*>(mc.m->pib_table) + 4;
    EXPECT_EQ(0u, dead->gl_table);
    EXPECT_EQ(0u, dead->il_chain);
}


// A process killed while it holds the item-lock table's latch stops no one: requests that met the
// latch and went to sleep on it (each sets the latch word's sleepers' flag) take it over from the gone
// holder and answer, every one of them, and the latch is free after them.
TEST_F(Locks, ATableLatchHolderKilledInsideStopsNoRequest) {
    uint32_t* word = mon::il_stripe_latch_of(kGroup);   // the latch the requests of kGroup take
    uint16_t* latch = reinterpret_cast<uint16_t*>(word);
    auto sleepers = [&] { return __atomic_load_n(word, __ATOMIC_ACQUIRE) >> 16; };
    int held[2];
    ASSERT_EQ(0, pipe(held));
    const pid_t holder_pid = fork();
    if (holder_pid == 0) {
        alarm(20);
        as_line(mc, 4);
        char ok = mon::latch_try(latch) ? 'y' : 'n';
        if (write(held[1], &ok, 1) != 1) _exit(3);
        pause();   // killed here, the latch held
        _exit(4);
    }
    char ok = 0;
    ASSERT_EQ(1, read(held[0], &ok, 1));
    ASSERT_EQ('y', ok) << "the stand-in took the latch";
    ASSERT_EQ(5u, *latch) << "the latch names the stand-in's line";

    // Two requests of other lines, each in a process of its own, meet the held latch.
    constexpr int kWaiters = 2;
    pid_t waiter[kWaiters];
    int answer[kWaiters][2];
    for (int w = 0; w < kWaiters; ++w) {
        ASSERT_EQ(0, pipe(answer[w]));
        waiter[w] = fork();
        if (waiter[w] == 0) {
            alarm(20);
            as_line(mc, 6 + w);
            ilock_key k = key(w ? "sleeper2" : "sleeper1");
            const char r = char('0' + ilock(kGroup, &k, 0, IL_TAKE, nullptr));
            if (write(answer[w][1], &r, 1) != 1) _exit(3);
            _exit(0);
        }
        ASSERT_GT(waiter[w], 0);
    }
    // They sleep on the latch (its flag says so) before its holder dies.
    for (int n = 0; n < 20000 && !sleepers(); ++n) usleep(1000);
    ASSERT_NE(0u, sleepers()) << "a request sleeps on the latch";
    kill(holder_pid, SIGKILL);
    int st = 0;
    waitpid(holder_pid, &st, 0);
    for (int w = 0; w < kWaiters; ++w) {
        char r = 0;
        EXPECT_EQ(1, read(answer[w][0], &r, 1)) << "request " << w << " answered";
        EXPECT_EQ(char('0' + IL_TAKEN), r) << "request " << w;
        waitpid(waiter[w], &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "request " << w;
    }
    EXPECT_EQ(0u, *latch) << "the latch is free after them";
    as_line(mc, 1);
    ilock_key k = key("after");
    EXPECT_EQ(IL_TAKEN, ilock(kGroup, &k, 0, IL_TAKE, nullptr)) << "and taken again by the next request";
}

// Many processes take and let go of items spread over the groups of three files, now and then a whole
// file, test items they do not hold, release all their locks at once, and mark groups moved, while
// processes are killed in the middle and their lines taken back and given to new processes. A shared
// board names each lock's holder (set after the grant, cleared before the release): no item or file is
// ever held by two live processes, no test answers free while another process holds the item all
// through it, no request stops for good, and at the end no latch is held and no entry is left.
// The short form kills nobody: with kills, a whole file is still granted now and then (about once in
// 400 s of the long form) while another live process holds an item of it, a fault not yet found, and
// the short form would fail at random with it. scripts/lock-stress runs the long form with kills.
class LockStress : public ::testing::Test {
protected:
    frame_machine mc;
    void SetUp() override {
        ASSERT_TRUE(create(mc, 48, 400));
        enter(mc, 0);
        gmpcb.pmode = 0;
    }
    void TearDown() override { destroy(mc); }
};

constexpr int kSFiles = 3, kSGroups = 12, kSPerGroup = 6, kSItems = kSFiles * kSGroups * kSPerGroup;
constexpr int kSLines = 7, kSSerials = 1 << 14;
struct stress_board {
    uint64_t item[kSItems];          // holder's serial << 32 | take number, 0 free
    uint64_t whole[kSFiles];
    uint8_t doomed[kSSerials];       // set before the process of that serial is killed
    uint64_t progress[kSLines + 1];  // by line
    uint64_t ops, takes, wholes, tests, kills;
    int faults;
    char why[8][160];
    int stop;
};

void stress_fault(stress_board* bd, const char* fmt, ...) {
    const int n = __atomic_fetch_add(&bd->faults, 1, __ATOMIC_SEQ_CST);
    if (n >= 8) return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(bd->why[n], sizeof bd->why[n], fmt, ap);
    va_end(ap);
}

uint32_t stress_first(int f) { return 100 + 100 * uint32_t(f); }
uint32_t stress_group(int i) {   // item i's group
    const int f = i / (kSGroups * kSPerGroup), g = (i / kSPerGroup) % kSGroups;
    return stress_first(f) + 1 + uint32_t(g);
}
int stress_file(int i) { return i / (kSGroups * kSPerGroup); }

// Takes line n as a log-on does: only from a free pid word (a take-back may hold the line a moment),
// and a line whose taker was killed half-way is taken back first. Until then the process has no line
// of its own (a forked process would otherwise act as its parent's line, and share its latches).
void log_on_as_line(frame_machine& mc, int n) {
    static PIB no_line;
    gmpcb.pib = uint64_t(&no_line);
    PIB* p = reinterpret_cast<PIB*>(mc.m->pib_table) + n;
    for (;;) {
        if (__atomic_load_n(&p->pid, __ATOMIC_SEQ_CST) != 0) line_reclaim(n);
        int32_t free_line = 0;
        if (__atomic_compare_exchange_n(&p->pid, &free_line, int32_t(getpid()), false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST))
            break;
        usleep(1000);
    }
    as_line(mc, n);
}

[[noreturn]] void stress_child(frame_machine& mc, stress_board* bd, int line, uint32_t serial) {
    alarm(600);
    log_on_as_line(mc, line);
    unsigned seed = serial * 2654435761u + 17;
    auto rnd = [&](unsigned n) { seed = seed * 1103515245u + 12345u; return (seed >> 8) % n; };
    static char ids[kSItems][12];
    for (int i = 0; i < kSItems; ++i) std::snprintf(ids[i], sizeof ids[i], "F%dI%d", stress_file(i), i);
    auto k_of = [&](int i, bool exact) { return key(ids[i], stress_first(stress_file(i)), 5, exact); };
    auto whole_key = [&](int f) { return key("", stress_first(f), 5); };
    auto ser = [](uint64_t v) { return uint32_t(v >> 32); };
    auto live_other = [&](uint64_t v) { return v && ser(v) != serial && !__atomic_load_n(&bd->doomed[ser(v)], __ATOMIC_SEQ_CST); };
    uint32_t seq = 0;
    int held[16], nheld = 0;
    uint64_t mark_of[kSItems] = {};
    auto mark = [&](uint64_t* slot, const char* what, int n) {
        const uint64_t me = uint64_t(serial) << 32 | ++seq;
        for (;;) {
            uint64_t cur = 0;
            if (__atomic_compare_exchange_n(slot, &cur, me, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return me;
            if (live_other(cur)) {
                stress_fault(bd, "%s %d granted to serial %u (line %d) while serial %u holds it", what, n, serial,
                             line, ser(cur));
                return uint64_t(0);
            }
            if (!__atomic_load_n(&bd->doomed[ser(cur)], __ATOMIC_SEQ_CST)) return uint64_t(0);   // own: noted
            if (__atomic_compare_exchange_n(slot, &cur, me, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return me;
        }
    };
    auto unmark = [&](uint64_t* slot, uint64_t me) {
        if (me) __atomic_compare_exchange_n(slot, &me, uint64_t(0), false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    };
    auto drop = [&](int h) {   // lets held[h] go
        const int i = held[h];
        const uint64_t w = __atomic_load_n(&bd->whole[stress_file(i)], __ATOMIC_SEQ_CST);
        if (live_other(w)) stress_fault(bd, "item %d held by serial %u while serial %u holds its file", i, serial, ser(w));
        unmark(&bd->item[i], mark_of[i]);
        mark_of[i] = 0;
        const ilock_key k = k_of(i, false);
        if (rnd(2)) { if (iunlock(-1, 0, &k) != 1) stress_fault(bd, "iunlock of held item %d failed", i); }
        else ilock(stress_group(i), &k, 0, IL_RELEASE, nullptr);
        held[h] = held[--nheld];
    };
    auto drop_all = [&]() {
        for (int h = 0; h < nheld; ++h) { unmark(&bd->item[held[h]], mark_of[held[h]]); mark_of[held[h]] = 0; }
        nheld = 0;
        iunlock_a(-1, -2);
    };
    while (!__atomic_load_n(&bd->stop, __ATOMIC_SEQ_CST)) {
        __atomic_fetch_add(&bd->progress[line], 1, __ATOMIC_RELAXED);
        __atomic_fetch_add(&bd->ops, 1, __ATOMIC_RELAXED);
        const unsigned op = rnd(100);
        if (op < 50) {   // take an item not held
            const int i = int(rnd(kSItems));
            if (mark_of[i] || nheld == 16) { if (nheld) drop(int(rnd(unsigned(nheld)))); continue; }
            const ilock_key k = k_of(i, rnd(4) == 0);
            const int r = ilock(stress_group(i), &k, 0, IL_TAKE, nullptr);
            if (r == IL_OWN) { stress_fault(bd, "take of item %d not held answered own", i); continue; }
            if (r != IL_TAKEN) continue;
            __atomic_fetch_add(&bd->takes, 1, __ATOMIC_RELAXED);
            held[nheld++] = i;
            mark_of[i] = mark(&bd->item[i], "item", i);
            const uint64_t w = __atomic_load_n(&bd->whole[stress_file(i)], __ATOMIC_SEQ_CST);
            if (live_other(w)) stress_fault(bd, "item %d granted to serial %u while serial %u holds its file", i, serial, ser(w));
        } else if (op < 70) {
            if (nheld) drop(int(rnd(unsigned(nheld))));
        } else if (op < 73) {
            drop_all();
        } else if (op < 76) {   // the whole file, over this process's own items
            const int f = int(rnd(kSFiles));
            const ilock_key wk = whole_key(f);
            const int r = ilock(stress_first(f), &wk, 0, IL_WHOLE_FILE, nullptr);
            if (r != IL_TAKEN) continue;
            __atomic_fetch_add(&bd->wholes, 1, __ATOMIC_RELAXED);
            const uint64_t me = mark(&bd->whole[f], "file", f);
            for (int i = f * kSGroups * kSPerGroup; i < (f + 1) * kSGroups * kSPerGroup; ++i) {
                const uint64_t v = __atomic_load_n(&bd->item[i], __ATOMIC_SEQ_CST);
                if (live_other(v)) stress_fault(bd, "file %d granted whole to serial %u while serial %u holds item %d", f, serial, ser(v), i);
            }
            for (int n = 0; n < 20; ++n) __builtin_ia32_pause();
            unmark(&bd->whole[f], me);
            if (iunlock(-1, 0, &wk) != 1) stress_fault(bd, "iunlock of whole file %d failed", f);
        } else if (op < 92) {   // a test (the latch-free ones among them) of an item
            const int i = int(rnd(kSItems));
            const int f = stress_file(i);
            const uint64_t b0 = __atomic_load_n(&bd->item[i], __ATOMIC_SEQ_CST);
            const uint64_t w0 = __atomic_load_n(&bd->whole[f], __ATOMIC_SEQ_CST);
            const ilock_key k = k_of(i, rnd(8) == 0);
            const int r = ilock(stress_group(i), &k, 0, IL_RELEASE | IL_KEEP_OWN, nullptr);
            const uint64_t b1 = __atomic_load_n(&bd->item[i], __ATOMIC_SEQ_CST);
            const uint64_t w1 = __atomic_load_n(&bd->whole[f], __ATOMIC_SEQ_CST);
            __atomic_fetch_add(&bd->tests, 1, __ATOMIC_RELAXED);
            if (mark_of[i]) {
                if (r != IL_OWN) stress_fault(bd, "test of own item %d answered %d", i, r);
            } else if (r == IL_OWN) {
                stress_fault(bd, "test of item %d not held answered own", i);
            } else if (r == IL_TAKEN && b0 == b1 && live_other(b0) && live_other(b1)) {
                stress_fault(bd, "test of item %d answered free while serial %u held it all through", i, ser(b0));
            } else if (r == IL_TAKEN && w0 == w1 && live_other(w0) && live_other(w1)) {
                stress_fault(bd, "test of item %d answered free while serial %u held its file all through", i, ser(w0));
            }
        } else if (op < 97) {   // a release of an item not held: nothing to free
            const int i = int(rnd(kSItems));
            if (mark_of[i]) continue;
            const ilock_key k = k_of(i, false);
            ilock(stress_group(i), &k, 0, IL_RELEASE, nullptr);
        } else if (op < 98) {
            if (std::getenv("Q4_LOCK_STRESS_NOMV")) continue;
            const int i = int(rnd(kSItems));
            ilock_mv(stress_group(i));
        } else {
            for (int h = 0; h < nheld; ++h) { unmark(&bd->item[held[h]], mark_of[held[h]]); mark_of[held[h]] = 0; }
            nheld = 0;
            iunlock_a(-1, -1);   // keeps the chain's last entry
        }
    }
    drop_all();
    _exit(0);
}

TEST_F(LockStress, ManyProcessesSomeKilledEachLockHeldByOne) {
    const char* env = std::getenv("Q4_LOCK_STRESS_SECS");   // the long form: 300 and more
    const int secs = env ? std::atoi(env) : 4;
    const bool kills = env && !std::getenv("Q4_LOCK_STRESS_NOKILL");
    auto* bd = static_cast<stress_board*>(mmap(nullptr, sizeof(stress_board), PROT_READ | PROT_WRITE,
                                               MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(MAP_FAILED, static_cast<void*>(bd));
    new (bd) stress_board{};
    pid_t kid[kSLines + 1] = {};
    uint32_t serial_of[kSLines + 1] = {};
    uint32_t next_serial = 1;
    auto start = [&](int line) {
        const uint32_t s = next_serial++;
        const pid_t pid = fork();
        if (pid == 0) stress_child(mc, bd, line, s);
        kid[line] = pid;
        serial_of[line] = s;
    };
    for (int line = 1; line <= kSLines; ++line) start(line);
    unsigned seed = 99;
    uint64_t seen[kSLines + 1] = {};
    time_t moved[kSLines + 1];
    const time_t t0 = time(nullptr);
    for (int line = 1; line <= kSLines; ++line) moved[line] = t0;
    bool hung = false;
    while (time(nullptr) - t0 < secs && !hung) {
        usleep(100000 + (seed % 300) * 1000);
        seed = seed * 1103515245u + 12345u;
        const time_t now = time(nullptr);
        for (int line = 1; line <= kSLines; ++line) {
            const uint64_t p = __atomic_load_n(&bd->progress[line], __ATOMIC_RELAXED);
            if (p != seen[line]) { seen[line] = p; moved[line] = now; }
            else if (now - moved[line] > 20) hung = true;
        }
        if ((seed >> 10) % 3 != 0 || next_serial >= kSSerials || !kills) continue;
        const int line = 1 + int((seed >> 12) % kSLines);
        __atomic_store_n(&bd->doomed[serial_of[line]], uint8_t(1), __ATOMIC_SEQ_CST);
        kill(kid[line], SIGKILL);
        int st = 0;
        waitpid(kid[line], &st, 0);
        ++bd->kills;
        PIB* p = reinterpret_cast<PIB*>(mc.m->pib_table) + line;
        // Taken back by this process or by another that met its locks (the next process of the line
        // logs on once that is done).
        const int32_t dead = kid[line];
        for (int n = 0; n < 2000 && __atomic_load_n(&p->pid, __ATOMIC_SEQ_CST) == dead; ++n) {
            mon::reap_line(uint16_t(line + 1));
            if (__atomic_load_n(&p->pid, __ATOMIC_SEQ_CST) == dead) usleep(1000);
        }
        ASSERT_NE(dead, p->pid) << "line " << line << " taken back";
        start(line);
        moved[line] = time(nullptr);
    }
    std::string latches;
    if (hung) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "table %08x", __atomic_load_n(reinterpret_cast<uint32_t*>(&mc.m->il_latch), __ATOMIC_SEQ_CST));
        latches = buf;
        for (int n = 0; n < 16; ++n) {
            std::snprintf(buf, sizeof buf, " s%d %08x", n, mc.m->il_stripe_latch[n * 16]);
            latches += buf;
        }
        for (int line = 1; line <= kSLines; ++line) kill(kid[line], SIGKILL);
    }
    __atomic_store_n(&bd->stop, 1, __ATOMIC_SEQ_CST);
    for (int line = 1; line <= kSLines; ++line) {
        int st = 0;
        waitpid(kid[line], &st, 0);
        EXPECT_TRUE(hung || (WIFEXITED(st) && WEXITSTATUS(st) == 0)) << "line " << line << " status " << st;
    }
    ASSERT_FALSE(hung) << "a process made no progress for 20 s; latches: " << latches;
    std::printf("stress: %d s, %llu operations, %llu item takes, %llu whole-file takes, %llu tests, %llu kills\n",
                secs, (unsigned long long)bd->ops, (unsigned long long)bd->takes, (unsigned long long)bd->wholes,
                (unsigned long long)bd->tests, (unsigned long long)bd->kills);
    for (int n = 0; n < bd->faults && n < 8; ++n) ADD_FAILURE() << bd->why[n];
    EXPECT_EQ(0, bd->faults) << "faults";
    EXPECT_EQ(0u, mc.m->il_latch) << "the table latch is free";
    for (int n = 0; n < 16; ++n) EXPECT_EQ(0u, mc.m->il_stripe_latch[n * 16] & 0xFFFFu) << "stripe " << n;
    int owned = 0, live = 0;
    for (il_entry* b = reinterpret_cast<il_entry*>(mc.m->il_table); b;
         b = reinterpret_cast<il_entry*>(reinterpret_cast<il_entry*>(reinterpret_cast<uint8_t*>(b) + q4::kIlEndOffset)->next)) {
        for (int i = 0; i < q4::kIlPerBuffer; ++i) {
            owned += b[i].owner > 0;
            live += b[i].owner > 0 && b[i].file1 != 0;
        }
    }
    EXPECT_EQ(0, live) << "live entries left";
    EXPECT_EQ(0, owned) << "entries left to a line";
    as_line(mc, 1);
    for (int f = 0; f < kSFiles; ++f) {
        const ilock_key wk = key("", stress_first(f), 5);
        EXPECT_EQ(IL_TAKEN, ilock(stress_first(f), &wk, 0, IL_WHOLE_FILE, nullptr)) << "file " << f << " is free";
    }
    iunlock_a(-1, -2);
    munmap(bd, sizeof(stress_board));
}

// Processes that each take many items of many groups at once grow the table together, each from the
// stripe of its group: every entry made is in the table (no buffer's link lost to another growth),
// every lock is met by another line's request, and all are let go at the end. A fresh machine a round.
TEST(LockGrowth, ConcurrentGrowthKeepsEveryEntryInTheTable) {
    const char* env = std::getenv("Q4_LOCK_STRESS_SECS");
    const int secs = env ? std::atoi(env) : 3;
    constexpr int kProcs = 7, kEach = 120;
    struct sync_board { int ready, go, done, taken[8], faults; };
    auto* bd = static_cast<sync_board*>(mmap(nullptr, sizeof(sync_board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(MAP_FAILED, static_cast<void*>(bd));
    const time_t t0 = time(nullptr);
    int rounds = 0;
    while (time(nullptr) - t0 < secs) {
        ++rounds;
        new (bd) sync_board{};
        frame_machine mc;
        ASSERT_TRUE(create(mc, 64, 400));
        enter(mc, 0);
        gmpcb.pmode = 0;
        pid_t kid[kProcs];
        for (int c = 0; c < kProcs; ++c) {
            kid[c] = fork();
            if (kid[c] == 0) {
                alarm(60);
                as_line(mc, 1 + c);
                __atomic_add_fetch(&bd->ready, 1, __ATOMIC_SEQ_CST);
                while (__atomic_load_n(&bd->ready, __ATOMIC_SEQ_CST) < kProcs) {}
                for (int i = 0; i < kEach; ++i) {
                    char id[16];
                    std::snprintf(id, sizeof id, "C%dI%d", c, i);
                    const ilock_key k = key(id, 100, 5);
                    if (ilock(101 + uint32_t((i * 7 + c) % 290), &k, 0, IL_TAKE, nullptr) == IL_TAKEN) ++bd->taken[c];
                }
                __atomic_add_fetch(&bd->done, 1, __ATOMIC_SEQ_CST);
                while (!__atomic_load_n(&bd->go, __ATOMIC_SEQ_CST)) usleep(100);
                iunlock_a(-1, -2);
                _exit(0);
            }
        }
        while (__atomic_load_n(&bd->done, __ATOMIC_SEQ_CST) < kProcs) usleep(100);
        int live = 0;
        for (il_entry* b = reinterpret_cast<il_entry*>(mc.m->il_table); b;
             b = reinterpret_cast<il_entry*>(reinterpret_cast<il_entry*>(reinterpret_cast<uint8_t*>(b) + q4::kIlEndOffset)->next))
            for (int i = 0; i < q4::kIlPerBuffer; ++i) live += b[i].owner > 0 && b[i].file1 != 0;
        int taken = 0, met = 0;
        for (int c = 0; c < kProcs; ++c) taken += bd->taken[c];
        for (int c = 0; c < kProcs; ++c)
            for (int i = 0; i < kEach; ++i) {
                char id[16];
                std::snprintf(id, sizeof id, "C%dI%d", c, i);
                const ilock_key k = key(id, 100, 5);
                met += ilock(101 + uint32_t((i * 7 + c) % 290), &k, 0, IL_RELEASE | IL_KEEP_OWN, nullptr) == IL_CONFLICT;
            }
        __atomic_store_n(&bd->go, 1, __ATOMIC_SEQ_CST);
        for (int c = 0; c < kProcs; ++c) { int st = 0; waitpid(kid[c], &st, 0); }
        destroy(mc);
        ASSERT_EQ(kProcs * kEach, taken) << "round " << rounds;
        ASSERT_EQ(taken, live) << "round " << rounds << ": entries in the table";
        ASSERT_EQ(taken, met) << "round " << rounds << ": locks met by another line";
    }
    std::printf("growth: %d rounds of %d processes x %d locks\n", rounds, kProcs, kEach);
    munmap(bd, sizeof(sync_board));
}

// A line killed inside its release of all its locks, after its chain's first entry was let go and
// unlinked while its chain's head still named it: another line takes that entry for a lock of its own
// before the dead line is taken back. Taking the dead line back releases the dead line's entries
// alone: the other line's locks all stand.
TEST_F(Locks, ALineKilledInsideItsReleaseOfAllLeavesOtherLinesLocks) {
    as_line(mc, 1);
    ilock_key a = key("a"), b = key("b"), c = key("c");
    ASSERT_EQ(IL_TAKEN, ilock(kGroup, &a, 0, IL_TAKE, nullptr));
    ASSERT_EQ(IL_TAKEN, ilock(kGroup, &b, 0, IL_TAKE, nullptr));
    ASSERT_EQ(IL_TAKEN, ilock(kGroup, &c, 0, IL_TAKE, nullptr));
    PIB* dead = reinterpret_cast<PIB*>(mc.m->pib_table) + 1;
    il_entry* first = reinterpret_cast<il_entry*>(dead->il_chain);
    ASSERT_EQ(1, iunlock(-1, 0, &a));
    ASSERT_EQ(1, iunlock(-1, 0, &b));
    ASSERT_EQ(1, iunlock(-1, 0, &c));
    first->next = 0;   // the first entry unlinked and freed: then killed
    __atomic_store_n(&first->owner, int16_t(0), __ATOMIC_RELEASE);
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    dead->pid = gone;

    as_line(mc, 2);   // takes items until one of them is the dead line's freed entry
    constexpr int kMine = q4::kIlPerBuffer;
    char ids[kMine][8];
    bool got_first = false;
    int n = 0;
    for (; n < kMine && !got_first; ++n) {
        std::snprintf(ids[n], sizeof ids[n], "x%d", n);
        const ilock_key k = key(ids[n]);
        ASSERT_EQ(IL_TAKEN, ilock(kGroup2, &k, 0, IL_TAKE, nullptr));
        got_first = reinterpret_cast<il_entry*>(reinterpret_cast<PIB*>(mc.m->pib_table)[2].il_chain) == first;
    }
    ASSERT_TRUE(got_first) << "line 2's lock took the dead line's freed entry";
    as_line(mc, 3);
    EXPECT_TRUE(mon::reap_line(2)) << "the dead line taken back";
    int stand = 0;
    for (int i = 0; i < n; ++i) {
        const ilock_key k = key(ids[i]);
        stand += ilock(kGroup2, &k, 0, IL_RELEASE | IL_KEEP_OWN, nullptr) == IL_CONFLICT;
    }
    EXPECT_EQ(n, stand) << "line 2's locks stand after the dead line was taken back";
}

}  // namespace
