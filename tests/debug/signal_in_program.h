// A signal sent to a machine process at an instant it runs its program, outside the monitor. The
// machine's signal handler tells the two apart by the process's own word `__incrun` (set while the
// program runs, clear while the monitor serves it): a fault signal met in the program is the
// program's, met in the monitor it is the machine's. So the test stops the process (ptrace), reads
// that word at the stop, and when it is set (and the signal not blocked) queues the signal there, before the process runs another
// instruction; a stop that finds it in the monitor lets it go on and looks again a moment later.
// Nothing is timed: the signal lands where the word said, however loaded the machine.
#pragma once
#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace q4test {

namespace signal_in_program_detail {

// The value of the named symbol in the executable's symbol table (0 when it has none).
inline uint64_t symbol_value(const std::string& exe, const char* name, bool* relocatable) {
    const int fd = open(exe.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    uint64_t value = 0;
    Elf64_Ehdr eh{};
    if (pread(fd, &eh, sizeof eh, 0) == ssize_t(sizeof eh) && std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0) {
        *relocatable = eh.e_type == ET_DYN;
        std::vector<Elf64_Shdr> sh(eh.e_shnum);
        const ssize_t shsize = ssize_t(sh.size() * sizeof(Elf64_Shdr));
        if (pread(fd, sh.data(), size_t(shsize), off_t(eh.e_shoff)) == shsize) {
            for (const Elf64_Shdr& s : sh) {
                if (s.sh_type != SHT_SYMTAB || s.sh_link >= sh.size()) continue;
                std::vector<Elf64_Sym> syms(s.sh_size / sizeof(Elf64_Sym));
                std::string names(sh[s.sh_link].sh_size, '\0');
                if (pread(fd, syms.data(), s.sh_size, off_t(s.sh_offset)) != ssize_t(s.sh_size)) break;
                if (pread(fd, names.data(), names.size(), off_t(sh[s.sh_link].sh_offset)) != ssize_t(names.size())) break;
                for (const Elf64_Sym& y : syms)
                    if (y.st_name < names.size() && std::strcmp(names.c_str() + y.st_name, name) == 0) value = y.st_value;
            }
        }
    }
    close(fd);
    return value;
}

// Where a position-independent executable was loaded in the process: its first mapping's start.
inline uint64_t load_base(pid_t pid) {
    char exe[4096];
    const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
    if (n <= 0) return 0;
    exe[n] = 0;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.size() < std::strlen(exe) || line.compare(line.size() - std::strlen(exe), std::string::npos, exe) != 0)
            continue;
        return std::stoull(line.substr(0, line.find('-')), nullptr, 16);
    }
    return 0;
}

// Waits for the traced process's next stop; false when it ended instead.
inline bool next_stop(pid_t pid, int* status) {
    while (waitpid(pid, status, __WALL) < 0)
        if (errno != EINTR) return false;
    return WIFSTOPPED(*status);
}

// Waits for the stop the interrupt asked for, passing on any signal the process meets first.
inline bool interrupted(pid_t pid) {
    for (int st = 0; next_stop(pid, &st);) {
        if (st >> 16 == PTRACE_EVENT_STOP) return true;
        if (ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(intptr_t(WSTOPSIG(st)))) != 0) return false;
    }
    return false;
}

// Whether the stopped process blocks sig (a blocked signal would wait, and the process run on).
inline bool blocks(pid_t pid, int sig) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigBlk:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    return true;
}

// Lets the traced process go: stopped first, as a detach needs.
inline void let_go(pid_t pid) {
    if (ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) == 0 && interrupted(pid))
        ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
}

// Queues sig at the current stop and lets the process take it at once: its delivery stop comes
// before any instruction of the process runs. Signals met first are passed on.
inline bool deliver_here(pid_t pid, int sig) {
    if (syscall(SYS_tgkill, pid, pid, sig) != 0) return false;
    if (ptrace(PTRACE_CONT, pid, nullptr, nullptr) != 0) return false;
    for (int st = 0; next_stop(pid, &st);) {
        const bool ours = st >> 16 == 0 && WSTOPSIG(st) == sig;
        const int pass = st >> 16 == 0 ? WSTOPSIG(st) : 0;
        if (ours) return ptrace(PTRACE_DETACH, pid, nullptr, reinterpret_cast<void*>(intptr_t(sig))) == 0;
        if (ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(intptr_t(pass))) != 0) return false;
    }
    return false;
}

}  // namespace signal_in_program_detail

// Sends sig to the process pid (running the executable exe) at a moment it runs its program; false
// with the reason in *why when that could not be done within about 30 s of looking.
inline bool signal_in_program(pid_t pid, const std::string& exe, int sig, std::string* why) {
    namespace d = signal_in_program_detail;
    bool relocatable = false;
    uint64_t at = d::symbol_value(exe, "__incrun", &relocatable);
    if (at == 0) return *why = exe + " has no symbol __incrun", false;
    if (relocatable) at += d::load_base(pid);
    if (ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0) return *why = std::string("ptrace: ") + strerror(errno), false;
    for (int look = 0; look < 30000; ++look) {
        if (ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0 || !d::interrupted(pid))
            return *why = "the process ended or could not be stopped", false;
        errno = 0;
        const long word = ptrace(PTRACE_PEEKDATA, pid, reinterpret_cast<void*>(at), nullptr);
        if (errno != 0) return *why = std::string("reading __incrun: ") + strerror(errno), false;
        if (int32_t(word) != 0 && !d::blocks(pid, sig)) {
            if (d::deliver_here(pid, sig)) return true;
            return *why = "the signal could not be delivered at the stop", false;
        }
        if (ptrace(PTRACE_CONT, pid, nullptr, nullptr) != 0) return *why = "the process could not go on", false;
        usleep(1000);
    }
    d::let_go(pid);
    return *why = "the process was never seen in its program", false;
}

}  // namespace q4test
