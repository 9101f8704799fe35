// The device side of the commands that change a device, in minersim: its API access list
// (api-allow), the privileged commands restart, ascset (LED and reboot) and switchpool, the
// state they leave behind, and the record of what each device was told.
#pragma once

#include <cstdint>
#include <string>

namespace simactions {

// What an API access list gives a client address.
enum class Access { None, Read, Write };

// True when list is an access list minersim can read: entries joined by "+", each
// "[W:]ADDRESS[/BITS]", where ADDRESS may be cut short ("127.0" is 127.0.0.0) and "0/0" is
// every address.
bool accessListValid(const std::string& list);

// The first entry of list that matches client decides, as on the devices: "W:" gives write
// access, any other entry read access; no match, no access at all. An empty list gives every
// client read access and nobody write access, as a device's factory setting does.
Access accessFor(const std::string& list, uint32_t client);

// The reply of a privileged command to device ("ADDRESS:PORT") with pools pools, into
// *reply, and true; false when command is none of them. A client without write access is
// denied as the devices deny it (STATUS=E, Code 45). Every privileged command is recorded.
bool answerPrivileged(const std::string& device, const std::string& list, uint32_t client,
                      const std::string& command, int pools, const char* description,
                      std::string* reply);

// The pool the device mines on: the one switchpool last chose, else fallback.
int activePool(const std::string& device, int fallback);

// Appends a line per privileged command to path: "ADDRESS:PORT CLIENT ACCESS COMMAND"; false
// when it cannot be opened.
bool openActionRecord(const char* path);

}  // namespace simactions
