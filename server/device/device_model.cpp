/*
 * Maps device states and exchange failures to fixed texts, whose views stay valid for the whole
 * run because they point at string literals, and trims the spare room of a reading's lists.
 */
#include "device/device_model.h"

std::string_view deviceStateName(DeviceState state) {
    switch (state) {
        case DeviceState::Unreachable:
            return "unreachable";
        case DeviceState::Error:
            return "error";
        case DeviceState::NotHashing:
            return "not hashing";
        case DeviceState::Degraded:
            return "degraded";
        case DeviceState::Ok:
            return "ok";
        case DeviceState::NotPolled:
            return "not polled";
        case DeviceState::Pending:
            return "pending";
    }
    // Reached only by a value outside the enumerators; with no default case above, compilers can
    // warn when a new state lacks its text.
    return "not polled";
}

const std::vector<DeviceState>& deviceStates() {
    // Built once, on the first call, so the returned reference stays valid afterwards; a state
    // added to the enum must be added here by hand, as nothing checks the list.
    static const std::vector<DeviceState> states = {
        DeviceState::Unreachable, DeviceState::Error, DeviceState::NotHashing,
        DeviceState::Degraded,    DeviceState::Ok,    DeviceState::NotPolled,
        DeviceState::Pending};
    return states;
}

std::string_view exchangeFailureName(ExchangeFailure failure) {
    switch (failure) {
        case ExchangeFailure::None:
            return "";
        case ExchangeFailure::NameNotResolved:
            return "name not resolved";
        case ExchangeFailure::NameLookupTimedOut:
            return "name look-up timeout";
        case ExchangeFailure::Refused:
            return "refused";
        case ExchangeFailure::ConnectTimedOut:
            return "connect timeout";
        case ExchangeFailure::ConnectFailed:
            return "connect failed";
        case ExchangeFailure::ClosedWithoutReply:
            return "closed";
        case ExchangeFailure::ReplyTimedOut:
            return "reply timeout";
        case ExchangeFailure::ReplyCutShort:
            return "cut short";
        case ExchangeFailure::ReplyTooLong:
            return "too long";
    }
    return "";
}

// Call it once the lists are filled: shrinking may move the elements, which invalidates pointers
// and iterators into them. With doubling growth, five windows occupy room for eight, and three
// places can be given back.
void compactReading(DeviceReading& reading) {
    reading.hashrates.shrink_to_fit();
    reading.boards.shrink_to_fit();
    reading.fans.shrink_to_fit();
    reading.pools.shrink_to_fit();
    reading.reasons.shrink_to_fit();
    reading.unreadable.shrink_to_fit();
}
