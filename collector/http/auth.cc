/*
 * Checks callers against one secret token or against a session opened with it. read_token_file
 * turns a private file into a trimmed, vetted token or a reason for refusal; Auth compares bearer
 * headers with the token it was built with. open_session puts random ids with a deadline into a
 * map under the mutex, and check_cookie looks them up there. open_session asks for no proof
 * itself, so its caller must have checked the token first.
 */
#include "collector/http/auth.h"

#include <sys/stat.h>

#include <fstream>
#include <random>

namespace nuv::collect::http {

bool equal_constant_time(std::string_view a, std::string_view b) {
    // Every byte of the longer text is visited, so the time says nothing of
    // the position of the first difference.
    const size_t n = a.size() > b.size() ? a.size() : b.size();
    // The length term is needed because the shorter text is padded with zeros below: "a" and "a"
    // plus a NUL byte would otherwise compare equal.
    unsigned diff = a.size() == b.size() ? 0u : 1u;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned>(x ^ y);
    }
    volatile unsigned result = diff;
    return result == 0;
}

std::optional<std::string> read_token_file(const std::string &path, std::string &error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = "token file " + path + " cannot be read";
        return std::nullopt;
    }
    // Any group or other bit refuses the file, not just read: 0640 and 0610 fail, 0600 and 0400
    // pass.
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        error = "token file " + path + " is readable by other users (chmod 600 it)";
        return std::nullopt;
    }
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) {
        error = "token file " + path + " is empty or cannot be read";
        return std::nullopt;
    }
    const auto first = line.find_first_not_of(" \t\r");
    const auto last = line.find_last_not_of(" \t\r");
    // "  abc \r" gives first 2 and last 4, so three characters stay. A blank line becomes empty
    // and fails the length check next.
    line = first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
    if (line.size() < 16) {
        error = "token in " + path + " is shorter than 16 characters";
        return std::nullopt;
    }
    for (char c : line)
        if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E) {
            error = "token in " + path + " holds a character other than printable ASCII";
            return std::nullopt;
        }
    return line;
}

Auth::Auth(std::string token, std::chrono::seconds session_life)
    : token_(std::move(token)), session_life_(session_life) {}

bool Auth::check_header(std::string_view authorization) const {
    constexpr std::string_view kBearer = "Bearer ";
    // The scheme is matched with its case and one space. substr clamps on a shorter header, so an
    // empty one just fails.
    if (authorization.substr(0, kBearer.size()) != kBearer) return false;
    return equal_constant_time(authorization.substr(kBearer.size()), token_);
}

std::string Auth::open_session() {
    std::random_device rd;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id;
    // Each draw gives four bits, so 32 digits make a 128-bit id.
    for (int i = 0; i < 32; ++i) id += kHex[rd() & 15u];
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    // Expired sessions are removed only here; check_cookie refuses them but leaves them in the
    // map.
    for (auto it = sessions_.begin(); it != sessions_.end();) it = it->second < now ? sessions_.erase(it) : ++it;
    // A bound, so that a token holder looping on the login cannot fill memory.
    if (sessions_.size() >= 1000) sessions_.erase(sessions_.begin());
    // The deadline is fixed at opening, and use of the session does not extend it.
    sessions_[id] = now + session_life_;
    return id;
}

bool Auth::check_cookie(std::string_view header) {
    const std::string key = std::string(kCookieName) + "=";
    size_t pos = 0;
    while (pos < header.size()) {
        size_t end = header.find(';', pos);
        if (end == std::string_view::npos) end = header.size();
        std::string_view part = header.substr(pos, end - pos);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        // The key includes the "=", so a cookie whose name merely starts the same does not match.
        // A dead value does not end the scan; a later cookie of the same name may still pass.
        if (part.substr(0, key.size()) == key) {
            const std::string value(part.substr(key.size()));
            const auto now = std::chrono::steady_clock::now();
            std::lock_guard lock(mutex_);
            // A map lookup by the value: the session ids are random, so how
            // long the search takes says nothing useful about a live one.
            auto it = sessions_.find(value);
            if (it != sessions_.end() && it->second >= now) return true;
        }
        pos = end + 1;
    }
    return false;
}

}  // namespace nuv::collect::http
