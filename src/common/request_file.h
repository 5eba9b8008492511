#pragma once

// The request files the service leaves in the data folder are acted on once: each is deleted
// when seen, and one whose deletion fails is kept, not acted on again while it stays. A new
// request in its place is a new entry: the service writes a temporary file and renames it over
// the name, and a rewrite in place moves its change time, which no program can set.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace quorvane {

// Which entry of the folder a request is.
struct RequestEntry {
    dev_t device = 0;
    ino_t inode = 0;
    // The change time, its seconds and nanoseconds apart: any time a file may carry fits.
    std::int64_t changed_s = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const RequestEntry&) const = default;
};

// What the shell remembers of one request file between passes.
struct RequestMemo {
    std::optional<RequestEntry> seen;  // the entry last found new
    std::optional<RequestEntry> kept;  // the one a failed deletion left behind
};

// Whether the request at `path` is one to act on: present, and not the entry that a failed
// deletion kept. The deletion of a kept request is tried again here; once it has gone, it is
// forgotten.
bool request_is_new(const std::filesystem::path& path, RequestMemo& memo);

// Deletes a request that has been found new; a failed deletion keeps that entry.
void delete_request(const std::filesystem::path& path, RequestMemo& memo);

// Both at once, for a request whose content is never read: true when it is to be acted on.
bool take_request(const std::filesystem::path& path, RequestMemo& memo);

}  // namespace quorvane
