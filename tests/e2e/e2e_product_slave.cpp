// The product's slave over its pipes, through q4client: it starts, shakes hands and answers a
// log-on it cannot complete (no such machine) with a clean refusal.
#include <gtest/gtest.h>
#include <unistd.h>

#include "api/q4client_run.h"

namespace {

std::string product_slave() { return std::string(Q4_TEST_BINARY_DIR) + "/src/api/q4api_slave"; }

class ProductSlave : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(product_slave().c_str(), X_OK) != 0) GTEST_SKIP() << "q4api_slave not built";
        dir = make_temp_dir();
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { remove_tree(dir); }
    RunResult client(const std::vector<std::string>& args) {
        std::vector<std::string> env = {"Q4_LIBDIR=" + dir, "Q4_USRTMP=" + dir, "Q4_TMPDIR=" + dir};
        return run_client(args, dir, env, "", product_slave());
    }
    std::string dir;
};

TEST_F(ProductSlave, LogOnToAMissingMachineIsRefusedCleanly) {
    RunResult r = client({"-u", "U", "-p", "PW", "-a", "no-such-machine-q4:ACCT", "86"});
    EXPECT_EQ(1, r.status) << r.out << r.err;
    // The client is told the cause in the message file's fixed words; the start-up's own words, which
    // name the file looked for, go to the slave's standard error.
    EXPECT_EQ("handshake GGA\nlogon 80011 (log-on failed)\n"
              "  message \"Log-on refused: no usable machine configuration at the path given (name the machine "
              "by its configuration, DIR/tesk0).\"\nslave exit 0\n",
              r.out);
    EXPECT_NE(std::string::npos, r.err.find("log-on refused: no machine configuration at no-such-machine-q4")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("Cannot open configuration file: No such file or directory")) << r.err;
}

TEST_F(ProductSlave, VersionsOutOfRange) {
    RunResult r = client({"--comms-version", "5", "-a", "m:A"});
    EXPECT_EQ("handshake GGA\nlogon 39123 (comms version outside 2 to 4)\nslave exit 0\n", r.out);
    r = client({"--client-version", "7", "-a", "m:A"});
    EXPECT_EQ("handshake GGA\nlogon 39122 (client version outside 2 to 6)\nslave exit 0\n", r.out);
}

}  // namespace
