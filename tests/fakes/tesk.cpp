// Recording fake of the gate tesk.
#include "tesk_fake.h"
#include <cstdarg>
#include <deque>
#include <map>
#include "monitor/gate/gate.h"
#include "vmhost/vmhost.h"

namespace tesk_fake {
namespace {
std::vector<call> g_calls;
std::deque<int> g_results;
std::map<uint32_t, std::function<int(const call&)>> g_handlers;
std::function<int(const call&)> g_any;
std::vector<std::string> g_logperr;
}  // namespace

void reset() {
    g_calls.clear();
    g_results.clear();
    g_handlers.clear();
    g_any = nullptr;
    g_logperr.clear();
}
const std::vector<call>& calls() { return g_calls; }
std::vector<call> calls_with(uint32_t code) {
    std::vector<call> v;
    for (auto& c : g_calls)
        if (c.code == code) v.push_back(c);
    return v;
}
void push_result(int r) { g_results.push_back(r); }
void on(uint32_t code, std::function<int(const call&)> handler) { g_handlers[code] = std::move(handler); }
void on_any(std::function<int(const call&)> handler) { g_any = std::move(handler); }
std::vector<std::string>& logperr_records() { return g_logperr; }
int64_t arg(const call& c, size_t i) { return i < c.args.size() ? (int64_t)c.args[i] : 0; }

}  // namespace tesk_fake

// A handler may leave by longjmp (a level's disconnect returning to the test), so no object with a
// destructor is live here while it runs: the call is recorded in place before the handler sees it.
extern "C" int tesk(void* context, uint32_t code, ...) {
    using namespace tesk_fake;
    unsigned n = code >> 24;
    if (n == 0) n = 1;
    g_calls.emplace_back();
    call& c = g_calls.back();
    c.ctx = context;
    c.code = code;
    va_list ap;
    va_start(ap, code);
    for (unsigned i = 0; i < n; ++i) c.args.push_back(va_arg(ap, uint64_t));
    va_end(ap);
    auto h = g_handlers.find(code);
    if (h != g_handlers.end()) return h->second(c);
    if (g_any) return g_any(c);
    if (!g_results.empty()) {
        int r = g_results.front();
        g_results.pop_front();
        return r;
    }
    return 0;
}

extern "C" void logperr(int code, int length, const void* data) {
    tesk_fake::g_logperr.push_back(std::to_string(code) + ":" + std::string((const char*)data, (size_t)length));
}
