// A BASIC program of host calls for the suites that attack as an ordinary user's program would: it
// makes each call in turn and prints, for each, its result and the errno it left (Q4GetErrno, slot 98,
// right after the call). An argument is a number, a text, or the result of an earlier call.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace q4test {

// A host function's code as a program's constant: table, slot and argument count.
inline int64_t host_call_code(int table, int slot, int count) {
    return int64_t(table) << 20 | int64_t(count) << 16 | int64_t(slot) << 8;
}

struct host_arg {
    enum kind_t { NUMBER, TEXT, RESULT } kind;
    std::string s;
    int64_t n;   // the number, or the index of the call whose result it is
};
inline host_arg t(const std::string& s) { return {host_arg::TEXT, s, 0}; }
inline host_arg n(int64_t v) { return {host_arg::NUMBER, "", v}; }
inline host_arg r(int call) { return {host_arg::RESULT, "", call}; }

// One host call: table, slot and arguments.
struct hcall {
    int table, slot;
    std::vector<host_arg> args;
};

// The program's source; call k's result is kept in local kResultsAt + k.
inline std::string program_of(const std::vector<hcall>& calls) {
    constexpr int kResultsAt = 20;
    std::string consts = ".int " + std::to_string(host_call_code(0, 98, 0)) + "\n";
    std::string body = " let_di_2074 d15 #0\n";
    int ints = 1, strs = 0;
    for (size_t c = 0; c < calls.size(); ++c) {
        const int fn = ints++;
        consts += ".int " + std::to_string(host_call_code(calls[c].table, calls[c].slot, int(calls[c].args.size()))) + "\n";
        std::string params;
        for (size_t k = 0; k < calls[c].args.size(); ++k) {
            const std::string d = "d" + std::to_string(k);
            const host_arg& a = calls[c].args[k];
            if (a.kind == host_arg::TEXT) {
                consts += ".str \"" + a.s + "\"\n";
                body += " let_ds_1426 " + d + " s" + std::to_string(strs++) + "\n";
            } else if (a.kind == host_arg::NUMBER) {
                consts += ".int " + std::to_string(a.n) + "\n";
                body += " let_di_1415 " + d + " i" + std::to_string(ints++) + "\n";
            } else {
                body += " let_dd_2077 " + d + " d" + std::to_string(kResultsAt + a.n) + "\n";
            }
            params += " unix_param_2090 x" + std::to_string(k + 1) + " " + d + " d15\n";
        }
        body += params + " unix_bi_272 d9 i" + std::to_string(fn) + "\n unix_bi_272 d10 i0\n let_dd_2077 d" +
                std::to_string(kResultsAt + c) + " d9\n printcrlf_1157 d9\n printcrlf_1157 d10\n";
    }
    return ".main\n.locals " + std::to_string(kResultsAt + calls.size()) +
           "\n.rtemps 4\n.itemps 8\n.stemps 4\n.refs 4\n.precision 4\n" + consts + body + " exit_69\n";
}

}  // namespace q4test
