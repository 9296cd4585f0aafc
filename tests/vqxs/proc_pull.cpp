// The VQXS client's stream-side operations against the fake server (tests/vqxs/fake_vqxs.py): the
// serializer read as a byte stream, a look at an item's start before it is decoded, and a reply
// that carries several results, each with its own metadata.
#include "vqxs_fixture.h"

namespace {

// A logged-on connection whose work unit has been sent; the test reads the reply itself.
struct Query {
    vqxs_connection* c = nullptr;
    vqxs_query_expression* e = nullptr;
    vqxs_result_unmarshaller* u = nullptr;

    // Connects, logs on and sends the query by hand, stopping short of reading the reply. If the
    // connection or the logon fails it returns early and leaves e and u null, so a test has to
    // check u before using it.
    Query(const FakeServer& f, const char* text) {
        c = vqxs_open(f.url().c_str());
        if (!c || establishOperation(c) != 0) return;
        e = (vqxs_query_expression*)calloc(1, sizeof(vqxs_query_expression));
        e->query = vqxs_strdup(text);
        snprintf(e->queryType, sizeof e->queryType, "query");
        snprintf(e->sessionId, sizeof e->sessionId, "%s", c->sessionId);
        e->pConnection = c;
        vqxs_request* r = c->pRequest;
        r->autoCommit = c->autoCommit;
        r->transactionIsolationLevel = c->transactionIsolationLevel;
        r->cci = c->cci;
        r->requestType = vqxs_wire::STANDARD_QUERY_REQUEST;
        snprintf(r->function, sizeof r->function, "query");
        snprintf(r->sessionId, sizeof r->sessionId, "%s", e->sessionId);
        // The request borrows the text just for the send. The pointer is cleared straight
        // afterwards, so e stays its one holder and the destructor frees it through e.
        r->query = e->query;
        WorkUnitRequest_prepareAndSendByteBuffer(e);
        r->query = nullptr;
        u = Unmarshaller_create(e, c);
    }
    ~Query() {
        // The decoder was created from e and c, so it goes before both of them. u is null here
        // when the constructor gave up or when pulled() has handed the decoder to a serializer.
        Unmarshaller_release(u);
        if (e) {
            free(e->query);
            free(e->pErrorMsg);
            free(e->pWarningMsg);
            free(e);
        }
        vqxs_release_connection(c);
    }
};

// Every item's text through the result handler, as vqxs_next_item builds it (the oracle here).
std::vector<std::string> pushed_items(vqxs_result_unmarshaller* u) {
    ResultHandler* h = ResultHandler_create();
    std::vector<std::string> out;
    // The size limit stops a reply that never ends. It is tested after Unmarshaller_next, so a
    // 21st item would be started but not decoded.
    while (Unmarshaller_next(u) && out.size() < 20) {
        ResultHandler_reset(h);
        Unmarshaller_processAll(u, h);
        out.push_back(ResultHandler_getString(h));
    }
    ResultHandler_release(h);
    return out;
}

// Joins without a separator, because the serializer's byte stream is expected to run from one item
// straight into the next.
std::string joined(const std::vector<std::string>& items) {
    std::string s;
    for (auto& i : items) s += i;
    return s;
}

// A failed connection gives an empty string, which the caller must tell apart from a real result.
std::string pushed(const FakeServer& f, const char* query) {
    Query q(f, query);
    return q.u ? joined(pushed_items(q.u)) : "";
}

// All items pulled in blocks of the given size (1: byte by byte through SerializationHandler_read).
std::string pulled(const FakeServer& f, const char* query, int block) {
    // Uses a connection of its own, so the pulled bytes and the pushed texts come from two
    // separate runs of the same query.
    Query q(f, query);
    if (!q.u) return "";
    SerializationHandler* s = SerializationHandler_create();
    SerializationHandler_setEncodingCPI(s, "UTF-8", 5, 1);
    SerializationHandler_attach(s, q.u);
    // All mode makes the serializer move from item to item by itself. Without it, reading stops at
    // the end of the current item, as the one-item test below shows.
    SerializationHandler_enableAllMode(s, 0);
    // If q.u kept its value, ~Query would release the decoder a second time.
    q.u = nullptr;  // the serializer owns it now
    std::string out;
    // The guard bounds the number of calls, so a serializer that never reports its end fails the
    // comparison instead of hanging the test.
    for (int guard = 0; guard < 100000; guard++) {
        if (block == 1) {
            int b = SerializationHandler_read(s);
            if (b < 0) break;
            out += (char)b;
        } else {
            // 64 bytes hold the offset of 3 plus the largest block used, 61, exactly.
            unsigned char buf[64];
            // The non-zero offset checks that data is placed at buf + 3 and that the returned
            // count leaves the offset out. A negative result ends the loop for an error as well as
            // for the end, and lost bytes then show up in the comparison.
            int n = SerializationHandler_readBuffer(s, buf, sizeof buf, 3, block);
            if (n < 0) break;
            out.append((const char*)buf + 3, n);
        }
    }
    SerializationHandler_close(s);
    SerializationHandler_release(s);
    return out;
}

TEST(VqxsPull, PulledBytesAreTheItemTextsInOrder) {
    FakeServer f({"--chunk", "5"});
    ASSERT_GT(f.port, 0);
    for (const char* query : {"multi", "split", "escape"}) {
        std::string want = pushed(f, query);
        // Without this check, two failed connections would compare as equal empty strings.
        ASSERT_FALSE(want.empty()) << query;
        EXPECT_EQ(pulled(f, query, 1), want) << query;
        // The sizes cover single bytes, small blocks of 7 that can cut an item or an escape
        // anywhere, and 61, which fills pulled()'s buffer to its last byte.
        EXPECT_EQ(pulled(f, query, 7), want) << query;
        EXPECT_EQ(pulled(f, query, 61), want) << query;
    }
}

TEST(VqxsPull, OneItemModeEndsWithTheItemAndBadArgumentsAreRefused) {
    FakeServer f;
    Query q(f, "multi");
    ASSERT_TRUE(q.u);
    // In one-item mode the caller moves the decoder to the item. The serializer then reads just
    // that one.
    ASSERT_EQ(Unmarshaller_next(q.u), 1);
    SerializationHandler* s = SerializationHandler_create();
    SerializationHandler_setEncodingCPI(s, "UTF-8", 5, 1);
    SerializationHandler_attach(s, q.u);
    unsigned char buf[16];
    struct Case {
        unsigned char* array;
        // The array has 16 bytes: 10 + 7 = 17 and 0 + 17 = 17 both pass its end by one, and -1
        // starts before it. A missing array has its own code, 1001.
        int offset, length, code;
    } bad[] = {{nullptr, 0, 1, 1001}, {buf, -1, 1, 1003}, {buf, 10, 7, 1003}, {buf, 0, 17, 1003}};
    for (const Case& c : bad) {
        EXPECT_EQ(SerializationHandler_readBuffer(s, c.array, sizeof buf, c.offset, c.length), -1);
        EXPECT_EQ(VQXS_API_ERROR_CODE, c.code) << c.offset << " " << c.length;
    }
    // Offset 0 with length 16 is the largest request that fits. Getting the whole text "42" also
    // shows that the refused calls above consumed nothing.
    int n = SerializationHandler_readBuffer(s, buf, sizeof buf, 0, sizeof buf);
    EXPECT_EQ(std::string((const char*)buf, n > 0 ? n : 0), "42");
    EXPECT_EQ(SerializationHandler_read(s), -1);
    EXPECT_EQ(SerializationHandler_next(s), 0);
    // The decoder stays the caller's in one-item mode: the next item is still there.
    SerializationHandler_close(s);
    // The buffer can still be fetched after the close, and a second call returns the same one.
    ByteBuffer* cut = SerializationHandler_getCharRefBuffer(s);
    EXPECT_TRUE(cut && cut == SerializationHandler_getCharRefBuffer(s));
    SerializationHandler_release(s);
    ASSERT_EQ(Unmarshaller_next(q.u), 1);
    EXPECT_EQ(Unmarshaller_getItemKind(q.u), 1);
}

// What a look at each item's start finds, and the item text decoded after it.
struct Look {
    int kind, base;
    std::string name, text;
};

// Looks at each item's kind, base type and name first and decodes it afterwards. The order
// matters: the text can come out complete only if the look left the item's bytes in place.
std::vector<Look> looked(vqxs_result_unmarshaller* u) {
    ResultHandler* h = ResultHandler_create();
    std::vector<Look> out;
    while (Unmarshaller_next(u) && out.size() < 20) {
        Look l;
        l.kind = Unmarshaller_getItemKind(u);
        EXPECT_EQ(Unmarshaller_getItemKind(u), l.kind) << "a second look finds the same";
        l.base = Unmarshaller_getItemBaseType(u);
        const ByteBuffer* n = Unmarshaller_getNodeName(u);
        // A node without a name may have a null buffer, so the length is forced to 0 then.
        l.name.assign((const char*)n->pBuffer, n->pBuffer ? n->size : 0);
        ResultHandler_reset(h);
        Unmarshaller_processAll(u, h);
        // Decoding has to arrive at the same kind that the look reported.
        EXPECT_EQ(u->m_itemNodeKind, l.kind);
        l.text = ResultHandler_getString(h);
        out.push_back(l);
    }
    ResultHandler_release(h);
    return out;
}

TEST(VqxsPull, ALookAtTheItemStartConsumesNothing) {
    FakeServer f({"--chunk", "3"});
    std::vector<std::string> want;
    {
        // The reference texts come from a run that never looks ahead. The inner scope ends that
        // connection before the second one opens.
        Query q(f, "multi");
        ASSERT_TRUE(q.u);
        want = pushed_items(q.u);
    }
    Query q(f, "multi");
    ASSERT_TRUE(q.u);
    auto looks = looked(q.u);
    ASSERT_EQ(looks.size(), want.size());
    // Rows hold kind, base type and name. The text column stays empty because the texts are
    // compared with want.
    const Look expect[] = {{16, 1, "", ""}, {1, 0, "a", ""}, {1, 0, "r", ""}, {9, 0, "", ""}, {2, 0, "k", ""}};
    ASSERT_EQ(looks.size(), std::size(expect));
    for (size_t i = 0; i < looks.size(); i++) {
        EXPECT_EQ(looks[i].kind, expect[i].kind) << i;
        EXPECT_EQ(looks[i].base, expect[i].base) << i;
        EXPECT_EQ(looks[i].name, expect[i].name) << i;
        EXPECT_EQ(looks[i].text, want[i]) << i;
    }
}

TEST(VqxsPull, SeveralResultsEachWithItsMetadata) {
    FakeServer f({"--chunk", "4"});
    // Both passes must reach the second result in the same state, whether the first was read to
    // its end or left after one item.
    for (bool readAll : {true, false}) {
        Query q(f, "several");
        ASSERT_TRUE(q.u);
        ASSERT_EQ(Unmarshaller_readMetaDataAndSetStatementId(q.u), 1) << VQXS_API_ERROR_MSG;
        EXPECT_STREQ(q.u->m_statementId, "st1");
        if (readAll) {
            auto first = looked(q.u);
            ASSERT_EQ(first.size(), 2u);
            EXPECT_EQ(first[0].kind, 16);
            EXPECT_EQ(first[0].base, 7);
            EXPECT_EQ(first[0].text, "one");
            EXPECT_EQ(first[1].text, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>x</a>");
        } else {
            // Only the first item: the rest of that result is passed over.
            ASSERT_EQ(Unmarshaller_next(q.u), 1);
        }
        // When readAll is false, an item of the first result is still unread here, and this call
        // has to skip it to find the next metadata.
        ASSERT_EQ(Unmarshaller_readMetaDataAndSetStatementId(q.u), 1) << VQXS_API_ERROR_MSG;
        EXPECT_STREQ(q.u->m_statementId, "st2");
        auto second = looked(q.u);
        ASSERT_EQ(second.size(), 2u);
        EXPECT_EQ(second[0].kind, 7);
        EXPECT_EQ(second[0].name, "p");
        EXPECT_EQ(second[0].text, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><?p d?>");
        EXPECT_EQ(second[1].text, "tail");
        // 0 means no further result, as opposed to -1 for a failure. The old statement id must be
        // gone by then, and no item may follow.
        EXPECT_EQ(Unmarshaller_readMetaDataAndSetStatementId(q.u), 0);
        EXPECT_EQ(q.u->m_statementId, nullptr);
        EXPECT_EQ(Unmarshaller_next(q.u), 0);
    }
}

TEST(VqxsPull, ABrokenReplyIsNotReadOn) {
    FakeServer f({"--bad-footer"});
    Query q(f, "multi");
    ASSERT_TRUE(q.u);
    // Decodes all the items to bring the reader up to the footer; the texts themselves don't
    // matter.
    pushed_items(q.u);
    EXPECT_EQ(MessageInputStream_updateMetaData(q.u), -1);
    EXPECT_EQ(VQXS_API_ERROR_CODE, 1004);
    EXPECT_STREQ(VQXS_API_ERROR_MSG, "MessageInputStream_updateMetaData: getMetaData() failed.");
    // The failure sticks: a later request for metadata fails too and does not report a plain end.
    EXPECT_EQ(Unmarshaller_readMetaDataAndSetStatementId(q.u), -1);
}

}  // namespace
