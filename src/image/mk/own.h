// Who the files of a new machine belong to. Root makes a machine for its host user: the folder and
// every file but the configuration (which the start-up trusts only from root) go to that user, who
// runs every process of it; anyone else's machine stays the maker's. Tool code of q4mkmachine, below
// the machine writer and the tape units that both make files.
#pragma once
#include <sys/types.h>

// Sets the owner of the files made from now on (uid -1: they stay the maker's).
void mk_own_as(uid_t uid, gid_t gid);
// Gives a file made by name to the owner; 0, or -1 with errno.
int mk_own(const char* path);
// Gives the machine's folder to the owner (a folder named through a link: the folder itself); 0, or
// -1 with errno.
int mk_own_folder(const char* path);
// Gives an open file to the owner; 0, or -1 with errno.
int mk_own_fd(int fd);
// Whether the files go to another user than the maker.
bool mk_owned_apart();
