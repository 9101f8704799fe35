// The texts a snapshot is published as: the device list of /api/devices and the Prometheus
// exposition of /metrics, both rendered once per poll cycle.
#pragma once

#include <string>

#include "device/device_model.h"
#include "device/metrics.h"

// The /api/devices document: the fleet's time, interval and configuration, every state with
// its count, the thresholds, every device with every member (null for an unknown figure) and
// the events. Texts are valid UTF-8 (invalid bytes become U+FFFD), with no raw control byte.
// Handed to sink in pieces of a bounded size, or returned whole (small fleets, tests).
void renderDevicesJson(const FleetSnapshot& snapshot, const TextSink& sink);
std::string renderDevicesJson(const FleetSnapshot& snapshot);

// The /metrics text: every device family with the labels device, site and rack (the last two
// when configured), then rigwarden's own. An absent figure gives no sample; a device not polled
// has only its state and info series.
// Handed to sink in pieces of a bounded size (the samples wait in a memory file, not the heap),
// or returned whole.
void renderMetrics(const FleetSnapshot& snapshot, const TextSink& sink);
std::string renderMetrics(const FleetSnapshot& snapshot);
