// The typed gate (monitor/gate/gate_calls.h, generated from gate_codes.tsv): a sender takes only its
// own code's operands in their order, and what it sends is what the code's receiver view reads back;
// a routine is registered for a code only when it takes that code's view.
#include <gtest/gtest.h>
#include <cstdint>
#include "monitor/gate/gate_calls.h"
#include "monitor/gate/gate_codes.h"
#include "monitor/vasm.h"
#include "q4/frame.h"
#include "q4/mpcb.h"

namespace {

// Whether gate::call accepts these operands for the code C: a swapped, missing or extra operand, or
// a code of another operand list, must not compile.
template <auto C, class... A>
concept sendable = requires(A... a) { gate::call(nullptr, C, a...); };

using str = sdata_t**;
using file = file_ref*;

static_assert(sendable<gate::READ, str, file, str>);
static_assert(!sendable<gate::READ, file, str, str>, "READ: id and file swapped");
static_assert(!sendable<gate::READ, str, file>, "READ: target missing");
static_assert(sendable<gate::READV, int, str, file, str>);
static_assert(!sendable<gate::READV, str, file, str>, "READV: the attribute comes first");
static_assert(!sendable<gate::READV, str, file, str, int>, "READV: the attribute put last");
static_assert(sendable<gate::OPEN, file, str, str>);
static_assert(!sendable<gate::OPEN, str, str, file>, "OPEN: the file_ref comes first");
static_assert(sendable<gate::GROUP_HOLD, file, uint32_t, uint32_t, str, uint8_t**>);
static_assert(!sendable<gate::GROUP_HOLD, file, uint32_t, uint32_t, uint8_t**, str>, "GROUP_HOLD: id and frame swapped");
static_assert(sendable<gate::ACCESS_SET, int, str>);
static_assert(sendable<gate::ACCESS_SET, int, int>);

// The named sender of a code is the same check.
template <class... A>
concept readable = requires(A... a) { gate::read(nullptr, a...); };
static_assert(readable<str, file, str>);
static_assert(!readable<file, str, str>);

// The receiving side: the registry row of a code is formed only for a routine that takes the code's
// own view, so a routine reading another code's operands, or the raw block, does not compile.
template <auto C, auto Fn>
concept receivable = requires { gate::receiver<C, Fn>; };

int takes_read(gate::read_view, int, int) { return 0; }
int takes_readv(gate::readv_view, int, int) { return 0; }
int takes_open(gate::open_view, int, int) { return 0; }
int takes_words(const uint64_t*, int, int) { return 0; }
int takes_read_without_count(gate::read_view, int) { return 0; }

static_assert(receivable<gate::READ, takes_read>);
static_assert(receivable<gate::READU_STATUS, takes_read>, "READU_STATUS has READ's operand list");
static_assert(receivable<gate::READV, takes_readv>);
static_assert(!receivable<gate::READ, takes_readv>, "READ's routine reading READV's view");
static_assert(!receivable<gate::READV, takes_read>, "READV's routine reading READ's view");
static_assert(!receivable<gate::OPEN, takes_read>, "OPEN's routine reading READ's view");
static_assert(!receivable<gate::READ, takes_open>, "READ's routine reading OPEN's view");
static_assert(!receivable<gate::READ, takes_words>, "a routine reading the raw argument block");
static_assert(!receivable<gate::READ, takes_read_without_count>, "a routine of another signature");
static_assert(gate::receiver<gate::READV, takes_readv>.code == gate::READV);

// What a routine registered through its receiver row is handed: the caller's words as its view, the
// count and the operation as the registry passes them.
struct seen_readv {
    int attr = 0;
    sdata_t** id = nullptr;
    file_ref* file = nullptr;
    int count = 0, op = 0;
} g_seen;
int records_readv(gate::readv_view v, int count, int op) {
    g_seen = {v.attr(), v.id(), v.file(), count, op};
    return 42;
}

TEST(GateCalls, AReceiverHandsTheCallersWordsToItsRoutineAsTheCodesView) {
    sdata_t* id = nullptr;
    sdata_t* target = nullptr;
    file_ref fr{};
    const auto words = gate::readv_view::pack(9, &id, &fr, &target);
    constexpr gate::receiver_row row = gate::receiver<gate::READV, records_readv>;
    EXPECT_EQ(42, row.fn(words.data(), 4, 1));
    EXPECT_EQ(9, g_seen.attr);
    EXPECT_EQ(&id, g_seen.id);
    EXPECT_EQ(&fr, g_seen.file);
    EXPECT_EQ(4, g_seen.count);
    EXPECT_EQ(1, g_seen.op);
}

// A call without a context is refused by the gate after it copied the operands into cp_args, which
// is where the code's routine reads them.
const uint64_t* sent() { return gmpcb.cp_args; }

TEST(GateCalls, WhatASenderSendsItsViewReadsBack) {
    sdata_t* id = nullptr;
    sdata_t* target = nullptr;
    file_ref fr{};
    EXPECT_EQ(-1, gate::readv(nullptr, 7, &id, &fr, &target));
    const gate::readv_view rv{sent()};
    EXPECT_EQ(7, rv.attr());
    EXPECT_EQ(&id, rv.id());
    EXPECT_EQ(&fr, rv.file());
    EXPECT_EQ(&target, rv.target());

    uint8_t* frame = nullptr;
    EXPECT_EQ(-1, gate::group_hold(nullptr, &fr, 0x12345, 0xFFFFFFFFu, &id, &frame));
    const gate::group_hold_view gv{sent()};
    EXPECT_EQ(&fr, gv.file());
    EXPECT_EQ(0x12345u, uint32_t(gv.group()));
    EXPECT_EQ(0xFFFFFFFFu, uint32_t(gv.hash()));
    EXPECT_EQ(&id, gv.id());
    EXPECT_EQ(&frame, gv.frame());

    // A number and an address through the same slot.
    EXPECT_EQ(-1, gate::access_set(nullptr, 18, -3));
    EXPECT_EQ(uint64_t(int64_t(-3)), gate::access_set_view{sent()}.value());
    EXPECT_EQ(-1, gate::access_set(nullptr, 3, &id));
    EXPECT_EQ(reinterpret_cast<uint64_t>(&id), gate::access_set_view{sent()}.value());
}

TEST(GateCalls, SlotsWithoutAnOperandAreSentAsZero) {
    gmpcb.cp_args[0] = gmpcb.cp_args[1] = gmpcb.cp_args[2] = ~0ull;
    file_ref fr{};
    EXPECT_EQ(-1, gate::open_holder(nullptr, &fr));   // three slots, one operand
    EXPECT_EQ(reinterpret_cast<uint64_t>(&fr), sent()[0]);
    EXPECT_EQ(0u, sent()[1]);
    EXPECT_EQ(0u, sent()[2]);
    gmpcb.cp_args[0] = ~0ull;
    EXPECT_EQ(-1, gate::release_all(nullptr));        // no operand: the one slot the gate copies
    EXPECT_EQ(0u, sent()[0]);
}

}  // namespace
