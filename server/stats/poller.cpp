#include "stats/poller.h"

// Placeholder until the poller process lands: no poller runs, nothing is published.
void PollerSupervisor::start() {}
int PollerSupervisor::channel() const {
    return -1;
}
void PollerSupervisor::onReadable() {}
bool PollerSupervisor::owns(pid_t) const {
    return false;
}
void PollerSupervisor::onExit(pid_t, int) {}
