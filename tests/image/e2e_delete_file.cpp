// DELETE-FILE on a booted machine gives the file's primary groups back to the free frames, but only
// when no process may still reach them: a file another session holds open keeps its frames until
// that session ends. The disk is read after a clean stop, as the next boot would find it.
// A file or table whose making fails part-way gives back what it had made.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/request_codes.h"
#include "e2e/machine_look.h"
#include "image/store/hfile.h"
#include "image/store/dptr.h"
#include "image/store/memstore.h"
#include "q4/disk_header.h"
#include "q4/hwswap.h"
#include "q4/image_root.h"
#include "q4/ovf_space.h"
#include "q4/sdata.h"

namespace {

using namespace q4test::codes;

using q4test::booted_machine;
using q4test::client;

// The machine's disk as a store in memory.
struct disk {
    hf_mem m{};
    bool load(const std::string& path) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) return false;
        const uint32_t frames = uint32_t((size_t(st.st_size) - q4::kDiskFramesKb * 1024) / sizeof(frame));
        if (hf_mem_open(&m, 1, frames, q4::kImageSpaceFid) != 0) return false;
        const int fd = open(path.c_str(), O_RDONLY);
        const size_t n = size_t(frames) * sizeof(frame);
        const bool ok = fd >= 0 && pread(fd, m.frames, n, q4::kDiskFramesKb * 1024) == ssize_t(n);
        if (fd >= 0) close(fd);
        return ok;
    }
    ~disk() { hf_mem_close(&m); }
    // The file that item id of `in` points at.
    bool follow(const file_ref& in, const std::string& id, file_ref* out) {
        hf_text t{};
        const bool ok = hf_read(&m.s, &in, reinterpret_cast<const uint8_t*>(id.data()), id.size(), &t) == HF_OK &&
                        dptr_parse(t.p, t.n, out) == 0;
        hf_text_free(&t);
        return ok;
    }
    // The dictionary and data section of file name of the account.
    bool file(const std::string& account, const std::string& name, file_ref* dict, file_ref* data) {
        const image_root* r = reinterpret_cast<const image_root*>(hf_mem_frame(&m, q4::kImageRootFid)->data);
        const file_ref sys{0, q4::get_hw(&r->system.mod), int32_t(q4::get_hw(&r->system.base))};
        file_ref md{};
        return follow(sys, account, &md) && follow(md, name, dict) && follow(*dict, name, data);
    }
    // Whether every frame of the file's primary groups is a free frame.
    bool freed(const file_ref& f) {
        for (uint32_t i = 0; i < (f.mod & fr_mod::MODULO); ++i)
            if (std::memcmp(hf_mem_frame(&m, uint32_t(f.base) + i)->data, q4::kOvfFreeMagic, 4) != 0) return false;
        return true;
    }
    // Writes frame fid back into the disk file.
    bool save(const std::string& path, uint32_t fid) {
        const int fd = open(path.c_str(), O_WRONLY);
        const off_t at = off_t(q4::kDiskFramesKb) * 1024 + off_t(fid - 1) * off_t(sizeof(frame));
        const bool ok = fd >= 0 && pwrite(fd, hf_mem_frame(&m, fid), sizeof(frame), at) == ssize_t(sizeof(frame));
        if (fd >= 0) close(fd);
        return ok;
    }
    bool any_freed(const file_ref& f) {
        for (uint32_t i = 0; i < (f.mod & fr_mod::MODULO); ++i)
            if (std::memcmp(hf_mem_frame(&m, uint32_t(f.base) + i)->data, q4::kOvfFreeMagic, 4) == 0) return true;
        return false;
    }
};

std::string execute(client& c, const std::string& command) {
    const q4test::reply r = c.req("15 0 \"" + command + "\"");
    std::string all;
    for (const std::string& l : r.lines) all += l + "\n";
    return all;
}

TEST(DeleteFile, PrimaryGroupsGoBackOnceNoSessionHoldsTheFile) {
    booted_machine m;
    ASSERT_TRUE(m.make() && m.start());
    client c;
    ASSERT_EQ(0, c.start(m)) << c.log();
    for (const char* f : {"LOOSE", "HELD"}) {
        const std::string out = execute(c, std::string("CREATE-FILE ") + f + " 1 7");
        ASSERT_NE(std::string::npos, out.find("[403]")) << out;
        const int h = c.open_file(f);
        ASSERT_GT(h, 0);
        ASSERT_EQ(0, c.write_item(h, "x", std::string(3000, 'x')));
    }
    ASSERT_EQ(0, c.finish());
    ASSERT_TRUE(m.stop());
    file_ref loose_dict{}, loose{}, held_dict{}, held{};
    {
        disk d;
        ASSERT_TRUE(d.load(m.dir + "disk0.dsk"));
        ASSERT_TRUE(d.file(m.account, "LOOSE", &loose_dict, &loose));
        ASSERT_TRUE(d.file(m.account, "HELD", &held_dict, &held));
        EXPECT_FALSE(d.any_freed(loose) || d.any_freed(held));
    }

    ASSERT_TRUE(m.start());
    client holder, deleter;
    ASSERT_EQ(0, holder.start(m)) << holder.log();
    const int h = holder.open_file("HELD");
    ASSERT_GT(h, 0);
    ASSERT_EQ(0, deleter.start(m)) << deleter.log();
    EXPECT_NE(std::string::npos, execute(deleter, "DELETE-FILE LOOSE").find("[405]"));
    EXPECT_NE(std::string::npos, execute(deleter, "DELETE-FILE HELD").find("[405]"));
    // The holder's handle still names frames that are not handed out to anyone else.
    EXPECT_EQ(0, holder.write_item(h, "y", "still here"));
    ASSERT_EQ(0, holder.finish());
    ASSERT_EQ(0, deleter.finish());
    ASSERT_TRUE(m.stop());
    disk d;
    ASSERT_TRUE(d.load(m.dir + "disk0.dsk"));
    EXPECT_TRUE(d.freed(loose));
    EXPECT_TRUE(d.freed(loose_dict));
    EXPECT_TRUE(d.freed(held));
    EXPECT_TRUE(d.freed(held_dict));
    uint32_t n = 0;
    EXPECT_EQ(HF_OK, hf_space_free(&d.m.s, &n));
}

// A machine whose holds record once lost a hold (a session took more holds than the record keeps)
// gives no deleted file's frames back while it runs; the next boot empties the record, and from then
// on a deleted file that no session holds gives its frames back again.
TEST(DeleteFile, ABootClearsAHoldsRecordThatLostAHold) {
    booted_machine m;
    ASSERT_TRUE(m.make() && m.start());
    {
        client c;
        ASSERT_EQ(0, c.start(m)) << c.log();
        ASSERT_NE(std::string::npos, execute(c, "CREATE-FILE LOOSE 1 7").find("[403]"));
        ASSERT_EQ(0, c.finish());
    }
    ASSERT_TRUE(m.stop());
    const std::string path = m.dir + "disk0.dsk";
    file_ref dict{}, data{};
    {
        disk d;
        ASSERT_TRUE(d.load(path));
        ASSERT_TRUE(d.file(m.account, "LOOSE", &dict, &data));
        // Holds of lines that no boot has, until the record is full and marks the next one lost.
        const uint32_t base = uint32_t(data.base);
        for (uint32_t i = 0; i < 1000; ++i)
            ASSERT_EQ(HF_OK, hf_hold(&d.m.s, q4::kImageRootFid, 900000 + i, uint16_t(200 + i % 50), hf::HOLD_HANDLE));
        ASSERT_EQ(1, hf_held(&d.m.s, q4::kImageRootFid, base, 0));
        ASSERT_TRUE(d.save(path, q4::kImageRootFid));
    }
    ASSERT_TRUE(m.start());
    {
        client c;
        ASSERT_EQ(0, c.start(m)) << c.log();
        EXPECT_NE(std::string::npos, execute(c, "DELETE-FILE LOOSE").find("[405]"));
        ASSERT_EQ(0, c.finish());
    }
    ASSERT_TRUE(m.stop());
    disk d;
    ASSERT_TRUE(d.load(path));
    EXPECT_TRUE(d.freed(data));
    EXPECT_TRUE(d.freed(dict));
    EXPECT_EQ(0, hf_held(&d.m.s, q4::kImageRootFid, 900000, 0));
}

// Frames of the overflow space that are free: the free chain and the never-used tail.
uint32_t free_frames(const std::string& path) {
    disk d;
    uint32_t n = 0;
    return d.load(path) && hf_space_free(&d.m.s, &n) == HF_OK ? n : 0;
}

std::string text_of(size_t n, int seed) {
    std::string t(n, 'a');
    for (size_t i = 0; i < n; ++i) t[i] = char('a' + (i * 13 + size_t(seed)) % 26);
    return t;
}

std::string id_of(char c, int i) {
    char id[16];
    std::snprintf(id, sizeof id, "%c%05d", c, i);
    return id;
}

// A disk filled with items of one size, a fifth of them deleted, the machine restarted: items of the
// same size fit again, the others read back whole, and the stopped disk checks clean.
TEST(DeleteFile, DeletingAFifthOfAFullDiskMakesRoomForItemsOfTheSameSize) {
    booted_machine m;
    ASSERT_TRUE(m.make(12, 4096) && m.start());
    int n = 0;
    {
        client c;
        ASSERT_EQ(0, c.start(m)) << c.log();
        const int f = c.open_file("DATA");
        ASSERT_GT(f, 0);
        int rc = 0;
        while (n < 3000 && (rc = c.write_item(f, id_of('f', n), text_of(2400, n))) == 0) ++n;
        ASSERT_EQ(kItemFailed, rc) << n;
        ASSERT_GT(n, 100);
        for (int i = 0; i < n; i += 5) ASSERT_EQ(0, c.req("14 " + std::to_string(f) + " 0 s:" + id_of('f', i)).code);
        ASSERT_EQ(0, c.finish());
    }
    ASSERT_TRUE(m.stop());
    ASSERT_TRUE(m.start());
    client c;
    ASSERT_EQ(0, c.start(m)) << c.log();
    const int f = c.open_file("DATA");
    ASSERT_GT(f, 0);
    int fit = 0;
    for (int i = 0; i < n / 5; ++i) fit += c.write_item(f, id_of('g', i), text_of(2400, -i)) == 0;
    EXPECT_EQ(n / 5, fit) << "of " << n / 5 << " deleted";
    for (int i = 0; i < n; ++i) {
        std::string t;
        if (i % 5 == 0) continue;
        ASSERT_EQ(0, c.read_item(f, id_of('f', i), &t)) << i;
        EXPECT_EQ(text_of(2400, i), t) << i;
    }
    ASSERT_EQ(0, c.finish());
    ASSERT_TRUE(m.stop());
    std::string out;
    EXPECT_EQ(0, m.run({booted_machine::machine_path(), "check", m.dir}, &out)) << out;
}

// Files made and deleted in turn, each so large that a third would not fit beside two: every one of
// twenty is made from the frames the one before gave back.
TEST(DeleteFile, TwentyLargeFilesMadeAndDeletedInTurnAllFit) {
    booted_machine m;
    ASSERT_TRUE(m.make(12, 4096));
    const uint32_t modulo = free_frames(m.dir + "disk0.dsk") * 2 / 5;
    ASSERT_GT(modulo, 100u);
    ASSERT_TRUE(m.start());
    client c;
    ASSERT_EQ(0, c.start(m)) << c.log();
    for (int cycle = 0; cycle < 20; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        const std::string out = execute(c, "CREATE-FILE BIG 1 " + std::to_string(modulo));
        ASSERT_NE(std::string::npos, out.find("[403]")) << out;
        {
            // A session that opened the file holds it until it ends: the writer logs off first.
            client w;
            ASSERT_EQ(0, w.start(m)) << w.log();
            const int h = w.open_file("BIG");
            ASSERT_GT(h, 0);
            for (int i = 0; i < 20; ++i) ASSERT_EQ(0, w.write_item(h, id_of('r', i), text_of(300, i + cycle)));
            std::string t;
            ASSERT_EQ(0, w.read_item(h, id_of('r', 7), &t));
            EXPECT_EQ(text_of(300, 7 + cycle), t);
            ASSERT_EQ(0, w.finish());
        }
        ASSERT_NE(std::string::npos, execute(c, "DELETE-FILE BIG").find("[405]"));
    }
    ASSERT_EQ(0, c.finish());
    ASSERT_TRUE(m.stop());
    std::string out;
    EXPECT_EQ(0, m.run({booted_machine::machine_path(), "check", m.dir}, &out)) << out;
}

// Tables made, filled and dropped in turn through SQL, each so large that a third would not fit
// beside two: every one of twenty is made from the frames the one before gave back. Each step is a
// session of its own (a session that used a table holds its frames until it ends).
TEST(DeleteFile, TwentyLargeTablesMadeAndDroppedInTurnAllFit) {
    booted_machine m;
    ASSERT_TRUE(m.make(12, 4096));
    const uint32_t modulo = free_frames(m.dir + "disk0.dsk") * 2 / 5;
    ASSERT_GT(modulo, 100u);
    ASSERT_TRUE(m.start());
    auto sql = [&](const std::string& statement) {
        client c;
        if (c.start(m) != 0) return "log-on failed: " + c.log();
        const std::string out = execute(c, "SQL " + statement);
        c.finish();
        return out;
    };
    for (int cycle = 0; cycle < 20; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        std::string out = sql("CREATE TABLE BIG (K INTEGER NOT NULL PRIMARY KEY, V VARCHAR(400)) MODULO " +
                              std::to_string(modulo));
        ASSERT_NE(std::string::npos, out.find("[SQL500]")) << out;
        {
            // The rows go in through a session of their own, which ends before the drop.
            client w;
            ASSERT_EQ(0, w.start(m)) << w.log();
            for (int i = 0; i < 20; ++i) {
                out = execute(w, "SQL INSERT INTO BIG VALUES (" + std::to_string(i) + ", '" + text_of(300, i + cycle) + "')");
                ASSERT_NE(std::string::npos, out.find("[SQL505]")) << out;
            }
            out = execute(w, "SQL SELECT V FROM BIG WHERE K = 7");
            EXPECT_NE(std::string::npos, out.find(text_of(300, 7 + cycle))) << out;
            ASSERT_EQ(0, w.finish());
        }
        out = sql("DROP TABLE BIG");
        ASSERT_NE(std::string::npos, out.find("[SQL501]")) << out;
    }
    ASSERT_TRUE(m.stop());
    std::string out;
    EXPECT_EQ(0, m.run({booted_machine::machine_path(), "check", m.dir}, &out)) << out;
}

// A file deleted while another session holds it open: its frames go to no one while the holder
// lives (a file that needs them cannot be made), and come back when the holder's session ends, with
// the overflow frames of what the holder wrote after the deletion; a crash meanwhile leaves them
// reached by the record of deleted files (the check is clean) and the next start gives them back.
TEST(DeleteFile, AHeldFilesFramesComeBackWhenItsLastHolderEnds) {
    const struct {
        const char* name;
        bool crash;   // every process of the machine killed after a pass, instead of the holder's end
    } cases[] = {{"the holder's session ends", false}, {"the machine is killed while it holds", true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        booted_machine m;
        ASSERT_TRUE(m.make(12, 4096));
        const uint32_t modulo = free_frames(m.dir + "disk0.dsk") * 3 / 5;
        ASSERT_GT(modulo, 100u);
        const std::string make_big = "CREATE-FILE BIG 1 " + std::to_string(modulo);
        const std::string make_other = "CREATE-FILE OTHER 1 " + std::to_string(modulo);
        ASSERT_TRUE(m.start());
        client holder, deleter;
        ASSERT_EQ(0, deleter.start(m)) << deleter.log();
        ASSERT_NE(std::string::npos, execute(deleter, make_big).find("[403]"));
        ASSERT_EQ(0, holder.start(m)) << holder.log();
        const int h = holder.open_file("BIG");
        ASSERT_GT(h, 0);
        ASSERT_EQ(0, holder.write_item(h, "before", text_of(3000, 1)));
        ASSERT_NE(std::string::npos, execute(deleter, "DELETE-FILE BIG").find("[405]"));
        // Written after the deletion: a long item takes overflow frames of its own.
        ASSERT_EQ(0, holder.write_item(h, "after", text_of(20000, 2)));
        EXPECT_EQ(std::string::npos, execute(deleter, make_other).find("[403]")) << "the held file's frames were handed out";
        std::string out;
        if (k.crash) {
            ASSERT_TRUE(q4test::two_passes_more(m));
            for (int pid : q4test::look_at(m).pids) kill(pid, SIGKILL);
            holder.signal_slave(SIGKILL);
            deleter.signal_slave(SIGKILL);
            holder.finish();
            deleter.finish();
            const int checked = q4test::stop_and_check(m, &out);
            EXPECT_EQ(0, checked) << out;
            EXPECT_EQ(std::string::npos, out.find("reached by nothing")) << out;
            ASSERT_TRUE(m.start());
            ASSERT_EQ(0, deleter.start(m)) << deleter.log();
        } else {
            ASSERT_EQ(0, holder.finish());
        }
        EXPECT_NE(std::string::npos, execute(deleter, make_other).find("[403]")) << "the held file's frames did not come back";
        ASSERT_EQ(0, deleter.finish());
        ASSERT_TRUE(m.stop());
        out.clear();
        EXPECT_EQ(0, m.run({booted_machine::machine_path(), "check", m.dir}, &out)) << out;
        EXPECT_EQ(std::string::npos, out.find("reached by nothing")) << out;
    }
}

// One session makes, fills and drops a table over and over, more times than the holds record has
// entries for the tables it held: each dropped table's frames serve the next (the session's own
// handles of a table it dropped keep nothing), every statement is answered as the first was, and
// the stopped disk checks clean with nothing reached by nothing. Q4_DROP_ROUNDS and Q4_DROP_DISK_KB
// give the long form (scripts/drop-rounds: 1,000 rounds on q4mkmachine's default disk).
TEST(DeleteFile, OneSessionMakesFillsAndDropsATableOverAndOver) {
    const char* rounds = std::getenv("Q4_DROP_ROUNDS");
    const char* disk_kb = std::getenv("Q4_DROP_DISK_KB");
    const int kRounds = rounds ? std::atoi(rounds) : 160;   // a table and its dictionary each take two
                                                           // entries of the record
    booted_machine m;
    ASSERT_TRUE(m.make(12, disk_kb ? uint32_t(std::atoi(disk_kb)) : 4096));
    ASSERT_TRUE(m.start());
    {
        // The first table of a machine makes the SQL catalog's own items.
        client first;
        ASSERT_EQ(0, first.start(m)) << first.log();
        ASSERT_NE(std::string::npos, execute(first, "SQL CREATE TABLE t(a INTEGER)").find("[SQL500]"));
        ASSERT_NE(std::string::npos, execute(first, "SQL DROP TABLE t").find("[SQL501]"));
        ASSERT_EQ(0, first.finish());
    }
    ASSERT_TRUE(m.stop());
    const uint32_t free_at_start = free_frames(m.dir + "disk0.dsk");
    ASSERT_TRUE(m.start());
    client c;
    ASSERT_EQ(0, c.start(m)) << c.log();
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_NE(std::string::npos, execute(c, "SQL CREATE TABLE t(a INTEGER)").find("[SQL500]"));
        ASSERT_NE(std::string::npos, execute(c, "SQL INSERT INTO t VALUES(" + std::to_string(round) + ")").find("[SQL505]"));
        ASSERT_NE(std::string::npos, execute(c, "SQL DROP TABLE t").find("[SQL501]"));
    }
    ASSERT_EQ(0, c.finish());
    ASSERT_TRUE(m.stop());
    std::string out;
    EXPECT_EQ(0, m.run({booted_machine::machine_path(), "check", m.dir}, &out)) << out;
    EXPECT_EQ(std::string::npos, out.find("reached by nothing")) << out;
    EXPECT_EQ(free_at_start, free_frames(m.dir + "disk0.dsk"));
}

// A session that opened a file and then deleted it itself: the file's frames go back at once (a
// file as large can be made while the session lives), and the session's handle of the deleted
// file is refused from then on, so it writes nothing into frames that may serve another file.
TEST(DeleteFile, ASessionsOwnHandleOfAFileItDeletedIsRefused) {
    booted_machine m;
    ASSERT_TRUE(m.make(12, 4096));
    const uint32_t modulo = free_frames(m.dir + "disk0.dsk") * 3 / 5;
    ASSERT_GT(modulo, 100u);
    ASSERT_TRUE(m.start());
    client c, other;
    ASSERT_EQ(0, c.start(m)) << c.log();
    ASSERT_NE(std::string::npos, execute(c, "CREATE-FILE BIG 1 " + std::to_string(modulo)).find("[403]"));
    const int h = c.open_file("BIG");
    ASSERT_GT(h, 0);
    ASSERT_EQ(0, c.write_item(h, "before", text_of(3000, 1)));
    ASSERT_NE(std::string::npos, execute(c, "DELETE-FILE BIG").find("[405]"));
    EXPECT_NE(0, c.write_item(h, "after", text_of(300, 2))) << "a write through the deleted file's handle";
    EXPECT_NE(0, c.read_item(h, "before")) << "a read through the deleted file's handle";
    ASSERT_EQ(0, other.start(m)) << other.log();
    EXPECT_NE(std::string::npos, execute(other, "CREATE-FILE OTHER 1 " + std::to_string(modulo)).find("[403]"))
        << "the deleted file's frames did not come back";
    const int o = other.open_file("OTHER");
    ASSERT_GT(o, 0);
    ASSERT_EQ(0, other.write_item(o, "mine", "other's"));
    EXPECT_NE(0, c.write_item(h, "mine", "stale")) << "the old handle reaches the new file's frames";
    std::string t;
    ASSERT_EQ(0, other.read_item(o, "mine", &t));
    EXPECT_EQ("other's", t);
    ASSERT_EQ(0, c.finish());
    ASSERT_EQ(0, other.finish());
    ASSERT_TRUE(m.stop());
    std::string out;
    EXPECT_EQ(0, m.run({booted_machine::machine_path(), "check", m.dir}, &out)) << out;
}

// Free frames that the free chain holds in no run of its own (a large file's groups, then items
// written into them and deleted in another order): a file of more groups than the never-used tail
// holds is made from them while enough frames are free, and the stopped disk checks clean.
TEST(DeleteFile, ALargeFileIsMadeFromFramesTheChainHoldsInAnyOrder) {
    booted_machine m;
    ASSERT_TRUE(m.make(12, 49152));
    const uint32_t all = free_frames(m.dir + "disk0.dsk");
    ASSERT_GT(all, 11600u);
    const uint32_t big = all - 1500, wanted = 10007;
    ASSERT_TRUE(m.start());
    client c;
    ASSERT_EQ(0, c.start(m)) << c.log();
    ASSERT_NE(std::string::npos, execute(c, "CREATE-FILE BIG 1 " + std::to_string(big)).find("[403]"));
    ASSERT_NE(std::string::npos, execute(c, "DELETE-FILE BIG").find("[405]"));
    // Items of several frames each, taken from the head of the chain the file left, leave no run
    // of the wanted size on it; deleted, their frames go back in an order of their own.
    ASSERT_NE(std::string::npos, execute(c, "CREATE-FILE SPREAD 1 7").find("[403]"));
    const int h = c.open_file("SPREAD");
    ASSERT_GT(h, 0);
    const int items = int(big - wanted) / 5 + 100;
    for (int i = 0; i < items; ++i) ASSERT_EQ(0, c.write_item(h, id_of('s', i), text_of(16000, i))) << i;
    ASSERT_NE(std::string::npos, execute(c, "DELETE-FILE SPREAD").find("[405]"));
    const std::string out = execute(c, "CREATE-FILE WIDE 1 " + std::to_string(wanted));
    EXPECT_NE(std::string::npos, out.find("[403]")) << out;
    ASSERT_EQ(0, c.finish());
    ASSERT_TRUE(m.stop());
    std::string checked;
    EXPECT_EQ(0, m.run({booted_machine::machine_path(), "check", m.dir}, &checked)) << checked;
}

}  // namespace

namespace {

// The machine's check after a clean stop: clean, and no frame reached by nothing.
void expect_checks_clean(booted_machine& m) {
    std::string out;
    EXPECT_EQ(0, m.run({booted_machine::machine_path(), "check", m.dir}, &out)) << out;
    EXPECT_EQ(std::string::npos, out.find("reached by nothing")) << out;
}

// The first table of a machine makes the SQL catalog's own files: T0 made on the running machine m.
void make_first_table(const booted_machine& m) {
    client c;
    ASSERT_EQ(0, c.start(m)) << c.log();
    ASSERT_NE(std::string::npos, execute(c, "SQL CREATE TABLE T0(A INTEGER)").find("[SQL500]"));
    ASSERT_EQ(0, c.finish());
}

}  // namespace

// A disk with room for a new file's dictionary but not for its data: CREATE-FILE and CREATE TABLE
// are refused and change nothing (the dictionary made first goes back, so no frame is left that
// nothing reaches), and the same name is made once the space is freed.
TEST(CreateFile, AFileWithNoRoomForItsDataLeavesNoFrameBehind) {
    const struct {
        const char* name;
        const char* make;   // the command that makes X: a dictionary of one group, then the data's 11
        const char* made;   // its answer when X was made
    } cases[] = {{"CREATE-FILE", "CREATE-FILE X", "[403]"}, {"CREATE TABLE", "SQL CREATE TABLE X(A INTEGER)", "[SQL500]"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        booted_machine m;
        ASSERT_TRUE(m.make(12, 4096) && m.start());
        make_first_table(m);
        ASSERT_TRUE(m.stop());
        const uint32_t all = free_frames(m.dir + "disk0.dsk");
        ASSERT_GT(all, 100u);
        ASSERT_TRUE(m.start());
        {
            // The filler leaves 8 free frames: room for the dictionary, not for the data.
            client c;
            ASSERT_EQ(0, c.start(m)) << c.log();
            const std::string out = execute(c, "CREATE-FILE FILLER 1 " + std::to_string(all - 9));
            ASSERT_NE(std::string::npos, out.find("[403]")) << out;
            ASSERT_EQ(0, c.finish());
        }
        ASSERT_TRUE(m.stop());
        const uint32_t left = free_frames(m.dir + "disk0.dsk");
        ASSERT_GE(left, 1u);
        ASSERT_LT(left, 11u);
        ASSERT_TRUE(m.start());
        {
            client c;
            ASSERT_EQ(0, c.start(m)) << c.log();
            const std::string out = execute(c, k.make);
            EXPECT_EQ(std::string::npos, out.find(k.made)) << out;
            ASSERT_EQ(0, c.finish());
        }
        ASSERT_TRUE(m.stop());
        EXPECT_EQ(left, free_frames(m.dir + "disk0.dsk")) << "the refused making kept frames";
        expect_checks_clean(m);
        ASSERT_TRUE(m.start());
        {
            client c;
            ASSERT_EQ(0, c.start(m)) << c.log();
            ASSERT_NE(std::string::npos, execute(c, "DELETE-FILE FILLER").find("[405]"));
            const std::string out = execute(c, k.make);
            EXPECT_NE(std::string::npos, out.find(k.made)) << out;
            ASSERT_EQ(0, c.finish());
        }
        ASSERT_TRUE(m.stop());
        expect_checks_clean(m);
    }
}

namespace {

// A command that makes or deletes a file, and the steps at which a kill may find the file registered
// but not named (each stop of the command's process at a step, counted from 1, by the test hook).
struct step_case {
    const char* name;
    const char* before;    // run first, without the hook, with %d for the round ("" for none)
    const char* command;   // the command whose process is killed, with %d for the round
    int steps;
    bool frames_back;      // the free frames are counted back to the figure before the command
};

std::string with_round(const char* pattern, int round) {
    char t[160];
    std::snprintf(t, sizeof t, pattern, round);
    return t;
}

}  // namespace

// The process making or deleting a file killed at each step between the registry's entry and the
// file's name (a process of its own for each step, the machine running on): the machine stops
// cleanly and its check is clean (the files' groups are listed in flight), the start gives the files
// back, and after the next stop the check is clean again with every frame back on the free chain.
TEST(CreateFile, AKillAtEveryStepOfMakingOrDeletingAFileLeavesNothingUnreached) {
    const step_case cases[] = {
        {"CREATE-FILE", "", "CREATE-FILE NEW%d 3 17", 5, true},
        {"DELETE-FILE", "CREATE-FILE OLD%d 3 17", "DELETE-FILE OLD%d", 3, true},
        {"CREATE TABLE", "", "SQL CREATE TABLE NT%d(A INTEGER)", 4, false},
        {"DROP TABLE", "SQL CREATE TABLE OT%d(A INTEGER)", "SQL DROP TABLE OT%d", 2, false},
    };
    booted_machine m;
    ASSERT_TRUE(m.make(12, 4096) && m.start());
    make_first_table(m);
    ASSERT_TRUE(m.stop());
    int round = 0;
    for (const step_case& k : cases) {
        SCOPED_TRACE(k.name);
        const uint32_t before = free_frames(m.dir + "disk0.dsk");
        ASSERT_TRUE(m.start());
        for (int step = 1; step <= k.steps; ++step) {
            SCOPED_TRACE("killed at step " + std::to_string(step));
            ++round;
            if (*k.before) {
                client c;
                ASSERT_EQ(0, c.start(m)) << c.log();
                execute(c, with_round(k.before, round));
                ASSERT_EQ(0, c.finish());
            }
            client c;
            setenv("Q4_TEST_STOP_UNNAMED", std::to_string(step).c_str(), 1);
            const int logon = c.start(m);
            unsetenv("Q4_TEST_STOP_UNNAMED");
            ASSERT_EQ(0, logon) << c.log();
            ASSERT_TRUE(c.send("15 0 \"" + with_round(k.command, round) + "\""));
            const pid_t slave = c.slave();
            ASSERT_TRUE(slave > 0 && q4test::stopped_soon(slave)) << "the command did not stop at the step";
            kill(slave, SIGKILL);
            c.finish();
        }
        std::string out;
        EXPECT_EQ(0, q4test::stop_and_check(m, &out)) << out;
        ASSERT_TRUE(m.start());
        ASSERT_TRUE(m.stop());
        out.clear();
        EXPECT_EQ(0, m.run({booted_machine::machine_path(), "check", m.dir}, &out)) << out;
        EXPECT_EQ(std::string::npos, out.find("in flight")) << "the start left a file or frames: " << out;
        if (k.frames_back) EXPECT_EQ(before, free_frames(m.dir + "disk0.dsk")) << "frames kept";
    }
}

// A dictionary whose item of the file's name leads to a file the account may not open (the
// administrator pointed it at SYSTEM's master dictionary): DELETE-FILE is refused, naming why, and
// keeps the whole file (deleting the dictionary alone would leave its own data registered with no
// name); once the item leads to the data again, the file is deleted and the check is clean.
TEST(DeleteFile, ADataSectionThatCannotBeOpenedKeepsTheFile) {
    booted_machine m;
    ASSERT_TRUE(m.make(12, 4096, {"--system"}) && m.start());
    client c;
    ASSERT_EQ(0, c.start(m)) << c.log();
    ASSERT_NE(std::string::npos, execute(c, "CREATE-FILE X 1 7").find("[403]"));
    const q4test::reply opened = c.req("34 1 s:X");
    ASSERT_EQ(0, opened.code);
    const int dict = std::atoi(opened.v[1].c_str());
    std::string dptr;
    ASSERT_EQ(0, c.read_item(dict, "X", &dptr));
    {
        client admin;
        ASSERT_EQ(0, admin.start(m, m.user, m.password, "SYSTEM")) << admin.log();
        const int md = admin.open_file("MD");
        ASSERT_GT(md, 0);
        std::string system_md;
        ASSERT_EQ(0, admin.read_item(md, "MD", &system_md));
        const q4test::reply other = admin.req("34 1 s:" + m.account + ",X,");
        ASSERT_EQ(0, other.code);
        ASSERT_EQ(0, admin.write_item(std::atoi(other.v[1].c_str()), "X", system_md));
        ASSERT_EQ(0, admin.finish());
    }
    std::string out = execute(c, "DELETE-FILE X");
    EXPECT_NE(std::string::npos, out.find("[418]")) << out;
    EXPECT_NE(std::string::npos, out.find("data section cannot be opened")) << out;
    EXPECT_EQ(0, c.req("34 1 s:X").code) << "the dictionary went";
    ASSERT_EQ(0, c.write_item(dict, "X", dptr));
    out = execute(c, "DELETE-FILE X");
    EXPECT_NE(std::string::npos, out.find("[405]")) << out;
    ASSERT_EQ(0, c.finish());
    ASSERT_TRUE(m.stop());
    expect_checks_clean(m);
}
