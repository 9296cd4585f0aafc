// The fault library under a test's machine: its control record made in the machine's folder and
// mapped, and the library in the environment of every process started from the test from then on
// (q4machine, the clients' slaves), taken out again when the rig goes.
#pragma once
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include "common/machine/booted_machine.h"
#include "faultio.h"

namespace q4test {

struct fault_rig {
    fault_ctl* ctl = nullptr;
    std::string path;   // the control file
    std::string asan_was;
    bool had_asan = false;

    fault_rig() = default;
    fault_rig(const fault_rig&) = delete;
    fault_rig& operator=(const fault_rig&) = delete;

    bool arm_environment(const booted_machine& m) {
        path = m.dir + "faultio.ctl";
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        // Every process of the machine maps it, the clients' slaves too, which run as the machine's
        // host user once logged on.
        if (fd < 0 || ftruncate(fd, sizeof(fault_ctl)) != 0 || fchmod(fd, 0666) != 0) return false;
        void* p = mmap(nullptr, sizeof(fault_ctl), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (p == MAP_FAILED) return false;
        ctl = static_cast<fault_ctl*>(p);
        setenv("Q4_FAULTIO", path.c_str(), 1);
        setenv("LD_PRELOAD", Q4_FAULTIO, 1);
        // A sanitizer build's run time would refuse to come after a preloaded library.
        const char* a = std::getenv("ASAN_OPTIONS");
        had_asan = a != nullptr;
        if (a) asan_was = a;
        setenv("ASAN_OPTIONS", (asan_was + (had_asan ? ":" : "") + "verify_asan_link_order=0").c_str(), 1);
        return true;
    }
    // The countdown'th call of ops on files fails with err (and every one after it when sticky).
    void arm(int files, int ops, int countdown, int err, bool sticky) {
        ctl->files = files;
        ctl->ops = ops;
        ctl->countdown = countdown;
        ctl->err = err;
        ctl->sticky = sticky;
        __atomic_store_n(&ctl->fired, 0, __ATOMIC_SEQ_CST);
        __atomic_store_n(&ctl->armed, 1, __ATOMIC_SEQ_CST);
    }
    void disarm() { __atomic_store_n(&ctl->armed, 0, __ATOMIC_SEQ_CST); }
    int fired() const { return __atomic_load_n(&ctl->fired, __ATOMIC_SEQ_CST); }
    ~fault_rig() {
        unsetenv("LD_PRELOAD");
        unsetenv("Q4_FAULTIO");
        if (had_asan) setenv("ASAN_OPTIONS", asan_was.c_str(), 1);
        else unsetenv("ASAN_OPTIONS");
        if (ctl) munmap(ctl, sizeof(fault_ctl));
    }
};

// The sanitizers' run time must come first among a process's libraries: the fault suites run in the
// plain build only.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPreloadable = false;
#else
constexpr bool kPreloadable = true;
#endif
#define SKIP_UNLESS_PRELOADABLE() \
    if (!q4test::kPreloadable) GTEST_SKIP() << "a preloaded library cannot come before the sanitizers' run time"

}  // namespace q4test
