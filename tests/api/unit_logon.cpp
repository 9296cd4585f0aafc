// Log-on pieces of the slave, in process, over the recording host-program interface.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "api/api.h"
#include "api/q4client_run.h"
#include "fakes/cp.h"
#include "runtime/cp.h"

namespace {

// Fills slot i of args_read by hand, as if a request had been decoded. In the log-on tests slot 0
// holds the comms version, slot 1 the client version and slot 4 the account text. The whole slot
// is cleared first so that no pointer of an earlier string stays in the union.
void set_int(int i, int v) {
    memset(&args_read[i], 0, sizeof(qzrpcdata));
    args_read[i].datatype = QZRPC_TYPE_INT;
    args_read[i].datalen = 1;
    args_read[i].arg.qz_int = v;
}

// The slot borrows s and copies nothing, so the text must outlive the call that reads it; the
// callers pass literals.
void set_str(int i, const char* s) {
    memset(&args_read[i], 0, sizeof(qzrpcdata));
    args_read[i].datatype = QZRPC_TYPE_STRING;
    args_read[i].datalen = (int)strlen(s);
    args_read[i].arg.qz_str.len = (int)strlen(s);
    args_read[i].arg.qz_str.text = (char*)s;
}

struct Parts {
    std::string machine, account, password;
    int rc;
};

// Copies the parts into strings before freeing the buffers, so the caller owns nothing from
// malloc. The pointers start as null, which free accepts, and are read only when rc is 0.
Parts parse(const char* text) {
    char *m = nullptr, *a = nullptr, *p = nullptr;
    Parts r;
    r.rc = parse_q4account(text, &m, &a, &p);
    if (r.rc == 0) {
        r.machine = m;
        r.account = a;
        r.password = p;
    }
    free(m);
    free(a);
    free(p);
    return r;
}

TEST(AccountText, SplitsAtTheFirstTwoColons) {
    char host[256] = {0};
    // One byte less than the zero-filled buffer is offered, so a cut host name still ends in a
    // zero. A text without a colon, such as "ACCT", takes this name as its machine, while ":ACCT"
    // gives an empty one.
    gethostname(host, sizeof host - 1);
    struct Case {
        const char* text;
        std::string machine, account, password;
    } cases[] = {
        {"host:ACCT:pw:x", "host", "ACCT", "pw:x"},
        {"host:ACCT", "host", "ACCT", ""},
        {"ACCT", host, "ACCT", ""},
        {":ACCT", "", "ACCT", ""},
        {"host::", "host", "", ""},
        {"", host, "", ""},
    };
    for (const Case& c : cases) {
        Parts p = parse(c.text);
        EXPECT_EQ(0, p.rc) << c.text;
        EXPECT_EQ(c.machine, p.machine) << c.text;
        EXPECT_EQ(c.account, p.account) << c.text;
        EXPECT_EQ(c.password, p.password) << c.text;
    }
    // Each part holds at most 255 characters.
    std::string longtext = std::string(300, 'm') + ":" + std::string(300, 'a') + ":" + std::string(300, 'p');
    Parts p = parse(longtext.c_str());
    EXPECT_EQ(std::string(255, 'm'), p.machine);
    EXPECT_EQ(std::string(255, 'a'), p.account);
    EXPECT_EQ(std::string(255, 'p'), p.password);
}

TEST(Password, UnscrambledWithTheCommsVersionAndCutAtAZeroByte) {
    comms_version = 4;
    // Unscrambling is an exclusive or with comms_version: 'a' ^ 4 is 'e', so the buffer holds
    // "efg" and comes back as "abc".
    char pw[] = {'a' ^ 4, 'b' ^ 4, 'c' ^ 4, 0};
    api_unencrypt(pw);
    EXPECT_STREQ("abc", pw);
    // A scrambled byte of 0 ends the password.
    char cut[] = {'a' ^ 3, 0, 'c' ^ 3, 0};
    comms_version = 3;
    api_unencrypt(cut);
    EXPECT_STREQ("a", cut);
}

class LogOn : public ::testing::Test {
protected:
    // Clears the globals an earlier test may have left. Eight slots cover slot 4, so an account
    // text that a test does not set reads as empty.
    void SetUp() override {
        fake_cp_reset();
        memset(args_read, 0, sizeof(qzrpcdata) * 8);
        q4_logged_on = 0;
        debugLevel = 0;
        U_servermsg[0] = 0;
    }
    void TearDown() override { debugLevel = 0; }
    // The password is handed over as it is: the recorded call shows "PW" unchanged, so
    // unscrambling is not part of logon_q4.
    int logon(const char* user, const char* pw) {
        klstring u = {(int32_t)strlen(user), (char*)user};
        klstring p = {(int32_t)strlen(pw), (char*)pw};
        return logon_q4(&u, &p);
    }
};

TEST_F(LogOn, VersionChecksComeFirst) {
    // The comms version is judged before the client version: 5 with 7 is wrong in both and gives
    // 39123, not 39122. A refused pair makes no interface call, but both versions are stored all
    // the same.
    struct Case {
        int comms, client, code;
    } cases[] = {{5, 6, 39123}, {5, 7, 39123}, {1, 6, 39123}, {4, 7, 39122},
                 {4, 1, 39122}, {2, 2, 0},     {4, 6, 0}};
    for (const Case& c : cases) {
        fake_cp_reset();
        set_int(0, c.comms);
        set_int(1, c.client);
        set_str(4, "m:ACCT");
        EXPECT_EQ(c.code, logon("U", "PW")) << c.comms << "/" << c.client;
        EXPECT_EQ(c.comms, comms_version);
        EXPECT_EQ(c.client, cs_version);
        EXPECT_EQ(c.code ? 0u : 1u, fake_cp_calls().size());
        EXPECT_EQ(c.code ? 0 : 1, q4_logged_on);
        // Logs off by hand, so that the flag checked in the next case comes from that case alone.
        q4_logged_on = 0;
    }
}

TEST_F(LogOn, CallsTheInterfaceAndReleasesEverything) {
    set_int(0, 4);
    set_int(1, 6);
    set_str(4, "m:ACCT:apw");
    // The count before the call is the baseline: an equal count afterwards shows that every
    // interface string made for the log-on was released.
    int live = fake_cp_live_strings();
    ASSERT_EQ(0, logon("U", "PW"));
    ASSERT_EQ(1u, fake_cp_calls().size());
    EXPECT_EQ(
        "_CP_logon machine=\"m\" user=\"U\" password=\"PW\" account=\"ACCT\" account_password=\"apw\" line=-1 "
        "flags=-2114",
        fake_cp_calls()[0]);
    EXPECT_EQ(live, fake_cp_live_strings());
    EXPECT_EQ(1, q4_logged_on);
    // Called as a plain function. It logs off only while q4_logged_on is set and then clears it,
    // which is why the second call below records nothing.
    sigquit();
    EXPECT_EQ(0, q4_logged_on);
    ASSERT_EQ(2u, fake_cp_calls().size());
    EXPECT_EQ(0u, fake_cp_calls()[1].rfind("_CP_logoff", 0));
    // Nothing logged on: no log-off.
    sigquit();
    EXPECT_EQ(2u, fake_cp_calls().size());
}

TEST_F(LogOn, RefusedByTheInterfaceGives80011) {
    set_int(0, 4);
    set_int(1, 6);
    set_str(4, "m:ACCT");
    fake_cp_script_logon(-1, -1014);
    int live = fake_cp_live_strings();
    // The caller gets 80011, while the interface's own code, -1014, stays readable in _CP_errno.
    EXPECT_EQ(80011, logon("U", "PW"));
    EXPECT_EQ(0, q4_logged_on);
    EXPECT_EQ(-1014, _CP_errno);
    EXPECT_EQ(live, fake_cp_live_strings());
}

TEST_F(LogOn, ArgumentsOfOtherTypesReadAsEmptyStrings) {
    set_int(0, 4);
    set_int(1, 6);
    set_int(4, 77);  // an integer where the account text belongs
    ASSERT_EQ(0, logon("U", "PW"));
    EXPECT_NE(std::string::npos, fake_cp_calls()[0].find("account=\"\""));
    klstring s = api_arg_str(4);
    EXPECT_EQ(0, s.len);
}

TEST_F(LogOn, TheAccountPasswordNeverReachesTheDebugLog) {
    std::string dir = make_temp_dir();
    snprintf(debugLog, sizeof debugLog, "%s/d.log", dir.c_str());
    debugLevel = 1;
    set_int(0, 4);
    set_int(1, 6);
    set_str(4, "host:ACCT:topsecret:more");
    ASSERT_EQ(0, logon("U", "PW"));
    std::string log = read_file(debugLog);
    // The length logged is that of the full text, 4+1+4+1+9+1+4 = 24, though all after the second
    // colon is masked.
    EXPECT_NE(std::string::npos, log.find("q4api_slave: logon_q4 account->len=24\n")) << log;
    EXPECT_NE(std::string::npos, log.find("account->text=host:ACCT:****\n")) << log;
    EXPECT_EQ(std::string::npos, log.find("topsecret"));
    remove_tree(dir);
}

TEST(DebugSettings, ReadFromAPIDEBUG) {
    struct Case {
        const char* value;
        int level;
        const char* file;
    } cases[] = {
        {"/tmp/x.log", 1, "/tmp/x.log"},
        {"/tmp/x.log!svc", 0, "/tmp/x.log"},
        {"/tmp/x.log!svc!9", 9, "/tmp/x.log"},
        {"/tmp/x.log!!12", 12, "/tmp/x.log"},
    };
    for (const Case& c : cases) {
        setenv("APIDEBUG", c.value, 1);
        // isDebug must run first, since it sets debugLevel and debugLog from the variable. A bare
        // path means level 1; after one "!" the level is 0 unless a second "!" brings a number.
        EXPECT_EQ(c.level, isDebug()) << c.value;
        EXPECT_EQ(c.level, debugLevel);
        EXPECT_STREQ(c.file, debugLog);
    }
    unsetenv("APIDEBUG");
    EXPECT_EQ(0, isDebug());
    // A value longer than the room is cut, never overruns.
    std::string longv(1000, 'f');
    setenv("APIDEBUG", longv.c_str(), 1);
    EXPECT_EQ(1, isDebug());
    EXPECT_EQ(256u, strlen(debugLog));
    unsetenv("APIDEBUG");
    debugLevel = 0;
}

TEST(DebugSettings, LinePrefixCarriesTheNotedErrno) {
    std::string dir = make_temp_dir();
    snprintf(debugLog, sizeof debugLog, "%s/p.log", dir.c_str());
    // Set last before the call, because make_temp_dir may change errno. DebugPrint notes the 2 and
    // leaves 0 behind, which the second line then shows.
    errno = 2;
    DebugPrint("value=%d\n", 42);
    EXPECT_EQ(0, errno);
    // DebugPrint1 writes its text without formatting, so %d appears literally in the log.
    DebugPrint1("plain %d\n");
    std::string log = read_file(debugLog);
    size_t nl = log.find('\n');
    ASSERT_NE(std::string::npos, nl);
    // The first 19 characters of a line are skipped, not compared.
    EXPECT_EQ("; errno=2: value=42", log.substr(19, nl - 19));
    EXPECT_EQ("; errno=0: plain %d\n", log.substr(nl + 1 + 19));
    remove_tree(dir);
}

TEST(Dispatch, OnlySlotsWithWorkingHandlersAreServed) {
    for (int code : {-1, 0, 2, 12, 27, 66, 67, 68, 71, 74, 85, 86, 1000}) EXPECT_EQ(0, api_function_served(code)) << code;
    api_handler saved = APIFunctions[67];
    // A lambda without captures converts to a plain handler pointer; the saved entry is put back
    // so that later tests see the table unchanged.
    APIFunctions[67] = [] {};
    EXPECT_EQ(1, api_function_served(67));
    APIFunctions[67] = saved;
}

}  // namespace
