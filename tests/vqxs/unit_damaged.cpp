// Damaged input from the server: replies and result streams with bytes changed, cut or inserted
// at random (a fixed seed) are decoded to the end without a crash, a hang or a leak, and every item
// text that comes out is a NUL-terminated string.
#include "vqxs_fixture.h"

#include <random>

namespace {

// A reply carrying a stream with most record kinds: names, elements, attributes, text in pieces,
// comment, PI, CDATA, namespace, document, doctype, atomic value, binary, error and warning.
Bytes sample_reply() {
    // Builds the record stream in s, then wraps it in r as a reply cut into chunks. 0x7FFF starts
    // an item and occurs three times, which is the count the undamaged round expects.
    Wire s;
    s.raw("QUENMORDAX").byte(0).byte(1).byte(0).byte(0).sstr("UTF-8");
    s.shrt(0x7FFF).shrt(0x7FFD).shrt(1).absent().sstr("a").shrt(0x7FFD).shrt(2).sstr("urn:x").sstr("k");
    s.shrt(1).i32(0).shrt(0).shrt(1).shrt(0).sstr("p");
    s.shrt(13).i32(0).sstr("p").sstr("urn:p").shrt(1).shrt(0);
    // The high bit 0x8000 says that another piece of the same node follows, so "v1" and "v2" form
    // one attribute value.
    s.shrt(2 | 0x8000).i32(0).shrt(1).shrt(2).shrt(0).absent().sstr("v1").shrt(0);
    s.shrt(2).i32(0).shrt(1).shrt(2).shrt(0).absent().sstr("v2").shrt(0);
    // The sequence "]]>" is split across two pieces of one text node. The following records
    // likewise carry "--", "?>" and "]]>" inside a comment, a PI and a CDATA section.
    s.shrt(3 | 0x8000).i32(0).shrt(1).sstr("t]]").shrt(3).i32(0).shrt(1).sstr(">u");
    s.shrt(8).i32(0).shrt(1).sstr("c--").shrt(7).i32(0).shrt(1).sstr("pi").sstr(" ").sstr("d?>");
    s.shrt(4).i32(0).shrt(1).sstr("x]]>").shrt(18).i32(0).sstr("bin").shrt(1).shrt(3).raw("\x01\x02\x03");
    s.shrt(0x7FFF).shrt(9).sstr("urn:doc").shrt(10).i32(0).sstr("d").absent().sstr("<!ENTITY e 'v'>").shrt(0);
    s.shrt(0x7FFF).shrt(16).shrt(1).sstr("42").shrt(0x7FE9).sstr("E").sstr("m").shrt(0x7FEA).sstr("W").sstr("w");
    Wire r;
    r.i32(1).byte(1).shrt(1).named("is-xml").named("boolean").i32(1).i32(1).byte(1).byte(0).shrt(0).byte(0xFF);
    r.i32(1).byte(2);
    // Chunks of 9 bytes make records straddle chunk borders. The last chunk may be shorter, and a
    // length of -1 ends the list.
    for (size_t i = 0; i < s.b.size(); i += 9) {
        size_t n = std::min<size_t>(9, s.b.size() - i);
        r.i32((int)n).raw(Bytes(s.b.begin() + i, s.b.begin() + i + n));
    }
    return r.i32(-1).shrt(-2).b;
}

// Works on its own copy and makes one to four edits. Cutting at position 0 empties the buffer, and
// the loop must stop then, since rng() % 0 is undefined.
Bytes damage(Bytes b, std::mt19937& rng) {
    int edits = 1 + rng() % 4;
    for (int i = 0; i < edits && !b.empty(); i++) {
        size_t at = rng() % b.size();
        switch (rng() % 4) {
            case 0: b[at] = (unsigned char)rng(); break;
            // 0x7F and 0xFF are the bytes that markers such as 0x7FFF and negative lengths consist
            // of, so this edit tends to produce extreme values.
            case 1: b[at] = (unsigned char)(rng() % 2 ? 0xFF : 0x7F); break;
            case 2: b.insert(b.begin() + at, (unsigned char)rng()); break;
            case 3: b.resize(at); break;
        }
    }
    return b;
}

TEST(VqxsDamagedInput, ResultStreamsDecodeToTheirEndWithoutFault) {
    // One generator serves all rounds, so repeating a failing round means running the earlier ones
    // first.
    std::mt19937 rng(20261214);
    const Bytes good = sample_reply();
    for (int round = 0; round < 400; round++) {
        PairConnection p;
        // Round 0 sends the sample unchanged, which proves that the damaged rounds start from a
        // stream that really decodes.
        p.send(round == 0 ? good : damage(good, rng));
        // Closing the sending side lets a decoder that wants more bytes than were sent find an end
        // instead of waiting.
        p.hang_up();
        vqxs_query_expression* e = (vqxs_query_expression*)calloc(1, sizeof(vqxs_query_expression));
        vqxs_result_sequence* r = ResultSequence_create(e, p.c);
        ASSERT_NE(r, nullptr);
        int items = 0;
        while (Unmarshaller_next(r->pUM) && items < 100) {
            ResultHandler_reset(r->pRH);
            Unmarshaller_processAll(r->pUM, r->pRH);
            const char* text = ResultHandler_getString(r->pRH);
            ASSERT_NE(text, nullptr);
            (void)strlen(text);
            items++;
        }
        // Reaching the loop's limit of 100 counts as a stream that does not end.
        EXPECT_LT(items, 100) << "round " << round;
        if (round == 0) {
            EXPECT_EQ(items, 3);
        }
        // The sequence was created from e, so it is released before e and its messages are freed.
        ResultSequence_release(r);
        free(e->pErrorMsg);
        free(e->pWarningMsg);
        free(e);
    }
}

TEST(VqxsDamagedInput, HandshakeAndSessionRepliesAreRefusedCleanly) {
    Wire jca;
    jca.i32(1).byte(5).byte(1);
    session_param(jca, 1, "port", "7").byte(0).byte(0xFF);
    Wire logon;
    logon.i32(1).byte(0).byte(0);
    session_param(logon, 1, "session-id", "s1").byte(0).byte(0xFF);
    std::mt19937 rng(7);
    for (int round = 0; round < 300; round++) {
        // Even rounds test the handshake and odd ones the logon, so rounds 0 and 1 send each reply
        // once undamaged and must succeed.
        bool handshake = round % 2 == 0;
        PairConnection p;
        p.send(round < 2 ? (handshake ? jca.b : logon.b) : damage(handshake ? jca.b : logon.b, rng));
        p.hang_up();
        int rc = handshake ? JCASpecificRequest_writeJCARequest(p.c, 1) : SessionRequest_writeSessionRequest(p.c, 0);
        if (round < 2) {
            EXPECT_EQ(rc, 0) << VQXS_API_ERROR_MSG;
        }
        // Some edits leave a reply acceptable, so success is allowed here. A refusal, however,
        // must have set an error code.
        if (rc != 0) {
            EXPECT_GE(VQXS_API_ERROR_CODE, 1002);
        }
        // Even a damaged session id has to end with a terminator inside its array.
        EXPECT_LT(strlen(p.c->sessionId), sizeof p.c->sessionId);
    }
}

}  // namespace
