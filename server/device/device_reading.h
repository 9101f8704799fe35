// Reading a device's reply into the device model, and judging the device from it: the one
// place in rigwarden where a reply is interpreted.
#pragma once

#include <string_view>
#include <vector>

#include "device/device_model.h"

// The answer of one command of a poll: the command's name (as its type's row names it) and
// the reply text.
struct CommandAnswer {
    std::string_view command, reply;
};
// A family's reader: fills reading from the answers of its type's commands, as
// readDeviceReply does for one reply.
using ReplyReader = void (*)(const std::vector<CommandAnswer>& answers, DeviceReading& reading);

// Fills the figures, answered, status and statusMessage of reading from a reply: the plain-text
// form of joined commands (CMD=summary|...|CMD=estats|...), a plain summary reply, or the JSON
// form. Figures the reply lacks or that cannot be trusted stay absent; the keys of untrusted
// values go to reading.unreadable. Everything a former reply left is cleared; the configuration
// and the exchange fields (failure, pollSeconds, lastReplyTime) are kept.
void readDeviceReply(std::string_view reply, DeviceReading& reading);
// The Avalon's reader: its one joined answer, by readDeviceReply.
void readAvalonAnswers(const std::vector<CommandAnswer>& answers, DeviceReading& reading);

// Sets reading's state and reasons from its type, failure and figures, boardsExpected from its
// device type, nominalHashrate from it where the device gave none, and hashrateOfNominal.
void judgeDevice(DeviceReading& reading);
