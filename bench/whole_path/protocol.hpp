// What the load generator asks of the service at the far end of a path. The
// first byte a client sends picks the mode:
//   'e'            echo: the service answers 'e', then echoes every byte;
//   's' + count    sink: the service answers 'r', reads count bytes, checks
//                  them against the pattern and answers 'k' ('x' if any
//                  byte differs);
//   'g' + count    generate: the service answers 'r', then sends count bytes
//                  of the pattern.
// The count is 8 bytes, little-endian. The service never ends a connection
// first: a relay without half-close would cut off the bytes still in flight.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrel::bench {

constexpr char modeEcho = 'e';
constexpr char modeSink = 's';
constexpr char modeGenerate = 'g';
constexpr char replyReady = 'r';
constexpr char replyReceived = 'k';
constexpr char replyCorrupt = 'x';

constexpr std::size_t headerBytes = 9;

struct Header {
  char mode = modeEcho;
  std::uint64_t count = 0;
};

void encodeHeader(const Header& h, unsigned char out[headerBytes]);
// The count that follows the mode byte.
std::uint64_t decodeCount(const unsigned char count[headerBytes - 1]);

// The bytes every stream carries: byte i is pattern[i % period], so either
// end can check what arrived without keeping what was sent.
class Pattern {
 public:
  static constexpr std::size_t period = 1 << 20;
  static const Pattern& get();

  // The pattern from stream offset `offset` up to the end of the period.
  const unsigned char* at(std::uint64_t offset) const { return bytes_.data() + offset % period; }
  std::size_t runFrom(std::uint64_t offset) const { return period - offset % period; }
  bool matches(std::uint64_t offset, const void* data, std::size_t n) const;

 private:
  Pattern();
  std::vector<unsigned char> bytes_;
};

}  // namespace kestrel::bench
