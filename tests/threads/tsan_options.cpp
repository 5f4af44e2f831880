// ThreadSanitizer's runtime options for the stress tests, so that running the
// binary by hand behaves as under CTest. No suppressions: a report here is a
// race in our code or a hand-off we have not stated.
//
// ignore_noninstrumented_modules: libc calls (memmove, realloc, free) made from
// inside uninstrumented libraries (Qt, libcurl, OpenSSL) are not checked, as on
// macOS by default. Those libraries guard their own state with locks TSan cannot
// see; every access our own code makes is still checked, whoever calls it.
//
// die_after_fork=0: QProcess starts the simulator from a process that may still
// have threads winding down; the child only executes the simulator.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options()
{
    return "ignore_noninstrumented_modules=1:die_after_fork=0:halt_on_error=1:second_deadlock_stack=1";
}
#endif
