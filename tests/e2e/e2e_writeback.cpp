// A machine's disk over its stops: a stop writes everything back and says so in the error log and
// on the disk, and a client of a machine in its own folder finds the machine's message texts there
// without any environment.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "machine_look.h"
#include "q4/errlog_rec.h"
#include "q4/frame.h"
#include "q4/hwswap.h"
#include "q4/journal.h"
#include "q4/power_marks.h"

namespace {

using q4test::booted_machine;
using q4test::client;

std::string read_all(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The power-down marks on the disk (frame 12 lies at KB 8 + 11 * 4).
int power_marks(const booted_machine& m) {
    const std::string disk = read_all(m.dir + "disk0.dsk");
    const size_t at = (8 + (q4::kPowerDownFid - 1) * 4) * 1024 + q4::kPowerDownByte;
    return disk.size() > at ? uint8_t(disk[at]) : -1;
}

bool has(const std::vector<int>& v, int code) {
    for (int c : v)
        if (c == code) return true;
    return false;
}

TEST(DiskOverStops, AStopWritesEverythingBackAndSaysItWasClean) {
    booted_machine m;
    ASSERT_TRUE(m.make());
    // The machine's error log exists from the start, for the owner and group only.
    struct stat st;
    ASSERT_EQ(0, stat((m.dir + "yx.log").c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 0777);
    ASSERT_TRUE(m.start());
    {
        client c;
        ASSERT_EQ(0, c.start(m)) << c.log();
        const int f = c.open_file("DATA");
        ASSERT_GT(f, 0);
        ASSERT_EQ(0, c.write_item(f, "kept", "written before the stop"));
        c.finish();
    }
    std::string out;
    ASSERT_EQ(0, m.run({booted_machine::machine_path(), "status", m.dir}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("last stop was clean")) << out;
    ASSERT_TRUE(m.stop());
    const auto codes = q4test::error_log_codes(m.dir + "yx.log");
    EXPECT_TRUE(has(codes, q4::kLogBoot));
    EXPECT_TRUE(has(codes, q4::kLogPowerDown));
    EXPECT_FALSE(has(codes, q4::kLogPowerDownDirty));
    EXPECT_EQ(q4::kPowerDownClean, power_marks(m) & q4::kPowerDownClean);

    // The item is on the disk itself: the next run reads it from there.
    ASSERT_TRUE(m.start());
    client c;
    ASSERT_EQ(0, c.start(m)) << c.log();
    const int f = c.open_file("DATA");
    std::string text;
    EXPECT_EQ(0, c.read_item(f, "kept", &text));
    EXPECT_EQ("written before the stop", text);
    c.finish();
    ASSERT_TRUE(m.stop());
}

// q4client run as a user runs it: no environment but PATH, in the machine's folder.
int bare_client(const booted_machine& m, const std::vector<std::string>& requests, std::string* out) {
    int p[2];
    if (pipe(p) != 0) return -1;
    const pid_t c = fork();
    if (c == 0) {
        dup2(p[1], 1);
        dup2(p[1], 2);
        close(p[0]);
        close(p[1]);
        if (chdir(m.dir.c_str()) != 0) _exit(126);
        const std::string pw = m.dir + "password";
        const std::string target = m.config + ":" + m.account;
        std::vector<std::string> args = {booted_machine::client_path(), "-s", booted_machine::slave_path(), "-u",
                                         m.user, "--password-file", pw, "-a", target};
        args.insert(args.end(), requests.begin(), requests.end());
        std::vector<char*> a;
        for (auto& s : args) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        char* env[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
        execve(a[0], a.data(), env);
        _exit(127);
    }
    close(p[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) out->append(buf, size_t(n));
    close(p[0]);
    int st = 0;
    waitpid(c, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(DiskOverStops, AClientFindsTheMachinesMessagesInItsFolder) {
    booted_machine m;
    ASSERT_TRUE(m.make());
    ASSERT_TRUE(m.start());
    std::string out;
    bare_client(m, {"KLOpen 0 s:DATA", "KLWrite 1 0 s:one \"1\"", "KLExecute 0 \"COUNT DATA\""}, &out);
    EXPECT_NE(std::string::npos, out.find("[407] 1 items counted.")) << out;
    ASSERT_TRUE(m.stop());
}

TEST(DiskOverStops, AStartRefusesAShortDiskAndAKeyAnotherMachineHolds) {
    std::string out;
    {
        booted_machine m;
        ASSERT_TRUE(m.make());
        const std::string disk = m.dir + "disk0.dsk";
        struct stat st;
        ASSERT_EQ(0, stat(disk.c_str(), &st));
        ASSERT_EQ(0, truncate(disk.c_str(), st.st_size / 2));
        EXPECT_NE(0, m.run({booted_machine::machine_path(), "start", m.dir}, &out)) << out;
        EXPECT_NE(std::string::npos, out.find("configuration needs")) << out;
        EXPECT_TRUE(m.ipcs().empty());
    }
    booted_machine a, b;
    b.key = a.key;
    ASSERT_TRUE(a.make());
    ASSERT_TRUE(b.make());
    ASSERT_TRUE(a.start());
    for (const char* cmd : {"start", "stop", "status"}) {
        EXPECT_NE(0, b.run({booted_machine::machine_path(), cmd, b.dir}, &out)) << cmd << ": " << out;
        EXPECT_NE(std::string::npos, out.find("another running machine")) << cmd << ": " << out;
    }
    // The first machine still runs and answers.
    EXPECT_EQ(0, a.run({booted_machine::machine_path(), "status", a.dir}, &out)) << out;
    client c;
    ASSERT_EQ(0, c.start(a)) << c.log();
    EXPECT_GT(c.open_file("DATA"), 0);
    c.finish();
    ASSERT_TRUE(a.stop());
}

// The disk's byte offset of a frame (frame 1 lies at KB 8, each takes 4 KB) and back.
off_t frame_offset(uint32_t fid) { return off_t(8 + (fid - 1) * 4) * 1024; }
uint32_t frame_at_offset(size_t at) { return uint32_t((at / 1024 - 8) / 4 + 1); }

std::string hex8(uint32_t v) {
    char t[9];
    std::snprintf(t, sizeof t, "%08X", v);
    return t;
}

// A long item's chain on the disk: its first frame starts with its tag and id; its slot in its group
// names that frame; the walk of the check meets the item of the earlier slot on the disk first.
struct chain_on_disk {
    uint32_t first = 0;
    size_t slot = 0;
};
chain_on_disk find_chain(const std::string& disk, const std::string& id) {
    chain_on_disk c;
    const size_t head = disk.find("I" + id + "\xFE");
    if (head == std::string::npos || head % 4096 != 0) return c;
    c.first = frame_at_offset(head);
    c.slot = disk.find(id + "\xFE" + hex8(c.first));
    return c;
}

uint32_t link_of(const std::string& disk, uint32_t fid) {
    uint32_t v;
    std::memcpy(&v, disk.data() + frame_offset(fid) + offsetof(frame, t.fwd), 4);
    return q4::get_hw(&v);
}

// A chain that runs into another's frames (a link damaged while the machine was down): the start
// after an unclean stop cuts the chain the check met second before the shared frame, names its item
// in the machine's log, and the machine then checks clean with the other item whole.
TEST(DiskOverStops, AStartCutsAChainThatRunsIntoAnotherAndNamesItsItem) {
    booted_machine m;
    ASSERT_TRUE(m.make());
    ASSERT_TRUE(m.start());
    const std::string ta(14000, 'a'), tb(14000, 'b');
    {
        client c;
        ASSERT_EQ(0, c.start(m)) << c.log();
        const int f = c.open_file("DATA");
        ASSERT_GT(f, 0);
        ASSERT_EQ(0, c.write_item(f, "CHAINA", ta));
        ASSERT_EQ(0, c.write_item(f, "CHAINB", tb));
        c.finish();
    }
    ASSERT_TRUE(m.stop());
    const std::string path = m.dir + "disk0.dsk";
    std::string disk = read_all(path);
    chain_on_disk a = find_chain(disk, "CHAINA"), b = find_chain(disk, "CHAINB");
    ASSERT_TRUE(a.first && b.first && a.slot != std::string::npos && b.slot != std::string::npos);
    const bool a_first = a.slot < b.slot;
    const chain_on_disk& early = a_first ? a : b;
    const chain_on_disk& late = a_first ? b : a;
    const std::string late_id = a_first ? "CHAINB" : "CHAINA", early_id = a_first ? "CHAINA" : "CHAINB";
    // The later chain's second frame now links to the third frame of the earlier one.
    const uint32_t late2 = link_of(disk, late.first), early2 = link_of(disk, early.first);
    const uint32_t early3 = link_of(disk, early2);
    ASSERT_TRUE(late2 && early3);
    uint32_t link;
    q4::put_hw(&link, early3);
    const int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(4, pwrite(fd, &link, 4, frame_offset(late2) + off_t(offsetof(frame, t.fwd))));
    const uint8_t unclean = q4::kPowerDownBegun;
    ASSERT_EQ(1, pwrite(fd, &unclean, 1, frame_offset(q4::kPowerDownFid) + q4::kPowerDownByte));
    close(fd);
    std::string out;
    EXPECT_EQ(1, m.run({booted_machine::machine_path(), "check", m.dir}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("reached twice")) << out;

    ASSERT_TRUE(m.start());
    const std::string log = read_all(m.dir + "q4machine.log");
    EXPECT_NE(std::string::npos, log.find("repaired: item " + late_id)) << log;
    {
        client c;
        ASSERT_EQ(0, c.start(m)) << c.log();
        const int f = c.open_file("DATA");
        std::string t;
        ASSERT_EQ(0, c.read_item(f, early_id, &t));
        EXPECT_TRUE(t == (a_first ? ta : tb)) << t.size();
        EXPECT_NE(0, c.read_item(f, late_id, &t));
        c.finish();
    }
    ASSERT_TRUE(m.stop());
    EXPECT_EQ(0, m.run({booted_machine::machine_path(), "check", m.dir}, &out)) << out;
}

// The disk's pass mark (a block of zeros on a disk no build with marks has booted).
q4::pass_mark mark_of(const std::string& disk) {
    q4::pass_mark mk{};
    const int fd = open(disk.c_str(), O_RDONLY);
    if (fd >= 0) {
        if (pread(fd, &mk, sizeof mk, q4::kPassMarkKb * 1024) != ssize_t(sizeof mk)) mk = q4::pass_mark{};
        close(fd);
    }
    return mk;
}

// One pass of the journal: its head, the frame (FID, then its 4,096 bytes), padded to its span. It
// is numbered `rel` beyond the disk's mark and names the disk of mk; older_sum writes it as the
// first builds did (their magic and their sum, rel its number, no disk).
std::string journal_pass(const q4::pass_mark& mk, uint32_t rel, uint32_t fid, const std::string& image, bool bad_sum,
                         bool older_sum = false) {
    std::string recs(4, '\0');
    std::memcpy(recs.data(), &fid, 4);
    recs += image;
    const uint8_t* r = reinterpret_cast<const uint8_t*>(recs.data());
    const uint64_t number = older_sum ? rel : mk.number + rel;
    q4::journal_head h{older_sum ? q4::kJournalMagicV1 : q4::kJournalMagic, 0, 1, uint32_t(number), mk.disk,
                       uint32_t(number >> 32), 0};
    h.sum = older_sum ? q4::journal_sum_v1(r, recs.size()) : q4::journal_pass_sum(h, r, recs.size());
    if (bad_sum) h.sum ^= 1;
    std::string pass(reinterpret_cast<const char*>(&h), q4::journal_head_size(h.magic));
    pass += recs;
    pass.resize(q4::journal_span(1, h.magic), '\0');
    return pass;
}

// The disk's power-down marks made those of a stop that was not clean.
void mark_stop_unclean(const std::string& disk) {
    const int fd = open(disk.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const uint8_t unclean = q4::kPowerDownBegun;
    ASSERT_EQ(1, pwrite(fd, &unclean, 1, frame_offset(q4::kPowerDownFid) + q4::kPowerDownByte));
    close(fd);
}

// The disk's mark made a block of zeros, as on a disk an older build made and ran.
void clear_mark(const std::string& disk) {
    const int fd = open(disk.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const q4::pass_mark zero{};
    ASSERT_EQ(ssize_t(sizeof zero), pwrite(fd, &zero, sizeof zero, q4::kPassMarkKb * 1024));
    close(fd);
}

// A stopped machine whose item STALE ("text as written") lies in one frame: that frame's FID, and
// its image with the 15 bytes of the text replaced (what a journal pass would hold).
struct stale_frame {
    std::string disk;
    uint32_t fid = 0;
    size_t in = 0;
    std::string image(const char* text) const {
        std::string f = disk.substr(size_t(frame_offset(fid)), 4096);
        f.replace(in, 15, text);
        return f;
    }
};

void stop_with_stale_item(booted_machine& m, stale_frame* s) {
    ASSERT_TRUE(m.make());
    ASSERT_TRUE(m.start());
    {
        client c;
        ASSERT_EQ(0, c.start(m)) << c.log();
        ASSERT_EQ(0, c.write_item(c.open_file("DATA"), "STALE", "text as written"));
        c.finish();
    }
    ASSERT_TRUE(m.stop());
    s->disk = read_all(m.dir + "disk0.dsk");
    const size_t at = s->disk.find("STALE\xFEtext as written");
    ASSERT_NE(std::string::npos, at);
    s->fid = frame_at_offset(at);
    s->in = at - size_t(frame_offset(s->fid)) + 6;
}

// A complete pass beyond the journal's chain is left over from before the disks were synced: the
// boot (after a clean stop) and the start's check (after an unclean one) lay down the chain and
// never that pass, whether its number does not follow or its sum is wrong. A journal an older
// build left (its own magic and sum) on a disk it ran is laid down whole by both.
TEST(DiskOverStops, APassBeyondTheJournalsChainIsNotLaidDown) {
    booted_machine m;
    stale_frame sf;
    ASSERT_NO_FATAL_FAILURE(stop_with_stale_item(m, &sf));
    const std::string path = m.dir + "disk0.dsk";
    const uint32_t fid = sf.fid;
    auto image = [&](const char* text) { return sf.image(text); };
    struct stale_case {
        const char* name;
        bool clean_stop;   // the boot lays the journal down; else the start's check does
        uint32_t second_seq;
        bool second_bad_sum;
        bool older_sum;
        const char* first;
        const char* read;   // what the item reads after the start
    } cases[] = {
        {"a number that does not follow", true, 3, false, false, "text of pass 1 ", "text of pass 1 "},
        {"a wrong sum", false, 2, true, false, "text of pass 1b", "text of pass 1b"},
        {"an older build's journal, clean stop", true, 2, false, true, "text of pass 1c", "text of pass 2c"},
        {"an older build's journal, unclean stop", false, 2, false, true, "text of pass 1d", "text of pass 2d"},
    };
    for (const stale_case& k : cases) {
        SCOPED_TRACE(k.name);
        if (k.older_sum) ASSERT_NO_FATAL_FAILURE(clear_mark(path));
        const q4::pass_mark mk = mark_of(path);
        std::ofstream j(path + q4::kJournalSuffix, std::ios::binary | std::ios::trunc);
        const std::string second = k.older_sum ? k.read : "stale pass text";
        j << journal_pass(mk, 1, fid, image(k.first), false, k.older_sum)
          << journal_pass(mk, k.second_seq, fid, image(second.c_str()), k.second_bad_sum, k.older_sum);
        j.close();
        if (!k.clean_stop) ASSERT_NO_FATAL_FAILURE(mark_stop_unclean(path));
        ASSERT_TRUE(m.start());
        client c;
        ASSERT_EQ(0, c.start(m)) << c.log();
        std::string t;
        EXPECT_EQ(0, c.read_item(c.open_file("DATA"), "STALE", &t));
        EXPECT_EQ(k.read, t);
        c.finish();
        ASSERT_TRUE(m.stop());
        std::string out;
        EXPECT_EQ(0, m.run({booted_machine::machine_path(), "check", m.dir}, &out)) << out;
    }
}

// A journal damaged in the middle of its chain (a pass that is not whole, with a later complete pass
// beyond it) may have lost writes the disk already holds: the check reports it and names the items
// in frames the lost pass or a later one wrote, the start refuses the machine, and `start --repair`
// boots it after the check's repair, which makes those items absent and names them (their frames
// may hold any pass's bytes: torn or foreign text). A journal cut in its last pass is what a crash in
// the middle of a journal write leaves: the chain before it is laid down.
TEST(DiskOverStops, ADamagedJournalIsReportedAndBootedOnlyWhenRepairing) {
    booted_machine m;
    stale_frame sf;
    ASSERT_NO_FATAL_FAILURE(stop_with_stale_item(m, &sf));
    const std::string path = m.dir + "disk0.dsk";
    const uint32_t fid = sf.fid;
    auto image = [&](const char* text) { return sf.image(text); };
    const size_t span = q4::journal_span(1);
    struct damage_case {
        const char* name;
        size_t flip;     // byte of the second pass flipped (0: none)
        size_t cut;      // the journal cut to this many bytes (0: not cut)
        bool damaged;
    } cases[] = {
        {"a flipped byte in a frame, a pass after it", span + 100, 0, true},
        {"a flipped byte in a pass's number, a pass after it", span + 20, 0, true},
        {"a journal cut in its last pass", 0, span + 2000, false},
    };
    for (const damage_case& k : cases) {
        SCOPED_TRACE(k.name);
        const q4::pass_mark mk = mark_of(path);
        std::string j = journal_pass(mk, 1, fid, image("text of pass 1 "), false) +
                        journal_pass(mk, 2, fid, image("text of pass 2 "), false) +
                        journal_pass(mk, 3, fid, image("text of pass 3 "), false);
        if (k.flip) j[k.flip] = char(j[k.flip] ^ 0x5A);
        if (k.cut) j.resize(k.cut);
        std::ofstream(path + q4::kJournalSuffix, std::ios::binary | std::ios::trunc) << j;
        ASSERT_NO_FATAL_FAILURE(mark_stop_unclean(path));
        std::string out;
        const int checked = m.run({booted_machine::machine_path(), "check", m.dir}, &out);
        EXPECT_EQ(k.damaged, out.find("journal is damaged") != std::string::npos) << out;
        const std::string named = "item STALE of file ";
        if (k.damaged) {
            EXPECT_NE(0, checked) << out;
            EXPECT_NE(std::string::npos, out.find(named)) << out;
            EXPECT_NE(0, m.run({booted_machine::machine_path(), "start", m.dir}, &out)) << out;
            EXPECT_NE(std::string::npos, out.find("--repair")) << out;
            EXPECT_TRUE(m.ipcs().empty());
            ASSERT_EQ(0, m.run({booted_machine::machine_path(), "start", m.dir, "--repair"}, &out)) << out;
            m.running = true;
            EXPECT_NE(std::string::npos, out.find(named)) << out;
            EXPECT_NE(std::string::npos, read_all(m.dir + "q4machine.log").find(named)) << "not in the log";
        } else {
            EXPECT_EQ(std::string::npos, out.find(named)) << out;
            ASSERT_TRUE(m.start());
        }
        client c;
        ASSERT_EQ(0, c.start(m)) << c.log();
        std::string t;
        const int read = c.read_item(c.open_file("DATA"), "STALE", &t);
        if (k.damaged) {
            EXPECT_NE(0, read) << "an item the damaged journal leaves untrusted reads " << t;
        } else {
            EXPECT_EQ(0, read);
            EXPECT_EQ("text of pass 1 ", t);
        }
        c.finish();
        ASSERT_TRUE(m.stop());
        EXPECT_EQ(0, m.run({booted_machine::machine_path(), "check", m.dir}, &out)) << out;
    }
}

}  // namespace

namespace {

// The frames of an index's tree come from the space and no file names them: the check counts them
// reached, so a stopped machine with indexes checks clean and the start's repair never frees them.
TEST(DiskOverStops, AMachineWithIndexesChecksClean) {
    booted_machine m;
    ASSERT_TRUE(m.make());
    ASSERT_TRUE(m.start());
    std::string sql = "create table ixk (id varchar(8) not null primary key, code varchar(40)); "
                      "create index ixk_code on ixk (code)";
    for (int i = 0; i < 300; ++i)
        sql += "; insert into ixk values ('r" + std::to_string(i) + "', 'code number " + std::to_string(i * 7919) +
               " with a longer text')";
    std::string out;
    ASSERT_EQ(0, m.run_logged_on("sqlshell", {sql}, &out)) << out;
    ASSERT_TRUE(m.stop());
    EXPECT_EQ(0, m.run({booted_machine::machine_path(), "check", m.dir}, &out)) << out;
    EXPECT_EQ(std::string::npos, out.find("reached by nothing")) << out;
}


// An index whose tree meets a frame a damaged journal leaves untrusted may miss rows: here the
// journal's chain ends at a pass holding an older image of the index's leaf, which lacks the latest
// row's key, while the row itself lies whole in its table. The repair marks the index broken and
// names it, and the query reads the table around it, finding the row.
TEST(DiskOverStops, TheRepairBreaksAnIndexThatMeetsUntrustedFrames) {
    booted_machine m;
    ASSERT_TRUE(m.make());
    ASSERT_TRUE(m.start());
    auto sql = [&](const std::string& text, std::string* out) {
        return m.run_logged_on("sqlshell", {text}, out);
    };
    std::string text = "create table ixd (id varchar(8) not null primary key, code varchar(40)); "
                       "create index ixd_code on ixd (code)";
    for (int i = 0; i < 20; ++i)
        text += "; insert into ixd values ('r" + std::to_string(i) + "', 'code " + std::to_string(i) + "')";
    std::string out;
    ASSERT_EQ(0, sql(text, &out)) << out;
    ASSERT_TRUE(m.stop());
    const std::string path = m.dir + "disk0.dsk";
    const std::string before = read_all(path);
    ASSERT_TRUE(m.start());
    ASSERT_EQ(0, sql("insert into ixd values ('lateid', 'late code')", &out)) << out;
    ASSERT_TRUE(m.stop());
    const std::string after = read_all(path);
    const size_t at = after.find("late codelateid");   // the leaf's (key, id) pair
    ASSERT_NE(std::string::npos, at);
    const uint32_t leaf = frame_at_offset(at);
    auto image = [&](const std::string& disk) { return disk.substr(size_t(frame_offset(leaf)), 4096); };
    ASSERT_EQ("IN", image(after).substr(0, 2));
    ASSERT_EQ("IN", image(before).substr(0, 2));
    const q4::pass_mark mk = mark_of(path);
    std::string j = journal_pass(mk, 1, leaf, image(before), false) +
                    journal_pass(mk, 2, leaf, image(after), false) + journal_pass(mk, 3, leaf, image(after), false);
    j[q4::journal_span(1) + 100] = char(j[q4::journal_span(1) + 100] ^ 0x5A);
    std::ofstream(path + q4::kJournalSuffix, std::ios::binary | std::ios::trunc) << j;
    ASSERT_NO_FATAL_FAILURE(mark_stop_unclean(path));
    ASSERT_EQ(0, m.run({booted_machine::machine_path(), "start", m.dir, "--repair"}, &out)) << out;
    m.running = true;
    EXPECT_NE(std::string::npos, out.find("the index of attribute")) << out;
    ASSERT_EQ(0, sql("select id from ixd where code = 'late code'", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("lateid")) << "the query missed the row: " << out;
    ASSERT_TRUE(m.stop());
    EXPECT_EQ(0, m.run({booted_machine::machine_path(), "check", m.dir}, &out)) << out;
}

}  // namespace

namespace {

// The machine writes X (its text), a pass is taken after the write, and every process of the
// machine is killed: its journal holds passes with the frame of X. The journal's bytes, once the
// machine is stopped and checked.
std::string journal_left_by_kill(booted_machine& m, const std::string& text) {
    {
        client c;
        if (c.start(m) != 0) return "";
        if (c.write_item(c.open_file("DATA"), "X", text) != 0) return "";
        c.finish();
    }
    const q4test::machine_view v = q4test::look_at(m);
    q4test::ask_flush(v);
    for (int waited = 0; waited < 400 && q4test::look_at(m).passes < v.passes + 2; ++waited) {
        if (waited % 20 == 19) q4test::ask_flush(v);
        usleep(50000);
    }
    for (int pid : q4test::look_at(m).pids) kill(pid, SIGKILL);
    std::string out;
    q4test::stop_and_check(m, &out);
    m.running = false;
    return read_all(m.dir + "disk0.dsk" + q4::kJournalSuffix);
}

// A journal is this disk's and this time's only when the disk's pass mark says so: one copied in
// from another machine, or one an earlier run of this machine left and a later run made stale, is
// never laid over the disk, by the boot (after a clean stop) or by the start's check (after an
// unclean one). Both journals are what a kill of every process leaves.
TEST(DiskOverStops, AJournalOfAnotherMachineOrAnEarlierRunIsNeverLaidDown) {
    booted_machine a, b;
    ASSERT_TRUE(a.make());
    ASSERT_TRUE(b.make());
    ASSERT_TRUE(b.start());
    const std::string other = journal_left_by_kill(b, "the other machine's text");
    ASSERT_NE(std::string::npos, other.find("the other machine's text")) << "no pass of the other machine";
    ASSERT_TRUE(a.start());
    const std::string earlier = journal_left_by_kill(a, "an earlier run's text");
    ASSERT_NE(std::string::npos, earlier.find("an earlier run's text")) << "no pass of the earlier run";
    ASSERT_TRUE(a.start());   // lays the earlier run's journal down, as it must
    {
        client c;
        ASSERT_EQ(0, c.start(a)) << c.log();
        std::string t;
        ASSERT_EQ(0, c.read_item(c.open_file("DATA"), "X", &t));
        ASSERT_EQ("an earlier run's text", t);
        ASSERT_EQ(0, c.write_item(c.open_file("DATA"), "X", "the latest text"));
        c.finish();
    }
    ASSERT_TRUE(a.stop());
    const std::string path = a.dir + "disk0.dsk";
    struct taken_case {
        const char* name;
        const std::string* journal;
        bool clean_stop;
    } cases[] = {
        {"another machine's journal, clean stop", &other, true},
        {"another machine's journal, unclean stop", &other, false},
        {"an earlier run's journal, clean stop", &earlier, true},
        {"an earlier run's journal, unclean stop", &earlier, false},
    };
    for (const taken_case& k : cases) {
        SCOPED_TRACE(k.name);
        std::ofstream(path + q4::kJournalSuffix, std::ios::binary | std::ios::trunc) << *k.journal;
        if (!k.clean_stop) ASSERT_NO_FATAL_FAILURE(mark_stop_unclean(path));
        ASSERT_TRUE(a.start());
        client c;
        ASSERT_EQ(0, c.start(a)) << c.log();
        std::string t;
        EXPECT_EQ(0, c.read_item(c.open_file("DATA"), "X", &t));
        EXPECT_EQ("the latest text", t);
        c.finish();
        ASSERT_TRUE(a.stop());
        std::string out;
        EXPECT_EQ(0, a.run({booted_machine::machine_path(), "check", a.dir}, &out)) << out;
    }
}

}  // namespace
