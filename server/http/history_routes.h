// The routes of the history store: a device's series, a site's or rack's sums, and the event
// log, each bounded and saying when it was cut. Connection children only read the store.
#pragma once

#include <string>
#include <string_view>

#include "http/response.h"

// Points one answer may sum (devices times slots): a year of 10 000 devices is cut to this.
constexpr size_t kMaxHistoryPoints = 15'000'000;
// The longest range answered at a point a minute; longer ones get a point an hour.
constexpr long kMinuteRangeSeconds = 2 * 86400;
constexpr size_t kDefaultEventLimit = 100;
constexpr size_t kMaxEventLimit = 1000;

// /api/history?device=NAME&from=T&to=T, or ?site=S&rack=R&from=T&to=T for their sums.
void serveHistory(ResponseWriter& response, std::string_view target);
// /api/events?since=T&device=NAME&limit=N&before=ID
void serveEvents(ResponseWriter& response, std::string_view target);

// The bodies for a given time; now is Unix seconds. Pure but for the store at path.
std::string historyBody(const std::string& path, std::string_view target, double now);
std::string eventsBody(const std::string& path, std::string_view target, double now);
