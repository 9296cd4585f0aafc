// The Python bridge over the installation's libpython, loaded by its configuration file: calls from
// BASIC descriptors (json through the bridge, print captured, exceptions as the three texts), object
// handles and their reference counts, the configuration rules and the library's ownership check.
#include "bridges_fixture.h"

#include <glob.h>
#include <sys/wait.h>

#include <fstream>

#include "bridges/python/pybridge.h"
#include "runtime/value.h"

namespace {

// Gives the first match of the pattern, or an empty string when nothing matches. glob sorts by
// name, so with 3.10 and 3.9 both installed the 3.10 file comes first ('1' before '9'). g starts
// zeroed, which keeps globfree valid after a failed glob.
std::string python_library() {
    glob_t g{};
    std::string lib;
    if (glob("/usr/lib/x86_64-linux-gnu/libpython3.*.so.1.0", 0, nullptr, &g) == 0 && g.gl_pathc) lib = g.gl_pathv[0];
    globfree(&g);
    return lib;
}

std::string printed;
// Appends, because one print may arrive in several pieces; a test that checks output twice clears
// printed in between.
void capture(const char* t) { printed += t; }

struct PyTest : ::testing::Test {
    TempDir lib;
    // The configuration and the IO module must be in the folder before the test's first call. A
    // skip here still leads to TearDown, so q4py_funcexit also runs when no call was made. lib is
    // a member, so its folder outlives TearDown.
    void SetUp() override {
        std::string pylib = python_library();
        if (pylib.empty()) GTEST_SKIP() << "no libpython3";
        setenv("Q4_LIBDIR", lib.path.c_str(), 1);
        // The comment, the blank line, the padded value and the carriage return are there on
        // purpose: each test then depends on the parser skipping and trimming them.
        spit(lib.path + "/.pyconfig", "# bridge\n\n  PYHOME= /usr \r\nPYLIB=" + pylib + "\n");
        std::filesystem::copy_file(Q4_TEST_BINARY_DIR "/python/_q4pyIO.so", lib.path + "/_q4pyIO.so");
        q4py_term_out = capture;
        printed.clear();
    }
    // Each test gets a sub-interpreter of its own, with its own library folder on the path.
    void TearDown() override { q4py_funcexit(1); }
};

// The length comes from b.size() and is set by hand after the copy; no terminator is written, so
// readers must go by l, as text() does.
descr_t str(const Bytes& b) {
    descr_t d{};
    sdata_t* s = str_alloc(static_cast<int>(b.size()), sd::TMP);
    std::memcpy(s->s, b.data(), b.size());
    s->l = static_cast<int>(b.size());
    _lets_tmp(&d, s);
    return d;
}

// The placeholder also covers a string descriptor with a null p, so a failed call shows up as a
// mismatch rather than a crash.
Bytes text(const descr_t& d) { return (d.f & df::STR) && d.p ? Bytes(d.p->s, d.p->l) : "<not a string>"; }

// args is taken by value, so the bridge works on copies of the descriptors. Copying one that holds
// an object does not change its reference count.
int64_t call(int slot, std::vector<descr_t> args, descr_t* out) { return q4py_call(slot, static_cast<int>(args.size()), args.data(), out); }

// These values go to q4py_call as the slot and must stay in step with the bridge's numbering.
enum { IMPORT = 1, GETATTR = 2, SETATTR = 3, CALL = 4, CALLFN = 5, METHOD = 6, RUN = 7 };

// The second field of statm is the resident size in pages; the factor assumes 4 KiB pages, so 2500
// pages give 10000. An unreadable file gives 0.
long rss_kb() {
    std::ifstream f("/proc/self/statm");
    long pages = 0, res = 0;
    f >> pages >> res;
    return res * 4;
}

TEST_F(PyTest, JsonDumpsOfADynamicArraysValues) {
    descr_t list{}, out{};
    // The literal is split after \xFD because a hex escape takes all the hex digits that follow,
    // and "b" and "c" are hex digits.
    call(CALLFN, {str("re"), str("split"), str("\xFD"), str("a\xFD" "b\xE9\xFD" "c")}, &list);
    ASSERT_TRUE(list.f & df::PYOBJ) << getExceptionMsg();
    call(CALLFN, {str("json"), str("dumps"), list}, &out);
    // Byte E9 reached Python as the character U+00E9, which json.dumps escapes by default.
    EXPECT_EQ(text(out), "[\"a\", \"b\\u00e9\", \"c\"]");
    EXPECT_STREQ(getExceptionMsg(), "");
    descr_t n{};
    call(CALLFN, {str("builtins"), str("len"), list}, &n);
    EXPECT_EQ(n.i, 3);
    q4py_funcref(&list, -1);
    EXPECT_EQ(py_handles_live(), 0);
}

TEST_F(PyTest, PrintIsCapturedAndRunIgnoresErrors) {
    descr_t out{};
    EXPECT_EQ(call(RUN, {str("print('hello', 42)")}, &out), 0);
    EXPECT_EQ(printed, "hello 42\r\n");
    printed.clear();
    // RUN reports 0 even though the code raised; the traceback goes to the print capture instead.
    EXPECT_EQ(call(RUN, {str("raise ValueError('x')")}, &out), 0);
    EXPECT_NE(printed.find("ValueError: x"), std::string::npos);
}

// An exit asked for by Python code, through any entry, is that call's error: the process goes on.
TEST_F(PyTest, AnExitFromAnyEntryIsThatCallsError) {
    descr_t out{};
    struct {
        int slot;
        std::vector<descr_t> args;
    } exits[] = {
        {RUN, {str("import sys; sys.exit(3)")}},
        {RUN, {str("raise SystemExit('bye')")}},
        {CALLFN, {str("sys"), str("exit"), str("4")}},
    };
    for (auto& e : exits) {
        EXPECT_EQ(call(e.slot, e.args, &out), -1) << e.slot;
        EXPECT_STREQ(getExceptionType(), "SystemExit") << e.slot;
    }
    EXPECT_EQ(call(RUN, {str("print('still here')")}, &out), 0);
    EXPECT_EQ(printed, "still here\r\n");
}

TEST_F(PyTest, ExceptionsBecomeTheThreeTexts) {
    descr_t out{};
    EXPECT_EQ(call(CALLFN, {str("json"), str("loads"), str("{bad")}, &out), -1);
    EXPECT_STREQ(getExceptionType(), "JSONDecodeError");
    EXPECT_NE(std::string(getExceptionMsg()).find("line 1"), std::string::npos);
    EXPECT_NE(std::string(getExceptionTrace()).find("Traceback"), std::string::npos);
    EXPECT_NE(std::string(getExceptionTrace()).find("\r\n"), std::string::npos);
    // A call that succeeds leaves the texts empty.
    call(CALLFN, {str("json"), str("dumps"), str("x")}, &out);
    EXPECT_STREQ(getExceptionType(), "");
    EXPECT_EQ(text(out), "\"x\"");
    // The bridge's own refusals.
    descr_t bogus{};
    // Flagged like an object handle, but with a number that was not handed out.
    bogus.f = df::V_INT | df::PYOBJ;
    bogus.i = 12345;
    EXPECT_EQ(call(GETATTR, {bogus, str("x")}, &out), -1);
    EXPECT_STREQ(getExceptionType(), "Q4PythonAPI.UserError");
    EXPECT_EQ(call(CALLFN, {str("json")}, &out), -1);
    EXPECT_STREQ(getExceptionMsg(), "Invalid module or function name used for Call function.");
}

TEST_F(PyTest, ValuesBothWays) {
    descr_t out{};
    descr_t big{};
    call(RUN, {str("import builtins\nbuiltins.q4v = {'t': True, 'f': 2.5, 'big': 2**70, 'u': '\\u20ac'}")}, &out);
    descr_t mod{};
    call(IMPORT, {str("builtins")}, &mod);
    ASSERT_TRUE(mod.f & df::PYOBJ);
    call(GETATTR, {mod, str("q4v")}, &big);
    ASSERT_TRUE(big.f & df::PYOBJ);
    struct Case {
        const char* key;
        int32_t flags;
    };
    call(METHOD, {big, str("get"), str("t")}, &out);
    EXPECT_EQ(out.f, df::V_INT);
    EXPECT_EQ(out.i, 1);
    call(METHOD, {big, str("get"), str("f")}, &out);
    EXPECT_EQ(out.f, df::V_FLT);
    EXPECT_EQ(out.r, 2.5);
    EXPECT_EQ(call(METHOD, {big, str("get"), str("big")}, &out), -1);
    EXPECT_STREQ(getExceptionType(), "OverflowError");
    call(METHOD, {big, str("get"), str("u")}, &out);
    // The euro sign has no single-byte Latin-1 form, so it comes back as a question mark, without
    // an error.
    EXPECT_EQ(text(out), "?");
    descr_t r{};
    r.f = df::V_FLT;
    r.r = 0.25;
    EXPECT_EQ(call(SETATTR, {mod, str("q4r"), r}, &out), 0);
    call(CALLFN, {str("builtins"), str("repr"), str("\xE9")}, &out);
    EXPECT_EQ(text(out), "'\xE9'");
    for (descr_t* d : {&mod, &big}) q4py_funcref(d, -1);
}

TEST_F(PyTest, ReferencesBalanceOverTenThousandCalls) {
    descr_t list{}, out{}, count{};
    call(CALLFN, {str("re"), str("split"), str(","), str("1,2,3")}, &list);
    ASSERT_TRUE(list.f & df::PYOBJ);
    // getrefcount also counts references held by the call itself, so only equality with the later
    // reading means anything.
    call(CALLFN, {str("sys"), str("getrefcount"), list}, &count);
    int64_t before = count.i;
    // Warm-up calls let caches and allocator pools fill before the memory baseline is taken.
    for (int i = 0; i < 200; i++) call(CALLFN, {str("json"), str("dumps"), list}, &out);
    // The limit of 2048 kB over 10000 rounds tolerates about 210 bytes a round; a larger steady
    // leak fails.
    long rss = rss_kb();
    for (int i = 0; i < 10000; i++) {
        call(CALLFN, {str("json"), str("dumps"), list}, &out);
        // A plain copy takes no reference, so the +1 must come before the -1; otherwise the object
        // would be released while list still holds it.
        descr_t copy = list;   // a second variable holding the object, then letting go
        q4py_funcref(&copy, +1);
        q4py_funcref(&copy, -1);
    }
#if !defined(__SANITIZE_ADDRESS__)
    // The address sanitizer keeps freed blocks in quarantine, so the process grows under it anyway.
    EXPECT_LT(rss_kb() - rss, 2048);
#endif
    call(CALLFN, {str("sys"), str("getrefcount"), list}, &count);
    EXPECT_EQ(count.i, before);
    EXPECT_EQ(py_handles_live(), 1);
    q4py_funcref(&list, -1);
    EXPECT_EQ(py_handles_live(), 0);
    EXPECT_EQ(call(CALLFN, {str("json"), str("dumps"), list}, &out), -1);   // a handle given back
}

TEST_F(PyTest, ImportErrorsOnStandardErrorBelongToThatCallOnly) {
    // os.write goes straight to descriptor 2, past sys.stderr, so replacing the Python stream
    // alone would not catch this text.
    spit(lib.path + "/q4noisy.py", "import os\nos.write(2, b'noisy import\\n')\ndef f():\n    return 1\n");
    descr_t out{};
    EXPECT_EQ(call(CALLFN, {str("q4noisy"), str("f")}, &out), 1);
    EXPECT_NE(std::string(getExceptionMsg()).find("noisy import"), std::string::npos);
    // The module is already imported, so its body does not run again and the earlier text must not
    // linger.
    EXPECT_EQ(call(CALLFN, {str("q4noisy"), str("f")}, &out), 1);
    EXPECT_STREQ(getExceptionMsg(), "");
}

TEST_F(PyTest, WrapUpEndsTheSubInterpreterAndItsObjects) {
    descr_t mod{}, out{};
    call(IMPORT, {str("json")}, &mod);
    ASSERT_TRUE(mod.f & df::PYOBJ);
    // mod is deliberately not given back first: ending the interpreter must itself invalidate the
    // handle, so py_obj finds nothing.
    q4py_funcexit(1);
    EXPECT_EQ(q4py_rt, nullptr);
    EXPECT_EQ(py_obj(mod.i), nullptr);
    // The next call has to start a fresh interpreter by itself.
    call(CALLFN, {str("json"), str("dumps"), str("again")}, &out);
    EXPECT_EQ(text(out), "\"again\"");
    // TearDown calls this once more, so ending an already ended interpreter has to be harmless.
    q4py_funcexit(1);
}

TEST_F(PyTest, ConfigurationRules) {
    spit(lib.path + "/.pyconfig", "PYLIB=" + python_library() + "\n");
    EXPECT_EQ(q4py_read_config(), -1);
    EXPECT_STREQ(getExceptionMsg(), "Missing PYHOME in the python configuration file.");
    // An unknown key is reported but does not fail the read, and the keys after it still count.
    // The message quotes the line with its own newline, hence the break before the full stop.
    spit(lib.path + "/.pyconfig", "# c\n\nOTHER=1\n\tPYHOME=/usr \r\nPYLIB= /x/y \n");
    EXPECT_EQ(q4py_read_config(), 0);
    EXPECT_STREQ(q4py_home, "/usr");
    EXPECT_STREQ(q4py_lib, "/x/y");
    EXPECT_STREQ(getExceptionMsg(), "Invalid config parameter, OTHER=1\n. \n");
    // A library anyone may change is not loaded.
    std::filesystem::copy_file(python_library(), lib.path + "/libpy.so");
    // An explicit chmod is not subject to the umask, so the write bit for others is certain to be
    // set.
    chmod((lib.path + "/libpy.so").c_str(), 0666);
    spit(lib.path + "/.pyconfig", "PYHOME=/usr\nPYLIB=" + lib.path + "/libpy.so\n");
    // Only a process that has not loaded the library yet (each test runs in its own under ctest).
    if (q4py_state != 0) GTEST_SKIP() << "the library is loaded in this process already";
    // Failure is the all-ones pointer, not null, so callers must compare against -1.
    EXPECT_EQ(DLLPYTHONFind("Py_IsInitialized"), reinterpret_cast<void*>(-1));
    EXPECT_NE(std::string(getExceptionMsg()).find("writable by others"), std::string::npos);
}

}  // namespace
