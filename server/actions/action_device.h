// One action's exchange with a device and the reading of its reply: the device decides whether
// it did what it was asked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "actions/action_table.h"
#include "device/device_model.h"

// How an action ended, as the audit, the response and the metric's label name it.
enum class ActionResult {
    Done,     // the device said it did it
    Refused,  // rigwarden did not send it: a guard, a pool the device lacks, no such device
    Denied,   // the device's access list does not give rigwarden write access
    Failed,   // the device said no, or gave no reply
};
std::string_view actionResultName(ActionResult result);

// The STATUS section of a reply: its letter, Code and Msg ("" when absent).
struct ReplyStatus {
    std::string status, code, message;
};
ReplyStatus readReplyStatus(std::string_view reply);

// What a device's reply to way's command means: done when its STATUS is S or I, or when the
// reply is the way's success word; denied for the access list's refusal (Code 45 or
// "Access denied"); failed otherwise.
ActionResult judgeActionReply(const ActionWay& way, std::string_view reply);

struct DeviceAnswer {
    ExchangeFailure failure = ExchangeFailure::None;
    std::string reply;  // up to its zero byte
    // The local address the device saw rigwarden come from, for the access list's entry.
    std::string localAddress;
};

// Sends command to address:port and reads the reply, within the exchange's bounds.
DeviceAnswer actionExchange(const std::string& address, int32_t port, const std::string& command);

// The words for a denied action: what to add to the device's access list.
std::string deniedAdvice(const std::string& localAddress);
