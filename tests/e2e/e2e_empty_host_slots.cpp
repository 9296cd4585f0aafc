// An empty host-function slot answers the program -1, the value the slot's function gives.
#include <gtest/gtest.h>

#include <string>

#include "catalog_module.h"
#include "common/machine/booted_machine.h"
#include "common/machine/request_codes.h"
#include "session_suite.h"

using q4test::client;
using q4test::reply;

namespace {

using namespace q4test::codes;

class EmptyHostSlots : public q4test::session_suite<EmptyHostSlots> {};

// Every slot of the message-queue table (7) and of the site table (15) is empty and answers -1, as a
// number the program can compare with -1.
TEST_F(EmptyHostSlots, AnEmptyHostSlotAnswersMinusOne) {
    const struct {
        const char* name;
        const char* code;   // slot in bits 8-15, argument count in 16-19, table in 20-23
    } slots[] = {{"SLOT7", "0x700500"}, {"SLOT15", "0xF00500"}, {"SLOT15B", "0xF07F00"}};
    for (const auto& s : slots) {
        const std::string src = std::string(".sub 1\n.argkinds D\n.refs 1\n.locals 1\n.int ") + s.code +
                                "\n unix_bi_272 d0 i0\n let_dd_1411 &0 d0\n return_82\n";
        ASSERT_TRUE(q4test::catalog_module(c, s.name, q4test::assemble(*m, src)));
        const reply r = c.req(std::to_string(kSubCall) + " 1 \"" + s.name + "\" \"\"");
        EXPECT_EQ(kOk, r.code) << s.name << "\n" << c.log();
        ASSERT_EQ(1u, r.v.size()) << s.name;
        EXPECT_EQ("-1", r.v[0]) << s.name;
    }
}

}  // namespace
