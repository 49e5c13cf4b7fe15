#pragma once
// The shell's entry: the start-up checks, the application with its state
// objects, handlers and set-up step, and the window event loop.
#include "base/result.h"
#include "framework/app.h"
#include "framework/asset_table.h"

namespace vornw::shell {

// Runs the shell with `assets` as its embedded pages. Returns the exit code only when start-up ends early (hand-off,
// another instance, a failed single-instance guard, an unusable web-view runtime); once the event loop runs
// the process ends from inside it (quit path: 0; building or set-up failed: 101).
int desktop_shell_main(int argc, char** argv, const framework::AssetTable& assets);

// Registers every module's settings object with the builder, each made from
// the environment now; the modules read them through the application.
void manage_module_settings(framework::Builder& builder);

// The set-up step, run once inside the event loop before the first window
// event: source.cfg, the main window, the tray, the wake thread, the start-up
// description and the start-up log line. An error is fatal (exit code 101).
Status setup_app(const framework::App& app);

// Prevents the close of the window "main"; every other event passes.
void on_window_event(const framework::Window& window, framework::WindowEvent& event);

}  // namespace vornw::shell
