/*
 * Maps a command name to its catalog function and runs it through answer_with, which reads the
 * payload's "request" argument and turns the result into reply text. The settings are passed by
 * reference and used only during the call.
 */
#include "testkit/support/catalog/catalog_answers_for_testing.h"

#include <gtest/gtest.h>

#include "shell/catalog/catalog.h"
#include "shell/records/record.h"

namespace vornw::shell {

using testing::answer_with;

testing::CommandAnswer catalog_answer(std::string_view command, const nlohmann::json& payload,
                                      const CatalogSettings& settings, const SignatureProbeSettings& probe) {
  // Listing games takes just the probe settings; the other three bodies need the catalog settings
  // too.
  if (command == "catalog_games_list") {
    return answer_with<ListGamesRequest>(command, "request", payload,
                                         [&](const ListGamesRequest& r) { return catalog_games_list(probe, r); });
  }
  if (command == "catalog_games_detail") {
    return answer_with<GetGameDetailRequest>(command, "request", payload, [&](const GetGameDetailRequest& r) {
      return catalog_games_detail(settings, probe, r);
    });
  }
  if (command == "catalog_servers_list") {
    return answer_with<ListServersRequest>(command, "request", payload, [&](const ListServersRequest& r) {
      return catalog_servers_list(settings, probe, r);
    });
  }
  if (command == "catalog_servers_select") {
    return answer_with<SelectServerRequest>(command, "request", payload, [&](const SelectServerRequest& r) {
      return catalog_servers_select(settings, probe, r);
    });
  }
  // ADD_FAILURE marks the test as failed without stopping it, so the caller still receives an
  // answer: not ok and with empty text, which json() can't parse.
  ADD_FAILURE() << "no catalog body for " << command;
  return {};
}

}  // namespace vornw::shell
