// The machine's configuration file and the message file whose lines name its keywords.
#include <cerrno>
#include <climits>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>
#include "q4/paths.h"
#include "vmhost/host.h"
#include "vmhost/hostfn.h"

extern "C" {
char** msg;
long msg_count;
int group_list[8];
}

namespace {

char cfg_line[128];    // the line being parsed (at most 127 characters)
char* cfg_save;        // tokenizer position
int cfg_lineno;
char idevn_buf[32];
char cfg_path2[1100];  // the second name tried
FILE* cfg_fp;          // the configuration while it is read; closed by every way out
char cfg_host_user[16];  // the configuration file's host user ("" when it names none)
// The configured name (the "os" line's first word, "" when there is none). Kept here and never in the
// machine's shared record: the shared name is already composed, and composing from it again would
// give "path:path:..." to every process that reads the configuration while a machine runs.
char cfg_os_name[64];

// The machine's objects are told apart by the bits 0x80000000, 0xA0000000 and 0xC0000000 added to
// the key: a key that has any of them set already would give the ABS or the BASIC segment, or buffer
// segment 0, the global segment's key.
constexpr unsigned KEY_CLASH_BITS = 0xE0000000u;

void close_config() {
    if (cfg_fp) fclose(cfg_fp);
    cfg_fp = nullptr;
}

// A configuration or message file that cannot be used ends the start-up with its own status, so that a
// caller that returns (a client's log-on) can name the cause without repeating the text, which may
// quote the file; a process that exits says 1.
[[noreturn]] void cfg_exit(const char* text) {
    close_config();
    tesk_init_exit((pinfo.flags & OPT_RETURN) ? VM_START_CONFIG_REFUSED : 1, text);
}

const char* first_token() { return strtok_r(cfg_line, " \n", &cfg_save); }
const char* next_token() { return strtok_r(nullptr, " #\t\n", &cfg_save); }

// The message-file lines that hold the configuration keywords: a keyword is looked up by its line,
// so a message file in another language renames it without a change here.
enum cfg_keyword : int {
    KW_ABSPROTECT = 11, KW_SHARETHEABS = 12, KW_HUPCL = 13, KW_CLOCAL = 14, KW_TELBREAK = 15,
    KW_TELESCAPE = 16, KW_XON = 17, KW_XOFF = 18, KW_FORCEFLUSH = 19, KW_BLKIO = 20, KW_BLKWRITES = 21,
    KW_AUTOBOOT = 22, KW_NICEINCR = 24, KW_BOOTMODE = 25, KW_DEVICE = 30, KW_OS = 39, KW_NICE = 40,
    KW_USER = 41, KW_CORE = 42, KW_PIBS = 43, KW_PHANTOMS = 44, KW_BASIC = 45, KW_BREAK = 47,
    KW_ESCAPE = 48, KW_ABSBASE = 49, KW_ABSSIZE = 50, KW_ABSLOCK = 51, KW_BLKFID = 52, KW_FLUSH = 53,
    KW_WRITEQUEUE = 54, KW_DISK = 55, KW_TAPE = 56, KW_GROUPS = 84, KW_ONHALT = 87, KW_NOUSER = 88,
    KW_LANGUAGE = 89, KW_CPIBS = 329, KW_SERIALPIBS = 330, KW_TELNETPIBS = 331, KW_DIRECTIO = 394,
    KW_OPTION = 395, KW_FLUSHERS = 396, KW_LOGONDELAY = 397, KW_SHELL = 398, KW_RESUMETIMEOUT = 399,
};

// The keyword text of message-file line n ("" when the file has no such line).
const char* kw(int n) { return (msg && n >= 0 && n < msg_count && msg[n]) ? msg[n] : ""; }

[[noreturn]] void syntax(const char* text) { tesk_syntax(cfg_lineno, text); }

// An unknown keyword as the message shows it: a plain word is named; anything else is not echoed,
// since the file may be none of a machine's (a client can name any file, and its first line may be
// a secret the client could not read).
const char* shown_keyword(const char* t) {
    constexpr size_t kShownMax = 24;
    size_t n = 0;
    for (; t[n]; ++n)
        if (n >= kShownMax || !(isalnum((unsigned char)t[n]) || t[n] == '_' || t[n] == '-')) return "unknown keyword";
    return t;
}

const char* need(const char* missing) {
    const char* t = next_token();
    if (!t) syntax(missing);
    return t;
}

short get_hd(const char* missing) {
    short v;
    if (sscanf(need(missing), "%hd", &v) != 1) syntax(missing);
    return v;
}

// Seconds with up to three decimals ("1", "0.25") in milliseconds; -1 when t is not such a number
// or it is above max_ms.
constexpr int kMaxLogonDelayMs = 60 * 1000, kMaxLogonCapMs = 600 * 1000;
int get_ms(const char* t, int max_ms) {
    long whole = 0, frac = 0, scale = 1000;
    const char* p = t;
    if (*p < '0' || *p > '9') return -1;
    while (*p >= '0' && *p <= '9' && whole <= max_ms) whole = whole * 10 + (*p++ - '0');
    if (*p == '.') {
        ++p;
        for (; *p >= '0' && *p <= '9'; ++p)
            if (scale > 1) frac = frac * 10 + (*p - '0'), scale /= 10;
        frac *= scale;
    }
    if (*p || whole * 1000 + frac > max_ms) return -1;
    return int(whole * 1000 + frac);
}

int get_d(const char* missing) {
    int v;
    if (sscanf(need(missing), "%d", &v) != 1) syntax(missing);
    return v;
}

unsigned get_x(const char* missing) {
    unsigned v;
    if (sscanf(need(missing), "%x", &v) != 1) syntax(missing);
    return v;
}

int get_onoff() {
    const char* t = next_token();
    if (t && !strcmp(t, "on")) return 1;
    if (t && !strcmp(t, "off")) return 0;
    syntax("on/off expected");
}

// Copies a value into a fixed slot; a value that does not fit is refused.
void put_word(char* slot, size_t n, const char* t) {
    if (strlen(t) >= n) syntax("value too long");
    strcpy(slot, t);
}

// The configuration at path opened for reading, only as a regular file: the open itself does not
// block (a FIFO or a device named as the machine would hold the process for ever), and a folder,
// FIFO or device is refused (errno EINVAL). Null with errno on failure.
FILE* open_regular(const char* path) {
    const int fd = vm_machine_fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd < 0) return nullptr;
    struct stat st;
    const int fl = fcntl(fd, F_GETFL);
    FILE* f = nullptr;
    if (fstat(fd, &st) != 0 || fl < 0) {
    } else if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
    } else if (fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0) {
        f = fdopen(fd, "r");
    }
    if (!f) {
        const int e = errno;
        close(fd);
        errno = e;
    }
    return f;
}

// Opens the configuration by its name, else (when there is no such file) under the library folder,
// and checks kind, owner and mode. A client may name any path here: nothing of a file refused, or of
// its lines, reaches the client (the refusal's status tells the cause).
FILE* open_config(const char* name, bool quick) {
    const char* path = name;
    FILE* f = open_regular(name);
    snprintf(cfg_path2, sizeof cfg_path2, "%s%s", q4::libdir(), name);
    if (!f && errno == ENOENT) {
        f = open_regular(cfg_path2);
        path = cfg_path2;
    }
    if (!f) {
        const char* why = errno == EINVAL ? "not a regular file" : strerror(errno);
        if (quick && path != name)
            snprintf(errmsg, sizeof errmsg, "Cannot open configuration file: %s\nFile name %s<%s>\n", why, name,
                     cfg_path2);
        else
            snprintf(errmsg, sizeof errmsg, "Cannot open configuration file: %s\nFile name %s\n", why, path);
        cfg_exit(errmsg);
    }
    close_config();
    cfg_fp = f;
    struct stat st;
    if (fstat(fileno(f), &st) != 0) {
        snprintf(errmsg, sizeof errmsg, "Unable to stat configuration file: %s\nFile name %s\n",
                 strerror(errno), path);
        cfg_exit(errmsg);
    }
    // Root's, or the file of the user running the process (a user's own machine): a file another
    // user may write would choose the disks that a process opens before it leaves root.
    if ((st.st_uid != 0 && st.st_uid != getuid()) || (st.st_mode & 022)) {
        snprintf(errmsg, sizeof errmsg,
                 "Improper permissions for configuration file.\nFile name %s (%d,%o)\n", path,
                 (int)st.st_uid, (unsigned)st.st_mode);
        cfg_exit(errmsg);
    }
    return f;
}

// The running machine's memory size from its shared start-up record.
int quick_from_shm() {
    int id = shmget((key_t)((uint32_t)pinfo.key | VM_KEY_GLOBAL), MCB_AREA, 0660);
    void* at = id < 0 ? (void*)-1 : shmat(id, (void*)VM_GLOBAL_ADDR, SHM_RND);
    if (at == (void*)-1) {
        snprintf(errmsg, sizeof errmsg,
                 "WARNING: Buffer allocation failed: %s Machine may not be active.\n", strerror(errno));
        tesk_init_exit(1, errmsg);
    }
    pinfo.coresz = reinterpret_cast<pinfo_t*>((char*)at + MCB_SHM_PINFO)->coresz;
    shmdt(at);
    return 1;
}

// The message file cannot be had: the start-up ends with a message naming the file and why (a
// process that returns on failure, such as a client's log-on, gets the refusal, not an exit).
[[noreturn]] void fatal_msgfile(const char* prefix, const char* path, int fd = -1) {
    const int e = errno;
    if (fd >= 0) close(fd);
    snprintf(errmsg, sizeof errmsg, "%s%s: %s\n", prefix, path, strerror(e));
    cfg_exit(errmsg);
}

}  // namespace

extern "C" {

void tesk_syntax(int line, const char* text) {
    snprintf(errmsg, sizeof errmsg, "Syntax error line %d :%s\n", line, text);
    cfg_exit(errmsg);
}

int tesk_init_quick_read_config(const char* name) {
    cfg_host_user[0] = 0;
    if ((pinfo.flags & OPT_SHMCORE) && pinfo.key != 1) return quick_from_shm();
    FILE* f = open_config(name, true);
    cfg_lineno = 0;
    int found = 0;
    while (fgets(cfg_line, sizeof cfg_line, f)) {
        cfg_lineno++;
        const char* t = first_token();
        // Only a line whose first word is the keyword itself: "core" inside a path or a comment
        // is not the core line. The host user is read here by every process, from the file the
        // owner check passed, never from the machine's shared record, which its processes may write.
        if (t && !strcmp(t, "user")) {
            const char* u = next_token();
            if (u && strlen(u) < sizeof cfg_host_user) strcpy(cfg_host_user, u);
            continue;
        }
        if (!t || strcmp(t, "core") != 0 || found) continue;
        int size;
        unsigned k;
        const char* v = next_token();
        if (!v || sscanf(v, "%d", &size) != 1) tesk_syntax(9898, "missing core size");
        v = next_token();
        if (!v || sscanf(v, "%x", &k) != 1) tesk_syntax(9898, "missing key");
        if (k & KEY_CLASH_BITS) tesk_syntax(9898, "invalid key");
        pinfo.coresz = (uint32_t)size;
        pinfo.key = (int32_t)k;
        found = 1;
    }
    close_config();
    return found;
}

const char* vm_config_host_user(void) { return cfg_host_user; }

long count_line(const char* text, long len) {
    long n = 0;
    for (long i = 0; i < len; i++)
        if (text[i] == '\n') n++;
    return n;
}

// Keeps the quoted characters of each line; escapes apply inside and outside quotes. Each line
// becomes one NUL-terminated entry. Returns the number of entries.
int filter_data(const char* text, char* out, long len) {
    int n = 0;
    bool quoted = false;
    for (long i = 0; i < len; i++) {
        char c = text[i];
        if (c == '\n') {
            *out++ = 0;
            n++;
            quoted = false;
            continue;
        }
        if (c == '"') {
            quoted = !quoted;
            continue;
        }
        if (c == '\\' && i + 1 < len && text[i + 1] != '\n') {
            c = text[++i];
            if (c == 'n') c = '\n';
            else if (c == 't') c = '\t';
        }
        if (quoted) *out++ = c;
    }
    *out = 0;
    return n + 1;
}

void build_msg(void) {
    char path[1100];
    snprintf(path, sizeof path, "%smsg.txt", q4::libdir());
    // Only a regular file, opened without blocking: the folder of a configuration a client names may
    // hold a FIFO or a device under this name.
    int fd = vm_machine_fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd < 0) fatal_msgfile("Cannot open text file: ", path);
    struct stat st;
    if (fstat(fd, &st) != 0) fatal_msgfile("Cannot get status of text file: ", path, fd);
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        fatal_msgfile("Text file is not a regular file: ", path, fd);
    }
    long len = st.st_size;
    char* text = (char*)malloc(len + 1);
    if (!text) fatal_msgfile("1st malloc not available: ", path, fd);
    long got = 0;
    while (got < len) {
        ssize_t r = read(fd, text + got, len - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            free(text);
            fatal_msgfile("Cannot read to malloc: ", path, fd);
        }
        got += r;
    }
    close(fd);
    text[len] = 0;
    long lines = count_line(text, len) + 1;
    char* data = (char*)malloc(len + lines + 1);
    if (!data) fatal_msgfile("2nd malloc not available: ", path);
    char** table = (char**)malloc(lines * sizeof(char*));
    if (!table) fatal_msgfile("Msg malloc not available: ", path);
    filter_data(text, data, len);
    free(text);
    char* p = data;
    for (long i = 0; i < lines; i++) {
        table[i] = p;
        p += strlen(p) + 1;
    }
    if (msg) {
        free(msg[0]);
        free(msg);
    }
    msg = table;
    msg_count = lines;
}

void config_disk(int line) {
    (void)line;
    if (pinfo.ndisks >= EINFO_MAXDISKS) {
        cfg_exit("ERROR: Too many disks\n");
    }
    int i = pinfo.ndisks;
    disk_entry* d = &pinfo.disktbl[i];
    char* path = einfo->diskpath[i];
    memset(d, 0, sizeof *d);
    d->fd = d->fd2 = -1;
    put_word(path, sizeof einfo->diskpath[i], need("missing disk start block"));
    d->path = path;
    d->start = get_d("missing disk start block");
    long size;
    if (sscanf(need("missing disk size"), "%ld", &size) != 1) syntax("missing disk size");
    d->size = size & ~3L;
    if (const char* opt = next_token()) {
        for (const char* o = opt; *o; o++) {
            if (*o == 'R' || *o == 'r') {
                put_word(path, sizeof einfo->diskpath[i], need("missing disk path"));
                break;
            }
            if (*o == 'T' || *o == 't') {
                d->opt0 |= 0x80;
                d->spt = get_hd("missing sectors/track");
            }
        }
    }
    pinfo.ndisks++;
}

void config_tape(int line) {
    (void)line;
    if (pinfo.ntapes >= EINFO_MAXTAPES) {
        cfg_exit("ERROR: Too many tapes\n");
    }
    int i = pinfo.ntapes;
    tape_entry* t = &pinfo.tapetbl[i];
    memset(t, 0, sizeof *t);
    put_word(einfo->tapedev[i], sizeof einfo->tapedev[i], need("missing  max record size"));
    t->name = einfo->tapedev[i];
    t->recsz = get_d("missing  max record size");
    const char* ty = need("missing tape type");
    static const char types[] = "fscqhvdp";
    const char* at = strchr(types, ty[0]);
    if (!at || !ty[0]) syntax("unrecognized tape type");
    t->type = (unsigned char)(at - types);
    if (const char* opt = next_token()) {
        for (const char* o = opt; *o; o++) {
            switch (*o) {
                case 'D': case 'M': case 'd': case 'm': t->opt |= 0x02; break;
                case 'H': case 'h': t->opt |= 0x01; break;
                case 'L': case 'l': t->opt |= 0x80; break;
                case 'O': case 'o': t->opt |= 0x04; break;
                case 'R': case 'r': t->opt |= 0x40; break;
                case 'S': case 's': t->opt |= 0x03; break;
                case 'X': case 'x': t->opt |= 0x07; break;
                case 'Q': case 'q': break;
                default: syntax("unrecognized tape option");
            }
        }
        if (const char* aux = next_token()) {
            put_word(einfo->tapeaux[i], sizeof einfo->tapeaux[i], aux);
            t->aux = einfo->tapeaux[i];
        }
    }
    pinfo.ntapes++;
}

}  // extern "C"

namespace {

// What a keyword's row may change besides the machine's records: the user the machine runs as and
// the number of groups listed so far.
struct cfg_state {
    char* user;
    int ngroups;
};

// One configuration keyword: its message-file line (kw) or, for the keywords no message file names,
// its own word (name); and what its line sets. The rows are tried in order, so the first row whose
// keyword is the line's first word takes the line.
struct cfg_row {
    int kw;
    const char* name;
    void (*parse)(cfg_state& s);
};

void set_on(int16_t& field) { field = (int16_t)get_onoff(); }

// The keywords whose value is a flag: only the one word sets it, anything else leaves it.
bool next_is(const char* word) {
    const char* v = next_token();
    return v && !strcmp(v, word);
}

void set_lines(short& v, const char* missing, const char* invalid) {
    v = get_hd(missing);
    if (v > 5120 || v < 0) syntax(invalid);
}

void set_range(int16_t& lo, int16_t& hi, const char* missing_lo, const char* missing_hi) {
    lo = get_hd(missing_lo);
    hi = get_hd(missing_hi);
}

void parse_core(cfg_state&) {
    pinfo.coresz = (uint32_t)get_d("missing core size");
    unsigned k = get_x("missing key");
    if (k & KEY_CLASH_BITS) syntax("invalid key");
    pinfo.key = (int32_t)k;
}

void parse_bootmode(cfg_state&) {
    char c;
    if (sscanf(need("missing boot mode"), "%c", &c) != 1) syntax("missing boot mode");
    if (c == 'M' || c == 'm') pinfo.bootmode = 1;
    else if (c == 'S' || c == 's') pinfo.bootmode = 0;
    else syntax("unrecognized boot mode");
}

void parse_groups(cfg_state& s) {
    while (const char* g = next_token()) {
        struct group* gr = getgrnam(g);
        if (!gr) {
            fprintf(stderr, "Group '%s'\n\r", g);
            syntax("Unknown group");
        }
        if (s.ngroups < 8) group_list[s.ngroups++] = (int)gr->gr_gid;
    }
}

// Every host command of the machine runs through it (shell escapes, pipe devices, the stty string,
// the debuggers' commands and editor, the on-halt command).
void parse_shell(cfg_state&) {
    const char* sh = need("missing shell");
    if (sh[0] != '/') syntax("the shell must be a full path");
    put_word(einfo->shell, sizeof einfo->shell, sh);
    px_set_shell(sh);
}

// The delay of a refused log-on, then optionally the cap its growth stops at, both in seconds with up
// to three decimals.
void parse_logondelay(cfg_state&) {
    const int ms = get_ms(need("missing log-on delay"), kMaxLogonDelayMs);
    if (ms < 0) syntax("Incorrect log-on delay 0-60");
    pinfo.logondelay = short(ms / 1000);
    pinfo.logondelay_ms = ms;
    if (const char* t = next_token()) {
        const int cap = get_ms(t, kMaxLogonCapMs);
        if (cap < ms) syntax("Incorrect log-on delay cap (the delay-600)");
        pinfo.logoncap_ms = cap;
    }
}

const cfg_row kCfgRows[] = {
    {KW_OS, nullptr,
     [](cfg_state&) {
         put_word(cfg_os_name, sizeof cfg_os_name, need("missing O/S type"));
         need("missing config file name");
     }},
    {KW_USER, nullptr, [](cfg_state& s) { put_word(s.user, 16, need("Missing user")); }},
    {KW_PIBS, nullptr,
     [](cfg_state&) { set_lines(pinfo.npibs, "missing number of pibs", "invalid number of pibs"); }},
    {KW_PHANTOMS, nullptr,
     [](cfg_state&) { set_lines(pinfo.nphts, "missing number of phantoms", "invalid number of phantoms"); }},
    {KW_BLKFID, nullptr, [](cfg_state&) { pinfo.blkfid = get_hd("missing number blocks per fid"); }},
    {KW_WRITEQUEUE, nullptr, [](cfg_state&) { pinfo.dwqnum = get_hd("missing number write queue entries"); }},
    {KW_ABSBASE, nullptr,
     [](cfg_state&) {
         unsigned short v;
         if (sscanf(need("missing abs base value"), "%hx", &v) != 1) syntax("missing abs base value");
         pinfo.abs_base = (int16_t)v;
     }},
    {KW_ABSSIZE, nullptr, [](cfg_state&) { pinfo.abssize = (int32_t)get_x("missing abs base value"); }},
    {KW_ABSLOCK, nullptr, [](cfg_state&) { set_on(pinfo.abslock); }},
    {KW_DIRECTIO, nullptr, [](cfg_state&) { set_on(pinfo.directio); }},
    {KW_ABSPROTECT, nullptr,
     [](cfg_state&) {
         if (next_is("off")) pinfo.flags |= OPT_ABSWRITE;
     }},
    {KW_SHARETHEABS, nullptr, [](cfg_state&) { pinfo.abskey = (int32_t)get_x("missing ShareTheABS value"); }},
    {KW_HUPCL, nullptr,
     [](cfg_state&) {
         if (next_is("on")) pinfo.hupcl = 1;
     }},
    {KW_CLOCAL, nullptr,
     [](cfg_state&) {
         if (next_is("off")) pinfo.clocal = 0;
     }},
    {KW_BREAK, nullptr, [](cfg_state&) { pinfo.brkchr = (unsigned char)get_x("missing break value"); }},
    {KW_TELBREAK, nullptr,
     [](cfg_state&) { pinfo.telbrkchr = (unsigned char)get_x("missing telnet break value"); }},
    {KW_ESCAPE, nullptr, [](cfg_state&) { pinfo.esc_val = (unsigned char)get_x("missing escape value"); }},
    {KW_TELESCAPE, nullptr,
     [](cfg_state&) { pinfo.telescchr = (unsigned char)get_x("missing telnet escape value"); }},
    {KW_XON, nullptr, [](cfg_state&) { pinfo.xon = (int32_t)get_x("missing xon value"); }},
    {KW_XOFF, nullptr, [](cfg_state&) { pinfo.xoff = (int32_t)get_x("missing xoff value"); }},
    {KW_DISK, nullptr, [](cfg_state&) { config_disk(cfg_lineno); }},
    {KW_CORE, nullptr, parse_core},
    {KW_TAPE, nullptr, [](cfg_state&) { config_tape(cfg_lineno); }},
    {KW_FLUSH, nullptr, [](cfg_state&) { pinfo.flushpriod = get_d("missing flush period"); }},
    {KW_FORCEFLUSH, nullptr, [](cfg_state&) { pinfo.fflushpriod = get_d("missing force flush period"); }},
    {KW_BLKIO, nullptr, [](cfg_state&) { pinfo.blkio = get_hd("missing blkio"); }},
    {KW_BLKWRITES, nullptr, [](cfg_state&) { pinfo.blkwrites = get_hd("missing blkwrites"); }},
    {KW_AUTOBOOT, nullptr, [](cfg_state&) { pinfo.autoboot = get_d("missing auto boot sleep"); }},
    // Off unless the machine's owner asks: the system debugger reads and writes any memory.
    {-1, "debugger",
     [](cfg_state&) {
         if (next_is("on")) pinfo.flags |= OPT_DEBUGGER;
     }},
    // Off unless asked: huge pages are a reserved, limited resource of the host.
    {-1, "hugepages",
     [](cfg_state&) {
         if (get_onoff()) pinfo.flags |= OPT_HUGEPAGES;
     }},
    // The file of the machine's encryption key, read by Encrypt/Decrypt at first use.
    {-1, "cryptkey",
     [](cfg_state&) {
         const char* v = need("missing key file");
         if (v[0] != '/') syntax("key file must be an absolute path");
         px_crypt_set_key_file(v);
     }},
    // Accepted and ignored.
    {-1, "spooler", [](cfg_state&) {}},
    {-1, "phantom", [](cfg_state&) {}},
    {KW_DEVICE, nullptr,
     [](cfg_state&) {
         if (const char* v = next_token()) put_word(pinfo.idevn, sizeof idevn_buf, v);
     }},
    {KW_BASIC, nullptr, [](cfg_state&) { pinfo.basicsz = get_d("missing BASIC executable core size"); }},
    {KW_NICE, nullptr,
     [](cfg_state&) {
         int v = get_d("missing nice value");
         if (pinfo.nice == 0) pinfo.nice = v;
     }},
    {KW_NICEINCR, nullptr, [](cfg_state&) { pinfo.niceincr = get_d("missing nice incremental value"); }},
    {KW_BOOTMODE, nullptr, parse_bootmode},
    {KW_GROUPS, nullptr, parse_groups},
    {KW_ONHALT, nullptr,
     [](cfg_state&) { put_word(pinfo.onhalt, sizeof einfo->onhalt, need("Invalid on halt script")); }},
    {KW_NOUSER, nullptr, [](cfg_state&) { pinfo.nouser = 1; }},
    {KW_LANGUAGE, nullptr,
     [](cfg_state&) { put_word(pinfo.langname, sizeof einfo->langname, need("missing language name")); }},
    {KW_CPIBS, nullptr,
     [](cfg_state&) {
         set_range(pinfo.minodbc, pinfo.maxodbc, "missing C starting PIB", "missing C ending PIB");
     }},
    {KW_SERIALPIBS, nullptr,
     [](cfg_state&) {
         set_range(pinfo.minserial, pinfo.maxserial, "missing serial starting PIB",
                   "missing serial ending PIB");
     }},
    {KW_TELNETPIBS, nullptr,
     [](cfg_state&) {
         set_range(pinfo.mintelnet, pinfo.maxtelnet, "missing telnet starting PIB",
                   "missing telnet ending PIB");
     }},
    {KW_OPTION, nullptr,
     [](cfg_state&) {
         if (next_is("on")) pinfo.flags |= OPT_CONFIG_OPTION;
     }},
    {KW_FLUSHERS, nullptr,
     [](cfg_state&) {
         short v = get_hd("missing number of flushers");
         if (v < 1 || v > 63) syntax("Incorrect number of flushers 1-63");
         pinfo.nflushers = v;
     }},
    {KW_SHELL, nullptr, parse_shell},
    {KW_RESUMETIMEOUT, nullptr,
     [](cfg_state&) { pinfo.resumetmo = get_hd("missing database resume timeout"); }},
    {KW_LOGONDELAY, nullptr, parse_logondelay},
};

const cfg_row* find_row(const char* t) {
    for (const cfg_row& r : kCfgRows)
        if (!strcmp(t, r.name ? r.name : kw(r.kw))) return &r;
    return nullptr;
}

}  // namespace

extern "C" {

int parse_config(FILE* f, char* user) {
    cfg_lineno = 0;
    cfg_state s{user, 0};
    while (fgets(cfg_line, sizeof cfg_line, f)) {
        cfg_lineno++;
        const char* t = first_token();
        if (!t || t[0] == '#') continue;
        const cfg_row* r = find_row(t);
        if (!r) syntax(shown_keyword(t));
        r->parse(s);
    }
    return 0;
}

struct passwd* tesk_init_config(const char* name, char* user) {
    build_msg();
    user[0] = 0;
    memset(group_list, 0, sizeof group_list);
    cfg_os_name[0] = 0;
    pinfo.idevn = idevn_buf;
    FILE* f = open_config(name, false);
    if (parse_config(f, user) < 0) cfg_exit(errmsg);
    cfg_fp = nullptr;
    int rc = fclose(f);
    if (rc != 0) {
        snprintf(errmsg, sizeof errmsg, "ERROR: Close error %d on configuration file\n", rc);
        cfg_exit(errmsg);
    }
    _P_chg_teskterm(pinfo.brkchr, pinfo.esc_val);

    // The machine's name: the given name, ':' and the configured name, composed from this file
    // alone (whatever the shared record held before).
    if (pinfo.cfgname) snprintf(pinfo.cfgname, 64, "%s", cfg_os_name);
    if (pinfo.name) {
        char full[64];
        if ((size_t)snprintf(full, sizeof full, "%s:%s", name, cfg_os_name) >= sizeof full) {
            snprintf(errmsg, sizeof errmsg, "ERROR: Machine name too long: %s\n", name);
            cfg_exit(errmsg);
        }
        strcpy(pinfo.name, full);
    }

    pinfo.coresz = pinfo.coresz / 4;
    if (pinfo.coresz <= 511) {
        snprintf(errmsg, sizeof errmsg, "ERROR: Not enough Memory.\nOnly %d frames were allocated\n",
                 (int)pinfo.coresz);
        cfg_exit(errmsg);
    }
    if (pinfo.flushpriod == -1) pinfo.flushpriod = 30;
    else doflush = 1;
    if (pinfo.clocal == -1) pinfo.clocal = 30;
    else clocal_flag_global = 1;

    if (pinfo.ndisks == 0) cfg_exit("ERROR: No disk has been defined\n");
    if (pinfo.ntapes == 0) cfg_exit("ERROR: No tape has been defined\n");
    if (pinfo.npibs == 0) cfg_exit("ERROR: No line has been defined\n");

    if (pinfo.xon == 0) pinfo.xon = 17;
    if (pinfo.xoff == 0) pinfo.xoff = 19;
    if (pinfo.maxodbc == 0) pinfo.maxodbc = pinfo.npibs;
    if (pinfo.maxserial == 0) pinfo.maxserial = pinfo.npibs;
    if (pinfo.maxtelnet == 0) pinfo.maxtelnet = pinfo.npibs;
    struct { const char* what; int16_t lo, hi; } ranges[3] = {
        {"odbc", pinfo.minodbc, pinfo.maxodbc},
        {"serial", pinfo.minserial, pinfo.maxserial},
        {"telnet", pinfo.mintelnet, pinfo.maxtelnet},
    };
    for (auto& r : ranges) {
        if (r.lo < 1 || r.hi < 0 || r.lo > pinfo.npibs || r.hi > pinfo.npibs || r.lo > r.hi) {
            snprintf(errmsg, sizeof errmsg, "ERROR: Illegal min%s pib number %d or max%s pib number %d\n",
                     r.what, r.lo, r.what, r.hi);
            cfg_exit(errmsg);
        }
    }

    struct passwd* pw = vm_user_entry(user);
    if (group_list[0] && getuid() != 0) {
        gid_t g = getgid();
        bool ok = false;
        for (int i = 0; i < 8; i++)
            if (group_list[i] && (gid_t)group_list[i] == g) ok = true;
        if (!ok) {
            snprintf(errmsg, sizeof errmsg, "Group id %d cannot access the Virtual Machine\n\r", (int)g);
            tesk_init_exit(1, errmsg);
        }
    }

    int n = vm_nice_value();
    if (n != 0) {
        errno = 0;
        if (nice(n) == -1 && errno != 0) fprintf(stderr, "WARNING: Cannot change nice value (%d)\n\r", n);
    }

    if (pinfo.nflushers < 1) pinfo.nflushers = 1;
    if (pinfo.nflushers > 63) pinfo.nflushers = 63;
    pinfo.pcb0 = (uint16_t)(pinfo.abs_base + pinfo.abssize);
    pinfo.basicsz = pinfo.basicsz * 1024;
    pld_mem_basesize = pinfo.basicsz;
    return pw;
}

void tesk_init_same_machine(const char* name) {
    char disk[PATH_MAX] = "";
    FILE* f = open_config(name, true);
    while (!disk[0] && fgets(cfg_line, sizeof cfg_line, f)) {
        const char* t = first_token();
        const char* path = t && !strcmp(t, "disk") ? next_token() : nullptr;
        if (path) snprintf(disk, sizeof disk, "%s", path);
    }
    close_config();
    const char* running = einfo->diskpath[0];
    if (!disk[0] || !strncmp(disk, running, sizeof einfo->diskpath[0])) return;
    char a[PATH_MAX], b[PATH_MAX];
    if (realpath(disk, a) && realpath(running, b) && !strcmp(a, b)) return;
    snprintf(errmsg, sizeof errmsg, "The machine running under key %x (disk %.32s) is not %s (disk %s)\n",
             unsigned(pinfo.key), running, name, disk);
    tesk_init_exit(1, errmsg);
}

int tesk_init_dup_disk(void) {
    for (int i = 0; i < pinfo.ndisks; i++)
        for (int j = i + 1; j < pinfo.ndisks; j++) {
            const disk_entry& a = pinfo.disktbl[i];
            const disk_entry& b = pinfo.disktbl[j];
            if (strcmp(a.path, b.path) == 0 && (b.start < a.size || a.start == b.start)) return 1;
        }
    return 0;
}

}  // extern "C"

// Nice value of this process: the configuration's nice less the increment for line 0, the raised
// kinds and the signaler, plus the increment for phantoms.
int vm_nice_value(void) {
    int ob = pinfo.own_pib;
    if (ob == 0 || isphant == 2 || isphant == 3 || ob == PIB_SIGNALER || ob == PIB_SIGNALER_F)
        return pinfo.nice - pinfo.niceincr;
    if (isphant == 1 && ob != PIB_FLUSH && ob != PIB_SIGNALER && ob != PIB_SIGNALER_F)
        return pinfo.nice + pinfo.niceincr;
    return 0;
}

struct passwd* vm_user_entry(const char* user) {
    struct passwd* pw = nullptr;
    if (user[0]) {
        pw = getpwnam(user);
        if (!pw) {
            snprintf(errmsg, sizeof errmsg, "User '%s' does not exist\n\r", user);
            cfg_exit(errmsg);
        }
    }
    return pw;
}
