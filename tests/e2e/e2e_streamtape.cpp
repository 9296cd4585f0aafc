// A stream tape (a FIFO that q4mkmachine made) is written only while another process reads it: with
// no reader, WRITET and WEOF take ELSE and say why (on the terminal and in the error log) (the unit
// once opened its FIFO for reading and writing, so every write "succeeded" into a pipe that only
// the writer held, and T-DET threw the records away); with a reader, every record arrives, in order,
// then the file mark.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

#include "common/machine/booted_machine.h"
#include "common/machine/machine_suite.h"
#include "progrun_run.h"

namespace {

const char* kFifo = "stape";

class StreamTape : public q4test::machine_suite<StreamTape> {
protected:
    static void SetUpTestSuite() { boot({"--tape", std::string("stream:") + kFifo}); }
    std::string fifo() const { return m->dir + kFifo; }
};

// T-ATT 1, two records and a file mark (their flags in d0, d1, d2), T-DET.
const char kConsts[] = ".str \"T-ATT 1\"\n.str \"one\"\n.str \"two\"\n.str \"T-DET\"\n";
const char kBody[] =
    " execute_443 s0\n"
    " writet_172 x0 s1\n cvt_id_1391 d0 x0\n"
    " writet_172 x1 s2\n cvt_id_1391 d1 x1\n"
    " weof_127 x2\n cvt_id_1391 d2 x2\n"
    " execute_443 s3\n";

std::string block(const std::string& record) { return std::string(512 - record.size(), '\0') + record; }

std::string file_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST_F(StreamTape, WithoutAReaderEveryWriteTakesElseAndSaysWhy) {
    const std::string log = m->dir + "yx.log";   // the log takes records once it exists
    std::ofstream(log).close();
    int status = -1;
    const std::string out = q4test::run_program(*m, kConsts, kBody, &status);
    q4test::expect_lines(out, "d0 f=0x101 int 0\nd1 f=0x101 int 0\nd2 f=0x101 int 0\n");
    const std::string said = "Tape unit 1: no process reads the stream " + fifo() + "; record not written.";
    const std::string logged = file_text(log);
    EXPECT_NE(std::string::npos, logged.find(said)) << logged;
    EXPECT_NE(std::string::npos, logged.find("Tape unit 1: no process reads the stream " + fifo() +
                                             "; file mark not written."))
        << logged;
}

TEST_F(StreamTape, WithAReaderEveryRecordArrives) {
    // The test reads the stream: opened before the program writes, drained after it has ended.
    const int reader = open(fifo().c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0) << errno;
    int status = -1;
    const std::string out = q4test::run_program(*m, kConsts, kBody, &status);
    q4test::expect_lines(out, "d0 f=0x101 int 1\nd1 f=0x101 int 1\nd2 f=0x101 int 1\n");
    std::string got;
    char buf[4096];
    for (ssize_t r; (r = read(reader, buf, sizeof buf)) > 0;) got.append(buf, size_t(r));
    close(reader);
    EXPECT_EQ(block("one") + block("two") + std::string("EOF\xFF", 4) + std::string(508, '\0'), got) << out;
}

}  // namespace
