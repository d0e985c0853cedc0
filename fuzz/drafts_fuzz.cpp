// ops::load_drafts on any file content: never fails, and the drafts it reads, saved again with
// save_drafts, read back the same.
#include <fstream>

#include "common.hpp"
#include "files.hpp"
#include "text.hpp"

using namespace porvane;

namespace {

// Overwrites the file each run; good() is read after close so a failed flush also fails the check.
void write(const std::filesystem::path& path, std::string_view content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  f.close();
  fuzz::check(f.good(), "drafts: cannot write the input file");
}

// Steps through s one character at a time, next_char advancing i, and reports any white space.
bool has_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (text::is_white_space(text::next_char(s, i))) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The same two file names serve every input and are overwritten each time.
  const auto in = fuzz::temp_dir() / "drafts.txt";
  const auto out = fuzz::temp_dir() / "again.txt";
  write(in, fuzz::text_of(data, size));

  const std::vector<Draft> drafts = ops::load_drafts(in);
  for (const Draft& d : drafts) {
    fuzz::check(!d.id.empty() && !has_space(d.id), "load_drafts: an id that is no token", d.id);
    fuzz::check(!d.in_reply_to || (!d.in_reply_to->empty() && *d.in_reply_to != "-" && !has_space(*d.in_reply_to)),
                "load_drafts: an in-reply-to that is no token");
  }

  // Saving what was loaded and loading again must give equal drafts, a round trip over whatever
  // the first load accepted.
  fuzz::check(ops::save_drafts(out, drafts), "save_drafts: failed");
  const std::vector<Draft> again = ops::load_drafts(out);
  fuzz::check(again == drafts, "save_drafts then load_drafts: different drafts");
  return 0;
}
