// Signature verification and download memory for a 256 MiB installer.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../bench.h"
#include "update/minisign.h"
#include "update/update_fixtures.h"
#include "update/updater.h"

namespace quorvane::bench {
namespace {

// 256 << 20 = 268,435,456 bytes.
constexpr std::size_t INSTALLER_SIZE = 256u << 20;

void write_installer(const std::filesystem::path& path) {
    // 2^17 words of 8 bytes make a 1 MiB block, so the loop below writes it 256 times.
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    // The xorshift steps below start from this fixed seed, so every run writes identical content.
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    std::ofstream out(path, std::ios::binary);
    // Each pass adds one whole block. 256 MiB is an exact multiple of the block size, so the file
    // ends at exactly INSTALLER_SIZE.
    for (std::size_t written = 0; written < INSTALLER_SIZE; written += block.size() * 8) {
        for (auto& word : block) {
            state ^= state << 13, state ^= state >> 7, state ^= state << 17;
            word = state;
        }
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(block.size() * 8));
    }
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
    // The buffer is sized from the file before reading, so the whole installer sits in memory for
    // the timed verifications.
    std::vector<std::uint8_t> bytes(std::filesystem::file_size(path));
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// kB figures of /proc/self/status.
long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        // rfind(field, 0) == 0 is a prefix test. stol skips the spaces and stops at " kB", so
        // "VmRSS:   1234 kB" gives 1234. A missing field gives -1.
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    }
    return -1;
}

void verify_256mib() {
    testing::TempFolder folder;
    testing::MinisignKeys keys(folder.path());
    auto file = folder.path() / "installer.exe";
    write_installer(file);
    auto signature = keys.sign(file, "version:0.1.33");
    auto pubkey = keys.pubkey_b64();
    auto bytes = read_bytes(file);

    // Once a verification fails, && short-circuits the later repetitions, so they skip the call
    // and ok stays false.
    bool ok = true;
    auto ours = time_repeated(
        5, [&] { ok = ok && verify_signature(bytes, signature, pubkey, "0.1.33").ok(); });
    int tool_rc = 0;
    auto tool = time_repeated(5, [&] {
        // OR-ing the exit codes keeps any non-zero result, so a single failing run marks the tool
        // as failed.
        tool_rc |= testing::run_program({"minisign", "-V", "-q", "-m", file.string(), "-x",
                                         file.string() + ".minisig", "-p",
                                         keys.public_key_file().string()});
    });
    std::printf("verify_signature, 256 MiB in memory: min %.1f ms, median %.1f ms, max %.1f ms%s\n",
                ours.min_ms, ours.median_ms, ours.max_ms, ok ? "" : "  (FAILED)");
    std::printf("minisign -Vm, same file and key:     min %.1f ms, median %.1f ms, max %.1f ms%s\n",
                tool.min_ms, tool.median_ms, tool.max_ms, tool_rc == 0 ? "" : "  (FAILED)");
    // A ratio above 1 means verify_signature took longer than the minisign tool.
    std::printf("ratio (ours / minisign, medians): %.2f\n", ours.median_ms / tool.median_ms);
}

// The -1 defaults stay in place when the pipe cannot be made or the child reports nothing.
struct DownloadMemory {
    long baseline_kb = -1;
    long peak_kb = -1;
    long bytes = -1;
};

// Runs the download in a child process, so its peak resident size is its own.
DownloadMemory measure_download(const testing::UpdateServer& server, const std::string& url,
                                const std::string& signature, const std::string& pubkey) {
    int fds[2];
    // The pipe carries the child's DownloadMemory back to the parent as raw bytes. Both sides are
    // the same program, so the layout matches.
    if (::pipe(fds) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        DownloadMemory result;
        // Taken in the child before the download starts, so growth is measured from this point.
        result.baseline_kb = status_kb("VmRSS:");
        UpdateDescription update;
        update.version = "0.1.33";
        update.url = url;
        update.signature = signature;
        update.current_version = *parse_semver("0.1.32");
        update.config.pubkey = pubkey;
        ExchangeOptions options;
        options.ca_bundle = server.ca_cert();
        auto bytes = download_update(update, options, {});
        result.bytes = bytes ? static_cast<long>(bytes->size()) : -1;
        if (!bytes) std::fprintf(stderr, "download failed: %s\n", bytes.error().c_str());
        result.peak_kb = status_kb("VmHWM:");
        // _exit ends the child without running atexit handlers or static destructors, which belong
        // to the parent's state.
        [[maybe_unused]] auto n = ::write(fds[1], &result, sizeof result);
        ::_exit(0);
    }
    ::close(fds[1]);
    DownloadMemory result;
    // The read blocks until the child writes. If the child ends without writing, it returns 0 and
    // the -1 defaults remain.
    [[maybe_unused]] auto n = ::read(fds[0], &result, sizeof result);
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return result;
}

void download_memory_256mib() {
    testing::UpdateServer server;
    testing::MinisignKeys keys(server.folder());
    auto file = server.folder() / "installer.exe";
    write_installer(file);
    auto signature = keys.sign(file, "version:0.1.33");
    server.set_routes({{"/sized", {{"file", file.string()}}},
                       {"/chunked", {{"file", file.string()}, {"chunked", true}}}});
    // The same file is served once with a Content-Length and once chunked, so memory use can be
    // compared between the two.
    for (const char* route : {"/sized", "/chunked"}) {
        auto m = measure_download(server, server.base_url() + route, signature, keys.pubkey_b64());
        double file_mib = static_cast<double>(INSTALLER_SIZE) / (1 << 20);
        // For example, a baseline of 10,240 kB and a peak of 272,384 kB give 256.0 MiB of growth,
        // which is 1.00 x the file.
        double grown_mib = static_cast<double>(m.peak_kb - m.baseline_kb) / 1024;
        // route[1] tells "/sized" from "/chunked".
        std::printf(
            "download %-8s (%s): %ld bytes, baseline RSS %.1f MiB, peak RSS %.1f MiB, "
            "growth %.1f MiB = %.2f x the file\n",
            route, route[1] == 's' ? "Content-Length" : "no length", m.bytes,
            m.baseline_kb / 1024.0, m.peak_kb / 1024.0, grown_mib, grown_mib / file_mib);
    }
}

// Both names start with "update/", so running with the filter "update" selects the pair.
QUORVANE_BENCH("update/verify_signature_256MiB", verify_256mib);
QUORVANE_BENCH("update/download_peak_memory_256MiB", download_memory_256mib);

}  // namespace
}  // namespace quorvane::bench
