// Cataloged subroutines end to end: a module assembled with vobjasm is cataloged in the account's
// master dictionary (an item written through the client, catalog.h's form) and called by KLSubCall
// through q4client against a booted machine; two slaves share its image in the machine's program
// cache, whose user count the test reads from the shared BASIC segment itself.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/tool_path.h"
#include "catalog_module.h"
#include "interp/interp.h"
#include "vmhost/vmhost.h"

using q4test::booted_machine;
using q4test::client;

namespace {

constexpr int KL_SUBCALL = 52;
constexpr int API_E_SUBCALL = 30105;
constexpr int API_E_SUB_ABORTED = 30106, API_E_SUB_STOPPED = 30107;
constexpr int CP_ERR_ARG_COUNT = -34;

// Six string parameters: parameter k becomes "<k>:" and its old text.
const char kSixArgs[] =
    ".sub 6\n.argkinds DDDDDD\n.refs 6\n.locals 3\n"
    ".str \"0:\"\n.str \"1:\"\n.str \"2:\"\n.str \"3:\"\n.str \"4:\"\n.str \"5:\"\n"
    " let_ds_1426 d1 s0\n let_dd_1410 d2 &0\n cat_58 d0 d1 d2\n let_dd_1411 &0 d0\n"
    " let_ds_1426 d1 s1\n let_dd_1410 d2 &1\n cat_58 d0 d1 d2\n let_dd_1411 &1 d0\n"
    " let_ds_1426 d1 s2\n let_dd_1410 d2 &2\n cat_58 d0 d1 d2\n let_dd_1411 &2 d0\n"
    " let_ds_1426 d1 s3\n let_dd_1410 d2 &3\n cat_58 d0 d1 d2\n let_dd_1411 &3 d0\n"
    " let_ds_1426 d1 s4\n let_dd_1410 d2 &4\n cat_58 d0 d1 d2\n let_dd_1411 &4 d0\n"
    " let_ds_1426 d1 s5\n let_dd_1410 d2 &5\n cat_58 d0 d1 d2\n let_dd_1411 &5 d0\n"
    " return_82\n";

using q4test::assemble;
using q4test::catalog_module;

// The user count of the cached image whose key ends with name, read from the machine's BASIC segment
// (-1 when there is no such image or no segment).
int cached_users(const booted_machine& m, const std::string& name) {
    const int id = shmget(key_t(uint32_t(m.key) | VM_KEY_BASIC), 0, 0);
    if (id < 0) return -1;
    shmid_ds ds{};
    if (shmctl(id, IPC_STAT, &ds) != 0) return -1;
    char* base = static_cast<char*>(shmat(id, nullptr, SHM_RDONLY));
    if (base == reinterpret_cast<char*>(-1)) return -1;
    const long size = long(ds.shm_segsz);
    const long table = (8 * (size / 10240) + 24 + 1023) / 1024 * 1024;
    auto local = [&](uint64_t shared_address) { return base + (shared_address - VM_BASIC_ADDR); };
    int users = -1;
    char* b = base + table;
    for (int guard = 0; guard < 100000; ++guard) {
        char* img = b + 24;
        const uint32_t in_use = *reinterpret_cast<uint32_t*>(b + 20);
        const std::string key(img + pld_img::KEY);
        if (in_use && key.size() > name.size() && key.compare(key.size() - name.size(), name.size(), name) == 0)
            users = *reinterpret_cast<int32_t*>(img + pld_img::USERS);
        char* next = local(*reinterpret_cast<uint64_t*>(b));
        if (next == base + table || next < base || next >= base + size) break;
        b = next;
    }
    shmdt(base);
    return users;
}

std::string subcall(int n, const std::string& name, const std::vector<std::string>& args) {
    std::string r = std::to_string(KL_SUBCALL) + " " + std::to_string(n) + " \"" + name + "\"";
    for (const std::string& a : args) r += " \"" + a + "\"";
    return r;
}

class SubCall : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        machine_ = new booted_machine;
        ASSERT_TRUE(machine_->make());
        ASSERT_TRUE(machine_->start());
        client c;
        ASSERT_EQ(c.start(*machine_), 0) << c.log();
        module_ = assemble(*machine_, kSixArgs);
        ASSERT_FALSE(module_.empty());
        ASSERT_TRUE(catalog_module(c, "SIXARGS", module_));
    }
    static void TearDownTestSuite() {
        if (machine_) machine_->stop();
        delete machine_;
        machine_ = nullptr;
    }
    static booted_machine* machine_;
    static std::vector<uint8_t> module_;
};
booted_machine* SubCall::machine_ = nullptr;
std::vector<uint8_t> SubCall::module_;

TEST_F(SubCall, SixStringArgumentsComeBackChanged) {
    client c;
    ASSERT_EQ(c.start(*machine_), 0) << c.log();
    q4test::reply r = c.req(subcall(6, "SIXARGS", {"a", "b", "c", "d", "e", "f"}));
    ASSERT_EQ(r.code, 0) << c.log();
    // Argument 1 is the subroutine's last parameter: the arguments are laid out from the end.
    EXPECT_EQ(r.v, (std::vector<std::string>{"5:a", "4:b", "3:c", "2:d", "1:e", "0:f"}));
    // Called again from the same level: the module is not loaded twice, and the values are fresh.
    r = c.req(subcall(6, "_SIXARGS", {"", "x", "", "", "", "y"}));
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(r.v, (std::vector<std::string>{"5:", "4:x", "3:", "2:", "1:", "0:y"}));
    // The session goes on.
    const int md = c.open_file("MD");
    EXPECT_GT(md, 0);
}

TEST_F(SubCall, MissingBadCountsAndTheNextRequest) {
    client c;
    ASSERT_EQ(c.start(*machine_), 0) << c.log();
    q4test::reply r = c.req(subcall(1, "NOSUCHSUB", {"x"}));
    EXPECT_EQ(r.code, API_E_SUBCALL);
    EXPECT_TRUE(r.v.empty());
    // An item of the master dictionary that is not a cataloged program is no subroutine either.
    EXPECT_EQ(c.req(subcall(0, "DATA", {})).code, API_E_SUBCALL);
    // Counts outside 0..16 and more arguments announced than sent are refused; nothing is called.
    EXPECT_EQ(c.req(subcall(17, "SIXARGS", {})).code, CP_ERR_ARG_COUNT);
    EXPECT_EQ(c.req(subcall(-1, "SIXARGS", {})).code, CP_ERR_ARG_COUNT);
    EXPECT_EQ(c.req(subcall(6, "SIXARGS", {"a", "b"})).code, CP_ERR_ARG_COUNT);
    r = c.req(subcall(6, "SIXARGS", {"1", "2", "3", "4", "5", "6"}));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.v.size(), 6u);
}

// A count other than the subroutine's own is refused before the call and the session goes on; a
// subroutine that aborts still has its request answered, as an abort.
TEST_F(SubCall, ACountOtherThanTheModulesOwnAndAnAbort) {
    client c;
    ASSERT_EQ(c.start(*machine_), 0) << c.log();
    EXPECT_EQ(c.req(subcall(2, "SIXARGS", {"a", "b"})).code, CP_ERR_ARG_COUNT);
    EXPECT_EQ(c.req(subcall(0, "SIXARGS", {})).code, CP_ERR_ARG_COUNT);
    EXPECT_EQ(c.req(subcall(6, "SIXARGS", {"1", "2", "3", "4", "5", "6"})).code, 0);
    const std::vector<uint8_t> aborts = assemble(*machine_, ".sub 0\n.line\n abort_158\n");
    ASSERT_FALSE(aborts.empty());
    ASSERT_TRUE(catalog_module(c, "ABORTS", aborts));
    EXPECT_EQ(c.req(subcall(0, "ABORTS", {})).code, API_E_SUB_ABORTED) << c.log();
}

// A subroutine that ran and ended before its RETURN is answered with how it ended, never as one that
// could not be called: a fatal run-time error by its number (negative), ABORT and STOP by codes of
// their own, no argument values with any of them; the error's text, from the message file, is in
// the machine's error log as q4debug prints it. A division by zero is no fatal error: the call
// returns its 0, and the log tells why.
TEST_F(SubCall, ASubroutineThatEndsEarlyIsAnsweredWithHowItEnded) {
    client c;
    ASSERT_EQ(c.start(*machine_), 0) << c.log();
    struct Case {
        const char* name;
        const char* body;
        int code;
    } cases[] = {
        {"FATAL200", ".int 0\n access_188 d0 i0\n return_82\n", -200},   // ACCESS of an item never offered
        {"ABORTS1", " abort_158\n", API_E_SUB_ABORTED},
        {"STOPS1", " exit_69\n", API_E_SUB_STOPPED},
        {"DIVZERO", " let_di_2074 d0 #1\n let_di_2074 d1 #0\n divide_1103 d2 d0 d1\n let_dd_1411 &0 d2\n return_82\n", 0},
    };
    for (const Case& k : cases) {
        const std::vector<uint8_t> module =
            assemble(*machine_, std::string(".sub 1\n.argkinds D\n.refs 1\n.locals 3\n") + k.body);
        ASSERT_FALSE(module.empty()) << k.name;
        ASSERT_TRUE(catalog_module(c, k.name, module)) << k.name;
        const q4test::reply r = c.req(subcall(1, k.name, {"x"}));
        EXPECT_EQ(r.code, k.code) << k.name << "\n" << c.log();
        EXPECT_EQ(r.v.size(), k.code == 0 ? 1u : 0u) << k.name;
    }
    EXPECT_EQ(c.req(subcall(1, "NOSUCHSUB", {"x"})).code, API_E_SUBCALL);
    EXPECT_GT(c.open_file("MD"), 0);   // the session goes on
    std::string log;
    machine_->run({q4test::tool_path("q4debug"), "log", machine_->dir + "yx.log"}, &log);
    for (const char* want : {"text=\"[426] Run-time error 200 in program FATAL200, line 0. ACCESS of an item",
                             "text=\"[426] Run-time error 24 in program DIVZERO, line 0. Division by zero; the result is 0.\""})
        EXPECT_NE(std::string::npos, log.find(want)) << want << "\n" << log;
}

TEST_F(SubCall, TwoSlavesShareOneCachedImage) {
    client a, b;
    ASSERT_EQ(a.start(*machine_), 0) << a.log();
    ASSERT_EQ(b.start(*machine_), 0) << b.log();
    ASSERT_EQ(a.req(subcall(6, "SIXARGS", {"a", "", "", "", "", ""})).code, 0);
    EXPECT_EQ(cached_users(*machine_, "SIXARGS"), 1);
    ASSERT_EQ(b.req(subcall(6, "SIXARGS", {"b", "", "", "", "", ""})).code, 0);
    EXPECT_EQ(cached_users(*machine_, "SIXARGS"), 2);
    // A slave that logs off gives its use back.
    EXPECT_EQ(a.finish(), 0);
    EXPECT_EQ(cached_users(*machine_, "SIXARGS"), 1);
    EXPECT_EQ(b.req(subcall(6, "SIXARGS", {"c", "", "", "", "", ""})).code, 0);
}

}  // namespace
