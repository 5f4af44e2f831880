// Qt from the distribution is not built with ThreadSanitizer: its event queue,
// thread start-up and socket internals synchronise in code TSan cannot see.
// Reports whose racing access sits inside Qt (or glib under its event
// dispatcher) are therefore not ours to read.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libQt6Core.so.6\n"
           "called_from_lib:libQt6Network.so.6\n"
           "called_from_lib:libQt6WebSockets.so.6\n"
           "called_from_lib:libQt6HttpServer.so.6\n"
           "race:libQt6Core.so.6\n"
           "race:libQt6Network.so.6\n"
           "race:libQt6WebSockets.so.6\n"
           "race:libQt6HttpServer.so.6\n"
           // Qt's event dispatcher wakes threads through glib's eventfd.
           "called_from_lib:libglib-2.0.so.0\n"
           "race:libglib-2.0.so.0\n"
           // OpenSSL's global locks are torn down at exit while Qt's threads wind down.
           "race:libcrypto.so.3\n"
           "race:libssl.so.3\n";
}
#endif
