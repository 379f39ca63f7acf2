// Fork handlers filed with glibc under no shared object (at_fork.h).
#include "platform/runtime/at_fork.h"

#include <cstdlib>

// glibc's own registration, behind pthread_atfork, exported by libc.so.6 (GLIBC_2.3.2). A null
// `dso_handle` is one that __cxa_finalize never unregisters.
extern "C" int __register_atfork(void (*prepare)(), void (*parent)(), void (*child)(), void* dso_handle);

namespace zolk::platform::runtime {

void at_fork(void (*prepare)(), void (*parent)(), void (*child)()) {
  if (::__register_atfork(prepare, parent, child, nullptr) != 0) std::abort();
}

}  // namespace zolk::platform::runtime
