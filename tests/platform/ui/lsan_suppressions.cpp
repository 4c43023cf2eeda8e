// Leaks of the system's font configuration library, which Qt loads and never
// frees; read by LeakSanitizer in sanitized builds, unused otherwise.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
