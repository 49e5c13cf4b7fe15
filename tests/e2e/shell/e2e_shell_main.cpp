// The shell program with the end-to-end pages in place of the front end.
#include "shell/main/desktop_shell.h"
#include "shell_e2e_pages.h"

int main(int argc, char** argv) { return vornw::shell::desktop_shell_main(argc, argv, shell_e2e_pages()); }
