// The reaping of lines whose process is gone (reclaim.cpp), apart from the rest of reclaim.h: the pool
// calls it when buffers are held by such lines and it finds none free.
#pragma once

namespace mon {

// Takes back every line whose process is gone, at most once a second unless forced; true when one was.
bool reap_lines(bool force = false);

}  // namespace mon
