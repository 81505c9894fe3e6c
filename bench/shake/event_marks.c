// Bench-only observation of the shipped program, loaded with LD_PRELOAD: every
// event the shell hands to a page (webkit_web_view_evaluate_javascript with
// the bridge's script of the events waiting for it) is written, with the monotonic time of the hand-
// over in nanoseconds, as one line "<ns> <event>" to the file named by
// NIMBREL_BENCH_EVENT_MARKS. The program itself reads no such variable.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

typedef void (*Evaluate)(void*, const char*, long, const char*, const char*, void*, void*, void*);

void webkit_web_view_evaluate_javascript(void* view, const char* script, long length, const char* world,
                                         const char* source, void* cancellable, void* callback, void* data) {
  static Evaluate real;
  static int fd = -2;
  if (real == NULL) real = (Evaluate)dlsym(RTLD_NEXT, "webkit_web_view_evaluate_javascript");
  if (fd == -2) {
    const char* path = getenv("NIMBREL_BENCH_EVENT_MARKS");
    fd = path != NULL ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
  }
  // The shell hands a page the events that waited for it in one script:
  // JSON.parse("[[\"name\",payload,target],...]"). Each entry's name is noted.
  static const char kBatch[] = "JSON.parse(\"[";
  const char* batch = script != NULL ? strstr(script, kBatch) : NULL;
  if (fd >= 0 && batch != NULL) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    const long long ns = (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
    for (const char* at = strstr(batch, "[\\\""); at != NULL; at = strstr(at + 1, "[\\\"")) {
      if (at[-1] != '[' && at[-1] != ',') continue;
      const char* name = at + 3;
      size_t n = strspn(name, "abcdefghijklmnopqrstuvwxyz0123456789-");
      if (n == 0 || n > 100 || strncmp(name + n, "\\\",", 3) != 0) continue;
      char line[160];
      const int k = snprintf(line, sizeof line, "%lld %.*s\n", ns, (int)n, name);
      if (k > 0) (void)!write(fd, line, (size_t)k);
    }
  }
  real(view, script, length, world, source, cancellable, callback, data);
}
