// Unicode simple case folding, so that keys differing only in letter case
// (including U+017F for s and U+212A for k) name the same field.
#include <algorithm>
#include <cstdint>
#include <iterator>

#include "link/json.hpp"
#include "link/utf8.hpp"

namespace kestrel::link::json {

namespace {

struct FoldRun {
  char32_t first;
  char32_t last;
  std::int32_t offset;
  std::uint32_t stride;
};

constexpr FoldRun foldRuns[] = {
#include "case_fold_table.inc"
};

char32_t foldCodePoint(char32_t cp) {
  auto after = std::upper_bound(std::begin(foldRuns), std::end(foldRuns), cp,
                                [](char32_t c, const FoldRun& r) { return c < r.first; });
  if (after == std::begin(foldRuns)) return cp;
  const FoldRun& run = *std::prev(after);
  if (cp > run.last || (cp - run.first) % run.stride != 0) return cp;
  return static_cast<char32_t>(static_cast<std::int32_t>(cp) + run.offset);
}

}  // namespace

std::string FoldCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + ('a' - 'A')) : text[i]);
      ++i;
      continue;
    }
    std::size_t n = utf8::SequenceLength(text, i);
    if (n == 0) {
      // Not text: kept as it is, so it can only match itself.
      out.push_back(text[i]);
      ++i;
      continue;
    }
    utf8::AppendCodePoint(out, foldCodePoint(utf8::DecodeSequence(text, i, n)));
    i += n;
  }
  return out;
}

}  // namespace kestrel::link::json
