// q4logoffdeep: logs on to a booted machine near the top of its native stack, then logs off from far
// below that point, as a program does that ends its session deep in its own calls. The frames between
// must come back intact (log-off runs the machine's side of the session end and returns), and the
// process must be able to log on again and find its item. Prints "damaged N", "again N", "item X".
//   q4logoffdeep MACHINE USER PASSWORD-FILE ACCOUNT
// The machine's places come from the environment (Q4_LIBDIR, Q4_TMPDIR, Q4_USRTMP).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include "runtime/cp.h"
#include "runtime/logon.h"

extern "C" void q4_product_start(void);

namespace {

std::string g_machine, g_user, g_password, g_account;

int logon() {
    CPSTR machine = _CP_mkstr(g_machine.c_str()), user = _CP_mkstr(g_user.c_str());
    CPSTR pw = _CP_mkstr(g_password.c_str()), account = _CP_mkstr(g_account.c_str());
    const int r = _CP_logon(machine, user, pw, account, _CP_str_null, -1, LOGON_HOST_PROGRAM);
    for (CPSTR s : {machine, user, pw, account}) _CP_str_free(s);
    return r;
}

int open_data(int* fd) {
    CPSTR sect = _CP_mkstr("data"), name = _CP_mkstr("DATA");
    const int r = _CP_open(fd, sect, name);
    _CP_str_free(sect);
    _CP_str_free(name);
    return r;
}

constexpr int kDepth = 64, kFrameBytes = 4096;

// Each level fills a block of its frame, calls the next, and counts the blocks that changed meanwhile.
__attribute__((noinline)) int deep(int level) {
    volatile unsigned char block[kFrameBytes];
    for (int i = 0; i < kFrameBytes; ++i) block[i] = (unsigned char)(level * 31 + i);
    int damaged = 0;
    if (level == kDepth) _CP_logoff();
    else damaged = deep(level + 1);
    for (int i = 0; i < kFrameBytes; ++i)
        if (block[i] != (unsigned char)(level * 31 + i)) {
            ++damaged;
            break;
        }
    return damaged;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: q4logoffdeep MACHINE USER PASSWORD-FILE ACCOUNT\n");
        return 2;
    }
    std::ifstream f(argv[3], std::ios::binary);
    g_password.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    while (!g_password.empty() && (g_password.back() == '\n' || g_password.back() == '\r')) g_password.pop_back();
    g_machine = argv[1];
    g_user = argv[2];
    g_account = argv[4];
    q4_product_start();
    int fd = -1;
    if (logon() != 0 || open_data(&fd) < 0) {
        std::printf("logon failed %d\n", _CP_errno);
        return 3;
    }
    CPSTR id = _CP_mkstr("DEEP"), text = _CP_mkstr("kept"), got = _CP_str_null;
    _CP_write(1, text, fd, id);
    std::printf("damaged %d\n", deep(1));
    std::fflush(stdout);
    const int again = logon();
    std::printf("again %d\n", again);
    if (again == 0 && open_data(&fd) >= 0 && _CP_read(1, &got, fd, id, nullptr) >= 0)
        std::printf("item %.*s\n", got->l, got->s);
    std::fflush(stdout);
    for (CPSTR s : {id, text, got})
        if (s != _CP_str_null) _CP_str_free(s);
    _CP_logoff();
    return 0;
}
