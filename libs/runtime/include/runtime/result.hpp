#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace runtime {

// The error side of a Result, spelled at the return site: `return Err(text);`.
template <class E>
struct Err {
    E error;
    explicit Err(E e) : error(std::move(e)) {}
};
template <class E>
Err(E) -> Err<E>;
Err(const char*)->Err<std::string>;

// A small value-or-error type. Errors are values across every layer of the project; exceptions
// never cross a library boundary.
template <class T, class E = std::string>
class [[nodiscard]] Result {
  public:
    using value_type = T;
    using error_type = E;

    Result(T value) : storage_(std::in_place_index<0>, std::move(value)) {}
    template <class U>
    requires std::is_constructible_v<E, U> Result(Err<U> err)
        : storage_(std::in_place_index<1>, E(std::move(err.error))) {}

    bool ok() const { return storage_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(storage_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(storage_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(storage_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const& {
        assert(!ok());
        return std::get<1>(storage_);
    }
    E&& error() && {
        assert(!ok());
        return std::get<1>(std::move(storage_));
    }

  private:
    std::variant<T, E> storage_;
};

// Result of an operation that yields nothing on success. The error type need not be
// default-constructible.
template <class E>
class [[nodiscard]] Result<void, E> {
  public:
    Result() = default;
    template <class U>
    requires std::is_constructible_v<E, U> Result(Err<U> err) : error_(E(std::move(err.error))) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const E& error() const& {
        assert(error_.has_value());
        return *error_;
    }
    E&& error() && {
        assert(error_.has_value());
        return std::move(*error_);
    }

  private:
    std::optional<E> error_;
};

using Status = Result<void, std::string>;

}  // namespace runtime
