/*
 * Builds the single answer of a call; the reserve covers the text plus its quotes, so only escapes
 * make it grow.
 */
#include "shell/records/reply.h"

namespace vornw {

CommandReply reject_reply(std::string_view error) {
  std::string json;
  json.reserve(error.size() + 2);
  append_json_string(json, error);
  return CommandReply{false, std::move(json)};
}

CommandReply make_reply(const Status& result) {
  if (!result) return reject_reply(result.error());
  return CommandReply{true, "null"};
}

}  // namespace vornw
