// The statistics collector: polls every configured device and builds the document.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Reads asics.json afresh, logs WARN "Not implemented!" when polling is off, polls each device
// of a type rigwarden knows ("A1066") in name order, one after the other, and
// writes the compact statistics document into out. Before the first device, and before any
// other once 20 ms have passed since it last asked, it asks clientGone(); once that says true
// it stops polling and returns false, leaving out empty. A configuration
// that cannot be used throws ConfigError. Invalid UTF-8 in a reply becomes U+FFFD, so that
// one device cannot break the document of the others.
bool collectStats(std::string& out, const std::function<bool()>& clientGone);

// The statistics document of these (name, reply) pairs, byte for byte as nlohmann::json writes
// {"asics":{name:reply,...}} (compact, names in byte order, the last of a repeated name,
// invalid UTF-8 replaced), or null when there are none.
std::string statsDocument(std::vector<std::pair<std::string_view, std::string_view>> entries);
