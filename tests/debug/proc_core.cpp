// A fatal signal in a process of a machine: the monitor logs it and has the debugger write the core
// file with the default selection (frames 3, 6 and 24, then everything "a" names). The file is the
// owner's only, its sections describe themselves, each is filled to a multiple of 4 with zeros, and
// the frames hold what the disk holds. The error log gets the signal's record (code 5).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/machine/test_machine.h"
#include "debug/sdb.h"
#include "machine_guard.h"
#include "monitor/gate/gate.h"
#include "monitor/signals.h"
#include "monitor/upcalls.h"
#include "q4/errlog_rec.h"
#include "q4/hwswap.h"
#include "q4/mpcb.h"
#include "q4/pinfo.h"
#include "vmhost/vmhost.h"

extern "C" int sigmon(int code, void* regs, int zero, int word1, int word2);

using namespace q4test;

namespace {

constexpr int kFatalTrap = 7;   // the code the host's handler posts for a trap or a bus error

std::vector<uint8_t> file_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    const std::string t = s.str();
    return std::vector<uint8_t>(t.begin(), t.end());
}

struct section {
    char letter;
    uint32_t ident, length;
    size_t data;   // offset of the data in the file
};

// The sections in file order; false when the file does not walk to its end exactly or a fill byte
// is not zero.
bool sections_of(const std::vector<uint8_t>& f, std::vector<section>* out) {
    size_t at = 0;
    while (at + 16 <= f.size()) {
        section s;
        uint32_t len, id;
        std::memcpy(&len, &f[at + 4], 4);
        std::memcpy(&id, &f[at + 8], 4);
        s.length = q4::get_hw(&len);
        s.ident = q4::get_hw(&id);
        s.letter = char(f[at + 15]);
        s.data = at + 16;
        const size_t padded = (size_t(s.length) + 3) & ~size_t(3);
        if (s.data + padded > f.size()) return false;
        for (size_t i = s.length; i < padded; ++i)
            if (f[s.data + i] != 0) return false;
        out->push_back(s);
        at = s.data + padded;
    }
    return at == f.size();
}

TEST(CoreDump, AFatalSignalWritesTheCoreFileAndAnErrorLogRecord) {
    frame_machine mc;
    ASSERT_TRUE(create(mc, 32, 40));
    machine_guard g{mc};
    for (uint32_t fid : {3u, 6u, 24u}) {
        std::vector<uint8_t> d(4096, 0);
        std::memset(d.data(), int(fid), 4000);
        write_frame(mc, fid, d.data());
    }
    std::ofstream(mc.dir + "yx.log");
    const int rc = in_child([&] {
        setenv("Q4_USRTMP", mc.dir.c_str(), 1);
        enter(mc, 1);
        pinfo.flags |= OPT_DEBUGGER;
        sdb_install();
        mon_up.logperr = logperr;
        gmpcb.ftty[1] = -1;   // no debugger terminal: the entry after the dump has nobody to talk to
        static const uint8_t code[2] = {0x90, 0x90};
        uint64_t regs[17] = {};
        regs[16] = uint64_t(code);
        sigmon(kFatalTrap, regs, 0, 0, 0);
        mon::sig_run_deferred();
        return 0;
    });
    ASSERT_EQ(0, rc);

    struct stat st;
    ASSERT_EQ(0, lstat((mc.dir + "yx.core").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    const std::vector<uint8_t> f = file_bytes(mc.dir + "yx.core");
    std::vector<section> s;
    ASSERT_TRUE(sections_of(f, &s)) << f.size();
    std::string letters;
    for (const section& x : s) letters += x.letter;
    ASSERT_GE(s.size(), 4u) << letters;
    EXPECT_EQ('M', s[0].letter);
    EXPECT_EQ(4000u, s[0].ident);
    EXPECT_EQ(0, f[s[0].data + s[0].length - 1]) << "the label ends with its zero byte";
    for (int i = 0; i < 3; ++i) {
        const uint32_t fid = i == 0 ? 3 : i == 1 ? 6 : 24;
        EXPECT_EQ('F', s[1 + i].letter) << letters;
        EXPECT_EQ(fid, s[1 + i].ident);
        ASSERT_EQ(4096u, s[1 + i].length);
        EXPECT_EQ(uint8_t(fid), f[s[1 + i].data]);
        EXPECT_EQ(uint8_t(fid), f[s[1 + i].data + 3999]);
    }
    // Then what "a" names: the registers, the process's block, the MCB, the PIBs, the headers.
    EXPECT_NE(std::string::npos, letters.find("R")) << letters;
    EXPECT_NE(std::string::npos, letters.find("LGPB")) << letters;

    const std::vector<uint8_t> log = file_bytes(mc.dir + "yx.log");
    bool found = false;
    for (size_t at = 0; at + sizeof(errlog_head) + 4 <= log.size();) {
        errlog_head h;
        std::memcpy(&h, &log[at], sizeof h);
        found |= h.code == 5 && h.line == 1;
        at += sizeof h + ((size_t(h.length) + 3) & ~size_t(3)) + 4;
    }
    EXPECT_TRUE(found) << log.size();
}

TEST(CoreDump, TheAutomaticDumpNamesItsFileOnTheTerminal) {
    frame_machine mc;
    ASSERT_TRUE(create(mc, 32, 40));
    machine_guard g{mc};
    const std::string want = "\n\rTesk core dump:" + mc.dir + "yx.core";
    const int rc = in_child([&] {
        setenv("Q4_USRTMP", mc.dir.c_str(), 1);
        enter(mc, 1);
        pinfo.flags |= OPT_DEBUGGER;
        sdb_install();
        int p[2];
        if (pipe(p) != 0) return 2;
        gmpcb.ftty[1] = p[1];
        mon_up.sdb_dumpcore();
        close(p[1]);
        std::string seen;
        char b[512];
        for (ssize_t n; (n = read(p[0], b, sizeof b)) > 0;) seen.append(b, size_t(n));
        return seen.rfind(want, 0) == 0 && seen.size() > want.size() ? 0 : 1;
    });
    EXPECT_EQ(0, rc) << want;
    struct stat st;
    EXPECT_EQ(0, lstat((mc.dir + "yx.core").c_str(), &st));
}

TEST(CoreDump, AnExistingCoreFileIsKeptAndNothingIsWritten) {
    frame_machine mc;
    ASSERT_TRUE(create(mc, 32, 40));
    machine_guard g{mc};
    std::ofstream(mc.dir + "yx.core") << "earlier";
    const int rc = in_child([&] {
        setenv("Q4_USRTMP", mc.dir.c_str(), 1);
        enter(mc, 1);
        pinfo.flags |= OPT_DEBUGGER;
        return sdb_write_core("g") == -1 ? 0 : 1;
    });
    EXPECT_EQ(0, rc);
    const std::vector<uint8_t> f = file_bytes(mc.dir + "yx.core");
    EXPECT_EQ("earlier", std::string(f.begin(), f.end()));
}

}  // namespace
