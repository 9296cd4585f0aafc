// Recording fake of the monitor gate `tesk` (declared in monitor/gate/gate.h) and of the machine's error
// log `logperr` (vmhost/vmhost.h), for suites that run run-time code without a machine. Each call's context, entry code and operands (as many 64-bit
// words as the code's top byte says, at least one) are recorded; the result comes from a handler
// registered for the code (which may leave by longjmp), else from the queue of scripted results,
// else 0.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tesk_fake {

struct call {
    void* ctx;
    uint32_t code;
    std::vector<uint64_t> args;
};

void reset();                                   // forget calls, results and handlers
const std::vector<call>& calls();
std::vector<call> calls_with(uint32_t code);    // the recorded calls of one entry code
void push_result(int r);                        // next result of any call without a handler
void on(uint32_t code, std::function<int(const call&)> handler);
void on_any(std::function<int(const call&)> handler);   // for codes without a handler of their own
// Operand i of a call as an integer; 0 beyond the operands recorded.
int64_t arg(const call& c, size_t i);

// The records the run time wrote to the machine's error log (this fake's logperr), as "code:data".
std::vector<std::string>& logperr_records();

// Operand i of a call as a pointer.
template <class T>
T* arg_ptr(const call& c, size_t i) { return reinterpret_cast<T*>(static_cast<uintptr_t>(c.args.at(i))); }

}  // namespace tesk_fake
