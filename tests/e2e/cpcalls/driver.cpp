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
#include <string>
#include <vector>

#include "runtime/commands.h"
#include "runtime/cp.h"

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
    static std::string password;
    {
        std::ifstream f(argv[3], std::ios::binary);
        if (!f) return 2;
        password.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
    q4_product_start();
    CPSTR machine = _CP_mkstr(argv[1]), user = _CP_mkstr(argv[2]), pw = _CP_mkstr(password.c_str());
    CPSTR account = _CP_mkstr(argv[4]);
    const int r = _CP_logon(machine, user, pw, account, _CP_str_null, -1, -(0x42 | 0x800));
    for (CPSTR s : {machine, user, pw, account}) _CP_str_free(s);
    if (r != 0) {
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
