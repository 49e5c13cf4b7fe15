#pragma once
// The update run without its dialog: a message window on the calling thread
// whose handlers follow the dialog's message table, so the engine's steps
// run their whole chain. The run ends at the first message on which the
// dialog would close, restart or start the client.
#include <cstdint>
#include <vector>

#include "launcher/message_window.h"
#include "launcher/update_engine.h"

namespace vornw::launcher {

struct HeadlessUpdateResult {
  std::vector<unsigned> trace;  // every message handled; WM_COPYDATA as its record's code
  unsigned last = 0;            // the message that ended the run
};

class CHeadlessUpdate {
 public:
  explicit CHeadlessUpdate(UpdateEngineSettings settings = {}, LauncherEventReporter report = {});

  UpdateEngine& engine() { return engine_; }
  // Runs from `first` (1128 for an update check, 2056 for an install).
  HeadlessUpdateResult Run(unsigned first);

 private:
  std::intptr_t handle(unsigned message, std::uintptr_t wparam, std::intptr_t lparam);
  void end(unsigned message);

  CMessageWindow window_;
  UpdateEngine engine_;
  HeadlessUpdateResult result_;
};

}  // namespace vornw::launcher
