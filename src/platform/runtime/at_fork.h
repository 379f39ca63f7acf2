// Fork handlers that stay registered for the life of the process. pthread_atfork files a handler
// under the calling object's __dso_handle, and glibc's exit drops every handler so filed when it
// finalises that object (__cxa_finalize, for the extension module and for a program alike), even
// while another thread's fork is running them: that fork's prepare handlers had taken our locks
// and neither its parent's nor its child's handlers ran (the exit hung on those locks, glibc
// aborted, a child drew its parent's next identifier; #70). Handlers filed under no object are
// never dropped; the library is never unloaded, so their code stays. Covered by
// tests/native/log/logger_test.cpp (a thread forking while the program exits).
#pragma once

namespace zolk::platform::runtime {

// As pthread_atfork: prepare handlers run in reverse order of registration, parent and child
// handlers in order, so each site's place in the lock order is where it registers. Any handler
// may be null. Aborts when glibc cannot file them (out of memory): a child must never run
// without its handlers.
void at_fork(void (*prepare)(), void (*parent)(), void (*child)());

}  // namespace zolk::platform::runtime
