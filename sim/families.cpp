// What minersim's families share.
#include "families.h"

#include <charconv>
#include <nlohmann/json.hpp>

namespace sim {

// Formats the pieces that more than one device family's reply needs: fixed-point figures, JSON
// strings, the STATUS member and the opening of a pool object. The formatters return text
// fragments that a caller joins into a reply, and poolHead leaves its object open for the caller
// to finish. In the other direction, requestedCommand reduces a request to its command name.
void appendFixed(std::string* out, double value, int digits) {
    // As printf's "%.*f" writes it, without its locale and format parsing: a reply holds
    // hundreds of figures. The room is a double's longest fixed form at the decimals used.
    char buf[400];
    out->append(buf,
                std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, digits).ptr);
}

std::string fixed(double value, int digits) {
    std::string out;
    appendFixed(&out, value, digits);
    return out;
}

std::string quoted(const std::string& text) {
    return nlohmann::json(text).dump();
}

std::string statusMember(const FamilyFigures& f, char letter, int code, const std::string& msg,
                         const std::string& description) {
    return "\"STATUS\":[{\"STATUS\":\"" + std::string(1, letter) +
           "\",\"When\":" + std::to_string(f.when) + ",\"Code\":" + std::to_string(code) +
           ",\"Msg\":" + quoted(msg) + ",\"Description\":" + quoted(description) + "}]";
}

std::string poolHead(const FamilyPool& p, size_t index) {
    return "{\"POOL\":" + std::to_string(index) + ",\"URL\":" + quoted(p.url) + ",\"Status\":\"" +
           (p.alive ? "Alive" : "Dead") + "\",\"Priority\":" + std::to_string(index) +
           ",\"Quota\":1,\"Long Poll\":\"N\",\"Accepted\":" + fixed(p.accepted, 0) +
           ",\"Rejected\":" + fixed(p.rejected, 0) + ",\"User\":" + quoted(p.user);
}

std::string requestedCommand(const std::string& request) {
    // Plain text comes back untouched, a trailing newline included.
    if (request.empty() || request[0] != '{') return request;
    // Parsing without exceptions yields a discarded value for broken JSON, which is no object and
    // so gives an empty name.
    auto parsed = nlohmann::json::parse(request, nullptr, false);
    if (!parsed.is_object()) return "";
    for (const char* key : {"command", "cmd"}) {
        auto found = parsed.find(key);
        if (found != parsed.end() && found->is_string()) return found->get<std::string>();
    }
    return "";
}

}  // namespace sim
