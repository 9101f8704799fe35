// Reading the answers of a Whatsminer (API 2) into the device model.
#pragma once

#include <vector>

#include "device/device_reading.h"

// Fills reading from the JSON answers of summary, devs, pools and get_version. Both envelopes
// are read: {"STATUS":[...],"SUMMARY":[...]} and {"STATUS":"S",...,"Msg":{...}}, after the
// repairs their replies need (a comma before a closing bracket, raw line ends in strings, a
// missing comma).
void readWhatsminerAnswers(const std::vector<CommandAnswer>& answers, DeviceReading& reading);
