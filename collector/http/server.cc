/*
 * Carries HTTP requests to the Api and its responses back, on a thread that start launches and
 * stop joins. start sets limits and handlers, binds, and only then launches the thread, so a
 * failed bind is reported to the caller and port() is known on return. Each request is copied into
 * a Request for Api::handle, and the Response is copied back. Beside it, parse_listen reads the
 * listen address, and link_server_counters reads drop counts out of a library already in the
 * process.
 */
#include "collector/http/server.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <link.h>

#include <httplib.h>

#include "NUV_link_server.h"

namespace nuv::collect::http {

// out is written only when both halves pass. inet_pton takes numeric addresses only, so
// localhost:8080 is refused.
bool parse_listen(const std::string &text, ListenSettings &out, std::string &error) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) {
        error = "--http wants ADDR:PORT, e.g. 127.0.0.1:8080, not \"" + text + "\"";
        return false;
    }
    const std::string addr = text.substr(0, colon), port = text.substr(colon + 1);
    in_addr a{};
    if (::inet_pton(AF_INET, addr.c_str(), &a) != 1) {
        error = "--http: \"" + addr + "\" is not an IPv4 address";
        return false;
    }
    unsigned long p = 0;
    // The order matters: stoul runs only on 1 to 5 digits, so it neither throws nor overflows.
    // 99999 gets that far and fails the range test.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        (p = std::stoul(port)) > 65535) {
        error = "--http: \"" + port + "\" is not a port from 0 to 65535";
        return false;
    }
    out.address = addr;
    out.port = static_cast<uint16_t>(p);
    return true;
}

// The path of the link server the API library loaded, found among the
// objects of this process by its file name (the name it was loaded under
// differs from its soname, so dlopen by name alone may miss it).
std::string loaded_link_server() {
    std::string found;
    ::dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *out) {
            // The name may be null or empty; an empty one matches nothing below.
            const std::string path = info->dlpi_name ? info->dlpi_name : "";
            // Without a slash, npos + 1 wraps to 0 and the whole name is the leaf.
            const std::string leaf = path.substr(path.find_last_of('/') + 1);
            // A prefix test, so a version suffix such as .so.1 also matches.
            if (leaf.rfind("libNUV_link_server.so", 0) != 0) return 0;
            *static_cast<std::string *>(out) = path;
            // Nonzero ends the walk at the first match.
            return 1;
        },
        &found);
    return found;
}

std::vector<uint64_t> link_server_counters() {
    // The API library loaded the link server; RTLD_NOLOAD finds that copy and
    // never loads another one.
    const std::string path = loaded_link_server();
    if (path.empty()) return {};
    void *h = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (!h) return {};
    auto fn = reinterpret_cast<int32_t (*)(uint64_t *, int32_t)>(::dlsym(h, "vanto_server_counters"));
    std::vector<uint64_t> counts(VANTO_DROP_COUNT);
    // A missing symbol counts as a failure, -1, and still passes through dlclose, which gives back
    // the reference dlopen took.
    const int32_t n = fn ? fn(counts.data(), static_cast<int32_t>(counts.size())) : -1;
    ::dlclose(h);
    if (n < 0) return {};
    // Cuts the list to the n counters reported, and never past the space given.
    counts.resize(std::min<size_t>(counts.size(), static_cast<size_t>(n)));
    return counts;
}

HttpServer::HttpServer(Api &api, ListenSettings settings) : api_(api), settings_(std::move(settings)) {}

HttpServer::~HttpServer() { stop(); }

bool HttpServer::start(std::string &error) {
    if (settings_.cert_file.empty() != settings_.key_file.empty()) {
        error = "TLS needs both a certificate and a key";
        return false;
    }
    if (!settings_.cert_file.empty()) {
        auto s = std::make_unique<httplib::SSLServer>(settings_.cert_file.c_str(), settings_.key_file.c_str());
        if (!s->is_valid()) {
            error = "the TLS certificate " + settings_.cert_file + " or key " + settings_.key_file +
                    " cannot be read or do not match";
            return false;
        }
        server_ = std::move(s);
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    auto &svr = *server_;
    svr.set_payload_max_length(api_.max_body());
    svr.set_read_timeout(10, 0);
    svr.set_write_timeout(10, 0);
    svr.set_keep_alive_timeout(5);
    const httplib::Server::Handler handler = [this](const httplib::Request &hr, httplib::Response &res) {
        Request req;
        req.method = hr.method;
        req.path = hr.path;
        for (const auto &[k, v] : hr.params) req.query.emplace_back(k, v);
        // Names are lowered so that X-A: 1 and x-a: 2 meet in one entry, x-a with the value "1,
        // 2".
        for (const auto &[k, v] : hr.headers) {
            std::string name = k;
            for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // Repeated headers are joined as HTTP allows; a second
            // Authorization then never matches the token.
            auto [it, fresh] = req.headers.emplace(name, v);
            if (!fresh) it->second += (name == "cookie" ? "; " : ", ") + v;
        }
        req.body = hr.body;
        req.client = hr.remote_addr;
        Response r = api_.handle(req);
        res.status = r.status;
        for (const auto &[k, v] : r.headers) res.set_header(k, v);
        if (!r.content_type.empty()) res.set_content(std::move(r.body), r.content_type.c_str());
    };
    svr.Get(".*", handler);
    svr.Post(".*", handler);
    svr.Put(".*", handler);
    svr.Patch(".*", handler);
    svr.Delete(".*", handler);
    svr.Options(".*", handler);
    // Runs for statuses of 400 and above. A body set by the Api is kept; httplib's own refusals
    // have none and get a JSON one here.
    svr.set_error_handler([](const httplib::Request &, httplib::Response &res) {
        if (res.body.empty()) {
            const std::string msg = res.status == 413 ? "the request body is too large" : "bad request";
            res.set_content("{\"error\":\"" + msg + "\"}", "application/json");
        }
    });
    if (settings_.port == 0) {
        const int p = svr.bind_to_any_port(settings_.address);
        if (p <= 0) {
            error = "cannot listen on " + settings_.address;
            return false;
        }
        port_ = static_cast<uint16_t>(p);
    } else {
        if (!svr.bind_to_port(settings_.address, settings_.port)) {
            error = "cannot listen on " + settings_.address + ":" + std::to_string(settings_.port) +
                    " (in use, or not an address of this machine)";
            return false;
        }
        port_ = settings_.port;
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    return true;
}

// The server is stopped before the join, as the thread sits in listen_after_bind until then.
// Before start, or a second time, there is no thread to join.
void HttpServer::stop() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace nuv::collect::http
