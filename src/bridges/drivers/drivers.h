// Outside-file drivers: the driver table the file system calls through, the request block every
// call fills in, its request codes and the status words all drivers share.
//
// Contract: a driver is called as driver(handle, request, buffer, length). Every path leaves its
// outcome in the request's status word and returns a byte count, 0, 1 (call again with the next
// piece) or a status word. The handle holds the driver's file number in bits 0-15 and the driver
// number in bits 16-23; the TCP link uses bits 24-31 to share an existing link. The table is
// reached only through its host-function slot; nothing else of the program calls a driver.
#pragma once
#include <cstddef>
#include <cstdint>

// The request block, host byte order in memory. Bytes 0-59 are the fixed header and also the TCP
// wire header (each word converted to network order on the link); the name area starts at byte 60.
struct rp_request {
    uint32_t status;       // outcome of the call (rs::...), the new handle after an open
    uint16_t request;      // low byte: request code (rq::...); high bits: rqf::...
    int16_t namelen;       // bytes of the name area counted from byte 60
    int32_t length;        // piece / total length (see the transfer rules)
    uint32_t spare12;
    uint16_t caller;       // web services: first word of the U message
    uint8_t spare18;
    uint8_t driver;        // TCP: driver number from the handle
    int32_t position;      // TCP: remote handle; web services: progress
    int32_t close_after;   // TCP: 1 when the server ends the link after this reply
    int32_t option;        // per driver (open options, delete flag, operation)
    int32_t w32;
    int32_t w36;
    int32_t w40;
    int32_t w44;
    uint32_t spare48;
    uint32_t marker;       // TCP: rp_tcp_marker
    uint32_t txid;         // TCP: client transaction number
    uint8_t name[1330];    // name[0] is byte 60 (not interpreted), the name starts at name[1]
};
static_assert(offsetof(rp_request, request) == 4 && offsetof(rp_request, namelen) == 6);
static_assert(offsetof(rp_request, length) == 8 && offsetof(rp_request, caller) == 16);
static_assert(offsetof(rp_request, driver) == 19 && offsetof(rp_request, position) == 20);
static_assert(offsetof(rp_request, close_after) == 24 && offsetof(rp_request, option) == 28);
static_assert(offsetof(rp_request, w32) == 32 && offsetof(rp_request, w44) == 44);
static_assert(offsetof(rp_request, marker) == 52 && offsetof(rp_request, txid) == 56);
static_assert(offsetof(rp_request, name) == 60 && offsetof(rp_request, name) + sizeof(rp_request::name) == 1390);

constexpr int RP_HEADER = 60;        // fixed header bytes
constexpr int RP_INLINE = 1330;      // name area plus inline data of a TCP block
constexpr uint32_t rp_tcp_marker = 0x01220344;

// Request codes (low byte of the request word).
namespace rq {
constexpr int READ = 1;
constexpr int UPDATE = 2;
constexpr int SELECT = 4;
constexpr int OPEN = 6;
constexpr int CLOSE = 7;
constexpr int CAPS = 15;
constexpr int DELETE_FILE = 19;
constexpr int CREATE_FILE = 21;
constexpr int START_SERVER = 132;
constexpr int WAIT_CLIENT = 134;
constexpr int CUSTOM = 254;
}  // namespace rq

// Bits of the request word above the code.
namespace rqf {
constexpr uint16_t CODE = 0x00FF;
constexpr uint16_t INWARD = 0x0100;     // data flows toward the caller
constexpr uint16_t NOWAIT = 0x0800;     // TCP: wait for the next header without time-out
constexpr uint16_t CONTINUE = 0x1000;   // web services: continuation piece, buffer one byte earlier
}  // namespace rqf

// Handle fields.
namespace rph {
constexpr uint32_t FILE = 0x0000FFFF;
constexpr uint32_t DRIVER = 0x00FF0000;
constexpr int DRIVER_SHIFT = 16;
constexpr uint32_t SHARE = 0xFF000000;
}  // namespace rph

// Status words; the high byte gives the class.
namespace rs {
constexpr uint32_t OK = 0;
constexpr uint32_t MORE = 1;
constexpr uint32_t UX_CAPS = 0x40000000;
constexpr uint32_t NOT_FOUND = 0x80000001;
constexpr uint32_t BUSY = 0x80000002;
constexpr uint32_t UNSUPPORTED = 0x80000003;
constexpr uint32_t END_OF_LIST = 0x80000009;
constexpr uint32_t DENIED = 0x8000000b;
constexpr uint32_t TLS_CONTEXT = 0x80000025;
constexpr uint32_t TLS_HANDSHAKE = 0x80000026;
constexpr uint32_t RETRY = 0x81000015;
constexpr uint32_t MODE = 0x86000005;
constexpr uint32_t NO_RECORD = 0x8600000a;
constexpr uint32_t IO = 0x87000004;
constexpr uint32_t TIMEOUT = 0x87000006;
constexpr uint32_t BAD_FILE = 0x87000007;
constexpr uint32_t NO_DRIVER = 0x87000008;
constexpr uint32_t NO_PORT = 0x8700000c;
constexpr uint32_t NO_HOST = 0x8700000d;
constexpr uint32_t NO_PROTO = 0x8700000e;
constexpr uint32_t SOCKET = 0x8700000f;
constexpr uint32_t BIND = 0x87000010;
constexpr uint32_t LISTEN = 0x87000011;
constexpr uint32_t CONNECT = 0x87000012;
constexpr uint32_t LINK = 0x87000014;
}  // namespace rs

extern "C" {

typedef uint32_t (*rp_driver_t)(uint32_t handle, rp_request* rq, unsigned char* buf, int32_t len);

// The driver table: a count word (16) and the entries of slots 1 to 16.
struct rp_drivertbl_t {
    int64_t count;
    rp_driver_t entry[16];
};
extern rp_drivertbl_t rp_drivertbl;

// Slot numbers of the drivers provided.
constexpr int RP_SLOT_UX = 1;
constexpr int RP_SLOT_TCP = 2;
constexpr int RP_SLOT_TCP_FWD = 8;
constexpr int RP_SLOT_WS = 10;

uint32_t rp_driverux(uint32_t handle, rp_request* rq, unsigned char* buf, int32_t len);
uint32_t rp_drivertcp(uint32_t handle, rp_request* rq, unsigned char* buf, int32_t len);
uint32_t rp_driverws(uint32_t handle, rp_request* rq, unsigned char* buf, int32_t len);
// Slots without a driver: status and result 0x87000008 whatever the request.
uint32_t rp_driver_reserved(uint32_t handle, rp_request* rq, unsigned char* buf, int32_t len);
uint32_t rp_driveroci(uint32_t handle, rp_request* rq, unsigned char* buf, int32_t len);
uint32_t rp_driversqloci(uint32_t handle, rp_request* rq, unsigned char* buf, int32_t len);
uint32_t rp_driversqlodbc(uint32_t handle, rp_request* rq, unsigned char* buf, int32_t len);

// Warm stop and start hooks of the file system.
void rp_warmstopux(void);
void rp_warmstartux(void);
void rp_warmstartuxerr(void);
void rp_setmaxpib(int n);
void rp_warmstoptcp(void);
void rp_warmstarttcp(void);
void rp_warmstarttcperr(void);
void rp_ws_setmaxpib(int n);

}  // extern "C"

// Leaves the outcome in the status word and returns it: the common ending of a refusal.
inline uint32_t rp_fail(rp_request* rq, uint32_t status) {
    rq->status = status;
    return status;
}
inline int rp_code(const rp_request* rq) { return rq->request & rqf::CODE; }
