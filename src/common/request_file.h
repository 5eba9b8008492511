#pragma once

// The request files the service leaves in the data folder are acted on once: each is deleted
// when seen, and one whose deletion fails is kept, not acted on again until it has gone and
// come back.

#include <filesystem>

namespace quorvane {

// Whether the request at `path` is one to act on: present, and not the one that a failed
// deletion kept. The deletion of a kept request is tried again here; once it has gone, it is
// forgotten.
bool request_is_new(const std::filesystem::path& path, bool& kept);

// Deletes a request that has been seen; a failed deletion keeps it.
void delete_request(const std::filesystem::path& path, bool& kept);

// Both at once, for a request whose content is never read: true when it is to be acted on.
bool take_request(const std::filesystem::path& path, bool& kept);

}  // namespace quorvane
