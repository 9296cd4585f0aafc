// The image's virtual routines inside a machine: the log-on dialogue as the process start hands it
// over, and the file and lock routines called through the real gate (connect, call) with the codes
// and operands the run time sends, on hashed files kept in the machine's buffer pool and disk.
#include <gtest/gtest.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include "common/machine/test_machine.h"
#include "image/image.h"
#include "image/lists.h"
#include "image/routines.h"
#include "image/store/dptr.h"
#include "image/store/hfile.h"
#include "image/store/vmstore.h"
#include "image/routines/common.h"
#include "monitor/blocks.h"
#include "monitor/gate/gate.h"
#include "monitor/gate/vroutine.h"
#include "monitor/pool.h"
#include "monitor/regs.h"
#include "monitor/vasm.h"
#include "q4/buffer.h"
#include "q4/frame.h"
#include "q4/hwswap.h"
#include "q4/image_root.h"
#include "q4/mpcb.h"
#include "q4/ovf_space.h"
#include "q4/pinfo.h"
#include "q4/sdata.h"
#include "q4/selctl.h"
#include "runtime/cp.h"
#include "runtime/level.h"
#include "runtime/logon.h"
#include "runtime/select.h"
#include "runtime/ucommands.h"
#include "runtime/value.h"
#include "vmhost/hostfn.h"

using namespace q4test;

namespace {

constexpr uint32_t kStubMode = 9;
constexpr uint32_t kFrames = 900;
constexpr uint32_t kSpaceFirst = 200;

// Gate codes as the run time sends them.
constexpr uint32_t OPEN = 0x03010F01, CLOSE = 0x01011001;
constexpr uint32_t READ = 0x03010901, READU = 0x03010701, READU_STATUS = 0x03010702;
constexpr uint32_t READV = 0x04010801;
constexpr uint32_t WRITE = 0x03010A01, WRITEU = 0x03010B02, WRITEV = 0x04010C02;
constexpr uint32_t DELETE = 0x02010E02, CLEARFILE = 0x01011402;
constexpr uint32_t RELEASE = 0x02011501, RELEASE_ALL = 0x00011502;
constexpr uint32_t LOCK_ELSE = 0x01012F01, UNLOCK = 0x01012F03;
constexpr uint32_t GROUP_HOLD = 0x05014C01, GROUP_RELEASE = 0x00014D01, FRAME_ATTACH = 0x02014E01;

sdata_t* str(const std::string& s) {
    sdata_t* p = str_alloc(int(s.size()), sd::VAR);
    if (!s.empty()) std::memcpy(p->s, s.data(), s.size());
    return p;
}
std::string text(const sdata_t* p) { return p ? std::string(p->s, size_t(p->l)) : std::string(); }

int put(hf_store* s, const file_ref* f, const std::string& id, const std::string& t) {
    return hf_write(s, f, reinterpret_cast<const uint8_t*>(id.data()), id.size(),
                    reinterpret_cast<const uint8_t*>(t.data()), t.size());
}
int put_dptr(hf_store* s, const file_ref* in, const std::string& id, const file_ref* target) {
    uint8_t t[64];
    const int n = dptr_format(target, t, sizeof t);
    return put(s, in, id, std::string(reinterpret_cast<char*>(t), size_t(n)));
}

// Writes the image's files: the system dictionary with account DEMO, the users file with alice
// (password "secret", account DEMO, the host right), carol (the same without the right) and bob (no
// accounts), DEMO's master dictionary naming DATA
// (updates permitted) and RO (no updates).
bool build_image() {
    hf_store* s = vm_store(q4::kImageSpaceFid);
    if (hf_space_init(s, kSpaceFirst, kFrames) != HF_OK) return false;
    file_ref sys, users, md, dict, data, rodict, ro, ldict, lists;
    const uint32_t U = fr_mod::UPDATES;
    if (hf_create(s, 3, U, &sys) || hf_create(s, 3, U | fr_mod::CASE_SENSITIVE, &users) ||
        hf_create(s, 3, U, &md) || hf_create(s, 1, U, &dict) || hf_create(s, 7, U, &data) ||
        hf_create(s, 1, U, &rodict) || hf_create(s, 1, U, &ro) || put(s, &ro, "old", "kept") ||
        hf_create(s, 1, U, &ldict) || hf_create(s, 3, U, &lists) || put_dptr(s, &md, "LISTS", &ldict) ||
        put_dptr(s, &ldict, "LISTS", &lists))
        return false;
    ro.mod &= ~U;   // RO is named without updates once its item is in
    char hash[256];
    if (pw_hash("secret", hash, sizeof hash, 1)) return false;
    if (put_dptr(s, &sys, "DEMO", &md) || put_dptr(s, &md, "DATA", &dict) || put_dptr(s, &dict, "DATA", &data) ||
        put_dptr(s, &md, "RO", &rodict) || put_dptr(s, &rodict, "RO", &ro) ||
        put(s, &users, "alice", std::string(hash) + "\xFE" + "DEMO\xFEHOST") ||
        put(s, &users, "carol", std::string(hash) + "\xFE" + "DEMO") ||
        put(s, &users, "bob", std::string(hash) + "\xFE"))
        return false;
    frame* f = s->ops->get(s, q4::kImageRootFid, hf::WRITE);
    if (!f) return false;
    image_root r{};
    std::memcpy(r.magic, q4::kImageMagic, 4);
    r.version = q4::kImageVersion;
    r.space_fid = q4::hw_swap(q4::kImageSpaceFid);
    r.system = image_file{q4::hw_swap(sys.mod), q4::hw_swap(uint32_t(sys.base))};
    r.users = image_file{q4::hw_swap(users.mod), q4::hw_swap(uint32_t(users.base))};
    std::memcpy(f->data, &r, sizeof r);
    s->ops->put(s, q4::kImageRootFid, f, hf::WRITE);
    return true;
}

int g_accepts;
int accept_logon() { return 100 + ++g_accepts; }
void refuse_logon() { _exit(42); }

class ImageRoutines : public ::testing::Test {
protected:
    frame_machine mc;
    void SetUp() override {
        ASSERT_TRUE(create(mc, 96, kFrames));
        uint8_t f[4096];
        for (int line = 0; line < 2; ++line) {
            make_pcb(f, kPcb0 + line, kCodeBase, kDbgPcb + line, kCtxFrame + 2 * line);
            write_frame(mc, kPcb0 + line, f);
        }
        write_gate_code(mc, kStubMode);
    }
    void TearDown() override { destroy(mc); }
};

// The process of line `line` as the run time finds it after its start: PCB attached, context frame
// resident, the image's routines registered.
void become_process(frame_machine& mc, int line) {
    enter(mc, line);
    gmpcb.pmode = 0;
    int rc;
    buffer_header* h = mon::read_in(kPcb0 + uint32_t(line), &rc);
    if (h) mon::use_add(h, -1);
    mon::attach_r0();
    for (uint32_t fr : {kCtxFrame + 2u * uint32_t(line), kCtxFrame + 2u * uint32_t(line) + 1}) {
        h = mon::read_in(fr, &rc);
        if (h) mon::use_add(h, -1);
    }
    static uint8_t* stack = static_cast<uint8_t*>(std::aligned_alloc(16, 1 << 16));
    gmpcb.stack_base = reinterpret_cast<uint64_t>(stack + (1 << 16) - 64);
    image_register();
    image_logon = image_logon_ops{accept_logon, refuse_logon};
}

// Runs the log-on dialogue over the stacked answers; its hand-over result (accept's) is returned.
int logon(char* answers) {
    static pinfo_t pi;
    pi.logon_input = answers;
    gmpcb.pinfo = reinterpret_cast<uint64_t>(&pi);
    vroutine_dispatch(abs_entry::LOGON);
    return int32_t(q4::get_hw(&mon::pcb()->acc_lo));
}

// Logged on as alice to DEMO and connected: the gate context of the level.
void* session(frame_machine& mc, int line, bool build) {
    become_process(mc, line);
    if (build && !build_image()) return nullptr;
    char in[] = "alice\\rsecret\\rDEMO\\r\\r";
    if (logon(in) < 100) return nullptr;
    void* ctx = nullptr;
    uint64_t rec[3] = {};
    if (tesk(&ctx, 0x02000000, uint64_t(0), rec) != 0) return nullptr;
    return ctx;
}

int open_file(void* ctx, const char* name, file_ref* fr, const char* section = "data") {
    sdata_t* dict = str(section);
    sdata_t* nm = str(name);
    const int r = tesk(ctx, OPEN, fr, &dict, &nm);
    str_free(&dict);
    str_free(&nm);
    return r;
}

}  // namespace

TEST_F(ImageRoutines, LogonAcceptsOnlyTheRightAnswersAndWipesThePasswords) {
    struct row {
        const char* answers;
        bool accepted;
    } rows[] = {
        {"alice\\rsecret\\rDEMO\\r\\r", true},
        {"alice\\rsecret\\rdemo\\r\\r", true},           // account names fold case
        {"alice\\rwrong\\rDEMO\\r\\r", false},
        {"nobody\\rsecret\\rDEMO\\r\\r", false},
        {"ALICE\\rsecret\\rDEMO\\r\\r", false},          // user names are exact
        {"alice\\rsecret\\rNOSUCH\\r\\r", false},
        {"bob\\rsecret\\rDEMO\\r\\r", false},            // a user without that account
        {"alice\\rsecret\\r\\r\\r", false},              // no account
        {"alice\\rsecret\\rDEMO\\r", false},             // three fields
        {"alice\\rsecret\\rDEMO\\r\\rx\\r", false},      // five
        {"alice\\rsecret\\rDEMO\\r\\rextra", false},
        {"", false},
    };
    // The image is built once; each log-on runs in a process of its own.
    ASSERT_EQ(0, in_child([&] {
        become_process(mc, 0);
        return build_image() ? 0 : 1;
    }));
    for (const row& r : rows) {
        const int rc = in_child([&] {
            become_process(mc, 0);
            char in[128] = {};
            std::snprintf(in, sizeof in, "%s", r.answers);
            const int res = logon(in);
            // The password is gone from the stacked input.
            if (memmem(in, sizeof in, "secret", 6)) return 3;
            return res == 101 ? 0 : 2;
        });
        EXPECT_EQ(r.accepted ? 0 : 42, rc) << r.answers;
    }
    // No accept: every log-on is refused, the right one too.
    EXPECT_EQ(42, in_child([&] {
        become_process(mc, 0);
        image_logon.accept = nullptr;
        char in[] = "alice\\rsecret\\rDEMO\\r\\r";
        logon(in);
        return 0;
    }));
}

TEST_F(ImageRoutines, WriteReadDeleteClearThroughTheGate) {
    ASSERT_EQ(0, in_child([&] {
        if (image_register() != 0) return 99;   // every row names a code of the gate table
        void* ctx = session(mc, 0, true);
        if (!ctx) return 1;
        file_ref fr{};
        if (open_file(ctx, "DATA", &fr) != 0 || fr.base <= 0) return 2;
        file_ref none{};
        if (open_file(ctx, "NOSUCH", &none) >= 0) return 3;
        // Items of 10 bytes, 4,000 bytes (across frames) and 200 KB (indirect), written and read back.
        for (size_t n : {size_t(10), size_t(4000), size_t(200 * 1024)}) {
            std::string body;
            for (size_t i = 0; i < n; ++i) body += char('a' + (i * 7 + n) % 26);
            body[n / 2] = '\xFE';
            sdata_t* id = str("item" + std::to_string(n));
            sdata_t* item = str(body);
            if (tesk(ctx, WRITE, &id, &fr, &item) != 0) return 10;
            sdata_t* got = _str_null;
            if (tesk(ctx, READ, &id, &fr, &got) < 0 || text(got) != body) return 11;
            str_free(&got);
            str_free(&id);
            str_free(&item);
        }
        // A missing item: -2 for READ, -1 for READV, the target left as it was.
        sdata_t* id = str("missing");
        sdata_t* got = _str_null;
        if (tesk(ctx, READ, &id, &fr, &got) != -2 || got != _str_null) return 12;
        if (tesk(ctx, READV, int64_t(1), &id, &fr, &got) != -1) return 13;
        str_free(&id);
        // WRITEV into a new item and beyond its last attribute; READV of each attribute.
        id = str("rec");
        sdata_t* v = str("three");
        if (tesk(ctx, WRITEV, int64_t(3), &id, &fr, &v) != 0) return 14;
        str_free(&v);
        v = str("one");
        if (tesk(ctx, WRITEV, int64_t(1), &id, &fr, &v) != 0) return 15;
        if (tesk(ctx, READ, &id, &fr, &got) < 0 || text(got) != "one\xFE\xFEthree") return 16;
        const char* want[] = {"", "one", "", "three", ""};
        for (int a = 0; a <= 4; ++a) {
            if (tesk(ctx, READV, int64_t(a), &id, &fr, &got) < 0 || text(got) != want[a]) return 20 + a;
        }
        // DELETE, then the item is gone; deleting again is no failure.
        if (tesk(ctx, DELETE, &id, &fr) != 0 || tesk(ctx, DELETE, &id, &fr) != 0) return 30;
        if (tesk(ctx, READ, &id, &fr, &got) != -2) return 31;
        // CLEARFILE empties the file and keeps it usable.
        if (tesk(ctx, CLEARFILE, &fr) != 0) return 32;
        sdata_t* big = str("item4000");
        if (tesk(ctx, READ, &big, &fr, &got) != -2) return 33;
        v = str("again");
        if (tesk(ctx, WRITE, &big, &fr, &v) != 0 || tesk(ctx, READ, &big, &fr, &got) < 0 || text(got) != "again")
            return 34;
        // A file without updates: every update refused with -27, reads work.
        file_ref ro{};
        if (open_file(ctx, "RO", &ro) != 0) return 40;
        sdata_t* old = str("old");
        if (tesk(ctx, READ, &old, &ro, &got) < 0 || text(got) != "kept") return 41;
        if (tesk(ctx, WRITE, &old, &ro, &v) != -27 || tesk(ctx, WRITEV, int64_t(1), &old, &ro, &v) != -27 ||
            tesk(ctx, DELETE, &old, &ro) != -27 || tesk(ctx, CLEARFILE, &ro) != -27)
            return 42;
        if (tesk(ctx, READ, &old, &ro, &got) < 0 || text(got) != "kept") return 43;
        // The dictionary section and a bad file reference.
        file_ref d{};
        if (open_file(ctx, "DATA", &d, "DICT") != 0 || d.base == fr.base) return 44;
        file_ref bad{0, 5, int32_t(kFrames + 10)};
        if (tesk(ctx, READ, &old, &bad, &got) >= 0) return 45;
        if (tesk(ctx, CLOSE, &fr) != 0) return 46;
        return 0;
    }));
}

TEST_F(ImageRoutines, TheDirectReadsGroupHoldGivesTheGroupsFrames) {
    ASSERT_EQ(0, in_child([&] {
        void* ctx = session(mc, 0, true);
        file_ref fr{};
        if (!ctx || open_file(ctx, "DATA", &fr) != 0) return 1;
        sdata_t* id = str("long");
        sdata_t* item = str(std::string(6000, 'x'));
        if (tesk(ctx, WRITE, &id, &fr, &item) != 0) return 2;
        const uint32_t g = hf_group_of(&fr, reinterpret_cast<const uint8_t*>("long"), 4);
        uint8_t* addr = nullptr;
        if (tesk(ctx, GROUP_HOLD, &fr, int64_t(g), int64_t(0), &id, &addr) == 0 || !addr) return 3;
        // The first slot of the group is the item: its id after the 8-byte header.
        if (std::memcmp(addr + 8, "long", 4) != 0) return 4;
        const uint32_t next = q4::get_hw(addr + 4004);
        uint8_t* second = nullptr;
        if (next == 0 || tesk(ctx, FRAME_ATTACH, int64_t(next), &second) != 0 || !second || second[0] != 'x')
            return 5;
        tesk(ctx, GROUP_RELEASE, int64_t(0));
        // A group outside the file is no hold of a frame: the reader goes to the monitor.
        addr = reinterpret_cast<uint8_t*>(1);
        if (tesk(ctx, GROUP_HOLD, &fr, int64_t(fr.base + 100), int64_t(0), &id, &addr) == 0 || addr) return 6;
        tesk(ctx, GROUP_RELEASE, int64_t(0));
        return 0;
    }));
}

TEST_F(ImageRoutines, ALockHeldByOneProcessIsSeenByAnother) {
    results* res = mc.res;
    ASSERT_EQ(0, in_child([&] {
        become_process(mc, 0);
        return build_image() ? 0 : 1;
    }));
    auto wait_for = [&](int slot) {
        for (int i = 0; i < 400 && !__atomic_load_n(&res->v[slot], __ATOMIC_ACQUIRE); ++i) usleep(10000);
        return __atomic_load_n(&res->v[slot], __ATOMIC_ACQUIRE) != 0;
    };
    pid_t holder = fork();
    if (holder == 0) {
        alarm(20);
        void* ctx = session(mc, 0, false);
        file_ref fr{};
        if (!ctx || open_file(ctx, "DATA", &fr) != 0) _exit(1);
        sdata_t* id = str("counter");
        sdata_t* got = _str_null;
        if (tesk(ctx, READU, &id, &fr, &got) != -2) _exit(2);   // locked although not there yet
        if (tesk(ctx, LOCK_ELSE, int64_t(5)) != 0) _exit(3);
        __atomic_store_n(&res->v[50], 1, __ATOMIC_RELEASE);
        if (!wait_for(51)) _exit(4);
        // WRITEU keeps the lock; RELEASE frees it; UNLOCK frees the execution lock.
        sdata_t* v = str("1");
        if (tesk(ctx, WRITEU, &id, &fr, &v) != 0) _exit(5);
        __atomic_store_n(&res->v[52], 1, __ATOMIC_RELEASE);
        if (!wait_for(53)) _exit(6);
        if (tesk(ctx, RELEASE, &id, &fr) != 0 || tesk(ctx, UNLOCK, int64_t(5)) != 0) _exit(7);
        __atomic_store_n(&res->v[54], 1, __ATOMIC_RELEASE);
        if (!wait_for(55)) _exit(8);
        _exit(0);
    }
    const int other = in_child([&] {
        if (!wait_for(50)) return 1;
        void* ctx = session(mc, 1, false);
        file_ref fr{};
        if (!ctx || open_file(ctx, "DATA", &fr) != 0) return 2;
        sdata_t* id = str("COUNTER");   // ids fold case in this file, and so do their locks
        sdata_t* got = _str_null;
        int rc = 0;
        if (tesk(ctx, READU_STATUS, &id, &fr, &got) != -5) rc = 3;
        else if (tesk(ctx, LOCK_ELSE, int64_t(5)) != -5) rc = 4;
        else if (tesk(ctx, LOCK_ELSE, int64_t(6)) != 0) rc = 5;
        else {
            // The direct read's hold with the lock status answers 0 while the item is locked.
            const uint32_t g = hf_group_of(&fr, reinterpret_cast<const uint8_t*>("COUNTER"), 7);
            uint8_t* addr = nullptr;
            if (tesk(ctx, GROUP_HOLD + 2, &fr, int64_t(g), int64_t(0), &id, &addr) != 0) rc = 6;
            tesk(ctx, GROUP_RELEASE, int64_t(0));
        }
        __atomic_store_n(&res->v[51], 1, __ATOMIC_RELEASE);
        if (!rc && !wait_for(52)) rc = 7;
        // A plain READ is no lock request and sees the written value.
        if (!rc && (tesk(ctx, READ, &id, &fr, &got) < 0 || text(got) != "1")) rc = 8;
        if (!rc && tesk(ctx, READU_STATUS, &id, &fr, &got) != -5) rc = 9;
        __atomic_store_n(&res->v[53], 1, __ATOMIC_RELEASE);
        if (!rc && !wait_for(54)) rc = 10;
        if (!rc && tesk(ctx, READU_STATUS, &id, &fr, &got) < 0) rc = 11;
        if (!rc && tesk(ctx, LOCK_ELSE, int64_t(5)) != 0) rc = 12;
        if (!rc && tesk(ctx, RELEASE_ALL) != 0) rc = 13;
        __atomic_store_n(&res->v[55], 1, __ATOMIC_RELEASE);
        return rc;
    });
    int st = 0;
    waitpid(holder, &st, 0);
    EXPECT_EQ(0, other);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

namespace {

// The completion as the product does it, up to the level's entry: the level's record through host
// slot 47, the level connected through slot 72; the entry itself (which jumps back into _CP_logon)
// is not run here. Leaves in res->v[10..] what it found.
level_start_rec g_rec;
int slots_accept() {
    results* res = g_res;
    int err = 0;
    int64_t a[PX_MAXARGS] = {int64_t(&g_rec)};
    const int64_t rec = px_call(px_tbl, PXT_SV << 12 | 1 << 8 | PXU_LOGON_LOAD, a, &err);
    if (rec != int64_t(&g_rec) || !g_rec.entry || !g_rec.image || !g_rec.module) return -1;
    const int64_t ctx = px_call(px_tbl, PXT_SV << 12 | 1 << 8 | PXU_PSTARTUP, a, &err);
    const int lv = __level & 15;
    res->v[10] = ctx != 0 && ctx != -1 && __CPid[lv] == reinterpret_cast<void*>(ctx);
    res->v[11] = g_rec.cpid_slot == &__CPid[lv];
    const level_main_node* n = reinterpret_cast<const level_main_node*>(g_rec.module - LEVEL_NODE_ROOM);
    res->v[12] = std::memcmp(n->rec, &g_rec, sizeof n->rec) == 0 && !n->prev && !n->next;
    res->v[13] = __modname == static_cast<char*>(g_rec.image) + LEVEL_IMAGE_NAME_AT && __statp == g_rec.statp;
    return 7;
}

CPSTR cps(const std::string& s) { return _CP_mkstrl(s.data(), int(s.size())); }

}  // namespace

TEST_F(ImageRoutines, AnAcceptedLogOnConnectsTheLevelThroughSlots47And72ForTheCPCalls) {
    results* res = mc.res;
    ASSERT_EQ(0, in_child([&] {
        become_process(mc, 0);
        if (!build_image()) return 1;
        rt_host_slots_fill();
        image_logon = image_logon_ops{slots_accept, _CP_logon_refuse};
        char in[] = "alice\\rsecret\\rDEMO\\r\\r";
        if (logon(in) != 7) return 2;
        // The level is connected: the host-program interface reaches the image's routines.
        int fd = -1;
        CPSTR sect = cps("data"), name = cps("DATA");
        if (_CP_open(&fd, sect, name) < 0 || fd < 0) return 3;
        for (size_t n : {size_t(10), size_t(4000), size_t(200 * 1024)}) {
            std::string t(n, 'q');
            t[n / 3] = '\xFE';
            CPSTR id = cps("cp" + std::to_string(n)), item = cps(t);
            if (_CP_write(1, item, fd, id) < 0) return 4;
            CPSTR got = _CP_str_null;
            if (_CP_read(1, &got, fd, id, nullptr) < 0 || text(got) != t) return 5;
            _CP_str_free(got);
            if (_CP_delete_item(fd, id) < 0) return 6;
            got = _CP_str_null;
            if (_CP_read(1, &got, fd, id, nullptr) >= 0 || _CP_errno != -2) return 7;
        }
        return 0;
    }));
    for (int k = 10; k <= 13; ++k) EXPECT_EQ(1, res->v[k]) << k;
}

namespace {

// A logged-on level as the product has it after its log-on, for the host-program interface.
bool cp_session(frame_machine& mc, const char* user = "alice") {
    become_process(mc, 0);
    if (!build_image()) return false;
    rt_host_slots_fill();
    image_logon = image_logon_ops{slots_accept, _CP_logon_refuse};
    std::string answers = std::string(user) + "\\rsecret\\rDEMO\\r\\r";
    std::vector<char> in(answers.begin(), answers.end());
    in.push_back(0);
    return logon(in.data()) == 7;
}

std::string sp(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }
const uint8_t* up(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

// 3,000 ids (more than one batch) selected from a file and read through the host-program interface:
// each id once, then the end twice; a list handle is reused, a cleared one is gone.
TEST_F(ImageRoutines, SelectAndReadNextThroughTheInterfaceDeliverEachIdOnce) {
    ASSERT_EQ(0, in_child([&] {
        if (!cp_session(mc)) return 1;
        int fd = -1;
        CPSTR sect = cps("data"), name = cps("DATA");
        if (_CP_open(&fd, sect, name) < 0) return 2;
        const int n = 3000;
        for (int i = 0; i < n; ++i) {
            CPSTR id = cps("id" + std::to_string(i)), item = cps("x");
            if (_CP_write(1, item, fd, id) < 0) return 3;
            _CP_str_free(id);
            _CP_str_free(item);
        }
        int list = -1;
        if (_CP_select(fd, &list, 0) != n || list < 0) return 4;
        const selctl_t* c = reinterpret_cast<const selctl_t*>(static_cast<CPSTR>(CPfdP[list].p0)->s);
        if (c->listno <= lst::NUMBERED || c->more == 0) return 5;   // the rest waits in the store
        std::vector<int> seen(n, 0);
        CPSTR id = _CP_str_null;
        int got = 0;
        while (_CP_readnext(&id, &list, nullptr, 0) == 0) {
            const std::string t = text(id);
            if (t.size() < 3 || t.compare(0, 2, "id") != 0) return 6;
            const int k = std::atoi(t.c_str() + 2);
            if (k < 0 || k >= n || seen[size_t(k)]++) return 7;
            ++got;
        }
        if (got != n || _CP_errno != -36) return 8;
        _CP_errno = 0;
        if (_CP_readnext(&id, &list, nullptr, 0) != -1 || _CP_errno != -36) return 9;
        // Clearing frees the handle; a second clear and a clear of a file handle are refused.
        if (_CP_clearselect(list) != 0 || _CP_clearselect(list) != -1 || _CP_errno != -36) return 10;
        if (_CP_clearselect(fd) != -1) return 11;
        // A file handle not in use: -8, the new list handle kept.
        int l2 = -1;
        if (_CP_select(99, &l2, 0) != -1 || _CP_errno != -8 || l2 < 0) return 12;
        // The handle reads the default list: none is there.
        if (_CP_readnext(&id, &l2, nullptr, 0) != -1) return 13;
        // Re-selecting into a held list handle reuses it.
        const int keep = l2;
        if (_CP_select(fd, &l2, 0) != n || l2 != keep) return 14;
        // Clearing a list that the store still holds ends it there.
        const int no = reinterpret_cast<const selctl_t*>(static_cast<CPSTR>(CPfdP[l2].p0)->s)->listno;
        if (lst::count(no) <= 0 || _CP_clearselect(l2) != 0 || lst::count(no) != LST_NO_LIST) return 15;
        _CP_str_free(id);
        return 0;
    }));
}

// The store's own interface, as the command processor uses it: the default list and the numbered
// lists, taking ids in batches, sorting, and named lists in the account's LISTS file.
TEST_F(ImageRoutines, TheListStoreKeepsNumberedDefaultAndNamedLists) {
    ASSERT_EQ(0, in_child([&] {
        if (!cp_session(mc)) return 1;
        file_ref fr;
        static const uint8_t kData[] = "DATA";
        if (vr::open_named(false, vr::text{kData, 4}, &fr) != HF_OK) return 2;
        int fd = -1;
        CPSTR sect = cps("data"), name = cps("DATA");
        if (_CP_open(&fd, sect, name) < 0) return 3;
        for (const char* id : {"c", "a", "b"}) {
            CPSTR i = cps(id), t = cps("x");
            if (_CP_write(1, t, fd, i) < 0) return 3;
        }
        if (lst::select_file(lst::DEFAULT, &fr, lst::BY_ID) != 3) return 4;
        hf_text t;
        if (lst::fetch(lst::DEFAULT, 0, &t) != 3 || sp(t.p, t.n) != "a\xFE" "b\xFE" "c") return 5;
        hf_text_free(&t);
        if (lst::count(lst::DEFAULT) != LST_NO_LIST) return 6;   // taken whole: gone
        // Batches end on whole ids; at least one id even when it is longer than the batch.
        if (lst::select_ids(3, up("aaaa\xFE" "bb\xFE" "c\xFE"), 10) != 3) return 7;
        if (lst::fetch(3, 2, &t) != 1 || sp(t.p, t.n) != "aaaa") return 8;
        hf_text_free(&t);
        if (lst::fetch(3, 3, &t) != 2 || sp(t.p, t.n) != "bb\xFE" "c") return 9;
        hf_text_free(&t);
        if (lst::fetch(3, 3, &t) != LST_NO_LIST || lst::select_file(-1, &fr, 0) != LST_BAD_NUMBER) return 10;
        // A long list with ids of 1 to 13 bytes and empty ones, in batches of every size from 1 to
        // 40 bytes: each batch ends on a whole id, and what is taken and left always adds up.
        for (size_t batch = 1; batch <= 40; ++batch) {
            std::string ids;
            for (int k = 0; k < 500; ++k) ids += (k ? "\xFE" : "") + std::string(size_t(k % 14), char('a' + k % 26));
            if (lst::select_ids(4, up(ids.c_str()), ids.size()) != 500) return 20;
            std::string back;
            int taken = 0;
            for (int k; (k = lst::fetch(4, batch, &t)) > 0; hf_text_free(&t)) {
                const std::string got = sp(t.p, t.n);
                const size_t last_mark = got.rfind('\xFE');
                if (last_mark != std::string::npos && last_mark >= batch) return 21;
                if (k != int(std::count(got.begin(), got.end(), '\xFE')) + 1) return 24;
                back += (taken ? "\xFE" : "") + got;
                taken += k;
                if (lst::count(4) != (500 - taken ? 500 - taken : LST_NO_LIST)) return 22;
            }
            if (taken != 500 || back != ids) return 23;
        }
        // Named lists: saved from what is left of a list, got back, deleted.
        if (lst::select_ids(lst::DEFAULT, up("x1\xFE" "x2\xFE" "x3"), 8) != 3) return 11;
        if (lst::fetch(lst::DEFAULT, 1, &t) != 1) return 12;
        hf_text_free(&t);
        if (lst::save(up("MINE"), 4, lst::DEFAULT) != 2 || lst::count(lst::DEFAULT) != 2) return 13;
        if (lst::get(up("MINE"), 4, 5) != 2 || lst::fetch(5, 0, &t) != 2 || sp(t.p, t.n) != "x2\xFE" "x3") return 14;
        hf_text_free(&t);
        if (lst::remove(up("MINE"), 4) != 0 || lst::get(up("MINE"), 4, 5) != LST_NOT_FOUND) return 15;
        if (lst::remove(up("MINE"), 4) != LST_NOT_FOUND || lst::save(up("X"), 1, 9) != LST_NO_LIST) return 16;
        // move and copy keep the position; clear ends a list.
        if (lst::copy(lst::DEFAULT, 2) != 2 || lst::move(2, 7) != 2 || lst::count(2) != LST_NO_LIST) return 17;
        if (lst::clear(7) != 0 || lst::clear(7) != LST_NO_LIST) return 18;
        lst::drop_all();
        if (lst::count(lst::DEFAULT) != LST_NO_LIST) return 19;
        return 0;
    }));
}

// The statements' routines through the gate: the default list taken by SELECT of a zero file
// reference and by a READNEXT without a list, PASSLIST of what a variable has not read, and
// CLEARSELECT of the default list only when no variable's list is named.
TEST_F(ImageRoutines, DefaultListPassListAndClearSelectThroughTheRunTime) {
    ASSERT_EQ(0, in_child([&] {
        if (!cp_session(mc)) return 1;
        // A SELECT with no default list gives an empty list.
        descr_t none{};
        sdata_t* list = _str_null;
        descr_t src{};
        if (_P_select_d(&src, &list, 0) != 0 || list->l != sel::START) return 2;
        sdata_t* id = _str_null;
        if (_P_readnext(&id, &list, nullptr, 0) != 0) return 3;
        // The default list is read by a variable with no list, and used up.
        lst::select_ids(lst::DEFAULT, up("A\xFE" "B"), 3);
        descr_t v{};
        if (_P_readnext_d_(&id, &v, nullptr, 0) != 1 || text(id) != "A" || v.f != df::V_SEL) return 4;
        if (lst::count(lst::DEFAULT) != LST_NO_LIST) return 5;
        // PASSLIST hands the unread ids on as the new default list; the variable keeps reading.
        _P_passlist(v.p, 16);
        if (lst::count(lst::DEFAULT) != 1) return 6;
        if (_P_readnext_d_(&id, &v, nullptr, 0) != 1 || text(id) != "B") return 7;
        // At its end the variable becomes unassigned, and so reads the default list next.
        if (_P_readnext_d_(&id, &v, nullptr, 0) != 0 || v.f != 0) return 8;
        if (_P_readnext_d_(&id, &v, nullptr, 0) != 1 || text(id) != "B") return 9;
        if (_P_readnext_d_(&id, &v, nullptr, 0) != 0 || v.f != 0) return 20;
        // CLEARSELECT of a variable with no list clears the default list; of a list variable, its own.
        lst::select_ids(lst::DEFAULT, up("Z"), 1);
        descr_t w{};
        sdata_t* ids = _cs_("P\xFEQ");
        descr_t s{};
        _lets(&s, ids);
        _P_select_d(&s, &w.p, 0);
        w.f = df::V_SEL;
        _P_clearselect(&w, 0);
        if (lst::count(lst::DEFAULT) != 1) return 10;
        _P_clearselect(&none, 0);
        if (lst::count(lst::DEFAULT) != LST_NO_LIST) return 11;
        return 0;
    }));
}

// The u-commands from the run time through the gate to the image's routine: each operand reaches the
// routine in its own slot (a length, an offset and its origin, a request number and its argument
// are told apart by what the host file or command does with them).
TEST_F(ImageRoutines, HostFilesAndCommandsThroughTheRunTime) {
    ASSERT_EQ(0, in_child([&] {
        if (!cp_session(mc)) return 1;
        const std::string path = mc.dir + "host.txt", out = mc.dir + "command.txt";
        constexpr int kReadWrite = 2, kInputPipe = 1;
        descr_t f{};
        if (_P_ucreate(_cs_(path.c_str()), 0600, &f) != 1 || !(f.f & df::FILE)) return 2;
        if (_P_uwrite(&f, _cs_("one\ntwo\n")) != 8 || _P_uclose(&f) != 1) return 3;
        if (_P_uopen(_cs_(path.c_str()), kReadWrite, 0, &f) != 1) return 4;
        descr_t t{};
        if (_P_ulseek(&f, 4, SEEK_SET) != 4) return 5;
        if (_P_uread(&f, 2, &t) != 1 || text(t.p) != "tw") return 6;
        if (_P_ulseek(&f, 0, SEEK_SET) != 0 || _P_ureadline(&f, _str_null, &t) != 4 || text(t.p) != "one") return 7;
        if (_P_ulock(&f, 0, 4) != 1 || _P_uclose(&f) != 1) return 8;
        if (_P_udelete(_cs_(path.c_str()), 0) != 1 || access(path.c_str(), F_OK) == 0) return 9;
        if (_P_udelete(_cs_(path.c_str()), 0) != 0 || _P_uerror() != ENOENT) return 10;
        // A command whose input is a pipe: the message is its one line of input.
        descr_t p{};
        const std::string command = "sh -c 'head -n 1 > " + out + "'";
        _P_uexecute(_cs_(command.c_str()), kInputPipe, &p);
        if (p.f != df::HOSTPROC) return 11;
        _P_umessageProc(&p, 0, 0, _cs_("hello"));
        if (_P_uwaitfor(&p, 60) != 1) return 12;
        FILE* in = std::fopen(out.c_str(), "r");
        char line[16] = {};
        const bool got = in && std::fgets(line, sizeof line, in);
        if (in) std::fclose(in);
        if (!got || std::string(line) != "hello\n") return 13;
        // USYSTEM: a request number with no text, and one whose argument is a text.
        if (text(_P_usystem(1, _cs_(""))) != std::to_string(getpid())) return 14;
        setenv("Q4_UCMD_PROBE", "found", 1);
        if (text(_P_usystem(USYSTEM_TEXT, _cs_("Q4_UCMD_PROBE"))) != "found") return 15;
        d_release(&t);
        return 0;
    }));
}

// A user without the host right: no command starts and no host file outside the account's folder
// is created or removed, each refused with its errno for UERROR; the log-on left the right unset.
TEST_F(ImageRoutines, UCommandsOfAUserWithoutTheHostRightStayOffTheHost) {
    ASSERT_EQ(0, in_child([&] {
        if (!cp_session(mc, "carol")) return 1;
        if (px_host_right() != PX_RIGHT_REFUSED) return 2;
        const std::string path = mc.dir + "host.txt", out = mc.dir + "command.txt";
        descr_t f{};
        if (_P_ucreate(_cs_(path.c_str()), 0600, &f) != 0 || _P_uerror() != EACCES) return 3;
        if (access(path.c_str(), F_OK) == 0) return 4;
        if (_P_uopen(_cs_(path.c_str()), 0, 0, &f) != 0 || _P_uerror() != EACCES) return 5;
        const std::string command = "sh -c 'echo ran > " + out + "'";
        if (_P_uopen(_cs_(("<" + command).c_str()), 0, 0, &f) != 0 || _P_uerror() != EPERM) return 6;
        descr_t p{};
        _P_uexecute(_cs_(command.c_str()), 0, &p);
        if (p.f == df::HOSTPROC || _P_uerror() != EPERM) return 7;
        if (access(out.c_str(), F_OK) == 0) return 8;
        return 0;
    }));
}

TEST_F(ImageRoutines, TheLogOnSetsTheHostRightOfItsUser) {
    ASSERT_EQ(0, in_child([&] {
        if (!cp_session(mc)) return 1;
        return px_host_right() == PX_RIGHT_HOST ? 0 : 2;
    }));
}
