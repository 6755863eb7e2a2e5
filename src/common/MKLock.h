// zavik::MKLock: an exclusive advisory lock for the lifetime of the object, the class form of
// the lock primitives (op_locks.h). The writers of main.cf, master.cf and the lookup-table
// sources lock the hashed name of the path they write, so they exclude each other and the plain
// line editor and copier, which lock the same names.
//
// The constructor throws when no lock results; the destructor releases and never throws.
#ifndef MAILVANE_COMMON_MKLOCK_H
#define MAILVANE_COMMON_MKLOCK_H

#include "common/op_locks.h"

#include <string>

namespace zavik {

class MKLock {
public:
    enum FilenameFlag { HashedName = 0, DirectName = 1 };
    enum BlockFlag { Blocking = 0, NonBlocking = 1 };

    // Throws SystemError ("lock() failed") when the lock file cannot be opened or locked, and
    // std::runtime_error "lock(<path>) failed: file is already locked" when a NonBlocking attempt
    // finds the lock held elsewhere.
    explicit MKLock(const std::string& path, FilenameFlag filenameFlag = HashedName,
                    BlockFlag blockFlag = Blocking);
    MKLock(const MKLock&) = delete;
    MKLock& operator=(const MKLock&) = delete;
    ~MKLock() = default;

private:
    LockHandle lock_;
};

} // namespace zavik

#endif
