// Head of a dimensioned array: the elements are descriptors stored row by row; element (r, c),
// both from 1, is elems[(r - 1) * cols + (c - 1)]. A null pointer means no storage yet.
#pragma once
#include <cstddef>
#include <cstdint>
#include "q4/descr.h"

struct array_entry_t {
    int32_t rows;
    int32_t cols;
    descr_t* elems;
};

static_assert(offsetof(array_entry_t, rows) == 0 && offsetof(array_entry_t, cols) == 4);
static_assert(offsetof(array_entry_t, elems) == 8 && sizeof(array_entry_t) == 16);
