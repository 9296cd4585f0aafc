// The abort routines take a named abort kind: a bare number, another enum or an event's raw byte
// must not compile as an abort code, and each name keeps the number stored in PCB byte 0 that the
// debugger and the log-on's break handling read back.
#include <cstdint>
#include <gtest/gtest.h>
#include "monitor/abort.h"

namespace {

using mon::abort_kind;

template <class C>
concept abortable = requires(C c) { mon::abort_code(c); };

template <class C>
concept reg_abortable = requires(C c, addr_reg* r) { mon::abort_reg(c, r); };

static_assert(abortable<abort_kind>);
static_assert(!abortable<int>, "abort_code(8): a bare number");
static_assert(!abortable<uint8_t>, "abort_code(pc->abort_code): a stored byte");
static_assert(!abortable<bool>);
static_assert(reg_abortable<abort_kind>);
static_assert(!reg_abortable<int>, "abort_reg(6, r): a bare number");

// The stored numbers are part of the PCB's layout.
static_assert(uint8_t(abort_kind::err0) == 0 && uint8_t(abort_kind::err2) == 2);
static_assert(uint8_t(abort_kind::event4) == 4 && uint8_t(abort_kind::err5) == 5);
static_assert(uint8_t(abort_kind::err6) == 6 && uint8_t(abort_kind::err7) == 7);
static_assert(uint8_t(abort_kind::err8) == 8 && uint8_t(abort_kind::err11) == 11);
static_assert(uint8_t(abort_kind::errf) == 15);

TEST(AbortKind, EventsAreRaisedWithTheirOwnNumber) {
    for (uint8_t ev = 1; ev <= 15; ++ev) EXPECT_EQ(uint8_t(mon::abort_of_event(ev)), ev);
    EXPECT_EQ(mon::abort_of_event(4), abort_kind::event4);
    // Only the event nibble: the terminal settings above it are no part of the code.
    EXPECT_EQ(uint8_t(mon::abort_of_event(0xA9)), 9);
}

}  // namespace
