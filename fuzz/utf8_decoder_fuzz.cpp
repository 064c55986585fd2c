// The streaming decoder, fed the bytes in pieces, gives valid UTF-8 and the
// same text as the reference decoding of the whole.

#include "core/utf8_decoder.h"
#include "fuzz_input.h"
#include "utf8_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kp::fuzz::Input input(data, size);
    const std::uint8_t cut_seed = input.byte();
    const std::string_view bytes = input.rest();

    kp::Utf8StreamDecoder decoder;
    std::string decoded;
    std::size_t step = cut_seed % 7 + 1;
    for (std::size_t at = 0; at < bytes.size(); at += step, step = (step * 5 + cut_seed) % 7 + 1)
        decoder.decode(bytes.substr(at, step), decoded);

    kp::fuzz::check(decoder.pending_bytes() <= 3, "at most three bytes held back");
    kp::fuzz::check(kp::fuzz::is_valid_utf8(decoded), "decoded text is valid UTF-8");
    kp::fuzz::check(decoded == kp::fuzz::reference_decode(bytes, /*final=*/false),
                    "decoding in pieces matches the reference decoding of the whole");
    return 0;
}
