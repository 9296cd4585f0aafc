// A second reader of hashed-file groups for the tests, written from the rules of the run time's direct
// read path rather than from the writer: the id hash, the walk of the slots frame by frame (each
// header taken from consecutive bytes of one frame), the forward links, and indirect items. An item
// that the writer stores must be found here with the same bytes.
#pragma once
#include <cstdint>
#include <string>
#include "image/store/memstore.h"
#include "q4/hwswap.h"

namespace direct {

enum outcome { FOUND, NOT_FOUND, MONITOR };  // MONITOR: the layout sends the reader to the monitor

struct cursor {
    hf_mem* m;
    uint32_t fid;
    int off;
    bool bad = false;
    uint8_t at() const { return hf_mem_frame(m, fid)->data[off]; }
    void step(long k) {
        off += int(k);
        while (!bad && off >= 4000) {
            uint32_t next = q4::get_hw(&hf_mem_frame(m, fid)->t.fwd);
            if (next == 0 || next > 0x7FFFFFFF || !hf_mem_frame(m, next)) bad = true;
            else fid = next, off -= 4000;
        }
    }
};

inline uint32_t hash(const std::string& id, bool cs, int* hashed) {
    int32_t h = 0;
    int i = 0;
    for (; i < int(id.size()) && i < 101 && uint8_t(id[i]) <= 0xFB; i++) {
        int8_t c = int8_t(id[i]);
        if (!cs && c >= 'A' && c <= 'Z') c = int8_t(c + 0x20);
        h = int32_t(uint32_t(h) * 10u + uint32_t(int32_t(c)));
    }
    *hashed = i;
    return uint32_t(h) & 0x7FFFFFFF;
}

inline uint8_t tr(uint8_t c, bool cs) { return !cs && c >= 'a' && c <= 'z' ? uint8_t(c - 0x20) : c; }

// Copies from the scan position up to and including the end position; the value drops the final
// attribute mark and the segment mark as the READ copy does.
inline bool copy(cursor c, const cursor& end, std::string* out) {
    std::string raw;
    while (!c.bad && !(c.fid == end.fid && c.off == end.off)) {
        raw.push_back(char(c.at()));
        c.step(1);
        if (raw.size() > (1u << 26)) return false;
    }
    if (c.bad) return false;
    raw.push_back(char(c.at()));
    long len = long(raw.size()) - 2;
    while (len > 0 && uint8_t(raw[len]) == 0xFF) len--;
    *out = len > 0 ? raw.substr(0, len) : "";
    return true;
}

inline outcome read(hf_mem* m, const file_ref& fr, const std::string& id, std::string* out) {
    bool cs = fr.mod & fr_mod::CASE_SENSITIVE;
    int n;
    uint32_t h = hash(id, cs, &n);
    uint32_t mod = fr.mod & 0xFFFFFF;
    cursor c{m, mod ? h % mod + uint32_t(fr.base) : 0, 0};
    if (!hf_mem_frame(m, c.fid)) return MONITOR;
    for (;;) {
        if (c.at() == 0xFF) return NOT_FOUND;
        if (c.off + 8 > 4000) return MONITOR;  // a header must lie in one frame
        const uint8_t* p = hf_mem_frame(m, c.fid)->data + c.off;
        uint32_t len = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
        uint32_t count = p[4] | uint32_t(p[5]) << 8;
        uint8_t flags = p[6];
        if (count < 8) return MONITOR;
        cursor next = c;
        next.step(count);
        c.step(8);
        size_t i = 0;
        while (!c.bad && i < id.size() && tr(c.at(), cs) == tr(uint8_t(id[i]), cs)) c.step(1), i++;
        if (c.bad || next.bad) return MONITOR;
        bool match = c.at() > 0xFB && i == id.size() && !(flags & 0x01);
        if (!match) {
            if (next.at() != 0xFF) return MONITOR;
            c = next;
            c.step(1);
            if (c.bad) return MONITOR;
            continue;
        }
        c.step(1);
        if (!(flags & 0x80)) {
            cursor end = c;
            if (len >= 1 && len <= count) end.step(len);
            else end = next;
            return copy(c, end, out) ? FOUND : MONITOR;
        }
        if ((flags & 0x40) || len == 0) return MONITOR;
        while (!c.bad && c.at() == '0') c.step(1);
        uint32_t fid = 0;
        for (; !c.bad && c.at() <= 0xFB; c.step(1)) {
            uint8_t d = c.at();
            int v = d >= '0' && d <= '9' ? d - '0' : d >= 'A' && d <= 'F' ? d - 'A' + 10
                  : d >= 'a' && d <= 'f' ? d - 'a' + 10 : -1;
            if (v < 0) return MONITOR;
            fid = fid * 16 + uint32_t(v);
        }
        if (c.bad || fid == 0 || int32_t(fid) < 0 || !hf_mem_frame(m, fid) || (flags & 0x20)) return MONITOR;
        cursor s{m, fid, 0}, end{m, fid, 0};
        end.step(len);
        s.step(1);
        while (!s.bad && s.at() <= 0xFB) s.step(1);
        s.step(1);
        if (s.bad || end.bad) return MONITOR;
        return copy(s, end, out) ? FOUND : MONITOR;
    }
}

}  // namespace direct
