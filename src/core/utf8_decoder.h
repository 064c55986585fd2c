#pragma once
// Decodes a byte stream that arrives in pieces as UTF-8, replacing what is not
// UTF-8 so that everything downstream can rely on valid text.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace kp {

class Utf8StreamDecoder {
  public:
    // Appends the decoded text of `bytes` to `out`. A sequence that the bytes end
    // in the middle of is held back and finished by the next call. Each maximal
    // invalid subpart becomes one U+FFFD, as Unicode recommends, so the same
    // stream gives the same text however it is cut into pieces.
    void decode(std::string_view bytes, std::string& out);

    // Bytes of an unfinished sequence waiting for the next call (at most 3).
    std::size_t pending_bytes() const { return tail_size_; }

  private:
    void start_sequence(unsigned char lead, std::string& out);
    void continue_sequence(unsigned char byte, std::string& out);
    void abandon_sequence(std::string& out);

    std::array<char, 3> tail_{};
    std::size_t tail_size_ = 0;
    std::size_t still_needed_ = 0;
    // Range allowed for the next continuation byte; narrower than 80..BF right
    // after some leads, which is what rules out overlongs, surrogates and
    // code points past U+10FFFF at the earliest byte.
    unsigned char lower_ = 0x80;
    unsigned char upper_ = 0xBF;
};

}  // namespace kp
