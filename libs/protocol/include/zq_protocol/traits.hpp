#pragma once

// The protocol-neutral client interface. A client type `C` of some industrial protocol, bound
// to its configuration, tag and value records, offers:
//   static connect(Config)            -> Task<Result<Handle, ProtocolError>>  (ConnectionFailed)
//   read(const std::vector<Tag>&)     -> Task<Result<std::vector<Value>, ProtocolError>>
//                                        one value per tag, in the given order (ReadFailed)
//   write(const Tag&, Value)          -> Task<Result<void, ProtocolError>>  (WriteFailed)
//   disconnect()                      -> Task<Result<void, ProtocolError>>  (Protocol)
// `connect` is the only way to get a client: there is no unconnected client object. `Handle` is
// the connected client itself or an owning pointer to it (clients holding locks do not move).

#include <runtime/executor.hpp>
#include <runtime/result.hpp>
#include <zq_protocol/error.hpp>

#include <concepts>
#include <memory>
#include <utility>
#include <vector>

namespace zq_protocol {

template <class T>
using ProtocolResult = runtime::Result<T, ProtocolError>;

namespace detail {

template <class Handle, class C>
concept ClientHandle = std::same_as<Handle, C> || std::same_as<Handle, std::unique_ptr<C>> ||
    std::same_as<Handle, std::shared_ptr<C>>;

template <class T>
struct ConnectResultValue;
template <class T>
struct ConnectResultValue<runtime::Task<runtime::Result<T, ProtocolError>>> {
    using type = T;
};

}  // namespace detail

template <class C, class Config, class Tag, class Value>
concept ProtocolClient = requires(C& client, Config config, const std::vector<Tag>& tags,
                                  const Tag& tag, Value value) {
    typename detail::ConnectResultValue<decltype(C::connect(std::move(config)))>::type;
    requires detail::ClientHandle<
        typename detail::ConnectResultValue<decltype(C::connect(std::move(config)))>::type, C>;
    { client.read(tags) } -> std::same_as<runtime::Task<ProtocolResult<std::vector<Value>>>>;
    { client.write(tag, std::move(value)) } -> std::same_as<runtime::Task<ProtocolResult<void>>>;
    { client.disconnect() } -> std::same_as<runtime::Task<ProtocolResult<void>>>;
};

}  // namespace zq_protocol
