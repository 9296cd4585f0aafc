// Steps of the start-up that belong to the terminal modes. Each stands here in its simplest form, so that the start-up runs end
// to end, and is replaced by the full step when that part of the host lands.
#include <cstdio>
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

}  // extern "C"
