/*
 * Judges a device by its exchange failure alone: None gives Ok, any other value Unreachable.
 */
#include "stats/device_reading.h"

// Placeholder until the reading lands.
void readDeviceReply(std::string_view, DeviceReading&) {}

void judgeDevice(DeviceReading& reading) {
    reading.state =
        reading.failure == ExchangeFailure::None ? DeviceState::Ok : DeviceState::Unreachable;
}

const std::vector<DeviceThreshold>& deviceThresholds() {
    // Built on the first call and shared afterwards, so the returned reference outlives the call.
    static const std::vector<DeviceThreshold> thresholds;
    return thresholds;
}
