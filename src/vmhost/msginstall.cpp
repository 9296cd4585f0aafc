// Installs the message file of the database image into a machine's library folder.
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include "vmhost/vmhost.h"

extern "C" {
extern const unsigned char q4_msg_txt[];
extern const unsigned long q4_msg_txt_len;

int tesk_install_msgfile(const char* dir) {
    char path[1100];
    // The name is appended with no separator, so dir must already end in a slash.
    snprintf(path, sizeof path, "%smsg.txt", dir);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    unsigned long done = 0;
    // A write may take only part of the text, so each pass resumes at done; an error leaves a
    // truncated file behind.
    while (done < q4_msg_txt_len) {
        ssize_t w = write(fd, q4_msg_txt + done, q4_msg_txt_len - done);
        if (w <= 0) {
            close(fd);
            return -1;
        }
        done += (unsigned long)w;
    }
    // A failed close also counts as a failed install.
    return close(fd) == 0 ? 0 : -1;
}
}
