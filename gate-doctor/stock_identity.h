// The identity of the stock Home executable as an arming party must write it
// into a config: read from the stock file even while a gate's bind mount
// covers its path.
#pragma once

#include <cstddef>

#include "gate/config.h"

namespace doctor {

struct StockIdentity {
    bool ok;           // identity holds the stock file's
    int detached;      // mounts of ours taken off the path in the private view
    FileIdentity identity;
    char problem[160];  // what failed, when not ok
};

// The config lines "dev", "ino", "size" and "mtime_ns" of an identity, each
// ending in a line feed.
void identity_lines(const FileIdentity& identity, char* out, size_t capacity);

// c1-gate's Home executable: in a forked child that enters a mount namespace
// of its own (the real mount table is never touched) and makes its mounts
// private, every mount at the path that c1-gate would recognise as its own
// (a recorded mount, or a bind of the gate copy) is detached, then the path
// is looked at. The child reports through a pipe. Needs the c1-gate profile
// set and the config loaded as far as it loads.
StockIdentity c1_stock_identity();

// The identity a plain look at path gives (no mount is ever ours there).
StockIdentity plain_identity(const char* path);

}  // namespace doctor
