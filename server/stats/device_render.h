// The texts a snapshot is published as: the device list of /api/devices and the Prometheus
// exposition of /metrics, both rendered once per poll cycle.
#pragma once

#include <string>

#include "stats/device_model.h"

std::string renderDevicesJson(const FleetSnapshot& snapshot);
std::string renderMetrics(const FleetSnapshot& snapshot);
