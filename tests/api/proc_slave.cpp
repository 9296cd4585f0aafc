// The slave over real pipes, driven by q4client (and, for the byte-level cases, by a raw parent).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "api/api.h"
#include "api/pipe.h"
#include "api/q4client_run.h"
#include "parent/parent.h"

namespace {

class SlaveTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_temp_dir();
        ASSERT_FALSE(dir.empty());
        cplog = dir + "/cp.log";
    }
    void TearDown() override { remove_tree(dir); }

    // q4client with a log-on that the fake accepts, the fake's log in cplog.
    RunResult client(std::vector<std::string> args, std::vector<std::string> env = {}) {
        std::vector<std::string> a = {"-u", "U", "-p", "PW", "-a", "m:ACCT:apw"};
        a.insert(a.end(), args.begin(), args.end());
        env.push_back("FAKE_CP_LOG=" + cplog);
        return run_client(a, dir, env);
    }

    std::string dir, cplog;
};

TEST_F(SlaveTest, UnsupportedRequestsEachGetOne30096ReplyAndTheLoopGoesOn) {
    // Outside 0..85, empty slots (0, 67), an empty handler (12, 85), and a request without
    // arguments (count 0 over a non-empty block).
    RunResult r = client({"86", "-1", "0", "67", "12", "85", "5 !count=0", "23"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(
        "handshake GGA\n"
        "logon 0 (done)\n"
        "> 86\nreply 30096 (the request or its lock flag is not supported)\n"
        "> -1\nreply 30096 (the request or its lock flag is not supported)\n"
        "> 0\nreply 30096 (the request or its lock flag is not supported)\n"
        "> 67\nreply 30096 (the request or its lock flag is not supported)\n"
        "> 12\nreply 30096 (the request or its lock flag is not supported)\n"
        "> 85\nreply 30096 (the request or its lock flag is not supported)\n"
        "> 5 !count=0\nreply 30096 (the request or its lock flag is not supported)\n"
        "> 23\nreply 30096 (the request or its lock flag is not supported)\n"
        "slave exit 0\n",
        r.out);
    // Closing the request pipe logged the session off; every log-on string was released.
    EXPECT_EQ(
        "_CP_logon machine=\"m\" user=\"U\" password=\"PW\" account=\"ACCT\" account_password=\"apw\" "
        "line=-1 flags=-2114\n"
        "_CP_logoff live_strings=0\n",
        read_file(cplog));
    // The start-up line, relative to the working folder.
    EXPECT_EQ("q4api_slave starting, argc = 4\n", read_file(dir + "/c:\\temp\\q4api_slave.log"));
}

TEST_F(SlaveTest, TheLogFilesFollowNoLinkAndAreNotWorldReadable) {
    // A link planted at each name: neither the trace nor the debug log writes through it.
    const std::string target = dir + "/target";
    const std::string trace = dir + "/c:\\temp\\q4api_slave.log";
    ASSERT_EQ(0, symlink(target.c_str(), trace.c_str()));
    ASSERT_EQ(0, symlink(target.c_str(), (dir + "/debug.log").c_str()));
    RunResult r = client({"--debug", "debug.log", "86"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(0, access(target.c_str(), F_OK));
    // Without the links, under umask 000, both are made 0640.
    unlink(trace.c_str());
    unlink((dir + "/debug.log").c_str());
    const mode_t old = umask(0);
    r = client({"--debug", "debug.log", "86"});
    umask(old);
    EXPECT_EQ(0, r.status) << r.err;
    for (const std::string& f : {trace, dir + "/debug.log"}) {
        struct stat st {};
        ASSERT_EQ(0, lstat(f.c_str(), &st)) << f;
        EXPECT_EQ(0640u, st.st_mode & 07777) << f;
    }
    EXPECT_NE(std::string::npos, read_file(dir + "/debug.log").find("q4api_slave: started.")) << r.out;
}

TEST_F(SlaveTest, UnsupportedReplyIsExactlyTheOneIntegerPacket) {
    RunResult r = client({"--hex", "86", "71"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos,
              r.out.find("> 86\n  packet 6c010000 0000000c 00000000 02000000 00000000 00010000 00000001 00000000 "
                         "00007590\nreply 30096 (the request or its lock flag is not supported)\n"))
        << r.out;
    // The sequence number runs on; the Zelrpc version sent at the handshake is in every reply.
    EXPECT_NE(std::string::npos, r.out.find("> 71\n  packet 6c010001 ")) << r.out;
    r = client({"--hex", "--zelrpc-version", "2", "86"});
    EXPECT_NE(std::string::npos, r.out.find("  packet 6c020000 0000000c")) << r.out;
    // Any other version leaves version 1.
    r = client({"--hex", "--zelrpc-version", "3", "86"});
    EXPECT_NE(std::string::npos, r.out.find("  packet 6c010000 0000000c")) << r.out;
}

TEST_F(SlaveTest, VersionsOutOfRangeAreRefusedBeforeTheLogOn) {
    struct Case {
        const char* comms;
        const char* client;
        int code;
    } cases[] = {
        {"5", "6", 39123}, {"1", "6", 39123}, {"5", "7", 39123},  // comms first
        {"4", "7", 39122}, {"2", "1", 39122}, {"2", "2", 0},      {"3", "6", 0},
    };
    for (const Case& c : cases) {
        remove(cplog.c_str());
        RunResult r = client({"--comms-version", c.comms, "--client-version", c.client});
        const char* text = c.code == 39123   ? " (comms version outside 2 to 4)"
                           : c.code == 39122 ? " (client version outside 2 to 6)"
                                             : " (done)";
        std::string want = "handshake GGA\nlogon " + std::to_string(c.code) + text + "\nslave exit 0\n";
        EXPECT_EQ(want, r.out) << c.comms << "/" << c.client;
        EXPECT_EQ(c.code ? 1 : 0, r.status);
        std::string log = read_file(cplog);
        if (c.code) {
            EXPECT_EQ("", log) << "no log-on and no log-off after a refusal";
        } else {
            EXPECT_NE(std::string::npos, log.find("_CP_logon ")) << log;
            // The password went scrambled with the comms version and came back whole.
            EXPECT_NE(std::string::npos, log.find("password=\"PW\"")) << log;
        }
    }
}

TEST_F(SlaveTest, LogOnBlockParts) {
    // Account alone: the machine is this host, no account password.
    char host[256] = {0};
    gethostname(host, sizeof host - 1);
    RunResult r = run_client({"-u", "U", "-p", "", "-a", "ACCT"}, dir, {"FAKE_CP_LOG=" + cplog});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, read_file(cplog).find(std::string("machine=\"") + host +
                                                       "\" user=\"U\" password=\"\" account=\"ACCT\" "
                                                       "account_password=\"\"(null string)"))
        << read_file(cplog);

    // Colons after the second belong to the account password.
    remove(cplog.c_str());
    r = run_client({"-u", "U", "-p", "x", "-a", "host:ACCT:pw:x"}, dir, {"FAKE_CP_LOG=" + cplog});
    EXPECT_NE(std::string::npos,
              read_file(cplog).find("machine=\"host\" user=\"U\" password=\"x\" account=\"ACCT\" account_password=\"pw:x\""));

    // A short block: the missing arguments read as 0, so the comms version is refused.
    r = run_client({"--logon-args", "0"}, dir);
    EXPECT_EQ("handshake GGA\nlogon 39123 (comms version outside 2 to 4)\nslave exit 0\n", r.out);
    r = run_client({"--logon-args", "2", "-u", "U"}, dir, {"FAKE_CP_LOG=" + cplog, "FAKE_CP_LOGON=fail"});
    EXPECT_EQ("handshake GGA\nlogon 80011 (log-on failed)\nslave exit 0\n", r.out);
}

TEST_F(SlaveTest, RefusedLogOnIs80011AndNeverLogsOff) {
    RunResult r = client({"86"}, {"FAKE_CP_LOGON=fail:-1014"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("handshake GGA\nlogon 80011 (log-on failed)\nslave exit 0\n", r.out);
    std::string log = read_file(cplog);
    EXPECT_NE(std::string::npos, log.find("_CP_logon "));
    EXPECT_EQ(std::string::npos, log.find("_CP_logoff"));
}

TEST_F(SlaveTest, HandlerGetsTheRequestsArgumentsAndNothingOlder) {
    RunResult r = client({"1 \"a\\Fb\" 5 d:1.5 ia:1,2 c:z", "1 !count=4", "1", "1 !count=2049", "1 !count=-1",
                          "1 !count=2 !block=0000", "1 7"},
                         {"API_TEST_ECHO_SLOT=1"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(
        "handshake GGA\n"
        "logon 0 (done)\n"
        "> 1 \"a\\Fb\" 5 d:1.5 ia:1,2 c:\"z\"\n"
        "reply 0\n  [1] int 6\n  [2] str \"a\\Fb\"\n  [3] int 5\n  [4] dbl 1.5\n  [5] ia [1,2]\n  [6] chr \"z\"\n"
        // The block holds one descriptor where four are announced: the codec's code, no dispatch.
        "> 1 !count=4\nreply 81008 (bad message or argument length)\n"
        // The next request sees its own single argument only.
        "> 1\nreply 0\n  [1] int 1\n"
        // Counts beyond the argument array are refused before unpacking, and the loop goes on.
        "> 1 !count=2049\nreply 81010 (bad argument count)\n"
        "> 1 !count=-1\nreply 81010 (bad argument count)\n"
        "> 1 !count=2 !block=0000\nreply 81008 (bad message or argument length)\n"
        "> 1 7\nreply 0\n  [1] int 2\n  [2] int 7\n"
        "slave exit 0\n",
        r.out);
}

TEST_F(SlaveTest, AReplyThatCannotBeBuiltStillAnswers) {
    RunResult r = client({"1 -9999", "1 3"}, {"API_TEST_ECHO_SLOT=1"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("handshake GGA\nlogon 0 (done)\n> 1 -9999\nreply 81004 (bad argument value in the request)\n> 1 3\nreply 0\n  [1] int 2\n  [2] int 3\nslave exit 0\n",
              r.out);
}

TEST_F(SlaveTest, ExecuteStreamIsRelayedWithCrLfAndCodesOnRequest) {
    std::vector<std::string> env = {"API_TEST_STREAM_SLOT=15"};
    RunResult r = client({"15 \"line1\\nline2\\n\"", "86"}, env);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(
        "handshake GGA\nlogon 0 (done)\n"
        "> 15 \"line1\\nline2\\n\"\nexecute\n  | line1\\r\n  | line2\\r\n  end\n  codes 7 0 (no text known for this code)\n"
        "> 86\nreply 30096 (the request or its lock flag is not supported)\n"
        "slave exit 0\n",
        r.out);
    // Input for the command follows the request on the request pipe; an 0x04 shows as eot.
    r = client({"15 \"a\\n\\x04b\" 3 !input=\"x\\ny\"", "86"}, env);
    EXPECT_EQ(
        "handshake GGA\nlogon 0 (done)\n"
        "> 15 \"a\\n\\x04b\" 3 !input=\"x\\ny\"\nexecute\n  | a\\r\n  eot\n  | bx\\r\n  | y\n  end\n  codes 7 0 (no text known for this code)\n"
        "> 86\nreply 30096 (the request or its lock flag is not supported)\nslave exit 0\n",
        r.out);
    // Other three bytes skip the codes, and the next request is read normally.
    r = client({"--no-codes", "15 \"x\"", "86"}, env);
    EXPECT_EQ("handshake GGA\nlogon 0 (done)\n> 15 \"x\"\nexecute\n  | x\n  end\n> 86\nreply 30096 (the request or its lock flag is not supported)\nslave exit 0\n", r.out);
}

TEST_F(SlaveTest, DebugLogLevelsAndNoPasswordInIt) {
    struct Case {
        std::string spec_suffix;
        bool any;
        bool codes;
    } cases[] = {{"", true, false}, {"!svc", false, false}, {"!svc!9", true, true}};
    for (const Case& c : cases) {
        std::string logf = dir + "/x.log";
        remove(logf.c_str());
        RunResult r = run_client({"--debug", logf + c.spec_suffix, "-u", "U", "-p", "secretpw", "-a",
                                  "m:ACCT:acctsecret", "86", "1 5"},
                                 dir, {"API_TEST_ECHO_SLOT=1"});
        EXPECT_EQ(0, r.status) << r.out << r.err;
        std::string log = read_file(logf);
        if (!c.any) {
            EXPECT_EQ("", log);
            continue;
        }
        EXPECT_NE(std::string::npos, log.find("q4api_slave: started.\n"));
        EXPECT_NE(std::string::npos, log.find("q4api_slave: init step 5.\n"));
        EXPECT_NE(std::string::npos, log.find("q4api_slave: logon_q4 account->text=m:ACCT:****\n")) << log;
        EXPECT_NE(std::string::npos, log.find("returned from logon_q4 returncode=0, login_name=U\n"));
        EXPECT_NE(std::string::npos, log.find("q4api_slave: the request pipe ended in a request's size and count, byte_count=0.\n"));
        EXPECT_EQ(std::string::npos, log.find("acctsecret"));
        EXPECT_EQ(std::string::npos, log.find("secretpw"));
        EXPECT_EQ(c.codes, log.find("q4api_slave: function code=1.\n") != std::string::npos) << log;
        // Each line starts with the time (no year) and errno.
        EXPECT_EQ(';', log[19]) << log.substr(0, 40);
        EXPECT_EQ(0, log.compare(19, 8, "; errno=")) << log.substr(0, 40);
    }
}

// A raw parent: the log-on block and a request delivered in pieces are read whole.
TEST_F(SlaveTest, BlocksArrivingInPiecesAreReadWhole) {
    int rd[2], wr[2];
    ASSERT_EQ(0, create_api_pipe(rd));
    ASSERT_EQ(0, create_api_pipe(wr));
    std::string env = "FAKE_CP_LOG=" + cplog;
    putenv(env.data());
    pid_t pid;
    ASSERT_EQ(0, chdir(dir.c_str()));
    ASSERT_EQ(0, start_slave(test_slave_path().c_str(), rd, wr, &pid));
    unsetenv("FAKE_CP_LOG");
    int in = rd[0], out = wr[1];
    char gga[3];
    ASSERT_EQ(3, read(in, gga, 3));
    EXPECT_EQ(0, memcmp(gga, "GGA", 3));

    // The log-on block of q4client's defaults, built here: comms 4, client 6, "U", "", "m:A".
    qzrpcdata a[5];
    memset(a, 0, sizeof a);
    a[0].datalen = a[1].datalen = 1;
    a[0].arg.qz_int = 4;
    a[1].arg.qz_int = 6;
    const char* texts[3] = {"U", "", "m:A"};
    for (int k = 2; k < 5; k++) {
        a[k].datatype = QZRPC_TYPE_STRING;
        a[k].datalen = (int)strlen(texts[k - 2]);
        a[k].arg.qz_str.len = a[k].datalen;
        a[k].arg.qz_str.text = (char*)texts[k - 2];
    }
    ASSERT_EQ(0, qzrpc_init());
    char* pkt;
    int len;
    ASSERT_EQ(0, qzrpc_build_packet(1, 0, 5, a, nullptr, &pkt, &len));
    std::string msg;
    int32_t w[3] = {1, len - 24, 5};
    msg.append((char*)w, 12);
    msg.append(pkt + 24, (size_t)len - 24);
    // A request of one integer 86.
    qzrpcdata q;
    memset(&q, 0, sizeof q);
    q.datalen = 1;
    q.arg.qz_int = 86;
    ASSERT_EQ(0, qzrpc_build_packet(1, 0, 1, &q, nullptr, &pkt, &len));
    int32_t h[2] = {len - 24, 1};
    std::string req((char*)h, 8);
    req.append(pkt + 24, (size_t)len - 24);

    for (const std::string* m : {&msg, &req}) {
        for (size_t k = 0; k < m->size(); k += 3) {
            ASSERT_GT(write(out, m->data() + k, std::min<size_t>(3, m->size() - k)), 0);
            usleep(2000);
        }
        int32_t v;
        ASSERT_EQ(4, api_pipe_read_full(in, &v, 4));
        if (m == &msg) {
            EXPECT_EQ(0, v) << "log-on code";
        } else {
            ASSERT_EQ(36, v);
            unsigned char p[36];
            ASSERT_EQ(36, api_pipe_read_full(in, p, 36));
            EXPECT_EQ(0x7590, (p[32] << 24 | p[33] << 16 | p[34] << 8 | p[35]));
        }
    }
    close(out);
    int st;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(0, WEXITSTATUS(st));
    EXPECT_NE(std::string::npos, read_file(cplog).find("_CP_logoff live_strings=0"));
    close(in);
}

TEST_F(SlaveTest, StartUpAndHandshakeFailuresEndWithStatusZero) {
    // Too few arguments.
    RunResult r = run_program(test_slave_path(), {"5"}, dir);
    EXPECT_EQ(0, r.status);
    // The parent goes away during the handshake.
    r = run_program("/bin/sh", {"-c", "exec 3</dev/null 4>/dev/null; exec '" + test_slave_path() + "' 3 4 0"}, dir);
    EXPECT_EQ(0, r.status);
}

TEST_F(SlaveTest, ClientReportsItsOwnErrors) {
    RunResult r = run_program(q4client_path(), {"--help"}, dir);
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.out.find("Usage: q4client"));
    r = run_client({"1 x:bad"}, dir);
    EXPECT_EQ(2, r.status);
    EXPECT_NE(std::string::npos, r.err.find("cannot read value x:bad"));
    r = run_client({"86"}, dir, {}, "", dir + "/no-such-slave");
    EXPECT_EQ(3, r.status);
    EXPECT_NE(std::string::npos, r.err.find("cannot start"));
}

TEST_F(SlaveTest, ScriptRequests) {
    std::string script = dir + "/s.txt";
    FILE* f = fopen(script.c_str(), "w");
    fputs("# comment\n\n86\n   KLDate\n1 \"x y\"\n", f);
    fclose(f);
    RunResult r = client({"-f", script}, {"API_TEST_ECHO_SLOT=1"});
    EXPECT_EQ("handshake GGA\nlogon 0 (done)\n> 86\nreply 30096 (the request or its lock flag is not supported)\n> KLDate\nreply 30096 (the request or its lock flag is not supported)\n> 1 \"x y\"\nreply 0\n  [1] int 2\n"
              "  [2] str \"x y\"\nslave exit 0\n",
              r.out);
}

}  // namespace

namespace {

// The slave's own command and session handlers over the recording interface: the execute stream's
// parts in order, the codes only after "GGA", and the next request read normally.
class CommandHandlers : public SlaveTest {};

TEST_F(CommandHandlers, ExecuteStreamCarriesOutputCapturedTextAndCodes) {
    struct row {
        std::vector<std::string> args;
        std::string shown;
    } rows[] = {
        // Terminal output first, then the captured text and one newline, then the codes 0 0.
        {{"15 0 \"WHO\"", "86"},
         "> 15 0 \"WHO\"\nexecute\n  | out WHO\\r\n  | captured WHO\\r\n  end\n  codes 0 0 (the command ran: its output tells how it ended)\n"},
        // Nothing captured: a single newline before the end byte.
        {{"15 0 \"EMPTY\"", "86"}, "> 15 0 \"EMPTY\"\nexecute\n  | out EMPTY\\r\n  | \\r\n  end\n  codes 0 0 (the command ran: its output tells how it ended)\n"},
        // A failed execute: no captured text, the run-time error as code 1.
        {{"15 0 \"FAIL\"", "86"}, "> 15 0 \"FAIL\"\nexecute\n  end\n  codes -7 0 (run-time error 7; its text is in the machine's error log (q4debug log))\n"},
        // Three other bytes: no codes, and the next request is still read whole.
        {{"--no-codes", "15 0 \"WHO\"", "86"},
         "> 15 0 \"WHO\"\nexecute\n  | out WHO\\r\n  | captured WHO\\r\n  end\n"},
    };
    for (const row& r : rows) {
        RunResult res = client(r.args);
        EXPECT_EQ(0, res.status) << res.err;
        EXPECT_EQ("handshake GGA\nlogon 0 (done)\n" + r.shown + "> 86\nreply 30096 (the request or its lock flag is not supported)\nslave exit 0\n", res.out);
    }
    // Every string the handler made was released before the log-off.
    EXPECT_NE(std::string::npos, read_file(cplog).find("_CP_logoff live_strings=0"));
}

TEST_F(CommandHandlers, SessionValuesAndMarks) {
    RunResult r = client({"25 6", "25 0", "25 5", "25 9", "69", "75", "70 \"x\""});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(
        "handshake GGA\nlogon 0 (done)\n"
        "> 25 6\nreply 0 (done)\n  [1] str \"Not implemented\"\n"
        "> 25 0\nreply 30103 (unknown value key)\n  [1] str \"\"\n"
        "> 25 5\nreply 0 (done)\n  [1] str \"\"\n"
        "> 25 9\nreply 30011 (value key 9 has no value)\n  [1] str \"\"\n"
        "> 69\nreply 0 (done)\n  [1] str \"Q4 Session\"\n  [2] int 1\n"
        "> 75\nreply 0 (done)\n  [1] int 3\n  [2] int 0\n"
        "> 70 \"x\"\nreply 0 (done)\n  [1] int 0\n  [2] str \"\\x81\"\n  [3] str \"\\T\"\n  [4] str \"\\S\"\n"
        "  [5] str \"\\V\"\n  [6] str \"\\F\"\n  [7] str \"\\R\"\n"
        "slave exit 0\n",
        r.out);
}

}  // namespace
