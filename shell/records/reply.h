#pragma once
// Reply delivery: how a command's value or error becomes the one answer of its
// call. A value is written as JSON text (a record, a list, a text as a JSON
// string); a command that returns nothing answers `null`; an error text is
// turned into a JSON string that rejects the call, unchanged.
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/records/record.h"

namespace vornw {

// The answer of one call: `resolved` with the JSON text of the reply, or
// rejected with the error as a JSON string.
struct CommandReply {
  bool resolved = false;
  std::string json;
};

// The rejecting answer for an error text (the text as a JSON string, unchanged).
CommandReply reject_reply(std::string_view error);

// The answer of a command that returns nothing: `null`, or its error.
CommandReply make_reply(const Status& result);

// The answer of a command that returns a value: its written form, or its error.
template <class T>
CommandReply make_reply(const Result<T>& result) {
  if (!result) return reject_reply(result.error());
  return CommandReply{true, write_json(*result)};
}

}  // namespace vornw
