// PEM text as the CA bundle, the device key or a certificate could hold it:
// every block found is written again with the encoder and must read back
// as itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "link/pem.hpp"
#include "support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrel;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto blocks = link::DecodePemBlocks(text);
  fuzz::check(blocks.size() <= size / 20 + 1, "no more blocks than the text has room for");
  for (const auto& block : blocks) {
    auto again = link::DecodePemBlocks(link::EncodePem(block.Type, block.Bytes));
    fuzz::check(again.size() == 1, "an encoded block reads back as one block");
    fuzz::check(again[0].Type == block.Type && again[0].Bytes == block.Bytes,
                "an encoded block reads back as itself");
    fuzz::check(again[0].Headers.empty(), "the encoder writes no headers");
  }
  return 0;
}
