// Access to the HTTP side: one token, read from a file that only the
// collector's user can read, never from the command line. API calls carry it
// as "Authorization: Bearer <token>"; the dashboard's pages are also served
// to a browser session opened with it (an HttpOnly, SameSite=Strict cookie
// that is worth nothing for actions, which always need the header).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace nuv::collect::http {

// Equal texts, in a time that depends only on the lengths of both, never on
// where they first differ.
bool equal_constant_time(std::string_view a, std::string_view b);

// Reads the token: the file's first line without surrounding blanks. Refuses
// a token shorter than 16 characters and a file that other users may read.
// nullopt with the reason in error.
std::optional<std::string> read_token_file(const std::string &path, std::string &error);

class Auth {
  public:
    explicit Auth(std::string token, std::chrono::seconds session_life = std::chrono::hours(12));

    // The value of an Authorization header: "Bearer <token>".
    bool check_header(std::string_view authorization) const;
    // A new session for a browser that showed the token; its cookie value.
    std::string open_session();
    // The value of a Cookie header holding a live session.
    bool check_cookie(std::string_view cookie_header);

    static constexpr const char *kCookieName = "tessel_session";

  private:
    const std::string token_;
    const std::chrono::seconds session_life_;
    std::mutex mutex_;
    std::map<std::string, std::chrono::steady_clock::time_point> sessions_;  // guarded by mutex_
};

}  // namespace nuv::collect::http
