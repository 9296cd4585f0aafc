// A private test machine: a folder that stands in for the library and temporary folders, the
// message file installed there, a configuration file, and an IPC key of its own. The destructor
// removes the folder and every IPC object with the machine's keys, also after a failed test.
#pragma once
#include <string>
#include <vector>

struct TestMachine {
    std::string dir;       // ends with '/'
    int key = 0;           // IPC key K
    TestMachine();
    ~TestMachine();
    // Writes the configuration file dir + name (mode 0644, owned by root); returns its path.
    std::string write_config(const std::string& text, const std::string& name = "tm");
    // A configuration that boots: core 2048 KB, the key, 10 lines, 2 phantoms, a disk, a tape, flush.
    std::string good_config(const std::string& extra = "") const;
    // Removes every IPC object with the machine's keys; returns how many there were.
    int remove_ipc() const;
    // Lines of `ipcs` output that name one of the machine's keys.
    std::vector<std::string> ipcs_lines() const;
    std::string read_file(const std::string& name) const;
};
