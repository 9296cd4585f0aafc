// The end of a session from deep in a program's own calls: q4logoffdeep logs on near the top of its
// stack and logs off 64 frames of 4 KB further down. The machine's side of the log-off must leave
// those frames as they were and return, and the process logs on again and finds its item.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "common/machine/booted_machine.h"

using q4test::booted_machine;

TEST(LogoffStack, ALogoffFarBelowTheLogonKeepsTheFramesBetween) {
    booted_machine m;
    ASSERT_TRUE(m.make() && m.start()) << "the machine did not boot";
    const std::string pw = m.dir + "deep.pw";
    std::ofstream(pw) << m.password << "\n";
    chmod(pw.c_str(), 0600);
    std::string out;
    const int status = m.run({Q4_LOGOFFDEEP, m.machine, m.user, pw, m.account}, &out);
    m.stop();
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("damaged 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("again 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("item kept\n"), std::string::npos) << out;
}
