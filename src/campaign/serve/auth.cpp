/*
 * Checks Digest logins without keeping state per client. The constructor loads the hashes of the
 * realm's users and draws the key; challenge() then hands out a signed nonce, and verify() takes
 * the client's header apart, has fresh() check the nonce and recomputes the response from the
 * stored hash, the method and the target. The key and the user table are set once and only read
 * afterwards, so a nonce holds just for the object that made it.
 */
#include "campaign/serve/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace campaign::serve {

namespace {

std::string hex(const unsigned char* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

std::string md5_hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!EVP_Digest(text.data(), text.size(), digest, &n, EVP_md5(), nullptr))
        throw std::runtime_error("OpenSSL cannot compute MD5");
    return hex(digest, n);
}

// Turns "%41" into "A"; a '%' without two hex digits after it stays as it is, and so does '+'.
std::string percent_decoded(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool same(const std::string& a, const std::string& b) {
    // CRYPTO_memcmp takes as long wherever the first difference lies, so the time taken does not
    // tell how much matched. It compares equal lengths only, hence the size test first.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The fields of a Digest Authorization header: name=value or name="value"
// (with \-escapes), separated by commas.
std::map<std::string, std::string> digest_fields(const std::string& header) {
    // From `Digest username="a\"b", NC=01` come username = a"b and nc = 01: names are lowercased,
    // values keep their case. Another scheme gives an empty map, and a name given twice keeps its
    // last value.
    std::map<std::string, std::string> out;
    if (header.size() < 7 || header.compare(0, 7, "Digest ") != 0) return out;
    size_t i = 7;
    while (i < header.size()) {
        while (i < header.size() && (header[i] == ' ' || header[i] == ',')) ++i;
        const size_t eq = header.find('=', i);
        if (eq == std::string::npos) break;
        std::string name = header.substr(i, eq - i);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        i = eq + 1;
        std::string value;
        if (i < header.size() && header[i] == '"') {
            for (++i; i < header.size() && header[i] != '"'; ++i) {
                if (header[i] == '\\' && i + 1 < header.size()) ++i;
                value += header[i];
            }
            ++i;
        } else {
            const size_t end = header.find(',', i);
            value = header.substr(i, end == std::string::npos ? std::string::npos : end - i);
            while (!value.empty() && value.back() == ' ') value.pop_back();
            i = end == std::string::npos ? header.size() : end;
        }
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out[name] = value;
    }
    return out;
}

}  // namespace

DigestAuth::DigestAuth(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("Cannot read the password file " + path);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        // Without a first colon b is npos too, so the one test below refuses lines with no colon
        // and lines with one.
        const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos || a == 0)
            throw std::runtime_error(path + ":" + std::to_string(number) +
                                     ": not a line 'user:realm:hash' of a password file written by htdigest");
        const std::string ha1 = line.substr(b + 1);
        if (ha1.size() != 32 || ha1.find_first_not_of("0123456789abcdef") != std::string::npos)
            throw std::runtime_error(path + ":" + std::to_string(number) + ": the hash is not 32 hex digits");
        // Lines of other realms must have the right form too but are not kept: their hash covers
        // the realm's name and would not fit a response for kRealm.
        if (line.substr(a + 1, b - a - 1) == kRealm) ha1_[line.substr(0, a)] = ha1;
    }
    if (ha1_.empty())
        throw std::runtime_error(path + " holds no user of realm " + std::string(kRealm) + " (htdigest " + path + " " +
                                 kRealm + " USER adds one)");
    if (RAND_bytes(key_, sizeof key_) != 1) throw std::runtime_error("OpenSSL cannot draw random bytes");
}

std::string DigestAuth::nonce() const {
    unsigned char body[24];
    const uint64_t t = static_cast<uint64_t>(now_seconds());
    // Bytes 0 to 7 hold the time, highest byte first, and 8 to 23 are random. These 24 bytes give
    // 48 hex digits and the first 16 of the MAC give 32 more: the 80 that fresh() expects.
    for (int i = 0; i < 8; ++i) body[i] = static_cast<unsigned char>(t >> (56 - 8 * i));
    if (RAND_bytes(body + 8, 16) != 1) throw std::runtime_error("OpenSSL cannot draw random bytes");
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha256(), key_, sizeof key_, body, sizeof body, mac, &n);
    return hex(body, sizeof body) + hex(mac, 16);
}

// Sets `stale` only for a nonce whose signature holds but whose age does not, which verify() tells
// apart from one not made under this key. Ages of 0 to 300 seconds pass; 301 is stale, and so is a
// time ahead of the clock.
bool DigestAuth::fresh(const std::string& nonce, bool& stale) const {
    stale = false;
    if (nonce.size() != 80 || nonce.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
    unsigned char body[24];
    for (size_t i = 0; i < sizeof body; ++i) body[i] = static_cast<unsigned char>(std::stoi(nonce.substr(2 * i, 2), nullptr, 16));
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha256(), key_, sizeof key_, body, sizeof body, mac, &n);
    if (!same(hex(mac, 16), nonce.substr(48))) return false;
    uint64_t t = 0;
    for (int i = 0; i < 8; ++i) t = (t << 8) | body[i];
    const int64_t age = now_seconds() - static_cast<int64_t>(t);
    stale = age < 0 || age > kNonceSeconds;
    return !stale;
}

std::string DigestAuth::challenge(bool stale) const {
    return std::string("Digest realm=\"") + kRealm + "\", qop=\"auth\", algorithm=MD5, nonce=\"" + nonce() + "\"" +
           (stale ? ", stale=true" : "");
}

DigestAuth::Result DigestAuth::verify(const std::string& method, const std::string& target,
                                      const std::string& authorization) const {
    if (authorization.empty()) return Result::missing;
    std::map<std::string, std::string> f = digest_fields(authorization);
    if (f.empty() || f["realm"] != kRealm) return Result::missing;
    // count() comes before operator[], which would add the missing name: an absent algorithm means
    // MD5, while an empty one is refused below.
    const std::string algorithm = f.count("algorithm") ? f["algorithm"] : "MD5";
    // The digest's uri is the request's target as the client sent it; the
    // HTTP library hands header values on percent-decoded, so the target
    // stands for it in the hash once the two are seen to agree.
    if (algorithm != "MD5" || percent_decoded(f["uri"]) != percent_decoded(target)) return Result::wrong;
    bool stale = false;
    // A stale nonce has a result of its own, since a client told stale=true can repeat the request
    // with the new nonce without asking its user for the password again.
    if (!fresh(f["nonce"], stale)) return stale ? Result::stale : Result::missing;
    auto user = ha1_.find(f["username"]);
    // An unknown user costs the same work as a known one.
    const std::string ha1 = user == ha1_.end() ? std::string(32, '0') : user->second;
    const std::string ha2 = md5_hex(method + ":" + target);
    std::string expected;
    // With qop the hash also covers the client's count and cnonce; without it the shorter form of
    // the older Digest scheme is computed.
    if (f.count("qop")) {
        if (f["qop"] != "auth" || f["nc"].empty() || f["cnonce"].empty()) return Result::wrong;
        expected = md5_hex(ha1 + ":" + f["nonce"] + ":" + f["nc"] + ":" + f["cnonce"] + ":auth:" + ha2);
    } else {
        expected = md5_hex(ha1 + ":" + f["nonce"] + ":" + ha2);
    }
    // ok needs both a matching response and a name from the password file; an unknown name gives
    // `wrong` even if the hashes agree.
    return same(expected, f["response"]) && user != ha1_.end() ? Result::ok : Result::wrong;
}

}  // namespace campaign::serve
