// Terminal modes of a line process: which descriptors are its terminal, the terminal's own settings
// (restored at exit), the machine's raw mode in which the monitor reads single characters and sees
// break, escape and flow control itself, and the cooked mode of shell escapes; the language file.
//
// Contract: a process without a terminal (kind 4, such as the client API process, phantoms,
// printers) never changes terminal modes; a process changes the modes of a terminal only while its
// process group owns it (chktty); the found modes are read once and restored once at exit.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include "q4/mpcb.h"
#include "q4/paths.h"
#include "vmhost/host.h"
#include "vmhost/hostfn.h"

extern "C" {
int manual = 1;
int clocal_flag_global;
int resetdev = -1;
int termflg;
struct termios cold, cnew, capsh, ctemp;
int got_cold;
unsigned char* vm_lang_file;   // the loaded language file (1,696 bytes), null when none
}

namespace {

constexpr size_t kLangSize = 1696;
constexpr size_t kLangWordAt = 4;   // the 32-bit language word after "LANG" and its zero byte
constexpr size_t kLangTables = 160;  // the upper-case, second and case-flip tables, 256 bytes each
constexpr int kOpenTries = 6;
int temp_c_cflag;

bool option_role() {
    const int own = pinfo.own_pib;
    return own == PIB_STATUS || own == PIB_KILL || own == PIB_SHOWFL;
}
bool terminal_kind() { return isphant == 0; }
bool char_device(int fd) {
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

// Opens the terminal, trying again while it is busy (EAGAIN), 1 to 3 seconds apart.
int open_terminal(const char* name, int flags) {
    srand(unsigned(getpid()));
    for (int i = 0;; ++i) {
        const int fd = open(name, flags | O_NOCTTY);
        if (fd >= 0 || errno != EAGAIN || i + 1 >= kOpenTries) return fd;
        sleep(unsigned(1 + rand() % 3));
    }
}

[[noreturn]] void fail_open(const char* fmt) {
    const int e = errno;
    _P_reset_term();
    snprintf(errmsg, sizeof errmsg, fmt, strerror(e), ttynm);
    tesk_init_exit(1, errmsg);
}

void apply(int fd, const struct termios& t, int when) {
    if (tcsetattr(fd, when, &t) != 0 && !isprinter && isatty(fd)) perror("Q4: TCSETA ioctl error");
}

// The stty command runs through the machine's configured shell, like every other host command.
void run_stty(const char* stty) {
    if (!stty || !*stty) return;
    fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        const char* sh = px_shell();
        execl(sh, sh, "-c", stty, static_cast<char*>(nullptr));
        _exit(127);
    }
    int st = -1;
    if (child > 0)
        while (waitpid(child, &st, 0) < 0 && errno == EINTR) {}
    if (child < 0 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) printf("WARNING: stty failed on '%s'\n\r", stty);
}

// The stty string with the terminal as its input ("stty ... < /dev/pts/3"), so that it sets the
// line's modes and not those of whatever descriptor 0 was. A name with characters a shell would
// read goes in single quotes.
void stty_on_terminal(char* out, size_t cap, const char* stty) {
    const char* name = ttynm[0] ? ttynm : ttyname(1);
    if (!name) { snprintf(out, cap, "%s", stty); return; }
    bool plain = true;
    for (const char* p = name; *p; ++p)
        if (!isalnum(static_cast<unsigned char>(*p)) && !strchr("/._-+:", *p)) plain = false;
    if (plain) { snprintf(out, cap, "%s < %s", stty, name); return; }
    size_t n = size_t(snprintf(out, cap, "%s < '", stty));
    for (const char* p = name; *p && n + 5 < cap; ++p) {
        if (*p == '\'') { memcpy(out + n, "'\\''", 4); n += 4; }
        else out[n++] = *p;
    }
    snprintf(out + (n < cap ? n : cap - 1), cap - (n < cap ? n : cap - 1), "'");
}

// An stty string that names "clocal" decides the line's CLOCAL itself.
bool stty_names_clocal(const char* stty) { return stty && strstr(stty, "clocal"); }

// The machine's mode and the shell escapes' mode, from the found settings.
void build_modes(const char* stty) {
    cnew = cold;
    cnew.c_iflag = BRKINT | IXON | IXOFF;
    cnew.c_oflag = TAB3;
    cnew.c_lflag = ISIG | NOFLSH;
    if (pinfo.hupcl) cnew.c_cflag |= HUPCL;
    else cnew.c_cflag &= ~tcflag_t(HUPCL);
    if (!stty_names_clocal(stty)) {
        if (pinfo.clocal > 0) cnew.c_cflag |= CLOCAL;
        else cnew.c_cflag &= ~tcflag_t(CLOCAL);
    }
    for (cc_t& c : cnew.c_cc) c = 0xFF;
    if (isphant == 0) {
        cnew.c_cc[VINTR] = pinfo.brkchr;
        cnew.c_cc[VQUIT] = pinfo.esc_val;
        cnew.c_cc[VMIN] = 1;
        cnew.c_cc[VTIME] = 1;
        cnew.c_cc[VSTART] = cc_t(pinfo.xon);
        cnew.c_cc[VSTOP] = cc_t(pinfo.xoff);
    }
    capsh = cold;
    capsh.c_iflag = (capsh.c_iflag | BRKINT | IGNPAR | ICRNL) & ~tcflag_t(ISTRIP);
    capsh.c_oflag |= OPOST | ONLCR;
    capsh.c_cflag |= CREAD;
    capsh.c_lflag |= ISIG | ICANON | ECHO | ECHOE | ECHOK;
    capsh.c_cc[VINTR] = 3;
    capsh.c_cc[VQUIT] = 0x1C;
    capsh.c_cc[VERASE] = 8;
    capsh.c_cc[VKILL] = 0x15;
    capsh.c_cc[VEOF] = 4;
    capsh.c_cc[VEOL] = 0;
}

}  // namespace

extern "C" {

int chktty(int fd) { return !isatty(fd) || tcgetpgrp(fd) == getpgrp(); }

int _P_get_termio(int fd) {
    if (!terminal_kind() || !char_device(fd) || option_role()) return 0;
    if (tcgetattr(fd, &ctemp) != 0 && !isprinter) {
        snprintf(errmsg, sizeof errmsg, "Q4: TCGETA ioctl error: %s\n", strerror(errno));
        tesk_init_exit(1, errmsg);
    }
    return 1;
}

void _P_set_termio(int fd) {
    if (chktty(fd)) apply(fd, ctemp, TCSADRAIN);
    termflg = 1;
}

void _P_set_teskterm(int fd, const char* stty) {
    if (iQ4tel || !terminal_kind() || !char_device(fd) || option_role()) return;
    if (isatty(fd) && !got_cold) {
        if (tcgetattr(fd, &cold) != 0 && !isprinter) {
            snprintf(errmsg, sizeof errmsg, "Q4: TCGETA ioctl error: %s\n", strerror(errno));
            tesk_init_exit(1, errmsg);
        }
        got_cold = 1;
    }
    build_modes(stty);
    if (chktty(fd)) {
        apply(fd, cnew, TCSADRAIN);
        run_stty(stty);
        if (tcgetattr(fd, &cnew) != 0 && !isprinter && isatty(fd)) perror("Q4: TCGETA ioctl error");
    }
    termflg = 1;
}

void _P_set_term(void) {
    if (resetdev < 0 || !terminal_kind()) return;
    apply(resetdev, cnew, TCSANOW);
    termflg = 1;
}

void _P_reset_term(void) {
    if (!termflg || resetdev < 0 || !terminal_kind() || option_role() || (pinfo.flags & OPT_WSACQUIRE) ||
        !chktty(resetdev))
        return;
    if (tcsetattr(resetdev, TCSADRAIN, &cold) != 0 && !isprinter) fputs("WARNING: Cannot reset term\r\n", stderr);
}

void _P_chg_teskterm(int brk, int esc) {
    const int fd = pinfo.ftty_out;
    if (!terminal_kind() || fd < 0 || option_role() || !isatty(fd)) return;
    if (tcgetattr(fd, &cnew) != 0) return;
    cnew.c_cc[VINTR] = cc_t(brk);
    cnew.c_cc[VQUIT] = cc_t(esc);
    if (chktty(fd)) apply(fd, cnew, TCSANOW);
}

void tesk_init_termio(char* stty) {
    // Kind 4 leaves the terminal alone, and its descriptors: the client API process serves its
    // pipes on them (its own start-up has already put the standard ones in order).
    if (isphant == 4) {
        resetdev = 1;
        pinfo.ftty_in = pinfo.ftty_out = -1;
        return;
    }
    if ((isphant != 0 && pinfo.own_pib != PIB_FLUSH) || isprinter) {
        pinfo.dbflg = 0;
        setpgid(0, 0);
    }
    pinfo.ftty_in = 0;
    pinfo.ftty_out = pinfo.ftty_dly = -1;
    if (ttynm[0]) {
        manual = 0;
        if (fcntl(0, F_GETFD) < 0 || fcntl(1, F_GETFD) < 0) {
            const int n = open("/dev/null", O_RDWR);
            if (fcntl(0, F_GETFD) < 0) dup2(n, 0);
            if (fcntl(1, F_GETFD) < 0) dup2(n, 1);
            if (n > 1) close(n);
        }
    } else {
        const char* name = ttyname(0);
        if (name) snprintf(ttynm, sizeof ttynm, "%s", name);
        else pinfo.ftty_dly = dup(0);
        if (!ttyname(1)) pinfo.ftty_out = 1;
    }
    if (pinfo.ftty_out == -1) {
        if ((isatty(1) || ttynm[0]) && !manual) {
            const int fd = open_terminal(ttynm, O_RDWR | O_NONBLOCK);
            if (fd < 0) fail_open("Cannot open terminal for write: %s\nDevice '%s'\n");
            close(1);
            dup(fd);
            if (fd > 1) close(fd);
        }
        pinfo.ftty_out = 1;
        if (!stty || !*stty) {
            _P_set_teskterm(1, stty);
        } else if (_P_get_termio(1)) {
            capsh = ctemp;
            temp_c_cflag = int(ctemp.c_cflag & CLOCAL);
            ctemp.c_cflag |= CLOCAL;
            _P_set_termio(1);
            char cmd[1200];
            stty_on_terminal(cmd, sizeof cmd, stty);
            _P_set_teskterm(pinfo.ftty_out, cmd);
            capsh.c_cflag = (capsh.c_cflag & ~tcflag_t(CLOCAL)) | tcflag_t(temp_c_cflag);
            if (stty_names_clocal(stty)) clocal_flag_global = 1;
        }
        resetdev = isatty(1) ? 1 : -1;
        if (!ispll) {
            close(2);
            if (isatty(0) && isatty(1)) {
                pinfo.ftty_err = open_terminal(ttynm, O_RDWR);
                if (pinfo.ftty_err < 0) fail_open("Cannot open stderr: %s\nDevice '%s'\n");
            } else {
                dup2(1, 2);
                pinfo.ftty_err = 2;
            }
        }
    }
    if ((!isatty(1) && !ttynm[0]) || ispll) {
        pinfo.ftty_in = 0;
    } else {
        if (!manual) {
            const int fd = open_terminal(ttynm, O_RDWR);
            if (fd < 0) fail_open("Cannot open terminal for read: %s\nDevice '%s'\n");
            if (fd != 0) {
                dup2(fd, 0);
                close(fd);
            }
        }
        pinfo.ftty_in = 0;
        if (pinfo.ftty_dly >= 0) close(pinfo.ftty_dly);
        pinfo.ftty_dly = ttynm[0] ? open_terminal(ttynm, O_RDONLY | O_NONBLOCK) : -1;
        if (ttynm[0] && pinfo.ftty_dly < 0) fail_open("Cannot open terminal for read, no delay): %s\nDevice '%s'\n");
        if (pinfo.ftty_dly >= 0) fcntl(pinfo.ftty_dly, F_SETFD, FD_CLOEXEC);
        if (resetdev == -1) {
            _P_set_teskterm(pinfo.ftty_in, stty);
            resetdev = isatty(0) ? 0 : (isatty(1) ? 1 : -1);
        }
        const int fl = fcntl(pinfo.ftty_out, F_GETFL);
        if (fl >= 0) fcntl(pinfo.ftty_out, F_SETFL, fl & ~O_NONBLOCK);
    }
    if (isphant != 0 && pinfo.own_pib != PIB_FLUSH) setup_stdio();
}

void tesk_init_set_lang(void) {
    const char* name = pinfo.langname;
    int fd = vm_machine_fd(open(name, O_RDONLY | O_CLOEXEC));
    if (fd < 0) {
        char path[1100];
        fd = vm_machine_fd(open(q4::path_join(path, sizeof path, q4::libdir(), name), O_RDONLY | O_CLOEXEC));
    }
    if (fd < 0) {
        perror("Cannot find language file");
        printf("File name %s\n", name);
        exit(1);
    }
    unsigned char* buf = static_cast<unsigned char*>(malloc(kLangSize));
    const ssize_t n = buf ? read(fd, buf, kLangSize) : -1;
    close(fd);
    if (n != ssize_t(kLangSize) || memcmp(buf, "LANG", 5) != 0) {
        errno = n < 0 ? errno : EINVAL;
        perror("Bad language file format");
        free(buf);
        exit(1);
    }
    vm_lang_file = buf;
    pinfo.langtbl = buf;
    uint32_t word;
    std::memcpy(&word, buf + kLangWordAt, sizeof word);
    // Each 16-bit half's two bytes exchanged, as the monitor keeps the word.
    gmpcb.lang_word = ((word & 0x00FF00FFu) << 8) | ((word >> 8) & 0x00FF00FFu);
    // The monitor's case and class tables and the run time's casing tables come from the file.
    std::memcpy(gmpcb.xlate, buf + kLangTables, sizeof gmpcb.xlate);
    std::memcpy(gmpcb.xlate2, buf + kLangTables + 256, sizeof gmpcb.xlate2);
    std::memcpy(gmpcb.xlate3, buf + kLangTables + 512, sizeof gmpcb.xlate3);
    if (vm_up.lang_tables) vm_up.lang_tables(buf);
}

}  // extern "C"
