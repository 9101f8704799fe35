// Reading a device's reply into the device model, and judging the device from it: the one
// place in rigwarden where a reply is interpreted.
#pragma once

#include <string_view>

#include "stats/device_model.h"

// Fills the figures, answered, status and statusMessage of reading from a reply: the plain-text
// form of joined commands (CMD=summary|...|CMD=estats|...), a plain summary reply, or the JSON
// form. Figures the reply lacks or that cannot be trusted stay absent; the keys of untrusted
// values go to reading.unreadable. Everything a former reply left is cleared; the configuration
// and the exchange fields (failure, pollSeconds, lastReplyTime) are kept.
void readDeviceReply(std::string_view reply, DeviceReading& reading);

// Sets reading's state and reasons from its type, failure and figures, and boardsExpected from
// its device type.
void judgeDevice(DeviceReading& reading);
