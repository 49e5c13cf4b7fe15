#pragma once
// Message boxes. Shown by the installed presenter (the framework installs a GTK
// dialog when a display is open), else written to the standard error stream.
// In a test build, when VORNW_TEST_MESSAGE_BOX_LOG names a file (see
// platform/test_seams.h), each box is also appended to it
// as one JSON line {"title":…,"text":…,"kind":…} (kind "info", "warning" or
// "error") and written to the standard error stream, but not shown.
#include <functional>
#include <string>
#include <string_view>

namespace vornw::platform {

enum class MessageBoxKind { info, warning, error };

void show_message_box(std::string_view title, std::string_view text,
                      MessageBoxKind kind = MessageBoxKind::error);

// Writes the box as one line "title: text" to the standard error stream.
void print_message_box(std::string_view title, std::string_view text);

using MessageBoxPresenter =
    std::function<void(std::string_view title, std::string_view text, MessageBoxKind kind)>;
void set_message_box_presenter(MessageBoxPresenter presenter);

}  // namespace vornw::platform
