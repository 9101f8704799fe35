// Reading a device's reply to "summary" for the present /metrics, in its text form (sections at
// "|", pairs at ",", key and value at the first "=") or its JSON form. The device model's reading
// (device_reading.h) replaces it once /metrics renders from the model.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct DeviceSummary {
    // The STATUS section says "S" and a SUMMARY section carries at least one number.
    bool success = false;
    // The firmware, from the STATUS section's Description; empty when unknown.
    std::string description;
    // One entry per "MHS ..." key, in reply order: the window as written ("av", "5s", "30s",
    // "1m", ...) and the value in MH/s.
    std::vector<std::pair<std::string, double>> hashratesMhs;
    std::optional<double> accepted, rejected, hardwareErrors, elapsed;
};

// One section of a reply: its fields in order, each key with its value as text.
using ReplySection = std::vector<std::pair<std::string, std::string>>;

// The sections of a reply's text form. A pair without "=" names its section and is kept
// with an empty value ("SUMMARY").
std::vector<ReplySection> splitReplyText(std::string_view reply);

// The number a value holds when the whole text is one (leading and trailing blanks aside).
std::optional<double> readNumber(std::string_view text);

// Reads a reply in either form; a reply that cannot be read gives success false and nothing
// else. Values that are missing or not numbers stay empty: nothing is made up.
DeviceSummary readSummary(std::string_view reply);
