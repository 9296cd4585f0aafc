// The web-services process's answer to its ACQUIRE marks its own PIB entry and no other: the
// client's value for the kinds that keep one, the terminal word cleared for the others; a PIB number
// that is not the process's own, beyond the table, or held by another live process is left alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "bridges/ws/ws.h"
#include "q4/mcb.h"
#include "q4/pib.h"
#include "vmhost/vmhost.h"

namespace {

constexpr size_t CLIENT_VALUE = 0x7C, TERM_WORD = 0x2A;

struct WsPib : ::testing::Test {
    std::vector<PIB> pibs = std::vector<PIB>(4);
    MCB mcb{};
    int fds[2] = {-1, -1};
    Q4Client client{};
    pinfo_t saved = pinfo;
    // Each case starts from a fresh table and ends with the process's record as it was.
    void prepare() {
        ASSERT_EQ(0, pipe(fds));
        for (PIB& p : pibs) std::memset(&p, 0xAA, sizeof p);
        for (PIB& p : pibs) p.pid = 0;
        mcb.npibs = static_cast<uint16_t>(pibs.size());
        mcb.pib_table = reinterpret_cast<uint64_t>(pibs.data());
        pinfo.ra = reinterpret_cast<decltype(pinfo.ra)>(&mcb);
        pinfo.own_pib = 2;
        client.msg_out = fds[1];
        client.reference = 9;
        g_pQ4Client = &client;
    }
    void finish() {
        pinfo = saved;
        g_pQ4Client = nullptr;
        close(fds[0]);
        close(fds[1]);
    }
    int32_t value_of(int n) {
        int32_t v;
        std::memcpy(&v, reinterpret_cast<uint8_t*>(&pibs[n]) + CLIENT_VALUE, sizeof v);
        return v;
    }
    uint16_t term_of(int n) {
        uint16_t v;
        std::memcpy(&v, reinterpret_cast<uint8_t*>(&pibs[n]) + TERM_WORD, sizeof v);
        return v;
    }
};

TEST_F(WsPib, OnlyTheProcesssOwnEntryIsMarked) {
    struct Case {
        const char* what;
        int pib, kind;
        pid_t holder;
        bool value_written, term_cleared;
    };
    const pid_t other = getppid();   // a live process that is not this one
    const Case cases[] = {
        {"kind 5 keeps the value", 2, 5, 0, true, false},
        {"kind 7 keeps the value", 2, 7, getpid(), true, false},
        {"another kind clears the terminal word", 2, 1, 0, false, true},
        {"not this process's PIB", 1, 5, 0, false, false},
        {"beyond the table", 9, 5, 0, false, false},
        {"held by another live process", 2, 5, other, false, false},
    };
    for (const Case& k : cases) {
        prepare();
        client.kind = k.kind;
        client.value = 0x123456;
        if (k.pib >= 0 && k.pib < static_cast<int>(pibs.size())) pibs[k.pib].pid = k.holder;
        if (k.pib >= 4) pinfo.own_pib = static_cast<int16_t>(k.pib);
        EXPECT_EQ(0, wsAcquireReply(k.pib)) << k.what;
        EXPECT_EQ(k.pib, client.client) << k.what;
        for (int n = 0; n < static_cast<int>(pibs.size()); n++) {
            const bool target = n == k.pib;
            EXPECT_EQ(target && k.value_written ? 0x123456 : int32_t(0xAAAAAAAA), value_of(n)) << k.what << " PIB " << n;
            EXPECT_EQ(target && k.term_cleared ? 0 : 0xAAAA, term_of(n)) << k.what << " PIB " << n;
        }
        finish();
    }
}

}  // namespace
