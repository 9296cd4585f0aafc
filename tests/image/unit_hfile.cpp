// Hashed files over the in-memory frame store: items of every size read back by the layer and by the
// direct reader's rules, ids and the case rule, the free chain, a full space, damage, refused updates.
#include <gtest/gtest.h>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>
#include "direct_reader.h"
#include "image/store/hfile.h"
#include "image/store/memstore.h"
#include "q4/group_item.h"
#include "q4/ovf_space.h"

namespace {

constexpr uint32_t kLo = 100, kSpace = 100;

struct HFile : ::testing::Test {
    hf_mem m;
    file_ref fr{};
    void open(uint32_t frames, uint32_t modulo, uint32_t flags = fr_mod::UPDATES) {
        ASSERT_EQ(hf_mem_open(&m, kLo, kLo + frames - 1, kSpace), 0);
        ASSERT_EQ(hf_space_init(&m.s, kLo + 1, kLo + frames), HF_OK);
        ASSERT_EQ(hf_create(&m.s, modulo, flags, &fr), HF_OK);
    }
    void SetUp() override { m = hf_mem{}; }
    void TearDown() override { hf_mem_close(&m); }

    hf_store* s() { return &m.s; }
    int write(const std::string& id, const std::string& text) {
        return hf_write(s(), &fr, reinterpret_cast<const uint8_t*>(id.data()), id.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }
    int read(const std::string& id, std::string* text) {
        hf_text t;
        int rc = hf_read(s(), &fr, reinterpret_cast<const uint8_t*>(id.data()), id.size(), &t);
        if (rc == HF_OK) text->assign(reinterpret_cast<char*>(t.p), t.n);
        hf_text_free(&t);
        return rc;
    }
    int del(const std::string& id) {
        return hf_delete(s(), &fr, reinterpret_cast<const uint8_t*>(id.data()), id.size());
    }
    // Items prefix0..prefix<n-1> read back as want has them (absent where it has none), and the file
    // lists each item it has once.
    void expect_items(const std::map<std::string, std::string>& want, const std::string& prefix, int n) {
        for (int i = 0; i < n; i++) {
            const std::string id = prefix + std::to_string(i);
            std::string got;
            const auto w = want.find(id);
            ASSERT_EQ(read(id, &got), w != want.end() ? HF_OK : HF_NOTFOUND) << id;
            if (w != want.end()) EXPECT_EQ(got, w->second) << id;
        }
        std::vector<std::string> seen;
        ASSERT_EQ(hf_walk(s(), &fr, [](void* ctx, const uint8_t* id, size_t k) {
                      static_cast<std::vector<std::string>*>(ctx)->emplace_back(reinterpret_cast<const char*>(id), k);
                      return 0;
                  }, &seen), HF_OK);
        EXPECT_EQ(seen.size(), want.size());
    }
    uint32_t free_frames() {
        uint32_t n = 0;
        EXPECT_EQ(hf_space_free(s(), &n), HF_OK);
        return n;
    }
    std::vector<uint8_t> snapshot() {
        size_t n = size_t(m.s.hi_fid - m.s.lo_fid + 1) * sizeof(frame);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(m.frames);
        return std::vector<uint8_t>(p, p + n);
    }
};

std::string text_of(size_t n, int seed) {
    std::string t;
    for (size_t i = 0; i < n; i++) {
        if (i % 37 == 36) t.push_back(char(0xFE));
        else if (i % 101 == 100) t.push_back(char(0xFD));
        else t.push_back(char('A' + (i * 7 + size_t(seed)) % 26));
    }
    return t;
}

TEST(HFileHash, TheReaderRule) {
    struct { const char* id; bool cs; uint32_t h; } cases[] = {
        {"1", true, 49}, {"12", true, 540}, {"A", false, 'a'}, {"A", true, 'A'}, {"a", false, 'a'},
        {"\xE9", true, 0x7FFFFFFF & uint32_t(-23)}, {"1\xFD" "9", true, 49}, {"12\xFB", true, 540 * 10 + int8_t(0xFB)},
    };
    for (auto& c : cases)
        EXPECT_EQ(q4::item_hash(reinterpret_cast<const uint8_t*>(c.id), int(std::strlen(c.id)), c.cs), c.h) << c.id;
    std::string long_id(150, 'x'), other = std::string(101, 'x') + "y";
    EXPECT_EQ(q4::item_hash(reinterpret_cast<const uint8_t*>(long_id.data()), 150, true),
              q4::item_hash(reinterpret_cast<const uint8_t*>(other.data()), int(other.size()), true));
}

// Items of every size come back whole from the layer and from the direct reader's walk.
TEST_F(HFile, ItemsOfEverySizeReadBackBothWays) {
    open(400, 3);
    struct { const char* id; size_t n; } cases[] = {
        {"EMPTY", 0}, {"TEN", 10}, {"A4000", 4000}, {"B4000", 4000}, {"F11999", 11999}, {"F12000", 12000},
        {"BIG200K", 200 * 1024}, {"ONE", 1},
    };
    for (auto& c : cases) ASSERT_EQ(write(c.id, text_of(c.n, int(c.n))), HF_OK) << c.id;
    for (auto& c : cases) {
        std::string got, want = text_of(c.n, int(c.n));
        ASSERT_EQ(read(c.id, &got), HF_OK) << c.id;
        EXPECT_EQ(got, want) << c.id;
        ASSERT_EQ(direct::read(&m, fr, c.id, &got), direct::FOUND) << c.id;
        EXPECT_EQ(got, want) << c.id;
    }
    std::string x;
    EXPECT_EQ(read("NONE", &x), HF_NOTFOUND);
    EXPECT_EQ(direct::read(&m, fr, "NONE", &x), direct::NOT_FOUND);
}

// Many items in one group: the group runs over several frames and every header stays in one frame,
// whatever the sizes; the reader's walk finds each.
TEST_F(HFile, CrowdedGroupKeepsHeadersInOneFrame) {
    open(400, 1);
    std::vector<std::string> ids;
    for (int i = 0; i < 300; i++) {
        ids.push_back("ITEM" + std::to_string(i));
        ASSERT_EQ(write(ids.back(), text_of(size_t(i * 13 % 257), i)), HF_OK);
    }
    for (int i = 0; i < 300; i++) {
        std::string got;
        ASSERT_EQ(direct::read(&m, fr, ids[i], &got), direct::FOUND) << ids[i];
        EXPECT_EQ(got, text_of(size_t(i * 13 % 257), i));
    }
    for (int i = 0; i < 300; i += 2) ASSERT_EQ(del(ids[i]), HF_OK);
    for (int i = 0; i < 300; i++) {
        std::string got;
        EXPECT_EQ(direct::read(&m, fr, ids[i], &got), i % 2 ? direct::FOUND : direct::NOT_FOUND) << ids[i];
    }
}

// An update changes only the frames whose data or link must change: adding a small item to the last
// frame of a long group changes that frame alone.
TEST_F(HFile, UpdatesWriteOnlyTheFramesThatChange) {
    open(400, 1);
    for (int i = 0; i < 40; i++) ASSERT_EQ(write("P" + std::to_string(i), text_of(900, i)), HF_OK);
    ASSERT_GT(q4::get_hw(&hf_mem_frame(&m, uint32_t(fr.base))->t.fwd), 0u);
    auto changed = [&](const std::vector<uint8_t>& was) {
        std::vector<uint8_t> now = snapshot();
        int n = 0;
        for (size_t at = 0; at < now.size(); at += sizeof(frame))
            n += std::memcmp(&now[at], &was[at], sizeof(frame)) != 0;
        return n;
    };
    std::vector<uint8_t> was = snapshot();
    ASSERT_EQ(write("Q", "small"), HF_OK);
    EXPECT_EQ(changed(was), 1);
    uint64_t before = m.puts_written;
    ASSERT_EQ(write("Q", "small"), HF_OK);  // the same text again
    EXPECT_EQ(m.puts_written - before, 0u);
    std::string got;
    for (int i = 0; i < 40; i++) {
        ASSERT_EQ(direct::read(&m, fr, "P" + std::to_string(i), &got), direct::FOUND);
        EXPECT_EQ(got, text_of(900, i));
    }
}

TEST_F(HFile, ReplacingChangesFormAndKeepsTheSpace) {
    open(200, 2);
    const uint32_t before = free_frames();
    for (size_t n : {10u, 200000u, 4000u, 150000u, 0u, 30000u, 10u}) {
        ASSERT_EQ(write("X", text_of(n, 3)), HF_OK) << n;
        std::string got;
        ASSERT_EQ(read("X", &got), HF_OK);
        EXPECT_EQ(got, text_of(n, 3)) << n;
        ASSERT_EQ(direct::read(&m, fr, "X", &got), direct::FOUND);
        EXPECT_EQ(got, text_of(n, 3)) << n;
    }
    EXPECT_EQ(free_frames(), before);
}

TEST_F(HFile, DeleteGivesFramesBackToTheFreeChain) {
    open(200, 1);
    const uint32_t before = free_frames();
    ASSERT_EQ(write("BIG", text_of(200 * 1024, 1)), HF_OK);
    ASSERT_EQ(write("MID", text_of(4000, 2)), HF_OK);
    EXPECT_LT(free_frames(), before - 50);
    ASSERT_EQ(del("BIG"), HF_OK);
    ASSERT_EQ(del("MID"), HF_OK);
    EXPECT_EQ(free_frames(), before);
    EXPECT_EQ(del("MID"), HF_NOTFOUND);
    // Every frame given back carries the free mark, and is handed out again before the unused tail.
    const ovf_space* sp = reinterpret_cast<const ovf_space*>(hf_mem_frame(&m, kSpace)->data);
    uint32_t head = q4::get_hw(&sp->free_head), next_unused = q4::get_hw(&sp->next_unused);
    ASSERT_NE(head, 0u);
    EXPECT_EQ(std::memcmp(hf_mem_frame(&m, head)->data, q4::kOvfFreeMagic, 4), 0);
    ASSERT_EQ(write("AGAIN", text_of(8000, 4)), HF_OK);
    EXPECT_EQ(q4::get_hw(&sp->next_unused), next_unused);
    EXPECT_EQ(free_frames(), before - 2);
}

TEST_F(HFile, ClearFileEmptiesEveryGroup) {
    open(700, 3);
    const uint32_t before = free_frames();
    for (int i = 0; i < 40; i++) ASSERT_EQ(write("K" + std::to_string(i), text_of(size_t(i) * 1500, i)), HF_OK);
    ASSERT_EQ(hf_clear(s(), &fr), HF_OK);
    EXPECT_EQ(free_frames(), before);
    std::string got;
    for (int i = 0; i < 40; i++) EXPECT_EQ(read("K" + std::to_string(i), &got), HF_NOTFOUND);
    ASSERT_EQ(write("K1", "after"), HF_OK);
    ASSERT_EQ(read("K1", &got), HF_OK);
    EXPECT_EQ(got, "after");
}

TEST_F(HFile, IdsAreCheckedAndComparedWhole) {
    open(100, 3);
    struct { std::string id; int rc; } bad[] = {
        {"", HF_BADID}, {"A\xFD" "B", HF_BADID}, {"A\xFE", HF_BADID}, {"\xFF", HF_BADID}, {"\xFC", HF_BADID},
        {std::string(hf::kIdMax + 1, 'z'), HF_BADID},
    };
    for (auto& c : bad) {
        EXPECT_EQ(write(c.id, "x"), c.rc) << c.id.size();
        std::string got;
        EXPECT_EQ(read(c.id, &got), HF_NOTFOUND) << c.id.size();
        EXPECT_EQ(del(c.id), HF_NOTFOUND) << c.id.size();
    }
    EXPECT_EQ(write("A\xFB" "B", "text mark allowed"), HF_OK);
    // Ids longer than the hashed part share a group yet stay distinct items.
    std::string a = std::string(101, 'q') + "A", b = std::string(101, 'q') + "B", c = std::string(101, 'q');
    ASSERT_EQ(write(a, "one"), HF_OK);
    ASSERT_EQ(write(b, "two"), HF_OK);
    std::string got;
    ASSERT_EQ(read(a, &got), HF_OK);
    EXPECT_EQ(got, "one");
    ASSERT_EQ(read(b, &got), HF_OK);
    EXPECT_EQ(got, "two");
    EXPECT_EQ(read(c, &got), HF_NOTFOUND);
    EXPECT_EQ(read("A", &got), HF_NOTFOUND);
    EXPECT_EQ(write(std::string(hf::kIdMax, 'z'), "longest"), HF_OK);
}

TEST_F(HFile, CaseRuleFollowsTheFile) {
    open(100, 7);
    ASSERT_EQ(write("abc", "lower"), HF_OK);
    std::string got;
    ASSERT_EQ(read("ABC", &got), HF_OK);
    EXPECT_EQ(got, "lower");
    EXPECT_EQ(direct::read(&m, fr, "AbC", &got), direct::FOUND);
    ASSERT_EQ(write("ABC", "upper"), HF_OK);  // the same item
    ASSERT_EQ(read("abc", &got), HF_OK);
    EXPECT_EQ(got, "upper");

    file_ref cs;
    ASSERT_EQ(hf_create(s(), 7, fr_mod::UPDATES | fr_mod::CASE_SENSITIVE, &cs), HF_OK);
    fr = cs;
    ASSERT_EQ(write("abc", "lower"), HF_OK);
    ASSERT_EQ(write("ABC", "upper"), HF_OK);
    ASSERT_EQ(read("abc", &got), HF_OK);
    EXPECT_EQ(got, "lower");
    ASSERT_EQ(read("ABC", &got), HF_OK);
    EXPECT_EQ(got, "upper");
    EXPECT_EQ(read("Abc", &got), HF_NOTFOUND);
    EXPECT_EQ(direct::read(&m, fr, "Abc", &got), direct::NOT_FOUND);
}

TEST_F(HFile, BadItemsAreRefused) {
    open(100, 1);
    EXPECT_EQ(write("SM", std::string("a\xFF" "b", 3)), HF_BADITEM);
    std::string got;
    EXPECT_EQ(read("SM", &got), HF_NOTFOUND);
    ASSERT_EQ(write("AMEND", "a\xFE"), HF_OK);  // a text ending in an attribute mark keeps it
    ASSERT_EQ(read("AMEND", &got), HF_OK);
    EXPECT_EQ(got, "a\xFE");
}

TEST_F(HFile, FullSpaceRefusesAndChangesNothing) {
    open(40, 1);
    int i = 0;
    while (write("F" + std::to_string(i), text_of(3000, i)) == HF_OK) i++;
    ASSERT_GT(i, 5);
    ASSERT_EQ(free_frames(), 0u);
    const auto before = snapshot();
    struct { std::string id; size_t n; } cases[] = {
        {"NEW", 3000}, {"NEWBIG", 100000}, {"F0", 9000}, {"F1", 200000},
    };
    for (auto& c : cases) {
        EXPECT_EQ(write(c.id, text_of(c.n, 9)), HF_FULL) << c.id;
        EXPECT_TRUE(snapshot() == before) << c.id;
    }
    // Deleting the group's last item gives its frames back and makes room again.
    ASSERT_EQ(del("F" + std::to_string(i - 1)), HF_OK);
    EXPECT_GT(free_frames(), 0u);
    EXPECT_EQ(write("NEW", text_of(3000, 9)), HF_OK);
    std::string got;
    for (int k = 0; k < i - 1; k++) {
        ASSERT_EQ(read("F" + std::to_string(k), &got), HF_OK);
        EXPECT_EQ(got, text_of(3000, k));
    }
}

TEST_F(HFile, UpdatesNotPermittedAreRefused) {
    open(100, 3);
    ASSERT_EQ(write("K", "v"), HF_OK);
    file_ref ro = fr;
    ro.mod &= ~fr_mod::UPDATES;
    const auto before = snapshot();
    const uint8_t k[] = {'K'};
    EXPECT_EQ(hf_write(s(), &ro, k, 1, k, 1), HF_REFUSED);
    EXPECT_EQ(hf_delete(s(), &ro, k, 1), HF_REFUSED);
    EXPECT_EQ(hf_clear(s(), &ro), HF_REFUSED);
    EXPECT_TRUE(snapshot() == before);
    hf_text t;
    ASSERT_EQ(hf_read(s(), &ro, k, 1, &t), HF_OK);
    EXPECT_EQ(t.n, 1u);
    hf_text_free(&t);
}

// A change hands the item's old text (direct, indirect, empty, none) to its keeper before it writes
// anything; a keeper that cannot keep it stops the change, which then leaves every frame as it was.
TEST_F(HFile, AChangeHandsItsOldTextFirstAndAKeeperRefusalStopsIt) {
    open(400, 3);
    struct seen {
        int calls = 0;
        bool absent = false;
        std::string old;
        bool answer = true;
    };
    auto keep = [](void* ctx, const hf_text* old) {
        seen* k = static_cast<seen*>(ctx);
        ++k->calls;
        k->absent = old == nullptr;
        k->old = old ? std::string(reinterpret_cast<char*>(old->p), old->n) : std::string();
        return k->answer;
    };
    auto u8 = [](const std::string& x) { return reinterpret_cast<const uint8_t*>(x.data()); };
    const std::string big = text_of(20000, 5);
    ASSERT_EQ(write("D", "direct"), HF_OK);
    ASSERT_EQ(write("I", big), HF_OK);
    ASSERT_EQ(write("E", ""), HF_OK);
    struct { const char* id; bool del; bool absent; std::string old; } cases[] = {
        {"D", false, false, "direct"}, {"I", false, false, big}, {"E", false, false, ""},
        {"NEW", false, true, ""}, {"D", true, false, "new D"}, {"GONE", true, true, ""},
    };
    for (auto& c : cases) {
        const std::string id = c.id, now = "new " + id;
        for (bool answer : {false, true}) {
            seen k;
            k.answer = answer;
            const hf_before b{keep, &k};
            const auto before = snapshot();
            const int rc = c.del ? hf_delete_kept(s(), &fr, u8(id), id.size(), &b)
                                 : hf_write_kept(s(), &fr, u8(id), id.size(), u8(now), now.size(), &b);
            EXPECT_EQ(k.calls, 1) << id;
            EXPECT_EQ(k.absent, c.absent) << id;
            EXPECT_EQ(k.old, c.old) << id;
            if (!answer) {
                EXPECT_EQ(rc, HF_NOMEM) << id;
                EXPECT_TRUE(snapshot() == before) << id;
            } else {
                EXPECT_EQ(rc, c.del && c.absent ? HF_NOTFOUND : HF_OK) << id;
            }
        }
        std::string got;
        EXPECT_EQ(read(id, &got), c.del ? HF_NOTFOUND : HF_OK) << id;
        if (!c.del) EXPECT_EQ(got, now) << id;
    }
}

// A direct item's old text, as a change hands it to its keeper, wherever it lies in its group's
// frames: within one frame, ending at a frame's end, or running on into the next frame (sizes put
// the items across the frames of one group); and again once the rewrites left dead slots behind.
TEST_F(HFile, AKeeperGetsADirectItemsOldTextWhereverItLiesInTheGroup) {
    open(400, 1);
    auto u8 = [](const std::string& x) { return reinterpret_cast<const uint8_t*>(x.data()); };
    auto keep = [](void* ctx, const hf_text* old) {
        *static_cast<std::string*>(ctx) = old ? std::string(reinterpret_cast<char*>(old->p), old->n) : "<none>";
        return true;
    };
    const size_t sizes[] = {3960, 1, 2500, 3990, 7000, 0, 11000, 37};
    std::map<std::string, std::string> want;
    for (size_t i = 0; i < std::size(sizes); i++) {
        const std::string id = "K" + std::to_string(i);
        want[id] = text_of(sizes[i], int(i) + 1);
        ASSERT_EQ(write(id, want[id]), HF_OK);
    }
    for (int round = 0; round < 3; round++) {
        for (auto& [id, text] : want) {
            std::string old;
            const hf_before b{keep, &old};
            const std::string now = text_of(text.size() + size_t(round), round + 40);
            ASSERT_EQ(hf_write_kept(s(), &fr, u8(id), id.size(), u8(now), now.size(), &b), HF_OK) << id;
            EXPECT_EQ(old, text) << id << " round " << round;
            text = now;
        }
        expect_items(want, "K", int(std::size(sizes)));
    }
    for (auto& [id, text] : want) {
        std::string old;
        const hf_before b{keep, &old};
        ASSERT_EQ(hf_delete_kept(s(), &fr, u8(id), id.size(), &b), HF_OK) << id;
        EXPECT_EQ(old, text) << id;
    }
}

// Damage in a group, a chain or the free chain gives HF_DAMAGED naming the frame; nothing crashes. A
// damaged group refuses updates unchanged (a slot's header, its id or its final mark); an item whose
// own chain is damaged leaves the rest of its group writable.
TEST_F(HFile, DamagedFramesGiveAClearError) {
    struct damage {
        const char* what;
        void (*apply)(hf_mem*, uint32_t primary, uint32_t ovf);
        bool names_primary, group_writable;
    };
    const damage cases[] = {
        {"count below a header", [](hf_mem* m, uint32_t p, uint32_t) { hf_mem_frame(m, p)->data[4] = 3; hf_mem_frame(m, p)->data[5] = 0; }, true, false},
        {"count past the group", [](hf_mem* m, uint32_t p, uint32_t) { hf_mem_frame(m, p)->data[5] = 0xFF; }, true, false},
        {"garbage frame", [](hf_mem* m, uint32_t p, uint32_t) { std::memset(hf_mem_frame(m, p)->data, 0x41, 4000); }, true, false},
        {"link outside the disk", [](hf_mem* m, uint32_t p, uint32_t) { q4::put_hw(&hf_mem_frame(m, p)->t.fwd, 0x7FFF0000); }, true, false},
        {"link loop", [](hf_mem* m, uint32_t p, uint32_t o) { q4::put_hw(&hf_mem_frame(m, o)->t.fwd, p); }, false, false},
        {"indirect FID not hex", [](hf_mem* m, uint32_t p, uint32_t) {
             // the indirect item's slot is the group's first: its FID digits follow "IND" and the mark
             std::memset(hf_mem_frame(m, p)->data + 8 + 3 + 1, 'Z', 2); }, true, true},
        {"id without its end mark", [](hf_mem* m, uint32_t p, uint32_t) { hf_mem_frame(m, p)->data[8 + 3] = 'X'; }, true, false},
        {"final mark of a slot lost", [](hf_mem* m, uint32_t p, uint32_t) {
             // the indirect slot: header, "IND", its mark, 8 digits, a mark, then its final 0xFF
             hf_mem_frame(m, p)->data[8 + 3 + 1 + 8 + 1] = 'X'; }, true, false},
    };
    for (const auto& c : cases) {
        hf_mem_close(&m);
        open(200, 1);
        ASSERT_EQ(write("IND", text_of(50000, 1)), HF_OK);
        for (int i = 0; i < 12; i++) ASSERT_EQ(write("D" + std::to_string(i), text_of(900, i)), HF_OK);
        const uint32_t primary = uint32_t(fr.base), ovf = q4::get_hw(&hf_mem_frame(&m, primary)->t.fwd);
        ASSERT_NE(ovf, 0u);
        c.apply(&m, primary, ovf);
        std::string got;
        m.s.bad_fid = 0;
        EXPECT_EQ(read("IND", &got), HF_DAMAGED) << c.what;
        if (c.names_primary) {
            EXPECT_EQ(m.s.bad_fid, primary) << c.what;
        }
        const auto before = snapshot();
        if (c.group_writable) {
            EXPECT_EQ(write("D1", "new"), HF_OK) << c.what;
            ASSERT_EQ(read("D1", &got), HF_OK);
            EXPECT_EQ(got, "new");
            EXPECT_EQ(del("IND"), HF_OK) << c.what;  // the slot goes; its chain's frames stay lost
        } else {
            EXPECT_EQ(write("D1", "new"), HF_DAMAGED) << c.what;
            EXPECT_TRUE(snapshot() == before) << c.what;
        }
    }
}

// Clearing a file whose group links into another file empties the group but frees none of its frames.
TEST_F(HFile, ClearingADamagedGroupFreesNothing) {
    open(200, 1);
    file_ref other;
    ASSERT_EQ(hf_create(s(), 1, fr_mod::UPDATES, &other), HF_OK);
    for (int i = 0; i < 10; i++) ASSERT_EQ(write("A" + std::to_string(i), text_of(1500, i)), HF_OK);
    file_ref mine = fr;
    fr = other;
    for (int i = 0; i < 10; i++) ASSERT_EQ(write("B" + std::to_string(i), text_of(1500, i)), HF_OK);
    q4::put_hw(&hf_mem_frame(&m, uint32_t(mine.base))->t.fwd, uint32_t(other.base));
    const uint32_t before = free_frames();
    EXPECT_EQ(hf_clear(s(), &mine), HF_DAMAGED);
    EXPECT_EQ(free_frames(), before);
    std::string got;
    for (int i = 0; i < 10; i++) {
        ASSERT_EQ(read("B" + std::to_string(i), &got), HF_OK);
        EXPECT_EQ(got, text_of(1500, i));
    }
    fr = mine;
    EXPECT_EQ(read("A1", &got), HF_NOTFOUND);
    ASSERT_EQ(write("A1", "again"), HF_OK);
}

TEST_F(HFile, DamagedFreeChainIsNotHandedOut) {
    open(100, 1);
    ASSERT_EQ(write("A", text_of(20000, 1)), HF_OK);
    ASSERT_EQ(del("A"), HF_OK);
    const ovf_space* sp = reinterpret_cast<const ovf_space*>(hf_mem_frame(&m, kSpace)->data);
    uint32_t head = q4::get_hw(&sp->free_head);
    std::memcpy(hf_mem_frame(&m, head)->data, "LIVE", 4);  // a frame that is no longer free
    const auto before = snapshot();
    EXPECT_EQ(write("B", text_of(20000, 2)), HF_DAMAGED);
    EXPECT_EQ(m.s.bad_fid, head);
    EXPECT_TRUE(snapshot() == before);
    std::memset(hf_mem_frame(&m, kSpace)->data, 0, 8);  // the space record itself
    EXPECT_EQ(write("B", text_of(20000, 2)), HF_DAMAGED);
    EXPECT_EQ(m.s.bad_fid, kSpace);
}

// A store whose group locks are held elsewhere: the layer answers HF_LOCKED and changes nothing.
TEST_F(HFile, HeldLocksRefuseWithoutChange) {
    open(100, 1);
    ASSERT_EQ(write("K", "v"), HF_OK);
    static int refuse_kind;
    static hf_store_ops ops;
    ops = *m.s.ops;
    ops.lock = [](hf_store*, uint32_t, int kind) { return kind == refuse_kind ? -1 : 0; };
    ops.unlock = [](hf_store*, uint32_t, int) {};
    m.s.ops = &ops;
    const auto before = snapshot();
    std::string got;
    refuse_kind = hf::GROUP_UPDATE;
    EXPECT_EQ(write("K", "w"), HF_LOCKED);
    EXPECT_EQ(del("K"), HF_LOCKED);
    EXPECT_EQ(read("K", &got), HF_OK);
    refuse_kind = hf::SPACE;
    EXPECT_EQ(write("K", text_of(9000, 1)), HF_LOCKED);
    refuse_kind = hf::GROUP_READ;
    EXPECT_EQ(read("K", &got), HF_LOCKED);
    EXPECT_TRUE(snapshot() == before);
}

// The modulo for an expected size: prime, groups about two thirds full, bounded.
TEST(HFileSizing, ModuloFitsTheExpectedSize) {
    auto prime = [](uint32_t n) {
        for (uint32_t d = 2; d * d <= n; d++)
            if (n % d == 0) return false;
        return n > 1;
    };
    const struct { uint64_t items, bytes; } cases[] = {
        {100000, 64}, {10000, 4096}, {16000, 110}, {500, 20}, {1000, 50000}};
    for (const auto& c : cases) {
        const uint32_t m = hf_modulo_for(c.items, c.bytes);
        EXPECT_TRUE(prime(m)) << c.items << "x" << c.bytes << ": " << m;
        const uint64_t slot = c.bytes > hf::kDirectMax ? 40 : c.bytes + 11;   // an indirect slot holds a FID
        const double per_group = double(c.items) * double(slot) / m;
        EXPECT_LE(per_group, q4::kFrameData * 0.7) << c.items << "x" << c.bytes;
        EXPECT_GE(m, 1u);
    }
    EXPECT_EQ(hf_modulo_for(0, 64), 1u);
    EXPECT_EQ(hf_modulo_for(3, 1), 1u);
    EXPECT_LE(hf_modulo_for(uint64_t(1) << 40, 100), fr_mod::MODULO);
    EXPECT_GT(hf_modulo_for(uint64_t(1) << 40, 100), fr_mod::MODULO - 1000);
}

// Items of one group rewritten round after round, some longer and some shorter each time, so that
// a rewrite now appends, now needs another frame or dead room, now compacts the group: each item
// reads back its last text and the group lists each item once.
TEST_F(HFile, RewritesThatGrowOrCompactTheGroupKeepEachItemOnce) {
    open(200, 1);
    constexpr int kItems = 30;
    std::vector<std::string> last(kItems);
    for (int round = 0; round < 12; round++)
        for (int k = 0; k < kItems; k++) {
            const int i = (k * 7 + round * 11) % kItems;   // an order that moves the item away from the front
            const size_t n = size_t(20 + ((i * 37 + round * 53) % 7) * 40 + (round % 3) * 150);
            last[size_t(i)] = text_of(n, round * kItems + i);
            ASSERT_EQ(write("R" + std::to_string(i), last[size_t(i)]), HF_OK) << round << " " << i;
        }
    for (int i = 0; i < kItems; i++) {
        std::string got;
        ASSERT_EQ(read("R" + std::to_string(i), &got), HF_OK) << i;
        EXPECT_EQ(got, last[size_t(i)]) << i;
    }
    std::vector<std::string> seen;
    ASSERT_EQ(hf_walk(s(), &fr, [](void* ctx, const uint8_t* id, size_t n) {
                  static_cast<std::vector<std::string>*>(ctx)->emplace_back(reinterpret_cast<const char*>(id), n);
                  return 0;
              }, &seen), HF_OK);
    EXPECT_EQ(seen.size(), size_t(kItems));
}

// Writes that hold the file (hf_before.held) go by the layout the last write of the group left; any
// other change of the store between two of them (a write or delete not holding it, a write of another
// hold) sends the next back to the walk of the group. Rewrites that append, take another frame,
// become indirect or compact the group, with the id's letter case varied (the file ignores it): every
// item reads back its last text and the group lists each item once.
TEST_F(HFile, HeldWritesGoByTheLayoutTheLastWriteLeftUntilAnotherChange) {
    open(400, 1);
    static uint64_t last_hold = 0;   // a hold's number is never used again in the process
    const uint64_t holds[2] = {++last_hold + 1000, ++last_hold + 1000};
    constexpr int kItems = 40;
    std::map<std::string, std::string> want;
    auto held_write = [&](uint64_t hold, const std::string& id, const std::string& t) {
        const hf_before b{nullptr, nullptr, hold};
        return hf_write_kept(s(), &fr, reinterpret_cast<const uint8_t*>(id.data()), id.size(),
                             reinterpret_cast<const uint8_t*>(t.data()), t.size(), &b);
    };
    std::string previous;
    for (int round = 0; round < 16; round++)
        for (int k = 0; k < kItems; k++) {
            const int i = (k * 7 + round * 11) % kItems;
            const std::string id = "H" + std::to_string(i);
            const std::string as = round % 3 == 1 ? "h" + std::to_string(i) : id;
            const size_t n = (i + round) % 29 == 0 ? 13000 : size_t(10 + (i * 31 + round * 17) % 9 * (round % 4 ? 8 : 300));
            const std::string t = text_of(n, round * kItems + i);
            switch ((round * kItems + k) % 13) {
            case 3:   // not holding the file
                ASSERT_EQ(write(as, t), HF_OK) << round << " " << i;
                break;
            case 7:   // the item written last: the group is cut short behind the slot before it
                ASSERT_EQ(del(previous), want.count(previous) ? HF_OK : HF_NOTFOUND) << round << " " << i;
                want.erase(previous);
                continue;
            default:
                ASSERT_EQ(held_write(holds[(round / 5) % 2], as, t), HF_OK) << round << " " << i;
            }
            want[id] = t;
            previous = id;
        }
    expect_items(want, "H", kItems);
}

// A held write checks the group's bytes against the layout it remembers before it goes by it: a
// group changed where the store's version did not see it (here: its frame rewritten behind the
// store's back, cleared as a clear leaves it or put back as it was before the last write) sends the
// write back to the walk, and the item lands where the group really ends.
TEST_F(HFile, AHeldWriteWalksAGroupWhoseBytesAreNotAsItsLastWriteLeftThem) {
    static uint64_t hold = 5000;   // a hold's number is never used again in the process
    struct change {
        const char* name;
        bool cleared;   // else: the frame as it was before the hold's last write
        std::vector<std::string> after;   // the items the group lists in the end
    } cases[] = {
        {"cleared", true, {"N2"}},
        {"as before the last write", false, {"K0", "K1", "N2"}},
    };
    for (const change& c : cases) {
        SCOPED_TRACE(c.name);
        hf_mem_close(&m);
        m = hf_mem{};
        open(40, 1);
        const hf_before b{nullptr, nullptr, ++hold};
        auto held_write = [&](const std::string& id, const std::string& t) {
            return hf_write_kept(s(), &fr, reinterpret_cast<const uint8_t*>(id.data()), id.size(),
                                 reinterpret_cast<const uint8_t*>(t.data()), t.size(), &b);
        };
        ASSERT_EQ(held_write("K0", "zero"), HF_OK);
        ASSERT_EQ(held_write("K1", "one"), HF_OK);
        frame* g = hf_mem_frame(&m, uint32_t(fr.base));
        frame before = *g;
        ASSERT_EQ(held_write("K2", "two"), HF_OK);
        if (c.cleared) {
            std::memset(g->data, 0, sizeof g->data);
            g->data[0] = mk::SM;
        } else {
            std::memcpy(g->data, before.data, sizeof g->data);
        }
        ASSERT_EQ(held_write("N2", "new"), HF_OK);
        std::string got;
        EXPECT_EQ(read("N2", &got), HF_OK);
        EXPECT_EQ(got, "new");
        std::vector<std::string> seen;
        ASSERT_EQ(hf_walk(s(), &fr, [](void* ctx, const uint8_t* id, size_t n) {
                      static_cast<std::vector<std::string>*>(ctx)->emplace_back(reinterpret_cast<const char*>(id), n);
                      return 0;
                  }, &seen), HF_OK);
        EXPECT_EQ(seen, c.after);
    }
}

// A store that versions each group as the machine's does: a group's version moves when an update
// lock of it that wrote something is let go, and no other write moves it (the in-memory store's
// own version moves with every write anywhere, so no layout outlives a write of another group).
struct group_versions {
    static inline hf_store_ops ops;
    static inline std::map<uint32_t, uint64_t> seq;   // odd while the locked group is being written
    static inline uint32_t locked = 0;
    static void use(hf_store* s) {
        static const hf_store_ops* mem = s->ops;
        ops = *mem;
        seq.clear();
        locked = 0;
        ops.lock = [](hf_store*, uint32_t fid, int kind) {
            if (kind == hf::GROUP_UPDATE) locked = fid;
            return 0;
        };
        ops.unlock = [](hf_store*, uint32_t fid, int kind) {
            if (kind != hf::GROUP_UPDATE) return;
            if (seq[fid] & 1) seq[fid]++;
            locked = 0;
        };
        ops.put = [](hf_store* st, uint32_t fid, frame* f, int access) {
            mem->put(st, fid, f, access);
            if (access != hf::READ && locked && !(seq[locked] & 1)) seq[locked]++;
        };
        ops.version = [](hf_store*, uint32_t gfid) { return (seq[gfid] + 1) & ~uint64_t(1); };
        s->ops = &ops;
    }
};

// Held writes into the groups of a file one after another, as a bulk change makes them, each going
// by what the hold's last write of its group left while writes of other groups come between; the
// group's other changes in the meantime (a delete, a write not holding the file, a write of another
// hold, a rewrite that compacts the group) are seen. Chains grow by frames and items become
// indirect on the way: every item reads back its last text and the file lists each item once.
TEST_F(HFile, HeldWritesOfManyGroupsEachGoByWhatTheirLastWriteLeft) {
    open(3000, 7);
    group_versions::use(s());
    static uint64_t hold = 9000;   // a hold's number is never used again in the process
    const uint64_t mine = ++hold, other = ++hold;
    auto held_write = [&](uint64_t h, const std::string& id, const std::string& t) {
        const hf_before b{nullptr, nullptr, h};
        return hf_write_kept(s(), &fr, reinterpret_cast<const uint8_t*>(id.data()), id.size(),
                             reinterpret_cast<const uint8_t*>(t.data()), t.size(), &b);
    };
    constexpr int kItems = 300;
    std::map<std::string, std::string> want;
    for (int round = 0; round < 6; round++)
        for (int k = 0; k < kItems; k++) {
            const int i = (k * 37 + round * 101) % kItems;
            const std::string id = "G" + std::to_string(i);
            const size_t n = (i * 13 + round) % 97 == 0 ? 9000 : size_t(20 + (i * 31 + round * 17) % 11 * 15);
            const std::string t = text_of(n, round * kItems + i);
            switch ((round * kItems + k) % 53) {
            case 5:
                ASSERT_EQ(del(id), want.count(id) ? HF_OK : HF_NOTFOUND) << round << " " << i;
                want.erase(id);
                continue;
            case 17:
                ASSERT_EQ(write(id, t), HF_OK) << round << " " << i;
                break;
            case 29:
                ASSERT_EQ(held_write(other, id, t), HF_OK) << round << " " << i;
                break;
            default:
                ASSERT_EQ(held_write(mine, id, t), HF_OK) << round << " " << i;
            }
            want[id] = t;
        }
    expect_items(want, "G", kItems);
}

TEST_F(HFile, WalkListsEveryItem) {
    open(200, 5);
    for (int i = 0; i < 50; i++) ASSERT_EQ(write("W" + std::to_string(i), "x"), HF_OK);
    std::vector<std::string> seen;
    ASSERT_EQ(hf_walk(s(), &fr, [](void* ctx, const uint8_t* id, size_t n) {
                  static_cast<std::vector<std::string>*>(ctx)->emplace_back(reinterpret_cast<const char*>(id), n);
                  return 0;
              }, &seen), HF_OK);
    EXPECT_EQ(seen.size(), 50u);
}

}  // namespace

namespace {

// Groups filled with random damage (bytes, counts, links, indirect FIDs) from a fixed seed: every call
// answers with a result code and stays inside the store; the sanitizer build checks the memory.
TEST_F(HFile, RandomDamageNeverCrashes) {
    open(120, 2);
    uint32_t x = 12345;
    auto rnd = [&x] { x = x * 1103515245u + 12345u; return x >> 8; };
    const std::vector<uint8_t> clean = snapshot();
    for (int round = 0; round < 120; round++) {
        std::memcpy(m.frames, clean.data(), clean.size());
        for (int i = 0; i < 12; i++) ASSERT_EQ(write("R" + std::to_string(i), text_of(rnd() % 9000, i)), HF_OK);
        for (int hits = 1 + int(rnd() % 6); hits > 0; hits--) {
            uint32_t fid = kLo + rnd() % (m.s.hi_fid - kLo + 1);
            frame* f = hf_mem_frame(&m, fid);
            switch (rnd() % 4) {
            case 0: f->data[rnd() % 4000] = uint8_t(rnd()); break;
            case 1: std::memset(f->data + rnd() % 3990, int(rnd() & 0xFF), 1 + rnd() % 10); break;
            case 2: q4::put_hw(&f->t.fwd, rnd() % 2 ? rnd() : kLo + rnd() % 130); break;
            default: f->data[8 + rnd() % 16] = uint8_t("0123456789ABCDEFZ\xFE\xFF"[rnd() % 19]); break;
            }
        }
        std::string got;
        for (int i = 0; i < 14; i++) {
            std::string id = "R" + std::to_string(i);
            int rc = read(id, &got);
            EXPECT_TRUE(rc == HF_OK || rc == HF_NOTFOUND || rc == HF_DAMAGED) << rc;
            direct::read(&m, fr, id, &got);
            rc = rnd() % 2 ? write(id, text_of(rnd() % 20000, i)) : del(id);
            EXPECT_TRUE(rc == HF_OK || rc == HF_NOTFOUND || rc == HF_DAMAGED || rc == HF_FULL) << rc;
        }
        int rc = hf_walk(s(), &fr, [](void*, const uint8_t*, size_t) { return 0; }, nullptr);
        EXPECT_TRUE(rc == HF_OK || rc == HF_DAMAGED) << rc;
        rc = hf_clear(s(), &fr);
        EXPECT_TRUE(rc == HF_OK || rc == HF_DAMAGED || rc == HF_IO) << rc;
    }
}

}  // namespace

namespace {

// A deleted file's primary groups go back to the free chain after its items were cleared, and are
// handed out again; a run outside the used part of the space is refused without change.
TEST_F(HFile, APrimaryRunGoesBackToTheFreeChain) {
    open(200, 7);
    for (int i = 0; i < 30; i++) ASSERT_EQ(write("G" + std::to_string(i), text_of(size_t(i * 500), i)), HF_OK);
    const uint32_t before = free_frames();
    ASSERT_EQ(hf_clear(s(), &fr), HF_OK);
    const uint32_t cleared = free_frames();
    EXPECT_GT(cleared, before);
    const auto untouched = snapshot();
    EXPECT_EQ(hf_space_give_run(s(), kLo + 200, 1), HF_BADFILE);           // never handed out
    EXPECT_EQ(hf_space_give_run(s(), uint32_t(fr.base) - 1, 2), HF_BADFILE);  // the space record's side
    EXPECT_TRUE(snapshot() == untouched);
    ASSERT_EQ(hf_space_give_run(s(), uint32_t(fr.base), 7), HF_OK);
    EXPECT_EQ(free_frames(), cleared + 7);
    file_ref again{};
    ASSERT_EQ(hf_create(s(), 7, fr_mod::UPDATES, &again), HF_OK);  // a run comes from the unused tail
    EXPECT_EQ(free_frames(), cleared);
    fr = again;
    const ovf_space* sp = reinterpret_cast<const ovf_space*>(hf_mem_frame(&m, kSpace)->data);
    const uint32_t tail = q4::get_hw(&sp->next_unused);
    ASSERT_EQ(write("BIG", text_of(8000, 1)), HF_OK);  // overflow frames come from the chain first
    EXPECT_EQ(free_frames(), cleared - 2);
    EXPECT_EQ(q4::get_hw(&sp->next_unused), tail);
}

// A deleted file's primary groups go back only when no hold other than the deleting line's own
// lookups names the file; a handle of its own line (unless the line gives its handles up), any hold
// of another line, or a lost hold keeps them. The holds live in a frame outside the space (here the
// space record's frame, after it).
TEST_F(HFile, DeletedFilesFramesGoBackOnlyWhenNothingHoldsThem) {
    constexpr uint32_t kHolds = kSpace;
    constexpr uint16_t kMe = 3, kOther = 5;
    struct {
        const char* what;
        uint16_t line;
        int kind;
        bool own_go, given, own_handle;
        uint16_t also;  // a further lookup by this line
    } cases[] = {
        {"no hold", 0, 0, false, true, false, 0},
        {"own lookup", kMe, hf::HOLD_LOOKUP, false, true, false, 0},
        {"own handle", kMe, hf::HOLD_HANDLE, false, false, false, 0},
        {"own handle given up", kMe, hf::HOLD_HANDLE, true, true, true, 0},
        {"own handle given up, another line's lookup", kMe, hf::HOLD_HANDLE, true, false, false, kOther},
        {"another line's lookup", kOther, hf::HOLD_LOOKUP, false, false, false, 0},
        {"another line's handle", kOther, hf::HOLD_HANDLE, true, false, false, 0},
    };
    open(400, 1);
    for (const auto& c : cases) {
        file_ref f{};
        ASSERT_EQ(hf_create(s(), 7, fr_mod::UPDATES, &f), HF_OK);
        if (c.line) ASSERT_EQ(hf_hold(s(), kHolds, uint32_t(f.base), c.line, c.kind), HF_OK);
        if (c.also) ASSERT_EQ(hf_hold(s(), kHolds, uint32_t(f.base), c.also, hf::HOLD_LOOKUP), HF_OK);
        const uint32_t before = free_frames();
        bool given = !c.given, own_handle = !c.own_handle;
        ASSERT_EQ(hf_give_back(s(), kHolds, &f, kMe, c.own_go, &given, &own_handle), HF_OK) << c.what;
        EXPECT_EQ(given, c.given) << c.what;
        EXPECT_EQ(own_handle, c.own_handle) << c.what;
        EXPECT_EQ(free_frames(), before + (c.given ? 7 : 0)) << c.what;
        EXPECT_EQ(hf_held(s(), kHolds, uint32_t(f.base), kMe), c.given ? 0 : 1) << c.what;
        ASSERT_EQ(hf_hold_end(s(), kHolds, kOther), HF_OK);
        ASSERT_EQ(hf_hold_end(s(), kHolds, kMe), HF_OK);
        EXPECT_EQ(hf_held(s(), kHolds, uint32_t(f.base), 0), 0) << c.what;
    }
    // The space record sharing the frame is untouched.
    uint32_t n = 0;
    EXPECT_EQ(hf_space_free(s(), &n), HF_OK);
}

// The record holds one entry per line and file (a handle outranks a lookup); a line's end drops only
// its own. A full record folds the holds of the line that has most into one on every file: that
// line then keeps every file, and its end lets them go (many sessions, each holding a few files,
// filled it, and a deleted file found no room: its frames were reached by nothing). Only a record
// that cannot fold (a line each entry) marks itself lost, and nothing is given back after.
TEST_F(HFile, HoldsAreKeptPerLineAndAFullRecordKeepsEveryFile) {
    constexpr uint32_t kHolds = kSpace;
    open(400, 1);
    file_ref f{};
    ASSERT_EQ(hf_create(s(), 3, fr_mod::UPDATES, &f), HF_OK);
    const uint32_t base = uint32_t(f.base);
    ASSERT_EQ(hf_hold(s(), kHolds, base, 1, hf::HOLD_HANDLE), HF_OK);
    ASSERT_EQ(hf_hold(s(), kHolds, base, 1, hf::HOLD_LOOKUP), HF_OK);  // stays a handle
    EXPECT_EQ(hf_held(s(), kHolds, base, 1), 1);
    ASSERT_EQ(hf_hold(s(), kHolds, base, 2, hf::HOLD_LOOKUP), HF_OK);
    ASSERT_EQ(hf_hold_end(s(), kHolds, 1), HF_OK);
    EXPECT_EQ(hf_held(s(), kHolds, base, 1), 1);  // line 2's lookup
    EXPECT_EQ(hf_held(s(), kHolds, base, 2), 0);  // only its own lookup is left
    ASSERT_EQ(hf_hold_end(s(), kHolds, 2), HF_OK);
    for (uint32_t i = 0; i < 1000; i++) ASSERT_EQ(hf_hold(s(), kHolds, 5000 + i, 7, hf::HOLD_LOOKUP), HF_OK);
    EXPECT_EQ(hf_held(s(), kHolds, base, 1), 1);  // line 7 holds every file now
    for (uint16_t line = 100; line < 400; line++)
        ASSERT_EQ(hf_hold(s(), kHolds, 9000 + line, line, hf::HOLD_LOOKUP), HF_OK);
    bool given = true;
    uint32_t before = free_frames();
    ASSERT_EQ(hf_give_back(s(), kHolds, &f, 1, true, &given, nullptr), HF_OK);
    EXPECT_FALSE(given);
    EXPECT_EQ(free_frames(), before);
    std::vector<uint32_t> deleted;
    hf_holds_deleted(s(), kHolds, [](void* v, const file_ref* fr) {
        static_cast<std::vector<uint32_t>*>(v)->push_back(uint32_t(fr->base));
    }, &deleted);
    EXPECT_EQ(deleted, std::vector<uint32_t>{base}) << "the deleted file found no room in the full record";
    ASSERT_EQ(hf_hold_end(s(), kHolds, 7), HF_OK);
    file_ref out{};
    ASSERT_EQ(hf_released(s(), kHolds, 0, &out), 1) << "the folded line's end did not let the file go";
    EXPECT_EQ(uint32_t(out.base), base);
    // A line each entry: nothing folds, the record is marked lost and keeps every file.
    for (uint16_t line = 400; line < 1200; line++)
        ASSERT_EQ(hf_hold(s(), kHolds, 9000 + line, line, hf::HOLD_LOOKUP), HF_OK);
    file_ref g{};
    ASSERT_EQ(hf_create(s(), 3, fr_mod::UPDATES, &g), HF_OK);
    EXPECT_EQ(hf_held(s(), kHolds, uint32_t(g.base), 1), 1);
    before = free_frames();
    ASSERT_EQ(hf_give_back(s(), kHolds, &g, 1, true, &given, nullptr), HF_OK);
    EXPECT_FALSE(given);
    EXPECT_EQ(free_frames(), before);
}

// A file deleted while another line holds it is recorded as deleted: the record names it to the
// check, it is released once no line holds it (its modulo word whole, beyond 16 bits too), a line
// whose number equals its modulo's low bits ending drops no entry of it, a boot's reset keeps it,
// and only one process claims it.
TEST_F(HFile, ADeletedFileWaitsForItsHoldersAndIsClaimedOnce) {
    constexpr uint32_t kHolds = kSpace;
    constexpr uint16_t kMe = 3, kHolder = 7;
    open(400, 1);
    file_ref f{};
    ASSERT_EQ(hf_create(s(), 7, fr_mod::UPDATES, &f), HF_OK);
    const file_ref wide{0, 0x12345u | fr_mod::UPDATES, 90000};   // never given back here: held throughout
    ASSERT_EQ(hf_hold(s(), kHolds, uint32_t(wide.base), 9, hf::HOLD_HANDLE), HF_OK);
    ASSERT_EQ(hf_hold(s(), kHolds, uint32_t(f.base), kHolder, hf::HOLD_HANDLE), HF_OK);
    ASSERT_EQ(hf_hold(s(), kHolds, uint32_t(f.base), kMe, hf::HOLD_LOOKUP), HF_OK);
    bool given = true;
    const uint32_t before = free_frames();
    ASSERT_EQ(hf_give_back(s(), kHolds, &f, kMe, false, &given, nullptr), HF_OK);
    EXPECT_FALSE(given);
    ASSERT_EQ(hf_give_back(s(), kHolds, &wide, kMe, false, &given, nullptr), HF_OK);
    EXPECT_FALSE(given);
    std::vector<file_ref> listed;
    auto list = [&] {
        listed.clear();
        hf_holds_deleted(s(), kHolds, [](void* v, const file_ref* fr) {
            static_cast<std::vector<file_ref>*>(v)->push_back(*fr);
        }, &listed);
        return listed.size();
    };
    ASSERT_EQ(list(), 2u);
    EXPECT_EQ(listed[0].base, f.base);
    EXPECT_EQ(listed[1].mod & fr_mod::MODULO, 0x12345u);
    file_ref out{};
    EXPECT_EQ(hf_released(s(), kHolds, 0, &out), 0);   // the holder still runs; the deleter's lookup went
    ASSERT_EQ(hf_holds_reset(s(), kHolds, [](uint16_t line) { return line == kHolder || line == 9; }), HF_OK);
    EXPECT_EQ(list(), 2u);
    ASSERT_EQ(hf_hold_end(s(), kHolds, kHolder), HF_OK);
    EXPECT_EQ(list(), 2u);
    ASSERT_EQ(hf_released(s(), kHolds, 0, &out), 1);
    EXPECT_EQ(out.base, f.base);
    EXPECT_EQ(out.mod, 7u | fr_mod::UPDATES);
    EXPECT_EQ(hf_released(s(), kHolds, uint32_t(f.base), &out), 0);   // the wide one is still held
    EXPECT_EQ(free_frames(), before);
    ASSERT_EQ(hf_release_claim(s(), kHolds, &f), 1);
    EXPECT_EQ(hf_release_claim(s(), kHolds, &f), 0);
    EXPECT_EQ(hf_released(s(), kHolds, 0, &out), 0);
    ASSERT_EQ(list(), 1u);
    EXPECT_EQ(listed[0].base, wide.base);
    ASSERT_EQ(hf_hold_end(s(), kHolds, 9), HF_OK);
    ASSERT_EQ(hf_released(s(), kHolds, 0, &out), 1);
    EXPECT_EQ(out.mod, 0x12345u | fr_mod::UPDATES);
}

// At boot the record keeps only the holds of lines that still run (all go, and the lost mark with
// them, when none does); a file no kept hold names is given back again.
TEST_F(HFile, ABootDropsTheHoldsOfLinesThatAreGone) {
    constexpr uint32_t kHolds = kSpace;
    open(400, 1);
    file_ref kept{}, gone{};
    ASSERT_EQ(hf_create(s(), 3, fr_mod::UPDATES, &kept), HF_OK);
    ASSERT_EQ(hf_create(s(), 3, fr_mod::UPDATES, &gone), HF_OK);
    ASSERT_EQ(hf_hold(s(), kHolds, uint32_t(kept.base), 4, hf::HOLD_HANDLE), HF_OK);
    ASSERT_EQ(hf_hold(s(), kHolds, uint32_t(gone.base), 5, hf::HOLD_HANDLE), HF_OK);
    for (uint16_t line = 100; line < 1100; line++) ASSERT_EQ(hf_hold(s(), kHolds, 5000 + line, line, hf::HOLD_LOOKUP), HF_OK);
    // Line 4 still runs: the lost mark stays, since a hold of line 4 may be the one lost.
    ASSERT_EQ(hf_holds_reset(s(), kHolds, [](uint16_t line) { return line == 4; }), HF_OK);
    EXPECT_EQ(hf_held(s(), kHolds, 5100, 0), 1);
    bool given = true;
    ASSERT_EQ(hf_give_back(s(), kHolds, &gone, 1, true, &given, nullptr), HF_OK);
    EXPECT_FALSE(given);
    // No line runs: the record is empty, the mark gone.
    ASSERT_EQ(hf_holds_reset(s(), kHolds, nullptr), HF_OK);
    for (const file_ref* f : {&kept, &gone}) {
        EXPECT_EQ(hf_held(s(), kHolds, uint32_t(f->base), 0), 0);
        const uint32_t before = free_frames();
        ASSERT_EQ(hf_give_back(s(), kHolds, f, 1, true, &given, nullptr), HF_OK);
        EXPECT_TRUE(given);
        EXPECT_EQ(free_frames(), before + 3);
    }
    // Holds are recorded again afterwards.
    ASSERT_EQ(hf_hold(s(), kHolds, 77, 2, hf::HOLD_LOOKUP), HF_OK);
    EXPECT_EQ(hf_held(s(), kHolds, 77, 0), 1);
}

}  // namespace

// A store whose k-th frame taken for a change cannot be had (as a booted machine's store when the pool
// stays full): the update fails part-way. The frames it took from the space and no file reaches are
// owed, and go back whole once frames can be had again; nothing is given back twice.
int g_fail_at, g_changes;
frame* failing_get(hf_store* s, uint32_t fid, int access) {
    if (access != hf::READ && ++g_changes == g_fail_at) return nullptr;
    return hf_mem_frame(static_cast<hf_mem*>(s->impl), fid);
}
void quiet_put(hf_store*, uint32_t, frame*, int) {}
const hf_store_ops kFailingOps = {failing_get, quiet_put, nullptr, nullptr, nullptr};

TEST_F(HFile, AnUpdateCutShortForWantOfAFrameOwesItsFramesBack) {
    struct { const char* what; const char* id; size_t n; } cases[] = {
        {"a direct item that needs a frame more", "C", 3000},
        {"an indirect item", "BIG", 30000},
        {"a replacement that rewrites the group", "A", 3000},
    };
    for (auto& c : cases) {
        bool failed_once = false;
        for (int k = 1; k < 200; k++) {
            SCOPED_TRACE(std::string(c.what) + ", change " + std::to_string(k) + " refused");
            open(300, 1);
            const uint32_t empty = free_frames();
            ASSERT_EQ(write("A", text_of(3000, 1)), HF_OK);
            ASSERT_EQ(write("B", text_of(3000, 2)), HF_OK);
            const hf_store_ops* ops = m.s.ops;
            m.s.ops = &kFailingOps;
            g_changes = 0;
            g_fail_at = k;
            const int rc = write(c.id, text_of(c.n, 3));
            m.s.ops = ops;
            g_fail_at = 0;
            ASSERT_EQ(hf_give_back_owed(s()), HF_OK);
            EXPECT_EQ(m.s.owed_n, 0u);
            std::string got;
            ASSERT_EQ(read("B", &got), HF_OK);
            EXPECT_EQ(got, text_of(3000, 2));
            ASSERT_EQ(hf_clear(s(), &fr), HF_OK);
            EXPECT_EQ(free_frames(), empty) << "frames lost to the space";
            hf_mem_close(&m);
            if (rc == HF_OK) break;
            ASSERT_EQ(rc, HF_IO);
            failed_once = true;
        }
        EXPECT_TRUE(failed_once) << c.what;
    }
}

// A new file whose k-th frame cannot be had: the creation fails, and the run it took goes back
// whole once frames can be had again, whether it came from the never-used tail or the free chain.
TEST_F(HFile, ACreationCutShortForWantOfAFrameOwesItsRunBack) {
    struct { const char* what; uint32_t freed; } cases[] = {
        {"a run from the never-used tail", 0},
        {"a run from the free chain", 60},
    };
    for (auto& c : cases) {
        bool failed_once = false;
        for (int k = 1; k < 100; k++) {
            SCOPED_TRACE(std::string(c.what) + ", change " + std::to_string(k) + " refused");
            open(300, 1);
            if (c.freed) {
                // A deleted file's groups on the chain, and a tail too short for the new file.
                file_ref gone{}, rest{};
                ASSERT_EQ(hf_create(s(), c.freed, fr_mod::UPDATES, &gone), HF_OK);
                ASSERT_EQ(hf_create(s(), free_frames() - 10, fr_mod::UPDATES, &rest), HF_OK);
                ASSERT_EQ(hf_space_give_run(s(), uint32_t(gone.base), c.freed), HF_OK);
            }
            const uint32_t before = free_frames();
            const hf_store_ops* ops = m.s.ops;
            m.s.ops = &kFailingOps;
            g_changes = 0;
            g_fail_at = k;
            file_ref made{};
            const int rc = hf_create(s(), 40, fr_mod::UPDATES, &made);
            m.s.ops = ops;
            g_fail_at = 0;
            ASSERT_EQ(hf_give_back_owed(s()), HF_OK);
            EXPECT_EQ(m.s.owed_n, 0u);
            if (rc == HF_OK) ASSERT_EQ(hf_space_give_run(s(), uint32_t(made.base), 40), HF_OK);
            EXPECT_EQ(free_frames(), before) << "frames lost to the space";
            hf_mem_close(&m);
            if (rc == HF_OK) break;
            ASSERT_EQ(rc, HF_IO);
            failed_once = true;
        }
        EXPECT_TRUE(failed_once) << c.what;
    }
}

namespace {

// A full space, a fifth of its items deleted: writes of the same size fit again, however the
// deleted items lay in their groups.
TEST_F(HFile, DeletingAFifthOfAFullSpaceMakesRoomForItemsOfTheSameSize) {
    for (uint32_t modulo : {1u, 7u, 31u}) {
        SCOPED_TRACE("modulo " + std::to_string(modulo));
        open(400, modulo);
        int n = 0;
        while (write("I" + std::to_string(n), text_of(2400, n)) == HF_OK) n++;
        ASSERT_GT(n, 100);
        for (int i = 0; i < n; i += 5) ASSERT_EQ(del("I" + std::to_string(i)), HF_OK);
        int fit = 0;
        while (fit < n / 5 && write("J" + std::to_string(fit), text_of(2400, fit)) == HF_OK) fit++;
        // Each group may keep up to a frame's worth of the room its dead slots leave.
        EXPECT_GE(fit, n / 5 - int(modulo) * 2) << "of " << n / 5 << " deleted";
        for (int i = 1; i < n; i++) {
            std::string got;
            if (i % 5) {
                ASSERT_EQ(read("I" + std::to_string(i), &got), HF_OK) << i;
            }
        }
        hf_mem_close(&m);
    }
}

// Small items written under a hold of the file (hf_before.held) on a full space: the first write
// walks the group, the later ones go by the layout it left, and once the room at the group's end is
// used they take the room the deleted items left (fails when the layout forgets the dead bytes the
// walk found, so that a group that looks to have none is never searched for dead room). Five items
// go from the middle, too few for a rewrite of the group to save a frame, and the last three, which
// leaves room at the group's end for two or three.
TEST_F(HFile, HeldWritesOnAFullSpaceTakeTheRoomDeletedItemsLeft) {
    static uint64_t last_hold = 5000;   // a hold's number is never used again in the process
    open(20, 1);
    int n = 0;
    while (write("I" + std::to_string(n), text_of(90, n)) == HF_OK) n++;
    ASSERT_GT(n, 300);
    std::map<std::string, std::string> want;
    for (int i = 0; i < n; i++) want["I" + std::to_string(i)] = text_of(90, i);
    for (int i : {n / 6, 2 * n / 6, 3 * n / 6, 4 * n / 6, 5 * n / 6, n - 3, n - 2, n - 1}) {
        ASSERT_EQ(del("I" + std::to_string(i)), HF_OK) << i;
        want.erase("I" + std::to_string(i));
    }
    const hf_before b{nullptr, nullptr, ++last_hold};
    int fit = 0;
    for (; fit < 20; fit++) {
        const std::string id = "J" + std::to_string(fit), t = text_of(90, fit);
        if (hf_write_kept(s(), &fr, reinterpret_cast<const uint8_t*>(id.data()), id.size(),
                          reinterpret_cast<const uint8_t*>(t.data()), t.size(), &b) != HF_OK)
            break;
        want[id] = t;
    }
    EXPECT_GE(fit, 5 + 2) << "items written into the room of 5 deleted in the group and of 3 at its end";
    expect_items(want, "I", n);
    for (int j = 0; j < fit; j++) {
        std::string got;
        ASSERT_EQ(read("J" + std::to_string(j), &got), HF_OK) << j;
        EXPECT_EQ(got, text_of(90, j)) << j;
    }
}

// Files made and deleted in turn, each large enough that two never fit the space at once: every
// one is made, from the frames the last one gave back.
TEST_F(HFile, ADeletedFilesRunServesTheNextFile) {
    open(300, 1);
    for (int cycle = 0; cycle < 20; cycle++) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        file_ref f{};
        ASSERT_EQ(hf_create(s(), 170, fr_mod::UPDATES, &f), HF_OK);
        std::swap(f, fr);
        for (int i = 0; i < 40; i++) ASSERT_EQ(write("R" + std::to_string(i), text_of(900, i)), HF_OK);
        std::string got;
        ASSERT_EQ(read("R7", &got), HF_OK);
        EXPECT_EQ(got, text_of(900, 7));
        ASSERT_EQ(hf_clear(s(), &fr), HF_OK);
        ASSERT_EQ(hf_space_give_run(s(), uint32_t(fr.base), 170), HF_OK);
        std::swap(f, fr);
    }
}

// Frames given back one by one in an order of their own lie on the free chain in no run: a file
// whose groups need more frames than the never-used tail holds is still made from them (with the
// tail when the run reaches it) while enough frames are free, and refused (HF_FULL) only when they
// are not; what it left is a well-formed chain that later runs come off as stretches.
TEST_F(HFile, AFileIsMadeFromFreeFramesTheChainHoldsInAnyOrder) {
    open(300, 1);
    const uint32_t everything = free_frames();
    file_ref big{};
    ASSERT_EQ(hf_create(s(), everything - 10, fr_mod::UPDATES, &big), HF_OK);
    // Every other frame back, odd ones first, then the even ones from the top down.
    const uint32_t base = uint32_t(big.base), n = everything - 10;
    for (uint32_t k = 1; k < n; k += 2) ASSERT_EQ(hf_space_give_run(s(), base + k, 1), HF_OK);
    for (uint32_t k = n - (n % 2 ? 1 : 2);; k -= 2) {
        ASSERT_EQ(hf_space_give_run(s(), base + k, 1), HF_OK);
        if (k < 2) break;
    }
    ASSERT_EQ(free_frames(), everything);
    const uint32_t fits = everything - 5;
    file_ref again{};
    ASSERT_EQ(hf_create(s(), everything + 1, fr_mod::UPDATES, &again), HF_FULL);
    ASSERT_EQ(free_frames(), everything) << "a refused file takes nothing";
    ASSERT_EQ(hf_create(s(), fits, fr_mod::UPDATES, &again), HF_OK);
    EXPECT_EQ(free_frames(), everything - fits);
    fr = again;
    for (int i = 0; i < 30; i++) ASSERT_EQ(write("R" + std::to_string(i), "x"), HF_OK);
    ASSERT_EQ(hf_clear(s(), &fr), HF_OK);
    ASSERT_EQ(hf_space_give_run(s(), uint32_t(fr.base), fits), HF_OK);
    ASSERT_EQ(free_frames(), everything);
    // Two files of half of it each: the chain left serves runs again.
    for (int k = 0; k < 2; k++) ASSERT_EQ(hf_create(s(), fits / 2, fr_mod::UPDATES, &again), HF_OK) << k;
    EXPECT_EQ(free_frames(), everything - fits / 2 * 2);
}

}  // namespace
