#pragma once

// One server connection's protocol without sockets or coroutines: bytes come in, answers go
// out. Hello and Acknowledge, the secure channel, chunk reassembly and the services run in
// steps on the caller's thread: one chunk taken, or one slice of a long answer, per step. The
// socket driver (connection.cpp) gives the thread to other connections between steps; tests and
// the fuzz target feed it with receive(), which works every step at once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "server_state.hpp"
#include "uastack/transport/chunking.hpp"
#include "uastack/transport/secure_channel.hpp"
#include "uastack/transport/ua_tcp.hpp"

namespace uastack::server::detail {

// A buffer that grew beyond this for one large message is released once that message is done.
inline constexpr std::size_t kKeptBufferSize = 64 * 1024;

class ConnectionMachine {
  public:
    // `peer` names the other side in the limit log; `own_client` tells the services that it is
    // one of the application's own clients.
    ConnectionMachine(std::shared_ptr<ServerState> state, std::string peer, bool own_client = false,
                      SteadyClock::time_point now = SteadyClock::now());
    // Tells the server state that the channel is gone (its sessions may move to another).
    ~ConnectionMachine();
    ConnectionMachine(const ConnectionMachine&) = delete;
    ConnectionMachine& operator=(const ConnectionMachine&) = delete;

    // Room for the bytes the socket reads next; then received() with how many it wrote there.
    // received() only keeps them: step() works on them.
    std::span<std::uint8_t> receive_space();
    void received(std::size_t count);
    // Takes bytes held elsewhere and works every step they allow (tests and fuzzing).
    void receive(std::span<const std::uint8_t> bytes);

    // Whether step() has work now: a slice of an answer is due, or a whole chunk is in the
    // input, and nothing waits unsent. A step's answer (or a slice's chunks) is sent before the
    // next step, so a peer that reads slowly holds one step's output, and pipelined requests
    // wait in the input.
    bool ready() const;
    // Takes one chunk from the input, or works one slice of the answer being built.
    void step();

    // What to send, in order; written() once it is. sent() does the same and then works every
    // step that is ready, so the outbox may fill again (tests and fuzzing).
    std::span<const std::uint8_t> outbox() const { return outbox_; }
    void written();
    void sent();

    // The bytes the connection's buffers hold allocated (for tests).
    std::size_t buffered_capacity() const {
        return inbox_.capacity() + body_.capacity() + outbox_.capacity() + assembler_.held_bytes();
    }
    // What the answers hold of the peer memory: the body being built and the outbox.
    std::size_t answer_bytes_held() const { return answers_share_.held(); }
    // What those two buffers hold allocated.
    std::size_t answer_buffers() const { return body_.capacity() + outbox_.capacity(); }
    // What the decoded request being answered holds of the peer memory.
    std::size_t request_memory() const { return request_share_.held(); }
    // Of those, what messages not yet received whole hold.
    std::size_t partial_message_bytes() const { return assembler_.held_bytes(); }
    // What the connection's messages hold of the memory for peers (ServerState::peer_memory).
    std::size_t message_memory() const { return message_memory_.held(); }

    // Once true, the connection closes after the outbox is sent; nothing more is read.
    bool closing() const { return closing_; }
    // The connection ends (its peer left, or the socket closed): the answer being built is
    // dropped now, with the continuation points it made, and nothing more is done.
    void stop();

    Handshake handshake() const {
        if (phase_ == Phase::Hello) {
            return Handshake::NoHello;
        }
        return channel_.is_open() ? Handshake::NoSession : Handshake::NoChannel;
    }
    std::uint32_t channel_id() const { return channel_.channel_id(); }

    // When the peer's next step is due (the Hello and the secure channel, then the token's
    // renewal); the generation changes whenever the deadline moves.
    SteadyClock::time_point deadline() const { return deadline_; }
    std::uint64_t deadline_generation() const { return deadline_generation_; }
    // The deadline passed without the step: logs why and closes.
    void deadline_passed();

  private:
    enum class Phase { Hello, Channel };

    // Works every step that is ready.
    void process();
    // Begins to send the answer `job` builds, with its first slice.
    void start_job(std::unique_ptr<AnswerJob> job, std::uint32_t request_id);
    // Works one slice of the job and puts the full chunks it made on the outbox; the last one
    // ends the job.
    void work_job();
    // Gives the job's answer up for `code`: a fault in its place while none of it went out, else
    // the abort chunk.
    void refuse_job(StatusCode code);
    // The job is done with: its request and buffers are freed.
    void end_job();
    // The decoded request is gone: its share goes back.
    void release_request();
    // Chunks body_ onto the outbox: BadResourceUnavailable when the outbox may not grow that far
    // (a `small` body goes whatever the budget says), BadResponseTooLarge when the client does
    // not take it.
    StatusCode frame_body(const transport::ChunkPrefix& prefix, bool small);
    void release_buffers();
    // Makes the answers' share what body_ and outbox_ hold allocated.
    void hold_answers();
    void on_chunk(const transport::MessageHeader& header, std::span<const std::uint8_t> chunk);
    void on_hello(const transport::MessageHeader& header, std::span<const std::uint8_t> chunk);
    void on_message(std::span<const std::uint8_t> chunk);
    void open_channel(const transport::ReceivedMessage& received);
    void service(const transport::ReceivedMessage& received);
    // Encodes `message` into chunks on the outbox; a fault instead when it is too large.
    void send_message(transport::MessageType type, std::uint32_t request_id,
                      const AnyMessage& message, const RequestHeader& request);
    // Refuses the connection: logs `why`, queues an ERR with `code` and closes.
    void fail(Limit kind, const std::string& why, StatusCode code, const char* reason);
    void move_deadline(SteadyClock::time_point at, Limit kind, std::string why);

    std::shared_ptr<ServerState> state_;
    std::string peer_;
    bool own_client_ = false;
    Phase phase_ = Phase::Hello;
    bool closing_ = false;

    std::vector<std::uint8_t> inbox_;  // bytes [in_begin_, in_end_) are not yet taken
    std::size_t in_begin_ = 0;
    std::size_t in_end_ = 0;
    std::vector<std::uint8_t> body_;  // the encoded answer, reused
    std::vector<std::uint8_t> outbox_;
    std::unique_ptr<AnswerJob> job_;  // the answer being built; no request is taken meanwhile
    std::optional<transport::ChunkStream> stream_;  // the job's chunks
    // The body being built and the outbox, together.
    PeerMemoryShare answers_share_;
    // The decoded request, from its decoding until its answer is done with.
    PeerMemoryShare request_share_;

    SteadyClock::time_point deadline_;
    std::uint64_t deadline_generation_ = 0;
    Limit deadline_kind_ = Limit::HelloTimeout;
    std::string deadline_why_;

    std::string endpoint_url_;
    transport::TransportLimits ours_;
    transport::NegotiatedLimits limits_;
    transport::ServerSecureChannel channel_;
    transport::ChunkAssembler assembler_;
    transport::SequenceCounter sequence_;
    // What the assembler holds of the peers' memory, and the body it joined while it is served.
    PeerMemoryShare message_memory_{state_->peer_memory};
};

}  // namespace uastack::server::detail
