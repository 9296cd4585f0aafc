// The web-services bridge: wire formats between the front end, the client manager and the database
// processes it starts, the growable byte buffer both sides use, the process side (DoUcmd and
// YX_DoUcmd send a U message and wait for its reply) and the manager's select loop.
//
// Invariants: on the front-end socket every integer travels in network order; on the pipes between
// the manager and a process the DataHeader is in host order and the UMessage words in network
// order. No buffer grows beyond WS_MSG_MAX: a message that claims more is refused and the link that
// sent it is closed. Logs live in a private folder (mode 0700) and are never opened through a link.
// The manager and the processes it starts show their names in the argument area that the
// product's start-up recorded (wsArgsRecord), never writing past it.
#pragma once
#include <sys/types.h>
#include <cstdint>

#include "bridges/drivers/drivers.h"

// Commands of the CmndHeader.
namespace wsc {
constexpr uint16_t DATA = 0x0001;
constexpr uint16_t GREETING = 0x1000;
constexpr uint16_t ACQUIRE = 0x1010;
constexpr uint16_t RELEASE = 0x1011;
constexpr uint16_t SENDDATA = 0x1012;
constexpr uint16_t SENDBREAK = 0x1013;
constexpr uint16_t SENDMSG = 0x1014;
constexpr uint16_t APPLYBP = 0x2000;
constexpr uint16_t RELEASEBP = 0x2001;
constexpr uint16_t GREETING_ANSWER = 0xA301;
}  // namespace wsc

// U operations.
namespace wsop {
constexpr int OPEN = 1, CREATE = 2, READ = 3, UPDATE = 4, CLOSE = 5, CUSTOM6 = 6, STATUS = 7, CUSTOM8 = 8,
              SEND = 9, LOCAL = 10, DELETE = 14, CUSTOM15 = 15, CUSTOM25 = 25, READ_AT = 29;
constexpr int32_t ENDED = 1437;   // word 1 of the message that reports an ended client
}  // namespace wsop

#pragma pack(push, 1)
struct CmndHeader {
    uint16_t command;
    uint16_t client;
    uint16_t zero;
    uint16_t reference;
};
struct DataHeader {
    CmndHeader h;
    uint32_t length;
};
struct UMessage {
    int32_t w[7];
};
#pragma pack(pop)
static_assert(sizeof(CmndHeader) == 8 && sizeof(DataHeader) == 12 && sizeof(UMessage) == 28);

constexpr int WS_MSG_MAX = 102400;   // largest message either side accepts
constexpr int WS_CLIENT_BUF = 1024;
constexpr int WS_MAX_CLIENTS = 127;

// Client state bits.
namespace wss {
constexpr int BREAKPOINT = 0x1;
constexpr int INCOMPLETE = 0x10;
constexpr int ENDED = 0x8000;
}  // namespace wss

struct Buffer {
    unsigned char* data;
    int32_t capacity;
    int32_t end;
    int32_t pos;
};

struct Q4Client {
    pid_t pid;
    int32_t client;      // PIB number; -1 until the process's ACQUIRE answer
    uint16_t reference;
    int32_t kind;
    int32_t value;
    int32_t state;
    int terminal;
    int msg_in;          // read end of the process's messages
    int msg_out;         // write end toward the process
    int32_t expected;
    Buffer data_in, data_out, msgs_in, msgs_out;
    int32_t acquire_size;
};

// The process's argument area (what ps shows): its start, the bytes of the argv strings, and the
// bytes of the whole area, the environment strings that followed argv included. Empty until
// wsArgsRecord ran.
struct WsArgArea {
    char* start;
    int32_t args;
    int32_t length;
};

extern "C" {

Buffer* BufferNew(int32_t size);
void BufferConstruct(Buffer* b);
void BufferDestruct(Buffer* b);
void BufferDelete(Buffer* b);
int BufferAllocate(Buffer* b, int32_t size);
int32_t BufferAppend(Buffer* b, const void* bytes, int32_t n);
int32_t BufferExtract(Buffer* b, void* out, int32_t n);
int32_t BufferShift(Buffer* b);
int32_t BufferCopy(Buffer* to, const Buffer* from, int32_t n);
int32_t BufferMove(Buffer* to, Buffer* from, int32_t n);
void BufferClear(Buffer* b);
inline int32_t BufferUnread(const Buffer* b) { return b->end - b->pos; }

void ConvertCmndHeaderIn(CmndHeader* h);
void ConvertCmndHeaderOut(CmndHeader* h);
void ConvertDataHeaderIn(DataHeader* h);
void ConvertDataHeaderOut(DataHeader* h);
void ConvertUMessageIn(UMessage* m);
void ConvertUMessageOut(UMessage* m);

// The process side.
extern Q4Client* g_pQ4Client;
int Q4ClientRun(Q4Client* c);
int wsAcquireReply(int pib);
int32_t DoUcmd(int32_t handle, int32_t op, int32_t a1, int32_t a2, int32_t a3, unsigned char* data, int32_t length);
int32_t YX_DoUcmd(rp_request* rq, unsigned char* data, int32_t length);
int32_t GetUerrorCode(void);
void SetUerrorCode(int32_t code);
// Puts DoUcmd, SetUerrorCode and GetUerrorCode into their host-function slots (111-113 of the
// system table); the product's start-up calls it.
void ws_host_slots_fill(void);
int WaitForMessageReply(void);
int SendData(int fd, const void* bytes, int32_t n);
// The body a process started by the manager runs (Q4ClientRun unless a launcher puts another).
extern int (*ws_client_body)(Q4Client* c);

// The manager.
void wsClientManager(const char* cfname, int sock);

// The argument area: recorded once by the start-up, first in main (it moves the strings in it to
// the heap and points argv and environ at the copies); then rewritten to show the names given.
extern WsArgArea g_wsArgs;
void wsArgsRecord(int argc, char** argv);
void wsArgsShow(const char* const* names, int n);

// Log (only while ws_logging is on; nothing in the program switches it on).
extern int ws_logging;
void wsLogOpen(const char* name);
void wsLogClose(void);
void wsLogOut(const char* format, ...);
void wsLogData(const void* bytes, int32_t n);

}  // extern "C"
