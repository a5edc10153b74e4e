// Linked into an instrumented build (bench/request_files.sh): writes a line per function entry
// ("E") and exit ("X") with the thread and the address relative to the executable's start.
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <pthread.h>
#include <unistd.h>
#include <sys/syscall.h>
extern char __executable_start;
static FILE* out;
static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static __thread long tid;
static pid_t service = 0;
__attribute__((no_instrument_function)) static void put(char e, void* fn) {
  // A child between its fork and its exec writes nothing: another thread of the parent may
  // have held the lock at the fork, and the child would wait for it forever.
  if (!service) service = getpid();
  if (getpid() != service) return;
  if (!tid) tid = syscall(SYS_gettid);
  pthread_mutex_lock(&mu);
  if (!out) { const char* p = getenv("TRACE_FILE"); out = fopen(p ? p : "/tmp/trace.txt", "w"); }
  fprintf(out, "%ld %c %lx\n", tid, e, (unsigned long)((char*)fn - &__executable_start));
  fflush(out);
  pthread_mutex_unlock(&mu);
}
__attribute__((no_instrument_function)) void __cyg_profile_func_enter(void* fn, void* site) { (void)site; put('E', fn); }
__attribute__((no_instrument_function)) void __cyg_profile_func_exit(void* fn, void* site) { (void)site; put('X', fn); }
