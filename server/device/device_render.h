// The texts a snapshot is published as: the device list of /api/devices and the Prometheus
// exposition of /metrics, both rendered once per poll cycle.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "device/device_model.h"
#include "device/metrics.h"

// The /api/devices document: the fleet's time, interval and configuration, every state with
// its count, the thresholds, every device with every member (null for an unknown figure) and
// the events. Texts are valid UTF-8 (invalid bytes become U+FFFD), with no raw control byte.
// Handed to sink in pieces of a bounded size, or returned whole (small fleets, tests).
void renderDevicesJson(const FleetSnapshot& snapshot, const TextSink& sink);
std::string renderDevicesJson(const FleetSnapshot& snapshot);

// The device list in three parts, which joined in order are renderDevicesJson's text, so that
// a part whose devices did not change can be kept: the head (the fleet's figures, up to the
// devices' opening bracket), the devices [first, last) (after a comma unless first is 0), and
// the tail (the closing bracket, the events and the end).
void renderDevicesHead(const FleetSnapshot& snapshot, const TextSink& sink);
void renderDevicesRange(const FleetSnapshot& snapshot, size_t first, size_t last,
                        const TextSink& sink);
void renderDevicesTail(const FleetSnapshot& snapshot, const TextSink& sink);

// The /metrics text: every device family with the labels device, site and rack (the last two
// when configured), then rigwarden's own. An absent figure gives no sample; a device not polled
// has only its state and info series.
// Handed to sink in pieces of a bounded size (the samples wait in a memory file, not the heap),
// or returned whole.
void renderMetrics(const FleetSnapshot& snapshot, const TextSink& sink);
std::string renderMetrics(const FleetSnapshot& snapshot);

// The exposition in parts, for the same purpose. renderMetrics's text is, for each device
// family in order that has a sample, its head (HELP and TYPE lines) followed by its samples of
// every device in order, then renderMetricsFleet's families. metricsDeviceHeads gives each
// device family's head; renderMetricsSamples, the samples of devices [first, last) for each
// device family in the same order (empty for none, or for a family the snapshot's choice
// leaves out).
std::vector<std::string> metricsDeviceHeads();
std::vector<std::string> renderMetricsSamples(const FleetSnapshot& snapshot, size_t first,
                                              size_t last);
std::string renderMetricsFleet(const FleetSnapshot& snapshot);
