// The boot menu of the process that starts a machine, the fork of the flush process that boots it in
// the monitor, the opening of the disk files every process does, and the restore of the ABS frames
// from a tape, floppy or file onto the first disk.
//
// Contract: the booting line 0 forks the flush process (role -1, a grandchild, so that it belongs to
// no terminal session) and waits at the connection gate until the flush process's monitor has booted
// the machine and opened the gate; then it holds the gate itself, as every starting process does.
#include <cerrno>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "q4/frame.h"
#include "vmhost/host.h"

extern "C" {
int vm_flush_process;
}

namespace {

constexpr int kFrame = q4::kFrameSize;
constexpr int kData = q4::kFrameData;
constexpr int kStreamRecord = 16384;
constexpr int kStreamHeader = 96;
constexpr int kWriteBuffer = 65536;
constexpr int kMinAbsFrames = 500;
constexpr int kVolumeLabel = 512;     // a further floppy volume starts with a label of this size
enum { TAPE_FLOPPY = 0, TAPE_NETWORK = 2, TAPE_PSEUDO = 7 };
constexpr unsigned char kTapePieces = 0x80;   // option "L": 4000-byte pieces without trailer

int in_fd() { return pinfo.ftty_in >= 0 ? pinfo.ftty_in : 0; }

int read_char() {
    unsigned char c;
    for (;;) {
        ssize_t n = read(in_fd(), &c, 1);
        if (n == 1) return c;
        if (n < 0 && errno == EINTR) continue;
        return -1;
    }
}

int ask_letter() {
    int c = read_char();
    if (c < 0) return 'q';
    c = tolower(c);
    printf("%c\n\r", c);
    fflush(stdout);
    return c;
}

void on_alarm(int) {}

// Waits up to `secs` seconds for a key; true when one came.
bool key_within(int secs) {
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, &old);
    alarm(unsigned(secs));
    unsigned char c;
    const ssize_t n = read(in_fd(), &c, 1);
    alarm(0);
    sigaction(SIGALRM, &old, nullptr);
    return n == 1;
}

// The connection gate: wait until semaphore 0 is 0, then hold it (undone when the process dies).
// The flush process opens it once the machine is up; when it ends without doing so, the boot failed
// and line 0 does not wait for ever.
void pass_gate(pid_t booter) {
    struct sembuf ops[2] = {{0, 0, 0}, {0, 1, SEM_UNDO}};
    const struct timespec step = {1, 0};
    while (semtimedop(pinfo.semid, ops, 2, &step) != 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            if (booter > 0 && !vm_alive(booter)) tesk_init_exit(1, "Q4: The virtual machine did not boot\n");
            continue;
        }
        if (pinfo.dbflg & 1) return;
        tesk_init_exit(1, "Q4: Cannot wait for semaphore\n");
    }
    vm_gate_held = 1;
    // A failed boot opens the gate too, with no signaler left in the MCB.
    if (vm_signaler_pid() <= 0) tesk_init_exit(1, "Q4: The virtual machine did not boot\n");
}

// Forks the flush process. Returns in the grandchild (role -1, which boots) and in the parent.
void fork_flusher() {
    // What the menu printed goes out once, not again from each copy of the buffer.
    fflush(stdout);
    int p[2];
    if (pipe(p) != 0) tesk_init_exit(1, "ERROR: Unable to spawn flush process.\n");
    const pid_t child = fork();
    if (child < 0) tesk_init_exit(1, "ERROR: Unable to spawn flush process.\n");
    if (child == 0) {
        close(p[0]);
        const pid_t g = fork();
        if (g != 0) {
            if (write(p[1], &g, sizeof g) < 0) {}
            _exit(0);
        }
        close(p[1]);
        pinfo.own_pib = PIB_FLUSH;
        pinfo.pid = getpid();
        isphant = isphant_orig = 1;
        vm_flush_process = 1;
        tesk_init_signals();
        return;
    }
    close(p[1]);
    pid_t booter = -1;
    if (read(p[0], &booter, sizeof booter) != sizeof booter) booter = -1;
    close(p[0]);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {}
    pass_gate(booter);
    pinfo.flushpid = vm_signaler_pid();
    if (!(pinfo.flags & OPT_QUIET)) printf("Flush process started (pid %d)\r\n", pinfo.flushpid);
    fflush(stdout);
}

// The letter of the next menu round.
int next_option(const char** arg) {
    const char* a = *arg;
    if (a && a[0] == 'x') {
        *arg = nullptr;
        const int wait = (pinfo.flags & OPT_QUIET) ? 0 : pinfo.autoboot;
        printf("\r\nAutomatic boot. Sleeping %d s.\r\nHit a key to stop auto boot ...\a", wait);
        fflush(stdout);
        if (wait == 0 || !key_within(wait)) {
            printf("Booting...\r\n\a");
            return 'x';
        }
        printf(" Auto boot aborted by user.\r\n");
        return bootopt(pinfo.ftty_in, 1);
    }
    if (a && *a) {
        const int c = tolower((unsigned char)*a);
        *arg = a[1] ? a + 1 : nullptr;
        return c;
    }
    if (pinfo.flags & OPT_QUIET) return 'x';
    return bootopt(pinfo.ftty_in, 1);
}

}  // namespace

extern "C" {

int confirm(int in, int out) {
    (void)in; (void)out;
    for (;;) {
        printf("Confirm (y/n)");
        fflush(stdout);
        const int c = ask_letter();
        if (c == 'y' || c == 'n') return c;
        printf("You must answer 'y' or 'n'.\n\r");
    }
}

int bootopt(int in, int out) {
    for (;;) {
        printf("\n\rOptions: F)ile only, A)BS only, X) eXecute. Q)uit = ");
        fflush(stdout);
        const int c = ask_letter();
        if (c == 'a' || c == 'x' || c == 'q') return c;
        if (c != 'f') {
            printf("\n\rIllegal option\n\r");
            continue;
        }
        printf("\n%s\n",
               "\n\rA file restore will overwrite the current system files with\n\rdata from your restore media.  "
               "If there are errors on the\n\rrestore media, the system may be left in an unusable state.\n\r"
               "Tape verification helps ensure that the restore media is free of errors.");
        printf("\n\r Are you sure that the restore media has been verified? ");
        if (confirm(in, out) == 'n') {
            printf("\n Restore anyway? ");
            if (confirm(in, out) == 'n') continue;
        }
        printf("\n All data on disk will be erased. ");
        if (confirm(in, out) == 'y') return 'f';
    }
}

int tesk_init_boot(const char* bootarg) {
    if (!booting) return 1;
    const char* arg = bootarg;
    for (;;) {
        const int c = next_option(&arg);
        if (c == 'a') {
            absrestore(in_fd(), 1, pinfo.tapetbl, pinfo.ntapes, pinfo.disktbl, pinfo.abs_base, pinfo.abssize,
                       nullptr, &arg);
            continue;
        }
        if (c == 'q') {
            printf("\r\nBoot aborted\r\n");
            fflush(stdout);
            return -1;
        }
        if (c != 'f' && c != 'x') continue;
        if (c == 'f' && pinfo.rsttbl) memset(pinfo.rsttbl, 0, sizeof(tape_entry));
        pinfo.restoreopt = uint16_t(c);
        break;
    }
    if (doflush) fork_flusher();
    return 1;
}

}  // extern "C"

namespace {

// A disk of the configuration, opened by a process that may still be root: the machine's folder
// belongs to its host user, who could put a link or a second name of another file of the host in
// the disk's place. The last part of the path is not followed unless it leads to a block device, and
// a plain file is taken only with a single name; anything else is refused (errno EPERM), like a disk
// that is not there.
int open_disk(const char* path, int mode) {
    int fd = vm_machine_fd(open(path, mode | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    bool via_link = false;
    if (fd < 0 && errno == ELOOP) {
        fd = vm_machine_fd(open(path, mode | O_CLOEXEC | O_NONBLOCK));
        via_link = true;
    }
    if (fd < 0) return -1;
    struct stat st;
    const bool ok = fstat(fd, &st) == 0 &&
                    (S_ISBLK(st.st_mode) || (!via_link && S_ISREG(st.st_mode) && st.st_nlink == 1));
    if (!ok || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

}  // namespace

extern "C" {

int tesk_init_disks(int niceincr) {
    int rc = 1;
    int mode = O_RDWR;
    if (pinfo.directio && !(pinfo.flags & OPT_NODIRECT)) mode |= O_DIRECT;
    for (int i = 0; i < pinfo.ndisks; i++) {
        disk_entry& d = pinfo.disktbl[i];
        d.fd = open_disk(d.path, mode);
        d.fd2 = open_disk(d.path, O_RDWR);
        if (d.fd < 0 || d.fd2 < 0) {
            // Ended as the other faults of a disk are: a start-up that went on without its disk
            // answered as if it had logged on.
            char msg[300];
            snprintf(msg, sizeof msg, "ERROR: Cannot open disk %s: %s\n", d.path, strerror(errno));
            _P_reset_term();
            tesk_init_exit(-1020, msg);
        }
        if (pinfo.own_pib != 0) continue;
        char msg[300];
        const char* what = nullptr;
        if (d.size % 4) what = "ERROR: Tesk disk [%s] size is not a multiple of frame size - check configuration file.\n";
        else {
            alignas(4096) static unsigned char frame[kFrame];
            const off_t last = off_t(d.size) * 1024 - kFrame;
            if (lseek(d.fd, last, SEEK_SET) < 0)
                what = "ERROR: can't seek the last buffer/frame on Tesk disk [%s] - check configuration file.\n";
            else if (read(d.fd, frame, kFrame) != kFrame)
                what = "ERROR: can't read the last buffer/frame on Tesk disk [%s] - check configuration file.\n";
        }
        if (what) {
            snprintf(msg, sizeof msg, what, d.path);
            _P_reset_term();
            tesk_init_exit(-1020, msg);
        }
    }
    if (pinfo.own_pib == 0 && niceincr) {
        errno = 0;
        if (nice(niceincr) == -1 && errno) {}
    }
    return rc;
}

// ---- ABS restore ----

int fillread(int fd, void* buf, int len) {
    int got = 0;
    for (int tries = 0; tries < 10 && got < len; tries++) {
        if (tries >= 8) sleep(1);
        const ssize_t n = read(fd, static_cast<char*>(buf) + got, size_t(len - got));
        if (n < 0 && errno == EINTR) { tries--; continue; }
        if (n < 0) return int(n);
        got += int(n);
    }
    return got;
}

int getabssize(const unsigned char* first, int abssize) {
    uint16_t n;
    memcpy(&n, first + 6, 2);
    if (n + 1 < abssize && n >= kMinAbsFrames) return (n + 1) * kFrame;
    return -1;
}

tape_entry* gettape(tape_entry* tapes, int count, const char** arg) {
    for (int i = 0; i < count; i++) printf("%2d: %d      %-61s\n\r", i, tapes[i].type, tapes[i].name);
    printf("\n\r");
    if (arg && *arg && **arg) {
        const int n = atoi(*arg);
        printf("Device selected:%d \r\n", n);
        // A number beyond the table is refused at once: the argument would choose it again.
        if (n < 0 || n >= count) {
            printf("Illegal tape number\r\n");
            *arg = nullptr;
            return nullptr;
        }
        return &tapes[n];
    }
    if (count == 1) return &tapes[0];
    for (;;) {
        printf("Tape number (q=quit) : ");
        fflush(stdout);
        char num[3] = {};
        int k = 0, c;
        while ((c = read_char()) >= 0) {
            if (isdigit(c) && k < 2) { num[k++] = char(c); printf("%c", c); if (k == 2) break; continue; }
            if (c == 8 && k > 0) { num[--k] = 0; printf("\b"); continue; }
            if (c == '\r' || c == '\n' || c == 'q' || c == 'Q') break;
            printf("\a");
        }
        if (c == 'q' || c == 'Q' || c < 0) return nullptr;
        const int n = k ? atoi(num) : -1;
        if (n >= 0 && n < count) return &tapes[n];
        printf("Illegal tape number\r\n");
    }
}

namespace {

// Opens a restore device; a pseudo device is a gzip file read through gunzip, which gets the file
// as its standard input (no shell sees the name).
int open_device(const tape_entry* t) {
    if (t->type != TAPE_PSEUDO) return open(t->name, O_RDONLY);
    const int src = open(t->name, O_RDONLY);
    if (src < 0) return -1;
    int p[2];
    if (pipe(p) != 0) { close(src); return -1; }
    const pid_t child = fork();
    if (child == 0) {
        dup2(src, 0);
        dup2(p[1], 1);
        close(p[0]);
        execlp("gunzip", "gunzip", "-c", (char*)nullptr);
        _exit(127);
    }
    close(src);
    close(p[1]);
    if (child < 0) { close(p[0]); return -1; }
    return p[0];
}

// A floppy ended before the ABS did: the operator mounts the next volume. Its first 512 bytes are
// the volume's label, dropped. False when the operator quits or the label cannot be read (the
// device is then closed).
bool next_volume(const tape_entry* t, int* dev, unsigned char* rec, int frames) {
    close(*dev);
    *dev = -1;
    for (;;) {
        int c;
        do {
            printf("\r\n(%d frames loaded) Mount next volume and type 'c' (q=quit)...", frames);
            fflush(stdout);
            c = ask_letter();
        } while (c != 'c' && c != 'q');
        if (c == 'q') return false;
        *dev = open_device(t);
        if (*dev >= 0) break;
        perror("Cannot open");
    }
    if (fillread(*dev, rec, kVolumeLabel) != kVolumeLabel) {
        perror("\n\rFloppy Read error");
        close(*dev);
        *dev = -1;
        return false;
    }
    return true;
}

int write_frames(int disk, unsigned char* data, int frames) {
    for (int i = 0; i < frames; i++) {
        unsigned char* f = data + i * kFrame;
        memset(f + kData, 0, kFrame - kData);
        if (write(disk, f, kFrame) != kFrame) return -1;
    }
    return 0;
}

}  // namespace

int copydisk(int disk, int dev, unsigned char* data, unsigned char* frame, int len) {
    (void)dev;
    static int dskptr;
    int written = 0;
    for (int i = 0; i < len;) {
        const int n = len - i < kData - dskptr ? len - i : kData - dskptr;
        memcpy(frame + dskptr, data + i, size_t(n));
        dskptr += n;
        i += n;
        if (dskptr == kData) {
            memset(frame + kData, 0, kFrame - kData);
            if (write(disk, frame, kFrame) != kFrame) return -1;
            dskptr = 0;
            written++;
        }
    }
    return written;
}

int absrestore(int in, int out, tape_entry* tapes, int ntapes, disk_entry* disks, int abs_base, int abssize,
               unsigned char* buf, const char** arg) {
    (void)in; (void)out; (void)buf;
    disk_entry* d = &disks[0];
    if (d->size < 1260) {
        if (d->size != 8 || pinfo.ndisks < 2) {
            fprintf(stderr, "ERROR: the size of the Q4 disk [%s] is incorrect - check the configuration file.\n", d->path);
            return -1;
        }
        d = &disks[1];
    }
    const int disk = vm_machine_fd(open(d->path, O_RDWR));
    if (disk < 0) { printf("\n\rCannot open disk %s :\r\n\n", d->path); return -1; }
    unsigned char* rec = static_cast<unsigned char*>(aligned_alloc(512, kWriteBuffer));
    unsigned char* frame = static_cast<unsigned char*>(aligned_alloc(512, kFrame));
    if (!rec || !frame) {
        printf("ERROR <%i>, getting memory aligned buffer\n", errno);
        fflush(stdout);
        exit(3);
    }
    int rc = -1, dev = -1;
    for (;;) {
        printf("\n\rRestore ABS to disk %s from:\r\n\n", d->path);
        const tape_entry* t = ntapes > 0 ? gettape(tapes, ntapes, arg) : nullptr;
        if (!t) break;
        if (!(arg && *arg && **arg)) {
            int c;
            do {
                printf("Mount ABS volume #1 and type 'c' to continue (q=quit) ");
                fflush(stdout);
                c = ask_letter();
            } while (c != 'c' && c != 'q');
            if (c == 'q') break;
        }
        dev = open_device(t);
        if (dev < 0) { perror("ERROR: Cannot open device"); continue; }
        const off_t at = (off_t(abs_base) + d->start / 4 + 1) * kFrame;
        if (lseek(disk, at, SEEK_SET) < 0) { printf("Disk error on %s.\n\r", d->path); perror("ERROR: Seek error"); break; }
        const bool pieces = t->opt & kTapePieces;
        const bool stream = t->type == TAPE_FLOPPY || t->type == TAPE_NETWORK || t->type == TAPE_PSEUDO;
        int recsz = stream ? kStreamRecord : (t->recsz > 0 && t->recsz <= kWriteBuffer ? t->recsz : kFrame);
        if (!stream && !pieces) recsz -= recsz % kFrame;
        int64_t remain = int64_t(abssize) * kFrame;
        int frames = 0;
        bool first = true, failed = false;
        int carry = 0;
        while (remain > 0) {
            int n = fillread(dev, rec, recsz);
            if (n < 0) { perror("\n\rTape/Floppy Read error\r"); printf("on frame %d)\n\r", frames); failed = true; break; }
            if (n == 0 && t->type == TAPE_FLOPPY && remain > 0) {
                // The frame cut at the volume's end stays in `frame` and is completed from the
                // next volume's records.
                if (!next_volume(t, &dev, rec, frames)) { failed = true; break; }
                continue;
            }
            if (n == 0) break;
            // What the medium holds after the ABS (the rest of a floppy's last volume) is no frame of
            // it: written, it would land on the system frames after the ABS.
            if (n > remain) n = int(remain);
            int w = 0;
            if (pieces) {
                w = copydisk(disk, dev, rec, frame, n);
            } else if (stream) {
                // The frames lie back to back from byte 96 of the stream; a frame cut at the end
                // of a record is completed from the next one.
                int from = 0;
                if (first) {
                    first = false;
                    const int size = n > kStreamHeader + 8 ? getabssize(rec + kStreamHeader, abssize) : -1;
                    if (size < 0) { printf("\r\nABS too big, too small or incorrect 1st floppy\n\r"); failed = true; break; }
                    remain = size + kStreamHeader;
                    from = kStreamHeader;
                }
                w = 0;
                for (int i = from; i < n && w >= 0;) {
                    const int k = n - i < kFrame - carry ? n - i : kFrame - carry;
                    memcpy(frame + carry, rec + i, size_t(k));
                    carry += k;
                    i += k;
                    if (carry == kFrame) {
                        w = write_frames(disk, frame, 1) == 0 ? w + 1 : -1;
                        carry = 0;
                    }
                }
            } else {
                w = write_frames(disk, rec, n / kFrame) == 0 ? n / kFrame : -1;
            }
            if (w < 0) { perror("\n\rDisk Write error"); failed = true; break; }
            frames += w;
            remain -= n;
            printf("\r%4d", frames);
            fflush(stdout);
        }
        if (dev >= 0) close(dev);
        dev = -1;
        if (!failed) { printf("\n\r%d ABS frames loaded.\n\r", frames); rc = 0; }
        break;
    }
    free(rec);
    free(frame);
    close(disk);
    return rc;
}

}  // extern "C"
