// Shared helpers of the bridges suites: request blocks, private folders and piecewise transfers
// through a driver entry.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <string>
#include <vector>

#include "bridges/drivers/drivers.h"

using Bytes = std::string;

// A private folder removed with its contents at the end of the test.
struct TempDir {
    std::string path;
    TempDir() {
        char t[] = "/tmp/q4bridgesXXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

inline rp_request make_request(int code, const Bytes& name, int32_t option = 0) {
    rp_request rq{};
    rq.request = static_cast<uint16_t>(code);
    rq.option = option;
    rq.name[0] = 0;
    std::memcpy(rq.name + 1, name.data(), name.size());
    rq.namelen = static_cast<int16_t>(name.size() + 1);
    return rq;
}

inline Bytes slurp(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return "<missing>";
    Bytes b;
    char c[4096];
    size_t n;
    while ((n = std::fread(c, 1, sizeof c, f)) > 0) b.append(c, n);
    std::fclose(f);
    return b;
}

inline void spit(const std::string& path, const Bytes& b) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
}

// One item read in pieces of the given buffer size: the bytes given and the last result.
struct ReadOut {
    Bytes data;
    uint32_t result = 0;
    uint32_t status = 0;
    int32_t length = 0;
};

inline ReadOut read_item(rp_driver_t drv, uint32_t handle, const Bytes& id, int piece = 512,
                         int32_t header = 0) {
    rp_request rq = make_request(rq::READ, id + "\xFF");
    rq.w32 = header;
    ReadOut out;
    std::vector<unsigned char> buf(piece);
    for (int guard = 0; guard < 100000; guard++) {
        uint32_t r = drv(handle, &rq, buf.data(), piece);
        out.result = r;
        out.status = rq.status;
        out.length = rq.length;
        if (r == 1 && rq.length == 2) {
            out.data.append(reinterpret_cast<char*>(buf.data()), piece);
            continue;
        }
        if (r & 0x80000000u) return out;
        out.data.append(reinterpret_cast<char*>(buf.data()), r - out.data.size());
        return out;
    }
    return out;
}

// One item written in pieces: data begins with the mark after the id and ends with the segment
// mark. Returns the last result; the status is left in *status.
inline uint32_t write_item(rp_driver_t drv, uint32_t handle, const Bytes& id, const Bytes& data,
                           int piece = 512, uint32_t* status = nullptr, const Bytes& after_id = "") {
    rp_request rq = make_request(rq::UPDATE, id + "\xFE" + after_id);
    rq.length = static_cast<int32_t>(data.size());
    rq.status = rs::MORE;   // the call that completes the item sets 0
    uint32_t r = 0;
    size_t at = 0;
    do {
        size_t n = std::min<size_t>(piece, data.size() - at);
        r = drv(handle, &rq, (unsigned char*)data.data() + at, static_cast<int32_t>(n));
        if (r & 0x80000000u) break;
        at += n;
    } while (at < data.size() && rq.status != 0);
    if (status) *status = rq.status;
    return r;
}
