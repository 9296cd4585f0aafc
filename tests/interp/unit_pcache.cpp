// The shared program cache over a segment in the test's memory, and the loader's module list of a
// level: block sizes, splits and merges, sharing by key and stamp, the wait for another process's
// load, release by user count, and the lookups of Pload, Pfind, PLD_Obsolete and PLD_ListModes.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "fakes/tesk_fake.h"
#include "interp/interp.h"
#include "interp_fixture.h"
#include "monitor/gate/gate_codes.h"
#include "q4/cp_context.h"
#include "runtime/level.h"
#include "runtime/value.h"
#include "vobjlib/standin.h"

namespace {

constexpr long kSegment = 1048576;
constexpr int kTable = 1024;   // where the first block of a 1 MB segment starts

struct segment {
    std::vector<char> mem;
    explicit segment(long size = kSegment) : mem(size_t(size) + 64) {
        char* base = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(mem.data()) + 63) & ~uintptr_t(63));
        pld_attach(base, size);
        pld_mem_init(PLD_INIT_ZERO);
    }
    ~segment() {
        pld_attach(nullptr, 0);
        pld_mem_init(PLD_INIT);
    }
};

// The fields of block n (from 1) as pld_shmem_info shows them.
struct block_info {
    bool exists = false;
    int in_use = 0, size = 0;
    std::string key;
    unsigned users = 0, flags = 0, stamp = 0, loading = 0;
};
block_info info(int n) {
    char out[512];
    block_info b;
    int len = pld_shmem_info(n, out, int(sizeof out));
    if (len <= 0) return b;
    std::vector<std::string> f;
    std::string cur;
    for (int i = 0; i < len; ++i) {
        if ((unsigned char)out[i] == mk::AM) f.push_back(cur), cur.clear();
        else cur += out[i];
    }
    b.exists = true;
    b.in_use = std::stoi(f.at(0));
    b.size = std::stoi(f.at(1));
    b.key = f.at(3);
    b.users = unsigned(std::stoul(f.at(4)));
    b.flags = unsigned(std::stoul(f.at(5)));
    b.stamp = unsigned(std::stoul(f.at(6)));
    b.loading = unsigned(std::stoul(f.at(7)));
    return b;
}
std::vector<int> sizes() {
    std::vector<int> v;
    for (int n = 1;; ++n) {
        block_info b = info(n);
        if (!b.exists) break;
        v.push_back(b.in_use ? b.size : -b.size);   // free blocks negative
    }
    return v;
}

int32_t& word(char* img, int off) { return *reinterpret_cast<int32_t*>(img + off); }

int g_naps = 0;
char* g_clear_after_nap = nullptr;
int counting_nap(int) {
    if (++g_naps == 3 && g_clear_after_nap) word(g_clear_after_nap, pld_img::LOADING) = 0;
    return 0;
}

struct fast_naps {
    int (*saved)(int) = pld_nap;
    fast_naps() {
        g_naps = 0;
        g_clear_after_nap = nullptr;
        pld_nap = counting_nap;
    }
    ~fast_naps() { pld_nap = saved; }
};

TEST(ProgramCache, LayoutOfAMegabyte) {
    segment s;
    pld_status_t st;
    ASSERT_EQ(pld_mem_status(&st), 0);
    EXPECT_EQ(st.buckets, 125u);
    EXPECT_EQ(st.table_end - st.base, uint32_t(kTable));
    EXPECT_EQ(sizes(), std::vector<int>({-(int)(kSegment - kTable)}));
}

TEST(ProgramCache, NoSegmentNoCache) {
    pld_attach(nullptr, 0);
    EXPECT_EQ(pld_mem_init(PLD_INIT), 0);
    EXPECT_EQ(pld_mem_get(100, 0), nullptr);
    int mode = PLD_MODE_NEW;
    long shared = -1;
    char* img = pld_mchk("K", 4000, PLD_KIND_SUB, &mode, 1, &shared);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(mode, PLD_MODE_PRIVATE);
    EXPECT_EQ(shared, 0);
    EXPECT_EQ(word(img, pld_img::LOADING), 1);
    _P_mem_free(img);
}

TEST(ProgramCache, BlockSizesSplitsAndMerges) {
    segment s;
    const int total = int(kSegment - kTable);
    // 1,000 bytes and the 24-byte header fill 1,024; one more byte takes 2,048.
    char* a = pld_mem_get(1000, 0);
    char* b = pld_mem_get(3072 - 24, 0);
    char* c = pld_mem_get(1001, 0);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(sizes(), std::vector<int>({1024, 3072, 2048, -(total - 6144)}));
    // A free block of 3,072 serving 1,024 from the front splits; serving 2,048 it is taken whole.
    pld_mem_free(b);
    char* d = pld_mem_get(1000, 0);
    EXPECT_EQ(d, b);
    EXPECT_EQ(sizes(), std::vector<int>({1024, 1024, -2048, 2048, -(total - 6144)}));
    pld_mem_free(d);
    EXPECT_EQ(sizes(), std::vector<int>({1024, -3072, 2048, -(total - 6144)}));
    char* e = pld_mem_get(2048 - 24, 0);
    EXPECT_EQ(e, b);
    EXPECT_EQ(sizes(), std::vector<int>({1024, 3072, 2048, -(total - 6144)}));
    // Freeing the middle of three blocks whose neighbours are free leaves one free block.
    pld_mem_free(a);
    pld_mem_free(c);
    pld_mem_free(e);
    EXPECT_EQ(sizes(), std::vector<int>({-total}));
    // From the end: the tail of the last block.
    char* t = pld_mem_get(1000, 1);
    EXPECT_EQ(sizes(), std::vector<int>({-(total - 1024), 1024}));
    pld_mem_free(t);
    EXPECT_EQ(sizes(), std::vector<int>({-total}));
    // Larger than the segment: none.
    EXPECT_EQ(pld_mem_get(kSegment, 0), nullptr);
}

TEST(ProgramCache, SharedByKeyAndStampWithUserCounts) {
    segment s;
    fast_naps naps;
    int mode = PLD_MODE_NEW;
    long shared = 0;
    char* first = pld_mchk("00000001SUB", 5000, PLD_KIND_SUB, &mode, 7, &shared);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(mode, PLD_MODE_NEW);
    EXPECT_EQ(shared, kSegment);
    EXPECT_EQ(word(first, pld_img::LOADING), 1);
    EXPECT_EQ(word(first, pld_img::USERS), 1);
    EXPECT_EQ(*reinterpret_cast<pload_entry_t*>(first + pld_img::ENTRY), &_P_vm_interp_sub);
    word(first, pld_img::LOADING) = 0;   // its first entry verified it
    mode = PLD_MODE_NEW;
    char* second = pld_mchk("00000001SUB", 5000, PLD_KIND_SUB, &mode, 7, &shared);
    EXPECT_EQ(second, first);
    EXPECT_EQ(mode, PLD_MODE_LOADED);
    EXPECT_EQ(word(first, pld_img::USERS), 2);
    EXPECT_EQ(info(1).users, 2u);
    EXPECT_EQ(info(1).key, "00000001SUB");
    // Another stamp while it is in use: a private image; the shared one is left alone.
    mode = PLD_MODE_NEW;
    char* other = pld_mchk("00000001SUB", 5000, PLD_KIND_SUB, &mode, 8, &shared);
    EXPECT_NE(other, first);
    EXPECT_EQ(mode, PLD_MODE_PRIVATE);
    EXPECT_EQ(shared, 0);
    _P_mem_free(other);
    // Made by another executable: not shared.
    *reinterpret_cast<void**>(first + pld_img::OWNER) = &mode;
    mode = PLD_MODE_NEW;
    other = pld_mchk("00000001SUB", 5000, PLD_KIND_SUB, &mode, 7, &shared);
    EXPECT_EQ(mode, PLD_MODE_PRIVATE);
    _P_mem_free(other);
    EXPECT_EQ(g_naps, 0);
}

TEST(ProgramCache, ASecondLoaderWaitsForTheFirstOrGivesUp) {
    segment s;
    fast_naps naps;
    int mode = PLD_MODE_NEW;
    long shared = 0;
    char* first = pld_mchk("K1", 2000, PLD_KIND_SUB, &mode, 1, &shared);
    g_clear_after_nap = first;   // the first process finishes its load meanwhile
    mode = PLD_MODE_NEW;
    char* second = pld_mchk("K1", 2000, PLD_KIND_SUB, &mode, 1, &shared);
    EXPECT_EQ(second, first);
    EXPECT_EQ(mode, PLD_MODE_LOADED);
    EXPECT_EQ(g_naps, 3);
    // A load that never ends: after 61 + 101 naps a private copy, and the user is given back.
    g_naps = 0;
    g_clear_after_nap = nullptr;
    char* stuck = pld_mchk("K2", 2000, PLD_KIND_SUB, &mode, 1, &shared);
    mode = PLD_MODE_NEW;
    char* waiter = pld_mchk("K2", 2000, PLD_KIND_SUB, &mode, 1, &shared);
    EXPECT_NE(waiter, stuck);
    EXPECT_EQ(mode, PLD_MODE_PRIVATE);
    EXPECT_EQ(g_naps, LOAD_WAIT_SHORT + LOAD_WAIT_LONG);
    EXPECT_EQ(word(stuck, pld_img::USERS), 1);
    _P_mem_free(waiter);
}

TEST(ProgramCache, ReleaseByUsersKeptAndKill) {
    segment s;
    int mode = PLD_MODE_NEW;
    long shared = 0;
    char* img = pld_mchk("REL", 2000, PLD_KIND_SUB, &mode, 1, &shared);
    word(img, pld_img::LOADING) = 0;
    mode = PLD_MODE_NEW;
    pld_mchk("REL", 2000, PLD_KIND_SUB, &mode, 1, &shared);
    // Each process's node block is its own heap memory.
    auto node_for = [&](char* image) {
        char* block = static_cast<char*>(_P_mem_calloc(PLD_NODE_ROOM));
        pld_node_t* n = reinterpret_cast<pld_node_t*>(block);
        n->image = image;
        n->module = block + PLD_NODE_ROOM;
        return n;
    };
    pld_cleanmain(node_for(img));
    EXPECT_EQ(word(img, pld_img::USERS), 1);
    EXPECT_EQ(info(1).in_use, 1);
    pld_cleanmain(node_for(img));
    EXPECT_EQ(info(1).in_use, 0);   // no users left: freed
    // A kept image stays with no users; a later request of the same stamp takes it as loaded.
    mode = PLD_MODE_NEW;
    img = pld_mchk("KEEP", 2000, PLD_KIND_SUB, &mode, 1, &shared);
    word(img, pld_img::LOADING) = 0;
    word(img, pld_img::FLAGS) |= IMG_KEPT;
    pld_cleanmain(node_for(img));
    EXPECT_EQ(word(img, pld_img::USERS), 0);
    mode = PLD_MODE_NEW;
    EXPECT_EQ(pld_mchk("KEEP", 2000, PLD_KIND_SUB, &mode, 1, &shared), img);
    EXPECT_EQ(mode, PLD_MODE_LOADED);
    EXPECT_EQ(word(img, pld_img::USERS), 1);
    EXPECT_EQ(pld_kill("KEEP"), 0);
    EXPECT_EQ(pld_kill("KEEP"), 1);
    // A private image with its own node block goes back to the heap whole.
    mode = PLD_MODE_PRIVATE;
    char* priv = pld_mchk("P", 2000, PLD_KIND_SUB, &mode, 1, &shared);
    word(priv, pld_img::FLAGS) |= IMG_PRIVATE_NODE;
    pld_cleanmain(node_for(priv));
}

// An image marked obsolete (a new version cataloged) is never handed out again, whatever its stamp:
// while its users still run it, it leaves the table to them and the key gets a new shared image, which
// a later mark reaches in turn; the old one is freed with its last user.
TEST(ProgramCache, AnObsoleteImageMakesWayForANewSharedOne) {
    segment s;
    int mode = PLD_MODE_NEW;
    long shared = 0;
    char* old = pld_mchk("00000001SUBX", 2000, PLD_KIND_SUB, &mode, 1, &shared);
    word(old, pld_img::LOADING) = 0;
    EXPECT_EQ(pld_obsolete_key("00000001SUBY"), 0);
    EXPECT_EQ(pld_obsolete_key("00000001SUBX"), 1);
    EXPECT_TRUE(word(old, pld_img::FLAGS) & IMG_OBSOLETE);
    for (int32_t stamp : {2, 1}) {   // a new module, and the old one cataloged back
        mode = PLD_MODE_NEW;
        char* fresh = pld_mchk("00000001SUBX", 2000, PLD_KIND_SUB, &mode, stamp, &shared);
        ASSERT_NE(fresh, nullptr);
        EXPECT_NE(fresh, old) << stamp;
        EXPECT_EQ(mode, PLD_MODE_NEW) << stamp;   // shared, not a private copy
        EXPECT_EQ(word(old, pld_img::USERS), 1) << stamp;
        word(fresh, pld_img::LOADING) = 0;
        EXPECT_EQ(pld_obsolete_key("00000001SUBX"), 1);
        EXPECT_TRUE(word(fresh, pld_img::FLAGS) & IMG_OBSOLETE);
        old = fresh;
    }
    EXPECT_EQ(pld_kill("00000001SUBX"), 0);
    EXPECT_EQ(pld_obsolete_key("00000001SUBX"), 0);
}

// ---- the level's module list -------------------------------------------------------------------

// A level whose main program's node lies before a module image address, as the log-on leaves it.
struct level_fixture {
    cp_context ctx{};
    std::vector<char> main_image = std::vector<char>(512, 0);
    std::vector<char> main_room = std::vector<char>(PLD_NODE_ROOM, 0);
    level_fixture() {
        reset_levels();
        tesk_fake::reset();
        tesk_fake::on(gate::LOAD, [](const tesk_fake::call& c) {
            int r = 0;
            int64_t a[5];
            for (int i = 0; i < 5; ++i) a[i] = tesk_fake::arg(c, size_t(i));
            vobj_standin_answer(gate::LOAD, a, &r);
            return r;
        });
        ctx.rec[0] = uint64_t(main_image.data());
        ctx.rec[2] = uint64_t(main_room.data() + PLD_NODE_ROOM);
        __CPid[0] = &ctx;
        __level = 0;
        vobj_standin_modules.clear();
        vobj_standin_modules["SUBA"] = assemble(".sub 0\n.locals 1\n return_82\n");
        vobj_standin_modules["SUBB"] = assemble(".sub 0\n.locals 1\n return_82\n");
    }
    ~level_fixture() {
        // The stand-in's images are its own: unlink them rather than release them.
        reinterpret_cast<pld_node_t*>(main_room.data())->next = nullptr;
        __CPid[0] = nullptr;
        tesk_fake::reset();
    }
    int loads() { return int(tesk_fake::calls_with(gate::LOAD).size()); }
};

int load(const char* name, pload_req_t* req) {
    sdata_t* s = _cs_(name);
    req->name = s;
    int r = Pload(__CPid[0], req);
    req->name = nullptr;
    str_free(&s);
    return r;
}

TEST(ModuleList, LoadsOncePerLevelAndMatchesNames) {
    level_fixture f;
    pload_req_t a{}, b{};
    ASSERT_EQ(load("SUBA", &a), 0);
    EXPECT_EQ(f.loads(), 1);
    EXPECT_EQ(a.entry, &_P_vm_interp_sub);
    EXPECT_STREQ(a.modname, "SUBA");
    EXPECT_STREQ(__modname, "SUBA");
    // The same name, one leading "_" and another case find the loaded module.
    for (const char* n : {"SUBA", "_SUBA", "suba"}) {
        ASSERT_EQ(load(n, &b), 0) << n;
        EXPECT_EQ(b.statp, a.statp) << n;
    }
    EXPECT_EQ(f.loads(), 1);
    // An image that compares exactly does not match another case: the loader is asked again.
    char* image = *static_cast<char**>(a.statp);
    word(image, pld_img::FLAGS) |= IMG_EXACT;
    EXPECT_EQ(load("SUBA", &b), 0);
    EXPECT_EQ(f.loads(), 1);
    EXPECT_NE(load("suba", &b), 0);   // the stand-in has no "suba"
    EXPECT_EQ(f.loads(), 2);
    // A missing program: the loader's negative answer.
    EXPECT_LT(load("NOSUCH", &b), 0);
    // Two modules on the list, in load order.
    ASSERT_EQ(load("SUBB", &b), 0);
    pld_node_t* main = pld_main_node(&f.ctx);
    ASSERT_TRUE(main && main->next && main->next->next);
    EXPECT_EQ(main->next->next->prev, main->next);
    EXPECT_EQ(main->next->next->next, nullptr);
}

TEST(ModuleList, ObsoleteReloadsAndFindAndListByKey) {
    level_fixture f;
    pload_req_t a{};
    ASSERT_EQ(load("SUBA", &a), 0);
    char* image = *static_cast<char**>(a.statp);
    std::strcpy(image + pld_img::KEY, "ACCOUNT1SUBA");
    EXPECT_NE(Pfind("xACCOUNT1SUBA"), nullptr);   // the name's text starts at its second byte
    EXPECT_EQ(Pfind("xACCOUNT1SUBB"), nullptr);
    EXPECT_EQ(Pfind("x"), nullptr);
    char out[256];
    EXPECT_EQ(PLD_ListModes(out, 0, int(sizeof out)), 0);
    EXPECT_EQ(PLD_ListModes(out, 3, int(sizeof out)), 0);
    EXPECT_STREQ(out, "");
    int n = PLD_ListModes(out, 2, int(sizeof out));   // 1 is the main program's node
    EXPECT_EQ(std::string(out, size_t(n)), "ACCOUNT1SUBA\xFE" "0\xFE" "4\xFE" "0\xFE");
    // A short buffer gets what fits and its end; none at all gets nothing.
    char small[6] = {'x', 'x', 'x', 'x', 'x', 'x'};
    EXPECT_EQ(PLD_ListModes(small, 2, 5), 4);
    EXPECT_STREQ(small, "ACCO");
    EXPECT_EQ('x', small[5]);
    EXPECT_EQ(PLD_ListModes(small, 2, 0), 0);
    EXPECT_EQ('A', small[0]);
    EXPECT_EQ(PLD_Obsolete("xACCOUNT1SUBA"), 1);
    EXPECT_EQ(PLD_Obsolete("xACCOUNT1SUBA"), 0);   // an obsolete module is not found again
    EXPECT_EQ(f.loads(), 1);
    pload_req_t b{};
    ASSERT_EQ(load("SUBA", &b), 0);
    EXPECT_EQ(f.loads(), 2);
    EXPECT_NE(b.statp, a.statp);
}

}  // namespace
