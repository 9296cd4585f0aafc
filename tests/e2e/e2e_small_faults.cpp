// Smaller answers that once told the client or the program something other than what happened:
// TRIM's "R" mode under either CASING, the machine's MCD and MCX, KLRead's Status after a success.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog_module.h"
#include "common/machine/booted_machine.h"
#include "common/machine/request_codes.h"
#include "session_suite.h"

using q4test::client;
using q4test::reply;

namespace {

using namespace q4test::codes;

std::string line(const reply& r) { return q4test::reply_line(r); }

// TRIM(OUT) under CASING #n: TRIM("xxaxxbxx", "x", mode) into the parameter.
std::string trim_sub(int casing, const char* mode) {
    return std::string(".sub 1\n.argkinds D\n.refs 1\n.locals 2\n.str \"xxaxxbxx\"\n.str \"x\"\n.str \"") + mode +
           "\"\n let_di_2074 d1 #" + std::to_string(casing) + "\n casing_256 d1\n etrim_306 d0 s0 s1 s2\n let_dd_1411 &0 d0\n return_82\n";
}

class SmallFaults : public q4test::session_suite<SmallFaults> {};

// The run of the character is kept as the text has it, whatever the fold table maps it to: the
// example's xaxbx under CASING on and off, and the other modes as before.
TEST_F(SmallFaults, TrimKeepsARunAsItsFirstByteUnderEitherCasing) {
    struct trim_case {
        int casing;
        const char* mode;
        const char* want;
    } cases[] = {
        {0, "R", "xaxbx"}, {1, "R", "xaxbx"}, {0, "", "xaxbx"}, {0, "L", "axxbxx"},
        {0, "T", "xxaxxb"}, {0, "B", "axxb"},  {0, "A", "ab"},
    };
    int k = 0;
    for (const trim_case& t : cases) {
        const std::string name = "TRIMR" + std::to_string(k++);
        ASSERT_TRUE(q4test::catalog_module(c, name, q4test::assemble(*m, trim_sub(t.casing, t.mode))));
        EXPECT_EQ("0|" + std::string(t.want), line(c.req(std::to_string(kSubCall) + " 1 \"" + name + "\" \"\"")))
            << "CASING #" << t.casing << " mode " << t.mode << "\n" << c.log();
    }
}

// MCD and MCX alone are the machine's: decimal to hexadecimal and back (OCONV 33, ICONV 26).
TEST_F(SmallFaults, TheMachinesMcdAndMcxConvert) {
    const struct {
        const char* request;
        const char* answer;
    } cases[] = {
        {"33 \"255\" \"MCD\"", "0|0|FF"}, {"33 \"FF\" \"MCX\"", "0|0|255"}, {"26 \"FF\" \"MCD\"", "0|0|255"},
        {"26 \"255\" \"MCX\"", "0|0|FF"}, {"33 \"-1\" \"mcd\"", "0|0|FFFFFFFFFFFF"},
        {"33 \"255\" \"MCDX\"", "0|0|FF"},   // the run time's own form, as before
    };
    for (const auto& k : cases) EXPECT_EQ(k.answer, line(c.req(k.request))) << k.request;
}

// A read that succeeds answers Status 0, also after a read that found no item.
TEST_F(SmallFaults, KLReadAnswersStatusZeroAfterASuccess) {
    const int f = c.open_file("DATA");
    ASSERT_GT(f, 0);
    ASSERT_EQ(kOk, c.write_item(f, "HERE", "text"));
    const std::string file = std::to_string(f);
    EXPECT_EQ(kNoItem, c.req("37 " + file + " 0 \"NOT.HERE\"").code);
    EXPECT_EQ("0|0|text", line(c.req("37 " + file + " 0 \"HERE\"")));
}

}  // namespace
