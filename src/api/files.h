// The slave's open-file table (files.cpp); its handlers are declared in api/handlers.h.
#pragma once

// One record per file number; record 0 exists and is never handed out.
struct FileControl {
    int slot;            // while free: the next free number, -1 at the end of the free list
    int OpenType;        // 0 free, 1 opened by KLOpen as a normal file
    int fd;              // run-time handle of the section opened
    int dict_fd;         // run-time handle of the file's dictionary, -1 when none
    char filename[256];  // the name as the client sent it, NUL-terminated
};
typedef FileControl FILECONTROL;

extern FileControl* OpenFileTable;
extern int max_files;   // usable numbers: 25 at start, doubled at every growth
extern int NextFileID;  // head of the free list: 0 before the table exists, -1 when none is free

void InitOpenFileTable(void);
// The head of the free list, the table grown first when none is free; -1 without memory.
int GetNextFileID(void);
// 1 when the table exists, n lies in 1..max_files and its record is in use.
int KLFileOpenCheck(int n);
