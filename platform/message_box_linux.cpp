/*
 * Passes a message box to the installed presenter or, without one, prints it as a line. The
 * presenter is shared by the whole process and guarded by box_mutex, which in a test build also
 * covers appending a record. show_message_box picks the route under the lock and delivers the box
 * after releasing it.
 */
#include "platform/message_box.h"

#include "platform/append_file.h"
#include "platform/test_seams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace vornw::platform {
namespace {

std::mutex& box_mutex() {
  static std::mutex mutex;
  return mutex;
}

MessageBoxPresenter& presenter() {
  static MessageBoxPresenter installed;
  return installed;
}

#ifdef VORNW_TESTING
const char* kind_name(MessageBoxKind kind) {
  switch (kind) {
    case MessageBoxKind::info: return "info";
    case MessageBoxKind::warning: return "warning";
    // Leads to the return below, which also serves a value outside the enumeration.
    case MessageBoxKind::error: break;
  }
  return "error";
}

void append_record(const char* path, std::string_view title, std::string_view text,
                   MessageBoxKind kind) {
  nlohmann::json record = {{"title", std::string(title)},
                           {"text", std::string(text)},
                           {"kind", kind_name(kind)}};
  // Invalid UTF-8 is replaced, where the default handler would throw. The negative indent and
  // JSON's escaping of line breaks keep the record on one line.
  const std::string line =
      record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // One write per record, so records of several processes do not interleave.
  (void)append_to_file(path, line);
}
#endif

}  // namespace

void show_message_box(std::string_view title, std::string_view text, MessageBoxKind kind) {
  // Calling a copy outside the lock lets a presenter show another box or install a successor
  // without deadlock. A presenter replaced meanwhile may still receive this box.
  MessageBoxPresenter shown;
  {
    std::lock_guard lock(box_mutex());
#ifdef VORNW_TESTING
    if (const auto log = message_box_log_for_testing()) {
      append_record(log->c_str(), title, text, kind);
    } else {
      shown = presenter();
    }
#else
    shown = presenter();
#endif
  }
  if (shown) {
    shown(title, text, kind);
    return;
  }
  // Without a presenter (and always while boxes are recorded) the box goes to
  // the standard error stream.
  print_message_box(title, text);
}

void print_message_box(std::string_view title, std::string_view text) {
  const std::string line = std::string(title) + ": " + std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void set_message_box_presenter(MessageBoxPresenter next) {
  std::lock_guard lock(box_mutex());
  // An empty function removes the presenter, so later boxes are printed.
  presenter() = std::move(next);
}

}  // namespace vornw::platform
