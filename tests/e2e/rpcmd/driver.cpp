// q4rpcmd: a process logged on to a booted machine whose requests to files outside the database go
// through the monitor's own rpcmd instruction, for the end-to-end suites.
//   q4rpcmd --place CONFIG   (before the machine boots) writes a few instructions of virtual code into
//                            a frame of the ABS that the image leaves empty, and points a gate function
//                            number no caller uses at them: setup0 puts R7 on the line's context frame
//                            (its FID in the PCB), two storage-register moves put R5 on the request
//                            frame and R6 on the data (positions kept in the context frame), and rpcmd
//                            is issued until it completes, r11 on the handle beside them; the resume
//                            service returns to the caller.
//   q4rpcmd MACHINE USER PASSWORD-FILE ACCOUNT STEP...
// logs on; each request then is one gate call that runs those instructions. The request block goes
// into the line's spare context frame before the call and its status is read back after it.
// Steps, each answered on a line of standard output:
//   ux:OPTION:PATH    an open of the host folder PATH through the host-folder driver (option 0 the
//                     dictionary, 1 the data, 4 the dictionary made when missing): "STATUS" in hex
//   tcp:NAME          an open of a TCP link (NAME with '~' for a field mark, '^' a value mark, '$'
//                     the segment mark), tried as the driver's caller tries it (again while it
//                     answers "retry", three tries at most): "STATUS ERRNO MILLISECONDS"
//   exec:SENTENCE     _CP_execute capturing: its code
// The machine's places come from the environment (Q4_LIBDIR, Q4_TMPDIR, Q4_USRTMP).
#include <cstdint>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "bridges/drivers/drivers.h"
#include "image/image.h"
#include "monitor/blocks.h"
#include "monitor/gate/gate.h"
#include "monitor/pool.h"
#include "monitor/vasm.h"
#include "monitor/vcode.h"
#include "q4/buffer.h"
#include "q4/disk_header.h"
#include "q4/frame.h"
#include "q4/hwswap.h"
#include "runtime/commands.h"
#include "runtime/cp.h"
#include "runtime/cp_gate.h"

extern "C" void q4_product_start(void);

namespace {

constexpr int kFunction = 250;          // a gate function number no caller of the image uses
constexpr int kCodeMode = 15;           // a frame of the ABS the image leaves empty
constexpr int kSlotSetup0 = 18, kSlotMovSr = 12, kSlotRpcmd = 204;
constexpr int kCtxReg = 7, kReqReg = 5, kDataReg = 6;
constexpr int kPcbCtxFid = 0x72C;       // the PCB's word naming the line's gate context frame
// In the context frame, past what the gate keeps there: the two storage registers and the handle.
constexpr int kReqStore = 0xE00, kDataStore = 0xE08, kHandleAt = 0xE10;
constexpr int kRequestAt = 0x258;       // the request block in the request frame
constexpr int16_t kDataDisp = 0x800;    // the data: after the request block, in the same frame
constexpr uint32_t kGateCode = (1u << 16) | (uint32_t(kFunction) << 8) | 1u;

long now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return long(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// ---- the instructions, placed on the disk before the machine boots ----

// The ABS's first FID and the disk's path from the configuration; false when either is missing.
bool read_config(const char* path, uint32_t* abs_base, std::string* disk) {
    std::ifstream in(path);
    std::string word;
    bool base = false;
    for (std::string line; std::getline(in, line);) {
        std::istringstream l(line);
        l >> word;
        if (word == "absbase") base = bool(l >> std::hex >> *abs_base);
        if (word == "disk") l >> *disk;
    }
    return base && !disk->empty();
}

// Frame fid of the disk (frames from the disk area's eighth KB, FID 1 first) read or written.
bool frame_io(int fd, uint32_t fid, uint8_t* f, bool write) {
    const off_t at = off_t(q4::kDiskFramesKb) * 1024 + off_t(fid - 1) * q4::kFrameSize;
    const ssize_t n = write ? pwrite(fd, f, q4::kFrameSize, at) : pread(fd, f, q4::kFrameSize, at);
    return n == q4::kFrameSize;
}

int place(const char* config) {
    uint32_t abs_base = 0;
    std::string disk;
    if (!read_config(config, &abs_base, &disk)) return 2;
    const int fd = open(disk.c_str(), O_RDWR);
    if (fd < 0) return 2;
    static uint8_t code[q4::kFrameSize], entries[q4::kFrameSize];
    bool ok = frame_io(fd, abs_base + kCodeMode, code, false) && frame_io(fd, abs_base + abs_mode::CP_ENTRIES, entries, false);
    vasm::code c{code};
    vasm::op_rr(c, kSlotSetup0, 0, kCtxReg, kPcbCtxFid);
    vasm::op_rr(c, kSlotMovSr, kCtxReg, kReqReg, kReqStore);
    vasm::op_rr(c, kSlotMovSr, kCtxReg, kDataReg, kDataStore);
    // rpcmd, issued again (the jump after it) until it completes.
    const int top = c.pos;
    vasm::begin(c);
    // mov r11, [rbp + R7's block] (the register's native address); add r11, the handle's offset
    vasm::byte(c, 0x4C);
    vasm::byte(c, 0x8B);
    vasm::byte(c, 0x9D);
    vasm::dword(c, uint32_t(vcode::kRegBlocks + vcode::kRegSize * kCtxReg));
    vasm::byte(c, 0x49);
    vasm::byte(c, 0x81);
    vasm::byte(c, 0xC3);
    vasm::dword(c, uint32_t(kHandleAt));
    vasm::lea_areg(c, 8, kReqReg);
    vasm::lea_areg(c, 9, kDataReg);
    vasm::mov_edx(c, 0);
    vasm::mcall(c, kSlotRpcmd);
    vasm::jmp8(c, top);
    vasm::svc(c, vcode::kSvcCpResume);
    // A disconnect resumes here: it goes the image's own way.
    vasm::b_m(c, 0, abs_mode::GATE_STUB);
    vasm::code e{entries};
    e.pos = 4 * kFunction;
    vasm::target(e, 0, kCodeMode);
    ok = ok && !c.overflow && frame_io(fd, abs_base + kCodeMode, code, true) &&
         frame_io(fd, abs_base + abs_mode::CP_ENTRIES, entries, true);
    return close(fd) == 0 && ok ? 0 : 2;
}

// ---- the requests, in the logged-on process ----

// The resident buffer of fid, its use count raised; null when it cannot be read.
buffer_header* frame_at(uint32_t fid) {
    if (buffer_header* h = mon::hash_lookup(fid)) return h;
    int rc = 0;
    return mon::read_in(fid, &rc);
}

// A storage register (displacement word, FID in stored form) at p.
void storage(uint8_t* p, int16_t disp, uint32_t fid) {
    std::memcpy(p, &disp, 2);
    q4::put_hw(p + 2, fid);
}

// One gate call of the instructions for the handle with the request: the request block as the
// driver left it.
bool issue(uint32_t handle, rp_request* rq) {
    const uint32_t ctx = mon::ws(mon::pcb()->ctx_fid), req = ctx + 1;
    buffer_header* c = frame_at(ctx);
    buffer_header* h = frame_at(req);
    if (!c || !h) return false;
    uint8_t* cf = mon::buf_of(c);
    storage(cf + kReqStore, 0, req);
    storage(cf + kDataStore, kDataDisp, req);
    q4::put_hw(cf + kHandleAt, handle);
    c->modified = 1;
    mon::use_add(c, -1);
    std::memset(mon::buf_of(h), 0, q4::kFrameData);
    std::memcpy(mon::buf_of(h) + kRequestAt, rq, sizeof *rq);
    h->modified = 1;   // a buffer taken for another frame meanwhile writes the request out first
    mon::use_add(h, -1);
    tesk(cp_gate_ctx(), kGateCode);
    h = frame_at(req);
    if (!h) return false;
    std::memcpy(rq, mon::buf_of(h) + kRequestAt, sizeof *rq);
    mon::use_add(h, -1);
    return true;
}

rp_request make_request(int code, const std::string& name, int32_t option) {
    rp_request rq{};
    rq.request = uint16_t(code);
    rq.option = option;
    const size_t n = name.size() < sizeof rq.name - 1 ? name.size() : sizeof rq.name - 1;
    std::memcpy(rq.name + 1, name.data(), n);
    rq.namelen = int16_t(n + 1);
    return rq;
}

// '~' stands for a field mark, '^' for a value mark, '$' for the segment mark.
std::string marks(std::string s) {
    for (char& ch : s) {
        if (ch == '~') ch = char(0xFE);
        else if (ch == '^') ch = char(0xFD);
        else if (ch == '$') ch = char(0xFF);
    }
    return s;
}

std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}

std::string run_step(const std::string& step) {
    if (step.rfind("ux:", 0) == 0) {
        const size_t colon = step.find(':', 3);
        if (colon == std::string::npos) return "bad step";
        rp_request rq = make_request(rq::OPEN, step.substr(colon + 1) + "\xFF", std::atoi(step.c_str() + 3));
        if (!issue(uint32_t(RP_SLOT_UX) << rph::DRIVER_SHIFT, &rq)) return "no frame";
        return hex(rq.status);
    }
    if (step.rfind("tcp:", 0) == 0) {
        const long t0 = now_ms();
        rp_request rq = make_request(rq::OPEN, marks(step.substr(4)), 0);
        for (int k = 0; k < 3; ++k) {
            if (!issue(uint32_t(RP_SLOT_TCP) << rph::DRIVER_SHIFT, &rq)) return "no frame";
            if (rq.status != rs::RETRY) break;
        }
        return hex(rq.status) + " " + std::to_string(rq.w44) + " " + std::to_string(now_ms() - t0);
    }
    if (step.rfind("exec:", 0) == 0) {
        CPSTR s = _CP_mkstr(step.c_str() + 5), cap = _CP_mkstr("");
        const int r = _CP_execute(EXEC_CAPTURING, s, &cap, nullptr);
        _CP_str_free(s);
        _CP_str_free(cap);
        return std::to_string(r);
    }
    return "unknown step";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--place") == 0) return place(argv[2]);
    if (argc < 5) {
        std::fprintf(stderr, "usage: q4rpcmd MACHINE USER PASSWORD-FILE ACCOUNT STEP...\n");
        return 2;
    }
    // A request that never comes back ends the process instead of stalling the suite.
    alarm(30);
    std::ifstream pf(argv[3], std::ios::binary);
    std::string pw((std::istreambuf_iterator<char>(pf)), std::istreambuf_iterator<char>());
    while (!pw.empty() && (pw.back() == '\n' || pw.back() == '\r')) pw.pop_back();
    q4_product_start();
    CPSTR m = _CP_mkstr(argv[1]), u = _CP_mkstr(argv[2]), p = _CP_mkstr(pw.c_str()), a = _CP_mkstr(argv[4]);
    const int r = _CP_logon(m, u, p, a, _CP_str_null, -1, -(0x42 | 0x800));
    for (CPSTR s : {m, u, p, a}) _CP_str_free(s);
    if (r != 0) {
        std::printf("logon failed %d\n", _CP_errno);
        return 3;
    }
    std::printf("logon 0\n");
    std::fflush(stdout);
    for (int k = 5; k < argc; ++k) {
        std::printf("%s\n", run_step(argv[k]).c_str());
        std::fflush(stdout);
    }
    _CP_logoff();
    return 0;
}
