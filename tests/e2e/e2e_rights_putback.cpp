// A put-back writes only what the line's session could, end to end: a machine made with its
// administrator (--system), a second ordinary account OTHER with its user "olga", and "eve", an
// ordinary user of MAIN. Eve's session begins a transaction and writes three items of her own; the
// host user (the test, which holds the machine's secret as the machine's processes do) then puts
// in place of two of her before-images records signed as the machine signs them:
// - eve's users item with "HOST" added (the attack that once granted her the host right), and
// - olga's item X of OTHER's DATA with a text of eve's choosing.
// Both are refused at the killed line's put-back and at the start's, each named in the error log as
// a file its session could not write; eve's own third image is still put back; the users item and
// olga's item stay as they were, and eve's psystem is still refused.
// Her own forgery, made without the machine's key, is refused whole.
#include <crypt.h>
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "catalog_module.h"
#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/request_codes.h"
#include "execute_stream.h"
#include "faultio/page_cache.h"
#include "host_program.h"
#include "machine_look.h"
#include "monitor/writeback/tx_file.h"
#include "q4/file_ref.h"

namespace {

using namespace q4test::codes;

using q4test::booted_machine;
using q4test::client;

constexpr int kLockReport = 2;
constexpr char kPassword[] = "putback-pw-1";
constexpr char kCouldNotWrite[] = "refused: a file its session could not write";

// ---- the line's transaction file as the machine writes it ----
constexpr uint32_t kRecordMark = 0x52585451;   // a record's mark: this plus the head's generation
constexpr size_t kMacBytes = 16;
#pragma pack(push, 1)
struct record_head {
    uint32_t mark;
    uint32_t flags;
    file_ref fr;
    uint32_t idn;
    uint64_t n;
    uint8_t mac[kMacBytes];
};
#pragma pack(pop)

struct found_record {
    std::string path;
    int line = -1;
    off_t at = 0;
    record_head r{};
};

// The record of one of the machine's transaction files whose id and text are these.
bool find_record(const booted_machine& m, const std::string& id, const std::string& text, found_record* out) {
    for (const std::string& name : q4test::names_from(m.dir, "q4tx.")) {
        const std::string path = m.dir + name;
        const std::string bytes = q4test::file_bytes(path);
        mon::tx_head h{};
        if (bytes.size() < sizeof h) continue;
        std::memcpy(&h, bytes.data(), sizeof h);
        for (size_t at = size_t(mon::kTxRecordsAt); at + sizeof(record_head) <= bytes.size();) {
            record_head r{};
            std::memcpy(&r, bytes.data() + at, sizeof r);
            const size_t body = at + sizeof r;
            if (r.mark != kRecordMark + h.generation || body + r.idn + r.n > bytes.size()) break;
            if (bytes.compare(body, r.idn, id) == 0 && r.idn == id.size() &&
                bytes.compare(body + r.idn, r.n, text) == 0 && r.n == text.size()) {
                *out = {path, std::atoi(name.substr(name.rfind('.') + 1).c_str()), off_t(at), r};
                return true;
            }
            at = body + r.idn + r.n;
        }
    }
    return false;
}

// The machine's key for its transaction files, from the secret in its folder.
bool machine_key(const booted_machine& m, uint8_t key[32]) {
    for (const char* name : {"link.secret", "txn.secret"}) {
        const std::string secret = q4test::file_bytes(m.dir + name).substr(0, 256);
        if (secret.size() < 16) continue;
        static const char kPurpose[] = "q4 transaction files";
        unsigned len = 32;
        return HMAC(EVP_sha256(), secret.data(), int(secret.size()), reinterpret_cast<const uint8_t*>(kPurpose),
                    sizeof kPurpose - 1, key, &len) != nullptr;
    }
    return false;
}

// In place of the record found (same place, same length), one naming fr, id and text, signed with
// the machine's key as the machine signs a record of its own.
bool plant(const booted_machine& m, const found_record& f, const file_ref& fr, const std::string& id,
           const std::string& text) {
    if (id.size() != f.r.idn || text.size() != f.r.n) return false;
    uint8_t key[32];
    if (!machine_key(m, key)) return false;
    record_head r = f.r;
    r.fr = fr;
    const int64_t at = f.at;
    const int32_t line = f.line;
    std::string signed_bytes(reinterpret_cast<const char*>(&r), offsetof(record_head, mac));
    signed_bytes.append(reinterpret_cast<const char*>(&at), sizeof at);
    signed_bytes.append(reinterpret_cast<const char*>(&line), sizeof line);
    signed_bytes += id + text;
    uint8_t mac[32];
    unsigned len = sizeof mac;
    if (!HMAC(EVP_sha256(), key, 32, reinterpret_cast<const uint8_t*>(signed_bytes.data()), signed_bytes.size(),
              mac, &len))
        return false;
    std::memcpy(r.mac, mac, kMacBytes);
    const std::string whole = std::string(reinterpret_cast<const char*>(&r), sizeof r) + id + text;
    const int fd = open(f.path.c_str(), O_WRONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && pwrite(fd, whole.data(), whole.size(), f.at) == ssize_t(whole.size());
    if (fd >= 0) close(fd);
    return ok;
}

std::string raw(const std::string& shown) {
    std::string o;
    for (size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] == '\\' && i + 1 < shown.size() && shown[i + 1] == 'F') {
            o += '\xFE';
            ++i;
        } else {
            o += shown[i];
        }
    }
    return o;
}

int count_of(const std::string& s, const std::string& what) {
    int n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

// A machine of MAIN (the administrator's), OTHER with olga and eve of MAIN, its passes 60 s apart.
bool make_machine(booted_machine& m) {
    const std::string pw = "/tmp/q4putback." + std::to_string(getpid()) + ".pw";
    std::ofstream(pw) << kPassword << "\n";
    chmod(pw.c_str(), 0600);
    const bool made = m.make(12, 0, {"--system", "--add-account", "OTHER", "--add-user", "olga:OTHER:" + pw,
                                     "--add-user", "eve:MAIN:" + pw});
    std::remove(pw.c_str());
    return made && q4test::set_flush_period(m, 60) && m.start();
}

// What the attack needs and what it must leave: the users file's and OTHER's DATA's references (read
// off records of the administrator's and olga's transactions, which commit nothing new), eve's users
// item and olga's X.
struct targets {
    file_ref users{}, other_data{};
    std::string eve_item, olga_x = "olga's";
};

void read_targets(const booted_machine& m, targets* t) {
    client admin, olga;
    ASSERT_EQ(kOk, admin.start(m, m.user, m.password, "SYSTEM")) << admin.log();
    const q4test::reply u = admin.req("34 1 s:USERS");
    ASSERT_EQ(kOk, u.code) << admin.log();
    const int users = std::atoi(u.v.at(1).c_str());
    std::string shown;
    ASSERT_EQ(kOk, admin.read_item(users, "eve", &shown));
    t->eve_item = raw(shown);
    found_record f;
    ASSERT_EQ(kOk, admin.req(kBegin).code);
    ASSERT_EQ(kOk, admin.write_item(users, "eve", shown));
    ASSERT_TRUE(find_record(m, "eve", t->eve_item, &f)) << "no image of eve's users item";
    t->users = f.r.fr;
    ASSERT_EQ(kOk, admin.req(kCommit).code);

    ASSERT_EQ(kOk, olga.start(m, "olga", kPassword, "OTHER")) << olga.log();
    const int data = olga.open_file("DATA");
    ASSERT_GT(data, 0);
    ASSERT_EQ(kOk, olga.write_item(data, "X", t->olga_x));
    ASSERT_EQ(kOk, olga.req(kBegin).code);
    ASSERT_EQ(kOk, olga.write_item(data, "X", t->olga_x));
    ASSERT_TRUE(find_record(m, "X", t->olga_x, &f)) << "no image of olga's X";
    t->other_data = f.r.fr;
    ASSERT_EQ(kOk, olga.req(kCommit).code);
}

// Eve's before-images, made as long as what takes their place: "eve" for her users item, "X" for
// olga's, and "Z" her own.
const std::string kZBefore = "z-before", kInTxn = "in-txn";
std::string eve_text_for(const targets& t) { return std::string(t.eve_item.size() + 5, 'e'); }

// Eve's items written (taken by passes when `passes`), then changed in a transaction left open.
void eve_transaction(const booted_machine& m, client& eve, const targets& t, bool passes) {
    ASSERT_EQ(kOk, eve.start(m, "eve", kPassword, "MAIN")) << eve.log();
    const int data = eve.open_file("DATA");
    ASSERT_GT(data, 0);
    ASSERT_EQ(kOk, eve.write_item(data, "eve", eve_text_for(t)));
    ASSERT_EQ(kOk, eve.write_item(data, "X", std::string(t.olga_x.size(), 'x')));
    ASSERT_EQ(kOk, eve.write_item(data, "Z", kZBefore));
    if (passes) ASSERT_TRUE(q4test::two_passes_more(m));
    ASSERT_EQ(kOk, eve.req(kBegin).code);
    for (const char* id : {"eve", "X", "Z"}) ASSERT_EQ(kOk, eve.write_item(data, id, kInTxn));
    if (passes) ASSERT_TRUE(q4test::two_passes_more(m));
}

// The two records planted in eve's line file in place of her first two images.
void plant_both(const booted_machine& m, const targets& t) {
    found_record mine;
    ASSERT_TRUE(find_record(m, "eve", eve_text_for(t), &mine)) << "no image of eve's item eve";
    ASSERT_TRUE(plant(m, mine, t.users, "eve", t.eve_item + "\xFEHOST"));
    ASSERT_TRUE(find_record(m, "X", std::string(t.olga_x.size(), 'x'), &mine)) << "no image of eve's X";
    ASSERT_TRUE(plant(m, mine, t.other_data, "X", "FORGED"));
}

// Eve's psystem: refused with EPERM.
void expect_psystem_refused(const booted_machine& m) {
    client eve;
    ASSERT_EQ(kOk, eve.start(m, "eve", kPassword, "MAIN")) << eve.log();
    const std::string src = q4test::program_of({{0, 85, {q4test::t("true")}}});
    ASSERT_TRUE(q4test::catalog_from_bp(m, eve, "EVESH", src));
    const q4test::stream s = q4test::execute(eve, "EVESH");
    ASSERT_TRUE(s.started && s.ended) << eve.log();
    ASSERT_GE(s.out.size(), 2u) << eve.log();
    EXPECT_EQ("-1", s.out[0]) << "eve's psystem ran";
    EXPECT_EQ(std::to_string(EPERM), s.out[1]);
}

// Eve's users item is as it was before her transaction.
void expect_users_item_kept(const booted_machine& m, const targets& t) {
    client admin;
    ASSERT_EQ(kOk, admin.start(m, m.user, m.password, "SYSTEM")) << admin.log();
    const q4test::reply u = admin.req("34 1 s:USERS");
    ASSERT_EQ(kOk, u.code);
    std::string shown;
    ASSERT_EQ(kOk, admin.read_item(std::atoi(u.v.at(1).c_str()), "eve", &shown));
    EXPECT_EQ(t.eve_item, raw(shown)) << "eve's users item was changed";
}

// Eve's slave killed in her transaction; returns once the machine has put the killed line's
// transaction back, which it does when it meets the line: until then Z is still that session's.
void kill_and_await_put_back(const booted_machine& m, client& eve) {
    const pid_t slave = eve.slave();
    ASSERT_GT(slave, 0);   // kill(-1) would reach every process the test may signal
    kill(slave, SIGKILL);
    eve.finish();
    client w;
    ASSERT_EQ(kOk, w.start(m, "eve", kPassword, "MAIN")) << w.log();
    const int data = w.open_file("DATA");
    ASSERT_GT(data, 0);
    int code = kLocked;
    for (int tries = 0; tries < 600 && code == kLocked; ++tries) {
        code = w.read_item(data, "Z", nullptr, kLockReport);
        if (code == kLocked) usleep(100000);
    }
    ASSERT_EQ(kOk, code);
    w.req("45 " + std::to_string(data) + " 0 s:Z");
}

// Nothing planted was put back, eve's own image was, and both records were named in the error log.
void expect_refused(const booted_machine& m, const targets& t) {
    ASSERT_NO_FATAL_FAILURE(expect_users_item_kept(m, t));
    client olga;
    std::string x, z;
    ASSERT_EQ(kOk, olga.start(m, "olga", kPassword, "OTHER")) << olga.log();
    const int other = olga.open_file("DATA");
    ASSERT_GT(other, 0);
    ASSERT_EQ(kOk, olga.read_item(other, "X", &x));
    EXPECT_EQ(t.olga_x, x) << "olga's item was written by eve's put-back";
    client eve;
    ASSERT_EQ(kOk, eve.start(m, "eve", kPassword, "MAIN")) << eve.log();
    const int data = eve.open_file("DATA");
    ASSERT_GT(data, 0);
    ASSERT_EQ(kOk, eve.read_item(data, "Z", &z));
    EXPECT_EQ(kZBefore, z) << "eve's own image was not put back";
    const std::string log = q4test::file_bytes(m.dir + "yx.log");
    EXPECT_EQ(2, count_of(log, kCouldNotWrite)) << "refusals named in the error log";
    ASSERT_NO_FATAL_FAILURE(expect_psystem_refused(m));
}

TEST(RightsPutBack, TheKilledLinesPutBackWritesNoFileOfAnotherAccount) {
    booted_machine m;
    ASSERT_TRUE(make_machine(m));
    targets t;
    ASSERT_NO_FATAL_FAILURE(read_targets(m, &t));
    ASSERT_NO_FATAL_FAILURE(expect_psystem_refused(m));
    client eve;
    ASSERT_NO_FATAL_FAILURE(eve_transaction(m, eve, t, false));
    ASSERT_NO_FATAL_FAILURE(plant_both(m, t));
    ASSERT_NO_FATAL_FAILURE(kill_and_await_put_back(m, eve));
    ASSERT_NO_FATAL_FAILURE(expect_refused(m, t));
    ASSERT_TRUE(m.stop());
}

TEST(RightsPutBack, TheStartsPutBackWritesNoFileOfAnotherAccount) {
    booted_machine m;
    ASSERT_TRUE(make_machine(m));
    targets t;
    ASSERT_NO_FATAL_FAILURE(read_targets(m, &t));
    {
        client eve;
        ASSERT_NO_FATAL_FAILURE(eve_transaction(m, eve, t, true));
        ASSERT_NO_FATAL_FAILURE(plant_both(m, t));
        q4test::kill_machine(m);
    }
    std::string out;
    EXPECT_EQ(0, q4test::stop_and_check(m, &out)) << out;
    ASSERT_TRUE(m.start());
    ASSERT_NO_FATAL_FAILURE(expect_refused(m, t));
    ASSERT_TRUE(m.stop());
}

// Eve's own forgery, as her program once wrote it through a descriptor: a head that says her
// session was SYSTEM's and a record granting her HOST, with sums she cannot make. The killed line's
// put-back refuses the file whole (her own image too) and names its head in the error log; her
// users item stays as it was and her psystem stays refused.
TEST(RightsPutBack, EvesOwnForgeryOfHerLineFileIsRefusedWhole) {
    booted_machine m;
    ASSERT_TRUE(make_machine(m));
    targets t;
    ASSERT_NO_FATAL_FAILURE(read_targets(m, &t));
    client eve;
    ASSERT_NO_FATAL_FAILURE(eve_transaction(m, eve, t, false));
    found_record mine;
    ASSERT_TRUE(find_record(m, "eve", eve_text_for(t), &mine)) << "no image of eve's item eve";
    mon::tx_head h{};
    const std::string bytes = q4test::file_bytes(mine.path);
    ASSERT_GE(bytes.size(), sizeof h);
    std::memcpy(&h, bytes.data(), sizeof h);
    h.flags = 1;   // a SYSTEM session's
    std::memset(h.mac, 0x5A, sizeof h.mac);
    record_head r = mine.r;
    r.fr = t.users;
    std::memset(r.mac, 0x5A, sizeof r.mac);
    const std::string forged = std::string(reinterpret_cast<const char*>(&r), sizeof r) + "eve" + t.eve_item + "\xFEHOST";
    const int fd = open(mine.path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ssize_t(sizeof h), pwrite(fd, &h, sizeof h, 0));
    EXPECT_EQ(ssize_t(forged.size()), pwrite(fd, forged.data(), forged.size(), mine.at));
    close(fd);
    ASSERT_NO_FATAL_FAILURE(kill_and_await_put_back(m, eve));
    ASSERT_NO_FATAL_FAILURE(expect_users_item_kept(m, t));
    const std::string log = q4test::file_bytes(m.dir + "yx.log");
    EXPECT_EQ(1, count_of(log, "head refused: not the machine's")) << "the forged head named in the error log";
    ASSERT_NO_FATAL_FAILURE(expect_psystem_refused(m));
    ASSERT_TRUE(m.stop());
}

}  // namespace
