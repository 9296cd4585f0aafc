// The driver table the file system calls outside files through, and the entries of the slots
// that hold no driver. The table is data: its address sits in a host-function slot, so its layout
// (a count word, then sixteen entries) is what the caller reads.
#include "bridges/drivers/drivers.h"

extern "C" {

uint32_t rp_driver_reserved(uint32_t, rp_request* rq, unsigned char*, int32_t) {
    return rp_fail(rq, rs::NO_DRIVER);
}
uint32_t rp_driveroci(uint32_t, rp_request* rq, unsigned char*, int32_t) { return rp_fail(rq, rs::NO_DRIVER); }
uint32_t rp_driversqloci(uint32_t, rp_request* rq, unsigned char*, int32_t) {
    return rp_fail(rq, rs::NO_DRIVER);
}
uint32_t rp_driversqlodbc(uint32_t, rp_request* rq, unsigned char*, int32_t) {
    return rp_fail(rq, rs::NO_DRIVER);
}

rp_drivertbl_t rp_drivertbl = {
    16,
    {
        rp_driverux,        rp_drivertcp,       rp_driveroci,       rp_driver_reserved,
        rp_driver_reserved, rp_driversqloci,    rp_driversqlodbc,   rp_drivertcp,
        rp_driver_reserved, rp_driverws,        rp_driver_reserved, rp_driver_reserved,
        rp_driver_reserved, rp_driver_reserved, rp_driver_reserved, rp_driver_reserved,
    },
};

}  // extern "C"
