// The configuration file: owner and mode, line rules, keywords with their limits and texts, the
// quick read, and the message file that names the keywords.
#include <gtest/gtest.h>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include "common/machine/test_machine.h"
#include "vmhost/host.h"

namespace {

// Backing store for the record that vm_point_info attaches; fresh clears it, so nothing is carried
// from one case to the next.
alignas(8) char area[MCB_AREA];

// Counts open descriptors by probing 0 to 1023. Comparing the count before and after a run of
// refused files shows whether one was left open.
int open_fds() {
    int n = 0;
    for (int fd = 0; fd < 1024; fd++)
        if (fcntl(fd, F_GETFD) != -1) n++;
    return n;
}

// Fresh record pointing into a private area, with the failure exit returning here.
void fresh(int own_pib = 5) {
    memset(&pinfo, 0, sizeof pinfo);
    memset(area, 0, sizeof area);
    tesk_init_globals();
    // Set after the clearing above, which would wipe it. With OPT_RETURN a failure comes back
    // through Q4JumpBuf; without it tesk_init_exit would end the test process.
    pinfo.flags = OPT_RETURN | OPT_QUIET;
    pinfo.own_pib = (int16_t)own_pib;
    isphant = 0;
    doflush = 0;
    vm_point_info(area);
}

// What a start-up that returns answers for a configuration it cannot use.
constexpr int kRefused = -VM_START_CONFIG_REFUSED;

// Full read; 0 or the failure exit's status (errmsg holds the text).
int full_read(const std::string& path, char* user) {
    // Emptied first, so a text found afterwards belongs to this read.
    errmsg[0] = 0;
    // The jump buffer is valid only while this function is active, so the read has to be called
    // from here. A failure arrives as a second return of setjmp with a status other than 0.
    int st = setjmp(Q4JumpBuf);
    if (st != 0) return st;
    pwent = tesk_init_config(path.c_str(), user);
    return 0;
}

int quick_read(const std::string& path) {
    errmsg[0] = 0;
    int st = setjmp(Q4JumpBuf);
    if (st != 0) return st;
    // 1000 means the read came back without having found a core line. It cannot be confused with a
    // refusal, which is negative.
    return tesk_init_quick_read_config(path.c_str()) == 1 ? 0 : 1000;
}

}  // namespace

TEST(Config, GoodFileFillsTheRecord) {
    TestMachine m;
    std::string path = m.write_config(m.good_config(
        "os Linux mycfg\nuser root\nbreak 3\nescape 1b\nabsbase 20\nabssize 1a\nabslock off\n"
        "blkfid 8\nwritequeue 64\nforceflush 15\nflushers 63\nbootmode Multi\n"
        "tape /dev/st0 32768 h LH auxname\nsharetheabs 77\ndevice con0\nresumetimeout 9\n"
        "cpibs 2 5\nspooler anything\nphantom 3\n"));
    fresh();
    char user[16];
    ASSERT_EQ(0, full_read(path, user)) << errmsg;
    // Memory is kept in frames of 4 KB: the 2048 of the core line becomes 2048 / 4 = 512.
    EXPECT_EQ(512u, pinfo.coresz);
    EXPECT_EQ(m.key, pinfo.key);
    EXPECT_EQ(10, pinfo.npibs);
    // The added line "phantom 3" is accepted but does not change this count to 3; the keyword with
    // a number that counts is "phantoms".
    EXPECT_EQ(2, pinfo.nphts);
    ASSERT_EQ(1, pinfo.ndisks);
    EXPECT_EQ(4096, pinfo.disktbl[0].size);  // rounded down to whole frames
    EXPECT_EQ(m.dir + "d0.dsk", pinfo.disktbl[0].path);
    ASSERT_EQ(2, pinfo.ntapes);
    EXPECT_EQ(0, pinfo.tapetbl[0].type);
    // Entry 1 is the added tape line: the letter h gives type 4, and the two option letters LH are
    // combined into one value.
    EXPECT_EQ(4, pinfo.tapetbl[1].type);
    EXPECT_EQ(0x81, pinfo.tapetbl[1].opt);
    EXPECT_STREQ("auxname", pinfo.tapetbl[1].aux);
    EXPECT_EQ(nullptr, pinfo.tapetbl[0].aux);
    EXPECT_STREQ("root", user);
    ASSERT_NE(nullptr, pwent);
    EXPECT_EQ(0u, pwent->pw_uid);
    // The name is the path, a colon and the first word of the os line. The second word, mycfg,
    // appears neither here nor in cfgname.
    EXPECT_EQ(path + ":Linux", pinfo.name);
    EXPECT_STREQ("Linux", pinfo.cfgname);
    EXPECT_EQ(3, pinfo.brkchr);
    // The escape, absbase, abssize and sharetheabs values are read as hexadecimal, so "1b" is 27,
    // whereas counts such as "writequeue 64" are decimal.
    EXPECT_EQ(0x1b, pinfo.esc_val);
    EXPECT_EQ(0x20, pinfo.abs_base);
    EXPECT_EQ(0x1a, pinfo.abssize);
    // The first address after the ABS: 0x20 + 0x1a = 0x3a.
    EXPECT_EQ(0x20 + 0x1a, pinfo.pcb0);
    EXPECT_EQ(0, pinfo.abslock);
    EXPECT_EQ(8, pinfo.blkfid);
    EXPECT_EQ(64, pinfo.dwqnum);
    EXPECT_EQ(30, pinfo.flushpriod);
    EXPECT_EQ(1, doflush);
    EXPECT_EQ(15, pinfo.fflushpriod);
    EXPECT_EQ(63, pinfo.nflushers);
    EXPECT_EQ(1, pinfo.bootmode);
    EXPECT_EQ(0x77, pinfo.abskey);
    EXPECT_STREQ("con0", pinfo.idevn);
    EXPECT_EQ(9, pinfo.resumetmo);
    EXPECT_EQ(2, pinfo.minodbc);
    EXPECT_EQ(5, pinfo.maxodbc);
    EXPECT_EQ(1, pinfo.minserial);
    EXPECT_EQ(10, pinfo.maxserial);  // 0 becomes the number of lines
    EXPECT_EQ(17, pinfo.xon);
    EXPECT_EQ(19, pinfo.xoff);
    EXPECT_EQ(30, pinfo.clocal);
}

TEST(Config, DefaultsWithoutOptionalLines) {
    TestMachine m;
    std::string text = m.good_config();
    // With one argument erase cuts from the flush line to the end of the text, so any line placed
    // after it in the good configuration would be lost as well.
    text.erase(text.find("flush 30\n"));
    std::string path = m.write_config(text);
    fresh();
    char user[16];
    ASSERT_EQ(0, full_read(path, user)) << errmsg;
    // The period has its default of 30 even without a flush line, so doflush is what tells whether
    // flushing was asked for.
    EXPECT_EQ(30, pinfo.flushpriod);
    EXPECT_EQ(0, doflush);  // no flush line: no flush process
    // Without a user line the caller's buffer holds an empty string and the read returns no
    // password entry.
    EXPECT_STREQ("", user);
    EXPECT_EQ(nullptr, pwent);
    EXPECT_EQ(1, pinfo.abslock);
    EXPECT_EQ(0x18, pinfo.abs_base);
    EXPECT_EQ(1, pinfo.nflushers);
}

struct BadCase {
    const char* what;
    const char* extra;      // appended to the good configuration
    const char* drop;       // a line of the good configuration left out ("" none)
    const char* want;       // the exact message; %L stands for the line number of the extra line
};

TEST(Config, BadFilesAnswerWithTheirText) {
    // Faults found in one line name its number. Checks made over the whole configuration, such as
    // too few frames (2044 / 4 = 511) or a PIB range beyond the 10 lines, have no line to name.
    const BadCase cases[] = {
        {"pibs over 5120", "pibs 5121\n", "", "Syntax error line %L :invalid number of pibs\n"},
        {"pibs missing", "pibs\n", "", "Syntax error line %L :missing number of pibs\n"},
        {"pibs not a number", "pibs x\n", "", "Syntax error line %L :missing number of pibs\n"},
        {"phantoms over 5120", "phantoms 6000\n", "", "Syntax error line %L :invalid number of phantoms\n"},
        {"flushers 0", "flushers 0\n", "", "Syntax error line %L :Incorrect number of flushers 1-63\n"},
        {"flushers 64", "flushers 64\n", "", "Syntax error line %L :Incorrect number of flushers 1-63\n"},
        {"flushers missing", "flushers\n", "", "Syntax error line %L :missing number of flushers\n"},
        {"unknown keyword", "bogus 1\n", "", "Syntax error line %L :bogus\n"},
        // A line that is no keyword's word is not echoed (the file may hold secrets).
        {"not a keyword at all", "root:$6$salt$hash:19000:0\n", "", "Syntax error line %L :unknown keyword\n"},
        {"keyword case", "PIBS 4\n", "", "Syntax error line %L :PIBS\n"},
        {"core missing key", "core 2048\n", "", "Syntax error line %L :missing key\n"},
        {"core missing size", "core\n", "", "Syntax error line %L :missing core size\n"},
        {"key with segment bits", "core 2048 20000001\n", "", "Syntax error line %L :invalid key\n"},
        {"key with top bit", "core 2048 80000001\n", "", "Syntax error line %L :invalid key\n"},
        {"disk missing size", "disk /x 0\n", "", "Syntax error line %L :missing disk size\n"},
        {"disk missing start", "disk /x\n", "", "Syntax error line %L :missing disk start block\n"},
        {"disk T without count", "disk /x 0 8 T\n", "", "Syntax error line %L :missing sectors/track\n"},
        {"tape missing size", "tape /dev/x\n", "", "Syntax error line %L :missing  max record size\n"},
        {"tape missing type", "tape /dev/x 10\n", "", "Syntax error line %L :missing tape type\n"},
        {"tape bad type", "tape /dev/x 10 z\n", "", "Syntax error line %L :unrecognized tape type\n"},
        {"tape bad option", "tape /dev/x 10 f Z\n", "", "Syntax error line %L :unrecognized tape option\n"},
        {"abslock word", "abslock maybe\n", "", "Syntax error line %L :on/off expected\n"},
        {"boot mode", "bootmode x\n", "", "Syntax error line %L :unrecognized boot mode\n"},
        {"user missing", "user\n", "", "Syntax error line %L :Missing user\n"},
        {"flush missing", "flush\n", "", "Syntax error line %L :missing flush period\n"},
        {"cpibs end missing", "cpibs 1\n", "", "Syntax error line %L :missing C ending PIB\n"},
        {"group unknown", "groups nosuchgroupq4\n", "", "Syntax error line %L :Unknown group\n"},
        {"too few frames", "core 2044 1\n", "core ", "ERROR: Not enough Memory.\nOnly 511 frames were allocated\n"},
        {"no disk", "", "disk ", "ERROR: No disk has been defined\n"},
        {"no tape", "", "tape ", "ERROR: No tape has been defined\n"},
        {"no line", "", "pibs ", "ERROR: No line has been defined\n"},
        {"odbc min 0", "cpibs 0 3\n", "", "ERROR: Illegal minodbc pib number 0 or maxodbc pib number 3\n"},
        {"odbc min above max", "cpibs 4 3\n", "", "ERROR: Illegal minodbc pib number 4 or maxodbc pib number 3\n"},
        {"serial above lines", "serialpibs 1 11\n", "", "ERROR: Illegal minserial pib number 1 or maxserial pib number 11\n"},
        {"telnet negative", "telnetpibs 2 -1\n", "", "ERROR: Illegal mintelnet pib number 2 or maxtelnet pib number -1\n"},
        {"unknown user", "user nosuchuserq4\n", "", "User 'nosuchuserq4' does not exist\n\r"},
        {"key file missing", "cryptkey\n", "", "Syntax error line %L :missing key file\n"},
        {"key file relative", "cryptkey machine.key\n", "", "Syntax error line %L :key file must be an absolute path\n"},
        {"log-on delay over 60", "logondelay 60.001\n", "", "Syntax error line %L :Incorrect log-on delay 0-60\n"},
        {"log-on delay a word", "logondelay soon\n", "", "Syntax error line %L :Incorrect log-on delay 0-60\n"},
        {"log-on delay missing", "logondelay\n", "", "Syntax error line %L :missing log-on delay\n"},
        {"log-on cap below the delay", "logondelay 2 1.5\n", "",
         "Syntax error line %L :Incorrect log-on delay cap (the delay-600)\n"},
        {"log-on cap over 600", "logondelay 1 601\n", "", "Syntax error line %L :Incorrect log-on delay cap (the delay-600)\n"},
    };
    // Counted once before all the cases, so a single descriptor left open by any of them shows at
    // the end.
    int fds = open_fds();
    for (const BadCase& c : cases) {
        TestMachine m;
        std::string text = m.good_config();
        if (c.drop[0]) {
            // Searching for the newline as well matches the word only at the start of a line, not
            // inside a path. It also means that the first line of the configuration cannot be
            // dropped.
            size_t at = text.find(std::string("\n") + c.drop);
            ASSERT_NE(std::string::npos, at) << c.what;
            // Removes the line together with its own newline. With at 10 and the next newline at
            // 20, it erases the 10 characters from 11 to 20.
            text.erase(at + 1, text.find('\n', at + 1) - at);
        }
        // The number of the line about to be appended: one more than the newlines before it. It is
        // counted after the drop, which shifts the numbering.
        int line = 1;
        for (char ch : text) line += ch == '\n';
        text += c.extra;
        std::string want = c.want;
        if (size_t at = want.find("%L"); at != std::string::npos) want.replace(at, 2, std::to_string(line));
        std::string path = m.write_config(text);
        fresh();
        char user[16];
        EXPECT_EQ(kRefused, full_read(path, user)) << c.what;
        EXPECT_EQ(want, errmsg) << c.what;
        // The failure file must hold the same text as errmsg, since a caller may see just one of
        // them.
        EXPECT_EQ(want, m.read_file("q4.exit.errs")) << c.what;
    }
    EXPECT_EQ(fds, open_fds());  // a refused file is closed
}

// Each keyword the cases above leave out, by a good line (what it sets) and a bad one (its text).
TEST(Config, EveryKeywordReadsItsLineOrNamesItsFault) {
    // The lambdas capture nothing, so they convert to plain function pointers; each looks at the
    // global record after the read has filled it.
    const struct {
        const char* line;
        bool (*set)();
    } good[] = {
        {"directio on\n", [] { return pinfo.directio == 1; }},
        {"absprotect off\n", [] { return (pinfo.flags & OPT_ABSWRITE) != 0; }},
        {"hupcl on\n", [] { return pinfo.hupcl == 1; }},
        {"clocal off\n", [] { return pinfo.clocal == 0; }},
        {"telbreak 1c\n", [] { return pinfo.telbrkchr == 0x1c; }},
        {"telescape 1d\n", [] { return pinfo.telescchr == 0x1d; }},
        {"xon 21\n", [] { return pinfo.xon == 0x21; }},
        {"xoff 23\n", [] { return pinfo.xoff == 0x23; }},
        {"blkio 4\n", [] { return pinfo.blkio == 4; }},
        {"blkwrites 6\n", [] { return pinfo.blkwrites == 6; }},
        {"autoboot 7\n", [] { return pinfo.autoboot == 7; }},
        {"debugger on\n", [] { return (pinfo.flags & OPT_DEBUGGER) != 0; }},
        {"debugger off\n", [] { return (pinfo.flags & OPT_DEBUGGER) == 0; }},
        {"hugepages on\n", [] { return (pinfo.flags & OPT_HUGEPAGES) != 0; }},
        {"basic 3\n", [] { return pinfo.basicsz == 3 * 1024; }},
        {"nice 5\n", [] { return pinfo.nice == 5; }},
        {"niceincr 2\n", [] { return pinfo.niceincr == 2; }},
        {"onhalt /bin/true\n", [] { return !strcmp(pinfo.onhalt, "/bin/true"); }},
        {"nouser\n", [] { return pinfo.nouser == 1; }},
        {"language fr\n", [] { return !strcmp(pinfo.langname, "fr"); }},
        {"option on\n", [] { return (pinfo.flags & OPT_CONFIG_OPTION) != 0; }},
        {"shell /bin/sh\n", [] { return !strcmp(einfo->shell, "/bin/sh"); }},
        {"serialpibs 2 3\n", [] { return pinfo.minserial == 2 && pinfo.maxserial == 3; }},
        {"telnetpibs 1 4\n", [] { return pinfo.mintelnet == 1 && pinfo.maxtelnet == 4; }},
        {"# a comment\n\n", [] { return pinfo.npibs == 10; }},
    };
    // Every case gets a new machine and a fresh record, so a setting made by one line cannot
    // satisfy the check of the next.
    for (const auto& c : good) {
        TestMachine m;
        std::string path = m.write_config(m.good_config(c.line));
        fresh();
        char user[16];
        ASSERT_EQ(0, full_read(path, user)) << c.line << errmsg;
        EXPECT_TRUE(c.set()) << c.line;
    }
    const struct {
        const char* line;
        const char* fault;
    } bad[] = {
        {"os\n", "missing O/S type"},
        {"os Linux\n", "missing config file name"},
        {"directio maybe\n", "on/off expected"},
        {"hugepages\n", "on/off expected"},
        {"blkfid\n", "missing number blocks per fid"},
        {"writequeue\n", "missing number write queue entries"},
        {"absbase zz\n", "missing abs base value"},
        {"abssize\n", "missing abs base value"},
        {"sharetheabs\n", "missing ShareTheABS value"},
        {"break\n", "missing break value"},
        {"telbreak\n", "missing telnet break value"},
        {"escape\n", "missing escape value"},
        {"telescape\n", "missing telnet escape value"},
        {"xon\n", "missing xon value"},
        {"xoff\n", "missing xoff value"},
        {"forceflush\n", "missing force flush period"},
        {"blkio\n", "missing blkio"},
        {"blkwrites x\n", "missing blkwrites"},
        {"autoboot\n", "missing auto boot sleep"},
        {"basic\n", "missing BASIC executable core size"},
        {"nice\n", "missing nice value"},
        {"niceincr\n", "missing nice incremental value"},
        {"onhalt\n", "Invalid on halt script"},
        {"language\n", "missing language name"},
        {"serialpibs 1\n", "missing serial ending PIB"},
        {"telnetpibs\n", "missing telnet starting PIB"},
        {"resumetimeout\n", "missing database resume timeout"},
        {"shell\n", "missing shell"},
        {"shell sh\n", "the shell must be a full path"},
        {"bootmode\n", "missing boot mode"},
    };
    for (const auto& c : bad) {
        TestMachine m;
        std::string text = m.good_config();
        int line = 1;
        // The faulty line follows the whole good configuration, so its number is the count of
        // newlines plus one.
        for (char ch : text) line += ch == '\n';
        std::string path = m.write_config(text + c.line);
        fresh();
        char user[16];
        EXPECT_EQ(kRefused, full_read(path, user)) << c.line;
        EXPECT_EQ("Syntax error line " + std::to_string(line) + " :" + c.fault + "\n", errmsg) << c.line;
    }
}

// The log-on delay in seconds with up to three decimals, and the optional cap of its growth.
TEST(Config, LogOnDelayAndCap) {
    // -1 stands for a value that was not given, which keeps it apart from an explicit 0. Decimals
    // after the third are cut, not rounded: 1.2345 gives 1234 ms. The seconds field is the whole
    // part, so 0.05 gives 50 ms but 0 seconds.
    const struct {
        const char* line;
        int delay_ms, cap_ms, seconds;
    } cases[] = {
        {"", -1, -1, -1},
        {"logondelay 3\n", 3000, -1, 3},
        {"logondelay 0.05 0.1\n", 50, 100, 0},
        {"logondelay 1.2345 60\n", 1234, 60000, 1},
        {"logondelay 0\n", 0, -1, 0},
    };
    for (const auto& c : cases) {
        TestMachine m;
        std::string path = m.write_config(m.good_config(c.line));
        fresh();
        char user[16];
        ASSERT_EQ(0, full_read(path, user)) << c.line << errmsg;
        EXPECT_EQ(c.delay_ms, pinfo.logondelay_ms) << c.line;
        EXPECT_EQ(c.cap_ms, pinfo.logoncap_ms) << c.line;
        EXPECT_EQ(c.seconds, pinfo.logondelay) << c.line;
    }
}

TEST(Config, TooManyDisksAndTapes) {
    TestMachine m;
    std::string extra;
    // The good configuration already has one disk, so these 64 make 65, one more than the table
    // takes.
    for (int i = 0; i < 64; i++) extra += "disk /d" + std::to_string(i) + " 0 4\n";
    fresh();
    char user[16];
    ASSERT_EQ(kRefused, full_read(m.write_config(m.good_config(extra)), user));
    EXPECT_STREQ("ERROR: Too many disks\n", errmsg);
    extra.clear();
    // Again one too many: 48 added tapes and the one of the good configuration make 49.
    for (int i = 0; i < 48; i++) extra += "tape /t" + std::to_string(i) + " 10 f\n";
    fresh();
    ASSERT_EQ(kRefused, full_read(m.write_config(m.good_config(extra)), user));
    EXPECT_STREQ("ERROR: Too many tapes\n", errmsg);
}

TEST(Config, OwnerAndModeAreCheckedBeforeAnyLine) {
    TestMachine m;
    // The first line would be refused if it were read. Getting the permission text instead proves
    // that the check comes before the parsing.
    std::string path = m.write_config("this line would be a syntax error\n" + m.good_config());
    // The owners a configuration may have are root and the user running the process; only root can
    // give the file another owner, so without root the other-owner case is not tried.
    const int me = int(geteuid());
    // One case each for a foreign owner, a file the group may write and a file everyone may write.
    struct { int uid; int mode; } cases[] = {{1000, 0644}, {me, 0664}, {me, 0646}};
    for (auto& c : cases) {
        if (c.uid != me && me != 0) continue;
        // A group of -1 leaves the file's group unchanged.
        ASSERT_EQ(0, chown(path.c_str(), c.uid, -1));
        ASSERT_EQ(0, chmod(path.c_str(), c.mode));
        char shown[32];   // the owner and the mode as the message shows them
        // The mode is shown in octal with the file type included, so owner 1000 with mode 0644
        // reads "(1000,100644)".
        std::snprintf(shown, sizeof shown, "(%d,%o)", c.uid, unsigned(S_IFREG | c.mode));
        std::string want = "Improper permissions for configuration file.\nFile name " + path + " " + shown + "\n";
        fresh();
        char user[16];
        EXPECT_EQ(kRefused, full_read(path, user));
        EXPECT_EQ(want, errmsg);
        // The quick read has to apply the same check with the same text; it empties errmsg first,
        // so this is not the text of the full read.
        EXPECT_EQ(kRefused, quick_read(path));
        EXPECT_EQ(want, errmsg);
    }
}

TEST(Config, FoundUnderTheLibraryFolder) {
    TestMachine m;
    m.write_config(m.good_config(), "machine7");
    fresh();
    char user[16];
    EXPECT_EQ(0, full_read("machine7", user)) << errmsg;  // not in the working folder
    // The name keeps the word the caller gave, not the path where the file was found.
    EXPECT_STREQ("machine7:", pinfo.name);
    fresh();
    EXPECT_EQ(kRefused, quick_read("nosuchmachine"));
    // Both places tried are named: the name as given, then in angle brackets the library folder's
    // path.
    EXPECT_EQ("Cannot open configuration file: No such file or directory\nFile name nosuchmachine<" + m.dir +
                  "nosuchmachine>\n",
              std::string(errmsg));
}

// A process that reads the configuration while a machine runs (it found no signaler a moment ago)
// writes the name into the machine's shared record, which already holds the composed name: the
// name is composed from the file again, never from the record, or the third such process had
// "path:path:path" refused as too long. Four reads over one record, by a path of 26 characters.
TEST(Config, NameIsComposedOnceWhateverTheRecordHolds) {
    TestMachine m;
    const std::string name = "machine-name-twenty-chars";
    const std::string path = m.write_config(m.good_config(), name);
    // Called once, outside the loops, so that every later read meets the record as the previous
    // one left it.
    fresh();
    char user[16];
    for (int round = 0; round < 4; round++) {
        ASSERT_EQ(0, full_read(path, user)) << "read " << round << ": " << errmsg;
        EXPECT_EQ(path + ":", std::string(pinfo.name)) << "read " << round;
        EXPECT_STREQ("", pinfo.cfgname) << "read " << round;
    }
    // The same file now has an os line. The record still holds "path:" from the last round and
    // must end as "path:Linux", not as a longer chain.
    const std::string named = m.write_config(m.good_config("os Linux mycfg\n"), name);
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(0, full_read(named, user)) << "read " << round << ": " << errmsg;
        EXPECT_EQ(named + ":Linux", std::string(pinfo.name)) << "read " << round;
        EXPECT_STREQ("Linux", pinfo.cfgname) << "read " << round;
    }
}

// A FIFO, a folder or a device named as the configuration is refused as not a regular file, at once
// (the open of a FIFO with no writer used to wait for ever).
TEST(Config, OnlyARegularFileIsRead) {
    TestMachine m;
    const std::string fifo = m.dir + "fifo", folder = m.dir + "folder";
    // Nothing opens this FIFO for writing, so an ordinary blocking open for reading would hang the
    // test.
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    for (const std::string& path : {fifo, folder, std::string("/dev/null")}) {
        fresh();
        EXPECT_EQ(kRefused, quick_read(path)) << path;
        EXPECT_EQ("Cannot open configuration file: not a regular file\nFile name " + path + "\n", std::string(errmsg));
        fresh();
        char user[16];
        EXPECT_EQ(kRefused, full_read(path, user)) << path;
    }
}

TEST(Config, CommentsHashesAndLongLines) {
    TestMachine m;
    std::string pad127 = "pibs 8";
    // Pads the line with blanks to 127 characters, the longest that is still read in one piece.
    pad127.resize(127, ' ');
    std::string text = m.good_config("   # indented comment\n\n#pibs 99\npibs 7#comment\n" + pad127 + "\n");
    fresh();
    char user[16];
    ASSERT_EQ(0, full_read(m.write_config(text), user)) << errmsg;
    // The last pibs line wins, so 8 replaces the 7 before it. That earlier line also shows that a
    // hash directly after a value starts a comment.
    EXPECT_EQ(8, pinfo.npibs);  // a 127-character line is one line

    // A longer line is read as two: the rest of a long comment becomes a line of its own.
    std::string longc = "#" + std::string(126, 'c') + "tail\n";
    // The hash and 126 letters fill the first piece of 127 characters. The word "tail" falls into
    // the next piece, which no longer starts with a hash and so is parsed.
    text = m.good_config(longc);
    int line = 1;
    for (char ch : m.good_config()) line += ch == '\n';
    fresh();
    ASSERT_EQ(kRefused, full_read(m.write_config(text), user));
    // The line counter counts pieces, not newlines: the second half of the comment is reported one
    // line further on. After such a line, numbers in messages run ahead of an editor's.
    EXPECT_EQ("Syntax error line " + std::to_string(line + 1) + " :tail\n", std::string(errmsg));
}

TEST(Config, OverlongValueIsRefused) {
    TestMachine m;
    fresh();
    char user[16];
    ASSERT_EQ(kRefused, full_read(m.write_config(m.good_config("disk /" + std::string(40, 'p') + " 0 8\n")), user));
    EXPECT_NE(nullptr, strstr(errmsg, "value too long"));
    fresh();
    // The name has 21 characters, while the buffer the caller passes for it has 16 bytes.
    ASSERT_EQ(kRefused, full_read(m.write_config(m.good_config("user averyveryverylongname\n")), user));
    EXPECT_NE(nullptr, strstr(errmsg, "value too long"));
}

TEST(Config, DuplicateDisks) {
    TestMachine m;
    // Two entries clash when they have the same path and their block ranges overlap. Blocks 0 to
    // 999 and a start at 1000 only touch, so they are allowed; a start at 500 is not.
    struct { const char* disks; int dup; } cases[] = {
        {"disk /a 0 1000\ndisk /a 0 2000\n", 1},
        {"disk /a 0 1000\ndisk /a 1000 1000\n", 0},
        {"disk /a 0 1000\ndisk /a 500 1000\n", 1},
        {"disk /a 0 1000\ndisk /b 0 1000\n", 0},
        {"disk /a 0 8 R /b\ndisk /b 0 8\n", 1},  // R replaces the path
    };
    for (auto& c : cases) {
        fresh();
        char user[16];
        std::string text = m.good_config();
        // Takes out the good configuration's own disk line, so the table holds just the two disks
        // of the case.
        text.erase(text.find("disk "), text.find('\n', text.find("disk ")) + 1 - text.find("disk "));
        ASSERT_EQ(0, full_read(m.write_config(text + c.disks), user)) << errmsg;
        // The read itself accepts overlapping disks; the clash is found by this separate call on
        // the filled table.
        EXPECT_EQ(c.dup, tesk_init_dup_disk()) << c.disks;
    }
}

TEST(Config, QuickReadTakesOnlyTheCoreKeyword) {
    TestMachine m;
    // The first four lines contain the word in a comment, a path, a longer keyword and a device
    // name, and none of them may match. Of the two real core lines the first is taken.
    std::string text =
        "# core 1 1\n"
        "disk /data/core/d.dsk 0 4096\n"
        "corex 5 5\n"
        "tape /dev/core 10 f\n"
        "core 65536 1a2b\n"
        "core 4096 9999\n";
    fresh();
    ASSERT_EQ(0, quick_read(m.write_config(text))) << errmsg;
    // The quick read keeps the number as written. The full read turns the same 65536 into 16384
    // frames, so the two results cannot be compared directly.
    EXPECT_EQ(65536u, pinfo.coresz);
    EXPECT_EQ(0x1a2b, pinfo.key);

    fresh();
    // A marker value, to show that a file without a core line leaves the record untouched.
    pinfo.coresz = 7;
    EXPECT_EQ(1000, quick_read(m.write_config("disk /core 0 8\n")));  // no core line: nothing taken
    EXPECT_EQ(7u, pinfo.coresz);

    fresh();
    EXPECT_EQ(kRefused, quick_read(m.write_config("core 2048\n")));
    // The quick read reports a fixed 9898 in place of a line number; the file here has a single
    // line.
    EXPECT_STREQ("Syntax error line 9898 :missing key\n", errmsg);
    fresh();
    EXPECT_EQ(kRefused, quick_read(m.write_config("core 2048 4000abcd\n")));
    EXPECT_STREQ("Syntax error line 9898 :invalid key\n", errmsg);
}

TEST(Config, FullReadCoreLine) {
    TestMachine m;
    std::string text = m.good_config();
    // Replaces the nine characters of "core 2048" and leaves the key after them as it was.
    text.replace(text.find("core 2048"), 9, "core 65536");
    fresh();
    char user[16];
    ASSERT_EQ(0, full_read(m.write_config(text), user)) << errmsg;
    EXPECT_EQ(16384u, pinfo.coresz);
}

TEST(MessageFile, QuotedTextPerLineWithEscapes) {
    // One line for each case: text around the quotes, an escaped quote, the newline and tab
    // escapes, no quotes at all, and a quote left open at the end of the data.
    const char text[] = "zero \"a\"\n\"k\\\"w\" tail\n\"x\\ny\\tz\"\nno quotes\n\"unterminated";
    char out[sizeof text + 8];
    // The size leaves out the terminating null. A line without quotes still yields an empty entry,
    // so an entry's position always matches its line.
    EXPECT_EQ(5, filter_data(text, out, sizeof text - 1));
    const char* p = out;
    // Entries are packed one after another, each ended by a null, so the next starts one byte past
    // the end of this one.
    EXPECT_STREQ("a", p); p += strlen(p) + 1;
    EXPECT_STREQ("k\"w", p); p += strlen(p) + 1;
    EXPECT_STREQ("x\ny\tz", p); p += strlen(p) + 1;
    EXPECT_STREQ("", p); p += strlen(p) + 1;
    EXPECT_STREQ("unterminated", p);
    // Counts newlines, so the last line, which has none, is not included: 4 here against the 5
    // entries of filter_data.
    EXPECT_EQ(4, count_line(text, sizeof text - 1));
}

TEST(MessageFile, InstalledFileNamesTheKeywords) {
    TestMachine m;
    build_msg();
    ASSERT_GT(msg_count, 399);
    EXPECT_STREQ("", msg[0]);
    // Texts are found by position, so a line inserted or removed earlier in the message file would
    // shift every keyword after it.
    EXPECT_STREQ("core", msg[42]);
    EXPECT_STREQ("pibs", msg[43]);
    EXPECT_STREQ("disk", msg[55]);
    EXPECT_STREQ("tape", msg[56]);
    EXPECT_STREQ("flushers", msg[396]);
    struct stat st;
    ASSERT_EQ(0, stat((m.dir + "msg.txt").c_str(), &st));
}

TEST(ExitPath, ReturnOptionNegatesAndWritesTheFile) {
    TestMachine m;
    // Positive statuses are negated and negative ones kept. A status of 0 comes back as -1,
    // because 0 is what the first return of setjmp gives and would look like no exit at all.
    struct { int status; const char* text; int want; } cases[] = {
        {1, "first failure\n", -1}, {0, "zero\n", -1}, {-1020, "disk\n", -1020}, {9, "dup\n", -9}};
    for (auto& c : cases) {
        fresh();
        int st = setjmp(Q4JumpBuf);
        // Runs on the first return of setjmp only; the exit then jumps back to that line with the
        // final status.
        if (st == 0) tesk_init_exit(c.status, c.text);
        EXPECT_EQ(c.want, st);
        EXPECT_EQ(c.text, m.read_file("q4.exit.errs"));
    }
    // "none" writes nothing.
    unlink((m.dir + "q4.exit.errs").c_str());
    // The file of the loop above was removed, so the empty text read below means that none was
    // written.
    fresh();
    int st = setjmp(Q4JumpBuf);
    if (st == 0) tesk_init_exit(1, "none");
    EXPECT_EQ(-1, st);
    EXPECT_EQ("", m.read_file("q4.exit.errs"));
}

TEST(ExitPath, FailureFileIsNotWrittenThroughALink) {
    TestMachine m;
    std::string target = m.dir + "victim";
    { FILE* f = fopen(target.c_str(), "w"); fputs("keep", f); fclose(f); }
    // The failure file's name now leads to another file. The exit must still answer -1, with the
    // target's text unchanged.
    ASSERT_EQ(0, symlink(target.c_str(), (m.dir + "q4.exit.errs").c_str()));
    fresh();
    int st = setjmp(Q4JumpBuf);
    if (st == 0) tesk_init_exit(1, "message\n");
    EXPECT_EQ(-1, st);
    EXPECT_EQ("keep", m.read_file("victim"));
    // With the link gone the file is created normally, readable by the group but closed to others.
    unlink((m.dir + "q4.exit.errs").c_str());
    fresh();
    st = setjmp(Q4JumpBuf);
    if (st == 0) tesk_init_exit(1, "message\n");
    struct stat sb;
    ASSERT_EQ(0, stat((m.dir + "q4.exit.errs").c_str(), &sb));
    EXPECT_EQ(0640u, sb.st_mode & 0777);
}

TEST(ExitPath, WithoutReturnOptionTheProcessEnds) {
    // EXPECT_EXIT runs the statement in a child process, so clearing the flags there does not
    // affect later tests. Without OPT_RETURN the status is passed on unchanged, 0 included.
    EXPECT_EXIT({ pinfo.flags = 0; tesk_init_exit(3, "none"); }, testing::ExitedWithCode(3), "");
    EXPECT_EXIT({ pinfo.flags = 0; tesk_init_exit(0, "bye\n"); }, testing::ExitedWithCode(0), "");
}

TEST(Config, RandomLinesEndCleanly) {
    // Lines made of the keywords, numbers, hexadecimal and odd words, comment marks and long tokens:
    // every file is either taken or refused with a message, never a crash or an overrun slot.
    TestMachine m;
    // Besides valid words the list has values on both sides of a limit (5120 and 5121), a number
    // too big for 32 bits, a hash inside a word and "%s%n", which would do damage if a message
    // used the text as its format.
    const char* words[] = {"core", "pibs", "phantoms", "disk", "tape", "flush", "flushers", "user",
                           "groups", "os", "abslock", "bootmode", "cpibs", "serialpibs", "onhalt",
                           "language", "device", "break", "abssize", "0", "1", "-1", "5120", "5121",
                           "ffff", "zz", "#", "on", "off", "RT", "fhq", "LHX", "root", "\t", "65536",
                           "/a/b/c", "T", "R", "9999999999", "%s%n", "x#y"};
    const int nwords = sizeof words / sizeof words[0];
    // The fixed seed makes the same 300 files on every run, so a failure can be repeated.
    uint32_t seed = 12345;
    auto rnd = [&seed](int n) {
        // Uses the upper bits, because the low bits of a generator of this kind repeat after a few
        // steps.
        seed = seed * 1103515245u + 12345u;
        return (int)((seed >> 16) % (uint32_t)n);
    };
    for (int iter = 0; iter < 300; iter++) {
        // About half of the files start from the good configuration; without it the required lines
        // would seldom all be present and hardly any file would be accepted.
        std::string text = rnd(2) ? m.good_config() : "";
        int lines = 1 + rnd(8);
        for (int l = 0; l < lines; l++) {
            int toks = 1 + rnd(6);
            for (int t = 0; t < toks; t++) {
                // One token in ten is a run of 20 to 219 letters, so some lines pass the 127
                // characters that are read in one piece.
                if (rnd(10) == 0) text += std::string(20 + rnd(200), 'q');
                else text += words[rnd(nwords)];
                text += ' ';
            }
            text += '\n';
        }
        fresh();
        char user[16];
        int st = full_read(m.write_config(text), user);
        EXPECT_TRUE(st == 0 || st < 0) << text;
        if (st == 0) {
            // An accepted file must respect the table sizes of 64 disks and 48 tapes and the range
            // of 1 to 63 flushers, whatever the lines asked for.
            EXPECT_LE(pinfo.ndisks, 64);
            EXPECT_LE(pinfo.ntapes, 48);
            EXPECT_GE(pinfo.nflushers, 1);
            EXPECT_LE(pinfo.nflushers, 63);
        } else {
            EXPECT_NE('\0', errmsg[0]) << text;
        }
    }
}
