#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "runtime/result.hpp"

namespace uastack::client::detail {

// The client's certificate folder:
//   own/cert.der, own/private/key.pem   the application's certificate and key (when made)
//   trusted/<thumbprint>.der             server certificates the client trusts
//   rejected/<thumbprint>.der            server certificates the client refused
class CertificateStore {
  public:
    // Lays the folder out (if it is not yet) and, when asked, makes a self-signed certificate
    // and key for the application if own/ holds none.
    static runtime::Result<std::shared_ptr<CertificateStore>, std::string> open(
        const std::filesystem::path& root, bool create_sample_keypair,
        const std::string& application_name, const std::string& application_uri);

    enum class Verdict { Trusted, NewlyTrusted, Rejected, Unreadable };

    // Decides on the certificate a server sent (a DER certificate, possibly followed by its
    // chain). An unknown one is recorded in trusted/ when `trust_unknown`, else in rejected/.
    Verdict check_server_certificate(std::span<const uint8_t> der_chain, bool trust_unknown);

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path trusted_dir() const { return root_ / "trusted"; }
    std::filesystem::path rejected_dir() const { return root_ / "rejected"; }
    std::filesystem::path own_certificate() const { return root_ / "own" / "cert.der"; }
    std::filesystem::path own_private_key() const { return root_ / "own" / "private" / "key.pem"; }

  private:
    explicit CertificateStore(std::filesystem::path root) : root_(std::move(root)) {}

    std::filesystem::path root_;
    std::mutex mutex_;  // serialises the file work of sessions that run side by side
};

// The leaf certificate of a DER chain (empty when it does not parse).
std::vector<uint8_t> leaf_certificate(std::span<const uint8_t> der_chain);
// SHA-1 thumbprint of a DER certificate as upper-case hex.
std::string thumbprint_hex(std::span<const uint8_t> der);

}  // namespace uastack::client::detail
