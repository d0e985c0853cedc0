#pragma once
// The application's own files in the configuration directory: the seed file porvane.key, the
// drafts file drafts.txt and the read marks read.txt.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.hpp"
#include "headers.hpp"

namespace porvane {

// One saved compose form.
struct Draft {
  std::string id;
  std::string to;
  std::string subject;
  std::string body;                       // may hold line breaks
  std::vector<std::string> headers;       // extra header lines as typed, unchecked
  std::optional<std::string> in_reply_to;
  std::int64_t at = 0;                    // when it was saved, Unix seconds

  bool operator==(const Draft&) const = default;
};

// Ids of the messages already opened, and the file they are appended to.
struct ReadMarks {
  std::filesystem::path path;
  std::set<std::string> ids;

  // Reads the file; a missing, unreadable or non-UTF-8 file gives no marks.
  static ReadMarks load(std::filesystem::path path);
  // Adds an id; the first time it is seen it is also appended to the file. A failed write is
  // dropped: the id stays marked for this run. Returns whether the id was new.
  bool mark(const std::string& id);
};

namespace ops {

// The 32-byte root seed, or nothing when the file is missing, unreadable or of any other size.
std::optional<SecretKey> load_key(const std::filesystem::path& path);
// Writes the seed through a temporary file (mode 0600, flushed to disk, renamed over the path), so
// a crash leaves either the old file or the new one. Fails with the system's error text alone.
Outcome<> save_key(const std::filesystem::path& path, const Key& seed);

// Every readable draft record; a damaged record is skipped and reading goes on at the next
// "draft2" record. A missing or unreadable file gives no drafts.
std::vector<Draft> load_drafts(const std::filesystem::path& path);
// Rewrites the whole file the same way as the seed file (mode 0600). Callers may ignore the
// result: the drafts stay in memory and the next save writes them all again.
bool save_drafts(const std::filesystem::path& path, const std::vector<Draft>& drafts);

// One-line escaping of a draft field: no LF, CR or U+001F remains. unline(line(s)) == s.
std::string line(std::string_view text);
std::string unline(std::string_view text);

// The read-mark set of a read.txt text file (lines unchanged, CR before LF dropped).
std::set<std::string> load_read_marks(const std::filesystem::path& path);
// Appends one id and a line feed, creating the file with mode 0600. An id holding a line break
// is not written, since it could not be read back as one mark.
bool append_read_mark(const std::filesystem::path& path, std::string_view id);

}  // namespace ops
}  // namespace porvane
