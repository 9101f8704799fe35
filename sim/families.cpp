// What minersim's families share.
#include "families.h"

#include <nlohmann/json.hpp>

namespace sim {

std::string requestedCommand(const std::string& request) {
    if (request.empty() || request[0] != '{') return request;
    auto parsed = nlohmann::json::parse(request, nullptr, false);
    if (!parsed.is_object()) return "";
    for (const char* key : {"command", "cmd"}) {
        auto found = parsed.find(key);
        if (found != parsed.end() && found->is_string()) return found->get<std::string>();
    }
    return "";
}

}  // namespace sim
