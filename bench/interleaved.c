// Times commands in one interleaved run, so that a machine that is busy
// with other work slows each of them alike: every round starts each command
// once (output to /dev/null) and waits for it, in a rotating order. Prints
// each command's median wall time and the median, over the rounds, of its
// time divided by its reference's time in the same round: the first
// command's, or, when the command's first word is "@N", the N-th command's
// (counting from 1; the word is not run).
//
//   interleaved <rounds> <cmd1 words...> -- [@N] <cmd2 words...> [-- ...]
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

enum { kMaxCommands = 8 };

static double Now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static double RunOnce(char** argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  double start = Now();
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &actions, NULL, argv, environ) != 0) {
    fprintf(stderr, "interleaved: cannot start %s\n", argv[0]);
    exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double took = Now() - start;
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "interleaved: %s failed\n", argv[0]);
    exit(1);
  }
  return took;
}

static int Compare(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static double Median(double* values, int n) {
  qsort(values, n, sizeof(double), Compare);
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: interleaved <rounds> <cmd...> [-- <cmd...>]...\n");
    return 2;
  }
  int rounds = atoi(argv[1]);
  if (rounds < 1) rounds = 1;
  char** commands[kMaxCommands];
  int n = 0;
  commands[n++] = &argv[2];
  for (int i = 2; i < argc; ++i) {
    if (strcmp(argv[i], "--") == 0) {
      argv[i] = NULL;
      if (n == kMaxCommands) {
        fprintf(stderr, "interleaved: at most %d commands\n", kMaxCommands);
        return 2;
      }
      commands[n++] = &argv[i + 1];
    }
  }
  int reference[kMaxCommands];
  for (int c = 0; c < n; ++c) {
    reference[c] = 0;
    if (commands[c][0] != NULL && commands[c][0][0] == '@') {
      int k = atoi(commands[c][0] + 1);
      if (k < 1 || k > n) {
        fprintf(stderr, "interleaved: %s names no command\n", commands[c][0]);
        return 2;
      }
      reference[c] = k - 1;
      ++commands[c];
    }
  }
  double* times = calloc((size_t)rounds * n, sizeof(double));
  double* ratios = calloc((size_t)rounds, sizeof(double));
  for (int w = 0; w < 10; ++w) {
    for (int c = 0; c < n; ++c) RunOnce(commands[c]);
  }
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < n; ++k) {
      int c = (r + k) % n;
      times[c * rounds + r] = RunOnce(commands[c]);
    }
  }
  for (int c = 0; c < n; ++c) {
    for (int r = 0; r < rounds; ++r) {
      ratios[r] = times[c * rounds + r] / times[reference[c] * rounds + r];
    }
    double ratio = Median(ratios, rounds);
    double median = Median(&times[c * rounds], rounds);
    printf("%8.3f ms  %5.2fx  ", median * 1e3, ratio);
    for (char** word = commands[c]; *word != NULL; ++word) printf(" %s", *word);
    printf("\n");
  }
  free(times);
  free(ratios);
  return 0;
}
