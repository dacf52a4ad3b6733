/*
 * Keeps a folder-based certificate store for a client, with own/private, trusted and rejected
 * folders under one root. Opening the store creates those folders and, on request, writes a
 * self-signed RSA key pair when no own certificate exists yet. A server certificate is identified
 * by the SHA-1 thumbprint of the first certificate in its DER chain, used as the file name
 * "<thumbprint>.der". A certificate counts as trusted only if that file exists in the trusted
 * folder; otherwise the leaf is copied into trusted or rejected.
 */
#include "certificate_store.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <iterator>
#include <system_error>

namespace uastack::client::detail {

namespace fs = std::filesystem;

namespace {

// Deleters that let unique_ptr free the OpenSSL objects on every early return.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct ExtFree {
    void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};

// Truncates any existing file; the result is whether the stream is still good after the write.
bool write_file(const fs::path& path, std::span<const uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// The context names the certificate as both issuer and subject, as for a self-signed certificate.
// The value text is parsed by OpenSSL, and -1 appends the extension at the end. Returns false when
// parsing or adding fails.
bool add_extension(X509* cert, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, ExtFree> ext(
        X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

runtime::Status make_sample_keypair(const fs::path& cert_path, const fs::path& key_path,
                                    const std::string& application_name,
                                    const std::string& application_uri) {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_RSA_gen(2048));
    std::unique_ptr<X509, X509Free> cert(X509_new());
    if (!key || !cert) {
        return runtime::Err("cannot make a key pair");
    }
    // The value is zero-based, so 2 means an X.509 v3 certificate, which the extensions below
    // need.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) {
        return runtime::Err("no random bytes for the certificate serial number");
    }
    serial[0] &= 0x7F;  // a positive serial number
    // BN_bin2bn reads the 16 bytes big-endian, so byte 0 holds the sign bit cleared above.
    BIGNUM* serial_number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(serial_number, X509_get_serialNumber(cert.get()));
    BN_free(serial_number);
    // The start time is one hour in the past, so a peer whose clock runs up to an hour behind
    // still sees the certificate as valid.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    // 157,680,000 seconds, which is five 365-day years with leap days not counted.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 365 * 5);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(application_name.c_str()), -1,
                               -1, 0);
    // Issuer equals subject: the certificate is signed with its own key below.
    X509_set_issuer_name(cert.get(), name);
    const bool extensions_ok =
        add_extension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
        add_extension(
            cert.get(), NID_key_usage,
            "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment") &&
        add_extension(cert.get(), NID_ext_key_usage, "clientAuth") &&
        add_extension(cert.get(), NID_subject_alt_name, "URI:" + application_uri);
    if (!extensions_ok || X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
        return runtime::Err("cannot sign the application certificate");
    }

    unsigned char* der = nullptr;
    // With a null output pointer, i2d_X509 allocates the DER buffer; it is copied and then
    // released with OPENSSL_free.
    const int der_length = i2d_X509(cert.get(), &der);
    if (der_length <= 0) {
        return runtime::Err("cannot encode the application certificate");
    }
    std::vector<uint8_t> der_bytes(der, der + der_length);
    OPENSSL_free(der);

    // The key file is made readable by the owner only before the key goes in.
    { std::ofstream touch(key_path, std::ios::trunc); }
    // A failure to set the permissions is caught in ec and not reported; the key is still written.
    std::error_code ec;
    fs::permissions(key_path, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace, ec);
    // The file already exists, so opening it with "wb" truncates it and keeps the mode set above.
    FILE* key_file = std::fopen(key_path.c_str(), "wb");
    if (!key_file) {
        return runtime::Err("cannot write " + key_path.string());
    }
    const bool key_written =
        PEM_write_PrivateKey(key_file, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(key_file);
    // The key is written before the certificate. Because open only checks whether the certificate
    // exists, a failed certificate write makes the next open generate both files again.
    if (!key_written || !write_file(cert_path, der_bytes)) {
        return runtime::Err("cannot write the application certificate and key");
    }
    return {};
}

}  // namespace

// d2i_X509 moves the cursor past the first certificate it parses, so the returned bytes are
// exactly that certificate. For example, a 900-byte leaf followed by a 1100-byte issuer gives the
// first 900 bytes. The result is empty when the first certificate cannot be parsed.
std::vector<uint8_t> leaf_certificate(std::span<const uint8_t> der_chain) {
    const unsigned char* cursor = der_chain.data();
    std::unique_ptr<X509, X509Free> cert(
        d2i_X509(nullptr, &cursor, static_cast<long>(der_chain.size())));
    if (!cert) {
        return {};
    }
    return {der_chain.data(), cursor};
}

// The 20-byte digest becomes 40 upper-case hex characters.
std::string thumbprint_hex(std::span<const uint8_t> der) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(der.data(), der.size(), digest);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned char byte : digest) {
        text.push_back(kHex[byte >> 4]);
        text.push_back(kHex[byte & 0xF]);
    }
    return text;
}

runtime::Result<std::shared_ptr<CertificateStore>, std::string> CertificateStore::open(
    const fs::path& root, bool create_sample_keypair, const std::string& application_name,
    const std::string& application_uri) {
    std::error_code ec;
    // create_directories also succeeds when a folder already exists. A path that exists but is not
    // a folder fails the is_directory check.
    for (const fs::path& dir : {root / "own" / "private", root / "trusted", root / "rejected"}) {
        fs::create_directories(dir, ec);
        if (ec || !fs::is_directory(dir)) {
            return runtime::Err("cannot make the certificate folder \"" + dir.string() +
                                "\": " + (ec ? ec.message() : std::string("not a folder")));
        }
    }
    std::shared_ptr<CertificateStore> store(new CertificateStore(root));
    if (create_sample_keypair && !fs::exists(store->own_certificate())) {
        auto made = make_sample_keypair(store->own_certificate(), store->own_private_key(),
                                        application_name, application_uri);
        if (!made) {
            return runtime::Err("cannot make the sample key pair in \"" + root.string() +
                                "\": " + made.error());
        }
    }
    return store;
}

CertificateStore::Verdict CertificateStore::check_server_certificate(
    std::span<const uint8_t> der_chain, bool trust_unknown) {
    const std::vector<uint8_t> leaf = leaf_certificate(der_chain);
    if (leaf.empty()) {
        return Verdict::Unreadable;
    }
    const std::string file_name = thumbprint_hex(leaf) + ".der";
    // The lock is taken after hashing, so only the file lookups and writes are serialized.
    std::lock_guard lock(mutex_);
    std::error_code ec;
    if (fs::exists(trusted_dir() / file_name, ec)) {
        return Verdict::Trusted;
    }
    if (trust_unknown) {
        // Storing the leaf makes later checks of the same certificate return Trusted.
        write_file(trusted_dir() / file_name, leaf);
        return Verdict::NewlyTrusted;
    }
    write_file(rejected_dir() / file_name, leaf);
    return Verdict::Rejected;
}

}  // namespace uastack::client::detail
