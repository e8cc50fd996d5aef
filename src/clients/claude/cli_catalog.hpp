// The models, efforts and skills a running Claude Code process offers, and changing its model and
// effort with a read-back check.
#pragma once

#include <set>
#include <string>

#include "clients/claude/cli_process.hpp"
#include "core/json.hpp"

namespace pelorin::claude {

// {models, skills, currentModel, currentEffort, capabilities}; `refresh` asks the process for its
// model list first. `row_model` is shown when the process does not report its selection.
Json cli_catalog(CliProcess& process, bool refresh, const std::string& row_model);
// The ids of the skills the process offers.
std::set<std::string> cli_skill_ids(const CliProcess& process);
// Applies `model` / `effort` / `manualEffort` and checks the process reports them.
void apply_cli_settings(CliProcess& process, const Json& body);

}  // namespace pelorin::claude
