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
    auto scheme = url.find("://");
    if (scheme == std::string::npos) {
        // key=value conninfo: hide password=...
        auto p = url.find("password=");
        if (p == std::string::npos) return url;
        auto end = url.find(' ', p);
        return url.substr(0, p) + "password=***" + (end == std::string::npos ? "" : url.substr(end));
    }
    auto at = url.find('@', scheme + 3);
    if (at == std::string::npos) return url;
    auto colon = url.find(':', scheme + 3);
    if (colon == std::string::npos || colon > at) return url;
    return url.substr(0, colon + 1) + "***" + url.substr(at);
}

}  // namespace nuv::collect
