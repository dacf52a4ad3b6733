// libFuzzer target: a service message body as it arrives in a MSG chunk.
// Whatever decodes must encode again and decode to an equal message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "uastack/encoding/message_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    uastack::DecodeLimits limits;
    limits.max_decoded_bytes = 16u * 1024 * 1024;
    auto decoded = uastack::decode_message(std::span(data, size), limits);
    if (!decoded) {
        return 0;
    }
    auto bytes = uastack::encode_message(*decoded);
    auto again = uastack::decode_message(bytes, limits);
    if (!again) {
        std::abort();  // we wrote something we cannot read back
    }
    // Encoding is canonical after one round (short NodeId forms, masks), so bytes must agree.
    if (uastack::encode_message(*again) != bytes) {
        std::abort();
    }
    return 0;
}
