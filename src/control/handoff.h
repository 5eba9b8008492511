#pragma once

// Hand-off links: quorvane://handoff/pr_… on the command line or from a second start become
// handoff.json for the service.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// The hand-off id an argument carries, after trimming white space and trailing slashes.
std::optional<std::string> handoff_id(std::string_view argument);

// Writes {"id":"<id>"} to handoff.json for the first argument that carries an id (the program
// path included in the scan). Errors are ignored.
void handle_handoff_links(const std::vector<std::string>& arguments);

}  // namespace quorvane
