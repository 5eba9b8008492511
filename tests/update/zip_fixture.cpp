/*
 * Builds zip archive bytes for installation tests: make_zip writes the entries with libzip to
 * made.zip under scratch, reads the file back, deletes it and returns its bytes. Before that,
 * state_sizes patches the raw bytes for entries with a stated_size, walking from the end record
 * through the central directory with read_le and write_le32.
 */
#include "update/zip_fixture.h"

#include <zip.h>

#include <stdexcept>

#include "support/scoped.h"

namespace quorvane::testing {
namespace {

// Starts from the last byte so each shift moves it up; bytes 50 4B with width 2 give 0x4B50.
// bytes.at throws std::out_of_range past the end.
std::uint32_t read_le(const std::string& bytes, std::size_t at, int width) {
    std::uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i) {
        value =
            (value << 8) | static_cast<std::uint8_t>(bytes.at(at + static_cast<std::size_t>(i)));
    }
    return value;
}

void write_le32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes.at(at + static_cast<std::size_t>(i)) = static_cast<char>(value >> (8 * i));
}

// Puts each entry's stated size into its central-directory record and its local header. The
// archive has no comment, so the end record is its last 22 bytes.
void state_sizes(std::string& bytes, const std::vector<ZipEntry>& entries) {
    const std::size_t end = bytes.size() - 22;
    if (read_le(bytes, end, 4) != 0x06054b50) throw std::runtime_error("no end record");
    // Offset 16 of the end record holds where the central directory starts.
    std::size_t record = read_le(bytes, end + 16, 4);
    // The n-th central record is paired with the n-th entry, so records must follow the order
    // entries were added.
    for (const auto& entry : entries) {
        if (read_le(bytes, record, 4) != 0x02014b50) throw std::runtime_error("no central record");
        if (entry.stated_size) {
            // Offset 24 is the uncompressed size; offset 42 gives the local header's start, whose
            // size field lies 22 bytes in. The CRC and compressed size keep their real values.
            write_le32(bytes, record + 24, *entry.stated_size);
            write_le32(bytes, read_le(bytes, record + 42, 4) + 22, *entry.stated_size);
        }
        // Each record is 46 fixed bytes plus its name, extra field and comment lengths.
        record += 46 + read_le(bytes, record + 28, 2) + read_le(bytes, record + 30, 2) +
                  read_le(bytes, record + 32, 2);
    }
}

}  // namespace

std::vector<std::uint8_t> make_zip(const std::vector<ZipEntry>& entries,
                                   const std::filesystem::path& scratch) {
    const auto path = scratch / "made.zip";
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) throw std::runtime_error("zip_open failed");
    for (const auto& entry : entries) {
        zip_int64_t index = -1;
        if (entry.directory) {
            index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            zip_source_t* source =
                zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
            index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
            if (index < 0) zip_source_free(source);
        }
        if (index < 0) throw std::runtime_error("zip add failed: " + entry.name);
        if (entry.symlink) {
            // Unix mode 0120777, a symlink with all permissions, goes in the upper 16 bits.
            zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                             ZIP_OPSYS_UNIX, (0120777u) << 16);
        }
    }
    if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
    std::string bytes = read_file(path);
    std::filesystem::remove(path);
    // Patched only after zip_close, since libzip writes the real sizes.
    state_sizes(bytes, entries);
    return {bytes.begin(), bytes.end()};
}

}  // namespace quorvane::testing
