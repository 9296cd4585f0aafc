// Tapes in a booted machine: an assembled program attaches a configured unit with T-ATT, writes
// records of varied sizes and a file mark with WRITET and WEOF, rewinds and reads them back with
// READT, on a file tape, on a stream tape (a FIFO) and on a compressed tape that spans three
// volumes; and the verbs' and statements' refusals.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/machine/booted_machine.h"
#include "common/machine/machine_suite.h"
#include "catalog_module.h"
#include "execute_stream.h"
#include "progrun_run.h"

using q4test::booted_machine;

namespace {

// Units after the machine's own unit 0, as q4mkmachine's --tape options make them: 1 a file tape, 2 a
// stream tape on a FIFO, 3 a compressed tape whose volumes hold 1,000 × 1,024 bytes. All without a
// volume capacity (class X).
const char* kFileTape = "ftape";
const char* kFifo = "fifo";
const char* kCompTape = "ctape";

class Tapes : public q4test::machine_suite<Tapes> {
protected:
    static void SetUpTestSuite() {
        boot({"--tape", std::string("file:") + kFileTape, "--tape", std::string("stream:") + kFifo, "--tape",
              std::string("compressed:") + kCompTape + ":1000"});
    }
    static std::string run(const std::string& consts, const std::string& body, int* status) {
        return q4test::run_program(*m, consts, body, status);
    }
};

using q4test::expect_lines;

// Record i (from 0) is i, "-" and a run of CHAR(c) of length len: len steps by 37 through 1..500 and
// c through 1..255, so sizes vary from 3 to 505 bytes and every byte value but 0 and 0xFF occurs (CHAR(255) is
// the empty string; the records with 0xFF bytes are tested below). The program
// keeps i in d0, len in d1, c in d6 and builds the record in d3.
std::string make_record() { return " char_1184 d4 d6\n str_1220 d5 d4 d1\n cat_1119 d3 d0 s2\n cat_58 d3 d3 d5\n"; }
std::string next_record(const std::string& sfx) {
    return " inc_i_2078 d0 #1\n inc_i_2078 d1 #37\n lt_60 x7 d20 d1\n b_false_1007 @len" + sfx +
           " x7\n inc_i_2078 d1 #-500\nlen" + sfx + ":\n inc_i_2078 d6 #1\n lt_60 x8 d21 d6\n b_false_1007 @chr" +
           sfx + " x8\n let_di_2074 d6 #1\nchr" + sfx + ":\n";
}
std::string first_record() {
    return " let_di_2074 d0 #0\n let_di_2074 d1 #1\n let_di_2074 d6 #1\n";
}

// The acceptance program: T-ATT of the unit (s0), n records written (d30 counts refusals), a file
// mark, a rewind, the records read back (d9 counts those identical), then two more reads: the mark
// (d8) and, unless the tape is a stream that would wait for more, the end of the data (d10), both
// ELSE; T-DET (s3).
std::string round_trip(int n, bool to_the_end = true) {
    return " execute_443 s0\n let_di_2074 d2 #" + std::to_string(n) +
           "\n let_di_2074 d20 #500\n let_di_2074 d21 #255\n let_di_2074 d30 #0\n" + first_record() +
           "wr:\n" + make_record() + " writet_172 x0 d3\n b_true_1002 @wok x0\n inc_i_2078 d30 #1\nwok:\n" +
           next_record("w") + " lt_60 x1 d0 d2\n b_true_1002 @wr x1\n" +
           " weof_127 x2\n cvt_id_1391 d12 x2\n rewind_173 x3\n cvt_id_1391 d13 x3\n" + first_record() +
           " let_di_2074 d9 #0\nrd:\n" + make_record() + " readt_171 x4 d7\n b_false_1007 @rn x4\n" +
           " eq_61 x5 d7 d3\n b_false_1007 @rn x5\n inc_i_2078 d9 #1\nrn:\n" + next_record("r") +
           " lt_60 x1 d0 d2\n b_true_1002 @rd x1\n" +
           " readt_171 x6 d7\n cvt_id_1391 d8 x6\n" +
           (to_the_end ? " readt_171 x9 d7\n cvt_id_1391 d10 x9\n" : " let_di_2074 d10 #0\n") + " execute_443 s3\n" +
           " let_ds_1426 d3 s1\n let_ds_1426 d4 s1\n let_ds_1426 d5 s1\n let_ds_1426 d7 s1\n";
}

std::string consts(int unit) {
    return ".str \"T-ATT " + std::to_string(unit) + "\"\n.str \"\"\n.str \"-\"\n.str \"T-DET\"\n";
}

std::string expected(int n) {
    return "logon 0\n"
           "d30 f=0x101 int 0\n"                          // no record refused
           "d12 f=0x101 int 1\n"                          // WEOF: THEN
           "d13 f=0x101 int 1\n"                          // REWIND: THEN
           "d9 f=0x101 int " + std::to_string(n) + "\n"   // every record read back identical
           "d8 f=0x101 int 0\n"                           // the file mark: ELSE
           "d10 f=0x101 int 0\n";                         // the end of the data: ELSE
}

std::string file_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST_F(Tapes, FileTapeKeepsAThousandRecordsOfVariedSizes) {
    int status = -1;
    const std::string out = run(consts(1), round_trip(1000), &status);
    expect_lines(out, expected(1000));
    EXPECT_NE(out.find("[434] Tape unit 1 attached."), std::string::npos) << out;
    EXPECT_NE(out.find("[438] Tape unit 1 detached."), std::string::npos) << out;
    // The medium: one 512-byte block per record, right-aligned after zero bytes, then the mark.
    const std::string t = file_text(m->dir + kFileTape);
    ASSERT_EQ(1001u * 512, t.size());
    EXPECT_EQ(std::string(509, '\0') + "0-\x01", t.substr(0, 512));
    EXPECT_EQ(std::string("EOF\xFF", 4), t.substr(1000 * 512, 4));
}

TEST_F(Tapes, StreamTapeCarriesTheRecordsThroughAFifo) {
    // The test holds the FIFO open with room for the whole tape, so the program reads back what it
    // wrote into the stream.
    const int hold = open((m->dir + kFifo).c_str(), O_RDWR);
    ASSERT_GE(hold, 0);
    ASSERT_GE(fcntl(hold, F_SETPIPE_SZ, 1 << 20), 1001 * 512);
    int status = -1;
    const std::string out = run(consts(2), round_trip(1000, false), &status);
    close(hold);
    expect_lines(out, expected(1000));
}

TEST_F(Tapes, CompressedTapeSpansThreeVolumes) {
    int status = -1;
    const std::string out = run(consts(3), round_trip(5000), &status);
    expect_lines(out, expected(5000));
    struct stat st;
    EXPECT_EQ(0, stat((m->dir + kCompTape).c_str(), &st));
    EXPECT_EQ(0, stat((m->dir + kCompTape + "-1").c_str(), &st));
    EXPECT_EQ(0, stat((m->dir + kCompTape + "-2").c_str(), &st));
    EXPECT_NE(0, stat((m->dir + kCompTape + "-3").c_str(), &st));
}

// Without a unit every statement takes ELSE; T-ATT of a unit that does not exist and T-DET without
// a unit say so; WRITET refuses an empty record, one over 512 bytes and one beginning with a zero
// byte (it could not be read back as written), and READT of an empty tape takes ELSE.
TEST_F(Tapes, RefusalsTakeElse) {
    const std::string c =
        ".str \"T-DET\"\n.str \"T-ATT 9\"\n.str \"T-ATT 1\"\n.str \"rec\"\n.str \"\"\n.str \"x\"\n";
    const std::string body =
        " execute_443 s0\n execute_443 s1\n"
        " writet_172 x0 s3\n cvt_id_1391 d0 x0\n readt_171 x1 d1\n cvt_id_1391 d2 x1\n"
        " rewind_173 x2\n cvt_id_1391 d3 x2\n weof_127 x3\n cvt_id_1391 d4 x3\n"
        " execute_443 s2\n"
        " rewind_173 x2\n"
        " writet_172 x4 s4\n cvt_id_1391 d5 x4\n"
        " str_1224 d6 s5 #600\n writet_172 x5 d6\n cvt_id_1391 d7 x5\n"
        " char_1182 d8 #0\n cat_1119 d8 d8 s3\n writet_172 x6 d8\n cvt_id_1391 d9 x6\n"
        " let_ds_1426 d6 s4\n"
        " weof_127 x7\n rewind_173 x8\n readt_171 x9 d10\n cvt_id_1391 d11 x9\n"
        " execute_443 s0\n";
    int status = -1;
    const std::string out = run(c, body, &status);
    expect_lines(out,
                 "[439] No tape unit is attached.\n"
                 "[436] No tape unit 9.\n"
                 "d0 f=0x101 int 0\n"       // WRITET without a unit
                 "d2 f=0x101 int 0\n"       // READT without a unit
                 "d3 f=0x101 int 0\n"       // REWIND without a unit
                 "d4 f=0x101 int 0\n"       // WEOF without a unit
                 "[434] Tape unit 1 attached.\n"
                 "d5 f=0x101 int 0\n"       // an empty record
                 "d7 f=0x101 int 0\n"       // 600 bytes
                 "d9 f=0x101 int 0\n"       // a leading zero byte
                 "d11 f=0x101 int 0\n"      // the mark only: ELSE
                 "[438] Tape unit 1 detached.\n");
}

// A record longer than a block (513 and 2,000 bytes) takes ELSE and is said, with its size and the
// bound, on the terminal (a client's command output) and in the error log; one of 512 bytes is
// written and read back whole.
TEST_F(Tapes, ARecordLongerThanABlockIsRefusedAndSaid) {
    const std::string log = m->dir + "yx.log";   // the log takes records once it exists
    std::ofstream(log).close();
    q4test::client c;
    ASSERT_EQ(0, c.start(*m)) << c.log();
    const std::string program =
        ".main\n.locals 8\n.rtemps 4\n.itemps 10\n.stemps 4\n.refs 4\n.precision 4\n"
        ".str \"T-ATT 1\"\n.str \"x\"\n.str \"T-DET\"\n.str \"flags \"\n"
        " execute_443 s0\n rewind_173 x0\n"
        " str_1224 d0 s1 #513\n writet_172 x1 d0\n cvt_id_1391 d1 x1\n"
        " str_1224 d0 s1 #2000\n writet_172 x2 d0\n cvt_id_1391 d2 x2\n"
        " str_1224 d0 s1 #512\n writet_172 x3 d0\n cvt_id_1391 d3 x3\n"
        " weof_127 x4\n rewind_173 x5\n readt_171 x6 d4\n eq_61 x7 d4 d0\n cvt_id_1391 d5 x7\n"
        " execute_443 s2\n cat_1121 d6 s3 d1\n cat_1121 d6 d6 d2\n cat_1121 d6 d6 d3\n cat_1121 d6 d6 d5\n"
        " printcrlf_1157 d6\n exit_69\n";
    ASSERT_TRUE(q4test::catalog_from_bp(*m, c, "TAPELONG", program));
    const q4test::stream s = q4test::execute(c, "TAPELONG");
    const std::string said513 = "Tape unit 1: a record of 513 bytes is longer than 512 bytes, the most a tape record "
                                "holds; not written.";
    const std::string said2000 = "Tape unit 1: a record of 2000 bytes is longer than 512 bytes, the most a tape "
                                 "record holds; not written.";
    std::vector<std::string> shown;
    for (const std::string& l : s.out)
        if (!l.empty() && l[0] != '[') shown.push_back(l);
    // 513 and 2,000 bytes: ELSE; 512 bytes: THEN, and read back whole.
    EXPECT_EQ((std::vector<std::string>{said513, said2000, "flags 0011"}), shown) << c.log();
    const std::string records = file_text(log);
    EXPECT_NE(std::string::npos, records.find(said513)) << records;
    EXPECT_NE(std::string::npos, records.find(said2000)) << records;
    EXPECT_EQ(0, c.finish());
}

// A program that ends without a file mark, a rewind or T-DET: the records it left in the unit's
// buffer are written out at the end of its session, and the next program reads all of them.
TEST_F(Tapes, RecordsLeftBufferedReachTheTapeAtTheSessionsEnd) {
    ASSERT_EQ(0, truncate((m->dir + kFileTape).c_str(), 0));
    int status = -1;
    const std::string writer = run(consts(1) , " execute_443 s0\n let_di_2074 d2 #10\n let_di_2074 d20 #500\n"
                                   " let_di_2074 d21 #255\n" + first_record() + "wr:\n" + make_record() +
                                   " writet_172 x0 d3\n" + next_record("w") + " lt_60 x1 d0 d2\n b_true_1002 @wr x1\n"
                                   " let_ds_1426 d3 s1\n let_ds_1426 d4 s1\n let_ds_1426 d5 s1\n", &status);
    expect_lines(writer, "[434] Tape unit 1 attached.\n");
    const std::string t = file_text(m->dir + kFileTape);
    ASSERT_EQ(10u * 512, t.size()) << "the ten records were not written";
    EXPECT_EQ(std::string(509, '\0') + "0-\x01", t.substr(0, 512));
}

// Records with bytes 0xFF (a string constant carries them; CHAR(255) is the empty string), written by
// one session and read by the next, whose first tape statement is READT: the reader opens the unit
// itself and gets every record as written, then ELSE at the file mark.
std::string ff_consts(int unit) {
    return ".str \"T-ATT " + std::to_string(unit) + "\"\n.str \"A\\xFF\\xFF\\xFFB\"\n.str \"\\xFF\"\n"
           ".str \"\\x01\\xFE\\xFD\\xFC\\xFB\\xFF\"\n.str \"T-DET\"\n";
}
const char kFfRecords[3][7] = {"A\xFF\xFF\xFF" "B", "\xFF", "\x01\xFE\xFD\xFC\xFB\xFF"};

// Three READTs compared with the constants s1..s3 (d1/d2, d4/d5, d7/d8: THEN and equal), a fourth
// READT (d10: the mark or the end, ELSE), T-DET.
std::string read_three() {
    std::string b = " execute_443 s0\n";
    for (int k = 0; k < 3; ++k) {
        const std::string r = "d" + std::to_string(3 * k), ok = "d" + std::to_string(3 * k + 1),
                          eq = "d" + std::to_string(3 * k + 2), x = "x" + std::to_string(2 * k);
        b += " readt_171 " + x + " " + r + "\n cvt_id_1391 " + ok + " " + x + "\n let_ds_1426 d20 s" +
             std::to_string(k + 1) + "\n eq_61 x" + std::to_string(2 * k + 1) + " " + r + " d20\n cvt_id_1391 " + eq +
             " x" + std::to_string(2 * k + 1) + "\n";
    }
    return b + " readt_171 x9 d9\n cvt_id_1391 d10 x9\n execute_443 s4\n";
}
const char* kReadThree =
    "d1 f=0x101 int 1\nd2 f=0x101 int 1\nd4 f=0x101 int 1\nd5 f=0x101 int 1\nd7 f=0x101 int 1\n"
    "d8 f=0x101 int 1\nd10 f=0x101 int 0\n";

TEST_F(Tapes, AFreshSessionReadsRecordsWithByteFFThatAnotherWrote) {
    ASSERT_EQ(0, truncate((m->dir + kFileTape).c_str(), 0));
    int status = -1;
    const std::string writer = run(ff_consts(1),
                                   " execute_443 s0\n writet_172 x0 s1\n cvt_id_1391 d0 x0\n writet_172 x1 s2\n"
                                   " cvt_id_1391 d1 x1\n writet_172 x2 s3\n cvt_id_1391 d2 x2\n weof_127 x3\n"
                                   " execute_443 s4\n",
                                   &status);
    expect_lines(writer, "d0 f=0x101 int 1\nd1 f=0x101 int 1\nd2 f=0x101 int 1\n");
    const std::string t = file_text(m->dir + kFileTape);
    ASSERT_EQ(4u * 512, t.size()) << writer;
    for (int k = 0; k < 3; ++k) {
        const std::string rec = kFfRecords[k];
        EXPECT_EQ(std::string(512 - rec.size(), '\0') + rec, t.substr(size_t(k) * 512, 512)) << k;
    }
    const std::string reader = run(ff_consts(1), read_three(), &status);
    expect_lines(reader, kReadThree);
}

// A stream tape fed by another process (here the test, which holds the FIFO open): a session that
// only reads opens the stream and takes the records in order, then ELSE at the mark.
TEST_F(Tapes, AStreamFedByAnotherProcessIsRead) {
    const int hold = open((m->dir + kFifo).c_str(), O_RDWR);
    ASSERT_GE(hold, 0);
    std::string feed;
    for (const char* r : kFfRecords) feed += std::string(512 - std::strlen(r), '\0') + r;
    feed += std::string("EOF\xFF", 4) + std::string(508, '\0');
    ASSERT_EQ(ssize_t(feed.size()), write(hold, feed.data(), feed.size()));
    int status = -1;
    const std::string reader = run(ff_consts(2), read_three(), &status);
    close(hold);
    expect_lines(reader, kReadThree);
}

// q4mkmachine's --tape: the lines it writes name the devices in the machine's folder, which it made
// (an empty file, a FIFO); a malformed option is refused before anything is made.
TEST_F(Tapes, MkmachineWritesTheTapeLinesAndRefusesBadOnes) {
    const std::string cfg = file_text(m->config);
    char real[4096];
    ASSERT_NE(nullptr, realpath(m->dir.c_str(), real));
    const std::string d = std::string(real) + "/";
    const size_t own = cfg.find("tape /dev/null 16384 f\n"),
                 units = cfg.find("tape " + d + "ftape 512 f X\ntape " + d + "fifo 512 c X\ntape " + d + "ctape 1000 p X\n");
    EXPECT_NE(std::string::npos, units) << cfg;
    EXPECT_LT(own, units) << "the machine's own unit stays unit 0";
    struct stat st;
    ASSERT_EQ(0, stat((m->dir + kFifo).c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    for (const char* bad : {"tape:x", "file", "file:", "file:a b", "stream:f:0", "file:f:-3", "file:f:12x",
                            "compressed:f:99999999999"}) {
        const std::string dir = m->dir + "bad/", pw = m->dir + "bad.pw";
        std::ofstream(pw) << "secret\n";
        std::string out;
        const int rc = m->run({booted_machine::mkmachine_path(), dir, "--user", "u", "--password-file", pw,
                               "--tape", bad}, &out);
        EXPECT_EQ(2, rc) << bad << ": " << out;
        EXPECT_NE(std::string::npos, out.find("q4mkmachine: tape")) << bad << ": " << out;
        EXPECT_NE(0, stat((dir + "tesk0").c_str(), &st)) << bad;
    }
}

}  // namespace
