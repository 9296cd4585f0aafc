// The private folder and IPC key of a test machine, and their removal.
#include "test_machine.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>
#include "vmhost/vmhost.h"

namespace q4test {

namespace {
int next_serial;

// Removes what can be removed and goes on.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}
}  // namespace

std::string make_dir(const char* prefix) {
    char tmpl[256];
    std::snprintf(tmpl, sizeof tmpl, "/tmp/%s.XXXXXX", prefix);
    if (!mkdtemp(tmpl)) return "";
    return std::string(tmpl) + "/";
}

void remove_dir(const std::string& dir) {
    if (dir.empty()) return;
    nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

namespace {
// Whether an IPC object of any kind stands under key k (one another user made and this process may
// not see counts too).
bool key_in_use(unsigned k) {
    const bool shm = shmget((key_t)k, 0, 0) >= 0 || errno != ENOENT;
    const bool sem = semget((key_t)k, 0, 0) >= 0 || errno != ENOENT;
    const bool msg = msgget((key_t)k, 0) >= 0 || errno != ENOENT;
    return shm || sem || msg;
}
}  // namespace

// The process's id keeps the keys of live test processes apart. A test killed before it removed its
// machine's objects leaves them under its key, and the host gives its process id to a later process:
// that key is passed over, since the later machine would find the objects (and be refused those
// another user made, "Cannot create semaphore set: Permission denied").
int make_key() {
    int k = 0;
    for (int tries = 0; tries < 64; ++tries) {
        k = 0x0B000000 | ((getpid() & 0xffff) << 8) | ((next_serial++ & 0x3f) << 2);
        bool used = false;
        for (unsigned each : keys_of(k)) used = used || key_in_use(each);
        if (!used) break;
    }
    return k;
}

std::vector<unsigned> keys_of(int k) {
    uint32_t keys[16];
    const int n = vm_machine_keys(uint32_t(k), keys, 16);
    return std::vector<unsigned>(keys, keys + n);
}

int remove_ipc(int key) {
    int n = 0;
    for (unsigned k : keys_of(key)) {
        int id = shmget((key_t)k, 0, 0);
        if (id >= 0 && shmctl(id, IPC_RMID, nullptr) == 0) n++;
        id = semget((key_t)k, 0, 0);
        if (id >= 0 && semctl(id, 0, IPC_RMID) == 0) n++;
        id = msgget((key_t)k, 0);
        if (id >= 0 && msgctl(id, IPC_RMID, nullptr) == 0) n++;
    }
    return n;
}

std::vector<std::string> ipcs_lines(int key) {
    std::vector<std::string> out;
    FILE* p = popen("ipcs -a 2>/dev/null", "r");
    if (!p) return out;
    char line[512];
    std::vector<std::string> ks;
    for (unsigned k : keys_of(key)) {
        char b[16];
        snprintf(b, sizeof b, "0x%08x ", k);
        ks.push_back(b);
    }
    std::string section;
    while (fgets(line, sizeof line, p)) {
        if (strstr(line, "Shared Memory")) section = "shm ";
        else if (strstr(line, "Semaphore")) section = "sem ";
        else if (strstr(line, "Message")) section = "msg ";
        for (auto& k : ks)
            if (strncmp(line, k.c_str(), k.size()) == 0) out.push_back(section + line);
    }
    pclose(p);
    return out;
}

shared_key_lock::shared_key_lock(int key) {
    const std::string path = "/tmp/q4test-key-" + std::to_string(key) + ".lock";
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0)
        while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
}

shared_key_lock::~shared_key_lock() {
    if (fd_ >= 0) close(fd_);
}

}  // namespace q4test
