// Starting a slave and taking a host user's identity (each identity change in a child process).
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "api/api.h"
#include "api/pipe.h"
#include "parent/parent.h"

namespace {

TEST(StartSlave, GivesTheSlaveItsPipesAndNameThenClosesTheirEnds) {
    int rd[2], wr[2];
    ASSERT_EQ(0, create_api_pipe(rd));
    ASSERT_EQ(0, create_api_pipe(wr));
    pid_t pid = 0;
    std::string probe = std::string(Q4_TEST_BINARY_DIR) + "/tests/parent/parent_argv_probe";
    ASSERT_EQ(0, start_slave(probe.c_str(), rd, wr, &pid));
    ASSERT_GT(pid, 0);
    std::string want = "q4api_slave\n" + std::to_string(wr[0]) + "\n" + std::to_string(rd[1]) + "\n0\n";
    std::string got(want.size(), '\0');
    ASSERT_EQ((int)want.size(), api_pipe_read_full(rd[0], &got[0], (int)want.size()));
    EXPECT_EQ(want, got);
    // The request pipe reaches the slave.
    ASSERT_EQ(4, api_pipe_write_full(wr[1], "ping", 4));
    char b[4];
    ASSERT_EQ(4, api_pipe_read_full(rd[0], b, 4));
    EXPECT_EQ(0, memcmp(b, "ping", 4));
    // Our copies of the slave's ends are closed: closing ours ends the slave and the reply pipe.
    close(wr[1]);
    EXPECT_EQ(0, api_pipe_read(rd[0], b, 1));
    int st;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    EXPECT_EQ(0, WEXITSTATUS(st));
    close(rd[0]);
}

TEST(StartSlave, AProgramThatCannotRunIs39204) {
    int rd[2], wr[2];
    ASSERT_EQ(0, create_api_pipe(rd));
    ASSERT_EQ(0, create_api_pipe(wr));
    pid_t pid = 0;
    EXPECT_EQ(39204, start_slave("/nonexistent/q4api_slave", rd, wr, &pid));
    EXPECT_EQ(-1, pid);
    for (int fd : {rd[0], rd[1], wr[0], wr[1]}) close(fd);
}

// Runs f in a child; returns its result (0..255) or -1.
int in_child(const std::function<int()>& f) {
    pid_t pid = fork();
    if (pid == 0) _exit(f() & 0xff);
    int st;
    if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
}

// Result codes squeezed into an exit status.
int code_of(int rc) { return rc == 0 ? 0 : rc == API_E_LOGON ? 11 : rc == API_E_IDENTITY ? 12 : 99; }

class HostLogOn : public ::testing::Test {
protected:
    void SetUp() override {
        struct passwd* pw = getpwnam("nobody");
        if (!pw) GTEST_SKIP() << "no user nobody";
        nobody_uid = pw->pw_uid;
        nobody_gid = pw->pw_gid;
        unsetenv(Q4_LOCAL_LOGON_SETTING);
    }
    void TearDown() override { unsetenv(Q4_LOCAL_LOGON_SETTING); }
    std::string local(uid_t u, gid_t g, const char* name = "nobody") {
        return std::string(name) + ":" + std::to_string(u) + ":" + std::to_string(g);
    }
    uid_t nobody_uid = 0;
    gid_t nobody_gid = 0;
};

TEST_F(HostLogOn, LocalIdentityIsRefusedUnlessTheSettingAllowsIt) {
    std::string id = local(nobody_uid, nobody_gid);
    auto try_local = [&](const std::string& ident) {
        return in_child([&] {
            uid_t u = 0;
            int rc = impersonate_user(":local:", ident.c_str(), &u, 1);
            if (rc == 0 && (getuid() != nobody_uid || u != nobody_uid)) return 98;
            return code_of(rc);
        });
    };
    EXPECT_EQ(11, try_local(id)) << "off by default";
    setenv(Q4_LOCAL_LOGON_SETTING, "yes", 1);
    EXPECT_EQ(11, try_local(id)) << "only \"1\" turns it on";
    setenv(Q4_LOCAL_LOGON_SETTING, "1", 1);
    if (geteuid() == 0) EXPECT_EQ(0, try_local(id));
    // Identities that are never taken, setting or not.
    for (const std::string& bad : {local(0, 5), local(nobody_uid, 0), local(nobody_uid + 1, nobody_gid),
                                   std::string("nobody:") + std::to_string(nobody_uid), std::string("nobody::5"),
                                   local(nobody_uid, nobody_gid, "no-such-user-q4"), std::string(""),
                                   std::string("nobody:12x:5")})
        EXPECT_EQ(11, try_local(bad)) << bad;
}

TEST_F(HostLogOn, PasswordIsCheckedWhenAsked) {
    EXPECT_EQ(11, in_child([] {
                  uid_t u;
                  return code_of(impersonate_user("no-such-user-q4", "x", &u, 1));
              }));
    // nobody's stored field is not a hash of any password.
    EXPECT_EQ(11, in_child([] {
                  uid_t u;
                  return code_of(impersonate_user("nobody", "not-the-password", &u, 1));
              }));
    if (geteuid() != 0) GTEST_SKIP() << "taking another identity needs root";
    // Without the password check the user's own ids are taken.
    EXPECT_EQ(0, in_child([&] {
                  uid_t u = 0;
                  int rc = impersonate_user("nobody", "", &u, 0);
                  return rc == 0 && getuid() == nobody_uid && getgid() == nobody_gid && u == nobody_uid ? 0 : code_of(rc) | 64;
              }));
    // A group given by name takes the given group id.
    EXPECT_EQ(0, in_child([&] {
                  uid_t u = 0;
                  char g[] = "grp";
                  klstring grp = {3, g};
                  int rc = log_on_user("nobody", "", &grp, 4321, &u, 0);
                  return rc == 0 && getgid() == 4321 ? 0 : code_of(rc) | 64;
              }));
}

}  // namespace
