// A bounded fuzz campaign over the request loop after a log-on as a user of the MAIN account: random
// requests of the file, item, list and string families with arguments drawn from what reaches for
// the SYSTEM account's files (its names, D-pointers to the users file and to system frames, ids and
// items with marks and NULs). Every request is answered, the slave lives to the end, and the users
// file holds the same items with the same bytes afterwards: as the administrator reads them, and on
// the disk, every frame of its groups byte for byte across the fuzzing session (the machine stopped
// before and after it, so that the disk holds every change).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/machine_suite.h"
#include "q4/frame.h"
#include "q4/hwswap.h"

using q4test::client;

namespace {

constexpr int kOk = 0;
constexpr int kRounds = 400;

class RequestFuzz : public q4test::machine_suite<RequestFuzz> {
protected:
    static void SetUpTestSuite() { boot({"--system"}); }
};

// Every item of the users file as the administrator reads it: ids in list order, then each text.
std::string users_bytes(client& admin, int users) {
    const std::string f = std::to_string(users);
    std::string all;
    if (admin.req("48 " + f + " 1").code != kOk) return "<no select>";
    q4test::reply l = admin.req("39 1");
    if (l.code != kOk || l.v.size() < 2) return "<no list>";
    const std::string ids = l.v[1];
    all = ids;
    size_t b = 0;
    for (;;) {
        const size_t e = ids.find("\\F", b);
        const std::string id = ids.substr(b, e == std::string::npos ? std::string::npos : e - b);
        std::string text;
        all += "|" + id + "=" + (admin.read_item(users, id, &text) == kOk ? text : "<unread>");
        if (e == std::string::npos) break;
        b = e + 2;
    }
    return all;
}

// The bytes of the users file's groups on the stopped machine's disk: each group's chain of frames
// (at most kChainMax), from the file's D-pointer as shown ("D\F<base>\F<modulo>..."). Frames lie on
// the disk from KB 8, FID 1 first.
std::string users_on_disk(const q4test::booted_machine& m, const std::string& dptr) {
    constexpr int kChainMax = 64;
    constexpr off_t kFramesAt = 8192;
    const size_t b = dptr.find("\\F"), e = dptr.find("\\F", b + 2);
    if (b == std::string::npos || e == std::string::npos) return "<no D-pointer>";
    const uint32_t base = uint32_t(std::atol(dptr.c_str() + b + 2)), mod = uint32_t(std::atol(dptr.c_str() + e + 2));
    const int fd = open((m.dir + "disk0.dsk").c_str(), O_RDONLY);
    if (fd < 0 || base == 0 || mod == 0) return "<no disk>";
    std::string all;
    frame f;
    for (uint32_t g = 0; g < mod; ++g) {
        uint32_t fid = base + g;
        for (int n = 0; fid && n < kChainMax; ++n) {
            if (pread(fd, &f, sizeof f, kFramesAt + off_t(fid - 1) * q4::kFrameSize) != ssize_t(sizeof f)) {
                all += "<short read>";
                break;
            }
            all.append(reinterpret_cast<const char*>(f.data), q4::kFrameData);
            fid = q4::get_hw(&f.t.fwd);
        }
    }
    close(fd);
    return all;
}

struct picker {
    std::mt19937 rng;
    std::vector<std::string> texts;
    template <class T>
    const T& one(const std::vector<T>& v) { return v[rng() % v.size()]; }
    std::string integer() {
        static const std::vector<std::string> ints = {"0", "1", "2", "3", "4", "5", "6", "7", "-1", "26", "1000",
                                                      "2147483647", "-2147483648"};
        return one(ints);
    }
    std::string text() { return "\"" + one(texts) + "\""; }
    std::string arg() { return rng() % 3 ? integer() : text(); }
};

TEST_F(RequestFuzz, AUserOfMainReachesNothingOfTheUsersFileWhateverItSends) {
    client admin;
    ASSERT_EQ(kOk, admin.start(*m, m->user, m->password, "SYSTEM")) << admin.log();
    q4test::reply o = admin.req("34 1 s:USERS");
    ASSERT_EQ(kOk, o.code);
    const int users = std::atoi(o.v[1].c_str());
    std::string first;
    ASSERT_EQ(kOk, admin.read_item(users, m->user, &first));
    const size_t am = first.find("\\F");
    ASSERT_EQ(kOk, admin.write_item(users, "fuzzer", first.substr(0, am) + "\\FMAIN"));
    std::string users_dptr;
    q4test::reply md = admin.req("34 1 s:MD");
    ASSERT_EQ(kOk, md.code);
    ASSERT_EQ(kOk, admin.read_item(std::atoi(md.v[1].c_str()), "USERS", &users_dptr));
    const std::string before = users_bytes(admin, users);
    ASSERT_NE(std::string::npos, before.find("|fuzzer=")) << before;
    admin.finish();
    ASSERT_TRUE(m->stop());
    const std::string disk_before = users_on_disk(*m, users_dptr);
    ASSERT_GT(disk_before.size(), size_t(q4::kFrameData) - 1) << disk_before;
    ASSERT_TRUE(m->start());

    client c;
    ASSERT_EQ(kOk, c.start(*m, "fuzzer", m->password, "MAIN")) << c.log();
    picker p{std::mt19937(20261215u),
             {"SYSTEM,USERS,", "SYSTEM,MD,", "USERS", "MD", "DATA", "BP", "LISTS", "SYSTEM", "DM,DEVICES,",
              "MAIN,MD,", users_dptr, "D\\F1\\F1\\FU", "D\\F16\\F1\\FUC", "fuzzer", m->user, "intruder",
              "$6$x$y\\FSYSTEM", "a\\0b", "x\\Fy\\Vz\\Sw", "", "\\xFF", "..", "/etc/passwd", "ID1"}};
    // The handlers that take files, items, lists and strings (not the command stream).
    const std::vector<int> codes = {34, 5, 3, 37, 42, 61, 65, 14, 43, 45, 20, 21, 57, 48, 40, 39, 4,
                                    44, 19, 1, 2, 17, 30, 66};
    for (int round = 0; round < kRounds; ++round) {
        const int code = p.one(codes);
        std::string rq = std::to_string(code);
        const int nargs = int(p.rng() % 6);
        for (int a = 0; a < nargs; ++a) rq += " " + p.arg();
        // Most item calls name the files this session opened (numbers 1 to a few).
        q4test::reply r = c.req(rq);
        ASSERT_NE(-1, r.code) << "no answer to " << rq << "\n" << c.log();
    }
    EXPECT_EQ(0, c.finish());
    ASSERT_TRUE(m->stop());
    EXPECT_TRUE(disk_before == users_on_disk(*m, users_dptr)) << "the users file's frames changed on the disk";
    ASSERT_TRUE(m->start());

    client again;
    ASSERT_EQ(kOk, again.start(*m, m->user, m->password, "SYSTEM")) << again.log();
    o = again.req("34 1 s:USERS");
    ASSERT_EQ(kOk, o.code);
    EXPECT_EQ(before, users_bytes(again, std::atoi(o.v[1].c_str())));
}

}  // namespace
