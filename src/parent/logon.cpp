// Host-user log-on of the parent side: check a user's password against the host's user database
// and take the user's identity.
#include <crypt.h>
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "api/api.h"
#include "parent/parent.h"

namespace {

// The stored password field: the shadow entry when the user database keeps it there.
const char* stored_password(const struct passwd* pw, char* buf, size_t n) {
    const char* f = pw->pw_passwd ? pw->pw_passwd : "";
    if (strcmp(f, "x") == 0) {
        // getspnam_r puts the strings of sp in buf, so the returned pointer lives only as long as
        // the caller's buffer. When no shadow entry can be read, the literal x goes back as the
        // stored field.
        struct spwd sp, *res = nullptr;
        if (getspnam_r(pw->pw_name, &sp, buf, n, &res) == 0 && res && res->sp_pwdp) return res->sp_pwdp;
    }
    return f;
}

// Parses a decimal id that must be entirely digits and not 0.
int parse_id(const char* b, const char* e, unsigned long* out) {
    if (b == e) return -1;
    unsigned long v = 0;
    for (const char* p = b; p < e; p++) {
        if (*p < '0' || *p > '9') return -1;
        v = v * 10 + (unsigned long)(*p - '0');
        // Testing after each digit stops a long number before v can wrap in a 64-bit unsigned
        // long.
        if (v > 0xfffffffful) return -1;
    }
    // Zero is refused in any spelling, 000 included, so neither id can name root.
    if (v == 0) return -1;
    *out = v;
    return 0;
}

// ":local:" log-on: password holds name:uid:gid.
int local_log_on(const char* ident, uid_t* uid) {
    const char* allow = getenv(Q4_LOCAL_LOGON_SETTING);
    if (!allow || strcmp(allow, "1") != 0) return API_E_LOGON;
    if (!ident) return API_E_LOGON;
    const char* c1 = strchr(ident, ':');
    const char* c2 = c1 ? strchr(c1 + 1, ':') : nullptr;
    if (!c1 || !c2 || c1 == ident) return API_E_LOGON;
    unsigned long u, g;
    // The gid runs to the end of the string, so a third colon fails as a non-digit: bob:1001:100
    // parses, bob:1001:100: does not.
    if (parse_id(c1 + 1, c2, &u) != 0 || parse_id(c2 + 1, c2 + 1 + strlen(c2 + 1), &g) != 0) return API_E_LOGON;
    char name[256];
    size_t nl = (size_t)(c1 - ident);
    if (nl >= sizeof name) return API_E_LOGON;
    memcpy(name, ident, nl);
    name[nl] = 0;
    struct passwd pwbuf, *pw = nullptr;
    char buf[4096];
    if (getpwnam_r(name, &pwbuf, buf, sizeof buf, &pw) != 0 || !pw || pw->pw_uid != (uid_t)u) return API_E_LOGON;
    int rc = briefReinit(name, (uid_t)u, (gid_t)g, 1);
    if (rc != 0) return rc;
    *uid = (uid_t)u;
    return 0;
}

}  // namespace

int password_matches(const char* password, const char* stored) {
    // An empty stored field matches nothing, not even an empty password.
    if (!stored || !stored[0]) return 0;
    struct crypt_data cd;
    memset(&cd, 0, sizeof cd);
    const char* h = crypt_r(password, stored, &cd);
    // crypt_r reports failure as null or as a string starting with an asterisk; neither may count
    // as a match.
    return h && h[0] != '*' && strcmp(h, stored) == 0;
}

int Verify_Password(const char* user, const char* password, uid_t* uid, gid_t* gid, int verify,
                    int verify_password) {
    struct passwd pwbuf, *pw = nullptr;
    char buf[4096];
    // With verify 0 an unknown user yields 0 and leaves *uid and *gid unwritten, so the caller
    // must set them beforehand.
    if (getpwnam_r(user, &pwbuf, buf, sizeof buf, &pw) != 0 || !pw) return verify ? API_E_LOGON : 0;
    if (verify && verify_password) {
        char sbuf[4096];
        const char* stored = stored_password(pw, sbuf, sizeof sbuf);
        if (!password_matches(password ? password : "", stored)) return API_E_LOGON;
    }
    *uid = pw->pw_uid;
    *gid = pw->pw_gid;
    return 0;
}

// The order matters: initgroups and setgid need the privilege that setuid gives away, so setuid
// comes last. Steps already done are not undone when a later one fails.
int briefReinit(const char* user, uid_t uid, gid_t gid, int init_groups) {
    if (init_groups && initgroups(user, gid) != 0) return API_E_IDENTITY;
    if (setgid(gid) != 0) return API_E_IDENTITY;
    if (setuid(uid) != 0) return API_E_IDENTITY;
    return 0;
}

int do_log_on_user(const char* user, const char* password, klstring* group, gid_t gid, uid_t* uid,
                   int verify_password) {
    if (!user) return API_E_LOGON;
    if (strcmp(user, ":local:") == 0) return local_log_on(password, uid);
    uid_t u = 0;
    gid_t g = 0;
    int rc = Verify_Password(user, password ? password : "", &u, &g, 1, verify_password);
    if (rc != 0) return rc;
    // A non-empty group selects the caller's gid and skips initgroups; otherwise the database gid
    // is used with the user's full group list. The text of group is not looked at here.
    int given_group = group && group->len > 0;
    rc = briefReinit(user, u, given_group ? gid : g, given_group ? 0 : 1);
    if (rc != 0) return rc;
    *uid = u;
    return 0;
}

int impersonate_user(const char* user, const char* password, uid_t* uid, int verify_password) {
    return do_log_on_user(user, password, nullptr, 0, uid, verify_password);
}

int log_on_user(const char* user, const char* password, klstring* group, gid_t gid, uid_t* uid,
                int verify_password) {
    return do_log_on_user(user, password, group, gid, uid, verify_password);
}
