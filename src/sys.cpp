/*
 * Holds the single process-wide call table, first filled with the real system calls.
 */
#include "sys.hpp"

#include <unistd.h>

namespace jcr::sys {

Calls& calls() {
  static Calls table{::read, ::write, ::ftruncate, ::lseek};
  return table;
}

}  // namespace jcr::sys
