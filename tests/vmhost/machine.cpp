/*
 * Gives a test its own folder and its own set of IPC keys, and clears both away afterwards. The
 * constructor points the environment at the new folder before it installs the message file there.
 * Removal and the ipcs listing both take their keys from keys_of, so they agree on which objects
 * belong to the machine.
 */
#include "machine.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>
#include "vmhost/vmhost.h"

namespace {
int next_serial;

// The base key's two low bits are zero, which leaves room for K + 1 and K + 2 before the next
// machine's key. Process 0x1234 with serial 1 has base 0x0B123404.
std::vector<unsigned> keys_of(int k) {
    unsigned K = (unsigned)k;
    return {K, K + 1, K + 2, K | 0x80000000u, K | 0xA0000000u, K | 0xC0000000u, K | 0x7a9e0000u};
}
}  // namespace

TestMachine::TestMachine() {
    char tmpl[] = "/tmp/q4vmhost.XXXXXX";
    // mkdtemp writes the final name over the X's, so the template must be a writable array.
    dir = std::string(mkdtemp(tmpl)) + "/";
    // Keys of the form 0x0Bppppss: unique per test process and machine, and clear of the bits that
    // name the global, ABS and BASIC segments (0x80000000, 0xA0000000, 0xC0000000).
    key = 0x0B000000 | ((getpid() & 0xffff) << 8) | ((next_serial++ & 0x3f) << 2);
    setenv("Q4_LIBDIR", dir.c_str(), 1);
    setenv("Q4_TMPDIR", dir.c_str(), 1);
    setenv("Q4_USRTMP", dir.c_str(), 1);
    tesk_install_msgfile(dir.c_str());
    // A killed earlier process with the same low 16 pid bits may have left objects under these
    // keys.
    remove_ipc();
}

TestMachine::~TestMachine() {
    remove_ipc();
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) {}
}

std::string TestMachine::write_config(const std::string& text, const std::string& name) {
    std::string path = dir + name;
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // mode changes.
    std::ofstream(path) << text;
    chmod(path.c_str(), 0644);
    if (chown(path.c_str(), 0, 0) != 0) {}
    return path;
}

std::string TestMachine::good_config(const std::string& extra) const {
    char k[32];
    snprintf(k, sizeof k, "%x", key);
    return std::string("# test machine\n") + "core 2048 " + k + "\n" +
           "pibs 10\nphantoms 2\n" + "disk " + dir + "d0.dsk 0 4098\n" + "tape /dev/null 16384 f\n" +
           "flush 30\n" + extra;
}

int TestMachine::remove_ipc() const {
    int n = 0;
    for (unsigned k : keys_of(key)) {
        // Without IPC_CREAT this only looks a key up; an absent object gives -1 and isn't counted.
        int id = shmget((key_t)k, 0, 0);
        if (id >= 0 && shmctl(id, IPC_RMID, nullptr) == 0) n++;
        id = semget((key_t)k, 0, 0);
        if (id >= 0 && semctl(id, 0, IPC_RMID) == 0) n++;
        id = msgget((key_t)k, 0);
        if (id >= 0 && msgctl(id, IPC_RMID, nullptr) == 0) n++;
    }
    return n;
}

std::vector<std::string> TestMachine::ipcs_lines() const {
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
        // A heading precedes its rows, so the section is remembered for the key lines that follow.
        if (strstr(line, "Shared Memory")) section = "shm ";
        else if (strstr(line, "Semaphore")) section = "sem ";
        else if (strstr(line, "Message")) section = "msg ";
        for (auto& k : ks)
            if (strncmp(line, k.c_str(), k.size()) == 0) out.push_back(section + line);
    }
    pclose(p);
    return out;
}

// A file that can't be opened reads as an empty string.
std::string TestMachine::read_file(const std::string& name) const {
    std::ifstream f(dir + name);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}
