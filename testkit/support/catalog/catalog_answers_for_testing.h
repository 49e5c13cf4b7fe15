#pragma once
// The catalog's command bodies answered as the dispatcher answers them, for
// tests: the argument `request` read from the call's payload object by the
// records' rules, the reply as its JSON text, an error as a JSON string.
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/catalog/server_list.h"
#include "testkit/support/command_set/answer_for_testing.h"
#include "shell/signature_probe/signature_check.h"

namespace vornw::shell {

// catalog_games_list, catalog_games_detail, catalog_servers_list or
// catalog_servers_select; a failed test step for another name.
testing::CommandAnswer catalog_answer(std::string_view command, const nlohmann::json& payload,
                                      const CatalogSettings& settings, const SignatureProbeSettings& probe);

}  // namespace vornw::shell
