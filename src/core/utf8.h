#pragma once
// Lossy UTF-8 decoding for text that comes from the network.

#include <cstddef>
#include <string>
#include <string_view>

namespace kp {

// Length of the well-formed UTF-8 sequence at the start of `bytes`, or, when it
// is not one, the negated length of its maximal invalid subpart (at least 1).
// `bytes` must not be empty.
std::ptrdiff_t utf8_sequence_length(std::string_view bytes);

// `bytes` as valid UTF-8: every maximal invalid subpart becomes one U+FFFD, the
// Unicode recommended substitution.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace kp
