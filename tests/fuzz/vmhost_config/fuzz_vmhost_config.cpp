// Fuzz target over the machine's configuration file: the input is the file's text, read in full
// (every keyword, its values and limits, the final checks). Each file is either taken or refused
// with a message through the failure exit; none may crash or overrun a slot.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include "vmhost/host.h"

namespace {

alignas(8) char area[MCB_AREA];
std::string dir, path;

void cleanup() {
    for (const char* f : {"cfg", "msg.txt", "q4.exit.errs"}) unlink((dir + f).c_str());
    rmdir(dir.c_str());
}

void setup() {
    char tmpl[] = "/tmp/q4fuzzcfg.XXXXXX";
    dir = std::string(mkdtemp(tmpl)) + "/";
    atexit(cleanup);
    path = dir + "cfg";
    setenv("Q4_LIBDIR", dir.c_str(), 1);
    setenv("Q4_TMPDIR", dir.c_str(), 1);
    setenv("Q4_USRTMP", dir.c_str(), 1);
    tesk_install_msgfile(dir.c_str());
    if (!freopen("/dev/null", "w", stdout)) {}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (dir.empty()) setup();
    FILE* f = fopen(path.c_str(), "w");
    if (!f) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    chmod(path.c_str(), 0644);

    memset(&pinfo, 0, sizeof pinfo);
    memset(area, 0, sizeof area);
    tesk_init_globals();
    pinfo.flags = OPT_RETURN | OPT_QUIET;
    pinfo.own_pib = 5;
    isphant = 0;
    doflush = 0;
    vm_point_info(area);
    char user[16];
    if (setjmp(Q4JumpBuf) == 0) {
        tesk_init_config(path.c_str(), user);
        tesk_init_dup_disk();
        if (pinfo.ndisks > 64 || pinfo.ntapes > 48) abort();
    }
    return 0;
}
