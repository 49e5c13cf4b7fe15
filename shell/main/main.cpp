/*
 * Passes the command line and the built-in assets to the shell.
 */
#include "shell/main/desktop_shell.h"
#include "shell_assets.h"

int main(int argc, char** argv) { return vornw::shell::desktop_shell_main(argc, argv, shell_assets()); }
