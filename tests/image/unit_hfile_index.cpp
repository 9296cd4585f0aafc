// The hashed-file layer tells a store's indexes of every change of a file they cover: a write with
// the item's old text (none for a new item, the whole text of an indirect one), a delete, a clear
// around its groups, frames going back to the free chain; nothing for a file no index covers, and
// nothing for a change that did not happen (refused, not found, no room).
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "image/store/hfile.h"
#include "image/store/memstore.h"

namespace {

constexpr uint32_t kLo = 100, kSpace = 100;

struct event {
    std::string what, id, before, after;
    bool operator==(const event& o) const {
        return what == o.what && id == o.id && before == o.before && after == o.after;
    }
};
std::ostream& operator<<(std::ostream& os, const event& e) {
    return os << e.what << "(" << e.id << ", " << e.before.size() << " bytes, " << e.after.size() << " bytes)";
}

std::vector<event> g_events;
int32_t g_covered_base = -1;

std::string str(const hf_text* t) { return t ? std::string(reinterpret_cast<const char*>(t->p), t->n) : "(none)"; }

const hf_index_ops kFake = {
    [](hf_store*, const file_ref* fr) { return fr->base == g_covered_base; },
    [](hf_store*, const file_ref*, const uint8_t* id, size_t n, const hf_text* before, const hf_text* after) {
        g_events.push_back({"changed", std::string(reinterpret_cast<const char*>(id), n), str(before), str(after)});
    },
    [](hf_store*, const file_ref*) { g_events.push_back({"clearing", "", "", ""}); },
    [](hf_store*, const file_ref*) { g_events.push_back({"cleared", "", "", ""}); },
    [](hf_store*, uint32_t first, uint32_t n) {
        g_events.push_back({"given_back", std::to_string(first) + "+" + std::to_string(n), "", ""});
    },
};

struct HFileIndex : ::testing::Test {
    hf_mem m{};
    file_ref covered{}, other{};
    void SetUp() override {
        g_events.clear();
        ASSERT_EQ(hf_mem_open(&m, kLo, kLo + 199, kSpace), 0);
        ASSERT_EQ(hf_space_init(&m.s, kLo + 1, kLo + 200), HF_OK);
        ASSERT_EQ(hf_create(&m.s, 3, fr_mod::UPDATES, &covered), HF_OK);
        ASSERT_EQ(hf_create(&m.s, 3, fr_mod::UPDATES, &other), HF_OK);
        g_covered_base = covered.base;
        m.s.index = &kFake;
    }
    void TearDown() override { hf_mem_close(&m); }
    int write(const file_ref& fr, const std::string& id, const std::string& text) {
        return hf_write(&m.s, &fr, reinterpret_cast<const uint8_t*>(id.data()), id.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }
    int del(const file_ref& fr, const std::string& id) {
        return hf_delete(&m.s, &fr, reinterpret_cast<const uint8_t*>(id.data()), id.size());
    }
};

TEST_F(HFileIndex, WritesAndDeletesOfACoveredFileAreToldWithTheOldAndNewText) {
    const std::string big(3 * 4000 + 500, 'x');  // an indirect item
    ASSERT_EQ(HF_OK, write(covered, "a", "one"));
    ASSERT_EQ(HF_OK, write(covered, "a", big));
    ASSERT_EQ(HF_OK, write(covered, "a", "two"));
    ASSERT_EQ(HF_OK, del(covered, "a"));
    EXPECT_EQ(HF_NOTFOUND, del(covered, "a"));
    ASSERT_EQ(HF_OK, write(other, "a", "elsewhere"));
    ASSERT_EQ(HF_OK, del(other, "a"));
    const std::vector<event> want = {
        {"changed", "a", "(none)", "one"},
        {"changed", "a", "one", big},
        {"changed", "a", big, "two"},
        {"changed", "a", "two", "(none)"},
    };
    EXPECT_EQ(want, g_events);
}

TEST_F(HFileIndex, ChangesThatDoNotHappenAreNotTold) {
    file_ref ro = covered;
    ro.mod &= ~fr_mod::UPDATES;
    EXPECT_EQ(HF_REFUSED, write(ro, "a", "x"));
    EXPECT_EQ(HF_BADITEM, write(covered, "a", std::string("x\xFFy")));
    EXPECT_EQ(HF_BADID, write(covered, "", "x"));
    // No room for an item this large: nothing is written, nothing told.
    EXPECT_EQ(HF_FULL, write(covered, "huge", std::string(400 * 4000, 'y')));
    EXPECT_TRUE(g_events.empty());
}

TEST_F(HFileIndex, AClearIsToldAroundItAndFramesGoingBackBeforeTheyGo) {
    ASSERT_EQ(HF_OK, write(covered, "a", "one"));
    g_events.clear();
    ASSERT_EQ(HF_OK, hf_clear(&m.s, &covered));
    ASSERT_EQ(HF_OK, hf_clear(&m.s, &other));
    ASSERT_EQ(HF_OK, hf_space_give_run(&m.s, uint32_t(other.base), 3));
    const std::vector<event> want = {
        {"clearing", "", "", ""},
        {"cleared", "", "", ""},
        {"given_back", std::to_string(other.base) + "+3", "", ""},
    };
    EXPECT_EQ(want, g_events);
}

}  // namespace
