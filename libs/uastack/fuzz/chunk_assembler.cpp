// libFuzzer target: a byte stream cut into chunks by their header sizes, as a connection reads
// it, fed to the reassembler; every completed message body goes through the message decoder.
// The reassembler's memory is granted from a budget smaller than its limits allow, so that
// refusals are met too; it must never hold more than was granted.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "uastack/encoding/message_codec.hpp"
#include "uastack/transport/chunking.hpp"
#include "uastack/transport/ua_tcp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using namespace uastack::transport;
    constexpr uint32_t kMaxChunk = 8192;
    ChunkAssembler assembler({64 * 1024, 16, 4});
    constexpr std::size_t kBudget = 96 * 1024;
    const ChunkAssembler::MayHold may_hold = [](std::size_t bytes) { return bytes <= kBudget; };
    std::span<const uint8_t> stream(data, size);
    while (stream.size() >= kMessageHeaderSize) {
        auto header = parse_message_header(stream, kMaxChunk);
        if (!header || header->message_size > stream.size()) {
            return 0;
        }
        auto chunk = stream.first(header->message_size);
        stream = stream.subspan(header->message_size);
        switch (header->type) {
            case MessageType::Hello:
                (void)decode_hello(chunk.subspan(kMessageHeaderSize));
                continue;
            case MessageType::Acknowledge:
                (void)decode_acknowledge(chunk.subspan(kMessageHeaderSize));
                continue;
            case MessageType::Error:
                (void)decode_error(chunk.subspan(kMessageHeaderSize));
                continue;
            case MessageType::ReverseHello:
                (void)decode_reverse_hello(chunk.subspan(kMessageHeaderSize));
                continue;
            default:
                break;
        }
        auto message = assembler.add_chunk(chunk, may_hold);
        if (assembler.held_bytes() > kBudget) {
            std::abort();  // held beyond what was granted
        }
        if (!message) {
            return 0;  // the connection would send ERR and close here
        }
        if (message->has_value() && !(*message)->aborted) {
            (void)uastack::decode_message((*message)->body);
        }
    }
    return 0;
}
