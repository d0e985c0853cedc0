#include "files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <charconv>
#include <limits>
#include <system_error>
#include <variant>

#include "text.hpp"

namespace porvane {
namespace {

namespace fs = std::filesystem;

std::string os_error(int err) { return std::generic_category().message(err); }

// The system's error text to stand inside a sentence: "permission denied".
std::string os_reason(int err) {
  std::string text = os_error(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// A file opened only when it is a regular file. O_NONBLOCK keeps a FIFO from hanging the open
// (reads and writes of a regular file never block on it); fstat then refuses every other type,
// so that neither a FIFO nor a device such as /dev/zero is read or written.
struct RegularFile {
  int fd = -1;
  bool not_regular = false;  // it exists, but is not a regular file
  int err = 0;               // why the open failed
  struct stat st {};
};

RegularFile open_regular(const fs::path& path, int flags, mode_t create_mode = 0) {
  RegularFile o;
  o.fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, create_mode);
  if (o.fd < 0) {
    o.err = errno;
    // A FIFO without a reader refuses a non-blocking open for writing.
    o.not_regular = o.err == ENXIO;
    return o;
  }
  if (::fstat(o.fd, &o.st) != 0 || !S_ISREG(o.st.st_mode)) {
    o.not_regular = S_ISREG(o.st.st_mode) == 0 && o.st.st_mode != 0;
    ::close(o.fd);
    o.fd = -1;
  }
  return o;
}

bool over_limit(std::uint64_t size) { return size > ops::LOCAL_FILE_LIMIT; }

std::string not_regular_text(const fs::path& path) {
  return path.string() + " is not a regular file; it was not read and is left as it is";
}

std::string too_large_text(const fs::path& path) {
  return path.string() + " is larger than 64 MiB; it was not read and is left as it is";
}

// The whole content of a regular file of at most LOCAL_FILE_LIMIT bytes, or nothing. A file of
// another type or size also gives its text in `refused`.
std::optional<std::string> read_file(const fs::path& path, std::string* refused) {
  RegularFile f = open_regular(path, O_RDONLY);
  if (f.fd < 0) {
    if (f.not_regular && refused) *refused = not_regular_text(path);
    return std::nullopt;
  }
  std::string out;
  bool failed = false;
  if (over_limit(static_cast<std::uint64_t>(f.st.st_size))) {
    failed = true;
  } else {
    out.reserve(static_cast<std::size_t>(f.st.st_size));
  }
  char buf[8192];
  while (!failed) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(f.fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    failed = over_limit(out.size());  // it grew while being read
  }
  ::close(f.fd);
  if (failed) {
    if (refused) *refused = too_large_text(path);
    return std::nullopt;
  }
  return out;
}

// Whether an existing file at path must be left as it is: not a regular file, or too large.
bool must_be_left(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISREG(st.st_mode) || over_limit(static_cast<std::uint64_t>(st.st_size));
}

// Takes group and other access away from one regular file or directory that exists; a failure
// is added to `failures`. A symbolic link is never followed: what it points to may lie outside
// the directory and belong to anything. It is left alone, and `failures` says so.
void tighten(const fs::path& path, bool directory, std::vector<std::string>& failures) {
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW | (directory ? O_DIRECTORY : 0);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      failures.push_back(path.string() + " is a symbolic link; its access was not restricted and it is left as it is");
    } else if (err != ENOENT && err != ENXIO) {
      failures.push_back("cannot restrict access to " + path.string() + ": " + os_error(err));
    }
    return;
  }
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if ((directory || S_ISREG(st.st_mode)) && (st.st_mode & 077) != 0) {
    if (::fchmod(fd, st.st_mode & 07700) != 0) err = errno;
  }
  ::close(fd);
  if (err != 0) failures.push_back("cannot restrict access to " + path.string() + ": " + os_error(err));
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes all of data to fd, flushes it to disk and closes fd: 0, or the errno of the first step
// that failed.
int write_sync_close(int fd, std::string_view data) {
  errno = 0;
  int err = 0;
  if (!write_all(fd, data) || ::fsync(fd) != 0) err = errno ? errno : EIO;
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

fs::path dir_of(const fs::path& path) {
  fs::path dir = path.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// The hidden name of a temporary file beside the file `name`: "." + name + ".~tmp~" + six letters
// or digits, as mkostemp fills them in. The marker makes it a name no person would give a file,
// so that start-up removes only what this program left (".porvane.key.backup" is a user's copy).
std::string temp_prefix(const std::string& name) { return "." + name + ".~tmp~"; }
constexpr std::size_t kTempLetters = 6;

// A complete temporary file beside path holding data (mode 0600), flushed to disk. Returns its
// name, or the errno of the step that failed (nothing is left behind then).
std::variant<std::string, int> write_temp(const fs::path& path, std::string_view data) {
  std::string tmp = (dir_of(path) / (temp_prefix(path.filename().string()) + std::string(kTempLetters, 'X'))).string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  // mkostemp's 0600 is narrowed by the umask; the file is its owner's to read and write, whatever
  // the umask.
  int err = ::fchmod(fd, 0600) != 0 ? errno : 0;
  if (err != 0) {
    ::close(fd);
  } else {
    err = write_sync_close(fd, data);
  }
  if (err != 0) {
    ::unlink(tmp.c_str());
    return err;
  }
  return tmp;
}

// Makes the renames in the directory durable; a failure here leaves complete files either way.
void sync_dir(const fs::path& path) {
  int dfd = ::open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// Replaces the file at path with data so that a crash leaves the old content or the new one,
// never a part: a temporary file beside it (mode 0600), flushed, then renamed over it.
// Returns 0 or the errno of the step that failed.
int replace_file(const fs::path& path, std::string_view data) {
  auto tmp = write_temp(path, data);
  if (const int* err = std::get_if<int>(&tmp)) return *err;
  const std::string& name = std::get<std::string>(tmp);
  if (::rename(name.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(name.c_str());
    return err;
  }
  sync_dir(path);
  return 0;
}

// What rename_no_replace gives on a file system that can neither rename without replacing nor
// make a second link (vfat, exFAT, some FUSE file systems): no name can be given there without a
// risk to what may stand at it.
constexpr int kNoSafeRename = -1;

// Gives the entry `from` the name `to` only while nothing has that name: never replaces what is
// there (EEXIST then). A symbolic link is renamed itself, never what it points to. Returns 0, the
// errno of the failure, or kNoSafeRename.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  const ops::RenameCalls& calls = ops::rename_calls();
  if (calls.renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a second link, taken only where no name stands, then the
  // first one goes.
  if (calls.linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) {
    const int err = errno;
    return err == EPERM || err == EOPNOTSUPP || err == ENOSYS ? kNoSafeRename : err;
  }
  if (::unlink(from.c_str()) != 0) {
    const int err = errno;
    ::unlink(to.c_str());
    return err;
  }
  return 0;
}

// The reason of a failed rename_no_replace, to stand inside a sentence.
std::string rename_reason(int err) {
  return err == kNoSafeRename ? "its file system can neither rename without replacing nor link" : os_reason(err);
}

// Creates path, which nothing may hold, with data (mode 0600), flushed to disk: 0 or the errno of
// the step that failed. What it created is removed again after a failure.
int write_new(const fs::path& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  struct stat made {};
  int err = ::fstat(fd, &made) != 0 ? errno : ::fchmod(fd, 0600) != 0 ? errno : 0;
  if (err != 0) {
    ::close(fd);
  } else {
    err = write_sync_close(fd, data);
  }
  if (err != 0) {
    // Only the file made here: whatever took its name since stays.
    struct stat now {};
    if (::lstat(path.c_str(), &now) == 0 && now.st_dev == made.st_dev && now.st_ino == made.st_ino) {
      ::unlink(path.c_str());
    }
  }
  return err;
}

// Names tried for what stands at the seed path before a new seed takes its place.
constexpr int kAsideNames = 1000;

// Moves what stands at path to the first free name of "{path}.old", "{path}.old.1", ... in the
// same directory: the rename keeps its content, its mode and, for a link, the link itself.
// Returns the new name, or the errno of the failure (nothing moved then).
std::variant<fs::path, int> move_aside(const fs::path& path) {
  for (int n = 0; n < kAsideNames; ++n) {
    fs::path aside = path;
    aside += n == 0 ? std::string(".old") : ".old." + std::to_string(n);
    const int err = rename_no_replace(path, aside);
    if (err == 0) return aside;
    if (err != EEXIST) return err;
  }
  return EEXIST;
}

// Whether the regular file at path holds exactly these 32 bytes (reading at most 33).
bool holds_exactly(const fs::path& path, const Key& seed) {
  const RegularFile f = open_regular(path, O_RDONLY);
  if (f.fd < 0) return false;
  Secret<33> buf;
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(f.fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(f.fd);
  return got == seed.size() && std::equal(seed.begin(), seed.end(), buf.data());
}

// Lines at LF; a CR before an LF goes with it; a final LF adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto lf = text.find('\n');
    auto line = text.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

// Tokens separated by runs of white space.
std::vector<std::string_view> tokens(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = 0;
  bool in_token = false;
  while (i < line.size()) {
    std::size_t at = i;
    bool space = text::is_white_space(text::next_char(line, i));
    if (space && in_token) out.push_back(line.substr(start, at - start));
    if (!space && !in_token) start = at;
    in_token = !space;
  }
  if (in_token) out.push_back(line.substr(start));
  return out;
}

// A signed 64-bit decimal: optional '+' or '-', then digits only, in range.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > max + 1) return std::nullopt;
    return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min()
                                : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > max) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// One record starting at lines[i], with its length in lines; nothing when it is damaged.
std::optional<std::pair<Draft, std::size_t>> parse_record(const std::vector<std::string_view>& lines,
                                                          std::size_t i) {
  auto t = tokens(lines[i]);
  if (t.size() < 3) return std::nullopt;
  auto at = parse_i64(t[2]);
  if (!at) return std::nullopt;
  std::size_t len;
  if (t[0] == "draft")
    len = 4;
  else if (t[0] == "draft2" && i + 4 < lines.size())
    len = 5;
  else
    return std::nullopt;
  for (std::size_t k = i; k < i + len; ++k)
    if (!text::valid_utf8(lines[k])) return std::nullopt;

  Draft d;
  d.id = std::string(t[1]);
  d.at = *at;
  if (t.size() > 3 && t[3] != "-") d.in_reply_to = std::string(t[3]);
  d.to = ops::unline(lines[i + 1]);
  d.subject = ops::unline(lines[i + 2]);
  d.body = ops::unline(lines[i + 3]);
  if (len == 5 && !lines[i + 4].empty()) {
    std::string_view h = lines[i + 4];
    for (;;) {
      auto us = h.find('\x1f');
      d.headers.push_back(ops::unline(h.substr(0, us)));
      if (us == std::string_view::npos) break;
      h.remove_prefix(us + 1);
    }
  }
  return std::pair{std::move(d), len};
}

// The number of lines of a record by the tag of its first line; 0 for an unknown tag.
std::size_t record_length(std::string_view line) {
  auto t = tokens(line);
  if (t.empty()) return 0;
  return t[0] == "draft2" ? 5 : t[0] == "draft" ? 4 : 0;
}

}  // namespace

ReadLog::ReadLog() : chunks_(new std::atomic<std::string_view*>[kChunks]) {
  for (std::size_t i = 0; i < kChunks; ++i) chunks_[i].store(nullptr, std::memory_order_relaxed);
}

ReadLog::~ReadLog() {
  for (std::size_t i = 0; i < kChunks; ++i) delete[] chunks_[i].load(std::memory_order_relaxed);
}

std::string_view ReadLog::operator[](std::size_t i) const {
  return chunks_[i / kChunk].load(std::memory_order_acquire)[i % kChunk];
}

std::string_view ReadLog::append(std::string_view id) {
  const std::size_t n = size_.load(std::memory_order_relaxed);
  if (n >= kChunk * kChunks) return {};
  std::string_view* chunk = chunks_[n / kChunk].load(std::memory_order_relaxed);
  if (!chunk) {
    chunk = new std::string_view[kChunk];
    chunks_[n / kChunk].store(chunk, std::memory_order_release);
  }
  // The text goes at the end of the last block, or into a new one (a block of its own when it
  // is larger than a block).
  if (blocks_.empty() || id.size() > left_) {
    const std::size_t size = std::max(kBlock, id.size());
    blocks_.push_back(std::make_unique<char[]>(size));
    left_ = size;
  }
  char* at = blocks_.back().get() + (id.size() > kBlock ? 0 : kBlock - left_);
  std::copy(id.begin(), id.end(), at);
  left_ -= id.size();
  chunk[n % kChunk] = std::string_view(at, id.size());
  size_.store(n + 1, std::memory_order_release);
  return chunk[n % kChunk];
}

ReadView ReadView::of(const std::set<std::string>& ids) {
  auto log = std::make_shared<ReadLog>();
  for (const std::string& id : ids) log->append(id);
  return ReadView{log, log->size()};
}

bool operator==(const ReadView& v, const std::set<std::string>& ids) {
  std::set<std::string> marks;
  for (std::size_t i = 0; i < v.count; ++i) marks.emplace(v[i]);
  return marks == ids;
}

void ReadMarks::add(std::string_view id) {
  if (ids.contains(id)) return;
  const std::string_view kept = log->append(id);
  if (kept.data()) ids.ids_.insert(kept);
}

ReadMarks ReadMarks::load(std::filesystem::path path, std::string* refused) {
  ReadMarks marks;
  std::size_t expected = 0;
  ops::each_read_mark(
      path, refused,
      [&](std::string_view id) {
        if (marks.ids.empty()) marks.ids.ids_.reserve(expected);
        marks.add(id);
      },
      &expected);
  marks.path = std::move(path);
  return marks;
}

bool ReadMarks::mark(const std::string& id) {
  if (ids.contains(id)) return false;
  add(id);
  ops::append_read_mark(path, id);
  return true;
}

namespace ops {

RenameCalls& rename_calls() {
  static RenameCalls calls{::renameat2, ::linkat};
  return calls;
}

std::vector<std::string> tighten_config(const std::filesystem::path& dir) {
  std::vector<std::string> failures;
  tighten(dir, true, failures);
  for (const char* name : {"porvane.db", "porvane.db-wal", "porvane.db-shm", "porvane.key", "drafts.txt", "read.txt"})
    tighten(dir / name, false, failures);
  return failures;
}

void remove_stale_temporaries(const std::filesystem::path& dir) {
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return;
  }
  const auto ours = [](std::string_view name) {
    for (const char* file : {"porvane.key", "drafts.txt"}) {
      const std::string prefix = temp_prefix(file);
      if (name.size() != prefix.size() + kTempLetters || !name.starts_with(prefix)) continue;
      const std::string_view letters = name.substr(prefix.size());
      if (std::all_of(letters.begin(), letters.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
          })) {
        return true;
      }
    }
    return false;
  };
  const std::int64_t now = ::time(nullptr);
  while (const dirent* e = ::readdir(d)) {
    if (!ours(e->d_name)) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // A file changed within the last minute may still be written by another instance.
    if (static_cast<std::int64_t>(st.st_mtime) > now - STALE_TEMPORARY.count()) continue;
    ::unlinkat(dfd, e->d_name, 0);
  }
  ::closedir(d);
}

std::optional<SecretKey> load_key(const std::filesystem::path& path, std::string* refused) {
  const auto unusable = [&](const std::string& why) {
    if (refused) *refused = path.string() + " cannot be used: " + why;
  };
  const RegularFile f = open_regular(path, O_RDONLY);
  if (f.fd < 0) {
    struct stat st {};
    if (f.not_regular) {
      if (refused) *refused = "cannot read " + path.string() + ": not a regular file";
    } else if (f.err != ENOENT) {
      unusable(os_reason(f.err));
    } else if (::lstat(path.c_str(), &st) == 0) {
      unusable("it is a symbolic link to a file that does not exist");
    }
    return std::nullopt;
  }
  const int fd = f.fd;
  // One byte more than a seed, to tell a longer file apart without reading all of it: a huge or
  // endless file is never read whole.
  Secret<33> buf;
  std::size_t got = 0;
  int err = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (err != 0) {
    unusable(os_reason(err));
    return std::nullopt;
  }
  if (got != 32) {
    // All of a shorter file was read; a longer one tells its size without being read whole.
    if (got < buf.size()) {
      unusable("it holds " + std::to_string(got) + (got == 1 ? " byte" : " bytes") + "; a seed file holds exactly 32");
    } else if (f.st.st_size > 32) {
      unusable("it holds " + std::to_string(f.st.st_size) + " bytes; a seed file holds exactly 32");
    } else {
      unusable("it holds more than 32 bytes; a seed file holds exactly 32");  // it grew while read
    }
    return std::nullopt;
  }
  if (no_identity(ByteView(buf.data(), 32))) {
    unusable("it holds 32 zero bytes, a seed whose keys anyone can derive");
    return std::nullopt;
  }
  SecretKey seed;
  std::copy(buf.data(), buf.data() + 32, seed.data());
  return seed;
}

Outcome<std::optional<std::filesystem::path>> save_key(const std::filesystem::path& path, const Key& seed) {
  struct stat st {};
  const bool exists = ::lstat(path.c_str(), &st) == 0;
  // A FIFO, a device or a directory is put there on purpose, and something may be using it:
  // it is neither replaced nor moved.
  if (exists && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    return Failure{"cannot write " + path.string() + ": not a regular file"};
  }
  // The same seed already: nothing to keep aside, nothing to write.
  if (exists && S_ISREG(st.st_mode) && holds_exactly(path, seed)) return std::optional<std::filesystem::path>{};

  const std::string p = path.string();
  const std::string_view bytes(reinterpret_cast<const char*>(seed.data()), seed.size());
  auto tmp = write_temp(path, bytes);
  if (const int* err = std::get_if<int>(&tmp)) return Failure{"cannot write " + p + ": " + os_reason(*err)};
  const std::string& name = std::get<std::string>(tmp);

  // What stands there, a seed perhaps, or a link to one, is only ever moved, never replaced.
  std::optional<std::filesystem::path> aside;
  if (exists) {
    auto moved = move_aside(path);
    if (const int* err = std::get_if<int>(&moved)) {
      ::unlink(name.c_str());
      const std::string why = *err != EEXIST ? rename_reason(*err)
                                             : p + ".old to " + p + ".old." + std::to_string(kAsideNames - 1) +
                                                   " are all taken";
      return Failure{"cannot move " + p + " aside: " + why + "; nothing was written"};
    }
    aside = std::get<std::filesystem::path>(moved);
  }
  const int err = rename_no_replace(name, path);
  if (err == kNoSafeRename && !aside) {
    // No rename can be trusted here, but the path was free: the seed is written on it directly,
    // and the exclusive create takes nothing that appeared there meanwhile.
    ::unlink(name.c_str());
    if (const int direct = write_new(path, bytes); direct != 0) {
      return Failure{"cannot write " + p + ": " + os_reason(direct)};
    }
    sync_dir(path);
    return aside;
  }
  if (err != 0) {
    ::unlink(name.c_str());
    std::string text = "cannot write " + p + ": " + rename_reason(err);
    // Put back what was moved; if that cannot be done either, say where it is.
    if (aside && rename_no_replace(*aside, path) != 0) text += "; what stood at " + p + " is now " + aside->string();
    return Failure{text};
  }
  sync_dir(path);
  return aside;
}

std::string line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\x1f': out += "\\\x1e"; break;
      default: out += c;
    }
  }
  return out;
}

std::string unline(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\' || i + 1 == text.size()) {
      out += c;
      continue;
    }
    char n = text[++i];
    out += n == 'n' ? '\n' : n == 'r' ? '\r' : n == '\x1e' ? '\x1f' : n;
  }
  return out;
}

std::vector<Draft> load_drafts(const std::filesystem::path& path, std::string* refused) {
  std::vector<Draft> drafts;
  auto content = read_file(path, refused);
  if (!content) return drafts;
  auto lines = split_lines(*content);
  std::size_t i = 0;
  while (lines.size() - i >= 4) {
    if (auto rec = parse_record(lines, i)) {
      drafts.push_back(std::move(rec->first));
      i += rec->second;
      continue;
    }
    // A damaged record costs only itself. When its tag tells its length, all of it is passed over,
    // since its own lines may look like a record start (a subject "draft2 ..." is legal text);
    // otherwise reading goes on at the next line that starts a readable record of either kind.
    const std::size_t length = record_length(lines[i]);
    i = length == 0 ? i + 1 : std::min(i + length, lines.size());
  }
  return drafts;
}

bool save_drafts(const std::filesystem::path& path, const std::vector<Draft>& drafts) {
  if (must_be_left(path)) return false;
  std::string out;
  for (const auto& d : drafts) {
    out += "draft2 " + d.id + " " + std::to_string(d.at) + " " + d.in_reply_to.value_or("-") + "\n";
    out += line(d.to) + "\n";
    out += line(d.subject) + "\n";
    out += line(d.body) + "\n";
    for (std::size_t k = 0; k < d.headers.size(); ++k) {
      if (k != 0) out += '\x1f';
      out += line(d.headers[k]);
    }
    out += "\n";
  }
  return replace_file(path, out) == 0;
}

void each_read_mark(const std::filesystem::path& path, std::string* refused,
                    const std::function<void(std::string_view)>& take, std::size_t* expected) {
  auto content = read_file(path, refused);
  if (!content || !text::valid_utf8(*content)) return;
  const auto lines = split_lines(*content);
  if (expected) *expected = lines.size();
  for (auto l : lines) take(l);
}

std::set<std::string> load_read_marks(const std::filesystem::path& path, std::string* refused) {
  std::set<std::string> ids;
  each_read_mark(path, refused, [&](std::string_view id) { ids.emplace(id); });
  return ids;
}

bool append_read_mark(const std::filesystem::path& path, std::string_view id) {
  if (id.find_first_of("\r\n") != std::string_view::npos) return false;
  const RegularFile f = open_regular(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (f.fd < 0) return false;
  const int fd = f.fd;
  if (over_limit(static_cast<std::uint64_t>(f.st.st_size))) {
    ::close(fd);
    return false;
  }
  bool ok = write_all(fd, std::string(id) + "\n");
  ok = ::close(fd) == 0 && ok;
  return ok;
}

}  // namespace ops
}  // namespace porvane
