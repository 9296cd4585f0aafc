// The VQXS client against the fake server (tests/vqxs/fake_vqxs.py) on 127.0.0.1: the request bytes
// of a whole session, result items against golden XML, TLS with a test CA, a silent server, the
// server's failure knobs, handle safety and the host-function table.
#include "vqxs_fixture.h"

#include <time.h>

#include <filesystem>

namespace {

// Runs whole client sessions against a fake server and checks both sides: the request bytes the
// server recorded, and the items, statuses and error texts the client returns. A session goes from
// connect to expression to execute, then reads items until no text comes back. Expected requests
// are rebuilt with Wire and compared as hex, while longer results are compared with golden files.
// Tests declare the server before the Session, so the session is closed first, while the server
// object still exists. The last error is global, so it is read before further client calls.
std::string golden_path(const std::string& name) { return std::string(Q4_SOURCE_DIR) + "/tests/vqxs/golden/" + name; }

// Compares with a golden file; VQXS_UPDATE_GOLDEN=1 writes the file instead (review the diff).
::testing::AssertionResult matches_golden(const std::string& got, const std::string& name) {
    std::string path = golden_path(name);
    // The temporary stream is closed at the end of this statement, so the read below sees the
    // complete new file and the comparison then succeeds.
    if (getenv("VQXS_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << got;
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    // A golden file that can't be opened reads as empty, so it shows up as a difference unless the
    // result is empty too.
    if (s.str() == got) return ::testing::AssertionSuccess();
    std::string shown = got.size() > 2000 ? got.substr(0, 2000) + "..." : got;
    return ::testing::AssertionFailure() << name << " differs; got:\n" << shown;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Closes only the connection, because that also ends the expression that belongs to it. A test
// that closes the connection itself sets conn to 0, or the destructor would close the same handle
// a second time.
struct Session {
    uint64_t conn = 0, expr = 0, seq = 0;
    ~Session() {
        if (conn) vqxs_close(conn);
    }
};

// Every item of a sequence as "kind status" lines and the texts.
std::string all_items(uint64_t seq) {
    std::string out;
    // The status line is written before the text is tested, so the end of a sequence leaves a last
    // line too: kind=-1 with status=0 after a normal end, or status=-1 after a failure. The limit
    // of 20 stops a sequence that would not end.
    for (int i = 0; i < 20; i++) {
        uint64_t text = 0, kind = 0;
        int rc = vqxs_next_item(seq, &text, &kind);
        out += "# kind=" + std::to_string((int64_t)kind) + " status=" + std::to_string(rc) + "\n";
        if (!text) break;
        out += (const char*)(uintptr_t)text;
        out += "\n";
    }
    return out;
}

std::string run_query_on(Session& s) {
    EXPECT_EQ(vqxs_execute(s.expr, &s.seq), 0) << VQXS_API_ERROR_MSG;
    return all_items(s.seq);
}

std::string run_query(const FakeServer& f, const std::string& query, Session& s) {
    // EXPECT is used because the ASSERT macros return without a value and so can't stand in a
    // function that returns a string. After a failure the remaining steps still run and report as
    // well.
    EXPECT_EQ(vqxs_connect(&s.conn, f.url().c_str()), 0) << VQXS_API_ERROR_MSG;
    EXPECT_EQ(vqxs_create_expression(s.conn, &s.expr, query.c_str()), 0) << VQXS_API_ERROR_MSG;
    EXPECT_EQ(vqxs_execute(s.expr, &s.seq), 0) << VQXS_API_ERROR_MSG;
    return all_items(s.seq);
}

// Work-unit parameters as the protocol fixes them.
Wire& string_param(Wire& w, int id, const std::string& name, const std::string& value) {
    // The value goes as a count of 1, its full length, and then one chunk; the closing 0 byte says
    // that no further chunk follows. This suits short values only, since the client splits text
    // longer than 16384 bytes.
    w.shrt(id).named(name).named("String").i32(1).i32((int)value.size());
    return w.utf(value).byte(0);
}
Wire& byte_param(Wire& w, int id, const std::string& name, int value) {
    return w.shrt(id).named(name).named("byte").i32(1).i32(1).byte(value).byte(0);
}

TEST(VqxsClient, SessionRequestsMatchTheProtocolByteForByte) {
    FakeServer f;
    ASSERT_GT(f.port, 0);
    const std::string port = std::to_string(f.port);
    {
        // The inner block ends the session before the requests are fetched, so the logoff sent by
        // the destructor is there as the sixth one.
        Session s;
        ASSERT_EQ(vqxs_connect(&s.conn, f.url().c_str()), 0) << VQXS_API_ERROR_MSG;
        ASSERT_EQ(vqxs_create_expression(s.conn, &s.expr, "multi"), 0);
        ASSERT_EQ(vqxs_bind_variable(s.expr, "x", "1", 1), 0);
        ASSERT_EQ(vqxs_bind_variable(s.expr, "y", "", 2), 0);
        // The literal is split before the b because a hex escape would otherwise take that letter
        // as another digit. The two 0xFD bytes separate three values: "a", an empty one and "b".
        ASSERT_EQ(vqxs_bind_variable(s.expr, "x", "a\xFD\xFD" "b", 9), 0);
        ASSERT_EQ(vqxs_execute(s.expr, &s.seq), 0);
        EXPECT_TRUE(matches_golden(all_items(s.seq), "multi.txt"));
    }
    auto r = f.requests();
    ASSERT_EQ(r.size(), 6u);

    // The first handshake has -1 in the header and names a local port; the second, on a new
    // connection, has 7 and leaves that port out. Each later request keeps the 7.
    Wire hs1 = request_header(5, "", -1).byte(1);
    session_param(hs1, 1, "remote-port", port);
    session_param(hs1, 2, "remote-host", "127.0.0.1");
    session_param(hs1, 3, "local-port", "-1").byte(0).byte(0xFF);
    EXPECT_EQ(r[0].conn, 1);
    EXPECT_EQ(r[0].hex, hs1.hex());

    Wire hs2 = request_header(5, "", 7).byte(2);
    session_param(hs2, 1, "remote-port", port);
    session_param(hs2, 2, "remote-host", "127.0.0.1").byte(0).byte(0xFF);
    EXPECT_EQ(r[1].conn, 2) << "the handshake reconnects";
    EXPECT_EQ(r[1].hex, hs2.hex());

    Wire logon = request_header(0, "", 7).byte(0);
    session_param(logon, 1, "user-name", "u1");
    session_param(logon, 2, "password", "p1");
    session_param(logon, 3, "default-database", "").byte(0).byte(0xFF);
    EXPECT_EQ(r[2].hex, logon.hex());

    // This request is not part of vqxs_connect, which ends with the logon. From here on the header
    // carries "s1", where the requests before had an empty string.
    Wire txn = request_header(0, "s1", 7).byte(5);
    session_param(txn, 1, "cci", "1");
    session_param(txn, 2, "auto-commit", "1");
    session_param(txn, 3, "tx-isolation", "2");
    session_param(txn, 4, "auto-rollback", "0").byte(0).byte(0xFF);
    EXPECT_EQ(r[3].hex, txn.hex());

    // Variables go most recent first; rebinding x kept its place and took the new type and value.
    Wire work = request_header(1, "s1", 7);
    // The empty value bound to y becomes an xs:integer with a count of 0 and no data after it.
    work.shrt(1).named("y").named("xs:integer").i32(0);
    work.shrt(2).named("x").named("xs:string").i32(3);
    // Each of the three values has its own length. The empty one is just the length 0, with
    // neither a chunk nor an end byte.
    work.i32(1).utf("a").byte(0).i32(0).i32(1).utf("b").byte(0);
    // A zero short closes the variable list, and the numbering starts again at 1 for the
    // parameters.
    work.shrt(0);
    string_param(work, 1, "function", "query");
    byte_param(work, 2, "auto-commit", 1);
    byte_param(work, 3, "tx-isolation", 2);
    string_param(work, 4, "statement", "multi");
    byte_param(work, 5, "cci", 1);
    work.shrt(0).shrt(-1).byte(0xFF);
    EXPECT_EQ(r[4].hex, work.hex());

    EXPECT_EQ(r[5].hex, request_header(0, "s1", 7).byte(1).byte(0xFF).hex()) << "logoff: operation, then end";
    for (size_t i = 1; i < r.size(); i++) EXPECT_EQ(r[i].conn, 2);
}

TEST(VqxsClient, ResultsMatchGoldenXml) {
    // multi.txt is also the golden file of the test above, whose server starts without --chunk, so
    // this option must not change the items.
    FakeServer f({"--chunk", "7"});
    for (const char* name : {"multi", "split", "error"}) {
        Session s;
        std::string got = run_query(f, name, s);
        EXPECT_TRUE(matches_golden(got, std::string(name) + ".txt"));
        if (std::string(name) == "error") {
            uint64_t code = 0, msg = 0;
            // The error is asked for through the sequence handle, so this has to happen before the
            // session closes. The message joins the server's two errors, each after a newline, in
            // memory that the caller frees.
            ASSERT_EQ(vqxs_get_error(s.seq, &code, &msg), 0);
            EXPECT_EQ((int64_t)code, 1008);
            ASSERT_NE(msg, 0u);
            EXPECT_STREQ((const char*)(uintptr_t)msg, "\nbad E1\nworse E2");
            free((void*)(uintptr_t)msg);
        }
    }
}

TEST(VqxsClient, UnreadRepliesAreDrainedBeforeTheNextRequest) {
    FakeServer f;
    Session s;
    ASSERT_EQ(vqxs_connect(&s.conn, f.url().c_str()), 0);
    ASSERT_EQ(vqxs_create_expression(s.conn, &s.expr, "multi"), 0);
    uint64_t first = 0, second = 0, third = 0, text = 0, kind = 0;
    ASSERT_EQ(vqxs_execute(s.expr, &first), 0);
    ASSERT_EQ(vqxs_next_item(first, &text, &kind), 0);
    EXPECT_STREQ((const char*)(uintptr_t)text, "42");
    // The second execution leaves the first's remaining items unread; the third is never read at all.
    ASSERT_EQ(vqxs_execute(s.expr, &second), 0);
    ASSERT_EQ(vqxs_execute(s.expr, &third), 0);
    ASSERT_EQ(vqxs_close(third), 0);
    ASSERT_EQ(vqxs_close(s.expr), 0);
    // The connection takes one expression at a time, so the old one was closed first. Bytes left
    // over from the three "multi" replies would be read as the answer here; length=4 shows that
    // they were consumed.
    ASSERT_EQ(vqxs_create_expression(s.conn, &s.expr, "abcd"), 0);
    EXPECT_EQ(run_query_on(s), "# kind=16 status=0\nlength=4\n# kind=-1 status=0\n");
}

TEST(VqxsClient, LongQueryGoesWholeInChunks) {
    FakeServer f;
    Session s;
    std::string query(40000, 'q');
    EXPECT_EQ(run_query(f, query, s), "# kind=16 status=0\nlength=40000\n# kind=-1 status=0\n");
    auto r = f.requests();
    // Two handshakes, the logon and the transaction settings come first, so the query is request
    // 4. The session is still open, so no logoff has to be there yet.
    ASSERT_GE(r.size(), 5u);
    // The statement parameter: length 40000, then 16384 + more, 16384 + more, 7232 + end.
    Wire chunks;
    chunks.i32(40000);
    // The query is one repeated letter, so taking each piece from the start gives the right bytes:
    // 2 * 16384 + 7232 = 40000.
    chunks.utf(query.substr(0, 16384)).byte(1).utf(query.substr(0, 16384)).byte(1).utf(query.substr(0, 7232)).byte(0);
    EXPECT_NE(r[4].hex.find(chunks.hex()), std::string::npos);
}

TEST(VqxsClient, XmlOutputParsesAndKeepsWhatWasEscaped) {
    FakeServer f;
    Session t;
    ASSERT_EQ(vqxs_connect(&t.conn, f.url().c_str()), 0);
    ASSERT_EQ(vqxs_create_expression(t.conn, &t.expr, "escape"), 0);
    ASSERT_EQ(vqxs_execute(t.expr, &t.seq), 0);
    std::string dir = std::string(Q4_TEST_BINARY_DIR) + "/vqxs_xml_" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    int n = 0;
    for (;;) {
        uint64_t text = 0, kind = 0;
        // The status is not looked at, because a missing text ends the loop after a failure too.
        // The count of 6 below catches a sequence that stopped early.
        vqxs_next_item(t.seq, &text, &kind);
        if (!text) break;
        std::ofstream(dir + "/" + std::to_string(n++) + ".xml", std::ios::binary) << (const char*)(uintptr_t)text;
    }
    ASSERT_EQ(n, 6);
    std::string checker = std::string(Q4_SOURCE_DIR) + "/tests/vqxs/check_xml.py";
    // Error output goes into the report as well, so a failing checker's own message appears in the
    // assertion below.
    std::string cmd = "/usr/bin/python3 " + checker + " " + dir + " > " + dir + "/report.txt 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0) << read_file(dir + "/report.txt");
    EXPECT_TRUE(matches_golden(read_file(dir + "/report.txt"), "escape_parsed.txt"));
    std::filesystem::remove_all(dir);
}

// A test CA and two server certificates (the right name and another one), made with the openssl
// command line.
struct TestPki {
    std::string dir;
    TestPki() {
        dir = std::string(Q4_TEST_BINARY_DIR) + "/vqxs_pki_" + std::to_string(getpid());
        std::filesystem::create_directories(dir);
        std::string d = dir;
        // Both certificates are signed by the same CA and differ in their subject and alternative
        // name. The chained commands and the exit inside the loop make the script fail as soon as
        // one step does.
        std::string script =
            "cd " + d + " && "
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=vqxs-test-ca "
            "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign >/dev/null 2>&1 && "
            "for n in localhost other.example; do "
            "openssl req -newkey rsa:2048 -nodes -keyout $n.key -out $n.csr -subj /CN=$n >/dev/null 2>&1 && "
            "printf 'subjectAltName=DNS:%s\\n' $n > $n.ext && "
            "openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $n.pem -days 2 "
            "-extfile $n.ext >/dev/null 2>&1 || exit 1; done";
        ok = system(script.c_str()) == 0;
    }
    ~TestPki() { std::filesystem::remove_all(dir); }
    // The initializer runs before the constructor body, so the result assigned there stands even
    // though this member is declared last.
    bool ok = false;
};

TEST(VqxsClient, TlsChecksTheServerName) {
    TestPki pki;
    ASSERT_TRUE(pki.ok);
    // OpenSSL takes its default CA file from this variable, so it has to be set before the first
    // connect for the test CA to be accepted.
    setenv("SSL_CERT_FILE", (pki.dir + "/ca.pem").c_str(), 1);
    {
        FakeServer f({"--tls", pki.dir + "/localhost.pem", pki.dir + "/localhost.key"});
        Session s;
        ASSERT_EQ(vqxs_connect(&s.conn, f.url("user=u1&pass=p1&ssl=TRUE", "localhost").c_str()), 0) << VQXS_API_ERROR_MSG;
        ASSERT_EQ(vqxs_create_expression(s.conn, &s.expr, "abc"), 0);
        ASSERT_EQ(vqxs_execute(s.expr, &s.seq), 0);
        EXPECT_EQ(all_items(s.seq), "# kind=16 status=0\nlength=3\n# kind=-1 status=0\n");
    }
    {
        // This certificate comes from the accepted CA too, so the name is the only reason left to
        // refuse it. The handle starts at 99 to show that a failed connect clears it.
        FakeServer f({"--tls", pki.dir + "/other.example.pem", pki.dir + "/other.example.key"});
        uint64_t h = 99;
        EXPECT_EQ(vqxs_connect(&h, f.url("user=u1&pass=p1&ssl=true", "localhost").c_str()), -1);
        EXPECT_EQ(h, 0u);
        EXPECT_EQ(VQXS_API_ERROR_CODE, 2000);
        EXPECT_STREQ(VQXS_API_ERROR_MSG, "Failed to establish an SSL connection");
    }
    unsetenv("SSL_CERT_FILE");
}

TEST(VqxsClient, SilentServerMakesTheReadFailAfterItsTimeOut) {
    FakeServer f({"--silent"});
    Session s;
    ASSERT_EQ(vqxs_connect(&s.conn, f.url().c_str()), 0);
    ASSERT_EQ(vqxs_create_expression(s.conn, &s.expr, "multi"), 0);
    ASSERT_EQ(vqxs_execute(s.expr, &s.seq), 0);
    // The shorter limit is set only now, so connecting runs with the usual one. vqxs_execute has
    // already succeeded, because a missing reply is noticed only when the first item is read.
    int saved = vqxs_io_timeout_ms;
    vqxs_io_timeout_ms = 500;
    timespec w0, c0, w1, c1;
    clock_gettime(CLOCK_MONOTONIC, &w0);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
    uint64_t text = 1, kind = 0;
    EXPECT_EQ(vqxs_next_item(s.seq, &text, &kind), -1);
    clock_gettime(CLOCK_MONOTONIC, &w1);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
    vqxs_io_timeout_ms = saved;
    EXPECT_EQ(text, 0u);
    EXPECT_EQ((int64_t)kind, -1);
    // The nanosecond difference may be negative and the sum is still right: from 5.9 s to 6.4 s it
    // is 1 - 0.5 = 0.5.
    double wall = (w1.tv_sec - w0.tv_sec) + (w1.tv_nsec - w0.tv_nsec) / 1e9;
    double cpu = (c1.tv_sec - c0.tv_sec) + (c1.tv_nsec - c0.tv_nsec) / 1e9;
    // The lower bound sits a little under the 500 ms limit to allow for rounding, and the upper
    // one is wide enough for a busy machine.
    EXPECT_GE(wall, 0.45);
    EXPECT_LT(wall, 10.0);
    EXPECT_LT(cpu, 0.2) << "the read waits on the socket, it does not spin";
    EXPECT_EQ(VQXS_API_ERROR_CODE, 1004);
    // Closing logs off on the same socket, whose reply never comes: that too ends at the time-out.
    vqxs_io_timeout_ms = 300;
    EXPECT_EQ(vqxs_close(s.conn), 0);
    s.conn = 0;
    vqxs_io_timeout_ms = saved;
}

TEST(VqxsClient, ServerFailuresSurfaceAsErrors) {
    struct Case {
        const char* knob;
        int code;
        // The first two failures come before any item, so only the closing line is expected. With
        // the bad footer the item is delivered and the read after it fails.
        const char* message;
        const char* items;
    } cases[] = {
        {"--bad-version", 1003, "Unmarshaller ValidateHeader, protocol error: invalid version", "# kind=-1 status=-1\n"},
        {"--exception", 1004, "MessageInputStream_readHeaders: getMetaData error.", "# kind=-1 status=-1\n"},
        {"--bad-footer", 1004, "MessageInputStream_readDataFooter read failed.",
         "# kind=16 status=0\nlength=3\n# kind=-1 status=-1\n"},
    };
    for (const Case& c : cases) {
        FakeServer f({c.knob});
        Session s;
        // vqxs_execute is expected to succeed even here: the failure belongs to the reply and
        // surfaces in vqxs_next_item.
        EXPECT_EQ(run_query(f, "abc", s), c.items) << c.knob;
        EXPECT_EQ(VQXS_API_ERROR_CODE, c.code) << c.knob;
        EXPECT_STREQ(VQXS_API_ERROR_MSG, c.message) << c.knob;
    }
}

TEST(VqxsClient, LogonReplyWithAnotherParameterFailsTheConnect) {
    FakeServer f({"--extra-logon-param"});
    uint64_t h = 5;
    EXPECT_EQ(vqxs_connect(&h, f.url().c_str()), -1);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(VQXS_API_ERROR_CODE, 1002);
    EXPECT_STREQ(VQXS_API_ERROR_MSG, "LOGON_OPERATION failed");
    uint64_t code = 0, msg = 1;
    // A failed connect leaves no handle to ask, so handle 0 gives the last error, with a message
    // the caller frees.
    EXPECT_EQ(vqxs_get_error(0, &code, &msg), 0);
    EXPECT_EQ((int64_t)code, 1002);
    ASSERT_NE(msg, 0u);
    EXPECT_STREQ((const char*)(uintptr_t)msg, "LOGON_OPERATION failed");
    free((void*)(uintptr_t)msg);
}

TEST(VqxsClient, UrlsAndCredentials) {
    uint64_t h = 0;
    EXPECT_EQ(vqxs_connect(&h, "http://db1"), -1);
    EXPECT_EQ(VQXS_API_ERROR_CODE, 1009);
    EXPECT_STREQ(VQXS_API_ERROR_MSG, "URL must start with vqxs://");
    EXPECT_EQ(vqxs_connect(&h, ("vqxs://" + std::string(200, 'h')).c_str()), -1);
    EXPECT_EQ(VQXS_API_ERROR_CODE, 1009) << "a host too long for its field is refused, not cut";

    // No user in the URL and no installation setting: empty credentials go, nothing built in.
    FakeServer f;
    Session s;
    // The word without an equals sign is passed over, and the missing pass goes out as an empty
    // password.
    ASSERT_EQ(vqxs_connect(&s.conn, f.url("user=a&junk").c_str()), 0);
    ASSERT_EQ(vqxs_close(s.conn), 0);
    s.conn = 0;
    auto r = f.requests();
    ASSERT_GE(r.size(), 3u);
    Wire logon = request_header(0, "", 7).byte(0);
    session_param(logon, 1, "user-name", "a");
    session_param(logon, 2, "password", "");
    session_param(logon, 3, "default-database", "").byte(0).byte(0xFF);
    EXPECT_EQ(r[2].hex, logon.hex());
    // A repeated key takes its last value.
    ASSERT_EQ(vqxs_connect(&s.conn, f.url("user=a&user=b&pass=x").c_str()), 0);
    r = f.requests();
    Wire logon2 = request_header(0, "", 7).byte(0);
    session_param(logon2, 1, "user-name", "b");
    session_param(logon2, 2, "password", "x");
    session_param(logon2, 3, "default-database", "").byte(0).byte(0xFF);
    // vqxs_connect sends nothing after the logon, so that is the last request here. The close has
    // to wait until after this check, since it adds a logoff.
    EXPECT_EQ(r.back().hex, logon2.hex());
    ASSERT_EQ(vqxs_close(s.conn), 0);
    s.conn = 0;

    // The installation's settings stand in for a URL without user and pass.
    strcpy(DEFAULT_VQXS_USER, "svc");
    strcpy(DEFAULT_VQXS_PWD, "secret");
    // EXPECT lets the test go on after a failure, so the line below still clears the global
    // settings and later tests don't pick them up.
    EXPECT_EQ(vqxs_connect(&s.conn, f.url("ssl=false").c_str()), 0);
    DEFAULT_VQXS_USER[0] = DEFAULT_VQXS_PWD[0] = 0;
    r = f.requests();
    Wire logon3 = request_header(0, "", 7).byte(0);
    session_param(logon3, 1, "user-name", "svc");
    session_param(logon3, 2, "password", "secret");
    session_param(logon3, 3, "default-database", "").byte(0).byte(0xFF);
    EXPECT_EQ(r.back().hex, logon3.hex());
    EXPECT_EQ(std::string(VQXS_API_ERROR_MSG).find("secret"), std::string::npos);
}

TEST(VqxsClient, HandlesAreCheckedAndDieWithWhatTheyName) {
    FakeServer f;
    Session s;
    ASSERT_EQ(vqxs_connect(&s.conn, f.url().c_str()), 0);
    uint64_t e2 = 0, seq = 0, text = 0, kind = 0;
    ASSERT_EQ(vqxs_create_expression(s.conn, &s.expr, "multi"), 0);
    EXPECT_EQ(vqxs_create_expression(s.conn, &e2, "x"), -1);
    EXPECT_STREQ(VQXS_API_ERROR_MSG, "vqxs_create_expression: connection is in use.");
    EXPECT_EQ(vqxs_get_warning(s.conn, &kind, &text), -1);
    EXPECT_EQ(VQXS_API_ERROR_CODE, 1007);
    uint64_t code = 9, msg = 9;
    // The calls just refused have set the global code, yet the connection itself has no error:
    // both words come back as 0 in place of the 9s.
    EXPECT_EQ(vqxs_get_error(s.conn, &code, &msg), 0);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(msg, 0u);

    // Forged and wrong-kind handles.
    EXPECT_EQ(vqxs_next_item(0x12345678, &text, &kind), -1);
    EXPECT_EQ(VQXS_API_ERROR_CODE, 1001);
    EXPECT_EQ(vqxs_next_item(s.expr, &text, &kind), -1);
    EXPECT_EQ(vqxs_bind_variable(s.conn, "x", "1", 1), -1);
    EXPECT_STREQ(VQXS_API_ERROR_MSG, "vqxs_bind_variable: invalid expression handle.");
    EXPECT_EQ(vqxs_bind_variable(s.expr, "", "1", 1), -1);
    EXPECT_STREQ(VQXS_API_ERROR_MSG, "vqxs_bind_variable variable name missing.");

    ASSERT_EQ(vqxs_execute(s.expr, &seq), 0);
    ASSERT_EQ(vqxs_next_item(seq, &text, &kind), 0);
    EXPECT_EQ(vqxs_close(seq), 0);
    EXPECT_EQ(vqxs_close(seq), -1) << "a closed handle is refused";
    EXPECT_STREQ(VQXS_API_ERROR_MSG, "vqxs_close: Invalid VQXS_HANDLE.");
    EXPECT_EQ(vqxs_next_item(seq, &text, &kind), -1);

    // A closed expression frees the connection for the next one.
    ASSERT_EQ(vqxs_close(s.expr), 0);
    EXPECT_EQ(vqxs_bind_variable(s.expr, "x", "1", 1), -1);
    ASSERT_EQ(vqxs_create_expression(s.conn, &s.expr, "abc"), 0);

    // Closing the connection closes its expression: the expression handle dies with it.
    uint64_t expr = s.expr;
    ASSERT_EQ(vqxs_close(s.conn), 0);
    s.conn = 0;
    EXPECT_EQ(vqxs_execute(expr, &seq), -1);
    EXPECT_STREQ(VQXS_API_ERROR_MSG, "vqxs_execute: invalid VQXS_HANDLE.");
    EXPECT_EQ(vqxs_close(expr), -1);
}

// The table is called as the host calls every slot: one argument per word. Variables and texts live
// in blocks of the host's allocation slot, which its guard accepts; anything else is refused.
TEST(VqxsClient, HostFunctionTableFillsWholeWordsAndZeroExtendsTheStatus) {
    // Slots 0 and 9 are empty, so the client's functions occupy 1 to 8.
    EXPECT_EQ(px_bi_vqxs[0], nullptr);
    EXPECT_EQ(px_bi_vqxs[9], nullptr);
    FakeServer f;
    const px_fn host_malloc = px_bi_sv[25], host_free = px_bi_sv[6];
    auto block = [&](const std::string& text) {
        char* p = (char*)(uintptr_t)host_malloc((int64_t)text.size() + 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
        memcpy(p, text.c_str(), text.size() + 1);
        return p;
    };
    char* url = block(f.url());
    char* q = block("abc");
    char* name = block("v");
    char* one = block("1");
    // All output words share one block from the host's allocator, because locals would be refused
    // as outside addresses. The references below only give names to its six words.
    uint64_t* words = (uint64_t*)block(std::string(6 * sizeof(uint64_t), '\0'));
    uint64_t &conn = words[0], &expr = words[1], &seq = words[2], &text = words[3], &kind = words[4],
             &code = words[5];
    auto a = [](const void* p) { return (int64_t)(uintptr_t)p; };
    auto call = [](int s, int64_t w0, int64_t w1 = 0, int64_t w2 = 0, int64_t w3 = 0) {
        // The unused arguments are filled with zeros up to 15. The result is kept as 64 bits so
        // that a -1 widened with its sign would differ from the expected 4294967295.
        return (uint64_t)px_bi_vqxs[s](w0, w1, w2, w3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    };
    ASSERT_EQ(call(1, a(&conn), a(url)), 0u) << VQXS_API_ERROR_MSG;
    ASSERT_EQ(call(3, (int64_t)conn, a(&expr), a(q)), 0u);
    ASSERT_EQ(call(4, (int64_t)expr, a(name), a(one), 1), 0u);
    ASSERT_EQ(call(5, (int64_t)expr, a(&seq)), 0u);
    ASSERT_EQ(call(6, (int64_t)seq, a(&text), a(&kind)), 0u);
    EXPECT_STREQ((const char*)(uintptr_t)text, "length=3");
    EXPECT_EQ(kind, 16u);
    // Cleared first, so that a write of only the lower 32 bits would leave 4294967295 and fail the
    // check.
    kind = 0;
    ASSERT_EQ(call(6, (int64_t)seq, a(&text), a(&kind)), 0u);
    EXPECT_EQ(text, 0u);
    EXPECT_EQ(kind, UINT64_MAX) << "the kind -1 fills the whole word";
    // The pattern fills both halves, so a 32-bit write of 0 would leave the upper ones in place.
    code = 0x1111111111111111;
    ASSERT_EQ(call(7, (int64_t)expr, a(&code), 0), 0u);
    EXPECT_EQ(code, 0u) << "the code fills the whole word";
    EXPECT_EQ(call(6, 12345, a(&text), a(&kind)), 4294967295u) << "a failure reads 4294967295 in BASIC";
    // An address of 0 for the message means that none is wanted, so it passes the guard that
    // refuses other outside addresses.
    ASSERT_EQ(call(8, 0, a(&code), 0), 0u);
    EXPECT_EQ(code, 1001u);

    // Addresses outside the program's variables and texts are refused, and nothing is written.
    uint64_t outside = 7;
    EXPECT_EQ(call(1, a(&outside), a(url)), 4294967295u);
    EXPECT_EQ(call(1, 5, a(url)), 4294967295u);
    EXPECT_EQ(call(8, 0, 8, a(&code)), 4294967295u);
    EXPECT_EQ(VQXS_API_ERROR_CODE, 1007);
    // The literal has the same text as the accepted query but lies in the program image, not in an
    // allocated block, so the address alone decides.
    EXPECT_EQ(call(3, (int64_t)conn, a(&expr), a("abc")), 4294967295u) << "a text outside the program";
    EXPECT_EQ(outside, 7u);
    EXPECT_EQ(call(2, (int64_t)conn), 0u);
    // The blocks go last: conn and the other names refer to words inside one of them and can't be
    // used after this.
    for (char* p : {url, q, name, one, (char*)words}) host_free(a(p), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
}

}  // namespace
