// The table record of a query level (tagTeskFile) is built by the file-access layer. Until that
// layer is in the tree, the parts that only pass a table along reach the two things they read of
// it through these accessors; unbuilt.cpp answers them for a table without a current value.
#pragma once

struct tagTeskFile;

// The current value (level 1) or subvalue (level 2) number of the table's read loop; 0 for none.
int TF_NestIndex(const struct tagTeskFile* file, int level);

// What the tree printer shows of a table: its data and dictionary handles, its SQL name and the
// where-line cells of its item id and item body.
void TF_PrintInfo(const struct tagTeskFile* file, int* data, int* dict, const char** name, int* id_cell,
                  int* item_cell);
