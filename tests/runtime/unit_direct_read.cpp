// The direct read path over groups written by the image's hashed-file layer in an in-memory frame
// store: the recording gate holds a group by handing over its frame, attaches frames by FID, and
// answers the monitor's own READ with a marker, so each test sees which path gave the result.
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>
#include "image/store/memstore.h"
#include "q4/group_item.h"
#include "rt_fixture.h"
#include "runtime/cp.h"
#include "runtime/files.h"

using namespace tesk_fake;

namespace {
int64_t A(const call& c, size_t i) { return i < c.args.size() ? (int64_t)c.args[i] : 0; }
}  // namespace

namespace {

constexpr uint32_t kLo = 100, kSpace = 100;
constexpr int kFrames = 400;
constexpr int MONITOR_MARK = 77;

class DirectRead : public RtTest {
protected:
    hf_mem m{};
    file_ref fr{};
    int holds = 0, releases = 0;
    // the hold and the release numbered so (from 1) answer that the group held before changed
    int changed_hold = 0, changed_release = 0;

    void SetUp() override {
        RtTest::SetUp();
        __tbcache = 0;
        ASSERT_EQ(hf_mem_open(&m, kLo, kLo + kFrames - 1, kSpace), 0);
        ASSERT_EQ(hf_space_init(&m.s, kLo + 1, kLo + kFrames), HF_OK);
        ASSERT_EQ(hf_create(&m.s, 3, fr_mod::UPDATES, &fr), HF_OK);
        for (int mode = 0; mode < 3; ++mode)
            on(gate::GROUP_HOLD + mode, [this](const call& c) {
                ++holds;
                frame* f = hf_mem_frame(&m, (uint32_t)A(c, 1));
                *arg_ptr<uint8_t*>(c, 4) = f ? f->data : nullptr;
                return holds == changed_hold ? 2 : 1;
            });
        on(gate::GROUP_RELEASE, [this](const call&) {
            ++releases;
            return releases == changed_release ? 1 : 0;
        });
        on(gate::FRAME_ATTACH, [this](const call& c) {
            frame* f = hf_mem_frame(&m, (uint32_t)A(c, 0));
            *arg_ptr<uint8_t*>(c, 1) = f ? f->data : nullptr;
            return 0;
        });
        for (uint32_t code : {uint32_t(gate::READ), uint32_t(gate::READU), uint32_t(gate::READV)}) on(code, [](const call&) { return MONITOR_MARK; });
    }
    void TearDown() override {
        hf_mem_close(&m);
        RtTest::TearDown();
    }
    void put(const std::string& id, const std::string& text) {
        ASSERT_EQ(hf_write(&m.s, &fr, (const uint8_t*)id.data(), id.size(), (const uint8_t*)text.data(),
                           text.size()),
                  HF_OK);
    }
    // READ through the direct path: result and the text read.
    int read(const std::string& id, std::string* text, gate::code<gate::read_view> code = gate::READ) {
        sdata_t* idv = str_alloc((int)id.size(), sd::VAR);
        std::memcpy(idv->s, id.data(), id.size());
        sdata_t* t = _str_null;
        int r = _P_tesk_read_(code, &t, &fr, idv);
        *text = std::string(t->s, (size_t)t->l);
        str_free(&t);
        str_free(&idv);
        return r;
    }
    int readv(const std::string& id, int attr, std::string* text) {
        sdata_t* idv = str_alloc((int)id.size(), sd::VAR);
        std::memcpy(idv->s, id.data(), id.size());
        sdata_t* t = str_alloc(3, sd::VAR);
        int r = _P_tesk_readv_(gate::READV, &t, &fr, idv, attr);
        *text = std::string(t->s, (size_t)t->l);
        str_free(&t);
        str_free(&idv);
        return r;
    }
};

std::string pattern(size_t n) {
    std::string s(n, 'a');
    for (size_t i = 0; i < n; ++i) s[i] = (char)('A' + i % 26);
    for (size_t i = 97; i < n; i += 97) s[i] = '\xFE';
    return s;
}

// Items of 10 bytes, across frames, and indirect items read back with the writer's bytes.
TEST_F(DirectRead, ReadsWhatTheWriterStored) {
    const size_t sizes[] = {10, 4000, 9000, 200 * 1024};
    int k = 0;
    for (size_t n : sizes) put("ITEM" + std::to_string(k++), pattern(n));
    for (int i = 0; i < 40; ++i) put("F" + std::to_string(i), pattern(50 + i));
    k = 0;
    for (size_t n : sizes) {
        std::string got;
        ASSERT_EQ(read("ITEM" + std::to_string(k++), &got), 1) << n;
        EXPECT_EQ(got, pattern(n)) << n;
    }
    for (int i = 0; i < 40; ++i) {
        std::string got;
        ASSERT_EQ(read("F" + std::to_string(i), &got), 1);
        EXPECT_EQ(got, pattern(50 + i));
    }
    EXPECT_EQ(holds, releases);
}

TEST_F(DirectRead, NotFoundAndCaseRules) {
    put("abc", "X");
    std::string got;
    EXPECT_EQ(read("ABC", &got), 1);  // ids fold case unless the file is case-sensitive
    EXPECT_EQ(got, "X");
    EXPECT_EQ(read("abd", &got), fres::BAD_REQUEST);
    EXPECT_EQ(read("ab", &got), fres::BAD_REQUEST);
    EXPECT_EQ(read("abcd", &got), fres::BAD_REQUEST);
    EXPECT_EQ(readv("nothing", 1, &got), -1);
    EXPECT_EQ(holds, releases);
    fr.mod |= fr_mod::CASE_SENSITIVE;
    EXPECT_EQ(read("ABC", &got), fres::BAD_REQUEST);
}

// Whole ids: a stored id equal to the first 101 bytes of a longer one, or one cut at a mark, is not
// that id; such ids go to the monitor.
TEST_F(DirectRead, LongIdsAndIdsWithMarksGoToTheMonitor) {
    std::string id101(101, 'k');
    put(id101, "SHORT");
    std::string got;
    EXPECT_EQ(read(id101, &got), 1);
    int before = holds;
    EXPECT_EQ(read(id101 + "zz", &got), MONITOR_MARK);
    EXPECT_EQ(read("k\xFD" "x", &got), MONITOR_MARK);
    EXPECT_EQ(holds, before);
}

TEST_F(DirectRead, ReadvTakesOneAttribute) {
    put("R", "one\xFEtw\xFDo\xFEthree");
    std::string got;
    struct {
        int attr;
        const char* want;
    } rows[] = {{1, "one"}, {2, "tw\xFDo"}, {3, "three"}, {4, ""}, {0, ""}, {-1, ""}};
    for (auto& r : rows) {
        EXPECT_EQ(readv("R", r.attr, &got), 1) << r.attr;
        EXPECT_EQ(got, r.want) << r.attr;
    }
    std::string big = pattern(9000);
    put("BIG", big);
    EXPECT_EQ(readv("BIG", 60, &got), 1);
    size_t at = 0;
    for (int i = 1; i < 60; ++i) at = big.find('\xFE', at) + 1;
    EXPECT_EQ(got, big.substr(at, big.find('\xFE', at) - at));
    EXPECT_EQ(holds, releases);
}

TEST_F(DirectRead, MonitorOnlyFilesAndPendingTransactions) {
    put("A", "1");
    std::string got;
    __tbcache = 1;
    EXPECT_EQ(read("A", &got), MONITOR_MARK);
    __tbcache = 0;
    file_ref keep = fr;
    fr.ff |= fr_ff::MONITOR_ONLY;
    EXPECT_EQ(read("A", &got), MONITOR_MARK);
    fr = keep;
    fr.base = -1;
    EXPECT_EQ(read("A", &got), MONITOR_MARK);
    EXPECT_EQ(holds, 0);
}

TEST_F(DirectRead, LockedGroupAndDamagedGroups) {
    put("A", "1");
    std::string got;
    on(gate::GROUP_HOLD + 1, [this](const call&) {
        ++holds;
        return 0;
    });
    EXPECT_EQ(read("A", &got, gate::READU), fres::LOCKED);
    EXPECT_EQ(holds, releases);
    // A short count in the group's first slot: the monitor decides.
    uint32_t g = q4::group_fid(q4::item_hash((const uint8_t*)"A", 1, false), 3, fr.base);
    frame* f = hf_mem_frame(&m, g);
    f->data[4] = 3;
    f->data[5] = 0;
    EXPECT_EQ(read("A", &got), MONITOR_MARK);
    EXPECT_EQ(holds, releases);
}

// Every group of the file copied out whole: each live item once, in the group its id hashes to,
// with the writer's bytes; an indirect item is left to the reader; deleted items are gone.
TEST_F(DirectRead, GroupWalkGivesEveryLiveItemOnce) {
    std::map<std::string, std::string> want;
    for (int i = 0; i < 60; ++i) want["G" + std::to_string(i)] = pattern(20 + 37 * i);
    want["LONG"] = pattern(200 * 1024);
    for (auto& [id, text] : want) put(id, text);
    ASSERT_EQ(hf_delete(&m.s, &fr, (const uint8_t*)"G7", 2), HF_OK);
    want.erase("G7");
    std::map<std::string, std::string> got;
    std::set<std::string> unread;
    for (uint32_t g = 0; g < 3; ++g) {
        sdata_t* out = _str_null;
        ASSERT_EQ(_P_read_group_(&fr, g, &out), 1) << g;
        size_t at = 0;
        auto length = [&](void) {
            uint32_t n = 0;
            std::memcpy(&n, out->s + at, 4);
            at += 4;
            return n;
        };
        while (at < (size_t)out->l) {
            uint32_t n = length();
            std::string id(out->s + at, n);
            at += n;
            sdata_t* idv = str_alloc((int)id.size(), sd::VAR);
            std::memcpy(idv->s, id.data(), id.size());
            EXPECT_EQ(_P_group_of_(&fr, idv), g) << id;
            str_free(&idv);
            EXPECT_EQ(got.count(id) + unread.count(id), 0u) << id;
            uint32_t len = length();
            if (len == CP_GROUP_UNREAD) {
                unread.insert(id);
                continue;
            }
            got[id] = std::string(out->s + at, len);
            at += len;
        }
        str_free(&out);
    }
    EXPECT_EQ(unread, (std::set<std::string>{"LONG"}));
    want.erase("LONG");
    EXPECT_EQ(got, want);
    EXPECT_EQ(holds, 3);
    EXPECT_EQ(holds, releases);
}

// A run of groups is counted with one hold per group and one release after the last; a group that
// changed under its walk, as the hold after it or the release tells, is counted again and never twice.
TEST_F(DirectRead, ARunOfGroupsIsCountedWithOneHoldEachAndAChangedGroupAgain) {
    long want = 0;
    for (int i = 0; i < 90; ++i, ++want) put("C" + std::to_string(i), pattern(10 + 9 * i));
    ASSERT_EQ(hf_delete(&m.s, &fr, (const uint8_t*)"C7", 2), HF_OK);
    --want;
    const int h = _CP_new_fd();
    std::memcpy(&CPfd[h], &fr, sizeof fr);
    struct {
        int from, n, changed_hold, changed_release;
        int counted, holds, releases;
    } cases[] = {
        {0, 3, 0, 0, 3, 3, 1},    // each group held once, one release
        {0, 99, 0, 0, 3, 3, 1},   // no further than the file's last group
        // the first group changed, as the second's hold tells: both are held again
        {0, 3, 2, 0, 3, 5, 1},
        {0, 3, 3, 0, 3, 5, 1},    // the second group changed
        {0, 3, 0, 1, 3, 4, 2},    // the last group changed: the release says so, it is held again
        {0, 3, 2, 1, 3, 6, 2},    // the first and the last
        {1, 1, 0, 0, 1, 1, 1},    // a run within the file
    };
    long per_group[3] = {0, 0, 0};
    for (int g = 0; g < 3; ++g) {
        int groups = 0;
        ASSERT_EQ(_CP_countgroup(h, g, &per_group[g], &groups), 0);
        EXPECT_EQ(groups, 3);
    }
    EXPECT_EQ(per_group[0] + per_group[1] + per_group[2], want);
    for (const auto& c : cases) {
        holds = releases = 0;
        changed_hold = c.changed_hold;
        changed_release = c.changed_release;
        long items = -1;
        int counted = -1, groups = 0;
        ASSERT_EQ(_CP_countgroups(h, c.from, c.n, &items, &counted, &groups), 0);
        long expect = 0;
        for (int g = c.from; g < c.from + c.counted; ++g) expect += per_group[g];
        EXPECT_EQ(items, expect) << c.from << " " << c.changed_hold << " " << c.changed_release;
        EXPECT_EQ(counted, c.counted);
        EXPECT_EQ(groups, 3);
        EXPECT_EQ(holds, c.holds) << c.changed_hold << " " << c.changed_release;
        EXPECT_EQ(releases, c.releases);
    }
    changed_hold = changed_release = 0;
    // a group the count cannot read ends the run before it
    frame* f = hf_mem_frame(&m, (uint32_t)fr.base + 1);
    ASSERT_NE(f, nullptr);
    const uint8_t saved[2] = {f->data[4], f->data[5]};
    f->data[4] = f->data[5] = 0;  // a slot header whose count does not even cover itself
    long items = -1;
    int counted = -1, groups = 0;
    ASSERT_EQ(_CP_countgroups(h, 0, 3, &items, &counted, &groups), 0);
    EXPECT_EQ(counted, 1);
    EXPECT_EQ(items, per_group[0]);
    f->data[4] = saved[0];
    f->data[5] = saved[1];
    CPfd[h] = cp_fd_entry{0, 0, 0};
}

// Long ids fall across frame ends in a group of many items: each is copied whole, whichever way
// the next frame of the chain lies in memory.
TEST_F(DirectRead, GroupWalkCopiesIdsAcrossFrameEnds) {
    std::map<std::string, std::string> want;
    for (int i = 0; i < 300; ++i) want[std::string(60 + i % 37, 'I') + std::to_string(i)] = pattern(5 + i % 23);
    for (auto& [id, text] : want) put(id, text);
    std::map<std::string, std::string> got;
    for (uint32_t g = 0; g < 3; ++g) {
        sdata_t* out = _str_null;
        ASSERT_EQ(_P_read_group_(&fr, g, &out), 1) << g;
        for (size_t at = 0; at < (size_t)out->l;) {
            uint32_t n = 0, len = 0;
            std::memcpy(&n, out->s + at, 4);
            std::string id(out->s + at + 4, n);
            std::memcpy(&len, out->s + at + 4 + n, 4);
            got[id] = std::string(out->s + at + 8 + n, len);
            at += 8 + n + len;
        }
        str_free(&out);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(holds, releases);
}

// A walk that hands each group's block back for the next group (as the engine's table walk does)
// gets each group's records exactly, a longer group's tail never left behind in a shorter one; a
// group that cannot be read frees the block handed in and gives the empty string.
TEST_F(DirectRead, GroupWalkFillsTheBlockHandedBack) {
    for (int i = 0; i < 200; ++i) put("K" + std::to_string(i), pattern(3 + (i * 53) % 400));
    std::vector<std::string> fresh;
    for (uint32_t g = 0; g < 3; ++g) {
        sdata_t* out = _str_null;
        ASSERT_EQ(_P_read_group_(&fr, g, &out), 1) << g;
        fresh.emplace_back(out->s, (size_t)out->l);
        str_free(&out);
    }
    sdata_t* kept = _str_null;
    for (int pass = 0; pass < 2; ++pass)
        for (uint32_t g : {1u, 0u, 2u, 1u}) {
            ASSERT_EQ(_P_read_group_(&fr, g, &kept), 1) << g;
            EXPECT_EQ(std::string(kept->s, (size_t)kept->l), fresh[g]) << g;
        }
    const uint32_t damaged = q4::group_fid(q4::item_hash((const uint8_t*)"K1", 2, false), 3, fr.base);
    frame* f = hf_mem_frame(&m, damaged);
    f->data[4] = 3;
    f->data[5] = 0;
    EXPECT_EQ(_P_read_group_(&fr, damaged - (uint32_t)fr.base, &kept), 0);
    EXPECT_EQ(kept, _str_null);
    EXPECT_EQ(holds, releases);
}

// A file the walk may not read, a group beyond the file and a damaged group give 0 and nothing.
TEST_F(DirectRead, GroupWalkRefusesWhatItCannotRead) {
    put("A", "1");
    sdata_t* out = _str_null;
    uint32_t g = q4::group_fid(q4::item_hash((const uint8_t*)"A", 1, false), 3, fr.base);
    // an open transaction that wrote finds its writes in the groups: the walk goes on (single items
    // go to the monitor then)
    __tbcache = 1;
    EXPECT_EQ(_P_read_group_(&fr, g - (uint32_t)fr.base, &out), 1);
    EXPECT_NE(out, _str_null);
    if (out != _str_null) str_free(&out);
    out = _str_null;
    __tbcache = 0;
    const int held = holds;
    EXPECT_EQ(_P_read_group_(&fr, 3, &out), 0);
    EXPECT_EQ(holds, held);
    frame* f = hf_mem_frame(&m, g);
    f->data[4] = 3;
    f->data[5] = 0;
    EXPECT_EQ(_P_read_group_(&fr, g - (uint32_t)fr.base, &out), 0);
    EXPECT_EQ(out, _str_null);
    EXPECT_EQ(holds, releases);
}

}  // namespace
