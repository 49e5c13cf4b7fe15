#pragma once
// Message windows: hidden top-level windows with a class and a title that
// other processes of the same user find and send messages to, the per-thread
// message loop that runs their window procedures, sent and posted messages and
// copy-data between processes. The wire protocol is in message_windows.md.
//
//  - A class is registered once per process with its window procedure; a
//    second registration of the same name fails and leaves the first.
//  - A window belongs to the thread that created it: its procedure runs only
//    on that thread, inside get_message (sent messages) or dispatch_message
//    (posted ones). Windows are never shown.
//  - Windows are found by class and/or title, without regard to case, across
//    the user's processes; a window whose process died is not found.
//  - send_message waits until the procedure has returned and gives its result;
//    post_message only queues. Messages reach a window in the order sent.
//  - A thread reads its windows' messages itself, while it waits in
//    get_message; until then they wait at the window's socket (posts beyond
//    the system's connection backlog, 4096 here, hold the poster until the
//    thread reads).
//  - A window handle fits in 32 bits and is never 0.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/result.h"

namespace vornw::platform {

using WindowHandle = std::uint32_t;

// The message numbers, the window system's own, written here once for every
// program that sends or handles them (this layer, the launcher's dialog).
inline constexpr std::uint32_t WM_DESTROY = 0x0002;
inline constexpr std::uint32_t WM_CLOSE = 0x0010;
inline constexpr std::uint32_t WM_QUIT = 0x0012;
inline constexpr std::uint32_t WM_COPYDATA = 0x004A;
// A button's command: wparam is its command id.
inline constexpr std::uint32_t WM_COMMAND = 0x0111;
// The pointer: wparam holds the buttons down (MK_LBUTTON), lparam the point,
// y in the high 16 bits and x in the low 16.
inline constexpr std::uint32_t WM_MOUSEMOVE = 0x0200;
inline constexpr std::uint32_t WM_LBUTTONDOWN = 0x0201;
inline constexpr std::uint32_t WM_LBUTTONUP = 0x0202;
inline constexpr std::uint32_t MK_LBUTTON = 0x0001;
inline constexpr std::uint32_t WM_USER = 0x0400;
// The first of a program's private messages.
inline constexpr std::uint32_t WM_APP = 0x8000;

// What a WM_COPYDATA procedure receives through lparam (a pointer to this,
// valid only during the call; lparam 0 when the sender gave none).
struct CopyDataStruct {
  std::uint64_t dw_data = 0;
  std::uint32_t cb_data = 0;
  const void* lp_data = nullptr;
};

// The window procedure: (window, message, wparam, lparam) → result.
using WindowProc = std::function<std::int64_t(WindowHandle, std::uint32_t, std::uint64_t, std::int64_t)>;

struct Msg {
  WindowHandle hwnd = 0;
  std::uint32_t message = 0;
  std::uint64_t wparam = 0;
  std::int64_t lparam = 0;
};

// Registers a class for this process. Error "Class already exists." for a
// name registered before (compared without regard to case).
Status register_window_class(std::string_view class_name, WindowProc proc);

// Creates a hidden window of a registered class, owned by the calling thread.
// Errors: "Cannot find window class." for an unknown class, else the system's
// error text of the runtime folder or the socket.
Result<WindowHandle> create_window(std::string_view class_name, std::string_view title);

// Creates a window as create_window does (root only, else the EPERM text),
// registered in the meeting folder of the programs that run as `account`
// (game_meeting_dir) instead of our runtime folder: processes of that account
// find it and reach it, as do ours; every other account's are refused.
Result<WindowHandle> create_game_window(std::string_view class_name, std::string_view title, uid_t account);

// (The meeting folders: named_objects.h's game_meeting_dir. Root's senders
// look for windows in every meeting folder, an account's in its own.)

// Sends WM_DESTROY to the window and removes it; only its owning thread may.
// False for a window of another thread or no window.
bool destroy_window(WindowHandle window);

// Whether the window exists (in any of the user's processes).
bool is_window(WindowHandle window);

// The newest live window whose class and title match (none given: any),
// without regard to case.
std::optional<WindowHandle> find_window(std::optional<std::string_view> class_name,
                                        std::optional<std::string_view> title);

// Gets the next posted message of the calling thread's windows, running the
// procedures of sent messages while it waits. 1 with a message, 0 for the
// quit message (queued by post_quit_message, given once the queue is empty).
int get_message(Msg& msg);
// Keyboard translation: nothing to do for hidden windows.
void translate_message(const Msg& msg);
// Runs the window procedure of the message's window; 0 when it is gone.
std::int64_t dispatch_message(const Msg& msg);
// Asks the calling thread's loop to end with `exit_code`.
void post_quit_message(int exit_code);
// Default processing: WM_CLOSE destroys the window; everything gives 0.
std::int64_t default_window_proc(WindowHandle window, std::uint32_t message, std::uint64_t wparam,
                                 std::int64_t lparam);

// Queues a message without waiting for it to be handled. Errors: "Invalid
// window handle." for a missing window, "Access is denied." for a peer of
// another user, "Invalid message for a post." for WM_COPYDATA.
Status post_message(WindowHandle window, std::uint32_t message, std::uint64_t wparam, std::int64_t lparam);

// Sends a message and waits for the procedure's result, at most `limit` when
// given ("This operation returned because the timeout period expired.").
// Errors as post_message; a window destroyed meanwhile gives "Invalid window handle.".
Result<std::int64_t> send_message(WindowHandle window, std::uint32_t message, std::uint64_t wparam,
                                  std::int64_t lparam,
                                  std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Sends WM_COPYDATA with the number and the bytes (none: a null lpData, with
// cb_data as given); `wparam` names the sender's window. Errors as send_message.
Result<std::int64_t> send_copy_data(WindowHandle window, std::uint64_t wparam, std::uint64_t dw_data,
                                    std::optional<std::span<const std::uint8_t>> bytes,
                                    std::optional<std::chrono::milliseconds> limit = std::nullopt,
                                    std::uint32_t cb_data_without_bytes = 0);

// Sends WM_COPYDATA with a null COPYDATASTRUCT (lparam 0).
Result<std::int64_t> send_copy_data_without_struct(WindowHandle window,
                                                   std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace vornw::platform
