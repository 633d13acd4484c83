// Key folding, as the reader matches a member's key to a field: folding is
// stable, keeps well-formed text well formed, and a key matches a field
// only when it folds to the field's folded name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "link/json.hpp"
#include "link/utf8.hpp"
#include "support/check.hpp"

namespace {

// Steps from one sequence to the next; a length of 0 marks a malformed one at i, and returning
// there also keeps the loop from standing still. Empty text is well formed.
bool wellFormed(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = kestrel::link::utf8::SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Every key the agent's records and files are read with.
const std::vector<std::string_view> fieldNames{"type",
                                               "sessionId",
                                               "targetPort",
                                               "nonce",
                                               "command",
                                               "signature",
                                               "id",
                                               "deviceId",
                                               "action",
                                               "expiresAt",
                                               "targetPolicy",
                                               "version",
                                               "targets",
                                               "serialNumber",
                                               "serialFile",
                                               "bootstrapToken",
                                               "cloudUrl",
                                               "caFile",
                                               "remoteTargetPolicy",
                                               "maxConnections",
                                               "allowedPortRanges",
                                               "min",
                                               "max",
                                               "certificate",
                                               "reason"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrel;
  using fuzz::check;
  using link::json::Decoder;
  using link::json::FoldCase;
  std::string_view key(reinterpret_cast<const char*>(data), size);

  // Folded once and used as the reference for every comparison below. The key may hold any bytes,
  // including NUL and malformed sequences.
  std::string folded = FoldCase(key);
  check(FoldCase(folded) == folded, "folding is stable");
  // Integer division rounds down and the 1 makes up for it: 1 byte may become 2, and 3 bytes may
  // become 9 / 2 + 1 = 5.
  check(folded.size() <= key.size() * 3 / 2 + 1, "folding grows text by half at most");
  // Nothing is claimed about the folded form of a malformed key.
  if (wellFormed(key)) check(wellFormed(folded), "folded text stays well formed");

  int match = Decoder::matchField(key, fieldNames);
  // Stops at the first field that folds like the key. If that is "nonce", i is 3 and match must
  // lie in 0 to 3; the check after the loop then rules out 0 to 2, as none of them folds the same,
  // so match has to be exactly 3.
  for (std::size_t i = 0; i < fieldNames.size(); ++i) {
    if (FoldCase(fieldNames[i]) == folded) {
      check(match >= 0 && static_cast<std::size_t>(match) <= i, "a folded match is found first");
      break;
    }
  }
  // A negative match needs no check here: the loop above has already failed if some field folds
  // like the key.
  if (match >= 0) {
    check(FoldCase(fieldNames[static_cast<std::size_t>(match)]) == folded,
          "a matched key folds to the field's name");
  }
  return 0;
}
