#pragma once
// Ending the game's processes before its folder is deleted: only processes
// whose executable lies inside the folder (or inside its checked copies'
// folder, for a program of it started as root), together with every process
// they started (found by parent process id).
namespace vornw::shell {

// Ends (SIGKILL) every process whose executable lies inside the open folder
// `folder` (where the kernel has that folder now: no path is looked up again),
// and their descendants; waits briefly until they are gone. The number of
// processes signalled. Never fails.
int kill_processes_inside(int folder);

}  // namespace vornw::shell
