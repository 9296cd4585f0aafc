// q4mkmachine: makes a machine in a folder (see src/image/mk/machine.h and src/image/README.md).
//
//   q4mkmachine DIR --user NAME [--password-file FILE] [--account NAME] [--name NAME] [--key HEX]
//               [--lines N] [--phantoms N] [--disk-kb N] [--core-kb N] [--file NAME=SIZE]... [--system] [--force]
//               [--python-lib PATH] [--python-home DIR] [--python-module PATH]
//               [--tape TYPE:DEVICE[:SIZE]]... [--password-cost N] [--host-user NAME] [--run-as-root]
//               [--add-account NAME]... [--add-user NAME:ACCOUNT[,ACCOUNT]...[:PASSWORD-FILE]]...
//
// --add-account makes another ordinary account (its files DATA, BP and LISTS); --add-user another
// user of the accounts named, its password the first line of PASSWORD-FILE or read from the
// terminal twice without echo. Accounts stay apart: a user of one reaches no file of another.
//
// --host-user names the host (operating-system) user that every process of the machine runs as;
// by default the user running q4mkmachine. A machine runs as root only when --run-as-root asks for
// it. Made by root for another host user, the folder and its files belong to that user, except the
// configuration, which stays root's.
//
// --password-cost sets the cost of the password hash (1 cheapest .. 11; default: the hashing
// library's own, which a machine for real use should keep). Every log-on pays it once: throw-away
// machines made by tests use 1.
//
// --tape adds a tape unit (1, 2, ... in the order given) of TYPE file, stream or compressed on
// DEVICE (relative: in the machine's folder; a missing file tape is made empty, a missing stream a
// FIFO); SIZE is the configuration line's size field, 512 by default. A record holds 1 to 512 bytes
// whatever SIZE.
//
// --file gives a file of the user account (DATA, BP and LISTS are always made) its size: SIZE is
// a modulo, or ITEMS:BYTES, the number of items expected and their usual size, from which a
// fitting modulo is chosen. --system lets the user log on to the SYSTEM account too (to manage users).
//
// The machine's folder also receives the system debugger's symbol file of this build ("sdb.sym"),
// the link secret of the TCP link (made once, owner-only, random) and, when Python is installed, the Python bridge's extension module and its ".pyconfig" (the
// installation's libpython3 unless --python-lib names another).
//
// The password is the first line of FILE, or is read from the terminal twice without echo. There is
// no built-in password.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <string>
#include <unistd.h>
#include <vector>
#include "image/image.h"
#include "image/mk/machine.h"
#include "sdbsym.h"

namespace {

char password[512];
char added_passwords[kMkUsersMax][512];  // the --add-user passwords, cleared once the machine is made

const char* const kHelp =
    "Usage: q4mkmachine DIR --user NAME [OPTION]...\n"
    "Make a whole machine in the folder DIR: its configuration DIR/tesk0 (the path\n"
    "a log-on names), message file, disk DIR/disk0.dsk with the system frames and\n"
    "the accounts, and a first user with a hashed password. Keep DIR short: the\n"
    "disk's path is at most 31 characters. Then: q4machine start DIR.\n"
    "\n"
    "Options (defaults in brackets):\n"
    "  --user NAME             the first user (required)\n"
    "  --password-file FILE    its password: the first line of FILE [read twice\n"
    "                          from the terminal, without echo]\n"
    "  --account NAME          the user's account [MAIN]; it holds the files DATA,\n"
    "                          BP and LISTS\n"
    "  --file NAME=MODULO      a file of the account with this modulo (a prime\n"
    "                          spreads items best) [DATA, BP, LISTS at their\n"
    "                          standard modulo]; may be repeated\n"
    "  --file NAME=ITEMS:BYTES the same, the modulo chosen to fit ITEMS items of\n"
    "                          about BYTES bytes each (files do not resize\n"
    "                          themselves: give this for large files)\n"
    "  --system                the user may also log on to the SYSTEM account\n"
    "                          (to manage users) [no]\n"
    "  --name NAME             the configuration file's name, also the machine's\n"
    "                          [tesk0]\n"
    "  --key HEX               the IPC key of the machine's shared memory [made\n"
    "                          from DIR's path]\n"
    "  --lines N               user lines: how many processes (clients, tools)\n"
    "                          may be logged on at once, 1..512 [8]\n"
    "  --phantoms N            background lines, 0..512 [2]\n"
    "  --disk-kb N             the disk's size in KB [16384, 16 MB]\n"
    "  --core-kb N             the frame memory (buffer pool) in KB [8192]\n"
    "  --tape TYPE:DEVICE[:SIZE]\n"
    "                          a tape unit (1, 2, ... in order): TYPE file,\n"
    "                          stream or compressed, DEVICE a path (relative: in\n"
    "                          DIR), SIZE its configuration line's size field\n"
    "                          [512]; may be repeated. A record holds 1 to 512\n"
    "                          bytes whatever SIZE: WRITET of a longer one takes\n"
    "                          ELSE\n"
    "  --python-lib PATH       the Python library of the Python bridge [the\n"
    "                          installation's libpython3]\n"
    "  --python-home DIR       its home folder [/usr]\n"
    "  --python-module PATH    the bridge's extension module [the one built here]\n"
    "  --password-cost N       the cost of the password hash, 1..11 [the hashing\n"
    "                          library's own; 1 only for throw-away machines]\n"
    "  --host-user NAME        the host user every process of the machine runs\n"
    "                          as [you]; made by root, the folder and its files\n"
    "                          are that user's, the configuration root's\n"
    "  --run-as-root           let the machine run as root [refused]\n"
    "  --add-account NAME      another ordinary account, with its files DATA, BP\n"
    "                          and LISTS; may be repeated [none]\n"
    "  --add-user NAME:ACCOUNT[,ACCOUNT]...[:PASSWORD-FILE]\n"
    "                          another user of these accounts, its password the\n"
    "                          first line of PASSWORD-FILE [read twice from the\n"
    "                          terminal, without echo]; may be repeated\n"
    "  --force                 replace a machine already in DIR [no]\n"
    "  -h, --help              show this help\n"
    "\n"
    "A machine boots only from a configuration owned by root or by the user\n"
    "starting it. Exit status: 0 made,\n"
    "1 not made (the reason is printed), 2 bad usage.\n";

int usage() {
    std::fprintf(stderr, "usage: q4mkmachine DIR --user NAME [OPTION]...\nTry 'q4mkmachine --help'.\n");
    return 2;
}

bool read_line(int fd, char* out, size_t cap) {
    size_t n = 0;
    char c;
    while (n + 1 < cap) {
        ssize_t r = read(fd, &c, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || c == '\n') break;
        out[n++] = c;
    }
    if (n && out[n - 1] == '\r') n--;
    out[n] = 0;
    return n > 0;
}

bool from_file(const char* path, char* out, size_t cap) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "q4mkmachine: %s: %s\n", path, std::strerror(errno));
        return false;
    }
    bool ok = read_line(fd, out, cap);
    close(fd);
    if (!ok) std::fprintf(stderr, "q4mkmachine: %s: no password on its first line\n", path);
    return ok;
}

bool ask(const char* prompt, char* out, size_t cap) {
    struct termios old, quiet;
    if (tcgetattr(STDIN_FILENO, &old) != 0) return false;
    quiet = old;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    bool ok = read_line(STDIN_FILENO, out, cap);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    std::fputs("\n", stderr);
    return ok;
}

bool from_terminal(const char* who, char* out, size_t cap) {
    if (!isatty(STDIN_FILENO)) {
        std::fprintf(stderr, "q4mkmachine: no password for %s: give its password file or run on a terminal\n", who);
        return false;
    }
    char again[sizeof password];
    char prompt[160], prompt2[160];
    std::snprintf(prompt, sizeof prompt, "Password of %s: ", who);
    std::snprintf(prompt2, sizeof prompt2, "Password of %s again: ", who);
    bool ok = ask(prompt, out, cap) && ask(prompt2, again, sizeof again);
    if (ok && std::strcmp(out, again) != 0) {
        std::fprintf(stderr, "q4mkmachine: the passwords differ\n");
        ok = false;
    }
    explicit_bzero(again, sizeof again);
    return ok;
}

bool number(const char* s, unsigned long* v, int base) {
    char* end = nullptr;
    errno = 0;
    *v = std::strtoul(s, &end, base);
    return s && *s && end && *end == 0 && errno == 0;
}

// --add-user NAME:ACCOUNTS[:FILE]: the password from FILE, else from the terminal.
bool add_user(mk_options* o, const char* spec) {
    if (o->nusers >= kMkUsersMax) {
        std::fprintf(stderr, "q4mkmachine: at most %d users added\n", kMkUsersMax);
        return false;
    }
    const char* first = std::strchr(spec, ':');
    const char* file = first ? std::strchr(first + 1, ':') : nullptr;
    std::string who(spec, file ? size_t(file - spec) : std::strlen(spec));
    char* pw = added_passwords[o->nusers];
    const std::string name = who.substr(0, who.find(':'));
    if (!(file ? from_file(file + 1, pw, sizeof added_passwords[0]) : from_terminal(name.c_str(), pw, sizeof added_passwords[0])))
        return false;
    char err[256];
    if (mk_add_user(o, who.c_str(), pw, err, sizeof err) != 0) {
        std::fprintf(stderr, "q4mkmachine: %s\n", err);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    mk_options o;
    mk_defaults(&o);
    const char* pwfile = nullptr;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long n = 0;
        auto num = [&](int base, unsigned long max) { return v && number(v, &n, base) && n <= max; };
        if (!std::strcmp(a, "-h") || !std::strcmp(a, "--help")) {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (!std::strcmp(a, "--force")) o.force = true;
        else if (!std::strcmp(a, "--system")) o.system_user = true;
        else if (!std::strcmp(a, "--run-as-root")) o.run_as_root = true;
        else if (!std::strcmp(a, "--host-user") && v) o.host_user = v, i++;
        else if (!std::strcmp(a, "--user") && v) o.user = v, i++;
        else if (!std::strcmp(a, "--password-file") && v) pwfile = v, i++;
        else if (!std::strcmp(a, "--account") && v) o.account = v, i++;
        else if (!std::strcmp(a, "--python-lib") && v) o.python_lib = v, i++;
        else if (!std::strcmp(a, "--python-home") && v) o.python_home = v, i++;
        else if (!std::strcmp(a, "--python-module") && v) o.python_module = v, i++;
        else if (!std::strcmp(a, "--name") && v) o.name = v, i++;
        else if (!std::strcmp(a, "--key") && num(16, 0xFFFFFFFFul)) o.key = uint32_t(n), i++;
        else if (!std::strcmp(a, "--lines") && num(10, 512)) o.lines = int(n), i++;
        else if (!std::strcmp(a, "--phantoms") && num(10, 512)) o.phantoms = int(n), i++;
        else if (!std::strcmp(a, "--disk-kb") && num(10, 0x7FFFFFFFul)) o.disk_kb = uint32_t(n), i++;
        else if (!std::strcmp(a, "--core-kb") && num(10, 0x7FFFFFFFul)) o.core_kb = uint32_t(n), i++;
        else if (!std::strcmp(a, "--password-cost") && num(10, kPwCostMax) && n > 0) o.pw_cost = int(n), i++;
        else if (!std::strcmp(a, "--file") && v) {
            char err[256];
            if (mk_add_file(&o, v, err, sizeof err) != 0) {
                std::fprintf(stderr, "q4mkmachine: %s\n", err);
                return 2;
            }
            i++;
        } else if (!std::strcmp(a, "--tape") && v) {
            char err[256];
            if (mk_add_tape(o.tapes, &o.ntapes, v, err, sizeof err) != 0) {
                std::fprintf(stderr, "q4mkmachine: %s\n", err);
                return 2;
            }
            i++;
        } else if (!std::strcmp(a, "--add-account") && v) {
            char err[256];
            if (mk_add_account(&o, v, err, sizeof err) != 0) {
                std::fprintf(stderr, "q4mkmachine: %s\n", err);
                return 2;
            }
            i++;
        } else if (!std::strcmp(a, "--add-user") && v) {
            if (!add_user(&o, v)) return 2;
            i++;
        } else if (a[0] != '-' && !o.dir) o.dir = a;
        else return usage();
    }
    if (!o.dir || !o.user) return usage();
    if (!(pwfile ? from_file(pwfile, password, sizeof password) : from_terminal(o.user, password, sizeof password)))
        return 1;
    o.password = password;
    std::vector<uint8_t> sym;
    sdb_sym_file(&sym);
    o.sdb_sym = sym.data();
    o.sdb_sym_len = sym.size();
    char err[4400];
    int rc = mk_machine(&o, err, sizeof err);
    explicit_bzero(password, sizeof password);
    explicit_bzero(added_passwords, sizeof added_passwords);
    if (rc != 0) {
        std::fprintf(stderr, "q4mkmachine: %s\n", err);
        return 1;
    }
    std::printf("machine %s made in %s (key %x); boot it with q4machine start %s\n", o.name, o.dir,
                o.key ? o.key : mk_default_key(o.dir), o.dir);
    return 0;
}
