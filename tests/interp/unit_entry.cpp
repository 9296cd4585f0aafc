// Program entries, level exit, the end of a program, subroutine frames and the fault mends.
#include <gtest/gtest.h>
#include <malloc.h>
#include <cstring>
#include "interp/hot.h"
#include "interp_fixture.h"
#include "monitor/gate/gate_codes.h"
#include "vobjlib/vobj_asm.h"
#include "runtime/level.h"
#include "runtime/value.h"
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

const char* kSmall = ".main\n.locals 1\n.int 3\n let_di_1415 d0 i0\n exit_69\n";

bool reported_877(const run_result& r) {
    for (size_t k = 0; k + 1 < r.messages.size(); k += 2)
        if (r.messages[k + 1] == 877) return true;
    return false;
}

bool interp_started(const run_result& r) {
    for (auto& c : r.calls)
        if (c.code == gate::INTERP_START) return true;
    return false;
}

}  // namespace

TEST(Entry, RefusedModulesReport877AndNothingRuns) {
    struct tc {
        const char* what;
        const char* extra;
        size_t cut;
    };
    const tc cases[] = {
        {"header checksum", ".hdr hdr_sum 1\n", 0},
        {"total", ".hdr obj_sum 1\n", 0},
        {"version 5", ".hdr version 5\n", 0},
        {"version 7", ".hdr version 7\n", 0},
        {"truncated", "", 40},
        {"operand", ".hdr nlocals 0\n", 0},
    };
    for (const tc& c : cases) {
        for (const char* order : {"", ".order big\n"}) {
            std::vector<uint8_t> m = assemble(std::string(kSmall) + c.extra + order);
            if (c.cut) m.resize(m.size() - c.cut);
            run_result r = run_main(m);
            EXPECT_TRUE(reported_877(r)) << c.what << order;
            EXPECT_FALSE(r.hook) << c.what;
            EXPECT_FALSE(interp_started(r)) << c.what;
            EXPECT_TRUE(r.ended) << c.what;
            EXPECT_EQ(r.disconnect_code, 0) << c.what;
        }
    }
    // The sound module runs, in both orders.
    for (const char* order : {"", ".order big\n"}) {
        run_result r = run_src(std::string(kSmall) + order);
        EXPECT_TRUE(r.hook);
        EXPECT_FALSE(reported_877(r));
        EXPECT_EQ(r.dump, "d0 f=0x101 int 3\n");
    }
}

TEST(Entry, ImageWithLoadingFlagClearRunsWithoutChecksumTest) {
    std::vector<uint8_t> m = assemble(std::string(kSmall) + ".hdr obj_sum 1\n");
    run_result r = run_main(m, true);
    EXPECT_TRUE(r.hook);
    EXPECT_EQ(r.dump, "d0 f=0x101 int 3\n");
}

TEST(Entry, VerifiedImageClearsItsLoadingFlagAndIsRelocated) {
    std::vector<uint8_t> image = make_image(assemble(kSmall));
    run_result r = run_image(image);
    EXPECT_TRUE(r.hook);
    EXPECT_EQ(*(int32_t*)(image.data() + pld_img::LOADING), 0);
    EXPECT_EQ(((objhdr_t*)(image.data() + pld_img::OBJECT))->relocated, 1);
    // Runs again from the same image, now without verification.
    r = run_image(image);
    EXPECT_EQ(r.dump, "d0 f=0x101 int 3\n");
}

TEST(Entry, AbortShowsB1WithTheLineAndWrapsUpWithMinus2) {
    run_result r = run_src(".main\n.locals 1\n.line\n let_di_2074 d0 #1\n.line\n.line\n abort_158\n");
    EXPECT_TRUE(r.hook);
    EXPECT_EQ(r.exit, 2);
    ASSERT_FALSE(r.output.empty());
    EXPECT_EQ(r.output.back(), "B1\xFE" "2");
    EXPECT_EQ(r.disconnect_code, -2);
}

// Every slot of the table has its handler now, and the verifier refuses a module that names a slot
// outside it, so a program meets the empty-slot handler only through a table entry that holds it (an
// unfilled slot's entry does): the test puts it in the entry of a filled slot without operands for
// one run, through the loop's own dispatch, and puts the handler back.
TEST(Entry, EmptySlotAtRunTimeIsRunTimeError2) {
    int slot = -1;
    for (int k = 1; k < INTERP_SLOTS && slot < 0; ++k)
        if (interp_slot_filled((uint32_t)k) && hot::kinds.of[k] == hot::GENERIC &&
            std::strcmp(imatch[ibmatch[k]].format, "n") == 0)
            slot = k;
    ASSERT_GE(slot, 0) << "no slot without operands to stand for an empty one";
    for (int k = 1; k < INTERP_SLOTS; ++k) {
        if (!interp_slot_filled((uint32_t)k)) EXPECT_EQ(interp_func[k], &interp_empty_slot) << k;
    }
    const interp_handler_t kept = interp_func[slot];
    interp_func[slot] = interp_empty_slot;
    run_result r = run_src(".main\n.locals 1\n " + std::to_string(slot) + "\n exit_69\n");
    interp_func[slot] = kept;
    ASSERT_FALSE(r.errors.empty());
    EXPECT_EQ(r.errors.front(), 2);
    EXPECT_TRUE(r.ended);
    EXPECT_FALSE(r.hook);
}

TEST(Entry, ReturnWithoutGosubInAMainProgramIsError27) {
    run_result r = run_src(".main\n return_82\n exit_69\n");
    ASSERT_FALSE(r.errors.empty());
    EXPECT_EQ(r.errors.front(), 27);
}

TEST(Entry, DeepGosubGrowsAndReturnsInOrder) {
    // Twenty nested GOSUBs; each return adds its depth times a power of ten to a checksum.
    run_result r = run_src(R"(
.main
.locals 3
.itemps 1
    let_di_2074 d0 #0
    let_di_2074 d1 #20
    let_di_2074 d2 #0
    gosub_26 @sub
    exit_69
sub:
    inc_i_2078 d0 #1
    lt_60 x0 d0 d1
    b_false_1007 @back x0
    gosub_26 @sub
back:
    inc_i_2078 d2 #1
    return_82
)");
    EXPECT_TRUE(r.hook);
    EXPECT_EQ(r.dump, "d0 f=0x101 int 20\nd1 f=0x101 int 20\nd2 f=0x101 int 20\n");
}

TEST(Entry, StringTemporariesFollowRealTemporaries) {
    std::vector<uint8_t> m = assemble(".main\n.locals 1\n.rtemps 3\n.str \"q\"\n"
                                      " cvt_sd_1405 d0 s0\n cvt_ds_2055 z2 d0\n let_ds_2076 d0 z2\n exit_69\n");
    EXPECT_EQ(((objhdr_t*)m.data())->nstemps, 0);
    std::vector<uint8_t> img = make_image(m);
    run_result r = run_image(img);
    EXPECT_TRUE(r.hook);
    EXPECT_EQ(r.dump, "d0 f=0x404 str \"q\"\n");
    EXPECT_EQ(((objhdr_t*)(img.data() + pld_img::OBJECT))->nstemps, 3);
}

TEST(Entry, WOperandsReachNamedCommonAndLeaveConstantsAlone) {
    run_result r = run_src(R"(
.main
.locals 2
.refs 1
.itemps 1
.str "BLK"
.ncom 0 2
.int 7
    cvt_da_l_2150 &0 W:ncom:0:1
    let_di_1416 &0 #9
    cvt_di_l_2152 x0 W:ncom:0:1
    cvt_id_1391 d0 x0
    let_di_l_2162 i0 W:int:0
    cvt_id_1390 d1 i0
    exit_69
)");
    EXPECT_TRUE(r.hook);
    EXPECT_EQ(r.dump, "d0 f=0x101 int 9\nd1 f=0x101 int 7\n");
}

// String constants are read in place in a shared image: no handler may free or take one over.
TEST(Entry, StringConstantsStayIntactInTheImage) {
    const char* src = R"(
.main
.locals 4
.stemps 2
.str "constant text"
.str "other"
    let_ds_1426 d0 s0
    cvt_sd_1405 d1 s0
    let_ds_l_2166 s1 W:local:2
    cvt_ds_l_2158 z0 W:str:0
    let_ds_2076 d3 z0
    let_dd_l_2160 d3 W:str:1
    let_ds_1426 d0 s1
    let_ds_l_2166 s0 W:str:1
    exit_69
)";
    std::vector<uint8_t> m = assemble(src);
    std::vector<uint8_t> image = make_image(m);
    for (int round = 0; round < 3; ++round) {
        run_result r = run_image(image);
        EXPECT_TRUE(r.hook);
        EXPECT_EQ(r.dump,
                  "d0 f=0x404 str \"other\"\nd1 f=0x404 str \"constant text\"\nd2 f=0x404 str \"other\"\n"
                  "d3 f=0x404 str \"constant text\"\n");
    }
    // The module's bytes: only the relocated word and the STATIC marks of the constants changed,
    // and it still verifies.
    std::vector<uint8_t> after(image.begin() + pld_img::OBJECT, image.begin() + pld_img::OBJECT + (long)m.size());
    objhdr_t* h = (objhdr_t*)after.data();
    EXPECT_EQ(h->relocated, 1);
    h->relocated = 0;
    uint32_t end = (uint32_t)h->str_off + 4 * (uint32_t)h->nstrs;
    for (int k = 0; k < h->nstrs; ++k) {
        uint32_t off = end + *(uint32_t*)(after.data() + h->str_off + 4 * k);
        int16_t* f = (int16_t*)(after.data() + off + 14);
        EXPECT_EQ(*f, sd::STATIC);
        *f = 0;
    }
    EXPECT_EQ(after, m);
    after = std::vector<uint8_t>(image.begin() + pld_img::OBJECT, image.begin() + pld_img::OBJECT + (long)m.size());
    EXPECT_EQ(tesk_interp_check((objhdr_t*)after.data(), after.size()), vobj_err::OK);
}

// ---- subroutines ----------------------------------------------------------------------------------

namespace {
const char* kSub = R"(
.sub 2
.refs 2
.locals 1
.argkinds DA
.array 0 0 arg:1
.str "from the subroutine"
    let_di_1416 &0 #5
    let_ds_1426 d0 s0
    let_dd_1411 &0 d0
    return_82
)";
}  // namespace

TEST(Subroutine, BindsArgumentsRunsFromThePoolAndReturns) {
    reset_levels();
    std::vector<uint8_t> image = make_image(assemble(kSub));
    descr_t args[1] = {};
    descr_t elems[2] = {};
    arr_entry_t arrs[1] = {{2, 1, elems}};
    int ret;
    run_result r = call_sub(image, 2, args, arrs, &ret);
    EXPECT_EQ(ret, 2);
    EXPECT_FALSE(r.ended);
    ASSERT_EQ(args[0].f, df::V_STR);
    EXPECT_EQ(std::string(args[0].p->s, (size_t)args[0].p->l), "from the subroutine");
    ASSERT_NE(__structure[0], nullptr);
    int32_t* pool = (int32_t*)__structure[0]->frame_pool;
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool[0], 16);        // frame given back
    EXPECT_GT(pool[2], 16);        // it was taken from the pool
    EXPECT_EQ(pool[3], 0);
    EXPECT_EQ(__call_stack[0], nullptr);
    str_free(&args[0].p);
    // A frame larger than the pool comes from the heap and is freed on return.
    std::vector<uint8_t> big = make_image(assemble(std::string(kSub) + ".hdr nlocals 3000\n"));
    r = call_sub(big, 2, args, arrs, &ret);
    EXPECT_EQ(ret, 2);
    EXPECT_EQ(pool[0], 16);
    EXPECT_EQ(pool[3], 1);
    str_free(&args[0].p);
    reset_levels();
}

TEST(Subroutine, ArgumentMismatchIsError40BeforeTheFirstInstruction) {
    struct tc {
        int nargs;
        bool with_arrays;
        bool array_flag;
    };
    const tc cases[] = {{1, true, false}, {3, true, false}, {2, false, false}, {2, true, true}};
    for (const tc& c : cases) {
        reset_levels();
        std::vector<uint8_t> image = make_image(assemble(kSub));
        descr_t args[3] = {};
        if (c.array_flag) args[0].f = df::ARRAY;
        descr_t elems[2] = {};
        arr_entry_t arrs[1] = {{2, 1, elems}};
        int ret;
        run_result r = call_sub(image, c.nargs, args, c.with_arrays ? arrs : nullptr, &ret);
        ASSERT_FALSE(r.errors.empty()) << c.nargs;
        EXPECT_EQ(r.errors.front(), 40);
        EXPECT_TRUE(r.ended);
        EXPECT_FALSE(interp_started(r));
        EXPECT_EQ(args[0].f & ~df::ARRAY, 0);   // nothing ran
    }
    reset_levels();
}

TEST(Subroutine, AbortShowsB1AndWrapsTheLevelUp) {
    reset_levels();
    std::vector<uint8_t> image = make_image(assemble(".sub 0\n.line\n abort_158\n"));
    int ret;
    run_result r = call_sub(image, 0, nullptr, nullptr, &ret);
    EXPECT_EQ(ret, -1);
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.disconnect_code, -2);
    ASSERT_FALSE(r.output.empty());
    EXPECT_EQ(r.output.back(), "B1\xFE" "0");
    reset_levels();
}

TEST(Subroutine, ARefusedSubroutineEndsTheLevelWith877) {
    reset_levels();
    std::vector<uint8_t> image = make_image(assemble(std::string(kSub) + ".hdr obj_sum 3\n"));
    int ret;
    run_result r = call_sub(image, 2, nullptr, nullptr, &ret);
    EXPECT_EQ(ret, -1);
    EXPECT_TRUE(reported_877(r));
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.disconnect_code, 0);
    reset_levels();
}

TEST(Entry, BadTopByteOfAWOperandIsError14) {
    for (const char* w : {"W:0x80000000", "W:0x83000000", "W:0x87000000", "W:0xFF000001"}) {
        run_result r = run_src(std::string(".main\n.locals 1\n.int 1\n let_di_l_2162 i0 ") + w + "\n exit_69\n");
        ASSERT_FALSE(r.errors.empty()) << w;
        EXPECT_EQ(r.errors.front(), 14) << w;
        EXPECT_FALSE(r.hook) << w;
    }
}

TEST(FramePool, StackOrderAndOverflow) {
    void* pool = nullptr;
    EXPECT_EQ(tesk_interp_push_stack(nullptr, 64), nullptr);
    char* a = (char*)tesk_interp_push_stack(&pool, 1000);
    ASSERT_NE(a, nullptr);
    int32_t* h = (int32_t*)pool;
    EXPECT_EQ(a, (char*)pool + 16);
    EXPECT_EQ(h[0], 16 + 1000);
    char* b = (char*)tesk_interp_push_stack(&pool, 5000);
    EXPECT_EQ(b, a + 1000);
    EXPECT_EQ(h[2], 16 + 6000);
    // A request of the free bytes or more does not fit: counted, none given.
    EXPECT_EQ(tesk_interp_push_stack(&pool, (size_t)h[1]), nullptr);
    EXPECT_EQ(h[3], 1);
    tesk_interp_pop_stack(&pool, b);
    EXPECT_EQ(h[0], 16 + 1000);
    tesk_interp_pop_stack(&pool, a);
    EXPECT_EQ(h[0], 16);
    EXPECT_EQ(h[2], 16 + 6000);   // the high-water mark stays
    // A frame from elsewhere is freed; none is ignored.
    tesk_interp_pop_stack(&pool, _P_mem_alloc(32));
    tesk_interp_pop_stack(&pool, nullptr);
    EXPECT_EQ(h[0], 16);
    _P_mem_free(pool);
}

// ---- the end of a level -------------------------------------------------------------------------

namespace {

// Bytes the system allocator has handed out and not got back (0 under the address sanitizer,
// whose allocator does not say; its leak check stands in there).
size_t heap_in_use() {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// Runs f many times and fails when the heap grows with the runs: a frame, a GOSUB block or a string
// left behind by each run adds up to far more than the bound.
template <class F>
void expect_no_growth(const char* what, F f) {
    f();   // first run: caches and the test's own records settle
    size_t before = heap_in_use();
    for (int k = 0; k < 300; ++k) f();
    size_t after = heap_in_use();
    EXPECT_LT(after > before ? after - before : 0, (size_t)64 * 1024) << what;
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << what;
#endif
}

}  // namespace

TEST(LevelEnd, MainProgramsGiveBackTheirFrameAndWhatItHolds) {
    // Each program holds a string in a local and has grown its GOSUB stack into the heap when it
    // ends: normally, by ABORT, and through a run-time error.
    const char* head = R"(
.main
.locals 3
.itemps 1
.int 1
.str "a string that a local takes a copy of"
    let_ds_1426 d2 s0
    let_di_2074 d0 #0
    let_di_2074 d1 #12
    gosub_26 @sub
)";
    const char* sub = R"(
sub:
    inc_i_2078 d0 #1
    lt_60 x0 d0 d1
    b_false_1007 @deep x0
    gosub_26 @sub
deep:
)";
    struct tc {
        const char* what;
        const char* at_depth;   // runs at the deepest GOSUB
        int disconnect;
    };
    const tc cases[] = {
        {"end", " exit_69\n", 0},
        {"abort", " abort_158\n", -2},
        {"run-time error", " let_di_l_2162 i0 W:0x83000000\n", 14},
    };
    for (const tc& c : cases) {
        std::vector<uint8_t> m = assemble(std::string(head) + " exit_69\n" + sub + c.at_depth + " return_82\n");
        expect_no_growth(c.what, [&] {
            run_result r = run_main(m);
            ASSERT_TRUE(r.ended) << c.what;
            EXPECT_EQ(r.disconnect_code, c.disconnect) << c.what;
            EXPECT_EQ(__call_stack[0], nullptr);
            EXPECT_EQ(__structure[0], nullptr);
        });
    }
}

TEST(LevelEnd, SubroutineFramesGoBackOnceWhenTheLevelEnds) {
    // A subroutine that ends the level from a frame in the pool (END), one that aborts from a heap
    // frame (too large for the pool that an earlier CALL made), and one refused by verification
    // after an earlier CALL made the pool. The pool frame must not be freed on its own, the heap
    // frame must be, and the strings of their locals too.
    // The local's string is long enough that losing it on every run shows in the heap's size.
    std::string head = ".sub 0\n.locals 1\n.str \"" + std::string(400, 'x') + "\"\n";
    std::vector<uint8_t> ret_img = make_image(assemble(head + " let_ds_1426 d0 s0\n return_82\n"));
    std::vector<uint8_t> end_img = make_image(assemble(head + " let_ds_1426 d0 s0\n exit_69\n"));
    std::vector<uint8_t> big_img = make_image(assemble(head + ".hdr nlocals 3000\n let_ds_1426 d0 s0\n abort_158\n"));
    std::vector<uint8_t> bad_img = make_image(assemble(std::string(kSub) + ".hdr obj_sum 3\n"));
    struct tc {
        const char* what;
        std::vector<uint8_t>* img;
        bool pool_first;
        int disconnect;
    };
    const tc cases[] = {
        {"END in the pool", &end_img, false, 0},
        {"ABORT from the heap", &big_img, true, -2},
        {"refused", &bad_img, true, 0},
    };
    for (const tc& c : cases) {
        expect_no_growth(c.what, [&] {
            reset_levels();
            int ret;
            if (c.pool_first) {
                std::vector<uint8_t> img = ret_img;
                call_sub(img, 0, nullptr, nullptr, &ret);
                ASSERT_EQ(ret, 2) << c.what;
                ASSERT_NE(__structure[0]->frame_pool, nullptr);
            }
            std::vector<uint8_t> img = *c.img;
            run_result r = call_sub(img, 0, nullptr, nullptr, &ret);
            ASSERT_TRUE(r.ended) << c.what;
            EXPECT_EQ(r.disconnect_code, c.disconnect) << c.what;
            EXPECT_EQ(__call_stack[0], nullptr);
            EXPECT_EQ(__structure[0], nullptr);
            reset_levels();
        });
    }
}
