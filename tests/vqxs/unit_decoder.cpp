// VQXS result-stream decoder over a socket pair: the test sends a whole query reply (metadata,
// data header, the stream cut into chunks, footer) and reads the items back as text.
#include "vqxs_fixture.h"

#include <functional>

namespace {

Wire stream_header(const Bytes& version = {0, 1, 0, 0}) {
    Wire w;
    w.raw("QUENMORDAX").raw(version).sstr("UTF-8");
    return w;
}

// These helpers append to w and return it, so nested calls write from the inside out:
// element(name(marker(w), 1, "a"), 0, 1) writes the marker, the name, then the element.
Wire& marker(Wire& w) { return w.shrt(0x7FFF); }
Wire& text(Wire& w, int depth, const std::string& t, bool more = false) {
    // The record kind shares its short with the continuation bit: 3 is a complete text, 0x8003 one
    // with another piece to come.
    return w.shrt(3 | (more ? 0x8000 : 0)).i32(0).shrt(depth).sstr(t);
}
// Binds an id to a local name with no namespace. Elements refer to that id, so this record has to
// come before them.
Wire& name(Wire& w, int id, const std::string& local) { return w.shrt(0x7FFD).shrt(id).absent().sstr(local); }
// The short after the name id is the type annotation, 0 here; the base type test writes its own
// record to set it to 7.
Wire& element(Wire& w, int depth, int id) { return w.shrt(1).i32(0).shrt(depth).shrt(id).shrt(0).absent(); }
Wire& error(Wire& w, const std::string& code, const std::string& msg) { return w.shrt(0x7FE9).sstr(code).sstr(msg); }

// The stream in chunks of the given size, inside a whole reply.
Bytes reply(const Bytes& stream, size_t chunk) {
    // chunk must be above 0 or the loop would not advance. An empty stream gives a reply with no
    // chunks, just the closing -1 and -2.
    Wire w;
    w.i32(1).byte(1).shrt(0).byte(0xFF).i32(1).byte(2);
    for (size_t i = 0; i < stream.size(); i += chunk) {
        size_t n = std::min(chunk, stream.size() - i);
        w.i32((int)n).raw(Bytes(stream.begin() + i, stream.begin() + i + n));
    }
    return w.i32(-1).shrt(-2).b;
}

struct Item {
    int kind;
    std::string text;
};

struct Decoder {
    // Members are initialised in this order, and r needs both p.c and e. At the end r goes first,
    // then e, and p last, after the destructor's body.
    PairConnection p;
    vqxs_query_expression* e = (vqxs_query_expression*)calloc(1, sizeof(vqxs_query_expression));
    vqxs_result_sequence* r = ResultSequence_create(e, p.c);
    ~Decoder() {
        ResultSequence_release(r);
        free(e->pErrorMsg);
        free(e->pWarningMsg);
        free(e);
    }
    std::vector<Item> items(const Bytes& stream, size_t chunk = 1000) {
        p.send(reply(stream, chunk));
        std::vector<Item> out;
        while (Unmarshaller_next(r->pUM) && out.size() < 10) {
            ResultHandler_reset(r->pRH);
            Unmarshaller_processAll(r->pUM, r->pRH);
            // The kind is read after processAll, because decoding the item is what sets it, and
            // the text is copied before the next reset.
            out.push_back({r->pUM->m_itemNodeKind, ResultHandler_getString(r->pRH)});
        }
        return out;
    }
};

TEST(VqxsDecoder, OneTextItemThenNoMore) {
    Decoder d;
    Wire w = stream_header();
    text(marker(w), 0, "ab");
    auto items = d.items(w.b);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].kind, 3);
    EXPECT_EQ(items[0].text, "ab");
    EXPECT_EQ(Unmarshaller_next(d.r->pUM), 0);
}

TEST(VqxsDecoder, ItemsAreSeparatedAndNamesPrecedeTheFirstNode) {
    Decoder d;
    Wire w = stream_header();
    text(marker(w), 0, "one");
    // The second marker ends the first item. The name record then sits between the marker and the
    // element, and must not be taken for the item's first node.
    element(name(marker(w), 1, "a"), 0, 1);
    text(w, 1, "two");
    auto items = d.items(w.b, 5);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].text, "one");
    EXPECT_EQ(items[1].kind, 1);
    EXPECT_EQ(items[1].text, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>two</a>");
}

TEST(VqxsDecoder, ItemBaseTypeIsTheFirstNodesAnnotation) {
    Decoder d;
    Wire w = stream_header();
    marker(name(w, 1, "a")).shrt(16).shrt(5).sstr("42");
    marker(w).shrt(1).i32(0).shrt(0).shrt(1).shrt(7).absent();
    d.p.send(reply(w.b, 1000));
    vqxs_result_unmarshaller* u = d.r->pUM;
    // There are three states: -1 before any item, -2 once an item is started but its first node is
    // unread, and the annotation after that. Unmarshaller_getItemKind would read the node too, so
    // it isn't called here.
    EXPECT_EQ(Unmarshaller_getItemBaseType(u), -1);
    int types[2];
    for (int& t : types) {
        ASSERT_EQ(Unmarshaller_next(u), 1);
        EXPECT_EQ(Unmarshaller_getItemBaseType(u), -2);
        ResultHandler_reset(d.r->pRH);
        Unmarshaller_processAll(u, d.r->pRH);
        t = Unmarshaller_getItemBaseType(u);
    }
    EXPECT_EQ(types[0], 5);
    EXPECT_EQ(types[1], 7);
}

TEST(VqxsDecoder, SplitNodeIsOneNodeInTwoPieces) {
    Decoder d;
    Wire w = stream_header();
    // The inner call writes "a]]" with the continuation bit, the outer one ">b". The ">" is
    // escaped only if the decoder remembers the "]]" from the piece before.
    text(text(marker(w), 0, "a]]", true), 0, ">b");
    auto items = d.items(w.b, 3);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].text, "a]]&gt;b");
    // Two records count as one node.
    EXPECT_EQ(d.r->pUM->m_instanceId, 1);
}

TEST(VqxsDecoder, StringSpanningWindowsArrivesWhole) {
    std::string euro3000;
    for (int i = 0; i < 3000; i++) euro3000 += "\xE2\x82\xAC";
    Wire w = stream_header();
    // The length field counts characters, not bytes: 3000 euro signs of 3 bytes each are 9000
    // bytes. Chunks of 7 bytes also cut characters apart.
    marker(w).shrt(3).i32(0).shrt(0).shrt(3000).raw(euro3000);
    for (size_t chunk : {7u, 4096u, 5000u}) {
        Decoder d;
        auto items = d.items(w.b, chunk);
        ASSERT_EQ(items.size(), 1u) << chunk;
        EXPECT_EQ(items[0].text, euro3000) << chunk;
    }
}

// Read system calls this process has made so far (the kernel's count).
long read_calls() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long n = -1;
    while (io >> key >> n)
        if (key == "syscr:") return n;
    return -1;
}

// A string longer than the window is read in windows, not a byte per system call: 30,000 bytes in
// chunks of 1,000 take about two reads a chunk (its length, its bytes).
TEST(VqxsDecoder, AStringLongerThanTheWindowIsReadInBlocks) {
    const std::string long_text(30000, 'q');
    Wire w = stream_header();
    text(marker(w), 0, long_text);
    Decoder d;
    // Taken after the decoder is set up, so that its construction doesn't count.
    const long before = read_calls();
    ASSERT_GE(before, 0) << "no read count in /proc/self/io";
    auto items = d.items(w.b, 1000);
    const long reads = read_calls() - before;
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].text, long_text);
    // 30 chunks at two reads each make about 60, so 300 leaves ample room, while reading byte by
    // byte would take some 30,000.
    EXPECT_LT(reads, 300) << "read system calls for 30,000 bytes";
}

TEST(VqxsDecoder, AbsentAndEmptyStrings) {
    Decoder d;
    Wire w = stream_header();
    // A comment with an empty text, then a text node whose string is absent.
    marker(w).shrt(8).i32(0).shrt(0).sstr("");
    // An absent string still makes an item, one with empty text. Unlike the comment before it, a
    // lone text node gets no XML declaration.
    marker(w).shrt(3).i32(0).shrt(0).absent();
    auto items = d.items(w.b);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].text, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!---->");
    EXPECT_EQ(items[1].text, "");
}

TEST(VqxsDecoder, ErrorRecordsAccumulateOnTheExpression) {
    Decoder d;
    Wire w = stream_header();
    text(marker(w), 0, "x");
    // E1 is written first. Each record adds a line break, its message and its code to the
    // expression's text, and the item decoded before them stays intact.
    error(error(w, "E1", "bad"), "E2", "worse");
    auto items = d.items(w.b);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].text, "x");
    EXPECT_EQ(d.e->nErrorCode, 1008);
    EXPECT_STREQ(d.e->pErrorMsg, "\nbad E1\nworse E2");
}

TEST(VqxsDecoder, BadHeaderRefusesTheStream) {
    struct Case {
        Bytes header;
        const char* message;
    } cases[] = {
        {Wire().raw("QUENMORDAX").byte(0).byte(2).byte(0).byte(0).b,
         "Unmarshaller ValidateHeader, protocol error: invalid version"},
        {Wire().raw("QUENMORDAY").byte(0).byte(1).byte(0).byte(0).b,
         "Unmarshaller ValidateHeader, read header failed: truncated header"},
        {Wire().raw("QUEN").b, "Unmarshaller ValidateHeader, read header failed: truncated stream"},
    };
    for (const Case& c : cases) {
        Decoder d;
        Wire w;
        w.raw(c.header);
        // A full header is 10 + 4 = 14 bytes. Those cases get a well-formed item behind the
        // header, which must not come out once the header is refused.
        if (c.header.size() >= 14) text(marker(w.sstr("UTF-8")), 0, "never");
        auto items = d.items(w.b);
        EXPECT_TRUE(items.empty()) << c.message;
        EXPECT_TRUE(d.r->pUM->m_isRefused);
        EXPECT_EQ(VQXS_API_ERROR_CODE, 1003);
        EXPECT_STREQ(VQXS_API_ERROR_MSG, c.message);
    }
}

TEST(VqxsDecoder, StreamEndingInsideARecordEndsTheItem) {
    Decoder d;
    Wire w = stream_header();
    element(name(marker(w), 1, "a"), 0, 1);
    w.shrt(3).i32(0);  // a text record cut after its first field
    auto items = d.items(w.b);
    ASSERT_EQ(items.size(), 1u);
    // The element is still closed and returned, without the unfinished text. The cut shows only in
    // the error code and message.
    EXPECT_EQ(items[0].text, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a></a>");
    EXPECT_EQ(VQXS_API_ERROR_CODE, 1003);
    EXPECT_STREQ(VQXS_API_ERROR_MSG, "Unmarshaller_ensureStream: truncated stream.");
}

// Two shorts read as one int: the low half's sign bit must not spread into the high half.
TEST(VqxsDecoder, SreadIntJoinsTwoShorts) {
    // In the first case 0x0001 and 0xFFFE join to 0x0001FFFE; with the sign spread, the low half
    // would turn the result into -2.
    struct Case {
        Bytes stream;
        int rc, value;
    } cases[] = {
        {{0x00, 0x01, 0xFF, 0xFE}, 0, 0x0001FFFE},
        {{0xFF, 0xFF, 0xFF, 0xFF}, 0, -1},
        {{0x12, 0x34, 0x56, 0x78}, 0, 0x12345678},
        {{0x00, 0x01, 0x02}, -1, 77},  // the stream ends inside the second short
    };
    for (const Case& c : cases) {
        Decoder d;
        // One-byte chunks split each short across two chunks. The bytes have no stream header,
        // since sreadInt is called directly and not through Unmarshaller_next.
        d.p.send(reply(c.stream, 1));
        // 77 marks the output as untouched, which is what a failed read must leave behind.
        int v = 77;
        EXPECT_EQ(sreadInt(d.r->pUM, &v), c.rc);
        EXPECT_EQ(v, c.value);
    }
}

TEST(VqxsDecoder, CopyAlwaysLeavesRoomForTheTerminator) {
    struct Case {
        std::string src;
        int capacity, rc;
        std::string out;
    } cases[] = {
        {"abc", 8, 3, "abc"},
        {"abcdefgh", 8, 7, "abcdefg"},  // as long as the destination: cut one short
        {"", 4, 0, ""},
        {"x", 1, 0, ""},
    };
    for (const Case& c : cases) {
        ByteBuffer* b = ByteBuffer_create();
        ByteBuffer_assign(b, c.src.data(), (int)c.src.size());
        // One byte more than the capacity is allocated, so dest[capacity] shows any write past the
        // end. The result is the copied length without the terminator: 8 bytes into a capacity of
        // 8 give 7.
        std::string dest(c.capacity + 1, '#');
        EXPECT_EQ(Unmarshaller_copy(dest.data(), c.capacity, b), c.rc) << c.src;
        EXPECT_STREQ(dest.c_str(), c.out.c_str());
        EXPECT_EQ(dest[c.capacity], '#') << "wrote past the destination";
        ByteBuffer_release(b);
    }
    char one[1] = {'#'};
    // A missing source counts as an empty string, but a missing destination is an error.
    EXPECT_EQ(Unmarshaller_copy(one, 1, nullptr), 0);
    EXPECT_EQ(one[0], 0);
    EXPECT_EQ(Unmarshaller_copy(nullptr, 4, nullptr), -1);
}

// Releasing only the decoder leaves a sequence that its owner can still release once.
TEST(VqxsDecoder, ReleaseResultSequenceDropsOnlyTheDecoder) {
    Decoder d;
    ResultHandler* h = d.r->pRH;
    // Clears pUM and leaves the handler alone. The second call therefore meets a null decoder, and
    // ~Decoder can still release the sequence.
    releaseResultSequence(d.r);
    EXPECT_EQ(d.r->pUM, nullptr);
    EXPECT_EQ(d.r->pRH, h);
    releaseResultSequence(d.r);
    releaseResultSequence(nullptr);
}

TEST(VqxsDecoder, FreeMetaDataReleasesAnEntry) {
    // The list is given the entry's release function at creation, so deleting the list needs no
    // separate step for the entry.
    linked_list* l = List_createList(ResultMetaDataResponse_freeMetaData);
    ASSERT_EQ(ResultMetaDataResponse_setMetaData(l, "k", "v"), 0);
    List_deleteList(l);
    ResultMetaDataResponse_freeMetaData(nullptr);
}

TEST(VqxsDecoder, NodeNameFromTheTableOrBytesAndClearedPerItem) {
    Decoder d;
    vqxs_result_unmarshaller* u = d.r->pUM;
    ByteBuffer* local = ByteBuffer_create();
    ByteBuffer_assign(local, "a", 1);
    ASSERT_EQ(NameTable_add(u->m_pNameTable, 4, nullptr, local), 0);
    auto name = [&] {
        const ByteBuffer* b = Unmarshaller_getNodeName(u);
        return std::string((const char*)b->pBuffer, b->size);
    };
    struct Case {
        std::function<int()> set;
        std::string expect;
    } cases[] = {
        {[&] { return Unmarshaller_setNodeName(u, 4); }, "a"},
        {[&] { return Unmarshaller_setNodeName(u, 9); }, ""},  // unknown id
        {[&] { ByteBuffer_assign(local, "pi", 2); return Unmarshaller_setNodeNameC(u, local); }, "pi"},
        {[&] { return Unmarshaller_setNodeNameC(u, nullptr); }, ""},
    };
    // The order of the cases matters: each empty result follows a non-empty name, so it proves
    // that the old one was cleared, and the third case changes local, which had held "a".
    for (const Case& c : cases) {
        EXPECT_EQ(c.set(), 0);
        EXPECT_EQ(name(), c.expect);
    }
    // Sets a name again, so that the empty one found after Unmarshaller_next must come from
    // starting the item.
    Unmarshaller_setNodeNameC(u, local);
    Wire w = stream_header();
    text(marker(w), 0, "x");
    d.p.send(reply(w.b, 100));
    ASSERT_EQ(Unmarshaller_next(u), 1);
    EXPECT_EQ(name(), "");
    ByteBuffer_release(local);
}

// A look at an item's start keeps every byte it read: names and fields cut by the window's end
// are still there when the item is decoded.
TEST(VqxsDecoder, ALookAtTheItemStartAcrossTheWindowsEndConsumesNothing) {
    // Each step moves the second item one byte further along, so the window's end falls at a
    // different place in its records each time.
    for (int pad = 4020; pad <= 4110; pad++) {
        Decoder d;
        Wire w = stream_header();
        text(marker(w), 0, std::string(pad, 'p'));
        // "zz" comes first but has id 2. The element refers to id 1, so the look has to read past
        // both names and find "a" by its id.
        element(name(name(marker(w), 2, "zz"), 1, "a"), 0, 1);
        text(w, 1, "t");
        d.p.send(reply(w.b, 1000));
        vqxs_result_unmarshaller* u = d.r->pUM;
        ASSERT_EQ(Unmarshaller_next(u), 1);
        Unmarshaller_processAll(u, d.r->pRH);
        ASSERT_EQ(Unmarshaller_next(u), 1);
        ASSERT_EQ(Unmarshaller_getItemKind(u), 1) << pad;
        const ByteBuffer* n = Unmarshaller_getNodeName(u);
        EXPECT_EQ(std::string((const char*)n->pBuffer, n->size), "a") << pad;
        // The handler still holds the first item's padding, which would otherwise precede the
        // second text.
        ResultHandler_reset(d.r->pRH);
        Unmarshaller_processAll(u, d.r->pRH);
        EXPECT_EQ(std::string(ResultHandler_getString(d.r->pRH)),
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>t</a>") << pad;
        EXPECT_EQ(Unmarshaller_next(u), 0);
    }
}

// An item with no node at its start has no kind; a kind that is not decoded is reported as it is.
TEST(VqxsDecoder, ALookFindsNoKindWithoutANode) {
    Decoder d;
    Wire w = stream_header();
    name(marker(w), 1, "a");
    d.p.send(reply(w.b, 1000));
    // A marker is enough to start an item, so this succeeds although just a name follows. The
    // missing node shows only when the kind is asked for.
    ASSERT_EQ(Unmarshaller_next(d.r->pUM), 1);
    EXPECT_EQ(Unmarshaller_getItemKind(d.r->pUM), -2);
}

}  // namespace
