// Linked into every test program.
//
// concurrentqueue recycles blocks through release-only read-modify-writes
// and stand-alone fences, which ThreadSanitizer does not model; it would
// report a producer's write into a recycled slot as racing with the last
// consumer's read. Reports inside the queue's own frames are silenced; the
// wrappers and everything around them are still checked.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "race:moodycamel::\n";
}
