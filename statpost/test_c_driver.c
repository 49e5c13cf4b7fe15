/* Loads libStatpost.so with dlopen and calls its flat functions, for tests.
 *   statpost_c_driver LIBRARY RESULTS CALL [ARG...] ...
 * Each call takes as many arguments as its function; a NULL argument is
 * written "@null". One line "name code" per call goes to RESULTS. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

typedef int32_t (*fn0)(void);
typedef int32_t (*fn1)(const char*);
typedef int32_t (*fn2)(const char*, const char*);

static int arity(const char* name) {
  if (strcmp(name, "delAllSuperProperties") == 0) return 0;
  if (strcmp(name, "eventReport") == 0) return 2;
  return 1;
}

static const char* arg(const char* text) { return strcmp(text, "@null") == 0 ? NULL : text; }

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: statpost_c_driver LIBRARY RESULTS CALL [ARG...] ...\n");
    return 2;
  }
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 3;
  }
  FILE* results = fopen(argv[2], "w");
  if (!results) return 4;
  int i = 3;
  while (i < argc) {
    const char* name = argv[i++];
    const int n = arity(name);
    if (i + n > argc) {
      fprintf(stderr, "missing arguments for %s\n", name);
      return 5;
    }
    void* sym = dlsym(lib, name);
    if (!sym) {
      fprintf(results, "%s missing\n", name);
      fflush(results);
      i += n;
      continue;
    }
    int32_t code;
    if (n == 0)
      code = ((fn0)sym)();
    else if (n == 1)
      code = ((fn1)sym)(arg(argv[i]));
    else
      code = ((fn2)sym)(arg(argv[i]), arg(argv[i + 1]));
    i += n;
    fprintf(results, "%s %d\n", name, (int)code);
    fflush(results);
  }
  fclose(results);
  dlclose(lib);
  return 0;
}
