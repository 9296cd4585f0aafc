// A machine's tape units without a booted machine: an MCB in private memory holding the TCB array,
// the configured tape table and two PIBs (the own one and another), a request block and a data frame
// in pages of their own, and helpers that run device calls as the virtual code makes them.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include "common/machine/test_machine.h"
#include "monitor/blocks.h"
#include "monitor/tape/tape.h"
#include "q4/einfo.h"
#include "q4/mcb.h"
#include "q4/mpcb.h"
#include "q4/pib.h"

class TapeUnits : public ::testing::Test {
public:
    static constexpr int kUnits = 4;
    MCB* m = nullptr;
    tape_cb* tcbs = nullptr;
    tape_entry cfg[kUnits] = {};
    char names[kUnits][64] = {};
    char auxes[kUnits][64] = {};
    PIB pibs[2] = {};
    uint8_t* req_page = nullptr;
    uint8_t* data_page = nullptr;
    std::string dir;

    void SetUp() override {
        dir = q4test::make_dir("q4tape");
        ASSERT_FALSE(dir.empty());
        m = static_cast<MCB*>(aligned_alloc(4096, sizeof(MCB)));
        std::memset(m, 0, sizeof(MCB));
        tcbs = new tape_cb[mon::kDeviceRecords]();
        req_page = static_cast<uint8_t*>(aligned_alloc(4096, 8192));
        std::memset(req_page, 0, 8192);
        data_page = req_page + 4096;
        m->device_table = reinterpret_cast<uint64_t>(tcbs);
        m->tape_table = reinterpret_cast<uint64_t>(cfg);
        m->pib_table = reinterpret_cast<uint64_t>(pibs);
        m->npibs = 2;
        pibs[0].pid = getpid();
        pibs[0].pnum = 1;
        pibs[1].pnum = 2;
        gmpcb.mcb = reinterpret_cast<uint64_t>(m);
        gmpcb.pib = reinterpret_cast<uint64_t>(&pibs[0]);
        signal(SIGPIPE, SIG_IGN);
    }
    void TearDown() override {
        for (int i = 0; i < m->ntapes; ++i) {
            if (tcbs[i].fd > 0 && tcbs[i].type == tape::T_COMP) tape::fc_close(&tcbs[i]);
            else if (tcbs[i].fd > 0) tape::close_unit(&tcbs[i]);
            if (tcbs[i].buf && tcbs[i].owner == gmpcb.pib) tape::tp_freebuf(&tcbs[i]);
        }
        gmpcb.mcb = 0;
        gmpcb.pib = 0;
        delete[] tcbs;
        free(m);
        free(req_page);
        q4test::remove_dir(dir);
    }

    // Configures unit i and runs the boot's set-up of every unit configured so far.
    tape_cb* unit(int i, uint8_t type, const std::string& name, uint8_t opt = 5, int recsz = 512) {
        std::snprintf(names[i], sizeof names[i], "%s", name.c_str());
        cfg[i] = tape_entry{names[i], recsz, type, opt, auxes[i]};
        if (m->ntapes <= i) m->ntapes = uint16_t(i + 1);
        tape::tcb_init();
        return &tcbs[i];
    }

    tape_req* rq() { return reinterpret_cast<tape_req*>(req_page); }
    // A device call: byte 0x31 starts `op` on the request (the data pointer, as the virtual code
    // passes it, one byte before the data area); the status call (0x30) follows, as the virtual code
    // makes it, and its answer is returned.
    int call(int op, int dev, int len, tape_cb* t = nullptr) {
        tape_req* r = rq();
        r->op = uint8_t(op);
        r->dev = uint8_t(dev);
        r->len = int16_t(len);
        r->tcb = reinterpret_cast<uint64_t>(t);
        if (!tape::tape_call(tape::kCallStart, r, data_page)) return -1;
        return status(dev, t);
    }
    int status(int dev, tape_cb* t = nullptr) {
        tape_req* r = rq();
        r->op = tape::OP_STAT;
        r->dev = uint8_t(dev);
        r->tcb = reinterpret_cast<uint64_t>(t);
        if (!tape::tape_call(tape::kCallStatus, r, data_page)) return -1;
        return r->status;
    }
    // The data area starts one byte after the data pointer.
    uint8_t* data() { return data_page + 1; }
    int write_rec(int dev, const std::vector<uint8_t>& rec, tape_cb* t = nullptr) {
        std::memcpy(data(), rec.data(), rec.size());
        return call(tape::OP_WRITE, dev, int(rec.size()), t);
    }
    int read_rec(int dev, size_t n, std::vector<uint8_t>* out, tape_cb* t = nullptr) {
        std::memset(data(), 0xEE, 512);
        int s = call(tape::OP_READ, dev, int(n), t);
        out->assign(data(), data() + n);
        return s;
    }
};

// Records of sizes 1..512 with bytes drawn from a fixed seed.
inline std::vector<std::vector<uint8_t>> tape_records(int count, unsigned seed, bool full = false) {
    std::vector<std::vector<uint8_t>> recs;
    for (int i = 0; i < count; ++i) {
        seed = seed * 1103515245u + 12345u;
        size_t n = full ? 512 : 1 + (seed >> 8) % 512;
        std::vector<uint8_t> r(n);
        for (auto& b : r) {
            seed = seed * 1103515245u + 12345u;
            b = uint8_t(seed >> 16);
        }
        recs.push_back(r);
    }
    return recs;
}

// Helpers of the tape suites.

inline std::string file_bytes(const std::string& path) {
    std::string s;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return s;
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
    fclose(f);
    return s;
}

inline void touch(const std::string& path) { close(open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600)); }

// Writes the records with a file mark after every `per_file` of them and two at the end.
inline void write_tape(TapeUnits& f, int dev, const std::vector<std::vector<uint8_t>>& recs, size_t per_file) {
    for (size_t i = 0; i < recs.size(); ++i) {
        ASSERT_EQ(tape::S_DONE, f.write_rec(dev, recs[i]) & (tape::S_DONE | tape::S_XFER | tape::S_DEVERR | tape::S_EOV)) << i;
        if ((i + 1) % per_file == 0) ASSERT_EQ(tape::S_DONE, f.call(tape::OP_WEOF, dev, 512) & (tape::S_DONE | tape::S_DEVERR));
    }
    ASSERT_TRUE(f.call(tape::OP_WEOF, dev, 512) & tape::S_DONE);
}

// Reads them back: each record identical, a mark after every `per_file` of them.
inline void read_tape(TapeUnits& f, int dev, const std::vector<std::vector<uint8_t>>& recs, size_t per_file) {
    std::vector<uint8_t> got;
    for (size_t i = 0; i < recs.size(); ++i) {
        int s = f.read_rec(dev, recs[i].size(), &got);
        ASSERT_EQ(tape::S_DONE, s & (tape::S_DONE | tape::S_MARK | tape::S_DEVERR | tape::S_EOV | tape::S_XFER)) << i;
        ASSERT_EQ(recs[i], got) << i;
        if ((i + 1) % per_file == 0) ASSERT_EQ(tape::S_DONE | tape::S_MARK, f.read_rec(dev, 1, &got) & (tape::S_DONE | tape::S_MARK)) << i;
    }
}

