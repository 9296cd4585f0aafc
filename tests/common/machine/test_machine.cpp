// TestMachine: the private folder of a host start-up, standing in for the library and temporary
// folders, with the message file installed and an IPC key of its own.
#include "test_machine.h"
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include "vmhost/vmhost.h"

TestMachine::TestMachine() {
    dir = q4test::make_dir("q4vmhost");
    key = q4test::make_key();
    setenv("Q4_LIBDIR", dir.c_str(), 1);
    setenv("Q4_TMPDIR", dir.c_str(), 1);
    setenv("Q4_USRTMP", dir.c_str(), 1);
    tesk_install_msgfile(dir.c_str());
    remove_ipc();
}

TestMachine::~TestMachine() {
    remove_ipc();
    q4test::remove_dir(dir);
}

std::string TestMachine::write_config(const std::string& text, const std::string& name) {
    std::string path = dir + name;
    std::ofstream(path) << text;
    chmod(path.c_str(), 0644);
    if (chown(path.c_str(), 0, 0) != 0) {}
    return path;
}

std::string TestMachine::good_config(const std::string& extra) const {
    char k[32];
    snprintf(k, sizeof k, "%x", key);
    // The disk file exists (empty frames), since every process of the machine opens it.
    const std::string disk = dir + "d0.dsk";
    if (truncate(disk.c_str(), 4096 * 1024) != 0) {
        std::ofstream(disk).close();
        if (truncate(disk.c_str(), 4096 * 1024) != 0) {}
    }
    return std::string("# test machine\n") + "core 2048 " + k + "\n" +
           "pibs 10\nphantoms 2\n" + "disk " + disk + " 0 4096\n" + "tape /dev/null 16384 f\n" +
           "flush 30\n" + extra;
}

std::string TestMachine::read_file(const std::string& name) const {
    std::ifstream f(dir + name);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}
