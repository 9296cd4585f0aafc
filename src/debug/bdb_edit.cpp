// The symbolic debugger's "edit": the source item of the module in view is edited in the host's
// editor ($VISUAL, else $EDITOR, else vi) on the debugger's terminal. The editor works on a private
// copy in the machine's temporary folder (created new, owner-only, one line per attribute), which
// is removed afterwards; the item is written back only when the editor ended with status 0 and the
// text changed. A line without a terminal is refused: an editor there would wait for ever.
//
// Nothing here is live across a call that may jump except plain buffers: the copy is removed before
// the item is written.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include "debug/bdb_local.h"
#include "q4/mpcb.h"
#include "q4/paths.h"
#include "q4/pinfo.h"
#include "runtime/files.h"
#include "runtime/strings.h"
#include "runtime/value.h"
#include "vmhost/hostfn.h"
#include "vmhost/vmhost.h"

namespace bdb {

namespace {

constexpr unsigned char kAM = 0xFE;

bool terminal_line(int* in, int* out) {
    *in = gmpcb.ftty[0] >= 0 ? gmpcb.ftty[0] : pinfo.ftty_in;
    *out = gmpcb.ftty[1];
    return *in >= 0 && *out >= 0 && isatty(*in) && isatty(*out);
}

const char* editor() {
    for (const char* v : {"VISUAL", "EDITOR"}) {
        const char* e = getenv(v);
        if (e && *e) return e;
    }
    return "vi";
}

bool write_all(int fd, const char* p, size_t n) {
    while (n) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// The item as lines into a new owner-only file; its descriptor (to be closed), or -1.
int make_copy(const sdata_t* text, char* path, size_t cap) {
    std::snprintf(path, cap, "%sq4edit.XXXXXX", q4::tmpdir());
    const int fd = mkstemp(path);
    if (fd < 0) return -1;
    bool ok = fchmod(fd, 0600) == 0;
    for (int32_t k = 0; ok && k < text->l; ++k) {
        const char c = static_cast<unsigned char>(text->s[k]) == kAM ? '\n' : text->s[k];
        ok = write_all(fd, &c, 1);
    }
    ok = ok && write_all(fd, "\n", 1);
    if (!ok) {
        close(fd);
        unlink(path);
        return -1;
    }
    return fd;
}

// The editor on the terminal; true when it ended with status 0. The debugger's own process ignores
// the terminal's interrupt keys meanwhile: they are the editor's.
bool run_editor(const char* path, int in, int out) {
    // The editor is a host command: a session of a user without the host right runs none (the
    // variable is then left as it is).
    if (px_host_refused()) return false;
    // The editor's setting may carry its own options; the path goes as an argument, never as part
    // of the command's text.
    char cmd[4200];
    std::snprintf(cmd, sizeof cmd, "%s \"$1\"", editor());
    termios modes;
    const bool have_modes = tcgetattr(in, &modes) == 0;
    struct sigaction ign{}, old_int{}, old_quit{};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ign, &old_int);
    sigaction(SIGQUIT, &ign, &old_quit);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        execl(px_shell(), px_shell(), "-c", cmd, "sh", path, static_cast<char*>(nullptr));
        _exit(127);
    }
    int st = 0;
    bool ok = false;
    if (pid > 0) {
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
        ok = WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }
    if (have_modes) tcsetattr(in, TCSANOW, &modes);
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    return ok;
}

// The copy read back as an item (lines become attributes, the last line end dropped); null when
// it cannot be read. It is opened again by name: an editor may save by writing a new file in its
// place; a link, or a file of another owner, there is not read.
sdata_t* read_fd(int fd);
sdata_t* read_copy(const char* path) {
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    sdata_t* r = read_fd(fd);
    close(fd);
    return r;
}

sdata_t* read_fd(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_size > rtl::MAX_LEN) return nullptr;
    sdata_t* r = rtl::fresh(st.st_size);
    int64_t n = 0;
    while (n < st.st_size) {
        const ssize_t k = read(fd, r->s + n, size_t(st.st_size - n));
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        n += k;
    }
    if (n > 0 && r->s[n - 1] == '\n') --n;
    for (int64_t k = 0; k < n; ++k)
        if (r->s[k] == '\n') r->s[k] = char(kAM);
    return rtl::finish(r, n);
}

// Whether the copy read back is the item it was made from: a line feed inside an attribute of the
// item came back as a line end, so an editor that changed nothing must not have it written back as
// an attribute mark.
bool same(const sdata_t* back, const sdata_t* item) {
    if (back->l != item->l) return false;
    for (int32_t k = 0; k < back->l; ++k)
        if (back->s[k] != item->s[k] && !(static_cast<unsigned char>(back->s[k]) == kAM && item->s[k] == '\n'))
            return false;
    return true;
}

}  // namespace

void cmd_edit() {
    info_t* in = st()->view;
    if (!in) return err_mod_inactive();
    int tin, tout;
    if (!terminal_line(&tin, &tout)) return d_print_n(" no terminal to edit on");
    char file[64];
    first_word(in->name1, file, sizeof file);
    sdata_t* text = read_source(file, in->name2);
    if (!text) return err_no_dsource();
    char path[1200];
    const int fd = make_copy(text, path, sizeof path);
    if (fd < 0) {
        str_free(&text);
        return d_print_n(" no copy to edit");
    }
    close(fd);
    const bool edited = run_editor(path, tin, tout);
    sdata_t* changed = edited ? read_copy(path) : nullptr;
    unlink(path);
    if (!changed || same(changed, text)) {
        if (changed && changed->f == sd::TMP) str_free(&changed);
        str_free(&text);
        return d_print_n(" not changed");
    }
    str_free(&text);
    file_ref fr{};
    bool saved = false;
    if (_P_open(&fr, _str_null, _cs_(file), 0)) {
        // The item keeps the new text for the listings too.
        if (in->source) str_free(&in->source);
        in->source = nullptr;
        saved = _P_write(gate::WRITE, changed, &fr, _cs_(in->name2)) != 0;
        changed = nullptr;
        _P_close(&fr);
    }
    if (changed && changed->f == sd::TMP) str_free(&changed);
    d_print_n(saved ? " saved" : " not saved");
}

}  // namespace bdb
