// The session's host right, read by the log-on from the user's item of the users file (image.h,
// user_item::RIGHTS): a right is one value of the attribute, compared without regard to case. The
// right lives in the host's own word (vmhost/hostfn.h), which only the log-on and the end of a
// session set.
#include <cstring>
#include <strings.h>
#include "image/image.h"
#include "image/routines/common.h"
#include "vmhost/hostfn.h"

namespace vr {

namespace {

// Whether the RIGHTS attribute of the item text holds right among its values.
bool holds(const hf_text& t, const char* right) {
    size_t i = 0;
    for (int a = 1; a < user_item::RIGHTS && i < t.n; ++i)
        if (t.p[i] == mk::AM) ++a;
    const size_t n = std::strlen(right);
    while (i < t.n && t.p[i] != mk::AM) {
        size_t e = i;
        while (e < t.n && t.p[e] != mk::AM && t.p[e] != mk::VM) ++e;
        if (e - i == n && strncasecmp(reinterpret_cast<const char*>(t.p + i), right, n) == 0) return true;
        i = e < t.n && t.p[e] == mk::VM ? e + 1 : e;
    }
    return false;
}

}  // namespace

void set_session_rights(const char* user, size_t user_n) {
    file_ref users;
    hf_text t{nullptr, 0};
    const bool host = users_file(&users) &&
                      read_item(&users, text{reinterpret_cast<const uint8_t*>(user), user_n}, &t) == HF_OK &&
                      holds(t, user_item::kRightHost);
    hf_text_free(&t);
    px_set_session(host ? PX_RIGHT_HOST : PX_RIGHT_REFUSED, session_account());
}

}  // namespace vr
