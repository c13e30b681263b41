#include "terminal/file_service.h"

namespace nuv::sim {

namespace {

// "lead,first,second": the fields after the leading one. The first path ends
// at the first comma after the leading field; the second is the rest up to a
// trailing comma (names with commas are not supported).
bool fields(const std::string &text, std::string &first, std::string &second) {
    size_t a = text.find(',');
    if (a == std::string::npos) return false;
    size_t b = text.find(',', a + 1);
    first = text.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
    second = b == std::string::npos ? "" : text.substr(b + 1);
    if (!second.empty() && second.back() == ',') second.pop_back();
    return true;
}

}  // namespace

void FileService::refuse(const std::string &why) {
    ++refused_;
    if (s_.note) s_.note("file request refused: " + why);
}

void FileService::on_request(const Reader &m) {
    if (!m.covers(9)) return;
    uint32_t request = m.u32(4);
    // The host sends a request twice when the reply is slow; one reply serves both.
    if (request == last_request_ && request != 0) return;
    last_request_ = request;
    uint8_t op = m.u8(3);
    std::string text = m.text(8, 1500), first, second;
    if (!fields(text, first, second)) {
        refuse("malformed text \"" + text + "\"");
        return;
    }
    std::string reply = "ok\n";
    switch (op) {
        case 1: {
            auto listing = fs_.list(first);
            if (!listing) return refuse("no directory \"" + first + "\"");
            reply = *listing;
            break;
        }
        case 2:
            if (!fs_.remove(first)) return refuse("cannot delete \"" + first + "\"");
            break;
        case 3: {
            Bytes data;
            if (!fs_.read(first, data)) return refuse("cannot read \"" + first + "\"");
            stream_.start(0, "*W", std::move(data), false, nullptr);
            return;
        }
        case 5:
            if (!fs_.rename(first, second))
                return refuse("cannot rename \"" + first + "\" to \"" + second + "\"");
            break;
        case 6:
            if (!fs_.make_directory(first)) return refuse("cannot make directory \"" + first + "\"");
            break;
        default:
            return refuse("unknown operation " + std::to_string(op));
    }
    stream_.start(0, "*M", Bytes(reply.begin(), reply.end()), false, nullptr);
}

}  // namespace nuv::sim
