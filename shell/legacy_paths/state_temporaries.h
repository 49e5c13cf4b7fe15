#pragma once
// The start-up clean-up of the shell's state folders.
#include <cstddef>

namespace vornw::shell {

// Removes the temporaries of atomic writes whose writer is gone (killed
// between writing and renaming) from the shell's state folders: the folder of
// Vornnet.db, the program folder, and the cache folder with its sub-folders
// (the web view's own data folder left out). Returns how many went.
std::size_t remove_stale_state_temporaries();

}  // namespace vornw::shell
