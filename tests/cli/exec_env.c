// exec_env [ENTRY...] -- PROGRAM [ARG...]
// Replaces itself with PROGRAM, giving it exactly the listed environment entries (duplicates and
// empty entries included, which a shell cannot produce) and PROGRAM as element 0.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  int sep = 1;
  while (sep < argc && strcmp(argv[sep], "--") != 0) ++sep;
  if (sep + 1 >= argc) {
    fprintf(stderr, "usage: exec_env [ENTRY...] -- PROGRAM [ARG...]\n");
    return 2;
  }
  argv[sep] = NULL;
  execve(argv[sep + 1], argv + sep + 1, argv + 1);
  perror("exec_env: execve");
  return 127;
}
