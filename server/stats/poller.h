// The fleet poller as the listening parent sees it: a long-lived process that polls every
// device once per interval and publishes snapshots, started and restarted by the parent.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "net/net.h"

// The poller's process name, as ps and /proc show it beside the connection children.
constexpr const char* kPollerProcessName = "rigwarden-poll";

class PollerSupervisor {
  public:
    // Forks the poller. Called once before the parent serves, and again after it ended.
    void start();
    // A descriptor that becomes readable when the poller has published something; -1 when
    // there is none. The parent polls it beside the listening socket.
    int channel() const;
    // Takes what arrived on channel() (a new snapshot becomes the one children are forked with).
    void onReadable();
    // True when pid is the running poller.
    bool owns(pid_t pid) const;
    // The poller ended with the wait status: logs an ERROR line and starts a new one.
    void onExit(pid_t pid, int status);

  private:
    pid_t pid_ = -1;
    net::UniqueFd channel_;
    net::Clock::time_point startedAt_{};
    // Why the next poller starts, for the event log.
    std::string startReason_ = "rigwarden started";
};

// The text of a wait status for the supervision line: "exit status 1", "killed by signal 9".
std::string pollerEndReason(int status);
