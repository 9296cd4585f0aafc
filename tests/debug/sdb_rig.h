// What the system debugger's process tests share besides their code frames (monitor/vprog.h): the
// debugger's output read from the pty it writes to, up to the ending a test expects (its prompt, or
// the mark it opens with). A read gives up after 20 s, so that a debugger that never answers fails
// the test on the text seen so far rather than holding it.
#pragma once
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace q4test {

// Reads fd onto *all until it ends with `end` (or the time runs out, or fd ends); what this read added.
inline std::string read_until(int fd, const std::string& end, std::string* all) {
    const size_t from = all->size();
    const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (all->size() < from + end.size() || all->compare(all->size() - end.size(), end.size(), end) != 0) {
        if (std::chrono::steady_clock::now() > stop) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char b[4096];
        const ssize_t n = read(fd, b, sizeof b);
        if (n <= 0) break;
        all->append(b, size_t(n));
    }
    return all->substr(from);
}

}  // namespace q4test
