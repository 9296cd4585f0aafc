// The results the monitor's gate entries answer that the run time's statements act on (negative;
// 0 and above is success). One set of numbers for every layer: the run time's file statements
// (runtime/files.h), the image's routines and the storage engine beneath them, whose own results
// take these values where the run time knows them (image/store/hfile.h).
#pragma once

namespace fres {
constexpr int BAD_REQUEST = -2;     // OPEN, ROOT: fatal 210; READ: not found
constexpr int LOCKED = -5;          // another process holds the item or lock
constexpr int NO_FILE = -8;         // ROOT: no such file
constexpr int BAD_ATTR = -11;       // READV: fatal 18
constexpr int NO_ATTR = -15;        // READV: the attribute does not exist (success)
constexpr int NO_INDEX = -19;       // ROOT: ELSE; KEY: fatal 14
constexpr int KEY_FAILED = -21;     // KEY: fatal 300
constexpr int REFUSED = -27;        // WRITE: updates not permitted
constexpr int RUNTIME_ERROR = -999; // the monitor left a run-time error number
}  // namespace fres
