// The reports after the monitor returns, and the process listing's role text.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "vmhost/host.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Sets the global process record to a known state, runs the exit reports and compares what they
// print on stdout with the exact text. The listing test instead hands tesk_init_update_ps an
// argument array of its own and checks the rewritten strings. Since the state is global, each
// report starts from this reset.
void fresh(int own, int flags) {
    memset(&pinfo, 0, sizeof pinfo);
    pinfo.own_pib = (int16_t)own;
    pinfo.flags = flags;
    pinfo.haltc = 11;
    isphant = 0;
    isprinter = 0;
}

std::string halt(int own, int flags, int haltc, int ret) {
    fresh(own, flags);
    // These have to follow fresh, which clears the whole record and sets haltc to 11.
    pinfo.haltc = haltc;
    pinfo.haltaddr = 0x4321;
    pinfo.ret_code = ret;
    CaptureStdout();
    mon_halt(-1013, "m1:cfg");
    return GetCapturedStdout();
}

}  // namespace

TEST(Reports, HaltReport) {
    EXPECT_EQ("\nDisconnected from Virtual Machine 'm1:cfg'\n", halt(3, 0, 11, 0));
    EXPECT_EQ("\nVirtual Machine 'm1:cfg' halted\n", halt(PIB_FLUSH, 0, 11, 0));
    EXPECT_EQ("ERROR: Monitor halt code 5 at 4321\n", halt(3, 0, 5, 0));
    EXPECT_EQ("ERROR: Bad User or User Password\n", halt(3, OPT_QUIET, 11, 1));
    EXPECT_EQ("ERROR: Bad Account or Account Password\n", halt(3, OPT_QUIET, 11, 2));
    EXPECT_EQ("", halt(3, OPT_QUIET | OPT_RETURN, 11, 1));  // the client log-on reports it itself
}

TEST(Reports, ShutdownReportOfALine) {
    fresh(7, 0);
    CaptureStdout();
    mon_shutdown(-1012, 0);
    // The line number comes from own_pib, and the code is printed again as 32 bits: 1012 is 0x3f4,
    // so -1012 reads 0xfffffc0c.
    EXPECT_EQ("\r\nQ4 process terminated. Line 7. Code -1012 (0xfffffc0c)\n\n", GetCapturedStdout());
    fresh(PIB_ODBC, 0);
    CaptureStdout();
    mon_shutdown(-5, 0);
    EXPECT_EQ("", GetCapturedStdout());
}

TEST(Reports, ProcessListingShowsTheRole) {
    // The strings lie end to end in one block, at offsets 0, 5 and 10. "flusher" needs 8 bytes and
    // the second string has only 5, so argv[1] has to be moved for the new text to fit.
    char area[] = "prog\0arg1\0arg2-longer";
    char* argv[] = {area, area + 5, area + 10, nullptr};
    q4argv = argv;
    q4argc = 3;
    tesk_init_update_ps("tesk0:cfg", "flusher");
    EXPECT_STREQ("q4", argv[0]);
    EXPECT_STREQ("flusher", argv[1]);
    EXPECT_STREQ("tesk0", argv[2]);
    // area and argv are locals, so the globals must not keep pointing at them after the test.
    q4argv = nullptr;
    q4argc = 0;
}
