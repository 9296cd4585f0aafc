// Steps of the start-up that belong to the terminal modes, boot and disks, the flusher and signaler,
// and the host-function tables. Each stands here in its simplest form, so that the start-up runs end
// to end, and is replaced by the full step when that part of the host lands.
#include <cstdio>
#include <cerrno>
#include <sys/msg.h>
#include <unistd.h>
#include "monitor/gate.h"
#include "vmhost/host.h"

extern "C" {

int manual = 1;
int clocal_flag_global;

// Terminal modes: a process without a terminal (kind 4) keeps no descriptors; others use 0, 1, 2.
void tesk_init_termio(char* stty) {
    (void)stty;
    if (isphant == 4) {
        pinfo.ftty_in = pinfo.ftty_out = -1;
        return;
    }
    pinfo.ftty_in = 0;
    pinfo.ftty_out = 1;
    pinfo.ftty_err = 2;
}
void _P_reset_term(void) {}
void _P_set_term(void) {}
void _P_chg_teskterm(int brk, int esc) { (void)brk; (void)esc; }
void tesk_init_set_lang(void) {}

// The signaler: it only waits for the shutdown request (10) on its queue and then writes back every
// modified frame; it answers no other request. A removed queue ends it as well.
int signaler_main(void) {
    struct { long type; char text[64]; } m;
    for (;;) {
        ssize_t n = msgrcv(pinfo.msgid, &m, sizeof m.text, 0, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return 0;
        if (m.type == 10) {
            flushsystem();
            return 0;
        }
    }
}

// The flusher and signaler control blocks.
void show_flusher_blocks(void) {}

}  // extern "C"
