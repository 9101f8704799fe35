// The action route, POST /api/actions: answered only when an operators file enabled actions.
// Reading the whole request, the checks of method, origin, type and token, and the responses.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

constexpr std::string_view kActionsTarget = "/api/actions";
// The whole request (head and body) must arrive within this long.
constexpr std::chrono::milliseconds kActionRequestTimeout{5000};
// A head longer than this is no request of the dashboard or of a script.
constexpr size_t kMaxActionHead = 16 * 1024;

// Answers the request of which received holds the bytes read so far, on connection.
void serveActions(int connection, std::string received);
