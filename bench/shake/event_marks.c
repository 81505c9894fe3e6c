// Bench-only observation of the shipped program, loaded with LD_PRELOAD: every
// event the shell hands to a page (webkit_web_view_evaluate_javascript with
// the bridge's event call) is written, with the monotonic time of the hand-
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
  static const char kCall[] = "window.__nimbrel_event(\"";
  const char* call = script != NULL ? strstr(script, kCall) : NULL;
  if (fd >= 0 && call != NULL && call - script < 64) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    const char* name = call + sizeof kCall - 1;
    const char* end = strchr(name, '"');
    char line[160];
    const int n = snprintf(line, sizeof line, "%lld %.*s\n", (long long)t.tv_sec * 1000000000LL + t.tv_nsec,
                           end != NULL && end - name < 100 ? (int)(end - name) : 0, name);
    if (n > 0) (void)!write(fd, line, (size_t)n);
  }
  real(view, script, length, world, source, cancellable, callback, data);
}
