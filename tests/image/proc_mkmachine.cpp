// A machine made by q4mkmachine in a private folder, read back: the configuration passes the host's
// reader, the disk header, the ABS, the PCBs and the image's records are where a boot looks for them,
// the user item is found by the direct reader's rules and holds a hash that crypt verifies, and no
// clear password lies anywhere in the folder.
#include <gtest/gtest.h>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "common/tool_path.h"
#include "direct_reader.h"
#include "image/store/hfile.h"
#include "image/image.h"
#include "image/store/dptr.h"
#include "image/store/memstore.h"
#include "image/mk/machine.h"
#include "q4/disk_header.h"
#include "q4/image_root.h"
#include "q4/pcb.h"
#include "vmhost/host.h"

namespace {

// Mixed case on purpose: the account test expects the same letters in lower case to be refused.
// The text is also searched for byte for byte in the machine's files.
const char kPassword[] = "Correct-Horse-7341";

// Reads a file whole, as bytes. A file that cannot be opened gives an empty string and no error,
// so a test that depends on the file being there must check its size or content as well.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// SetUp only fills the options and plans the layout; the machine's folder is not there until
// make() runs, which lets the refusal tests check that it never appeared. Tests change o first and
// call make() afterwards.
struct Made : ::testing::Test {
    std::string top, dir;
    mk_options o;
    mk_layout l;
    char err[4400] = "";

    void SetUp() override {
        char t[] = "/tmp/q4i.XXXXXX";
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // string literal.
        top = mkdtemp(t);
        dir = top + "/m";
        mk_defaults(&o);
        // The options keep a bare pointer into dir, so dir must not be reassigned while o or a
        // copy of it is in use.
        o.dir = dir.c_str();
        o.user = "alice";
        o.password = kPassword;
        o.key = 0x0C123400;
        // 8192 KB is 2048 frames of 4 KB; the plan counts two fewer, 2046, as the disk's usable
        // frames.
        o.disk_kb = 8192;
        // These machines are read here, never booted: made by root, they may name root.
        o.run_as_root = true;
        // The plan is worked out from the options as they stand here and is not redone when a test
        // changes o later. A test that changes the disk size would have to plan again before
        // calling load().
        ASSERT_EQ(mk_plan(&o, &l, err, sizeof err), 0) << err;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + top + "'";
        // The empty branch uses up the result of system(); a cleanup that fails does not fail the
        // test.
        if (std::system(cmd.c_str()) != 0) {}
    }
    // A failed ASSERT returns from this helper alone, so the calling test goes on to its next line
    // with the failure recorded.
    void make() { ASSERT_EQ(mk_machine(&o, err, sizeof err), 0) << err; }

    // The disk's frames in an in-memory store, as a boot would find them.
    void load(hf_mem* m) {
        // Frame numbers run from 1 to l.frames, so the first frame read from the disk lands as
        // frame 1. The caller closes the store with hf_mem_close.
        ASSERT_EQ(hf_mem_open(m, 1, l.frames, q4::kImageSpaceFid), 0);
        // Opened read-only: whatever a test then writes through the store changes the memory copy
        // and leaves the disk file as it was made.
        int fd = open((dir + "/disk0.dsk").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        size_t n = size_t(l.frames) * sizeof(frame);
        ASSERT_EQ(pread(fd, m->frames, n, q4::kDiskFramesKb * 1024), ssize_t(n));
        close(fd);
    }
    // The image record keeps both words in its own stored order; hw_swap turns them into the host
    // values that the direct reader and the hashed-file layer take.
    static file_ref ref_of(const image_file& f) {
        return file_ref{0, q4::hw_swap(f.mod), int32_t(q4::hw_swap(f.base))};
    }
};

// The host's configuration reader, run in the test process with its failure exit caught.
int read_config(const std::string& libdir, const std::string& name) {
    // Static, because the callers look at pinfo after this function has returned, and what
    // vm_point_info set up over the area must still be there.
    static char area[MCB_AREA];
    setenv("Q4_LIBDIR", libdir.c_str(), 1);
    std::memset(&pinfo, 0, sizeof pinfo);
    tesk_init_globals();
    // Set after the memset, which would wipe the flags, and before the reader runs, since they
    // govern how it behaves on a failure.
    pinfo.flags = OPT_RETURN | OPT_QUIET;
    pinfo.own_pib = 1;
    vm_point_info(area);
    errmsg[0] = 0;
    char user[64];
    // The first pass gives 0 and goes on to the reader. A failure in the reader jumps back here
    // with a nonzero status, which becomes the result, and the caller prints errmsg.
    int st = setjmp(Q4JumpBuf);
    if (st != 0) return st;
    pwent = tesk_init_config(name.c_str(), user);
    return 0;
}

TEST_F(Made, ConfigurationPassesTheHostReader) {
    make();
    struct stat st;
    ASSERT_EQ(stat((dir + "/tesk0").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    if (geteuid() == 0) {
        EXPECT_EQ(st.st_uid, 0u);
    }
    ASSERT_EQ(read_config(dir, "tesk0"), 0) << errmsg;
    EXPECT_EQ(pinfo.key, int32_t(0x0C123400));
    EXPECT_EQ(pinfo.npibs, 8);
    EXPECT_EQ(pinfo.nphts, 2);
    EXPECT_EQ(pinfo.coresz, 8192u / 4);
    ASSERT_EQ(pinfo.ndisks, 1);
    EXPECT_EQ(std::string(pinfo.disktbl[0].path), dir + "/disk0.dsk");
    EXPECT_EQ(pinfo.disktbl[0].size, 8192);
    EXPECT_EQ(pinfo.disktbl[0].start, 0);
    EXPECT_TRUE(pinfo.disktbl[0].opt0 & 0x80);
    EXPECT_EQ(pinfo.abs_base, int16_t(l.abs_base));
    EXPECT_EQ(pinfo.abssize, int32_t(l.abs_size));
    EXPECT_EQ(pinfo.pcb0, l.pcb0);
    // The default key is the machine's own: another folder gets another key.
    EXPECT_NE(mk_default_key(dir.c_str()), mk_default_key(top.c_str()));
    // The top three bits and the low two must be clear. The fixed key 0x0C123400 meets this too,
    // while 0x80001000, refused in BadOptionsWriteNothing, has the top bit set.
    EXPECT_EQ(mk_default_key(dir.c_str()) & 0xE0000003u, 0u);
}

TEST_F(Made, DiskHeaderAndSystemFramesReadBack) {
    make();
    std::string disk = slurp(dir + "/disk0.dsk");
    // Checked as fatal before the header is read through a pointer into this string, which would
    // run past the end of a short file.
    ASSERT_EQ(disk.size(), size_t(8192) * 1024);
    const disk_header* h = reinterpret_cast<const disk_header*>(disk.data() + q4::kDiskHeaderKb * 1024);
    EXPECT_EQ(h->magic, q4::kDiskMagic);
    EXPECT_EQ(q4::get_hw(&h->bad_frames), 0u);
    // The end mark in the first pair agrees with the count of zero above: the list of bad tracks
    // is empty.
    EXPECT_EQ(q4::get_hw(&h->pairs[0].at), q4::kBadTrackEnd);
    EXPECT_EQ(l.frames, 8192u / 4 - 2);

    hf_mem m;
    load(&m);
    const frame* sig = hf_mem_frame(&m, l.abs_base);
    EXPECT_EQ(sig->data[abs_mode::kSignatureAt], 0x55);
    EXPECT_EQ(sig->data[abs_mode::kSignatureAt + 1], 0xDD);
    // The gate's entry table: every function number at the gate stub.
    const uint8_t* entries = hf_mem_frame(&m, l.abs_base + abs_mode::CP_ENTRIES)->data;
    // Entries are four bytes each, so number 255 is read at offset 1020, the last one in the first
    // 1024 bytes.
    for (int n : {2, 9, 255}) {
        vaddr e;
        std::memcpy(&e, entries + 4 * n, 4);
        EXPECT_EQ(e.disp, 0);
        EXPECT_EQ(e.mode, abs_mode::GATE_STUB) << n;
    }
    EXPECT_NE(hf_mem_frame(&m, l.abs_base + abs_mode::GATE_STUB)->data[0], 0);
    for (uint32_t line : {0u, 3u, l.line_count - 1}) {
        // A PCB is laid over the whole frame, link fields included, unlike the root record below,
        // which lies in the frame's data part.
        const PCB* pc = reinterpret_cast<const PCB*>(hf_mem_frame(&m, l.pcb0 + line));
        // Slot 0 of a PCB names the PCB's own frame. Slot 1 names the code frame: the process
        // start here, the abort stub for the debugger's PCB.
        EXPECT_EQ(q4::get_hw(&pc->slot[0].fid), l.pcb0 + line);
        EXPECT_EQ(q4::get_hw(&pc->slot[1].fid), l.abs_base + abs_mode::PROCESS_START);
        EXPECT_EQ(pc->rsp, q4::kRstackEmpty);
        EXPECT_EQ(q4::get_hw(&pc->code_base), l.abs_base);
        EXPECT_EQ(q4::get_hw(&pc->dbg_pcb), l.dbg_pcb0 + line);
        EXPECT_EQ(q4::get_hw(&pc->ctx_fid), l.ctx0 + q4::kCtxFrames * line);
        const PCB* dbg = reinterpret_cast<const PCB*>(hf_mem_frame(&m, l.dbg_pcb0 + line));
        EXPECT_EQ(q4::get_hw(&dbg->slot[0].fid), l.dbg_pcb0 + line);
        EXPECT_EQ(q4::get_hw(&dbg->slot[1].fid), l.abs_base + abs_mode::ABORT_STUB);
    }
    const image_root* root = reinterpret_cast<const image_root*>(hf_mem_frame(&m, q4::kImageRootFid)->data);
    EXPECT_EQ(std::memcmp(root->magic, q4::kImageMagic, 4), 0);
    EXPECT_EQ(q4::get_hw(&root->pcb0), l.pcb0);
    EXPECT_EQ(root->lines, l.line_count);
    uint32_t free_frames = 0;
    EXPECT_EQ(hf_space_free(&m.s, &free_frames), HF_OK);
    EXPECT_GT(free_frames, 1000u);
    hf_mem_close(&m);
}

TEST_F(Made, AccountsAndUsersAreItemsFoundByTheDirectReader) {
    make();
    hf_mem m;
    load(&m);
    const image_root* root = reinterpret_cast<const image_root*>(hf_mem_frame(&m, q4::kImageRootFid)->data);
    file_ref users = ref_of(root->users), sys = ref_of(root->system);

    std::string item;
    ASSERT_EQ(direct::read(&m, users, "alice", &item), direct::FOUND);
    // The user item has two attributes parted by a 0xFE mark: the password hash, then the account
    // name.
    size_t am = item.find('\xFE');
    ASSERT_NE(am, std::string::npos);
    std::string hash = item.substr(0, am);
    // The crypt prefixes of yescrypt and SHA-512; which one is made may differ between hosts, so
    // both pass.
    EXPECT_TRUE(hash.rfind("$y$", 0) == 0 || hash.rfind("$6$", 0) == 0) << hash;
    EXPECT_EQ(pw_check(kPassword, hash.c_str()), 1);
    EXPECT_EQ(pw_check("correct-horse-7341", hash.c_str()), 0);
    EXPECT_EQ(pw_check("", hash.c_str()), 0);
    EXPECT_EQ(item.substr(am + 1), "MAIN");
    EXPECT_EQ(direct::read(&m, users, "ALICE", &item), direct::NOT_FOUND);  // user names keep their case

    // System dictionary -> the account's master dictionary -> DATA's dictionary -> DATA.
    file_ref md, dict, data;
    ASSERT_EQ(direct::read(&m, sys, "main", &item), direct::FOUND);  // account names fold case
    // Each read puts its result into the same item string, so a pointer has to be parsed out
    // before the next read.
    ASSERT_EQ(dptr_parse(reinterpret_cast<const uint8_t*>(item.data()), item.size(), &md), 0);
    ASSERT_EQ(direct::read(&m, md, "DATA", &item), direct::FOUND);
    ASSERT_EQ(dptr_parse(reinterpret_cast<const uint8_t*>(item.data()), item.size(), &dict), 0);
    ASSERT_EQ(direct::read(&m, dict, "DATA", &item), direct::FOUND);
    ASSERT_EQ(dptr_parse(reinterpret_cast<const uint8_t*>(item.data()), item.size(), &data), 0);
    EXPECT_TRUE(data.mod & fr_mod::UPDATES);
    for (const char* f : {"BP", "LISTS", "MD"}) EXPECT_EQ(direct::read(&m, md, f, &item), direct::FOUND) << f;
    ASSERT_EQ(direct::read(&m, sys, "SYSTEM", &item), direct::FOUND);

    // The new file takes items.
    const uint8_t id[] = {'K', '1'}, text[] = {'v', 0xFE, 'w'};
    // Written as K1 and read back as k1: item ids in this file fold case, unlike the user names
    // above. The text is three bytes, with the mark in the middle.
    ASSERT_EQ(hf_write(&m.s, &data, id, 2, text, 3), HF_OK);
    ASSERT_EQ(direct::read(&m, data, "k1", &item), direct::FOUND);
    EXPECT_EQ(item, "v\xFEw");
    hf_mem_close(&m);
}

TEST_F(Made, NoClearPasswordInTheFolder) {
    make();
    DIR* d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    int files = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string body = slurp(dir + "/" + e->d_name);
        EXPECT_EQ(body.find(kPassword), std::string::npos) << e->d_name;
        // Besides the machine's three files, the bridges' own (the link secret, the Python module)
        // the system debugger's help and the empty error log.
        const std::string name = e->d_name;
        if (name == "yx.log") EXPECT_TRUE(body.empty());
        // A file with a name not listed here is counted, so a new file in the folder breaks the
        // total of 3 until it is either listed or added to the number.
        if (name != "link.secret" && name != "_q4pyIO.so" && name != "sdb.help" && name != "yx.log") files++;
    }
    closedir(d);
    EXPECT_EQ(files, 3);
}

TEST_F(Made, AnExistingMachineIsReplacedOnlyWhenForced) {
    make();
    const std::string disk = slurp(dir + "/disk0.dsk"), cfg = slurp(dir + "/tesk0");
    EXPECT_EQ(mk_machine(&o, err, sizeof err), -1);
    EXPECT_NE(std::strstr(err, "--force"), nullptr) << err;
    // Compared inside EXPECT_TRUE so that a failure does not print two 8 MB strings.
    EXPECT_TRUE(slurp(dir + "/disk0.dsk") == disk);
    EXPECT_EQ(slurp(dir + "/tesk0"), cfg);
    o.force = true;
    make();
    // The options are the same both times; the new salt alters the stored hash, and that alone is
    // enough to make the disks differ.
    EXPECT_FALSE(slurp(dir + "/disk0.dsk") == disk);  // a fresh salt
}

TEST_F(Made, BadOptionsWriteNothing) {
    struct bad { const char* what; void (*set)(mk_options*); };
    const bad cases[] = {
        {"user with a blank", [](mk_options* p) { p->user = "al ice"; }},
        {"user with a mark", [](mk_options* p) { p->user = "al\xFE" "ice"; }},
        {"no password", [](mk_options* p) { p->password = ""; }},
        {"account with a slash", [](mk_options* p) { p->account = "A/B"; }},
        {"machine name with a slash", [](mk_options* p) { p->name = "../x"; }},
        {"key with segment bits", [](mk_options* p) { p->key = 0x80001000; }},
        {"disk too small", [](mk_options* p) { p->disk_kb = 256; }},
        {"no lines", [](mk_options* p) { p->lines = 0; }},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh copy of the good options, so one bad value is tried at a
        // time.
        mk_options b = o;
        c.set(&b);
        EXPECT_EQ(mk_machine(&b, err, sizeof err), -1) << c.what;
        EXPECT_NE(err[0], 0) << c.what;
        // The folder itself must be absent, which means the options are checked before anything is
        // created.
        EXPECT_NE(access(dir.c_str(), F_OK), 0) << c.what;
    }
    // With the temporary folder's 15 characters this path is 53 long, against 17 for the usual
    // dir.
    std::string long_dir = top + "/a-folder-name-long-enough-to-overflow";
    mk_options b = o;
    b.dir = long_dir.c_str();
    EXPECT_EQ(mk_machine(&b, err, sizeof err), -1);
    EXPECT_NE(std::strstr(err, "characters"), nullptr) << err;
}

// Files sized on the command line: a standard file takes the modulo asked for, a new file joins the
// account, an expected size becomes a fitting prime modulo; malformed --file arguments are refused.
TEST_F(Made, FilesTakeTheModuloOrTheSizeAskedFor) {
    ASSERT_EQ(mk_add_file(&o, "DATA=101", err, sizeof err), 0) << err;
    ASSERT_EQ(mk_add_file(&o, "ITEMS=20000:64", err, sizeof err), 0) << err;
    // Each row pairs a refused argument with a word its message must hold. The two "twice" rows
    // need DATA=101 to have been added above, and data=7 shows that file names are compared
    // without regard to case.
    const struct { const char* spec; const char* says; } bad[] = {
        {"DATA=7", "twice"},      {"data=7", "twice"},   {"NOEQUALS", "NAME="},  {"X=0", "modulo"},
        {"X=16777216", "modulo"}, {"X=12a", "modulo"},   {"X=", "modulo"},       {"X=10:0", "BYTES"},
        {"X=:64", "ITEMS"},       {"X=1:2:3", "ITEMS"},  {"A/B=3", "letters"},   {"=3", "name"},
        {"MD=5", "master"},
    };
    for (const auto& c : bad) {
        // Cleared so that the message of the row before cannot satisfy the check.
        err[0] = 0;
        EXPECT_EQ(mk_add_file(&o, c.spec, err, sizeof err), -1) << c.spec;
        EXPECT_NE(std::strstr(err, c.says), nullptr) << c.spec << ": " << err;
    }
    // A refused argument adds no entry: the two accepted ones are all that is left for make().
    EXPECT_EQ(o.nfiles, 2);
    make();
    hf_mem m;
    load(&m);
    const image_root* root = reinterpret_cast<const image_root*>(hf_mem_frame(&m, q4::kImageRootFid)->data);
    file_ref sys = ref_of(root->system), md, dict;
    std::string item;
    ASSERT_EQ(direct::read(&m, sys, "MAIN", &item), direct::FOUND);
    ASSERT_EQ(dptr_parse(reinterpret_cast<const uint8_t*>(item.data()), item.size(), &md), 0);
    // BP and LISTS were not named on the command line and keep the modulo 3. ITEMS stands for
    // 20000 items of 64 bytes, about 1.28 MB, and its modulo is worked out with the layer's own
    // function.
    const struct { const char* name; uint32_t modulo; } want[] = {
        {"DATA", 101}, {"ITEMS", hf_modulo_for(20000, 64)}, {"BP", 3}, {"LISTS", 3}};
    for (const auto& w : want) {
        file_ref data;
        ASSERT_EQ(direct::read(&m, md, w.name, &item), direct::FOUND) << w.name;
        ASSERT_EQ(dptr_parse(reinterpret_cast<const uint8_t*>(item.data()), item.size(), &dict), 0);
        ASSERT_EQ(direct::read(&m, dict, w.name, &item), direct::FOUND) << w.name;
        ASSERT_EQ(dptr_parse(reinterpret_cast<const uint8_t*>(item.data()), item.size(), &data), 0);
        // The modulo shares its word with flags such as UPDATES, so it is masked before the
        // comparison.
        EXPECT_EQ(data.mod & fr_mod::MODULO, w.modulo) << w.name;
        EXPECT_TRUE(data.mod & fr_mod::UPDATES) << w.name;
    }
    hf_mem_close(&m);
    // More groups than the disk holds: refused, nothing written.
    mk_options big = o;
    // Drops DATA and ITEMS from the copy, leaving HUGE as its one sized file. The separate folder
    // keeps the refusal from being the one for an existing machine.
    big.nfiles = 0;
    const std::string other = top + "/big";
    big.dir = other.c_str();
    // Accepted here, since the argument is well formed; the size of the disk comes in at
    // mk_machine, where 100,000 groups meet 2046 frames.
    ASSERT_EQ(mk_add_file(&big, "HUGE=100000", err, sizeof err), 0);
    EXPECT_EQ(mk_machine(&big, err, sizeof err), -1);
    EXPECT_NE(std::strstr(err, "HUGE"), nullptr) << err;
    EXPECT_NE(access((other + "/tesk0").c_str(), F_OK), 0);
}

// Gives the command's exit status, or -1 when the shell could not be started or was ended by a
// signal.
int run(const std::string& cmd) {
    int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The unprivileged user the tests' machines run as when the tests run as root (scripts/setup makes it).
const char* test_host_user() {
    const char* u = std::getenv("Q4_TEST_HOST_USER");
    return u && *u ? u : "q4test";
}

// The configuration names the host user; root is refused unless asked for; made by root for another
// user, the folder and the machine's files are that user's and the configuration stays root's.
TEST_F(Made, TheMachineRunsAsItsHostUserAndAsRootOnlyWhenAskedFor) {
    const passwd* me = getpwuid(geteuid());
    ASSERT_NE(me, nullptr);
    // Copied at once: getpwuid returns storage that a later password lookup may overwrite. The uid
    // further down is copied before make() for the same reason.
    const std::string my_name = me->pw_name;
    o.run_as_root = false;
    o.host_user = "no-such-user-q4";
    EXPECT_EQ(mk_machine(&o, err, sizeof err), -1);
    EXPECT_NE(std::strstr(err, "no such user"), nullptr) << err;
    o.host_user = "root";
    EXPECT_EQ(mk_machine(&o, err, sizeof err), -1);
    EXPECT_NE(std::strstr(err, "--run-as-root"), nullptr) << err;
    EXPECT_NE(access((dir + "/tesk0").c_str(), F_OK), 0);
    // With no host user named, the caller is taken: an ordinary user gets a machine of their own,
    // and root is refused as if root had been named.
    o.host_user = nullptr;
    if (geteuid() != 0) {
        make();
        // The newlines on both sides make this match a whole line, so a longer name that begins
        // with this one does not pass.
        EXPECT_NE(slurp(dir + "/tesk0").find("\nuser " + my_name + "\n"), std::string::npos);
        // The rest needs root, since giving files to another user is not open to an ordinary one.
        return;
    }
    EXPECT_EQ(mk_machine(&o, err, sizeof err), -1) << "root made a machine of root's by default";
    const passwd* h = getpwnam(test_host_user());
    ASSERT_NE(h, nullptr) << "no user " << test_host_user() << " (scripts/setup makes it)";
    const uid_t hu = h->pw_uid;
    o.host_user = test_host_user();
    make();
    EXPECT_NE(slurp(dir + "/tesk0").find("\nuser " + std::string(test_host_user()) + "\n"), std::string::npos);
    struct stat st{};
    ASSERT_EQ(stat((dir + "/tesk0").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    // The empty name stands for the folder itself.
    for (const char* f : {"", "/disk0.dsk", "/msg.txt", "/yx.log", "/link.secret"}) {
        ASSERT_EQ(stat((dir + f).c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_uid, hu) << f;
    }
}

TEST_F(Made, TheToolTakesThePasswordFromAFileOrATerminalOnly) {
    // Run by root, the tool would refuse its default host user, so each command below carries an
    // unprivileged one.
    const std::string tool = q4test::tool_path("q4mkmachine") +
                             (geteuid() == 0 ? std::string(" --host-user ") + test_host_user() : "");
    const std::string pw = top + "/pw";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the tool reads it.
    std::ofstream(pw) << kPassword << "\n";
    // Neither a password file nor a terminal on standard input: the tool gives up with status 1
    // and makes no folder.
    EXPECT_EQ(run(tool + " " + dir + " --user bob < /dev/null 2>/dev/null"), 1);
    EXPECT_NE(access(dir.c_str(), F_OK), 0);
    EXPECT_EQ(run(tool + " " + dir + " --user bob --key c555500 --password-file " + pw + " > /dev/null"), 0);
    // Status 1 is a machine refused, here because one exists and --force is missing; status 2,
    // below, is a command line that does not parse.
    EXPECT_EQ(run(tool + " " + dir + " --user bob --password-file " + pw + " 2>/dev/null"), 1);
    EXPECT_EQ(run(tool + " " + dir + " --user bob --lines 4 --force --password-file " + pw + " > /dev/null"), 0);
    EXPECT_NE(slurp(dir + "/tesk0").find("pibs 4\n"), std::string::npos);
    EXPECT_EQ(run(tool + " " + dir + " --bogus 2>/dev/null"), 2);
    // The malformed size is caught as a usage error even with --force; the command after it gives
    // a valid ITEMS:BYTES size and succeeds.
    EXPECT_EQ(run(tool + " " + dir + " --user bob --force --file DATA=x --password-file " + pw + " 2>/dev/null"), 2);
    EXPECT_EQ(run(tool + " " + dir + " --user bob --force --file DATA=5000:40 --password-file " + pw + " >/dev/null"), 0);
    EXPECT_EQ(slurp(dir + "/disk0.dsk").find(kPassword), std::string::npos);
}

}  // namespace
