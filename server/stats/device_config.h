// The device configuration file and the built-in catalog of device types.
#pragma once

#include <nlohmann/json.hpp>

// The catalog of device types the collector can poll; built before main runs.
extern const nlohmann::json AsicTypeCatalog;

// Parses asics.json in the working directory as one strict JSON value. A missing or
// unreadable file parses as empty input; every failure leaves as the library's exception.
nlohmann::json loadDeviceConfig();
