// q4cpcalls: a process logged on to a booted machine that makes the host-program interface's calls
// named on its command line, in order, each answered on a line of standard output. For the
// end-to-end suites: the calls reach the machine's monitor as a client's would.
//   q4cpcalls MACHINE USER PASSWORD-FILE ACCOUNT STEP...
// Steps: data:TEXT (_CP_data), exec:SENTENCE (_CP_execute capturing; the capture follows the
// code, its line ends shown as '|'), sleep:TIME (_CP_sleep; the milliseconds it took follow the code), root:FILE:INDEX
// (_CP_root; the handle follows), clear:N (_CP_clearroot of the handle of step N), list (a select
// list handle from _CP_select of the default list), clearlist:N (_CP_clearselect).
// The machine's places come from the environment (Q4_LIBDIR, Q4_TMPDIR, Q4_USRTMP).
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "runtime/commands.h"
#include "runtime/cp.h"
#include "runtime/files.h"

extern "C" void q4_product_start(void);

namespace {

long now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return long(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The text after "name:" when the step is that one.
bool step_is(const std::string& step, const char* name, std::string* rest) {
    const std::string head = std::string(name) + ":";
    if (step.rfind(head, 0) != 0) return false;
    *rest = step.substr(head.size());
    return true;
}

// The fields of "a:b:c": at most n, the last one taking the rest.
std::vector<std::string> fields(const std::string& text, size_t n) {
    std::vector<std::string> out;
    size_t at = 0;
    while (out.size() + 1 < n) {
        const size_t colon = text.find(':', at);
        if (colon == std::string::npos) break;
        out.push_back(text.substr(at, colon - at));
        at = colon + 1;
    }
    out.push_back(text.substr(at));
    return out;
}

// The password files read before the first log-on: from then on the process may run as the
// machine's host user, who cannot read them.
std::map<std::string, std::string> g_passwords;

bool read_password(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::string pw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    while (!pw.empty() && (pw.back() == '\n' || pw.back() == '\r')) pw.pop_back();
    g_passwords[path] = pw;
    return true;
}

// _CP_logon with the machine, user, password file and account; its code.
int logon(const char* machine, const char* user, const char* password_file, const char* account) {
    const std::string password = g_passwords[password_file];
    CPSTR m = _CP_mkstr(machine), u = _CP_mkstr(user), pw = _CP_mkstr(password.c_str()), a = _CP_mkstr(account);
    const int r = _CP_logon(m, u, pw, a, _CP_str_null, -1, -(0x42 | 0x800));
    for (CPSTR s : {m, u, pw, a}) _CP_str_free(s);
    return r;
}

// The item steps: write:FILE:ID:TEXT and read:FILE:ID through a handle of the file's data section.
std::string item_step(bool write, const std::string& arg) {
    const std::vector<std::string> f = fields(arg, write ? 3 : 2);
    if (f.size() < (write ? 3u : 2u)) return "bad step";
    int fd = -1;
    CPSTR sect = _CP_mkstr("data"), name = _CP_mkstr(f[0].c_str()), id = _CP_mkstr(f[1].c_str());
    std::string line;
    int rc = _CP_open(&fd, sect, name);
    if (rc >= 0 && write) {
        CPSTR text = _CP_mkstr(f[2].c_str());
        rc = _CP_write(1, text, fd, id);
        _CP_str_free(text);
        line = std::to_string(rc);
    } else if (rc >= 0) {
        CPSTR got = _CP_str_null;
        rc = _CP_read(1, &got, fd, id, nullptr);
        line = std::to_string(rc);
        if (rc >= 0 && got) line += " " + std::string(got->s, size_t(got->l > 0 ? got->l : 0));
        if (got) _CP_str_free(got);
    } else {
        line = "open " + std::to_string(rc) + " " + std::to_string(_CP_errno);
    }
    if (fd >= 0) _CP_close(fd);
    for (CPSTR s : {sect, name, id}) _CP_str_free(s);
    return line;
}

// One step; its line of output. handles[k] is the handle step k made (-1 for none).
std::string run_step(const std::string& step, std::vector<int>* handles) {
    std::string arg;
    int handle = -1;
    std::string line;
    if (step_is(step, "data", &arg)) {
        CPSTR s = _CP_mkstr(arg.c_str());
        line = std::to_string(_CP_data(s));
        _CP_str_free(s);
    } else if (step_is(step, "exec", &arg)) {
        CPSTR s = _CP_mkstr(arg.c_str()), cap = _CP_mkstr("");
        line = std::to_string(_CP_execute(EXEC_CAPTURING, s, &cap, nullptr));
        // The capture on the one line, its line ends shown as '|'.
        std::string text(cap->s, size_t(cap->l > 0 ? cap->l : 0));
        for (char& ch : text)
            if (ch == '\n' || ch == '\r' || ch == char(0xFE)) ch = '|';
        line += " " + text;
        _CP_str_free(s);
        _CP_str_free(cap);
    } else if (step_is(step, "sleep", &arg)) {
        CPSTR s = _CP_mkstr(arg.c_str());
        const long t0 = now_ms();
        line = std::to_string(_CP_sleep(s));
        line += " " + std::to_string(now_ms() - t0);
        _CP_str_free(s);
    } else if (step_is(step, "root", &arg)) {
        const size_t colon = arg.find(':');
        CPSTR f = _CP_mkstr(arg.substr(0, colon).c_str());
        CPSTR i = _CP_mkstr(colon == std::string::npos ? "" : arg.substr(colon + 1).c_str());
        const int rc = _CP_root(f, i, &handle);
        line = std::to_string(rc) + " " + std::to_string(handle);
        _CP_str_free(f);
        _CP_str_free(i);
    } else if (step_is(step, "clear", &arg)) {
        const size_t k = size_t(std::atoi(arg.c_str()));
        line = std::to_string(_CP_clearroot(k < handles->size() ? (*handles)[k] : -1));
    } else if (step == "list") {
        const int rc = _CP_select(-1, &handle, 0);
        line = std::to_string(rc) + " " + std::to_string(handle);
    } else if (step_is(step, "clearlist", &arg)) {
        const size_t k = size_t(std::atoi(arg.c_str()));
        line = std::to_string(_CP_clearselect(k < handles->size() ? (*handles)[k] : -1));
    } else if (step_is(step, "write", &arg) || step_is(step, "read", &arg)) {
        line = item_step(step.rfind("write:", 0) == 0, arg);
    } else if (step == "writex") {
        line = std::to_string(_P_writex());
    } else if (step == "logoff") {
        _CP_logoff();
        line = "0";
    } else if (step_is(step, "logon", &arg)) {
        const std::vector<std::string> f = fields(arg, 4);
        line = f.size() == 4 ? std::to_string(logon(f[0].c_str(), f[1].c_str(), f[2].c_str(), f[3].c_str()))
                             : "bad step";
        if (line != "0" && line != "bad step") line += " " + std::to_string(_CP_errno);
    } else {
        line = "unknown step";
    }
    handles->push_back(handle);
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: q4cpcalls MACHINE USER PASSWORD-FILE ACCOUNT STEP...\n");
        return 2;
    }
    if (!read_password(argv[3])) return 2;
    for (int k = 5; k < argc; ++k) {
        std::string arg;
        if (step_is(argv[k], "logon", &arg) && fields(arg, 4).size() == 4 && !read_password(fields(arg, 4)[2])) return 2;
    }
    q4_product_start();
    if (logon(argv[1], argv[2], argv[3], argv[4]) != 0) {
        std::printf("logon failed %d\n", _CP_errno);
        return 3;
    }
    std::printf("logon 0\n");
    static std::vector<int> handles;
    for (int k = 5; k < argc; ++k) {
        std::printf("%s\n", run_step(argv[k], &handles).c_str());
        std::fflush(stdout);
    }
    _CP_logoff();
    return 0;
}
