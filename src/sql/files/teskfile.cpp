// What the parts that only pass a table along read of it (teskfile.h): kept apart from the file layer
// so that they need none of its host calls.
#include "sql/files/teskfile.h"

int TF_NestIndex(const struct tagTeskFile* file, int level) {
    if (!file || level < 0 || level > 2) return 0;
    return file->nestidx[level];
}

void TF_PrintInfo(const struct tagTeskFile* file, int* data, int* dict, const char** name, int* id_cell, int* item_cell) {
    if (!file) {
        *data = *dict = *id_cell = *item_cell = -1;
        *name = "";
        return;
    }
    *data = file->DataHandle;
    *dict = file->DictHandle;
    *name = file->SQLname ? file->SQLname : "";
    *id_cell = file->ItemIdIndexInWhereTable;
    *item_cell = file->ItemIndexInWhereTable;
}
