// VQXS I/O layer over a socket pair: buffer growth, field primitives, UTF fields, the chunked
// input stream, a peer that hangs up and a peer that stays silent (the read ends at its time-out).
#include "vqxs_fixture.h"

#include <time.h>

namespace {

TEST(VqxsByteBuffer, GrowsInWholeStepsPastTheCount) {
    struct Case {
        // The capacity moves in steps of 4096. A need of 4095 stays at one step, while a need of
        // 4096, though a whole step itself, ends at 8192. A second need of 8192 still ends at
        // 8192, so a request that equals the capacity does not always add a step.
        int first, second, capacity;  // two successive needs and the capacity after them
    } cases[] = {{1, 1, 4096}, {4096, 4096, 8192}, {4095, 4095, 4096}, {4096, 8192, 8192}, {4096, 4097, 8192}};
    for (const Case& c : cases) {
        ByteBuffer* b = ByteBuffer_create();
        ASSERT_NE(b, nullptr);
        // A new buffer has no room until the first request; the encoder tests build on this for
        // their case without capacity.
        EXPECT_EQ(b->capacity, 0);
        ASSERT_EQ(ByteBuffer_ensureCapacity(b, c.first), 0);
        ASSERT_EQ(ByteBuffer_ensureCapacity(b, c.second), 0);
        EXPECT_EQ(b->capacity, c.capacity) << c.first << ", " << c.second;
        ByteBuffer_release(b);
    }
    ByteBuffer* b = ByteBuffer_create();
    ASSERT_EQ(ByteBuffer_append(b, "abc", 3), 0);
    ASSERT_EQ(ByteBuffer_appendC(b, 'd'), 0);
    EXPECT_EQ(std::string((char*)b->pBuffer, b->size), "abcd");
    // Assign replaces where append extends: the size drops from 4 to 2 and nothing of "abcd" may
    // show.
    ASSERT_EQ(ByteBuffer_assign(b, "xy", 2), 0);
    EXPECT_EQ(std::string((char*)b->pBuffer, b->size), "xy");
    ByteBuffer_release(b);
}

TEST(VqxsFields, ReadsBigEndianAndAnswersByteCounts) {
    PairConnection p;
    // Eight bytes for four reads of 4, 2, 1 and 1. The short -2 travels as FF FE and must come
    // back sign-extended, not as 65534. The boolean is sent as 7 to show that the reader turns it
    // into 1.
    p.send(Wire().byte(0xFF).byte(0xFF).byte(0xFF).byte(0xFF).shrt(-2).byte(7).byte(0).b);
    int v = 0;
    EXPECT_EQ(readInt(p.c, &v), 4);
    EXPECT_EQ(v, -1);
    EXPECT_EQ(readShort(p.c, &v), 2);
    EXPECT_EQ(v, -2);
    EXPECT_EQ(readBoolean(p.c, &v), 1);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(readByte(p.c, &v), 1);
    EXPECT_EQ(v, 0);

    writeInt(p.c, 0x01020304);
    writeShort(p.c, -1);
    writeUTF(p.c, "ab", 2);
    // received() takes what is there and does not wait, so the writers must have put their bytes
    // on the socket by the time they return. The text field is its length in two bytes, 0002,
    // followed by 6162.
    EXPECT_EQ(hex_of(p.received()), "01020304ffff00026162");
}

TEST(VqxsFields, UtfCountsZeroAndNegative) {
    PairConnection p;
    // Three fields in a row. Unlike readInt, readUTF answers the length of the content without the
    // prefix: "xyz" takes five bytes off the wire and gives 3.
    p.send(Wire().shrt(0).shrt(3).raw("xyz").shrt(-1).b);
    EXPECT_EQ(readUTF(p.c, &p.c->name), 0);
    EXPECT_STREQ(p.c->name.cbuffer, "");
    EXPECT_EQ(readUTF(p.c, &p.c->name), 3);
    EXPECT_STREQ(p.c->name.cbuffer, "xyz");
    // This -1 is the failure answer, not the length that was read; the error code below tells the
    // two apart.
    EXPECT_EQ(readUTF(p.c, &p.c->name), -1);
    EXPECT_EQ(VQXS_API_ERROR_CODE, 1003);
    EXPECT_STREQ(VQXS_API_ERROR_MSG, "UTF read error, invalid length [-1].");
}

TEST(VqxsFields, PeerHangingUpEndsTheReadAsIncomplete) {
    PairConnection p;
    p.send(Wire().byte(1).byte(2).b);
    // The two bytes sent before the close still arrive, so the read gets half an integer and then
    // the end of the stream.
    p.hang_up();
    int v = 0;
    EXPECT_EQ(readInt(p.c, &v), -1);
    EXPECT_EQ(v, 0) << "target unchanged on failure";
    EXPECT_EQ(VQXS_API_ERROR_CODE, 1002);
    EXPECT_STREQ(VQXS_API_ERROR_MSG, "vqxs_read incomplete read");
}

TEST(VqxsFields, SilentPeerEndsTheReadAtItsTimeOutWithoutSpinning) {
    PairConnection p;
    // The time-out is a global shared with the other tests. It is put back right after the read,
    // before any expectation is checked.
    int saved = vqxs_io_timeout_ms;
    vqxs_io_timeout_ms = 300;
    timespec w0, c0, w1, c1;
    // Two clocks run side by side: one for the time passed, one for the processor time used. A
    // busy loop of 300 ms would use about 0.3 s of the latter and break the 0.1 limit.
    clock_gettime(CLOCK_MONOTONIC, &w0);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
    int v;
    EXPECT_EQ(readInt(p.c, &v), -1);
    clock_gettime(CLOCK_MONOTONIC, &w1);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
    vqxs_io_timeout_ms = saved;
    // The nanosecond difference may be negative, and the seconds make up for it: from 1.9 to 2.2
    // is 1 - 0.7 = 0.3.
    double wall = (w1.tv_sec - w0.tv_sec) + (w1.tv_nsec - w0.tv_nsec) / 1e9;
    double cpu = (c1.tv_sec - c0.tv_sec) + (c1.tv_nsec - c0.tv_nsec) / 1e9;
    EXPECT_EQ(VQXS_API_ERROR_CODE, 1002);
    EXPECT_STREQ(VQXS_API_ERROR_MSG, "vqxs_read timed out after 300 ms");
    EXPECT_GE(wall, 0.29);
    EXPECT_LT(wall, 5.0);
    EXPECT_LT(cpu, 0.1) << "waiting must not spin";
}

// The reply around the data: an empty metadata reply and the data header.
Wire reply_prologue() {
    // Callers append the chunks, the end mark and the footer to these bytes.
    Wire w;
    w.i32(1).byte(1).shrt(0).byte(0xFF);  // metadata: no entries, end of stream
    w.i32(1).byte(2);                     // data header
    return w;
}

// The destructor body releases the unmarshaller before the member p goes, so the connection
// outlives the object that reads from it.
struct StreamFixture {
    PairConnection p;
    vqxs_result_unmarshaller* u = nullptr;
    StreamFixture() { u = Unmarshaller_create(nullptr, p.c); }
    ~StreamFixture() { Unmarshaller_release(u); }
    // Passes n both as the size of the array and as the length wanted.
    int read(unsigned char* buf, int n) { return MessageInputStream_readL(u, buf, n, n); }
};

TEST(VqxsInputStream, JoinsChunksAndEndsAfterTheFooter) {
    StreamFixture f;
    // Each chunk is a four-byte length and its data. A length of -1 ends the data, and the
    // two-byte footer -2 reports success.
    f.p.send(reply_prologue().i32(3).raw("abc").i32(2).raw("de").i32(-1).shrt(-2).b);
    unsigned char buf[4096];
    // The read asks for 4096 bytes and so runs on through both chunks, the end mark and the
    // footer. That is why the stream is already exhausted when it answers 5, and why the next read
    // gives -1 and not 0.
    EXPECT_EQ(MessageInputStream_readL(f.u, buf, sizeof buf, sizeof buf), 5);
    EXPECT_EQ(std::string((char*)buf, 5), "abcde");
    EXPECT_TRUE(f.u->pMIS->m_streamExhausted);
    EXPECT_FALSE(f.u->pMIS->m_failed);
    EXPECT_EQ(MessageInputStream_readL(f.u, buf, sizeof buf, sizeof buf), -1);
}

TEST(VqxsInputStream, PartialReadLeavesTheRestOfTheChunk) {
    StreamFixture f;
    f.p.send(reply_prologue().i32(10).raw("0123456789").i32(-1).shrt(-2).b);
    unsigned char buf[16];
    EXPECT_EQ(f.read(buf, 4), 4);
    // Ten bytes less the four taken; the count belongs to the current chunk.
    EXPECT_EQ(f.u->pMIS->m_dataLength, 6);
    EXPECT_EQ(f.read(buf, 6), 6);
    EXPECT_EQ(std::string((char*)buf, 6), "456789");
}

TEST(VqxsInputStream, BadArgumentsAndBadFooter) {
    StreamFixture f;
    unsigned char buf[8];
    // The peer has sent nothing yet, so these refusals must come from the arguments alone, before
    // the socket is touched. Their answer, -9999, is distinct from the -1 for end or failure.
    EXPECT_EQ(MessageInputStream_readOL(f.u, nullptr, 8, 0, 1), -9999);
    // Offset 4 plus 5 wanted makes 9, one more than the array holds.
    EXPECT_EQ(MessageInputStream_readOL(f.u, buf, 8, 4, 5), -9999);
    EXPECT_STREQ(VQXS_API_ERROR_MSG, "The length requested is not valid given the array length and offset.");
    f.p.send(reply_prologue().i32(1).raw("a").i32(-1).shrt(-1).b);
    // The byte that came before the bad footer is still delivered, so the count looks like
    // success. A caller has to look at m_failed as well.
    EXPECT_EQ(f.read(buf, 8), 1);
    EXPECT_TRUE(f.u->pMIS->m_failed);
    EXPECT_EQ(VQXS_API_ERROR_CODE, 1004);
    EXPECT_STREQ(VQXS_API_ERROR_MSG, "MessageInputStream_readDataFooter read failed.");
}

TEST(VqxsInputStream, MetadataWarningCountsAsReadAndExceptionFails) {
    {
        StreamFixture f;
        // The byte after the first integer selects the kind of reply: 3 is a warning, 4 in the
        // next block an exception. The warning becomes a single metadata entry and reading goes on
        // to the data header.
        f.p.send(Wire().i32(1).byte(3).i32(1).byte(2).i32(1).raw("z").i32(-1).shrt(-2).b);
        unsigned char buf[8];
        EXPECT_EQ(f.read(buf, 8), 1);
        ASSERT_NE(f.u->m_pResultMetaData, nullptr);
        ASSERT_EQ(f.u->m_pResultMetaData->size, 1);
        EXPECT_STREQ(((metadata_entry*)f.u->m_pResultMetaData->pHead->pData)->key, "WARNING_RESPONSE");
        EXPECT_FALSE(f.u->pMIS->m_failed);
    }
    {
        StreamFixture f;
        f.p.send(Wire().i32(1).byte(4).b);
        unsigned char buf[8];
        EXPECT_EQ(f.read(buf, 8), -1);
        EXPECT_TRUE(f.u->pMIS->m_failed);
        EXPECT_EQ(VQXS_API_ERROR_CODE, 1004);
        EXPECT_STREQ(VQXS_API_ERROR_MSG, "MessageInputStream_readHeaders: getMetaData error.");
    }
}

TEST(VqxsInputStream, LookAheadAndDiscard) {
    StreamFixture f;
    f.p.send(reply_prologue().i32(2).raw("ab").i32(3).raw("cde").i32(-1).shrt(-2).b);
    EXPECT_EQ(MessageInputStream_isByteAvailable(f.u), 1);
    EXPECT_EQ(MessageInputStream_isByteAvailable(f.u), 1) << "looking again keeps the same byte";
    EXPECT_EQ(MessageInputStream_read(f.u), 'a');
    unsigned char buf[2];
    // These two bytes cross a chunk border: 'b' ends the first chunk and 'c' starts the second.
    EXPECT_EQ(f.read(buf, 2), 2);
    EXPECT_EQ(std::string((char*)buf, 2), "bc");
    // Clearing takes the remaining "de", the end mark and the footer off the socket.
    EXPECT_EQ(MessageInputStream_clearStream(f.u), 0);
    EXPECT_TRUE(f.u->pMIS->m_streamExhausted);
    EXPECT_EQ(MessageInputStream_isByteAvailable(f.u), 0);
    EXPECT_EQ(MessageInputStream_read(f.u), -1);
    // Reading and discarding must not send anything to the server.
    EXPECT_EQ(f.p.received().size(), 0u);
}

}  // namespace
