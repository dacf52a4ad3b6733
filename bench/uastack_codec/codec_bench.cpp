// Encoding and decoding of a Read of 16 Double values: the request and its response.

#include <benchmark/benchmark.h>

#include "uastack/encoding/message_codec.hpp"

namespace {

using namespace uastack;

// Reads sixteen string node ids in namespace 2, each for the Value attribute, with a token, a
// timestamp and handle 7 in the header.
ReadRequest make_request() {
    ReadRequest request;
    request.request_header.authentication_token = NodeId(0, ByteString::from_text("token-bytes"));
    request.request_header.timestamp = DateTime::now();
    request.request_header.request_handle = 7;
    request.timestamps_to_return = TimestampsToReturn::Both;
    for (int i = 0; i < 16; ++i) {
        ReadValueId item;
        item.node_id = NodeId::string(2, "Plant.Line1.Sensor" + std::to_string(i));
        item.attribute_id = static_cast<uint32_t>(AttributeId::Value);
        request.nodes_to_read.push_back(item);
    }
    return request;
}

ReadResponse make_response() {
    ReadResponse response;
    response.response_header.timestamp = DateTime::now();
    response.response_header.request_handle = 7;
    for (int i = 0; i < 16; ++i) {
        // Produces the values 20.0, 20.5, and so on up to 27.5 for i = 15.
        DataValue value(Variant(20.0 + i * 0.5));
        value.status = StatusCode{0};
        value.source_timestamp = DateTime::now();
        value.server_timestamp = DateTime::now();
        response.results.push_back(value);
    }
    return response;
}

template <class T>
void encode_bench(benchmark::State& state, const T& message) {
    // The buffer is reused across iterations. clear() keeps its capacity, so encodes after the
    // first can reuse storage already allocated.
    std::vector<uint8_t> buffer;
    for (auto _ : state) {
        buffer.clear();
        BinaryWriter writer(buffer);
        encode_message(writer, message);
        benchmark::DoNotOptimize(buffer.data());
    }
    // Bytes processed is the iteration count times the size of the last encoding, since every
    // iteration encodes the same message.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buffer.size()));
}

template <class T>
void decode_bench(benchmark::State& state, const T& message) {
    // The message is encoded once, outside the loop, so only decoding is timed. A decode failure
    // skips the benchmark and leaves the loop.
    auto bytes = encode_message(message);
    for (auto _ : state) {
        auto decoded = decode_message(bytes);
        if (!decoded.ok()) {
            state.SkipWithError("decode failed");
            break;
        }
        // DoNotOptimize keeps the decoded message from being discarded as unused.
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_EncodeReadRequest16(benchmark::State& state) {
    encode_bench(state, make_request());
}
void BM_DecodeReadRequest16(benchmark::State& state) {
    decode_bench(state, make_request());
}
void BM_EncodeReadResponse16Doubles(benchmark::State& state) {
    encode_bench(state, make_response());
}
void BM_DecodeReadResponse16Doubles(benchmark::State& state) {
    decode_bench(state, make_response());
}

BENCHMARK(BM_EncodeReadRequest16);
BENCHMARK(BM_DecodeReadRequest16);
BENCHMARK(BM_EncodeReadResponse16Doubles);
BENCHMARK(BM_DecodeReadResponse16Doubles);

}  // namespace
