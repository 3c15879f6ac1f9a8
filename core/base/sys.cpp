/*
 * Builds the process-wide table once with the real calls; the initialisation is positional, so its
 * order must follow the fields of Calls.
 */
#include "core/base/sys.hpp"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace jcr::sys {

Calls& calls() {
  static Calls table{::read,   ::write,     ::ftruncate, ::lseek, ::mkostemp, ::fchown,
                     ::fchmod, ::fgetxattr, ::fsetxattr, ::fsync, ::rename,   ::unlink};
  return table;
}

}  // namespace jcr::sys
