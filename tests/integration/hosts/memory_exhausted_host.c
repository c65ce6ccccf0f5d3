/* A C host (so the C++ runtime comes with the library, loaded at run time)
 * whose memory runs out while it collects: it reaches its address-space
 * limit and takes every byte malloc still hands out, then gives it all back.
 * It must live through that, and reports must come again afterwards. With
 * "restart", each round also stops and starts again while memory is out, so
 * that the worker is a new thread made then.
 *   memory_exhausted_host LIBRARY ROUNDS [restart]   exit 0 when it lived and reports resumed */
#include <dlfcn.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "zelkperf_collect.h"

static atomic_int reports;

static void on_message(const char* message) {
  const char* body = strstr(message, "]: ");
  if (body != NULL && body[3] == '\n') atomic_fetch_add(&reports, 1);
}

/* The process's address space in bytes, read without allocating. */
static long vm_size_bytes(void) {
  char text[4096];
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const ssize_t n = read(fd, text, sizeof(text) - 1);
  close(fd);
  if (n <= 0) return -1;
  text[n] = '\0';
  const char* at = strstr(text, "VmSize:");
  return at != NULL ? strtol(at + 7, NULL, 10) * 1024 : -1;
}

static void sleep_ms(long ms) {
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&pause, NULL);
}

/* Every block malloc can still give, threaded into a list through themselves. */
static void* take_all(void) {
  void* head = NULL;
  for (size_t size = 1 << 20; size >= sizeof(void*);) {
    void* block = malloc(size);
    if (block == NULL) {
      size /= 2;
      continue;
    }
    *(void**)block = head;
    head = block;
  }
  return head;
}

static void give_back(void* head) {
  while (head != NULL) {
    void* next = *(void**)head;
    free(head);
    head = next;
  }
}

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return 2;
  const int restart = argc == 4 && strcmp(argv[3], "restart") == 0;
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) return 3;
  ZelkperfCollectInitFn init = (ZelkperfCollectInitFn)dlsym(lib, "ZelkperfCollectInit");
  ZelkperfCollectConfigureFn configure = (ZelkperfCollectConfigureFn)dlsym(lib, "ZelkperfCollectConfigure");
  ZelkperfCollectStartFn start = (ZelkperfCollectStartFn)dlsym(lib, "ZelkperfCollectStart");
  ZelkperfCollectStopFn stop = (ZelkperfCollectStopFn)dlsym(lib, "ZelkperfCollectStop");
  ZelkperfCollectUninitFn uninit = (ZelkperfCollectUninitFn)dlsym(lib, "ZelkperfCollectUninit");
  if (!init || !configure || !start || !stop || !uninit || init(NULL, on_message, 0) != 0) return 4;
  const CollectConfig quick = {2, 10};
  configure(&quick);
  const uint32_t pid = (uint32_t)getpid();
  const char* name = "host";
  const int rounds = atoi(argv[2]);
  for (int round = 0; round < rounds; ++round) {
    start(&pid, &name, 1);
    /* Out of memory at once: the worker has barely started. */
    struct rlimit saved, low;
    if (getrlimit(RLIMIT_AS, &saved) != 0) return 5;
    low = saved;
    low.rlim_cur = (rlim_t)vm_size_bytes();
    if (setrlimit(RLIMIT_AS, &low) != 0) return 6;
    void* hog = take_all();
    if (restart) {
      /* A thread of its stack cache is reused, without a new mapping. */
      stop();
      give_back(hog);
      hog = take_all();
      start(&pid, &name, 1);
    }
    sleep_ms(300);
    give_back(hog);
    setrlimit(RLIMIT_AS, &saved);
    /* A Start that memory refused starts now. */
    if (restart) start(&pid, &name, 1);
    const int before = atomic_load(&reports);
    for (int waited = 0; atomic_load(&reports) <= before + 1; waited += 5) {
      if (waited > 20000) return 7;
      sleep_ms(5);
    }
    stop();
  }
  uninit();
  return 0;
}
