// ThreadSanitizer cannot see the synchronisation inside libraries that were
// built without it: the fake services' cpp-httplib server is one. Races whose
// stack runs through it are therefore not reported; the studio's own code
// never calls it. Read by ThreadSanitizer at start; unused in other builds.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libcpp-httplib.so\n";
}
