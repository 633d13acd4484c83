// PEM block splitting and writing.
#include "link/pem.hpp"

#include "link/base64.hpp"

namespace kestrel::link {
namespace {

constexpr std::string_view beginMark = "-----BEGIN ";
constexpr std::string_view endMark = "-----END ";
constexpr std::string_view dashes = "-----";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return trimRight(s);
}

// Next line of rest without its line break; rest moves past it.
std::string_view nextLine(std::string_view& rest) {
  auto nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Position of the next begin line at or after from, or npos.
std::size_t findBegin(std::string_view text, std::size_t from) {
  for (;;) {
    auto at = text.find(beginMark, from);
    if (at == std::string_view::npos || at == 0 || text[at - 1] == '\n') return at;
    from = at + 1;
  }
}

// Parses the block whose begin line starts at text[0]; on success rest is set
// to what follows its end line.
bool parseBlock(std::string_view text, PemBlock& block, std::string_view& rest) {
  std::string_view after = text.substr(beginMark.size());
  std::string_view beginLine = trimRight(nextLine(after));
  if (beginLine.size() < dashes.size() ||
      beginLine.substr(beginLine.size() - dashes.size()) != dashes) {
    return false;
  }
  block.Type = std::string(beginLine.substr(0, beginLine.size() - dashes.size()));

  // The body runs up to the first end line.
  std::size_t end = 0;
  for (std::size_t from = 0;; from = end + 1) {
    end = after.find(endMark, from);
    if (end == std::string_view::npos) return false;
    if (end == 0 || after[end - 1] == '\n') break;
  }
  std::string_view body = after.substr(0, end);
  std::string_view tail = after.substr(end + endMark.size());
  std::string_view endLine = nextLine(tail);
  if (trimRight(endLine) != block.Type + std::string(dashes)) return false;

  // Headers, when present, are the leading lines that hold a colon.
  while (!body.empty()) {
    std::string_view probe = body;
    std::string_view line = nextLine(probe);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) break;
    block.Headers.emplace_back(std::string(trimSpace(line.substr(0, colon))),
                               std::string(trimSpace(line.substr(colon + 1))));
    body = probe;
  }
  auto bytes = DecodeBase64(body, " \t\r\n");
  if (!bytes) return false;
  block.Bytes = std::move(bytes).value();
  rest = tail;
  return true;
}

}  // namespace

std::vector<PemBlock> DecodePemBlocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  std::size_t at = findBegin(text, 0);
  while (at != std::string_view::npos) {
    PemBlock block;
    std::string_view rest;
    if (parseBlock(text.substr(at), block, rest)) {
      blocks.push_back(std::move(block));
      at = findBegin(text, text.size() - rest.size());
    } else {
      at = findBegin(text, at + 1);
    }
  }
  return blocks;
}

std::string EncodePem(std::string_view type, std::string_view bytes) {
  const std::string b64 = EncodeBase64(bytes);
  std::string out;
  out.append(beginMark).append(type).append(dashes).push_back('\n');
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64).push_back('\n');
  }
  out.append(endMark).append(type).append(dashes).push_back('\n');
  return out;
}

}  // namespace kestrel::link
