// Tape units with processes: a stream tape through a FIFO between two processes, the choice of a
// unit whose owner is alive or gone, and the compressed multi-volume tape through gzip processes.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "monitor/tape/tape_fixture.h"

using namespace tape;

// A process that writes the records to the stream unit on fifo, with a file mark after every
// `per_file` of them and one at the end (per_file 0: no mark at all), and ends: 0 when every
// record and mark was written, 1 otherwise. Its pid (the caller waits for it).
static pid_t stream_writer(TapeUnits& f, const std::string& fifo, const std::vector<std::vector<uint8_t>>& recs,
                           size_t per_file) {
    const pid_t writer = fork();
    if (writer != 0) return writer;
    f.unit(0, T_STREAM, fifo);
    bool ok = true;
    for (size_t i = 0; i < recs.size() && ok; ++i) {
        ok = (f.write_rec(T_STREAM, recs[i]) & (S_DONE | S_XFER | S_DEVERR)) == S_DONE;
        if (per_file && (i + 1) % per_file == 0) ok = ok && (f.call(OP_WEOF, T_STREAM, 512) & S_DONE);
    }
    if (per_file) ok = ok && (f.call(OP_WEOF, T_STREAM, 512) & S_DONE);
    _exit(ok ? 0 : 1);
}

// The reader opens the stream before the writer starts: a stream is written only while another
// process reads it, so a writer first would have its records refused (and end), as it should.
TEST_F(TapeUnits, StreamTapeThroughAFifo) {
    const std::string fifo = dir + "fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    auto recs = tape_records(1000, 11);
    unit(0, T_STREAM, fifo);
    ASSERT_EQ(S_DONE, status(T_STREAM) & (S_DONE | S_DEVERR));   // opens the stream
    const pid_t writer = stream_writer(*this, fifo, recs, 100);
    ASSERT_GT(writer, 0);
    read_tape(*this, T_STREAM, recs, 100);
    int st = 0;
    waitpid(writer, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

// A writer that ends before it sent all it meant to (here it stops after ten records, without a
// mark) ends its reader's data there: the reader gets the ten records, then the end of the volume,
// never a read that waits for ever for a writer that has gone. The reader runs in a process of its
// own, so that a read that waited is seen as one rather than hanging the suite.
TEST_F(TapeUnits, AStreamWhoseWriterHasGoneEndsItsReadersData) {
    const std::string fifo = dir + "fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const auto recs = tape_records(10, 3);
    unit(0, T_STREAM, fifo);
    ASSERT_EQ(S_DONE, status(T_STREAM) & (S_DONE | S_DEVERR));   // opens the stream
    const pid_t writer = stream_writer(*this, fifo, recs, 0);
    ASSERT_GT(writer, 0);
    int st = 0;
    waitpid(writer, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the writer's records were refused";
    enum { kRead = 0, kRecordWrong = 1, kNoEnd = 2 };
    const pid_t reader = fork();
    if (reader == 0) {
        std::vector<uint8_t> got;
        for (const auto& r : recs)
            if ((read_rec(T_STREAM, r.size(), &got) & (S_DONE | S_DEVERR | S_EOV)) != S_DONE || got != r) _exit(kRecordWrong);
        _exit((read_rec(T_STREAM, 1, &got) & (S_DEVERR | S_EOV)) == S_EOV ? kRead : kNoEnd);
    }
    ASSERT_GT(reader, 0);
    constexpr int kLimitMs = 60000;   // ten records from a pipe, on a loaded machine
    int waited = 0;
    pid_t done = 0;
    while ((done = waitpid(reader, &st, WNOHANG)) == 0 && waited < kLimitMs) {
        usleep(20000);
        waited += 20;
    }
    if (done == 0) {
        kill(reader, SIGKILL);
        waitpid(reader, nullptr, 0);
        FAIL() << "the reader still waits " << kLimitMs / 1000 << " s after its writer has gone";
    }
    ASSERT_TRUE(WIFEXITED(st)) << "the reader ended by signal " << WTERMSIG(st);
    EXPECT_EQ(kRead, WEXITSTATUS(st)) << "1: a record not as written; 2: no end of the volume after them";
}

TEST_F(TapeUnits, ChoosingUnitsAndOwners) {
    unit(0, T_FILE, dir + "a", 1);
    unit(1, T_FILE, dir + "b", 2);
    unit(2, T_COMP, dir + "c");
    int code = 0;
    EXPECT_EQ(&tcbs[1], set_dev(T_FILE, 0, 2, &code));
    EXPECT_EQ(1, get_dev());
    EXPECT_EQ(uint64_t(gmpcb.pib), uint64_t(tcbs[1].owner));
    EXPECT_EQ(nullptr, set_dev(T_STREAM, 0, 0, &code));
    EXPECT_EQ(-3, code);
    EXPECT_EQ(0u, uint64_t(tcbs[1].owner));                              // the previous unit was released
    // Owned by a live process: busy. Owned by one that is gone: taken over.
    pibs[1].pid = getppid();
    tcbs[2].owner = reinterpret_cast<uint64_t>(&pibs[1]);
    EXPECT_EQ(nullptr, set_dev(-1, 2, 0, &code));
    EXPECT_EQ(-1, code);
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    pibs[1].pid = gone;
    EXPECT_EQ(&tcbs[2], set_dev(-1, 2, 0, &code));
    EXPECT_EQ(1, setdevice(0));
    EXPECT_EQ(0, setdevice(9));
    EXPECT_EQ(-1, setdevice(-1));
}

// Volumes of a compressed unit: "name", "name-1", ...
static std::string volume(const std::string& name, int v) { return v ? name + "-" + std::to_string(v) : name; }

TEST_F(TapeUnits, CompressedTapeSpansThreeVolumes) {
    const std::string name = dir + "c";
    unit(0, T_COMP, name, 5, 1000);            // volumes of 1,024,000 bytes, no block capacity
    auto recs = tape_records(5000, 5, true);
    write_tape(*this, T_COMP, recs, 1000);
    ASSERT_EQ(S_DONE | S_LOAD, call(OP_REW, T_COMP, 512) & (S_DONE | S_LOAD | S_DEVERR));
    for (int v = 0; v < 3; ++v) EXPECT_EQ(0, access(volume(name, v).c_str(), F_OK)) << v;
    EXPECT_NE(0, access(volume(name, 3).c_str(), F_OK));
    read_tape(*this, T_COMP, recs, 1000);
    std::vector<uint8_t> got;
    EXPECT_TRUE(read_rec(T_COMP, 1, &got) & S_EOV);   // the second closing mark was not written
    EXPECT_EQ(0, tcbs[0].fd);
}

TEST_F(TapeUnits, CompressedVolumeSwitchPlacesChunksAndLabels) {
    const std::string name = dir + "c";
    unit(0, T_COMP, name, 5, 1000);
    // 40 chunks of 60 blocks: 33 fit into volume 0 (1,013,760 bytes), the 34th starts volume 1.
    std::vector<uint8_t> rec(512, 'r');
    for (int i = 0; i < 40 * 60; ++i) ASSERT_EQ(S_DONE, write_rec(T_COMP, rec) & (S_DONE | S_DEVERR)) << i;
    call(OP_REW, T_COMP, 512);
    auto unzip = [](const std::string& f) {
        std::string out;
        FILE* p = popen(("/bin/gzip -d -c " + f).c_str(), "r");
        char b[65536];
        size_t n;
        while ((n = fread(b, 1, sizeof b, p)) > 0) out.append(b, n);
        pclose(p);
        return out;
    };
    const std::string v0 = unzip(name), v1 = unzip(name + "-1");
    ASSERT_EQ(33u * 30720u + 512u, v0.size());
    EXPECT_EQ(std::string("EOV\xFF" "0000\xFF", 9), v0.substr(33u * 30720u, 9));
    ASSERT_EQ(512u + 7u * 30720u, v1.size());
    EXPECT_EQ(std::string("BOV\xFF" "0001\xFF", 9), v1.substr(0, 9));
}

TEST_F(TapeUnits, CompressedWrongBeginLabelIsADeviceError) {
    const std::string name = dir + "c";
    unit(0, T_COMP, name, 5, 1000);
    std::vector<uint8_t> rec(512, 'r');
    for (int i = 0; i < 34 * 60; ++i) write_rec(T_COMP, rec);
    call(OP_REW, T_COMP, 512);
    // Volume 1 relabelled as volume 2.
    ASSERT_EQ(0, system(("printf 'BOV\\377""0002\\377' | /bin/gzip -c > " + name + "-1").c_str()));
    std::vector<uint8_t> got;
    int s = 0;
    for (int i = 0; i < 34 * 60 && !(s & (S_DEVERR | S_EOV)); ++i) s = read_rec(T_COMP, 512, &got);
    EXPECT_EQ(S_DEVERR, s & (S_DEVERR | S_EOV));
}

TEST_F(TapeUnits, CompressedWriteToAReadingUnitIsReportedByStatus) {
    const std::string name = dir + "c";
    unit(0, T_COMP, name);
    write_rec(T_COMP, std::vector<uint8_t>(10, 'a'));
    call(OP_WEOF, T_COMP, 512);
    call(OP_REW, T_COMP, 512);
    std::vector<uint8_t> got;
    read_rec(T_COMP, 10, &got);                       // opens for reading: write protected
    EXPECT_EQ(std::vector<uint8_t>(10, 'a'), got);
    std::memcpy(data(), "bb", 2);
    rq()->op = OP_WRITE;
    rq()->dev = T_COMP;
    rq()->len = 2;
    ASSERT_TRUE(tape_call(kCallStart, rq(), data_page));
    EXPECT_EQ(kReqFailed, status(T_COMP));
    EXPECT_EQ(kFailCode, tcbs[0].failcode);
    EXPECT_EQ(0, tcbs[0].flags2 & kFlag2Failed);      // reported once
    EXPECT_NE(kReqFailed, status(T_COMP));
}

TEST_F(TapeUnits, CompressedTapeNamesKeepEveryCharacter) {
    // No shell and no '_'-for-space rule: the name is the file's name as it stands.
    const std::string name = dir + "my_tape; x$(y)";
    unit(0, T_COMP, name);
    write_rec(T_COMP, std::vector<uint8_t>(7, 'n'));
    call(OP_WEOF, T_COMP, 512);
    call(OP_REW, T_COMP, 512);
    EXPECT_EQ(0, access(name.c_str(), F_OK));
    std::vector<uint8_t> got;
    EXPECT_EQ(S_DONE, read_rec(T_COMP, 7, &got) & (S_DONE | S_DEVERR | S_EOV));
    EXPECT_EQ(std::vector<uint8_t>(7, 'n'), got);
}
