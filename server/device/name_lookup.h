// Host-name look-ups off the caller's thread: the resolver may take seconds (or hang for good),
// and an event loop that waited for it would hold every other device with it.
#pragma once

#include <netinet/in.h>

#include <memory>
#include <mutex>
#include <string>

#include "net/net.h"

// One look-up of a name's first IPv4 address. ready() becomes readable when it has ended.
class NameLookup {
  public:
    // Starts the look-up of name on a look-up thread. When no such thread can run, it is done
    // here and now, as a last resort, with one WARN line for the first time.
    static std::shared_ptr<NameLookup> start(const std::string& name);

    int ready() const { return ready_.get(); }
    // After ready() was readable: whether the name gave an IPv4 address, and which (port 0).
    bool result(sockaddr_in* address);

    explicit NameLookup(std::string name);

  private:
    friend class LookupThreads;
    void run();

    std::string name_;
    net::UniqueFd ready_;  // an eventfd, written once when the look-up has ended
    std::mutex mutex_;
    bool found_ = false;
    sockaddr_in address_{};
};
