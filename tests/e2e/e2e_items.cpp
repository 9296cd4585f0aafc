// A client's items end to end: q4client drives the product's q4api_slave over its pipes against a
// machine that q4mkmachine made and q4machine booted. Log-on (one refusal for every wrong answer),
// the item calls on both read paths, locks between slaves, concurrent slaves, and the faults a
// machine must survive: a slave killed in the middle of its writes, a stop and a new boot, a damaged
// group frame on disk and a full disk.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/machine/booted_machine.h"

using q4test::booted_machine;

namespace {

// Text as q4client shows it (and reads it in a request): marks as \F, \V, \S.
std::string shown(const std::string& t) {
    std::string o;
    for (unsigned char c : t) {
        if (c == 0xFE) o += "\\F";
        else if (c == 0xFD) o += "\\V";
        else if (c == 0xFC) o += "\\S";
        else o += char(c);
    }
    return o;
}

// A body of n bytes: letters, with an attribute mark every 97 bytes.
std::string body(size_t n, int seed) {
    std::string s(n, 'a');
    for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + size_t(seed)) % 26);
    for (size_t i = 96; i < n; i += 97) s[i] = '\xFE';
    return s;
}

struct reply {
    int code = -1;                 // argument 0, -1 when there was no reply
    std::vector<std::string> v;    // further values: the number, or the text between the quotes
};

// One q4client in interactive mode: each request is answered before the next is sent.
class client {
public:
    client() = default;
    client(const client&) = delete;
    client& operator=(const client&) = delete;
    ~client() { finish(); }

    // Starts the client and logs on; the log-on's code (0 on success).
    int start(const booted_machine& m, const std::string& user, const std::string& password,
              const std::string& account) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) return -1;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            int null = open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, 2);
            for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
            setenv("Q4_LIBDIR", m.dir.c_str(), 1);
            setenv("Q4_TMPDIR", m.dir.c_str(), 1);
            setenv("Q4_USRTMP", m.dir.c_str(), 1);
            const std::string acct = m.machine + ":" + account;
            execl(booted_machine::client_path(), "q4client", "-s", booted_machine::slave_path(), "-u",
                  user.c_str(), "-p", password.c_str(), "-a", acct.c_str(), "-i", "--timeout", "120",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = fdopen(out[0], "r");
        std::string line;
        while (next(&line)) {
            log_ += line + "\n";
            if (line.rfind("logon ", 0) == 0) return std::atoi(line.c_str() + 6);
        }
        return -1;
    }
    int start(const booted_machine& m) { return start(m, m.user, m.password, m.account); }

    reply req(const std::string& request) {
        reply r;
        const std::string l = request + "\n";
        if (write(to_, l.data(), l.size()) != ssize_t(l.size())) return r;
        std::string line;
        while (next(&line)) {
            if (line == "done") return r;
            if (line.rfind("reply ", 0) == 0) {
                r.code = std::atoi(line.c_str() + 6);
            } else if (line.rfind("  [", 0) == 0) {
                const size_t t = line.find("] ");
                std::string v = t == std::string::npos ? "" : line.substr(t + 2);
                if (v.rfind("int ", 0) == 0) v = v.substr(4);
                else if (v.rfind("str \"", 0) == 0 && v.size() >= 6) v = v.substr(5, v.size() - 6);
                r.v.push_back(v);
            }
        }
        return r;
    }

    // Opens a file: its file number, or -reply code.
    int open_file(const std::string& name) {
        reply r = req("34 0 s:" + name);
        return r.code == 0 && r.v.size() >= 2 ? std::atoi(r.v[1].c_str()) : -r.code;
    }
    int write_item(int f, const std::string& id, const std::string& text, int lock = 0) {
        return req("61 " + std::to_string(f) + " " + std::to_string(lock) + " s:" + id + " \"" + shown(text) + "\"")
            .code;
    }
    // The item's text as shown, in *text; the reply's code.
    int read_item(int f, const std::string& id, std::string* text = nullptr, int lock = 0) {
        reply r = req("37 " + std::to_string(f) + " " + std::to_string(lock) + " s:" + id);
        if (text) *text = r.v.size() >= 2 ? r.v[1] : "";
        return r.code;
    }

    // The slave this client started (its only child).
    pid_t slave() const {
        const std::string p = "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children";
        FILE* f = std::fopen(p.c_str(), "r");
        if (!f) return -1;
        int c = -1;
        if (std::fscanf(f, "%d", &c) != 1) c = -1;
        std::fclose(f);
        return c;
    }

    // Ends the input (the slave logs off) and waits for the client; its exit status.
    int finish() {
        if (to_ >= 0) close(to_);
        to_ = -1;
        if (from_) {
            std::string line;
            while (next(&line)) log_ += line + "\n";
            std::fclose(from_);
            from_ = nullptr;
        }
        if (pid_ > 0) {
            int st = 0;
            waitpid(pid_, &st, 0);
            pid_ = -1;
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        return status_;
    }
    const std::string& log() const { return log_; }

private:
    bool next(std::string* line) {
        if (!from_) return false;
        char* b = nullptr;
        size_t cap = 0;
        ssize_t n = getline(&b, &cap, from_);
        if (n < 0) {
            std::free(b);
            return false;
        }
        line->assign(b, size_t(n));
        std::free(b);
        if (!line->empty() && line->back() == '\n') line->pop_back();
        return true;
    }
    pid_t pid_ = -1;
    int to_ = -1;
    FILE* from_ = nullptr;
    int status_ = -1;
    std::string log_;
};

constexpr int kOk = 0, kNoItem = 30001, kLocked = 30002, kItemFailed = 14005, kRefused = 80011;

// Runs work(s, client) for s = 0 .. n-1, each in a process of its own with a client logged on to
// m, all at once; true when every one exited 0 (work's result is the exit code).
template <typename Work>
bool in_parallel(const booted_machine& m, int n, Work work) {
    std::vector<pid_t> kids;
    for (int s = 0; s < n; ++s) {
        pid_t p = fork();
        if (p == 0) {
            client c;
            if (c.start(m) != 0) {
                fprintf(stderr, "slave %d did not log on:\n%s", s, c.log().c_str());
                _exit(100);
            }
            const int rc = work(s, c);
            _exit(rc ? rc : c.finish() == 0 ? 0 : 101);
        }
        kids.push_back(p);
    }
    bool ok = true;
    for (pid_t p : kids) {
        int st = 0;
        waitpid(p, &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) fprintf(stderr, "worker %d ended with status %#x\n", int(p), st);
        ok = ok && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }
    return ok;
}

// One booted machine for the suite; the tests that stop or damage a machine make their own.
class Items : public ::testing::Test {
protected:
    static booted_machine* m;
    static void SetUpTestSuite() {
        m = new booted_machine;
        if (!m->make() || !m->start()) {
            delete m;
            m = nullptr;
        }
    }
    static void TearDownTestSuite() {
        if (m) m->stop();
        delete m;
        m = nullptr;
    }
    void SetUp() override { ASSERT_NE(nullptr, m) << "the machine did not boot"; }
};
booted_machine* Items::m = nullptr;

TEST_F(Items, LogOnTakesOnlyTheRightAnswersAndRevealsNothingElse) {
    client ok;
    ASSERT_EQ(kOk, ok.start(*m)) << ok.log();
    EXPECT_EQ(0, ok.finish());
    // A wrong password, an unknown user and an unknown account: the same refusal, the same output.
    struct row {
        std::string user, password, account;
    } rows[] = {
        {m->user, m->password + "x", m->account},
        {"nosuchuser", m->password, m->account},
        {m->user, m->password, "NOSUCHACCOUNT"},
    };
    std::string first;
    for (const row& r : rows) {
        client c;
        EXPECT_EQ(kRefused, c.start(*m, r.user, r.password, r.account)) << r.user << " " << r.account;
        EXPECT_EQ(1, c.finish());
        if (first.empty()) first = c.log();
        EXPECT_EQ(first, c.log());
    }
    EXPECT_EQ(std::string::npos, first.find("message")) << first;
    // The refusals left the machine as it was: the right answers still log on.
    client again;
    EXPECT_EQ(kOk, again.start(*m)) << again.log();
}

TEST_F(Items, DirectAndMonitorReadsGiveTheSameBytes) {
    client c;
    ASSERT_EQ(kOk, c.start(*m)) << c.log();
    const int f = c.open_file("DATA");
    ASSERT_GT(f, 0);
    const size_t sizes[] = {10, 4000, 200 * 1024};
    std::string direct[3];
    for (int i = 0; i < 3; ++i) {
        const std::string id = "paths" + std::to_string(sizes[i]);
        const std::string t = body(sizes[i], i);
        ASSERT_EQ(kOk, c.write_item(f, id, t)) << id;
        ASSERT_EQ(kOk, c.read_item(f, id, &direct[i])) << id;
        EXPECT_TRUE(shown(t) == direct[i]) << id << ": " << direct[i].size() << " bytes shown";
    }
    // Inside a transaction that has written, every read goes to the monitor's own READ.
    ASSERT_EQ(kOk, c.req("57 1").code);
    ASSERT_EQ(kOk, c.write_item(f, "paths-marker", "x"));
    for (int i = 0; i < 3; ++i) {
        std::string via_monitor;
        ASSERT_EQ(kOk, c.read_item(f, "paths" + std::to_string(sizes[i]), &via_monitor));
        EXPECT_TRUE(direct[i] == via_monitor) << sizes[i];
    }
    EXPECT_EQ(kOk, c.req("57 2").code);
}

TEST_F(Items, AttributesDeleteAndClearFile) {
    client c;
    ASSERT_EQ(kOk, c.start(*m)) << c.log();
    const int f = c.open_file("LISTS");
    ASSERT_GT(f, 0);
    const std::string fs = std::to_string(f);
    ASSERT_EQ(kOk, c.write_item(f, "rec", "one\xFEtwo\xFEthree"));
    reply r = c.req("42 " + fs + " 0 2 s:rec");
    EXPECT_EQ(kOk, r.code);
    ASSERT_GE(r.v.size(), 2u);
    EXPECT_EQ("two", r.v[1]);
    EXPECT_EQ(kOk, c.req("65 " + fs + " 0 5 s:rec s:five").code);
    std::string t;
    EXPECT_EQ(kOk, c.read_item(f, "rec", &t));
    EXPECT_EQ("one\\Ftwo\\Fthree\\F\\Ffive", t);
    // A missing item: 30001 and no text.
    EXPECT_EQ(kNoItem, c.read_item(f, "missing", &t));
    EXPECT_EQ("", t);
    EXPECT_EQ(kOk, c.req("14 " + fs + " 0 s:rec").code);
    EXPECT_EQ(kNoItem, c.read_item(f, "rec"));
    EXPECT_EQ(kNoItem, c.req("14 " + fs + " 0 s:rec").code);
    // CLEARFILE empties the file, which stays usable.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(kOk, c.write_item(f, "c" + std::to_string(i), body(300, i)));
    EXPECT_EQ(kOk, c.req("3 " + fs).code);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(kNoItem, c.read_item(f, "c" + std::to_string(i)));
    EXPECT_EQ(kOk, c.write_item(f, "after", "clear"));
    EXPECT_EQ(kOk, c.read_item(f, "after", &t));
    EXPECT_EQ("clear", t);
}

TEST_F(Items, ARecordLockIsSeenByAnotherSlaveUntilReleaseOrLogOff) {
    client a, b;
    ASSERT_EQ(kOk, a.start(*m)) << a.log();
    ASSERT_EQ(kOk, b.start(*m)) << b.log();
    const int fa = a.open_file("DATA"), fb = b.open_file("DATA");
    ASSERT_GT(fa, 0);
    ASSERT_GT(fb, 0);
    ASSERT_EQ(kOk, a.write_item(fa, "locked", "v"));
    ASSERT_EQ(kOk, a.req("43 " + std::to_string(fa) + " 2 s:locked").code);
    EXPECT_EQ(kLocked, b.read_item(fb, "locked", nullptr, 2));
    EXPECT_EQ(kLocked, b.req("43 " + std::to_string(fb) + " 2 s:locked").code);
    std::string t;
    EXPECT_EQ(kOk, b.read_item(fb, "locked", &t));   // a plain read is no lock request
    EXPECT_EQ("v", t);
    // RELEASE frees it.
    EXPECT_EQ(kOk, a.req("45 " + std::to_string(fa) + " 0 s:locked").code);
    EXPECT_EQ(kOk, b.req("43 " + std::to_string(fb) + " 2 s:locked").code);
    EXPECT_EQ(kLocked, a.read_item(fa, "locked", nullptr, 2));
    EXPECT_EQ(kOk, b.req("45 " + std::to_string(fb) + " 0 s:locked").code);
    // So does the holder's log-off.
    ASSERT_EQ(kOk, a.req("43 " + std::to_string(fa) + " 2 s:locked").code);
    EXPECT_EQ(kLocked, b.read_item(fb, "locked", nullptr, 2));
    EXPECT_EQ(0, a.finish());
    EXPECT_EQ(kOk, b.read_item(fb, "locked", nullptr, 2));
}

TEST_F(Items, EightSlavesCountUnderReadUpdate) {
    constexpr int kSlaves = 8, kAdds = 500;
    {
        client c;
        ASSERT_EQ(kOk, c.start(*m)) << c.log();
        const int f = c.open_file("DATA");
        ASSERT_EQ(kOk, c.write_item(f, "counter", "0"));
    }
    EXPECT_TRUE(in_parallel(*m, kSlaves, [](int, client& c) {
        const int f = c.open_file("DATA");
        if (f <= 0) return 2;
        for (int i = 0; i < kAdds; ++i) {
            std::string t;
            if (c.read_item(f, "counter", &t, 3) != kOk) return 3;
            if (c.write_item(f, "counter", std::to_string(std::atoi(t.c_str()) + 1)) != kOk) return 4;
        }
        return 0;
    }));
    client c;
    ASSERT_EQ(kOk, c.start(*m)) << c.log();
    std::string t;
    EXPECT_EQ(kOk, c.read_item(c.open_file("DATA"), "counter", &t));
    EXPECT_EQ(std::to_string(kSlaves * kAdds), t);
}

TEST_F(Items, EightSlavesWriteDistinctItemsThatAllReadBack) {
    constexpr int kSlaves = 8, kItems = 500;   // 2,000 each also pass, in about 40 s on 2 cores
    EXPECT_TRUE(in_parallel(*m, kSlaves, [](int s, client& c) {
        const int f = c.open_file("BP");
        if (f <= 0) return 2;
        for (int i = 0; i < kItems; ++i)
            if (c.write_item(f, "s" + std::to_string(s) + "." + std::to_string(i), body(40 + i % 60, s + i)) != kOk)
                return 3;
        return 0;
    }));
    client c;
    ASSERT_EQ(kOk, c.start(*m)) << c.log();
    const int f = c.open_file("BP");
    int bad = 0;
    for (int s = 0; s < kSlaves; ++s)
        for (int i = 0; i < kItems; ++i) {
            std::string t;
            if (c.read_item(f, "s" + std::to_string(s) + "." + std::to_string(i), &t) != kOk ||
                t != shown(body(40 + i % 60, s + i)))
                ++bad;
        }
    EXPECT_EQ(0, bad);
}

TEST_F(Items, ASlaveKilledInItsWritesLeavesOldOrNewItemsAndNoLocks) {
    constexpr int kCount = 40;
    client setup;
    ASSERT_EQ(kOk, setup.start(*m)) << setup.log();
    const int sf = setup.open_file("DATA");
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(kOk, setup.write_item(sf, "k" + std::to_string(i), "old" + body(3000, i)));
    setup.finish();

    client w;
    ASSERT_EQ(kOk, w.start(*m)) << w.log();
    const int f = w.open_file("DATA");
    ASSERT_GT(f, 0);
    // The writer keeps each item locked while it writes (READU, WRITEU), then kills itself mid-way.
    const pid_t slave = w.slave();
    ASSERT_GT(slave, 0);
    for (int i = 0; i < kCount / 2; ++i) {
        const std::string id = "k" + std::to_string(i);
        ASSERT_EQ(kOk, w.read_item(f, id, nullptr, 3));
        ASSERT_EQ(kOk, w.write_item(f, id, "new" + body(3000, i), 5));
    }
    // One more write request in flight as the slave dies.
    const std::string l = "61 " + std::to_string(f) + " 5 s:k" + std::to_string(kCount / 2) + " \"new" +
                          shown(body(3000, kCount / 2)) + "\"";
    kill(slave, SIGKILL);
    w.req(l);
    w.finish();

    client r;
    ASSERT_EQ(kOk, r.start(*m)) << r.log();
    const int rf = r.open_file("DATA");
    for (int i = 0; i < kCount; ++i) {
        const std::string id = "k" + std::to_string(i);
        std::string t;
        // The dead slave's locks are gone: each item can be locked at once.
        ASSERT_EQ(kOk, r.read_item(rf, id, &t, 2)) << id;
        EXPECT_TRUE(t == shown("old" + body(3000, i)) || t == shown("new" + body(3000, i))) << id;
        if (i < kCount / 2) EXPECT_TRUE(shown("new" + body(3000, i)) == t) << id;
        r.req("45 " + std::to_string(rf) + " 0 s:" + id);
    }
}

// Tests that stop, damage or fill a machine of their own.
class OwnMachine : public ::testing::Test {
protected:
    booted_machine m;
};

TEST_F(OwnMachine, ACleanStopAndANewBootKeepEveryItem) {
    ASSERT_TRUE(m.make());
    ASSERT_TRUE(m.start());
    {
        client c;
        ASSERT_EQ(kOk, c.start(m)) << c.log();
        const int f = c.open_file("DATA");
        for (int i = 0; i < 200; ++i) ASSERT_EQ(kOk, c.write_item(f, "keep" + std::to_string(i), body(10 + i * 37, i)));
        ASSERT_EQ(kOk, c.write_item(f, "big", body(200 * 1024, 7)));
    }
    ASSERT_TRUE(m.stop());
    ASSERT_TRUE(m.start());
    client c;
    ASSERT_EQ(kOk, c.start(m)) << c.log();
    const int f = c.open_file("DATA");
    for (int i = 0; i < 200; ++i) {
        std::string t;
        EXPECT_EQ(kOk, c.read_item(f, "keep" + std::to_string(i), &t));
        EXPECT_TRUE(shown(body(10 + i * 37, i)) == t) << i;
    }
    std::string t;
    EXPECT_EQ(kOk, c.read_item(f, "big", &t));
    EXPECT_TRUE(shown(body(200 * 1024, 7)) == t) << t.size();
}

// The disk file of the machine (the one file q4mkmachine writes with that suffix).
std::string disk_of(const booted_machine& m) { return m.dir + "disk0.dsk"; }

TEST_F(OwnMachine, ADamagedGroupFrameGivesAClearErrorAndNoCrash) {
    ASSERT_TRUE(m.make());
    ASSERT_TRUE(m.start());
    {
        client c;
        ASSERT_EQ(kOk, c.start(m)) << c.log();
        ASSERT_EQ(kOk, c.write_item(c.open_file("DATA"), "DAMAGEDITEM", "text of the damaged item"));
        ASSERT_EQ(kOk, c.write_item(c.open_file("BP"), "whole", "text"));
    }
    ASSERT_TRUE(m.stop());
    // The slot's count (bytes 4 and 5 of its header, before the id) becomes too short to be a slot.
    int fd = open(disk_of(m).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct stat st {};
    fstat(fd, &st);
    std::string disk(size_t(st.st_size), '\0');
    ASSERT_EQ(ssize_t(disk.size()), pread(fd, disk.data(), disk.size(), 0));
    const size_t at = disk.find("DAMAGEDITEM\xFE");
    ASSERT_NE(std::string::npos, at);
    const unsigned char short_count[2] = {3, 0};
    ASSERT_EQ(2, pwrite(fd, short_count, 2, off_t(at - 4)));
    close(fd);
    ASSERT_TRUE(m.start());
    client c;
    ASSERT_EQ(kOk, c.start(m)) << c.log();
    std::string t;
    EXPECT_EQ(kItemFailed, c.read_item(c.open_file("DATA"), "DAMAGEDITEM", &t));
    EXPECT_EQ("", t);
    // The slave goes on serving; other files are whole.
    EXPECT_EQ(kOk, c.read_item(c.open_file("BP"), "whole", &t));
    EXPECT_EQ("text", t);
    EXPECT_EQ(0, c.finish()) << c.log();
}

TEST_F(OwnMachine, AFullDiskRefusesTheWriteAndChangesNothing) {
    ASSERT_TRUE(m.make(12, 1600));
    ASSERT_TRUE(m.start());
    client c;
    ASSERT_EQ(kOk, c.start(m)) << c.log();
    const int f = c.open_file("DATA");
    ASSERT_GT(f, 0);
    int n = 0, rc = kOk;
    for (; n < 2000 && (rc = c.write_item(f, "fill" + std::to_string(n), body(8000, n))) == kOk; ++n) {
    }
    ASSERT_EQ(kItemFailed, rc) << n;
    ASSERT_GT(n, 0);
    // The refused item is not there; a refused rewrite of an existing item keeps its old text.
    EXPECT_EQ(kNoItem, c.read_item(f, "fill" + std::to_string(n)));
    EXPECT_EQ(kItemFailed, c.write_item(f, "fill0", body(100000, 99)));
    for (int i = 0; i < n; ++i) {
        std::string t;
        EXPECT_EQ(kOk, c.read_item(f, "fill" + std::to_string(i), &t));
        EXPECT_TRUE(shown(body(8000, i)) == t) << i;
    }
    // Room again once an item goes.
    EXPECT_EQ(kOk, c.req("14 " + std::to_string(f) + " 0 s:fill1").code);
    EXPECT_EQ(kOk, c.write_item(f, "small", "fits"));
}

}  // namespace
