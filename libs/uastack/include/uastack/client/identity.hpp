#pragma once

#include <string>

namespace uastack::client {

// The user identity a session is activated with. The password is never written to any log.
class Identity {
  public:
    enum class Kind { Anonymous, UserName };

    static Identity anonymous() { return Identity(Kind::Anonymous, {}, {}); }
    static Identity user_name(std::string user, std::string password) {
        return Identity(Kind::UserName, std::move(user), std::move(password));
    }

    Kind kind() const { return kind_; }
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }

  private:
    Identity(Kind kind, std::string user, std::string password)
        : kind_(kind), user_(std::move(user)), password_(std::move(password)) {}

    Kind kind_;
    std::string user_;
    std::string password_;
};

}  // namespace uastack::client
