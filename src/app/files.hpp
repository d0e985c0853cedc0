#pragma once
// The application's own files in the configuration directory: the seed file porvane.key, the
// drafts file drafts.txt and the read marks read.txt.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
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

// The read marks in the order they were added. One thread adds them; any thread may read the
// first n of them once it knows that there were n (a task is given that number when it starts),
// so a task needs no copy of the marks.
class ReadLog {
 public:
  ReadLog();
  ~ReadLog();
  ReadLog(const ReadLog&) = delete;
  ReadLog& operator=(const ReadLog&) = delete;

  std::size_t size() const { return size_.load(std::memory_order_acquire); }
  std::string_view operator[](std::size_t i) const;
  // Only ever from one thread. Past about 16 million marks the log keeps no more. The view
  // returned stays valid as long as the log.
  std::string_view append(std::string_view id);

 private:
  static constexpr std::size_t kChunk = 4096;
  static constexpr std::size_t kChunks = 4096;
  static constexpr std::size_t kBlock = 64 * 1024;
  // The marks, as views of the texts below; a chunk is never moved once made.
  std::unique_ptr<std::atomic<std::string_view*>[]> chunks_;
  std::atomic<std::size_t> size_{0};
  // The marks' texts, kept in blocks one after the other (the writer's alone).
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t left_ = 0;  // room at the end of the last block
};

// The ids of the read marks, as views of a log's texts: each kept once, however many marks.
class MarkSet {
 public:
  bool contains(std::string_view id) const { return ids_.contains(id); }
  std::size_t count(std::string_view id) const { return contains(id) ? 1 : 0; }
  std::size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }
  auto begin() const { return ids_.begin(); }
  auto end() const { return ids_.end(); }
  // The same ids as texts of their own.
  operator std::set<std::string>() const { return std::set<std::string>(ids_.begin(), ids_.end()); }
  friend bool operator==(const MarkSet& a, const std::set<std::string>& b) {
    return a.size() == b.size() && std::all_of(b.begin(), b.end(), [&](const std::string& id) { return a.contains(id); });
  }

 private:
  friend struct ReadMarks;
  std::unordered_set<std::string_view> ids_;
};

// What a task knows of the read marks: the first `count` marks of a log.
struct ReadView {
  std::shared_ptr<const ReadLog> log = std::make_shared<const ReadLog>();
  std::size_t count = 0;
  std::size_t size() const { return count; }
  std::string_view operator[](std::size_t i) const { return (*log)[i]; }
  // A log of these marks (in their set's order).
  static ReadView of(const std::set<std::string>& ids);
  // The view holds exactly these marks.
  friend bool operator==(const ReadView& v, const std::set<std::string>& ids);
};

// Ids of the messages already opened, and the file they are appended to.
struct ReadMarks {
  std::filesystem::path path;
  MarkSet ids;
  // The same ids in the order they were added, for tasks; `ids` views its texts.
  std::shared_ptr<ReadLog> log = std::make_shared<ReadLog>();

  // The marks as they are now, for a task.
  ReadView view() const { return ReadView{log, log->size()}; }

  // Reads the file; a missing, unreadable or non-UTF-8 file gives no marks. A file that is not
  // regular or is too large gives no marks either, and its text in `refused`.
  static ReadMarks load(std::filesystem::path path, std::string* refused = nullptr);
  // Adds an id; the first time it is seen it is also appended to the file. A failed write is
  // dropped: the id stays marked for this run. Returns whether the id was new.
  bool mark(const std::string& id);
  // Adds an id as read from the file (nothing is written).
  void add(std::string_view id);
};

namespace ops {

// Drafts and read marks beyond this size are refused (neither read nor rewritten): they are
// never that large, and reading an endless file would exhaust memory.
inline constexpr std::uint64_t LOCAL_FILE_LIMIT = std::uint64_t{64} << 20;

// Takes group and other access away from the configuration directory (0700) and from the files
// of ours in it that exist: porvane.db with its -wal and -shm files, porvane.key, drafts.txt
// and read.txt (0600). Files that are not regular are not touched; symbolic links are never
// followed, and each is left alone with a text that says so. Returns one text per failure or
// link; nothing stops at a failure.
std::vector<std::string> tighten_config(const std::filesystem::path& dir);

// Removes the temporary files that a crash left beside the seed file and the drafts file in the
// configuration directory: regular files named ".porvane.key.~tmp~XXXXXX" or
// ".drafts.txt.~tmp~XXXXXX" (six letters or digits) whose last change is at least STALE_TEMPORARY
// old, so that no running instance can still be writing them. Nothing else is touched, neither a
// file a person named (".porvane.key.backup") nor a leftover of builds that wrote temporaries
// without the marker; a failure is passed over.
inline constexpr std::chrono::seconds STALE_TEMPORARY{60};
void remove_stale_temporaries(const std::filesystem::path& dir);

// The 32-byte root seed, or nothing when the file is missing, unreadable, not a regular file, of
// any other size or all zero bytes (which stand for no identity). At most 33 bytes are read. A
// path that exists but gives no seed also gives its text in `refused`: "cannot read {path}: not
// a regular file", or "{path} cannot be used: " and the reason ("permission denied", "it holds
// 33 bytes; a seed file holds exactly 32", "it holds 32 zero bytes, ...").
std::optional<SecretKey> load_key(const std::filesystem::path& path, std::string* refused = nullptr);
// Writes the seed through a temporary file (mode 0600, flushed to disk, renamed into place), so a
// crash leaves either the old file or the new one. Nothing that stands at the path is destroyed:
// a file or a symbolic link there is first moved aside in the same directory, to the first free
// name of "{path}.old", "{path}.old.1", ..., and that name is returned (nothing is returned when
// the path was free, or already held exactly this seed and was left as it is). When it cannot
// be moved aside, nothing is written and the failure says why: "cannot move {path} aside:
// {reason}; nothing was written". Something else at the path (a FIFO, a device, a directory) is
// neither moved nor replaced: "cannot write {path}: not a regular file". On a file system that
// can neither rename without replacing nor link, a free path gets the seed by an exclusive
// create, and a file standing there cannot be moved aside. Every other failure is "cannot write
// {path}: " and the system's reason ("no space left on device"), and leaves no file of its own.
Outcome<std::optional<std::filesystem::path>> save_key(const std::filesystem::path& path, const Key& seed);

// The calls behind the seed writer's renames (renameat2 with RENAME_NOREPLACE, then linkat where
// the flag is unknown): each returns 0 or -1 with errno, as the system's do. Only a test puts
// others here, to act as a file system that lacks them.
struct RenameCalls {
  int (*renameat2)(int from_dir, const char* from, int to_dir, const char* to, unsigned flags);
  int (*linkat)(int from_dir, const char* from, int to_dir, const char* to, int flags);
};
RenameCalls& rename_calls();

// Every readable draft record; a damaged record is skipped and reading goes on at the next
// record start. A missing or unreadable file gives no drafts. A file that is not regular or is
// larger than LOCAL_FILE_LIMIT gives no drafts, and its text in `refused`.
std::vector<Draft> load_drafts(const std::filesystem::path& path, std::string* refused = nullptr);
// Rewrites the whole file the same way as the seed file (mode 0600). Callers may ignore the
// result: the drafts stay in memory and the next save writes them all again. A file that
// load_drafts refuses is left as it is (false).
bool save_drafts(const std::filesystem::path& path, const std::vector<Draft>& drafts);

// One-line escaping of a draft field: no LF, CR or U+001F remains. unline(line(s)) == s.
std::string line(std::string_view text);
std::string unline(std::string_view text);

// The read-mark set of a read.txt text file (lines unchanged, CR before LF dropped). Refused as
// load_drafts refuses.
std::set<std::string> load_read_marks(const std::filesystem::path& path, std::string* refused = nullptr);
// The same marks one by one, in the file's order (a repeated one again); `expected` is told how
// many lines come before the first.
void each_read_mark(const std::filesystem::path& path, std::string* refused,
                    const std::function<void(std::string_view)>& take, std::size_t* expected = nullptr);
// Appends one id and a line feed, creating the file with mode 0600. An id holding a line break
// is not written, since it could not be read back as one mark; nor is anything appended to a
// file that is not regular or is over LOCAL_FILE_LIMIT.
bool append_read_mark(const std::filesystem::path& path, std::string_view id);

}  // namespace ops
}  // namespace porvane
