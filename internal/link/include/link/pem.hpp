// PEM blocks (RFC 7468 framing, with the RFC 1421 headers some tools still
// write): splitting a file into its blocks and writing one block.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrel::link {

struct PemBlock {
  std::string Type;                                          // the word(s) after "BEGIN "
  std::vector<std::pair<std::string, std::string>> Headers;  // "Name: value" lines, usually none
  std::string Bytes;                                         // the decoded body
};

// Every well-formed block of text, in order. Text outside blocks is ignored,
// and a block with a broken body or no matching end line is skipped.
std::vector<PemBlock> DecodePemBlocks(std::string_view text);

// One block: begin line, the Base64 body in lines of 64 characters, end line,
// each ended by a line feed, no headers.
std::string EncodePem(std::string_view type, std::string_view bytes);

}  // namespace kestrel::link
