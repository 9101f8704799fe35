// The fleet poller as the listening parent sees it: a long-lived process that polls every
// device once per interval and publishes snapshots, started and restarted by the parent.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "net/net.h"

// The poller's process name, as ps and /proc show it beside the connection children.
constexpr const char* kPollerProcessName = "rigwarden-poll";

// State changes kept for /api/devices: enough for a bad hour of a large farm, small to render.
constexpr size_t kPollerEventsKept = 1000;

// A poller that cannot be started (no descriptor, no process to spare) is tried again after
// this long, doubled after each failure up to the bound: soon after a passing shortage, and
// never more than a few attempts a minute while one lasts.
constexpr std::chrono::seconds kPollerRetryFirst{1};
constexpr std::chrono::seconds kPollerRetryMax{10};

class PollerSupervisor {
  public:
    // Forks the poller. Called once before the parent serves, and again after it ended. When
    // it cannot, the next attempt is due after a back-off (retryDue); the first failure and
    // the start that ends a run of them are logged, the attempts between are not.
    void start();
    // True when no poller runs because its last start failed.
    bool retrying() const { return !running_ && failures_ > 0; }
    // True when no poller runs and the back-off of the last failed start has passed.
    bool retryDue(net::Clock::time_point now) const;
    // How long the parent may wait before retryDue can become true; -1 when no retry is pending.
    int retryWaitMillis(net::Clock::time_point now) const;
    // A descriptor that becomes readable when the poller has published something; -1 when
    // there is none. The parent polls it beside the listening socket.
    int channel() const;
    // Takes what arrived on channel() (a new snapshot becomes the one children are forked with).
    void onReadable();
    // True when pid is the running poller.
    bool owns(pid_t pid) const;
    // The poller ended with the wait status: logs an ERROR line and starts a new one.
    void onExit(pid_t pid, int status);

    // For a stop of the service: sends the poller SIGTERM and starts no other. ending() is true
    // until its exit has been taken by reapEnding(pid), which is true for that pid alone.
    void stop();
    bool ending() const { return ending_; }
    bool reapEnding(pid_t pid);
    // Sends the poller that is ending a signal (SIGKILL once a stop has waited long enough).
    void signalEnding(int signal) const;

  private:
    void startFailed(int err);

    pid_t pid_ = -1;
    bool running_ = false;
    bool ending_ = false;
    // Failed starts in a row, and when the next attempt is due.
    int failures_ = 0;
    net::Clock::duration backoff_{};
    net::Clock::time_point retryAt_{};
    net::UniqueFd channel_;
    net::Clock::time_point startedAt_{};
    // Why the next poller starts, for the event log.
    std::string startReason_ = "rigwarden started";
};

// The descriptors the poller wants to poll a fleet of this many devices at once: one per
// device and those it keeps for everything else.
size_t pollerDescriptorsWanted(size_t devices);

// The text of a wait status for the supervision line: "exit status 1", "killed by signal 9".
std::string pollerEndReason(int status);
