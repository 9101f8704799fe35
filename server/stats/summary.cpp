/*
 * Turns a device's reply to a summary request into a DeviceSummary, whether it arrives as JSON or
 * as text split by '|' and ','. readSummary picks the form by the first character after leading
 * spaces and newlines. Both paths pass each field through takeSummaryField, so the two forms share
 * one set of recognised keys. Success needs a status of "S" and at least one numeric SUMMARY
 * field; figures and description are filled in even when it stays false.
 */
#include "stats/summary.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

namespace {

// Empty parts are kept: "a||b" gives "a", "", "b", and an empty text gives one empty part. The
// views point into text, which must outlive them.
std::vector<std::string_view> splitAt(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Takes one SUMMARY field into summary; true when its value was a number.
bool takeSummaryField(DeviceSummary& summary, const std::string& key, std::optional<double> value) {
    if (!value) return false;
    // The rest of the key names the window: "MHS 5s" is stored as "5s". A bare "MHS " has no
    // window and is not stored.
    if (key.rfind("MHS ", 0) == 0 && key.size() > 4)
        summary.hashratesMhs.emplace_back(key.substr(4), *value);
    else if (key == "Accepted")
        summary.accepted = value;
    else if (key == "Rejected")
        summary.rejected = value;
    else if (key == "Hardware Errors")
        summary.hardwareErrors = value;
    else if (key == "Elapsed")
        summary.elapsed = value;
    // A numeric field with an unrecognised key counts too, though nothing is stored for it.
    return true;
}

std::optional<double> jsonNumber(const nlohmann::ordered_json& value) {
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) return readNumber(value.get<std::string>());
    return std::nullopt;
}

// Keys in the order of the reply, as the text form keeps them.
DeviceSummary readJsonSummary(std::string_view reply) {
    DeviceSummary summary;
    // With exceptions turned off, malformed JSON gives a discarded value, which fails the
    // is_object test below and returns an unsuccessful summary.
    auto doc = nlohmann::ordered_json::parse(reply.begin(), reply.end(), nullptr, false);
    if (!doc.is_object()) return summary;
    auto first = [&](const char* name) -> const nlohmann::ordered_json* {
        auto it = doc.find(name);
        if (it == doc.end() || !it->is_array() || it->empty() || !(*it)[0].is_object())
            return nullptr;
        // Points into doc, so it is usable only while doc lives.
        return &(*it)[0];
    };
    const nlohmann::ordered_json* status = first("STATUS");
    const nlohmann::ordered_json* fields = first("SUMMARY");
    // The null default makes a missing STATUS key compare unequal to "S".
    bool ok = status && status->value("STATUS", nlohmann::ordered_json()) == "S";
    if (status) {
        auto description = status->find("Description");
        if (description != status->end() && description->is_string())
            summary.description = description->get<std::string>();
    }
    bool anyNumber = false;
    if (fields)
        for (const auto& [key, value] : fields->items())
            anyNumber |= takeSummaryField(summary, key, jsonNumber(value));
    summary.success = ok && anyNumber;
    return summary;
}

}  // namespace

// Only the first '=' splits a pair, so "Msg=a=b" keeps "a=b" as its value. The empty part after a
// closing '|' adds no section.
std::vector<ReplySection> splitReplyText(std::string_view reply) {
    std::vector<ReplySection> sections;
    for (std::string_view part : splitAt(reply, '|')) {
        if (part.empty()) continue;
        ReplySection section;
        for (std::string_view pair : splitAt(part, ',')) {
            size_t equals = pair.find('=');
            if (equals == std::string_view::npos)
                section.emplace_back(std::string(pair), "");
            else
                section.emplace_back(std::string(pair.substr(0, equals)),
                                     std::string(pair.substr(equals + 1)));
        }
        sections.push_back(std::move(section));
    }
    return sections;
}

std::optional<double> readNumber(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    std::string copy(text);
    char* end = nullptr;
    double value = std::strtod(copy.c_str(), &end);
    // strtod stops at the first character it cannot use, so "12abc" is refused instead of read as
    // 12.
    if (end != copy.c_str() + copy.size()) return std::nullopt;
    // Only plain finite figures: "nan" or "inf" from a device are no measurement.
    if (value != value || value > 1e300 || value < -1e300) return std::nullopt;
    return value;
}

DeviceSummary readSummary(std::string_view reply) {
    while (!reply.empty() && (reply.front() == ' ' || reply.front() == '\n'))
        reply.remove_prefix(1);
    if (!reply.empty() && reply.front() == '{') return readJsonSummary(reply);
    DeviceSummary summary;
    bool ok = false, anyNumber = false;
    for (const ReplySection& section : splitReplyText(reply)) {
        if (section.empty()) continue;
        const auto& [head, headValue] = section.front();
        if (head == "STATUS") {
            // With several STATUS sections, the last one decides.
            ok = headValue == "S";
            for (const auto& [key, value] : section)
                if (key == "Description") summary.description = value;
        } else if (head == "SUMMARY") {
            // Pair 0 is the section's own name, so fields start at 1.
            for (size_t i = 1; i < section.size(); ++i)
                anyNumber |=
                    takeSummaryField(summary, section[i].first, readNumber(section[i].second));
        }
    }
    summary.success = ok && anyNumber;
    return summary;
}
