// The statistics collector: polls every configured device and builds the document.
#pragma once

#include <cstddef>
#include <string>

constexpr size_t kMinerReplyBufferSize = 8192;

// Reads asics.json afresh, polls each "A1066" device in name order and writes the compact
// statistics document into out. Failures of the configuration leave as the JSON library's
// exception. Invalid UTF-8 in a reply becomes U+FFFD, so that one device cannot break the
// document of the others.
void collectStats(std::string& out);
