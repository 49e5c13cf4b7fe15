// The shell program with the benchmark page as its embedded pages.
#include "shell/main/desktop_shell.h"
#include "startup_bench_pages.h"

int main(int argc, char** argv) { return vornw::shell::desktop_shell_main(argc, argv, startup_bench_pages()); }
