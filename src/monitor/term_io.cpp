// PIB queries of the virtual code: the own line number (get_line) and another process's PCB FID
// (get_pcb) or Unix pid (get_pid). The selector is the signed word at PCB +0x0C: negative names the
// own PIB, 0 .. MCB +0x8A - 1 an entry of the PIB table; the answer replaces the PCB's 32-bit
// operand, 0 for an index beyond the table.
#include <cstring>
#include "monitor/monitor.h"

extern "C" {
void r_get_line(vregs* r);
void r_get_pcb(vregs* r);
void r_get_pid(vregs* r);
}

namespace {

constexpr size_t kLineWordAt = 0x0E;   // PCB word of get_line's answer

int16_t selector() {
    int16_t s;
    std::memcpy(&s, reinterpret_cast<const uint8_t*>(mon::pcb()) + offsetof(PCB, acc_lo), 2);
    return s;
}

}  // namespace

extern "C" void r_get_line(vregs*) {
    const int16_t line = int16_t(mon::own_pib()->pnum - 1);
    std::memcpy(reinterpret_cast<uint8_t*>(mon::pcb()) + kLineWordAt, &line, 2);
}

// The PCB FID stays in its stored (halves exchanged) form, as the operand word holds it.
extern "C" void r_get_pcb(vregs*) {
    const PIB* p = mon::pib_at(selector());
    mon::pcb()->acc_lo = p ? p->pcb_fid : 0;
}

extern "C" void r_get_pid(vregs*) {
    const PIB* p = mon::pib_at(selector());
    mon::set_ws(mon::pcb()->acc_lo, p ? uint32_t(p->pid) : 0);
}
