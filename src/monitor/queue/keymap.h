// Keyboard sequence translation and input maps of a queue: the table (a frame of the pool) that
// replaces character sequences stored into a queue's write ring, and the 256-byte map applied to
// every stored byte. Translation runs in the writer that stores into the ring.
#pragma once
#include <cstdint>
#include "q4/qcb.h"

constexpr uint16_t kKbMark = 0x3D3A;         // ':' '=' after a table frame's lead index
constexpr int KB_FULL = -2, KB_GONE = -1;

extern "C" {
int kb_trans(QCB* q, qring* r, int c);       // 0, KB_FULL (c not kept) or KB_GONE
void kb_timeout(QCB* q);
void kb_abort(QCB* q);
void kb_swaptbl(QCB* q);
void kb_movstr(QCB* q, qring* r, const uint8_t* bytes, int len);
// Installs table (and an alternate, null none) on q with a sequence wait in ms; 0 or -2 (no mark).
int kb_install(QCB* q, uint8_t* table, uint8_t* alt, uint32_t wait_ms);
void kb_remove(QCB* q);
// Input maps: install 1 / already one 9; remove 2 / none 8.
int iomap_install(QCB* q, uint8_t* map);
int iomap_remove(QCB* q);
}
