// message::parse_frontmatter never fails; the body it returns is the end of the text; a block it
// reads can be written again with build_frontmatter and reads back the same; accept_field
// never fails either.
#include "common.hpp"
#include "message.hpp"
#include "text.hpp"

using namespace porvane;

namespace {

bool valid_key(std::string_view k) {
  if (k.empty() || k.size() > 64) return false;
  for (char c : k)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::text_of(data, size);
  const auto [map, body] = message::parse_frontmatter(in);

  fuzz::check(in.ends_with(body), "parse_frontmatter: the body is not the end of the text");
  if (map.empty()) {
    // Either no block (the whole text) or an empty one ("---\n---" and a line feed or the end).
    fuzz::check(body == in || (in.starts_with("---\n---") && in.size() - body.size() <= 8),
                "parse_frontmatter: an empty map with a cut body");
  } else {
    fuzz::check(in.starts_with("---\n"), "parse_frontmatter: a block without its opening line");
    fuzz::check(map.size() <= 64, "parse_frontmatter: more than 64 headers");
  }

  HeaderList headers;
  std::size_t block = 0;
  for (const auto& [k, v] : map) {
    fuzz::check(valid_key(k), "parse_frontmatter: a key breaking the rules", k);
    fuzz::check(v.find('\n') == std::string::npos, "parse_frontmatter: a value holding a line feed");
    fuzz::check(text::trim(v) == v, "parse_frontmatter: an untrimmed value", v);
    headers.emplace_back(k, v);
    block += k.size() + 2 + v.size() + 1;
  }

  (void)message::accept_field(map);

  // Written again (": " may make the lines longer than they were), the block reads back the same
  // as long as it stays within the reader's byte budget.
  if (block <= 4096) {
    const std::string again = message::build_frontmatter(headers, body);
    const auto [map2, body2] = message::parse_frontmatter(again);
    fuzz::check(map2 == map, "build then parse: different headers");
    fuzz::check(body2 == body, "build then parse: different body");
  }
  return 0;
}
