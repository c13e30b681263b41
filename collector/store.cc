/*
 * Chooses the storage backend from the form of a database URL, and masks passwords in URLs meant
 * for display, including the one in its own error message.
 */
#include <string>

#include "store.h"

namespace nuv::collect {

std::unique_ptr<Store> open_store(const std::string &url) {
    if (url.starts_with("postgresql://") || url.starts_with("postgres://")) return open_postgres(url);
    if (url.starts_with("sqlite:")) {
        std::string path = url.substr(7);
        // sqlite:///abs/path and sqlite://rel are accepted as well as sqlite:PATH.
        if (path.starts_with("//")) path = path.substr(2);
        return open_sqlite(path);
    }
    if (url.find("://") != std::string::npos)
        throw StoreError("--db " + redact_url(url) + ": unknown kind of database (use sqlite:PATH or postgresql://...)");
    return open_sqlite(url);
}

std::string redact_url(const std::string &url) {
    std::string out = url;
    auto scheme = out.find("://");
    if (scheme != std::string::npos) {
        auto at = out.find('@', scheme + 3);
        auto colon = out.find(':', scheme + 3);
        // The colon must come before the @ to count as a password separator: u:pw@h becomes
        // u:***@h, while in u@h:5432 the colon belongs to the port.
        if (at != std::string::npos && colon != std::string::npos && colon < at)
            out = out.substr(0, colon + 1) + "***" + out.substr(at);
    }
    // password=... in a key=value conninfo or in the URL's query.
    for (size_t p = out.find("password="); p != std::string::npos; p = out.find("password=", p + 1)) {
        size_t start = p + 9, end = out.find_first_of(" &", start);
        out = out.substr(0, start) + "***" + (end == std::string::npos ? "" : out.substr(end));
    }
    return out;
}

}  // namespace nuv::collect
