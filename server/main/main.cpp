#include <csignal>
#include <cstdlib>

#include "actions/operators.h"
#include "http/listener.h"
#include "log/console_log.h"
#include "main/command_line.h"

namespace {

// Signals are set once here, before any socket exists. SIGCHLD keeps its default: the accept
// loop blocks it and reads it from a descriptor, to reap each child and count its client's
// connections down.
void setUpSignals() {
    // A client or device that goes away must end a write with EPIPE, not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
}

// Actions on devices are off unless an operators file is given; one that cannot be used ends
// the start, since the operator asked for actions and would otherwise not learn why they fail.
void setUpActions(const CommandLine& commandLine) {
    if (!commandLine.hasOption(kOperatorsOption)) return;
    const std::string& path = commandLine.optionValue(kOperatorsOption);
    std::vector<Operator> operators;
    std::string error;
    if (!operatorsLoad(path, &operators, &error)) {
        ConsoleLog::crit("Cannot use the operators file ", path, ": ", error);
        std::exit(1);
    }
    ConsoleLog::info("Actions enabled for ", static_cast<int32_t>(operators.size()),
                     " operators of ", path);
    operatorsInstall(std::move(operators));
}

}  // namespace

int main(int argc, char** argv) {
    ConsoleLog::info("Rigwarden started!");
    CommandLine commandLine(argc, argv);
    if (commandLine.hasOption("-h")) {
        ConsoleLog::info("HELP");
        return 0;
    }
    int32_t port = kDefaultHttpPort;
    if (commandLine.hasOption("-p")) {
        if (parsePortValue(commandLine.optionValue("-p"), &port))
            ConsoleLog::info("Set port: ", port);
        else
            ConsoleLog::warn("Port invalid using default: ", port);
    }
    setUpSignals();
    setUpActions(commandLine);
    // From here on every line goes through the log writer; it is forked before any other
    // process, so that all of them share it.
    logStartWriter();
    runHttpServer(port);
}
