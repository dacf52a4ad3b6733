#include "connection_machine.hpp"

#include <algorithm>
#include <cstring>

#include "memory_return.hpp"
#include "uastack/encoding/message_codec.hpp"
#include "uastack/status_codes.hpp"

namespace uastack::server::detail {

using transport::MessageType;

namespace {

// What the inbox starts with; it grows to the largest chunk the peer sends.
constexpr std::size_t kInitialInbox = 8192;

// The request header of a message body whose type the codec refused (for the fault's handle).
RequestHeader header_of_body(std::span<const std::uint8_t> body) {
    BinaryReader reader(body);
    NodeId type_id;
    RequestHeader header;
    if (decode(reader, type_id).is_good()) {
        (void)decode(reader, header);
    }
    return header;
}

void append(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Frees an empty buffer that grew beyond what a connection keeps between messages.
void release_if_grown(std::vector<std::uint8_t>& buffer) {
    if (buffer.capacity() > kKeptBufferSize) {
        std::vector<std::uint8_t>().swap(buffer);
    }
}

// The decoded form of a request takes its memory from the connection's share as the reader
// goes: a request the budget cannot hold is refused before it is decoded whole.
class RequestBudget final : public DecodeBudget {
  public:
    explicit RequestBudget(PeerMemoryShare& share) : share_(share) {}
    bool may_hold(std::size_t bytes) override {
        refused_ = bytes > share_.held() && !share_.resize(bytes);
        return !refused_;
    }
    bool refused() const { return refused_; }

  private:
    PeerMemoryShare& share_;
    bool refused_ = false;
};

// The reason an abort chunk gives for the status that ended its answer.
const char* abort_reason(StatusCode code) {
    struct Reason {
        StatusCode code;
        const char* text;
    };
    static const Reason kReasons[] = {
        {status::BadResponseTooLarge, "the answer is larger than the client accepts"},
        {status::BadResourceUnavailable, "no memory left for the answer"},
    };
    for (const auto& reason : kReasons) {
        if (reason.code == code) {
            return reason.text;
        }
    }
    return "answer given up";
}

}  // namespace

ConnectionMachine::ConnectionMachine(std::shared_ptr<ServerState> state, std::string peer,
                                     bool own_client, SteadyClock::time_point now)
    : state_(std::move(state)),
      peer_(std::move(peer)),
      own_client_(own_client),
      inbox_(kInitialInbox),
      answers_share_(state_->peer_memory),
      request_share_(state_->peer_memory),
      channel_(state_->next_channel_id(),
               transport::ServerChannelSettings{
                   1000, state_->settings().limits.max_secure_channel_lifetime_ms}),
      assembler_(transport::ChunkAssembler::Limits{state_->settings().limits.max_message_size,
                                                   state_->settings().limits.max_chunk_count, 8}) {
    const auto& limits = state_->settings().limits;
    ours_.receive_buffer_size = limits.receive_buffer_size;
    ours_.send_buffer_size = limits.receive_buffer_size;
    ours_.max_message_size = limits.max_message_size;
    ours_.max_chunk_count = limits.max_chunk_count;
    // The same time-out covers the Hello and the opening of the secure channel.
    auto timeout = limits.hello_timeout;
    move_deadline(now + timeout, Limit::HelloTimeout,
                  "no Hello and secure channel within " + std::to_string(timeout.count()) + " ms");
}

ConnectionMachine::~ConnectionMachine() {
    if (channel_.is_open()) {
        state_->channel_closed(channel_.channel_id());
    }
    // A peer that leaves with a large message half sent, or a large request being answered,
    // frees it here.
    const std::size_t held = assembler_.held_bytes() + request_share_.held();
    job_.reset();
    assembler_ = transport::ChunkAssembler();
    MemoryReturn::released(held);
}

std::span<std::uint8_t> ConnectionMachine::receive_space() {
    if (in_begin_ > 0) {
        std::memmove(inbox_.data(), inbox_.data() + in_begin_, in_end_ - in_begin_);
        in_end_ -= in_begin_;
        in_begin_ = 0;
    }
    // Room for the whole chunk whose header is in (at most the negotiated buffer size, as
    // step() refused a larger one).
    if (in_end_ >= transport::kMessageHeaderSize) {
        auto header =
            transport::parse_message_header(std::span(inbox_).first(in_end_), 0xffffffffu);
        if (header && header->message_size > inbox_.size()) {
            inbox_.resize(header->message_size);
        }
    }
    if (in_end_ == inbox_.size()) {
        inbox_.resize(inbox_.size() * 2);
    }
    return std::span(inbox_).subspan(in_end_);
}

void ConnectionMachine::received(std::size_t count) {
    in_end_ = std::min(in_end_ + count, inbox_.size());
}

void ConnectionMachine::receive(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty() && !closing_) {
        auto space = receive_space();
        std::size_t count = std::min(space.size(), bytes.size());
        std::memcpy(space.data(), bytes.data(), count);
        bytes = bytes.subspan(count);
        received(count);
        process();
    }
}

void ConnectionMachine::written() {
    state_->note_unsent_answers(outbox_.size());
    outbox_.clear();
    release_if_grown(outbox_);
    hold_answers();
}

void ConnectionMachine::sent() {
    written();
    process();
}

void ConnectionMachine::deadline_passed() {
    if (closing_) {
        return;
    }
    state_->limit_log.report(deadline_kind_,
                             "connection from " + peer_ + " closed: " + deadline_why_);
    closing_ = true;
}

void ConnectionMachine::stop() {
    job_.reset();
    closing_ = true;
}

void ConnectionMachine::move_deadline(SteadyClock::time_point at, Limit kind, std::string why) {
    deadline_ = at;
    deadline_kind_ = kind;
    deadline_why_ = std::move(why);
    ++deadline_generation_;
}

void ConnectionMachine::fail(Limit kind, const std::string& why, StatusCode code,
                             const char* reason) {
    state_->limit_log.report(kind, "connection from " + peer_ + " closed: " + why);
    append(outbox_, transport::encode_error(transport::ErrorMessage{code, UaString(reason)}));
    closing_ = true;
}

bool ConnectionMachine::ready() const {
    if (closing_ || !outbox_.empty()) {
        return false;
    }
    if (job_) {
        return true;
    }
    const std::size_t available = in_end_ - in_begin_;
    if (available < transport::kMessageHeaderSize) {
        return false;
    }
    // A header step() refuses is ready too: the refusal is its step.
    std::uint32_t max_chunk =
        phase_ == Phase::Hello ? ours_.receive_buffer_size : limits_.receive_buffer_size;
    auto header = transport::parse_message_header(
        std::span<const std::uint8_t>(inbox_).subspan(in_begin_, available), max_chunk);
    return !header || header->message_size <= available;
}

void ConnectionMachine::process() {
    while (ready()) {
        step();
    }
}

void ConnectionMachine::step() {
    if (!ready()) {
        return;
    }
    if (job_) {
        work_job();
        return;
    }
    auto available = std::span<const std::uint8_t>(inbox_).subspan(in_begin_, in_end_ - in_begin_);
    std::uint32_t max_chunk =
        phase_ == Phase::Hello ? ours_.receive_buffer_size : limits_.receive_buffer_size;
    auto header = transport::parse_message_header(available, max_chunk);
    if (!header) {
        if (phase_ == Phase::Hello) {
            fail(Limit::Protocol, "invalid first message: " + header.error().name(), header.error(),
                 "invalid message header");
        } else {
            fail(Limit::MessageSize, "invalid chunk: " + header.error().name(), header.error(),
                 "invalid chunk");
        }
        return;
    }
    in_begin_ += header->message_size;
    on_chunk(*header, available.first(header->message_size));
    if (in_begin_ == in_end_) {
        in_begin_ = in_end_ = 0;
        if (inbox_.size() > kKeptBufferSize) {
            inbox_.assign(kInitialInbox, 0);
            inbox_.shrink_to_fit();
        }
    }
}

void ConnectionMachine::on_chunk(const transport::MessageHeader& header,
                                 std::span<const std::uint8_t> chunk) {
    if (phase_ == Phase::Hello) {
        on_hello(header, chunk);
        return;
    }
    if (header.type != MessageType::Message && header.type != MessageType::OpenChannel &&
        header.type != MessageType::CloseChannel) {
        fail(Limit::Protocol,
             std::string("unexpected ") + transport::message_type_code(header.type) + " message",
             status::BadTcpMessageTypeInvalid, "unexpected message type");
        return;
    }
    on_message(chunk);
}

void ConnectionMachine::on_hello(const transport::MessageHeader& header,
                                 std::span<const std::uint8_t> chunk) {
    if (header.type != MessageType::Hello) {
        fail(Limit::Protocol, "the first message is not a Hello", status::BadTcpMessageTypeInvalid,
             "expected Hello");
        return;
    }
    auto message = transport::decode_hello(chunk.subspan(transport::kMessageHeaderSize));
    if (!message) {
        fail(Limit::Protocol, "malformed Hello: " + message.error().name(), message.error(),
             "malformed Hello");
        return;
    }
    auto negotiation = transport::negotiate_as_server(*message, ours_);
    if (!negotiation) {
        fail(Limit::Protocol, "Hello refused: " + negotiation.error().name(), negotiation.error(),
             "Hello refused");
        return;
    }
    limits_ = negotiation->limits;
    endpoint_url_ = message->endpoint_url.str();
    append(outbox_, transport::encode_acknowledge(negotiation->acknowledge));
    phase_ = Phase::Channel;
}

void ConnectionMachine::on_message(std::span<const std::uint8_t> chunk) {
    // Declared before the message, so that it runs after the message is freed: the body joined
    // from the chunks counts until then.
    struct GiveBack {
        ConnectionMachine& machine;
        ~GiveBack() {
            const std::size_t before = machine.message_memory_.held();
            machine.message_memory_.resize(machine.assembler_.held_bytes());
            MemoryReturn::released(before - machine.message_memory_.held());
        }
    } give_back{*this};
    bool over_budget = false;
    auto added = assembler_.add_chunk(chunk, [this, &over_budget](std::size_t bytes) {
        over_budget = !message_memory_.resize(bytes);
        return !over_budget;
    });
    // Down to what the assembler still holds and the body it yields, both granted above.
    message_memory_.resize(assembler_.held_bytes() +
                           (added && added->has_value() ? (*added)->body.capacity() : 0));
    if (!added) {
        if (over_budget) {
            fail(Limit::PeerMemory,
                 "no memory left for its message (all " +
                     std::to_string(state_->peer_memory.budget()) + " bytes for peers are taken)",
                 status::BadTcpNotEnoughResources, "not enough memory for the message");
        } else {
            fail(Limit::MessageSize, "message refused: " + added.error().name(), added.error(),
                 "message refused");
        }
        return;
    }
    if (!added->has_value() || (*added)->aborted) {
        return;  // more chunks of this message are due, or the peer gave it up
    }
    const transport::ReceivedMessage& received = **added;
    if (channel_.is_open() && channel_.expired()) {
        fail(Limit::Protocol, "secure channel token expired", status::BadSecureChannelClosed,
             "secure channel expired");
        return;
    }
    switch (received.type) {
        case MessageType::OpenChannel:
            open_channel(received);
            break;
        case MessageType::Message:
            service(received);
            break;
        default:  // CloseSecureChannel: the client is done
            closing_ = true;
            break;
    }
}

void ConnectionMachine::open_channel(const transport::ReceivedMessage& received) {
    auto decoded = decode_message(received.body, ours_.decode);
    const auto* request = decoded ? std::get_if<OpenSecureChannelRequest>(&*decoded) : nullptr;
    if (request == nullptr) {
        fail(Limit::Protocol, "malformed OpenSecureChannel request", status::BadDecodingError,
             "malformed OpenSecureChannel request");
        return;
    }
    if (request->request_type == SecurityTokenRequestType::Renew &&
        received.channel_id != channel_.channel_id()) {
        append(outbox_,
               transport::encode_error(transport::ErrorMessage{
                   status::BadSecureChannelIdInvalid, UaString("unknown secure channel")}));
        closing_ = true;
        return;
    }
    auto now = SteadyClock::now();
    auto response = channel_.open(*request, received.asymmetric, now);
    if (!response) {
        fail(Limit::Protocol, "secure channel refused: " + response.error().name(),
             response.error(), "secure channel refused");
        return;
    }
    response->response_header.request_handle = request->request_header.request_handle;
    response->response_header.timestamp = DateTime::now();
    // A channel whose token is not renewed in time is closed even when it stays silent.
    auto lifetime = std::chrono::milliseconds(response->security_token.revised_lifetime);
    move_deadline(now + lifetime + lifetime / 4 + std::chrono::seconds(1), Limit::Protocol,
                  "secure channel token expired");
    send_message(MessageType::OpenChannel, received.request_id, AnyMessage(std::move(*response)),
                 request->request_header);
}

void ConnectionMachine::service(const transport::ReceivedMessage& received) {
    auto token = channel_.check_token(received.channel_id, received.token_id);
    if (!channel_.is_open() || token.is_bad()) {
        StatusCode code = channel_.is_open() ? token : status::BadSecureChannelIdInvalid;
        fail(Limit::Protocol, "message on an invalid secure channel: " + code.name(), code,
             "invalid secure channel");
        return;
    }
    RequestBudget budget(request_share_);
    std::size_t decoded_bytes = 0;
    auto decoded = decode_message(received.body, ours_.decode, budget, decoded_bytes);
    if (!decoded) {
        request_share_.resize(0);
        StatusCode code = decoded.error();
        if (budget.refused()) {
            state_->limit_log.report(
                Limit::PeerMemory,
                "request from " + peer_ + " refused: its decoded form passes the " +
                    std::to_string(state_->peer_memory.budget() >> 20) + " MiB for peers (" +
                    std::to_string(state_->peer_memory.held() >> 20) + " MiB held)");
            code = status::BadResourceUnavailable;
        }
        RequestHeader header = header_of_body(received.body);
        send_message(MessageType::Message, received.request_id, AnyMessage(fault(header, code)),
                     header);
        return;
    }
    // Down to what the decoded form holds: the reader asked in steps.
    request_share_.resize(decoded_bytes);
    transport::ChunkPrefix answer;
    answer.type = MessageType::Message;
    ChannelContext context{channel_.channel_id(), endpoint_url_, own_client_,
                           transport::largest_message_body(answer, limits_)};
    // A copy, not a static: a pool thread may still answer while the process exits.
    const RequestHeader* found = header_of(*decoded);
    const RequestHeader header = found != nullptr ? *found : RequestHeader{};
    Answer response = state_->start(context, std::move(*decoded));
    if (response.job) {
        start_job(std::move(response.job), received.request_id);
        return;
    }
    release_request();
    send_message(MessageType::Message, received.request_id, response.message, header);
}

void ConnectionMachine::start_job(std::unique_ptr<AnswerJob> job, std::uint32_t request_id) {
    transport::ChunkPrefix prefix;
    prefix.type = MessageType::Message;
    prefix.channel_id = channel_.channel_id();
    prefix.token_id = channel_.token_id();
    prefix.request_id = request_id;
    job_ = std::move(job);
    stream_.emplace(prefix, limits_);
    body_.clear();
    // Its first slice comes with this step: a short request is answered without a turn.
    work_job();
}

void ConnectionMachine::work_job() {
    // A slice ends once the body holds a chunk, so the body never holds much more than one. The
    // first ends at half a chunk: an answer that goes on past it gets room for a chunk and a
    // quarter, so that the results that pass the chunk's end rarely make the body grow, and a
    // short answer stays small.
    // A short answer may still take several slices, as they end by work done: only one that
    // passed half a chunk is a long one.
    const std::size_t room = stream_->room();
    const bool long_answer = job_->encoded() >= room / 2;
    if (long_answer && body_.capacity() < room + room / 4) {
        body_.reserve(room + room / 4);
    }
    const bool done = job_->step(body_, long_answer ? room : room / 2);
    if (StatusCode refused = job_->refusal(); refused.is_bad()) {
        refuse_job(refused);
        return;
    }
    // The chunks go on the outbox, which is empty (ready() waited for it), and grows only by
    // what the share grants it first.
    const std::size_t framed = stream_->framed_size(body_.size(), done);
    // The outbox kept from a larger answer before would count against this one: a short answer
    // after a long one holds only what it needs.
    if (outbox_.capacity() > framed + framed / 4) {
        std::vector<std::uint8_t>().swap(outbox_);
    }
    if (!answers_share_.resize(body_.capacity() + std::max(outbox_.capacity(), framed))) {
        state_->limit_log.report(Limit::PeerMemory,
                                 "answer to " + peer_ + " refused: the server holds " +
                                     std::to_string(state_->peer_memory.held() >> 20) +
                                     " MiB for its peers, at most " +
                                     std::to_string(state_->peer_memory.budget() >> 20) + " MiB");
        refuse_job(status::BadResourceUnavailable);
        return;
    }
    outbox_.reserve(framed);
    if (stream_->frame(body_, done, sequence_, outbox_).is_bad()) {
        refuse_job(status::BadResponseTooLarge);
        return;
    }
    if (done) {
        job_->finish(true);
        end_job();
    }
    hold_answers();
}

void ConnectionMachine::refuse_job(StatusCode code) {
    job_->finish(false);
    body_.clear();
    if (stream_->started()) {
        stream_->abort(transport::ErrorMessage{code, UaString(abort_reason(code))}, sequence_,
                       outbox_);
    } else {
        // Too large for the client after all, or no memory to send it: a fault goes instead.
        BinaryWriter writer(body_);
        encode_message(writer, AnyMessage(fault(job_->request_header(), code)));
        if (frame_body(stream_->prefix(), true).is_bad()) {
            closing_ = true;
        }
    }
    end_job();
}

void ConnectionMachine::end_job() {
    job_.reset();
    stream_.reset();
    release_request();
    release_buffers();
}

void ConnectionMachine::release_request() {
    const std::size_t decoded = request_share_.held();
    request_share_.resize(0);
    MemoryReturn::released(decoded);
}

StatusCode ConnectionMachine::frame_body(const transport::ChunkPrefix& prefix, bool small) {
    const std::size_t framed = transport::framed_message_size(prefix, body_.size(), limits_);
    // With nothing waiting to be sent, the body becomes the outbox framed where it is: the
    // answer is never held twice. Else its chunks follow what waits.
    const bool in_place = outbox_.empty();
    const std::size_t wanted = in_place ? std::max(body_.capacity(), framed) + outbox_.capacity()
                                        : body_.capacity() + outbox_.size() + framed;
    // A fault is small enough to go whatever the budget says.
    if (!answers_share_.resize(wanted) && !small) {
        state_->limit_log.report(Limit::PeerMemory,
                                 "answer to " + peer_ + " refused: the server holds " +
                                     std::to_string(state_->peer_memory.held() >> 20) +
                                     " MiB for its peers, at most " +
                                     std::to_string(state_->peer_memory.budget() >> 20) + " MiB");
        return status::BadResourceUnavailable;
    }
    StatusCode framed_status;
    if (in_place) {
        body_.reserve(framed);
        framed_status = transport::frame_message_in_place(prefix, body_, sequence_, limits_);
        if (framed_status.is_good()) {
            body_.swap(outbox_);
        }
    } else {
        outbox_.reserve(outbox_.size() + framed);
        framed_status =
            transport::append_message_chunks(prefix, body_, sequence_, limits_, outbox_);
    }
    hold_answers();
    return framed_status.is_good() ? status::Good : status::BadResponseTooLarge;
}

void ConnectionMachine::release_buffers() {
    body_.clear();
    release_if_grown(body_);
    hold_answers();
}

void ConnectionMachine::hold_answers() {
    // Mostly a shrink; it grows only past what was granted for a fault, which is small.
    (void)answers_share_.resize(body_.capacity() + outbox_.capacity());
}

void ConnectionMachine::send_message(MessageType type, std::uint32_t request_id,
                                     const AnyMessage& message, const RequestHeader& request) {
    transport::ChunkPrefix prefix;
    prefix.type = type;
    prefix.channel_id = channel_.channel_id();
    prefix.token_id = channel_.token_id();
    if (type == MessageType::OpenChannel) {
        prefix.asymmetric = transport::AsymmetricSecurityHeader::none();
    }
    prefix.request_id = request_id;
    body_.clear();
    BinaryWriter writer(body_);
    encode_message(writer, message);
    if (StatusCode sent = frame_body(prefix, false); sent.is_bad()) {
        // The answer is more than the client accepts, or than the memory allows: tell it so.
        body_.clear();
        encode_message(writer, AnyMessage(fault(request, sent)));
        if (frame_body(prefix, true).is_bad()) {
            closing_ = true;
        }
    }
    release_buffers();
}

}  // namespace uastack::server::detail
