// Hashed-file updates against a writer killed part-way: the frames live in shared memory, a forked
// writer dies (SIGKILL) either after its k-th frame access (every k in turn) or at a random moment of
// a long run of updates, and afterwards every group reads back whole, by the layer and by the direct
// reader's walk, with each item holding its old text or its new one, and no frame both free and in use.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>
#include "direct_reader.h"
#include "image/store/hfile.h"
#include "image/store/memstore.h"
#include "q4/ovf_space.h"

namespace {

constexpr uint32_t kLo = 100, kSpace = 100, kFrames = 600;

// The writer dies at its k-th frame access (0: never).
long g_countdown;
const hf_store_ops* g_mem_ops;

void tick() {
    if (g_countdown > 0 && --g_countdown == 0) raise(SIGKILL);
}
frame* kill_get(hf_store* s, uint32_t fid, int access) {
    tick();
    return g_mem_ops->get(s, fid, access);
}
void kill_put(hf_store* s, uint32_t fid, frame* f, int access) {
    g_mem_ops->put(s, fid, f, access);
    tick();
}
const hf_store_ops kKillOps = {kill_get, kill_put, nullptr, nullptr};

std::string text_of(size_t n, int seed) {
    std::string t;
    for (size_t i = 0; i < n; i++) t.push_back(i % 50 == 49 ? char(0xFE) : char('a' + (i * 3 + size_t(seed)) % 26));
    return t;
}

struct Killed : ::testing::Test {
    hf_mem m{};
    frame* shared = nullptr;
    file_ref fr{};
    size_t bytes = size_t(kFrames) * sizeof(frame);

    void SetUp() override {
        ASSERT_EQ(hf_mem_open(&m, kLo, kLo + kFrames - 1, kSpace), 0);
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(p, MAP_FAILED);
        std::free(m.frames);
        m.frames = shared = static_cast<frame*>(p);
        g_mem_ops = m.s.ops;
        m.s.ops = &kKillOps;
        ASSERT_EQ(hf_space_init(&m.s, kLo + 1, kLo + kFrames), HF_OK);
    }
    void TearDown() override {
        m.frames = nullptr;
        hf_mem_close(&m);
        munmap(shared, bytes);
    }

    const uint8_t* u(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
    int write(const std::string& id, const std::string& t) { return hf_write(&m.s, &fr, u(id), id.size(), u(t), t.size()); }
    int del(const std::string& id) { return hf_delete(&m.s, &fr, u(id), id.size()); }
    // The item's text, or "<none>" when it is not there; "<bad>" when the layer or the walk fails.
    std::string read(const std::string& id) {
        hf_text t;
        int rc = hf_read(&m.s, &fr, u(id), id.size(), &t);
        std::string got = rc == HF_OK ? std::string(reinterpret_cast<char*>(t.p), t.n) : rc == HF_NOTFOUND ? "<none>" : "<bad>";
        hf_text_free(&t);
        std::string walked;
        direct::outcome o = direct::read(&m, fr, id, &walked);
        if (o == direct::NOT_FOUND) walked = "<none>";
        if (o == direct::MONITOR || walked != got) return "<bad>";
        return got;
    }

    // Runs op in a child that dies at its k-th frame access; true when the child finished first.
    template <class F>
    bool run_killed(long k, F op) {
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            g_countdown = k;
            op();
            _exit(0);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        return WIFEXITED(st);
    }

    // Frames reached from the groups (chains and indirect chains) never lie on the free chain.
    void expect_no_shared_frames() {
        std::set<uint32_t> used, free_;
        for (uint32_t g = 0; g < (fr.mod & fr_mod::MODULO); g++)
            for (uint32_t fid = uint32_t(fr.base) + g; fid; fid = q4::get_hw(&hf_mem_frame(&m, fid)->t.fwd))
                ASSERT_TRUE(used.insert(fid).second) << fid;
        const ovf_space* sp = reinterpret_cast<const ovf_space*>(hf_mem_frame(&m, kSpace)->data);
        uint32_t n = q4::get_hw(&sp->free_count);
        for (uint32_t fid = q4::get_hw(&sp->free_head); fid && n; fid = q4::get_hw(&hf_mem_frame(&m, fid)->t.fwd), n--)
            free_.insert(fid);
        for (uint32_t fid : used) EXPECT_EQ(free_.count(fid), 0u) << "frame " << fid << " is free and in use";
    }
};

// Every frame access of each kind of update is a point where the writer dies; the file then holds
// the old item or the new one, the others unchanged, and the next update goes through.
TEST_F(Killed, AtEveryFrameAccessTheItemIsOldOrNew) {
    ASSERT_EQ(hf_create(&m.s, 1, fr_mod::UPDATES, &fr), HF_OK);
    std::map<std::string, std::string> base;
    for (int i = 0; i < 8; i++) base["S" + std::to_string(i)] = text_of(size_t(90 + i * 7), i);
    base["M1"] = text_of(4000, 1);
    base["M2"] = text_of(3990, 2);
    base["IND"] = text_of(30000, 3);
    for (int i = 0; i < 4; i++) base["D" + std::to_string(i)] = text_of(300, 10 + i);
    for (auto& [id, t] : base) ASSERT_EQ(write(id, t), HF_OK);
    for (int i = 0; i < 4; i++) {  // dead slots in the middle, so a growing write compacts
        ASSERT_EQ(del("D" + std::to_string(i)), HF_OK);
        base.erase("D" + std::to_string(i));
    }
    std::vector<frame> saved(shared, shared + kFrames);

    struct step { const char* what; std::string id; std::string text; bool remove; };
    const step steps[] = {
        {"add small", "NEW", text_of(50, 7), false},
        {"replace small", "S3", text_of(120, 8), false},
        {"replace by a long one", "S5", text_of(5000, 9), false},
        {"replace by an indirect one", "S7", text_of(20000, 4), false},
        {"replace the indirect one", "IND", text_of(100, 5), false},
        {"delete the last", "IND", "", true},
        {"delete in the middle", "S0", "", true},
        {"grow past the frames", "BIG", text_of(9000, 6), false},
    };
    for (const step& st : steps) {
        const std::string old = base.count(st.id) ? base[st.id] : "<none>";
        const std::string want = st.remove ? "<none>" : st.text;
        bool done = false;
        for (long k = 1; !done && k < 10000; k++) {
            std::copy(saved.begin(), saved.end(), shared);
            done = run_killed(k, [&] { st.remove ? del(st.id) : write(st.id, st.text); });
            SCOPED_TRACE(std::string(st.what) + " killed at access " + std::to_string(k));
            std::string got = read(st.id);
            EXPECT_TRUE(got == old || got == want) << got.substr(0, 40);
            if (done) {
                EXPECT_EQ(got, want);
            }
            for (auto& [id, t] : base) {
                if (id == st.id) continue;
                ASSERT_EQ(read(id), t) << id;
            }
            expect_no_shared_frames();
            ASSERT_EQ(write("AFTER", "next"), HF_OK);
            ASSERT_EQ(read("AFTER"), "next");
        }
        EXPECT_TRUE(done) << st.what;
    }
}

// On a full space a write takes the room deleted items left in its group (one item's, or two
// neighbours' run together): killed at every frame access it leaves the old item or the new one,
// the others whole, and a write left undone goes through when tried again.
TEST_F(Killed, AWriteIntoTheRoomOfDeletedItemsIsOldOrNew) {
    ASSERT_EQ(hf_create(&m.s, 1, fr_mod::UPDATES, &fr), HF_OK);
    std::map<std::string, std::string> base;
    for (int i = 0; i < 12; i++) base["F" + std::to_string(100 + i)] = text_of(2400, i);
    for (auto& [id, t] : base) ASSERT_EQ(write(id, t), HF_OK);
    // The rest of the space goes elsewhere, and small items fill the group's last frame.
    for (uint32_t fid; hf_space_take_run(&m.s, 1, &fid) == HF_OK;) {}
    for (int i = 0;; i++) {
        const std::string id = "P" + std::to_string(i), t = text_of(10, i);
        const int rc = write(id, t);
        if (rc == HF_FULL) break;
        ASSERT_EQ(rc, HF_OK);
        base[id] = t;
    }
    for (const char* id : {"F103", "F104", "F108"}) {
        ASSERT_EQ(del(id), HF_OK);
        base.erase(id);
    }
    std::vector<frame> saved(shared, shared + kFrames);
    struct step { const char* what; std::string id; std::string text; };
    const step steps[] = {
        {"a new item of the same size", "G100", text_of(2400, 77)},
        {"a new item that needs both neighbours' room", "G101", text_of(4000, 78)},
        {"a replacement that fits the room", "F106", text_of(2300, 79)},
    };
    for (const step& st : steps) {
        const std::string old = base.count(st.id) ? base[st.id] : "<none>";
        bool done = false;
        for (long k = 1; !done && k < 10000; k++) {
            std::copy(saved.begin(), saved.end(), shared);
            done = run_killed(k, [&] { write(st.id, st.text); });
            SCOPED_TRACE(std::string(st.what) + " killed at access " + std::to_string(k));
            const std::string got = read(st.id);
            EXPECT_TRUE(got == old || got == st.text) << got.substr(0, 40);
            if (done) {
                EXPECT_EQ(got, st.text);
            }
            for (auto& [id, t] : base) {
                if (id != st.id) {
                    ASSERT_EQ(read(id), t) << id;
                }
            }
            expect_no_shared_frames();
            if (got != st.text) {
                ASSERT_EQ(write(st.id, st.text), HF_OK);
            }
            ASSERT_EQ(read(st.id), st.text);
        }
        EXPECT_TRUE(done) << st.what;
    }
}

// A journal in shared memory: what the writer has finished, and the update it is in.
struct journal {
    int version[64];   // the text version of each id (-1 deleted)
    int inflight;      // index of the id being changed, -1 none
    int next_version;  // the version it gets (-1 a delete)
};

std::string id_of(int i) { return "K" + std::to_string(i * 7919); }
std::string text_for(int i, int v) {
    size_t sizes[] = {20, 60, 300, 1200, 3999, 4500, 9000, 14000};
    return text_of(sizes[(i + v) % 8], i * 31 + v);
}

// A writer killed at random moments of a long run of updates (many rounds, each resumed from the
// state the last one left): every group reads back, each item old or new.
TEST_F(Killed, AtRandomMomentsEveryGroupStaysReadable) {
    ASSERT_EQ(hf_create(&m.s, 5, fr_mod::UPDATES, &fr), HF_OK);
    void* p = mmap(nullptr, sizeof(journal), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    journal* j = static_cast<journal*>(p);
    for (int& v : j->version) v = -1;
    j->inflight = -1;
    std::mt19937 rnd(12345);
    int finished_rounds = 0;
    for (int round = 0; round < 200; round++) {
        const unsigned seed = rnd();
        const unsigned wait_us = 50 + rnd() % 3000;
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            std::mt19937 r(seed);
            for (;;) {
                int i = int(r() % 64);
                bool remove = j->version[i] >= 0 && r() % 4 == 0;
                int v = remove ? -1 : int(r() % 1000);
                j->next_version = v;
                __atomic_store_n(&j->inflight, i, __ATOMIC_SEQ_CST);
                int rc = remove ? del(id_of(i)) : write(id_of(i), text_for(i, v));
                if (rc != HF_OK) _exit(2);
                j->version[i] = v;
                __atomic_store_n(&j->inflight, -1, __ATOMIC_SEQ_CST);
            }
        }
        usleep(wait_us);
        kill(pid, SIGKILL);
        int st = 0;
        waitpid(pid, &st, 0);
        ASSERT_TRUE(WIFSIGNALED(st)) << "the writer failed: " << WEXITSTATUS(st);
        finished_rounds++;
        for (int i = 0; i < 64; i++) {
            std::string got = read(id_of(i));
            std::string old = j->version[i] < 0 ? "<none>" : text_for(i, j->version[i]);
            if (i == j->inflight) {
                std::string neu = j->next_version < 0 ? "<none>" : text_for(i, j->next_version);
                ASSERT_TRUE(got == old || got == neu) << "round " << round << " id " << i << ": " << got.substr(0, 40);
                j->version[i] = got == neu ? j->next_version : j->version[i];
            } else {
                ASSERT_EQ(got, old) << "round " << round << " id " << i;
            }
        }
        j->inflight = -1;
        expect_no_shared_frames();
    }
    EXPECT_EQ(finished_rounds, 200);
    munmap(p, sizeof(journal));
}

}  // namespace

namespace {

// The free chain as the record counts it: every frame on it marked free, none twice; how many.
uint32_t counted_free_chain(hf_mem* m, uint32_t space_fid) {
    const ovf_space* sp = reinterpret_cast<const ovf_space*>(hf_mem_frame(m, space_fid)->data);
    std::set<uint32_t> seen;
    uint32_t fid = q4::get_hw(&sp->free_head);
    for (uint32_t n = q4::get_hw(&sp->free_count); n; --n) {
        if (!fid || std::memcmp(hf_mem_frame(m, fid)->data, q4::kOvfFreeMagic, 4) != 0 || !seen.insert(fid).second)
            return 0;
        fid = q4::get_hw(&hf_mem_frame(m, fid)->t.fwd);
    }
    return uint32_t(seen.size());
}

}  // namespace

// A new file's groups taken as a stretch from the middle of the free chain (the never-used tail used
// up), the maker killed at every frame access: the chain the record counts stays whole (each frame
// free, none twice, no frame of the stretch counted and gone), and the next file of that size is
// made from it.
TEST_F(Killed, AFilesRunFromTheMiddleOfTheFreeChainLeavesItWhole) {
    file_ref a{}, b{}, c{}, x{}, y{}, rest{};
    for (auto [f, n] : {std::pair{&a, 50u}, {&b, 50u}, {&c, 50u}, {&x, 1u}, {&y, 1u}})
        ASSERT_EQ(hf_create(&m.s, n, fr_mod::UPDATES, f), HF_OK);
    uint32_t tail = 0;
    ASSERT_EQ(hf_space_free(&m.s, &tail), HF_OK);
    ASSERT_EQ(hf_create(&m.s, tail, fr_mod::UPDATES, &rest), HF_OK);
    // The chain then reads y, c (its stretch), x, a: c's stretch lies between two other frames.
    for (const file_ref* f : {&a, &x, &c, &y})
        ASSERT_EQ(hf_space_give_run(&m.s, uint32_t(f->base), f->mod & fr_mod::MODULO), HF_OK);
    const uint32_t free_before = counted_free_chain(&m, kSpace);
    ASSERT_EQ(free_before, 102u);
    std::vector<frame> saved(shared, shared + kFrames);
    bool done = false;
    for (long k = 1; !done && k < 1000; k++) {
        SCOPED_TRACE("killed at access " + std::to_string(k));
        std::copy(saved.begin(), saved.end(), shared);
        file_ref made{};
        done = run_killed(k, [&] { hf_create(&m.s, 50, fr_mod::UPDATES, &made); });
        const uint32_t left = counted_free_chain(&m, kSpace);
        EXPECT_TRUE(left == free_before || left == free_before - 50) << left;
        file_ref next{};
        EXPECT_EQ(hf_create(&m.s, 50, fr_mod::UPDATES, &next), HF_OK);
    }
    EXPECT_TRUE(done);
}
