// Every write that fails for lack of space is refused with one error, whether
// SQLite or a file copy met it: 507 "DISK_FULL" at the HTTP edge.
#pragma once
#include <cerrno>

#include "core/error.h"

namespace mirvel {

inline AppError disk_full_error() { return AppError("DISK_FULL", "磁盘空间不足，数据未保存；请清理磁盘后重试"); }
inline bool is_disk_full_errno(int err) { return err == ENOSPC || err == EDQUOT; }

} // namespace mirvel
