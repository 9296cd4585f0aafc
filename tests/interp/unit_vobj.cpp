// Object modules: the slot table, both byte orders, checksums, refusals and the bounds checks.
#include <gtest/gtest.h>
#include <cstring>
#include "interp/hot.h"
#include "interp/interp.h"
#include "vobjlib/vobj_asm.h"
#include "interp_fixture.h"

namespace {

const char* kProg = R"(
.main
.precision 4
.locals 4
.itemps 2
.rtemps 2
.stemps 1
.int 7
.int -70000
.real 2.5
.real -0.125
.str "hello"
.str "\xFEmark"
.array 2 1 local:2
.sym I 0x200 0
.sym S 0x200 24
.label top
    .line
    let_di_2074 d0 #0
    let_ds_1426 d1 s0
top:
    .line
    inc_i_2078 d0 #1
    lt_60 x0 d0 d2
    b_true_1002 @top x0
    b_true_1004 @top i0
    let_di_l_2162 i1 W:local:3
    cvt_ds_2055 z0 d1
    cvt_sr_2067 y1 z0
    exit_69
)";

std::vector<uint8_t> mod(const std::string& extra = "") { return assemble(std::string(kProg) + extra); }

objhdr_t* H(std::vector<uint8_t>& m) { return (objhdr_t*)m.data(); }

}  // namespace

TEST(SlotTable, CountsAndFixedFormats) {
    EXPECT_EQ(interp_filled_slots, 888);
    int filled = 0;
    for (int s = 0; s < INTERP_SLOTS; ++s) filled += interp_slot_filled((uint32_t)s);
    EXPECT_EQ(filled, 888);
    // The slots the Python call path recognises keep their formats.
    EXPECT_STREQ(interp_format(1414), "ndx");
    EXPECT_STREQ(interp_format(1417), "nax");
    EXPECT_STREQ(interp_format(1419), "nDx");
    EXPECT_STREQ(interp_format(1391), "tx");
    EXPECT_STREQ(interp_format(2058), "yx");
    EXPECT_STREQ(interp_format(2080), "nAI");
    EXPECT_STREQ(interp_slot_name[272], "_c710_unix_bi_272");
    EXPECT_STREQ(interp_slot_name[1391], "_cvt_id_1391");
    EXPECT_EQ(imatch[ibmatch[1067]].mode, 2);
    EXPECT_EQ(imatch[ibmatch[1067]].generic, 0x2b);
    EXPECT_EQ(imatch[ibmatch[300]].generic, 300);
    EXPECT_EQ(imatch[ibmatch[2057]].generic, 2057);
    EXPECT_EQ(imatch[ibmatch[1390]].generic, 2057);
    // Empty slots: slot 0 has its own empty row, others row 0.
    EXPECT_EQ(ibmatch[0], 889);
    EXPECT_STREQ(imatch[889].format, "");
    EXPECT_EQ(ibmatch[5], 0);
    EXPECT_FALSE(interp_slot_filled(5));
    // Written handlers fill their slots; the rest hold the empty-slot handler.
    EXPECT_NE(interp_func[2074], interp_empty_slot);
    EXPECT_EQ(interp_func[0], interp_empty_slot);
    int written = 0;
    for (int s = 0; s < INTERP_SLOTS; ++s) {
        if (interp_func[s] != interp_empty_slot) {
            ++written;
            EXPECT_TRUE(interp_slot_filled((uint32_t)s)) << s;   // only slots with a format row
        }
    }
    EXPECT_EQ(written, interp_written_slots);
    // The slots the loop runs inline: each one's kind, and the letters the inline body is made for
    // are the slot's own, so the loop and the slot's handler run the same body.
    for (const hot::slot_t& h : hot::slots) {
        EXPECT_EQ(hot::kinds.of[h.slot], h.k) << h.slot;
        EXPECT_STREQ(interp_format(h.slot), h.letters) << h.slot;
        EXPECT_STREQ(hot::letters(h.k), h.letters) << h.slot;
        EXPECT_NE(interp_func[h.slot], interp_empty_slot) << h.slot;
    }
    int inline_slots = 0;
    for (int s = 0; s < INTERP_SLOTS; ++s) inline_slots += hot::kinds.of[s] != hot::GENERIC;
    EXPECT_EQ(inline_slots, (int)(sizeof hot::slots / sizeof hot::slots[0]));
    // Every operand format fits the imatch row and names only known letters.
    for (int r = 0; r < IMATCH_ROWS; ++r)
        for (const char* f = imatch[r].format; *f; ++f)
            EXPECT_NE(std::strchr("nwWcpmlLixotIryuRszvSdDaAB", *f), nullptr) << r;
}

TEST(Vobj, BothByteOrdersVerifyToTheSameImage) {
    std::vector<uint8_t> little = mod();
    std::vector<uint8_t> big = mod(".order big\n");
    ASSERT_EQ(little.size(), big.size());
    EXPECT_NE(little, big);
    EXPECT_EQ(std::memcmp(big.data(), "VOBJ", 4), 0);
    EXPECT_EQ(std::memcmp(little.data(), "JBOV", 4), 0);
    ASSERT_EQ(tesk_interp_check(H(little), little.size()), vobj_err::OK);
    ASSERT_EQ(tesk_interp_check(H(big), big.size()), vobj_err::OK);
    EXPECT_EQ(little, big);
    ASSERT_EQ(tesk_interp_reloc(H(little)), 1);
    ASSERT_EQ(tesk_interp_reloc_n(H(big), big.size()), 1);
    EXPECT_EQ(H(little)->relocated, 1);
    EXPECT_EQ(little, big);
    // Relocated modules still verify, and verification is idempotent.
    EXPECT_EQ(tesk_interp_check(H(little), little.size()), vobj_err::OK);
    EXPECT_EQ(little, big);
}

TEST(Vobj, RelocatedFlagLeavesTheHeaderChecksum) {
    std::vector<uint8_t> m = mod();
    int32_t sum = gen_interp_sum_hdr(H(m));
    H(m)->relocated = 1;
    EXPECT_EQ(gen_interp_sum_hdr(H(m)), sum);
    EXPECT_EQ(tesk_interp_verify(H(m)), 1);
}

TEST(Vobj, RefusalsByCause) {
    struct tc {
        const char* what;
        void (*damage)(std::vector<uint8_t>&);
        int want;
    };
    const tc cases[] = {
        {"header checksum", [](std::vector<uint8_t>& m) { H(m)->hdr_sum ^= 1; }, vobj_err::HDR_SUM},
        {"header word", [](std::vector<uint8_t>& m) { H(m)->nlocals += 1; }, vobj_err::HDR_SUM},
        {"total", [](std::vector<uint8_t>& m) { H(m)->obj_sum += 1; }, vobj_err::OBJ_SUM},
        {"constant", [](std::vector<uint8_t>& m) { m[(size_t)H(m)->int_off] ^= 0x40; }, vobj_err::OBJ_SUM},
        {"code word", [](std::vector<uint8_t>& m) { m[(size_t)H(m)->code_off + 4] ^= 1; }, vobj_err::OBJ_SUM},
        {"magic", [](std::vector<uint8_t>& m) { m[0] = 'X'; }, vobj_err::MAGIC},
    };
    for (const tc& c : cases) {
        for (bool big : {false, true}) {
            std::vector<uint8_t> m = mod();
            c.damage(m);
            if (big) {
                // Damage first, then the other byte order; the checksum damage stays damage.
                std::vector<uint8_t> b = m;
                if (c.want == vobj_err::MAGIC) continue;
                ASSERT_TRUE(vobj_swap_order(b));
                m = b;
            }
            EXPECT_EQ(tesk_interp_check(H(m), m.size()), c.want) << c.what << (big ? " (big)" : "");
            EXPECT_EQ(tesk_interp_reloc(H(m)), 0) << c.what;
            EXPECT_EQ(H(m)->relocated, 0);
        }
    }
}

TEST(Vobj, UnknownVersionIsRefusedWithItsChecksumRight) {
    for (int v : {5, 7}) {
        std::vector<uint8_t> m = mod(".hdr version " + std::to_string(v) + "\n");
        EXPECT_EQ(H(m)->hdr_sum, gen_interp_sum_hdr(H(m)));
        EXPECT_EQ(tesk_interp_check(H(m), m.size()), vobj_err::VERSION);
        EXPECT_EQ(tesk_interp_verify(H(m)), 0);
        std::vector<uint8_t> b = mod(".hdr version " + std::to_string(v) + "\n.order big\n");
        EXPECT_EQ(tesk_interp_check(H(b), b.size()), vobj_err::VERSION);
    }
}

TEST(Vobj, TruncatedModuleIsRefused) {
    std::vector<uint8_t> m = mod();
    for (size_t cut : {m.size() - 8, (size_t)H(m)->sym_off + 4, (size_t)H(m)->str_off + 2, (size_t)300, (size_t)255}) {
        std::vector<uint8_t> t(m.begin(), m.begin() + (long)cut);
        std::vector<uint8_t> buf = t;
        buf.resize(m.size() + 64, 0);   // the bytes beyond the size must not be read
        int rc = tesk_interp_check(H(buf), t.size());
        EXPECT_EQ(rc, vobj_err::TRUNCATED) << "cut at " << cut;
    }
}

TEST(Vobj, BigEndianHeaderChecksumFailureConvertsOnlyTheHeader) {
    std::vector<uint8_t> b = mod(".order big\n.hdr hdr_sum 12345\n");
    std::vector<uint8_t> before = b;
    EXPECT_EQ(tesk_interp_check(H(b), b.size()), vobj_err::HDR_SUM);
    EXPECT_EQ(H(b)->magic, VOBJ_MAGIC);
    EXPECT_EQ(std::memcmp(b.data() + 256, before.data() + 256, b.size() - 256), 0);
}

// Operand indexes, branch targets and table entries are checked against the module's own counts.
TEST(Vobj, DamagedReferencesAreRefused) {
    struct tc {
        const char* src;
        int want;
    };
    const tc cases[] = {
        {".main\n.locals 1\n let_di_2074 d1 #1\n exit_69\n", vobj_err::OPERAND},
        {".main\n.locals 1\n let_di_2074 0x0001 #1\n exit_69\n", vobj_err::OPERAND},   // not a local
        {".main\n.locals 1\n.itemps 1\n let_di_1414 d0 x1\n exit_69\n", vobj_err::OPERAND},
        {".main\n.locals 1\n let_di_1415 d0 i0\n exit_69\n", vobj_err::OPERAND},
        {".main\n.locals 1\n let_ds_1426 d0 s0\n exit_69\n", vobj_err::OPERAND},
        {".main\n.locals 1\n let_dr_1421 d0 r3\n exit_69\n", vobj_err::OPERAND},
        {".main\n.locals 1\n let_dd_1413 d0 &0\n exit_69\n", vobj_err::OPERAND},      // no reference slots
        {".main\n.locals 1\n let_dd_1413 d0 cm0\n exit_69\n", vobj_err::OPERAND},     // no COMMON
        {".main\n.locals 1\n let_di_l_2162 i0 W:local:0\n exit_69\n", vobj_err::OPERAND},
        {".main\n.locals 1\n.int 1\n let_di_l_2162 i0 W:local:1\n exit_69\n", vobj_err::OPERAND},
        {".main\n.locals 1\n.int 1\n let_di_l_2162 i0 W:ncom:0:0\n exit_69\n", vobj_err::OPERAND},
        {".main\n branch_6 #3\n exit_69\n", vobj_err::BRANCH},        // past the end
        {".main\n branch_6 #1\n exit_69\n", vobj_err::BRANCH},        // into the operand word
        {".main\n branch_6 -1\n exit_69\n", vobj_err::BRANCH},        // before the code
        {".main\n branch_1000 0x0000\n exit_69\n", vobj_err::OPERAND}, // no label table
        {".main\n.labelat 2\n branch_1000 @L\n exit_69\n", vobj_err::CODE},  // fixup error below
        {".main\n.labelat 1000\n exit_69\n", vobj_err::BRANCH},
        {".main\n.labelat 2\n branch_6 #2\n exit_69\n", vobj_err::BRANCH},
        {".main\n.locals 1\n.array 2 2 local:0\n exit_69\n", vobj_err::TABLE},
        {".main\n.array 1 1 ncom:0:0\n exit_69\n", vobj_err::TABLE},
        {".sub 1\n.refs 1\n.argkinds D\n.array 1 1 arg:0\n exit_69\n", vobj_err::TABLE},
        {".sub 2\n.refs 1\n.argkinds DD\n exit_69\n", vobj_err::TABLE},
        {".main\n.ncom 0 1\n exit_69\n", vobj_err::TABLE},
        {".main\n.locals 1\n.sym X 0x200 48\n exit_69\n", vobj_err::TABLE},
        {".main\n 5\n", vobj_err::CODE},
        {".main\n exit_69\n.hdr precision 10\n", vobj_err::TRUNCATED},
        {".main\n exit_69\n.hdr nlocals -1\n", vobj_err::TRUNCATED},
        {".main\n exit_69\n.hdr code_len 5000\n", vobj_err::TRUNCATED},
        {".main\n exit_69\n.pages 9\n", vobj_err::TABLE},
    };
    for (const tc& c : cases) {
        std::vector<uint8_t> m;
        std::string err;
        if (!vobj_assemble(c.src, m, err)) {
            EXPECT_EQ(c.want, vobj_err::CODE) << c.src << ": " << err;
            continue;
        }
        EXPECT_EQ(tesk_interp_check(H(m), m.size()), c.want) << c.src;
        if (c.want == vobj_err::CODE || c.want == vobj_err::TRUNCATED) continue;   // cannot be converted
        std::vector<uint8_t> b;
        ASSERT_TRUE(vobj_assemble(std::string(c.src) + ".order big\n", b, err)) << err;
        EXPECT_EQ(tesk_interp_check(H(b), b.size()), c.want) << c.src << " (big)";
    }
}

TEST(Vobj, WholeObjectChecksumEdges) {
    // Only the terminator record: no symbol words counted.
    std::vector<uint8_t> a = assemble(".main\n exit_69\n");
    EXPECT_EQ(H(a)->nsyms, 1);
    int32_t without = gen_interp_sum_total(H(a), a.data() + H(a)->code_off);
    // Changing the terminator's words changes nothing.
    std::memset(a.data() + H(a)->sym_off + 4, 0x11, 8);
    EXPECT_EQ(gen_interp_sum_total(H(a), a.data() + H(a)->code_off), without);
    // The STATIC mark that running gives string constants does not change the total.
    std::vector<uint8_t> s = assemble(".main\n.str \"x\"\n exit_69\n");
    int32_t t0 = gen_interp_sum_total(H(s), s.data() + H(s)->code_off);
    uint32_t off = *(uint32_t*)(s.data() + H(s)->str_off);
    int16_t* flags = (int16_t*)(s.data() + H(s)->str_off + 4 + off + 14);
    *flags = sd::STATIC;
    EXPECT_EQ(gen_interp_sum_total(H(s), s.data() + H(s)->code_off), t0);
}

TEST(Vobj, LineTablePages) {
    std::string src = ".main\n.line\n exit_69\n";
    std::vector<uint8_t> small = assemble(src);
    EXPECT_EQ(H(small)->sym_off - H(small)->line_off, 8);   // one page entry, one line, padded
    // Code of 131,072 bytes or more has (code_len >> 17) + 1 page entries.
    std::string big = ".main\n.line\n";
    for (int k = 0; k < 32800; ++k) big += " branch_6 #2\n";
    big += ".line\n exit_69\n";
    std::vector<uint8_t> m = assemble(big);
    ASSERT_GE(H(m)->code_len, 131072);
    int pages = (H(m)->code_len >> 17) + 1;
    EXPECT_EQ(pages, 2);
    EXPECT_EQ(tesk_interp_check(H(m), m.size()), vobj_err::OK);
    const int32_t* first = (const int32_t*)(m.data() + H(m)->line_off);
    EXPECT_EQ(first[0], 0);
    EXPECT_EQ(first[1], 1);
    std::vector<uint8_t> b = assemble(big + ".order big\n");
    ASSERT_EQ(tesk_interp_check(H(b), b.size()), vobj_err::OK);
    EXPECT_EQ(b, m);
}

TEST(VobjAsm, ListingReassemblesToTheSameBytes) {
    for (const char* order : {"", ".order big\n"}) {
        std::vector<uint8_t> m = mod(order);
        std::string text, err;
        ASSERT_TRUE(vobj_disassemble(m.data(), m.size(), text, err)) << err;
        EXPECT_EQ(text.find("does not reassemble"), std::string::npos) << text;
        EXPECT_NE(text.find("; verification: ok"), std::string::npos);
        EXPECT_NE(text.find("; header checksum: stored"), std::string::npos);
        EXPECT_NE(text.find("; object checksum: stored"), std::string::npos);
        std::vector<uint8_t> again;
        ASSERT_TRUE(vobj_assemble(text, again, err)) << err;
        EXPECT_EQ(again, m);
    }
}

TEST(VobjAsm, ListingOfARelocatedOrDamagedModuleKeepsItsBytes) {
    std::vector<uint8_t> m = mod();
    ASSERT_EQ(tesk_interp_reloc(H(m)), 1);
    H(m)->obj_sum += 5;
    std::string text, err;
    ASSERT_TRUE(vobj_disassemble(m.data(), m.size(), text, err)) << err;
    EXPECT_NE(text.find("object checksum differs"), std::string::npos);
    std::vector<uint8_t> again;
    ASSERT_TRUE(vobj_assemble(text, again, err)) << err;
    EXPECT_EQ(again, m);
}

TEST(VobjAsm, ErrorsNameTheLine) {
    std::vector<uint8_t> m;
    std::string err;
    EXPECT_FALSE(vobj_assemble(".main\n let_di_2074 d0\n", m, err));
    EXPECT_NE(err.find("line 2"), std::string::npos) << err;
    EXPECT_FALSE(vobj_assemble(".main\n nosuch_1\n", m, err));
    EXPECT_FALSE(vobj_assemble(".main\n let_di_2074 x0 #1\n", m, err));   // x does not fit d
    EXPECT_FALSE(vobj_assemble(".main\n branch_6 @nowhere\n", m, err));
    EXPECT_FALSE(vobj_disassemble(m.data(), 0, err, err));
}

// Damaged modules from outside: verification and listing stay inside the bytes they are given.
TEST(Vobj, RandomDamageIsRefusedOrListedWithoutReadingOutside) {
    std::vector<uint8_t> good = mod();
    std::vector<uint8_t> good_big = mod(".order big\n");
    uint32_t seed = 12345;
    auto next = [&]() {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    int refused = 0;
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> m = (round & 1) ? good_big : good;
        int flips = 1 + (int)(next() % 4);
        for (int k = 0; k < flips; ++k) {
            size_t at = next() % m.size();
            // Header words and code are hit more often than padding.
            if (next() % 2) at = next() % 300;
            m[at] = (uint8_t)next();
        }
        if (next() % 8 == 0) m.resize(next() % m.size());
        std::vector<uint8_t> copy = m;
        if (copy.size() >= (size_t)VOBJ_HDR_BYTES) {
            int rc = tesk_interp_check((objhdr_t*)copy.data(), copy.size());
            refused += rc != vobj_err::OK;
        } else {
            ++refused;
        }
        std::string text, err;
        vobj_disassemble(m.data(), m.size(), text, err);
    }
    EXPECT_GT(refused, 2500);
}

// A header whose table offsets or counts point outside the module (negative, past the end, counts
// near the int range): the byte-order conversion converts what lies inside and touches nothing
// else, and the lister, which reassembles a big-endian listing through it, stays inside too.
TEST(VobjAsm, SwapOrderStaysInsideTheModuleForAnyHeader) {
    const char* damage[] = {
        ".hdr label_off -1\n.hdr nlabels 1\n", ".hdr str_off -4\n.hdr nstrs 2\n", ".hdr int_off -2\n",
        ".hdr real_off -7\n.hdr nreals 3\n",   ".hdr sym_off 2147483640\n",       ".hdr nsyms 2000000000\n",
        ".hdr narrs 2147483647\n",             ".hdr nncom 1500000000\n.hdr ncom_off -8\n",
        ".hdr line_off -2\n.hdr nlines 9\n",   ".hdr arr_off -3\n",
    };
    std::vector<uint8_t> big = mod(".order big\n"), little = mod();
    const int32_t code_off = H(little)->code_off, code_len = H(little)->code_len;
    for (const char* d : damage) {
        std::vector<uint8_t> m = mod(d);
        const std::vector<uint8_t> orig = m;
        ASSERT_TRUE(vobj_swap_order(m)) << d;
        // Every header word is the original's, converted; the code is that of the big-endian module.
        for (int k = 0; k < 64; ++k) {
            uint32_t was, now;
            std::memcpy(&was, orig.data() + 4 * k, 4);
            std::memcpy(&now, m.data() + 4 * k, 4);
            EXPECT_EQ(now, __builtin_bswap32(was)) << d << " word " << k;
        }
        EXPECT_EQ(std::memcmp(m.data() + code_off, big.data() + code_off, (size_t)code_len), 0) << d;
        // A big-endian module with that header is refused and listed.
        std::vector<uint8_t> b = mod(std::string(d) + ".order big\n");
        std::vector<uint8_t> copy = b;
        EXPECT_NE(tesk_interp_check(H(copy), copy.size()), vobj_err::OK) << d;
        std::string text, err;
        EXPECT_TRUE(vobj_disassemble(b.data(), b.size(), text, err)) << d << ": " << err;
    }
}

// The tables of a module from outside need not be aligned: a module whose array, named-COMMON,
// label, line and symbol tables start at odd offsets verifies in both byte orders like its aligned
// twin (the verifier reads their records byte-wise).
TEST(Vobj, UnalignedTablesVerify) {
    const std::string extra = ".ncom 0 2\n.array 1 2 ncom:0:0\n let_di_l_2162 i1 W:ncom:0:1\n";
    std::vector<uint8_t> m = mod(extra);
    ASSERT_EQ(tesk_interp_check(H(m), m.size()), vobj_err::OK);
    // One byte in front of the array records; every offset from there on moves by one.
    const int32_t from = H(m)->arr_off;
    m.insert(m.begin() + from, 0xA5);
    for (int32_t* off : {&H(m)->arr_off, &H(m)->ncom_off, &H(m)->argkinds_off, &H(m)->label_off,
                         &H(m)->line_off, &H(m)->sym_off})
        if (*off >= from) *off += 1;
    H(m)->hdr_sum = gen_interp_sum_hdr(H(m));
    H(m)->obj_sum = gen_interp_sum_total(H(m), m.data() + H(m)->code_off);   // counts the header sum
    ASSERT_EQ(H(m)->sym_off % 4, 1);
    std::vector<uint8_t> big = m;
    ASSERT_TRUE(vobj_swap_order(big));
    EXPECT_EQ(tesk_interp_check(H(m), m.size()), vobj_err::OK);
    EXPECT_EQ(tesk_interp_check(H(big), big.size()), vobj_err::OK);
    EXPECT_EQ(big, m);
    // Damage behind the misaligned records is still found.
    std::vector<uint8_t> d = m;
    uint32_t count = 1;   // the named block shrinks below the array's two elements
    std::memcpy(d.data() + H(d)->ncom_off + 4, &count, 4);
    H(d)->obj_sum = gen_interp_sum_total(H(d), d.data() + H(d)->code_off);
    EXPECT_EQ(tesk_interp_check(H(d), d.size()), vobj_err::OPERAND);
}

// In a module of the other byte order, areas that overlap are converted more than once: here the
// symbol records are said to start inside the string offset table, so that the offset of string
// 0 (checked already) is converted again with the symbols. The module is refused, and neither the
// checksum nor any later step reads through the changed offset.
TEST(Vobj, OverlappingAreasOfABigEndianModuleAreRefused) {
    const std::string src = ".main\n.locals 2\n.str \"first\"\n.str \"second\"\n.sym A 0x200 0\n.sym B 0x200 24\n"
                            " let_ds_1426 d0 s0\n let_ds_1426 d1 s1\n exit_69\n";
    // Changes the header of a big-endian module, with its header checksum made right.
    auto set_big = [](std::vector<uint8_t>& b, auto change) {
        objhdr_t h;
        std::memcpy(&h, b.data(), sizeof h);
        uint32_t* w = (uint32_t*)&h;
        for (int k = 0; k < 64; ++k) w[k] = __builtin_bswap32(w[k]);
        change(h);
        h.hdr_sum = gen_interp_sum_hdr(&h);
        for (int k = 0; k < 64; ++k) w[k] = __builtin_bswap32(w[k]);
        std::memcpy(b.data(), &h, sizeof h);
    };
    std::vector<uint8_t> little = assemble(src);
    const int32_t str_off = H(little)->str_off;
    for (int32_t shift : {0, 2, 4, 6}) {
        std::vector<uint8_t> b = assemble(src + ".order big\n");
        set_big(b, [&](objhdr_t& h) {
            h.sym_off = str_off + shift;
            h.nsyms = 3;
        });
        int rc = tesk_interp_check(H(b), b.size());
        EXPECT_NE(rc, vobj_err::OK) << "symbols at string table + " << shift;
        EXPECT_TRUE(rc == vobj_err::TRUNCATED || rc == vobj_err::TABLE || rc == vobj_err::OBJ_SUM) << rc;
    }
}

// Offsets count from the header, also when the code does not start right after it: the object
// checksum reads the same tables the verifier checked, so a module moved up by some padding sums
// the same apart from its header, and verifies in both byte orders.
TEST(Vobj, CodeAfterPaddingVerifiesAndSumsItsOwnTables) {
    std::vector<uint8_t> m = mod();
    const int32_t content = gen_interp_sum_total(H(m), m.data() + H(m)->code_off) - gen_interp_sum_hdr(H(m));
    const int pad = 24;
    m.insert(m.begin() + VOBJ_HDR_BYTES, pad, 0x5A);
    for (int32_t* off : {&H(m)->code_off, &H(m)->str_off, &H(m)->real_off, &H(m)->int_off, &H(m)->arr_off,
                         &H(m)->ncom_off, &H(m)->argkinds_off, &H(m)->label_off, &H(m)->line_off, &H(m)->sym_off})
        *off += pad;
    H(m)->hdr_sum = gen_interp_sum_hdr(H(m));
    H(m)->obj_sum = gen_interp_sum_total(H(m), m.data() + H(m)->code_off);
    EXPECT_EQ(H(m)->obj_sum - gen_interp_sum_hdr(H(m)), content);
    std::vector<uint8_t> big = m;
    ASSERT_TRUE(vobj_swap_order(big));
    EXPECT_EQ(tesk_interp_check(H(m), m.size()), vobj_err::OK);
    EXPECT_EQ(tesk_interp_check(H(big), big.size()), vobj_err::OK);
    EXPECT_EQ(big, m);
}

// A string temporary written once is read by one instruction: a second reader along a straight run
// of code is refused (its block would be freed twice), with the instruction named; an instruction
// that names it twice, a read after a new write, and a read at a place a branch reaches are not.
TEST(Vobj, AStringTemporaryIsReadByOneInstruction) {
    const std::string head = ".main\n.locals 4\n.itemps 1\n.stemps 2\n.str \"a\"\n.str \"b\"\n cat_1120 z0 s0 s1\n";
    struct tc {
        const char* what;
        const char* body;
        int want;
        const char* text;   // the fault's text, for a refused module
    };
    const tc cases[] = {
        {"two readers", " let_ds_2076 d0 z0\n let_ds_2076 d1 z0\n exit_69\n", vobj_err::TEMPORARY,
         "let_ds_2076 at code byte 14: a string temporary read twice after one write"},
        {"print after a store", " printcrlf_1157 z0\n let_ds_2076 d1 z0\n exit_69\n", vobj_err::TEMPORARY,
         "let_ds_2076 at code byte 12: a string temporary read twice after one write"},
        {"a W form's source", " cvt_ds_lx_2159 W:local:0 z1\n let_ds_2076 d1 z0\n let_ds_2076 d2 z0\n exit_69\n",
         vobj_err::TEMPORARY, "let_ds_2076 at code byte 22: a string temporary read twice after one write"},
        {"one reader naming it twice", " cat_1121 d0 z0 z0\n exit_69\n", vobj_err::OK, ""},
        {"written again between", " let_ds_2076 d0 z0\n cat_1120 z0 s1 s0\n let_ds_2076 d1 z0\n exit_69\n",
         vobj_err::OK, ""},
        {"read where a branch lands",
         " lt_60 x0 d2 d3\n b_true_1002 @two x0\n let_ds_2076 d0 z0\n branch_6 @end\ntwo:\n let_ds_2076 d1 z0\n"
         "end:\n exit_69\n",
         vobj_err::OK, ""},
    };
    for (const tc& c : cases) {
        for (const char* order : {"", ".order big\n"}) {
            std::vector<uint8_t> m;
            std::string err;
            ASSERT_TRUE(vobj_assemble(head + c.body + order, m, err)) << c.what << ": " << err;
            int64_t word = -1;
            EXPECT_EQ(c.want, tesk_interp_check_at(H(m), m.size(), nullptr, &word)) << c.what << order;
            if (c.want == vobj_err::OK) continue;
            char text[200];
            tesk_interp_fault_text(H(m), c.want, word, text, sizeof text);
            EXPECT_STREQ(c.text, text) << c.what << order;
        }
    }
}

// An operand beyond the module's counts names its instruction.
TEST(Vobj, AnOperandBeyondTheCountsNamesItsInstruction) {
    std::vector<uint8_t> m;
    std::string err;
    ASSERT_TRUE(vobj_assemble(".main\n.locals 2\n.refs 1\n let_di_2074 d0 #1\n let_dd_1410 d5 &0\n exit_69\n", m, err));
    int64_t word = -1;
    ASSERT_EQ(vobj_err::OPERAND, tesk_interp_check_at(H(m), m.size(), nullptr, &word));
    char text[200];
    tesk_interp_fault_text(H(m), vobj_err::OPERAND, word, text, sizeof text);
    EXPECT_STREQ("let_dd_1410 at code byte 6: operand outside the module's areas", text);
}
