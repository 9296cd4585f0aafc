// Web-services file driver: each request on such a file becomes one U message to the front end
// through the process's manager connection (YX_DoUcmd); the reply becomes the status and the data.
// Without a manager connection every exchange answers -1, which lands in the status word.
#include <cstring>

#include "bridges/drivers/drivers.h"
#include "bridges/ws/ws.h"
#include "q4/sdata.h"

namespace {

// Turns file requests into exchanges with the front end: rp_driverws picks a handler by the
// request's code. Open, create and delete go by name, while close, read and update go by the file
// number cut from the handle; custom requests arrive with rq->option already chosen. Reads and
// updates may take several calls, and rq->position carries the progress between them: bytes
// received so far for a read, bytes still to send for an update.
constexpr uint32_t WS_DRIVER = static_cast<uint32_t>(RP_SLOT_WS) << rph::DRIVER_SHIFT;

uint32_t ws_named(uint32_t handle, rp_request* rq, int op, bool keep_nonpositive) {
    (void)handle;
    if (rq->namelen < 1) return rp_fail(rq, rs::BAD_FILE);
    rq->option = op;
    int n = rq->namelen;
    if (n > static_cast<int>(sizeof rq->name)) n = sizeof rq->name;
    // The name is bytes 61 on, its last byte replaced by a NUL.
    int32_t r = YX_DoUcmd(rq, rq->name + 1, n > 1 ? n - 1 : 1);
    uint32_t s = static_cast<uint32_t>(r);
    // A reply becomes a handle by swapping its driver bits for WS_DRIVER. With keep_nonpositive, a
    // reply such as 0 or -1 reaches the status untouched.
    if (!(keep_nonpositive && r <= 0) && op != wsop::DELETE) s = (s & ~rph::DRIVER) | WS_DRIVER;
    rq->status = s;
    rq->length = 0;
    return 0;
}

uint32_t ws_read(uint32_t handle, rp_request* rq, unsigned char* buf, int32_t len) {
    if (rq->request & rqf::CONTINUE) {
        // A continued piece starts one byte before buf, so that byte must belong to the caller's
        // buffer.
        buf--;
        len++;
    } else {
        rq->position = 0;
    }
    int32_t left = rq->w44 - rq->position;
    rq->w36 = len < left ? len : left;
    rq->option = rq->w40 > 0 ? wsop::READ_AT : wsop::READ;
    rq->w32 = handle & rph::FILE;
    int32_t n = YX_DoUcmd(rq, buf, len);
    rq->status = static_cast<uint32_t>(n);
    if (n < 0) return static_cast<uint32_t>(n);
    rq->position += n;
    // A short reply ends the data: with len 100 and n 40 the mark goes to buf[40], still inside
    // the buffer, and the total of all pieces is returned. A full buffer returns 1 instead, asking
    // for a continuation.
    if (n < len) {
        rq->length = rq->position;
        buf[n] = mk::SM;
        rq->status = rs::OK;
        return static_cast<uint32_t>(rq->position);
    }
    rq->length = 2;
    return 1;
}

uint32_t ws_update(uint32_t handle, rp_request* rq, unsigned char* buf, int32_t len) {
    if (rq->request & rqf::CONTINUE) {
        buf--;
        len++;
    }
    // With 250 bytes due and len 100, the first piece is 100 and leaves 150 if all of it is
    // accepted; the continuation then has room for 101.
    int32_t piece = len < rq->position ? len : rq->position;
    rq->option = wsop::UPDATE;
    rq->w32 = handle & rph::FILE;
    rq->w36 = piece;
    int32_t r = YX_DoUcmd(rq, buf, piece);
    rq->status = static_cast<uint32_t>(r);
    if (r < 0) return static_cast<uint32_t>(r);
    rq->position -= r;
    if (rq->position <= 0) {
        rq->length = piece;
        rq->status = rs::OK;
        return static_cast<uint32_t>(piece);
    }
    rq->length = 2;
    return 1;
}

uint32_t ws_custom(rp_request* rq, unsigned char* buf, int32_t len) {
    int32_t r;
    switch (rq->option) {
    case wsop::CUSTOM6: case wsop::CUSTOM15:
        rq->w32 &= 0xFFFF;
        r = YX_DoUcmd(rq, buf, 1);
        break;
    case wsop::CUSTOM8: r = YX_DoUcmd(rq, buf, 1); break;
    case wsop::STATUS: case wsop::SEND: r = YX_DoUcmd(rq, buf, rq->namelen); break;
    default: r = YX_DoUcmd(rq, buf, len); break;
    }
    rq->status = static_cast<uint32_t>(r);
    return static_cast<uint32_t>(r);
}

}  // namespace

extern "C" {

uint32_t rp_driverws(uint32_t handle, rp_request* rq, unsigned char* buf, int32_t len) {
    switch (rp_code(rq)) {
    case rq::OPEN: return ws_named(handle, rq, wsop::OPEN, false);
    case rq::CREATE_FILE: return ws_named(handle, rq, wsop::CREATE, true);
    case rq::DELETE_FILE: return ws_named(handle, rq, wsop::DELETE, true);
    case rq::CLOSE:
        rq->option = wsop::CLOSE;
        rq->w32 = handle & rph::FILE;
        rq->length = 0;
        YX_DoUcmd(rq, nullptr, 1);
        rq->status = handle & rph::FILE;
        return 0;
    case rq::READ: return ws_read(handle, rq, buf, len);
    case rq::UPDATE: return ws_update(handle, rq, buf, len);
    case rq::CUSTOM: return ws_custom(rq, buf, len);
    default: return rp_fail(rq, rs::UNSUPPORTED);
    }
}

void rp_ws_setmaxpib(int) {}

}  // extern "C"
