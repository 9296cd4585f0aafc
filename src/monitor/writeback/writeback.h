// How frames reach the disk, and the one way they do: a journalled write-back pass (journal.cpp).
// The monitor's requests for one (writeback.cpp), the virtual code's flush doors (flush_doors.cpp),
// the boot's replay, the stop's settle and the bookkeeping of updates and of frames in flight
// (updates.cpp) are this module's. The
// invariants are in this folder's README.md. A public header: the image, the host's flushers and the
// debugger include it.
#pragma once
#include <cstddef>
#include <cstdint>
#include "q4/buffer.h"
#include "q4/pib.h"

namespace mon {

// ---- the monitor's requests (writeback.cpp) ----
void flush_mem();                                    // the whole pool: a pass
// A group's frame forced out: a pass at once when asked or in flush mode 0, else left modified for
// the flushers' next pass. Nothing while disk writes are paused or the buffer is not modified.
void flush_buffer(buffer_header* h, bool at_once);
// ---- write-back passes and the journal (journal.cpp) ----
// Every modified frame, journalled and synced, then in place: 0, -1 not journalled (a failed write
// or sync of the journal, or a machine without a disk table, which has no journal).
int writeback_pass();
// The flushers' period in seconds: the shorter of the two configured ones, at least kMinFlushPeriod.
constexpr int kMinFlushPeriod = 10;
int flush_period_s();
// After a hashed-file call that updated: when no pass has completed for a flush period and a grace,
// this process writes one itself (the daemons may be kept from running by a loaded scheduler).
void wb_pass_if_overdue();
int writeback_settle();       // a pass, the disks synced, the journals emptied (a clean stop): 0, -1 failed
// The stop's verdict on its write-back (MCB stop_writeback), noted after its settle and after its
// last pass: failed once any of them did not reach the disk, or an in-place write failed that no
// settle has made good since. `q4machine stop` reads it from memory: on a full file system the
// error log may not take the record that says so.
void wb_stop_note(bool reached);
// Whether no pass has reached the journal for a flush period, or the machine's signaler is gone: an
// update begun now could not be made durable (nothing would stop the machine with its pool written
// back), so it is refused rather than acknowledged. Once passes failed for a period, the caller runs
// a pass itself (at most once a second) before it says so: the disk may take writes again.
bool wb_writes_refused();
// The last pass did not reach the journal (none has since): a full pool will not free a buffer by
// waiting for one.
bool wb_pass_failing();
// The recorded signaler was killed (not a shutdown, which records it negative) and no flusher has
// brought one back yet.
bool wb_signaler_gone();
// Called by a signaler before it records its pid: it takes the machine's liveness word (MCB
// signaler_life), which the kernel marks the moment the process ends, so that wb_signaler_gone,
// asked at every update's first group lock, reads one word of memory instead of asking the kernel
// about the process each time. The word decides only while it names the recorded signaler and is
// unmarked (a process still running); otherwise the kernel is asked as before.
void wb_signaler_takes_life();
// A pass this caller waits for (WRITEX): once the database is not paused, every modified frame
// journalled and synced; 0, or -1 when the pass could not reach the journal.
int wb_pass_durable();
// Group commit of the transactions: the snapshots taken so far (read after the caller's changes),
// and a wait until a pass whose snapshot came after that count reached the journal, one under way
// waited for and shared, else this caller's own; 0, or -1 when the caller's own pass could not
// reach the journal.
uint32_t wb_snapshots();
int wb_pass_after(uint32_t snaps);
// The file of line `line`'s open transaction (the image's before-images, "q4tx.<key>.<line>" in
// the machine's temporary folder): every pass syncs these before it is journalled.
void wb_tx_file_path(int line, char* out, size_t cap);
// A process that leaves a machine closes its files: a log-on to another never writes them.
void wb_close_files();
void wb_failure_text(char* out, size_t n);   // the last failed write or sync: "<error> on <file>"
int journal_replay();         // at boot: 1 a complete journal was written in place, 0 none, -1 failed, -2 pass mark damaged
// ---- updates and frames in flight (updates.cpp) ----
void wb_update_begin();       // a hashed-file update begins (waits while a pass takes its snapshot)
void wb_update_end();         // ... and has ended
void wb_frames_in_flight(const uint32_t* fids, uint32_t n);   // frames the update takes or gives back
// Frames the process owes the free chain (a failed update took them and no file reaches them): they
// stay listed as in flight, across updates, until the next call lists none. Called while the update
// that ends is still on (before wb_update_end).
void wb_frames_owed(const uint32_t* fids, uint32_t n);
// The line of a gone process, as it is taken back: every run its PIB lists stays listed, ahead of
// whatever the line's next processes list, until the machine's next start gives the frames back.
void wb_flight_hold(PIB* p);

}  // namespace mon

extern "C" {
// A write-back pass of every modified frame, whatever `frames` asks for (a frame fault that found no
// buffer asks for a few): frames reach the disk only as whole passes. Nothing while paused.
void longflush(int frames);
// Database pause (n > 0 pause, n < 0 resume, 0 report; the pause state is returned) and the seconds
// after which a full pool ends a pause (n >= 0 stores them; the stored value is returned).
int DBPause(int n);
int DBResume(int n);
}
