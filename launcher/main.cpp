// Vorn.net Launcher.exe: brings the platform's files up to date and starts
// the platform client.
#include "launcher/launcher_app.h"

int main(int argc, char** argv) { return vornw::launcher::LauncherMain(argc, argv); }
