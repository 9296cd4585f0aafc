// VQXS output encoder writes with their secondary buffer, the stack kept in a list, and names
// added to the serializer's name table by the caller.
#include "vqxs_fixture.h"

#include <functional>

namespace {

// The length comes from size, so the bytes need no terminator and any zero byte among them is
// kept.
std::string text_of(const ByteBuffer* b) { return std::string((const char*)b->pBuffer, b->size); }

// Owns the two buffers of one test case and releases both at the end of the scope. It holds bare
// pointers, so a copy would release them twice; keep it a plain local.
struct Buffers {
    ByteBuffer* primary = ByteBuffer_create();
    ByteBuffer* secondary = ByteBuffer_create();
    Buffers(const std::string& fill, int capacity, const std::string& second) {
        // Reserving has to come before the assign, because capacity 0 means that no room is asked
        // for. An empty fill then leaves the primary at capacity 0, which the first write case
        // depends on. The value is a request that gets rounded up: 1 gives 4096.
        if (capacity > 0) ByteBuffer_ensureCapacity(primary, capacity);
        ByteBuffer_assign(primary, fill.data(), (int)fill.size());
        ByteBuffer_assign(secondary, second.data(), (int)second.size());
    }
    ~Buffers() {
        ByteBuffer_release(primary);
        ByteBuffer_release(secondary);
    }
};

// Encoder_write: what lies beyond the primary buffer's capacity before the call is appended to the
// secondary buffer, and the answer is that capacity (or the whole length when it fit).
TEST(VqxsEncoder, WriteSpillsBeyondTheCapacityIntoTheSecondary) {
    std::string big(5000, 'x');
    // Index 4096 is the first byte past a capacity of 4096, so the marker must open the spilled
    // part. Of the 5000 bytes 904 spill, and an error of one byte in either direction moves the
    // 'y'.
    big[4096] = 'y';
    struct Case {
        std::string fill;
        int capacity;
        std::string bytes;
        // 0 is a valid answer here, meaning that nothing fitted; refusals answer -1.
        int rc;
        std::string second;  // the secondary buffer afterwards (it held "s")
    } cases[] = {
        {"", 0, "abc", 0, "sabc"},             // no room at all: everything also goes to the secondary
        {"ab", 1, "cd", 2, "s"},               // capacity 4096 holds the two bytes
        {"", 1, big, 4096, "s" + big.substr(4096)},
    };
    for (const Case& c : cases) {
        Buffers b(c.fill, c.capacity, "s");
        ByteBuffer* bytes = ByteBuffer_create();
        ByteBuffer_assign(bytes, c.bytes.data(), (int)c.bytes.size());
        EXPECT_EQ(Encoder_write(b.primary, b.secondary, bytes), c.rc);
        // The primary receives the whole input even when part of it spills, so the secondary holds
        // a copy of the tail and not bytes moved out of the primary.
        EXPECT_EQ(text_of(b.primary), c.fill + c.bytes);
        EXPECT_EQ(text_of(b.secondary), c.second);
        ByteBuffer_release(bytes);
    }
}

// Encoder_writeCP: what lies beyond the primary buffer's fill before the call replaces the
// secondary buffer's content.
TEST(VqxsEncoder, WriteCPSetsTheSecondaryToTheBytesBeyondTheFill) {
    // The fill length is used as an offset into the new bytes, not into the joined text. With fill
    // "x" and bytes "abc" the offset is 1, so the secondary becomes "bc" and the answer is 1. With
    // "wxyz" and "ab" the answer stops at the input length, 2.
    struct Case {
        std::string fill, bytes;
        int rc;
        std::string second;
    } cases[] = {
        {"", "abc", 0, "abc"},
        {"x", "abc", 1, "bc"},
        {"xyz", "abc", 3, "old"},  // the fill covers the length: the secondary is left alone
        {"wxyz", "ab", 2, "old"},
    };
    for (const Case& c : cases) {
        // Starting from "old" tells the three outcomes apart: replaced, appended to, or left
        // alone.
        Buffers b(c.fill, 0, "old");
        EXPECT_EQ(Encoder_writeCP(b.primary, b.secondary, (const unsigned char*)c.bytes.data(), (int)c.bytes.size()),
                  c.rc) << c.fill;
        EXPECT_EQ(text_of(b.primary), c.fill + c.bytes);
        EXPECT_EQ(text_of(b.secondary), c.second);
    }
}

TEST(VqxsEncoder, BadArgumentsAreRefused) {
    Buffers b("", 0, "");
    ByteBuffer* bytes = ByteBuffer_create();
    const unsigned char* raw = (const unsigned char*)"ab";
    struct Case {
        // The calls are wrapped so that both functions fit in one table. They capture by reference
        // and run only in the loop below, after the error code has been cleared.
        std::function<int()> call;
        // Both functions report under the name Encoder_write, so the text alone does not tell
        // which of them refused.
        const char* message;
    } cases[] = {
        {[&] { return Encoder_write(nullptr, b.secondary, bytes); }, "Encoder_write destination buffer is NULL."},
        {[&] { return Encoder_write(b.primary, nullptr, bytes); }, "Encoder_write secondary buffer is NULL."},
        {[&] { return Encoder_write(b.primary, b.secondary, nullptr); }, "Encoder_write string to render is NULL."},
        {[&] { return Encoder_writeCP(nullptr, b.secondary, raw, 2); }, "Encoder_write destination buffer is NULL."},
        {[&] { return Encoder_writeCP(b.primary, nullptr, raw, 2); }, "Encoder_write secondary buffer is NULL."},
        {[&] { return Encoder_writeCP(b.primary, b.secondary, nullptr, 2); }, "Encoder_write string to render is NULL."},
        {[&] { return Encoder_writeCP(b.primary, b.secondary, raw, 0); }, "Encoder_write string size is invalid."},
    };
    for (const Case& c : cases) {
        // Clearing the code makes each case set it anew. The message is not cleared, but
        // neighbouring cases expect different texts, so one left over from the case before would
        // fail the comparison.
        VQXS_API_ERROR_CODE = 0;
        EXPECT_EQ(c.call(), -1) << c.message;
        EXPECT_EQ(VQXS_API_ERROR_CODE, 1001);
        EXPECT_STREQ(VQXS_API_ERROR_MSG, c.message);
    }
    // A refused call must not leave half its work behind: with a null secondary, for example, the
    // valid primary may not have taken the bytes already.
    EXPECT_EQ(b.primary->size, 0);
    EXPECT_EQ(b.secondary->size, 0);
    ByteBuffer_release(bytes);
}

TEST(VqxsEncoder, StackPopsInReverseOrderThenRefuses) {
    // The items pushed below are addresses of locals, so the list is given no delete function for
    // them.
    linked_list* stack = List_createList(nullptr);
    int a = 1, b = 2;
    ASSERT_EQ(stack_push(stack, &a), 0);
    ASSERT_EQ(stack_push(stack, &b), 0);
    void* top = nullptr;
    EXPECT_EQ(stack_pop(stack, &top), 0);
    EXPECT_EQ(top, &b);
    EXPECT_EQ(stack_pop(stack, &top), 0);
    EXPECT_EQ(top, &a);
    // Gives the target a known value, to show that a refused pop does not write to it.
    top = &a;
    EXPECT_EQ(stack_pop(stack, &top), -1);
    EXPECT_EQ(top, &a);
    EXPECT_EQ(stack->size, 0);
    ASSERT_EQ(stack_push(stack, &a), 0);  // usable again after running empty
    EXPECT_EQ(stack->pHead->pData, &a);
    List_deleteList(stack);
}

TEST(VqxsEncoder, AddedNamesResolveAndHideEarlierOnes) {
    SerializationHandler* s = SerializationHandler_create();
    NameTable* t = NameTable_create();
    // The handler adds to the table it is given, so the test can look the names up in t directly.
    SerializationHandler_setNameTable(s, t);
    ByteBuffer* m = ByteBuffer_create();
    ByteBuffer_assign(m, "mx", 1);  // only the first byte counts
    EXPECT_EQ(SerializationHandler_addName(s, 3, "k"), 0);
    EXPECT_STREQ(NameTable_getLocalName(t, 3), "k");
    // Id 3 already stands for "k". Adding it again is no error, and the later entry wins the
    // lookup.
    EXPECT_EQ(SerializationHandler_addNameC(s, 3, m), 0);
    EXPECT_STREQ(NameTable_getLocalName(t, 3), "m");
    // An empty name is accepted, yet looking it up gives null, the same answer as for an id that
    // was never added.
    EXPECT_EQ(SerializationHandler_addName(s, 0, ""), 0);
    EXPECT_EQ(NameTable_getLocalName(t, 0), nullptr);

    struct Case {
        std::function<int()> call;
        // The two functions differ for a null name: addName sets 1003, addNameC sets 1001. Their
        // messages differ as well, by the "()" after the name.
        int code;
        const char* message;
    } cases[] = {
        {[&] { return SerializationHandler_addName(s, -1, "k"); }, 1003, "SerializationHandler_addName: index is negative."},
        {[&] { return SerializationHandler_addName(s, 1, nullptr); }, 1003, "SerializationHandler_addName: name is null."},
        {[&] { return SerializationHandler_addNameC(s, -1, m); }, 1003, "SerializationHandler_addName(): index is negative."},
        {[&] { return SerializationHandler_addNameC(s, 1, nullptr); }, 1001, "SerializationHandler_addName(): name is null."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), -1) << c.message;
        EXPECT_EQ(VQXS_API_ERROR_CODE, c.code);
        EXPECT_STREQ(VQXS_API_ERROR_MSG, c.message);
    }
    // Id 1 was used by the refused null-name calls, which must leave no entry.
    EXPECT_EQ(NameTable_getLocalName(t, 1), nullptr);
    // Taking the table away makes a call with good arguments fail too, this time with 1001.
    SerializationHandler_setNameTable(s, nullptr);
    EXPECT_EQ(SerializationHandler_addName(s, 1, "k"), -1);
    EXPECT_EQ(VQXS_API_ERROR_CODE, 1001);
    ByteBuffer_release(m);
    NameTable_drop(t);
    SerializationHandler_release(s);
}

}  // namespace
