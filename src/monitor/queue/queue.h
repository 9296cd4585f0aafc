// The monitor's queues: queue control blocks (q4/qcb.h) in the global segment, their rings, the
// device vectors behind them and the process's terminal built on them.
//
// For the run time (terminal output and input of a program), three entries are all it needs:
//   q4q_term_write(data, n)   writes n bytes to the process's terminal: through its terminal queue
//                             (straight to the device while nothing waits in the queue's ring), or to
//                             the console descriptor when the process has no terminal queue. Answers
//                             the bytes not written (0 all), or -600 when the terminal hung up.
//   q4q_term_read(timeout)    the next input character of the process (0..255), read from its own
//                             process queue (stacked input first, then what other processes or the
//                             terminal put there, keyboard translation applied). timeout in seconds:
//                             -1 waits without limit, 0 polls. Negative answers: -13 time-out,
//                             -18 interrupted by a signal (ask again), -19 nothing there, -600 the
//                             terminal hung up.
//   q4q_term_readbuf(buf, max, timeout)
//                             as q4q_term_read, but takes up to max characters at once: it waits as
//                             q4q_term_read for the first and adds whatever else is waiting. Answers
//                             the count (at least 1) or the same negative codes.
//   q4q_term_count()          characters waiting for the process (reads what the terminal has first).
// All three work only in a process of a machine (gmpcb filled); without a process queue
// q4q_term_read falls back to the console's input descriptor.
//
// Inside the monitor, queues follow these rules: no lock of the queue layer is ever waited for (a
// busy lock answers -16 and the caller decides); a ring has one reader, which alone moves get, and
// writers of a process queue that always serialise on the ring's writer lock (whether another writer
// is linked can change between the test and the store, so the test is not made); processes
// wake each other through the sleeper's futex word in its PIB, or with one signal when it sleeps
// longer (qcb_wake_pib: sent straight when the host allows it, else by the signaler, request 60);
// a process that goes to sleep marks itself asleep, tests its ring once more and only then waits
// (queue_wait.cpp), so no wake-up is lost.
#pragma once
#include <cstdint>
#include <csignal>
#include "q4/qcb.h"

// The signal that wakes a sleeping process.
constexpr int kWakeSignal = SIGUSR2;

struct vregs;
struct PIB;

// One device vector: 17 operations of a device type (18 slots of 8 bytes in gmpcb).
struct qdev_vec {
    int (*getqcb)(int unit, QCB** out);
    int (*qcbinit)();
    int (*create)(int unit);
    int (*init)(QCB* q, QCB* caller, const void* data);
    int (*openlnk)(QCB* target, QCB* source, int flag);
    int (*closelnk)(QCB* target, QCB* source, int flag);
    int (*attach)(QCB* q, QCB* caller, const void* data);
    int (*reset)(QCB* q);
    int (*detach)(QCB* q, QCB* caller);
    int (*writebuf)(QCB* q, QCB* writer, const uint8_t** data, int n);
    int (*writestr)(QCB* q, QCB* writer, const uint8_t* data, int n);
    int (*writechar)(QCB* q, QCB* writer, int c);
    int (*readbuf)(QCB* q);
    int (*readchar)(QCB* q, QCB* reader);
    int (*count)(QCB* q, QCB* reader);
    int (*ioctl)(QCB* q, int code, void* data);
    int (*destroy)(QCB* q);
    void* spare;
};
static_assert(sizeof(qdev_vec) == 0x90);

extern "C" {
// ---- for the run time ----
int q4q_term_write(const void* data, int n);
int q4q_term_read(int timeout);
// As q4q_term_read with a wait in milliseconds (-1 without limit, 0 polls): a wait of tenths of a
// second ends after those tenths, not at the next whole second.
int q4q_term_read_ms(int wait_ms);
int q4q_term_readbuf(uint8_t* buf, int max, int timeout);
int q4q_term_count(void);
// Drops what the process's own queue holds unread (a client's command or subroutine has ended: its
// input goes with it).
void q4q_term_drop_input(void);
// Other processes of the machine by line (WAKEUP, SEND): q4q_wake_line gives line's process leave
// to run and wakes it; q4q_send_line writes n bytes to line's terminal (a line below 0 is the own
// one), another line's only from a control path. 0, or a negative queue result (-3 no such line,
// -14 not allowed, -20 no queue or terminal, -16 the terminal took not all of it, -601 no process).
int q4q_wake_line(int line);
int q4q_send_line(int line, const void* data, int n);

// ---- queue layer (queue.cpp) ----
void qcb_vectors_init(void);                 // fills the device vectors of gmpcb (process start)
qdev_vec* qcb_vec(const QCB* q);             // the vector of a QCB
qdev_vec* qcb_vec_of(int type);              // the vector of a device type (-2 .. 10), null outside
int qcb_getqcb(uint32_t id, QCB** out);      // 0 (out null: no queue) or negative
int qcb_create(uint32_t id);
int qcb_allocqcb(uint32_t id, QCB** out);
void qcb_freeqcb(QCB* q);
// A pool QCB this process took is now held by its owner or partner (QCB taker): the taker's mark goes.
void qcb_settle(QCB* q);
void qcb_allocbuf(QCB* q);
// Takes q's lock (QCB lock, marked with this process's line + 1); false when it is busy.
bool qcb_lock_take(QCB* q);
int qcb_attach(QCB* q, QCB* caller, const void* data, QCB** attached);
int qcb_detach(QCB* q, QCB* caller);
int qcb_clone(QCB* tmpl, QCB** out);
int qcb_unclone(QCB* clone, QCB** tmpl);
int qcb_reset(QCB* q);
int qcb_destroy(QCB* q, QCB* caller);
int qcb_makelnk(uint32_t a, uint32_t b, uint32_t flag);
int qcb_putstr(QCB* q, const uint8_t* data, int n);   // bytes not stored
int qcb_writechar(QCB* q, QCB* writer, int c);
int qcb_writestr(QCB* q, QCB* writer, const uint8_t* data, int n);
int qcb_read(QCB* q, qring* r);
int qcb_mkill(QCB* q);
// Gives the pool QCBs of p's line back (its network terminal, the clones it attached) when its
// process is gone; the number it could not give back (the pool's lock stayed busy), 0 all.
int qcb_line_give_back(PIB* p);
// Sends the wake-up signal to the process of PIB p: 0, or -601 when it cannot be reached.
int qcb_wake_pib(const PIB* p);
void qcb_exit(void);
int qcb_qcbinit(void);
QCB* qcb_own(void);                          // the calling process's queue, null none
// Whether the calling process is one of the machine's control paths (line 0, or no line), which
// alone may change or write to another process's queues.
bool qcb_control_path(void);

// Ring primitives (shared by the devices and the tests).
int ring_count(const qring* r);
int ring_space(const qring* r);              // contiguous free bytes at put
void ring_empty(qring* r);
int ring_take(qring* r);                     // next byte or -1
int ring_take_n(qring* r, uint8_t* out, int max);   // up to max bytes at once; how many
bool ring_lock(qring* r, uint32_t writer);   // writer lock (exchange); false when busy
void ring_lock_wait(qring* r, uint32_t writer);   // takes the lock; spins, then sleeps between looks
void ring_unlock(qring* r);
// The count of links that point at a queue: linked and unlinked by several processes at once, so
// changed atomically; the drop never goes below zero.
void qcb_link_add(QCB* q);
void qcb_link_drop(QCB* q);

// Waiting for a wake-up without losing it (queue_wait.cpp): the alarm of a time-out and the wait
// itself. qwait_sleep() ends when ready() holds, when another process wakes this one, or when a
// wake-up signal (the wake-up, break, quit, kill, hang-up, alarm, window or power signal) is taken
// by this process, at any moment after the previous wait ended. Every handler of those signals in a
// process that waits calls qwait_signal_taken(sig) (async-signal-safe), which ends the wait at once.
struct qwait_alarm {
    int secs;          // the time-out armed, 0 none
    unsigned prev;     // the alarm pending before, 0 none
    long started;      // when it was armed (seconds)
};
void qwait_arm(qwait_alarm* a, int secs);
// The time-outs armed from now on last ms milliseconds instead of their whole seconds (0: seconds
// again); set by a read whose wait is given finer than seconds, for that read only.
void qwait_precise_ms(int ms);
// The finer wait in force (milliseconds), or 0 when the time-outs are whole seconds.
int qwait_precise(void);
int qwait_disarm(qwait_alarm* a);            // seconds left of the time-out (0 when it rang)
// ready() is tested last after the process is marked asleep; answers 1 ready without waiting, 0
// after a wait (woken, interrupted or spuriously: the caller looks again).
int qwait_sleep(bool (*ready)(void*), void* arg);
bool qwait_alarm_rang(void);
void qwait_signal_taken(int sig);
// The wake-up through the sleep word of p's process: true when that process sleeps on its word and
// was woken there; false when it does not (it is awake, or sleeps on the signal: send the signal).
bool qwait_wake_word(const PIB* p);
// Clears the sleep word of p (a process that starts or ends on that PIB): a process that died
// asleep on it must not leave wake-ups going to the word instead of the signal.
void qwait_word_reset(PIB* p);

// Term records (qsvc.cpp).
int qcb_allocterm(int n, QTERM** out);
int qcb_freeterm(QTERM* t);
int qcb_getterm(uint32_t id, QTERM** out);
int make_term(uint8_t* block, int block_len);
int async_ioctl_block(uint8_t* block, int block_len);   // service 39 on a block; 1: wait  // 0, 1 (the caller must wait for it) or negative
int qcb_term_ptr(QTERM* t);
int qcb_term_id(uint32_t id);
int qcb_chkterm(QCB* q, qring* r);

struct addr_reg;
// The transfer of send_rr on its I/O control block and data register: 0 complete (result in block
// +2), 1 to be issued again.
int send_rr(uint8_t* block, addr_reg* io, addr_reg* data);

// Table doors of the virtual code: branch slots 194 send_rr, 131 pib_stat, 162 pib_and, 163 pib_or, 169
// ta_cancel, 172 ic_count; services 24 and 25 (a process's status word), 29, 39 (queue service), 53
// (input maps) and 55 (keyboard tables).
void r_send_rr(vregs* r);
void r_pib_stat(vregs* r);
void r_pib_and(vregs* r);
void r_pib_or(vregs* r);
void r_ta_cancel(vregs* r);
void r_ic_count(vregs* r);
void r_tcb_and(vregs* r);
void r_tcb_ior(vregs* r);
void r_sio_number(vregs* r);
void r_async_ioctl(vregs* r);
void r_set_iomap(vregs* r);
void r_kb_set(vregs* r);

// The terminal's character and text instructions (queue_instr.cpp): branch slots 140 read_r, 141
// write_r and 151 buff_write_r. Their work without the return to the dispatcher:
//   term_read_char   one character of the process's input into *c (time-out: carriage return);
//                    TERM_HANGUP when the hang-up result was stored for the traced own PCB.
//   term_write_char  one character to the output link.
//   term_write_text  the text at the register up to a byte above 0xFB, across linked frames; the
//                    register moves past what was written (onto the ending byte when done).
// Each answers TERM_DONE, or TERM_AGAIN when the process must wait and issue the instruction again.
enum { TERM_DONE = 0, TERM_AGAIN = 1, TERM_HANGUP = 2 };
int term_read_char(int* c);
int term_write_char(int c);
int term_write_text(addr_reg* r);
void r_read_r(vregs* r);
void r_write_r(vregs* r);
void r_buff_write_r(vregs* r);

// A monitor message to the console descriptor: 0xFF ends it, 0xFD and 0xFE each a new line.
void mon_print(const uint8_t* text);

// ---- process device (qdev_pib.cpp) and the built-in sinks ----
int pib_readchar(QCB* q, QCB* reader);
int pib_count(QCB* q, QCB* reader);
int pib_ioctl(QCB* q, int code, void* data);
int pib_writestr(QCB* q, QCB* writer, const uint8_t* data, int n);
int pib_qcbinit(void);

// ---- Unix terminal device (ttydev.cpp) ----
int sio_openall(QCB* t, QCB* p);
void sio_closeall(QCB* t, QCB* p);
// Applies (op 4) or reads (op 5) the settings record, sends a break (6), flow control (7, action),
// discards unsent output (8); 0 or -1 with errno.
int tty_stty(QCB* t, int op, int arg);
// Sets up the process's queue and, with a terminal name, its terminal queue paired with it (the
// process start); 0 or -1100. The name: a device path "/dev/..." for a process given a terminal;
// for one without, "/s<n>,<path>" (terminal queue n on that device) or "/t[n][,[s|S]]" (a network
// terminal, PIB event bit 0x80), any other "/s" or "/t" form failing. null, "" or another name gives
// a process queue fed by nothing.
int qcb_process_setup(const char* path);
}
