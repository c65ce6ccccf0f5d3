/* How a host drives the collector: the example of the README, compiled as C. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "zelkperf_collect.h"

static void on_message(const char* message) { printf("%s\n", message); }

int main(int argc, char** argv) {
  /* The log path is UTF-16; this converts a plain ASCII path. */
  ZelkperfPathChar path[512];
  const char* log = argc > 1 ? argv[1] : "example.log";
  size_t i = 0;
  for (; log[i] != '\0' && i + 1 < sizeof(path) / sizeof(path[0]); ++i) path[i] = (ZelkperfPathChar)log[i];
  path[i] = 0;

  if (ZelkperfCollectInit(path, on_message, 0) != 0) return 1;
  CollectConfig config = {2, 200}; /* a report every 2 ticks of 200 ms */
  ZelkperfCollectConfigure(&config);

  uint32_t pids[1] = {(uint32_t)getpid()};
  const char* names[1] = {"example"};
  ZelkperfCollectStart(pids, names, 1); /* blocks one collection interval */
  sleep(1);
  ZelkperfCollectStop(); /* final report, then "PerfCollector Stop" */
  ZelkperfCollectUninit();
  return 0;
}
