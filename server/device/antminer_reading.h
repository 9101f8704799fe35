// Reading the answers of an Antminer (stock firmware) into the device model.
#pragma once

#include <vector>

#include "device/device_reading.h"

// Fills reading from the JSON answers of summary, stats, pools and version, each asked in an
// exchange of its own. The firmware's broken JSON (two objects without a comma between them in
// stats) is repaired first; hashrates come in GH/s, boards as numbered chains with gaps, a
// board's chips as a map in which "x" is a failed chip, and a pool's last share as an age.
void readAntminerAnswers(const std::vector<CommandAnswer>& answers, DeviceReading& reading);
