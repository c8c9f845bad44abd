// HTTP Digest authentication (RFC 7616, algorithm MD5, qop auth) against a
// password file in the htdigest format: lines "user:realm:HA1", HA1 the
// hex MD5 of "user:realm:password". Hashing, nonces and comparison come
// from OpenSSL. A nonce is the time it was made and random bytes, signed
// with HMAC-SHA-256 under a key drawn at start, so that it is checked
// without a table of nonces and expires after kNonceSeconds.
#pragma once

#include <map>
#include <string>

namespace campaign::serve {

constexpr const char* kRealm = "FDSN";
constexpr int kNonceSeconds = 300;

class DigestAuth {
public:
    // Reads the users of realm FDSN from `path`; throws std::runtime_error
    // naming the file and line when it cannot be read or holds none.
    explicit DigestAuth(const std::string& path);

    // The WWW-Authenticate header of a 401 answer.
    std::string challenge(bool stale = false) const;

    enum class Result { ok, missing, wrong, stale };
    // Checks the Authorization header of a request of `method` for
    // `target` (the path and query it was sent to).
    Result verify(const std::string& method, const std::string& target, const std::string& authorization) const;

private:
    std::string nonce() const;
    bool fresh(const std::string& nonce, bool& stale) const;

    std::map<std::string, std::string> ha1_;  // by user
    unsigned char key_[32] = {};
};

}  // namespace campaign::serve
