// Zelrpc connection table and its per-connection settings.
#include "zelrpc/zelrpc.h"
#include "zelrpc/internal.h"

#include <string.h>

// Holds the process-wide connection records and guards access by id. Setters need a slot both used
// and open, while getters need only an id in range, so they also answer for closed slots.
qzconnection qzconarray[QZRPC_MAX_CONNECTIONS];

static bool slot_in_use_open(int id) {
    return id >= 0 && id < QZRPC_MAX_CONNECTIONS && qzconarray[id].used && qzconarray[id].open;
}

// Frees and closes nothing: pointers and descriptors held in the slots are lost, so run it before
// any connection exists.
void qzrpc_clear_connections(void) {
    for (int i = QZRPC_FIRST_ID; i <= QZRPC_LAST_ID; i++) {
        memset(&qzconarray[i], 0, sizeof qzconarray[i]);
        // Zero is a valid descriptor, so an empty slot needs -1.
        qzconarray[i].connection_fd = -1;
    }
}

int qzrpc_set_compression_flag(int id, int flag) {
    if (!slot_in_use_open(id) || flag < 0) return -1;
    qzconarray[id].compression_flag = flag;
    // Every flag change, even to 0, puts the threshold back to 1024.
    qzconarray[id].compression_threshold = QZRPC_DEFAULT_THRESHOLD;
    return 0;
}

int qzrpc_set_compression_flag_all(int flag) {
    if (flag < 0) return -1;
    for (int id = 0; id < QZRPC_MAX_CONNECTIONS; id++)
        if (slot_in_use_open(id)) {
            qzconarray[id].compression_flag = flag;
            qzconarray[id].compression_threshold = QZRPC_DEFAULT_THRESHOLD;
        }
    // Succeeds even when no slot was open.
    return 0;
}

static bool valid_id(int id) { return id >= 0 && id < QZRPC_MAX_CONNECTIONS; }

int qzrpc_get_compression_flag(int id) { return valid_id(id) ? qzconarray[id].compression_flag : -1; }
int qzrpc_get_compression_threshold(int id) {
    return valid_id(id) ? qzconarray[id].compression_threshold : -1;
}
int qzrpc_get_snd_data_size(int id) { return valid_id(id) ? qzconarray[id].snd_data_size : -1; }
int qzrpc_get_real_data_size(int id) { return valid_id(id) ? qzconarray[id].real_data_size : -1; }
