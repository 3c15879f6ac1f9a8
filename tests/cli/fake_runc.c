// A stand-in for runc that records how it was started, for the binary-level tests.
// Beside its own executable (after symlinks are resolved) it writes:
//   argv     one element per line
//   environ  the environment exactly as execve passed it, one entry per line
//   cwd      the working directory
// and exits with the number in the file "status" there (0 when the file is missing).
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern char** environ;

static FILE* openBeside(const char* dir, const char* name, const char* mode) {
  char path[PATH_MAX + 64];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  return fopen(path, mode);
}

int main(int argc, char** argv) {
  char dir[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", dir, sizeof dir - 1);
  if (n <= 0) return 99;
  dir[n] = '\0';
  *strrchr(dir, '/') = '\0';

  FILE* f = openBeside(dir, "argv", "w");
  if (f == NULL) return 99;
  for (int i = 0; i < argc; ++i) fprintf(f, "%s\n", argv[i]);
  fclose(f);

  f = openBeside(dir, "environ", "w");
  if (f == NULL) return 99;
  for (char** e = environ; *e != NULL; ++e) fprintf(f, "%s\n", *e);
  fclose(f);

  char cwd[PATH_MAX];
  f = openBeside(dir, "cwd", "w");
  if (f == NULL || getcwd(cwd, sizeof cwd) == NULL) return 99;
  fprintf(f, "%s\n", cwd);
  fclose(f);

  int status = 0;
  f = openBeside(dir, "status", "r");
  if (f != NULL) {
    if (fscanf(f, "%d", &status) != 1) status = 98;
    fclose(f);
  }
  return status;
}
