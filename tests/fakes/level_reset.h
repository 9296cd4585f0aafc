// For suites that run programs without a machine: every program level a run left is cleaned up as
// its end would clean it up, and the run time's per-level globals start empty again, so that nothing
// one run allocated or set reaches the next.
#pragma once
#include "runtime/level.h"

inline void reset_levels() {
    for (int k = 0; k < Q4_LEVELS; ++k) {
        if (!__structure[k] && !__call_stack[k] && !__common[k]) continue;
        __level = k;
        _P_cleanup_all(1);
    }
    for (int k = 0; k < Q4_LEVELS; ++k) {
        __structure[k] = nullptr;
        __call_stack[k] = nullptr;
        __common[k] = nullptr;
        __common_size[k] = 0;
        __CPid[k] = nullptr;
        __sighndl[k] = nullptr;
        __wrphndl[k] = nullptr;
    }
    __level = 0;
    __break = 0;
    __sig_num = 0;
}
