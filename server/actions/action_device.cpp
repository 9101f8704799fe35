/*
 * Carries one command to a device and turns the answer into a verdict. actionExchange fetches the
 * raw reply together with the local address a denial would need. judgeActionReply compares that
 * reply first with the way's success word and then with the STATUS fields that readReplyStatus
 * cuts out through fieldOf. deniedAdvice words the hint for the Denied case. No state is kept
 * between calls.
 */
#include "actions/action_device.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "device/miner_client.h"
#include "net/net.h"

namespace {

// The value of key= in the first section of reply (up to its first "|"), up to the next
// ",Key=" of a known key: a Msg may itself hold commas.
std::string fieldOf(std::string_view section, std::string_view key) {
    std::string needle = std::string(key) + "=";
    size_t at = 0;
    // A hit counts only at the section's start or right after a comma, so a key that is the tail
    // of a longer one is passed over: for Code, "STATUS=E,XCode=1,Code=45" skips the hit inside
    // XCode and yields 45.
    while ((at = section.find(needle, at)) != std::string_view::npos) {
        if (at == 0 || section[at - 1] == ',') break;
        at += needle.size();
    }
    if (at == std::string_view::npos) return "";
    size_t start = at + needle.size();
    size_t end = section.size();
    // "STATUS=S,Msg=a, b,Description=x" gives "a, b" here; with no Description the message runs to
    // the section's end.
    if (key == "Msg") {
        size_t description = section.find(",Description=", start);
        if (description != std::string_view::npos) end = description;
    } else {
        size_t comma = section.find(',', start);
        if (comma != std::string_view::npos) end = comma;
    }
    return std::string(section.substr(start, end - start));
}

// The address this host would send from to reach address, found without sending anything: a
// datagram socket's connect only chooses the route.
std::string localAddressFor(const std::string& address, int32_t port) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    // Only a numeric IPv4 address parses; a host name gives "", for which deniedAdvice puts a
    // placeholder.
    if (::inet_pton(AF_INET, address.c_str(), &peer.sin_addr) != 1) return "";
    net::UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!probe.valid() ||
        ::connect(probe.get(), reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0)
        return "";
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return "";
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    return text;
}

}  // namespace

std::string_view actionResultName(ActionResult result) {
    switch (result) {
        case ActionResult::Done:
            return "done";
        case ActionResult::Refused:
            return "refused";
        case ActionResult::Denied:
            return "denied";
        case ActionResult::Failed:
            return "failed";
    }
    return "";
}

ReplyStatus readReplyStatus(std::string_view reply) {
    std::string_view section = reply.substr(0, reply.find('|'));
    // A reply that does not open with STATUS= gives three empty fields, which judgeActionReply
    // takes as Failed unless the success word matched before.
    if (section.rfind("STATUS=", 0) != 0) return {};
    return {fieldOf(section, "STATUS"), fieldOf(section, "Code"), fieldOf(section, "Msg")};
}

ActionResult judgeActionReply(const ActionWay& way, std::string_view reply) {
    // Without this test, a way that has no success word would match an empty reply, both sides
    // being empty, and count it as Done.
    if (!way.successWord.empty()) {
        std::string_view word = reply.substr(0, reply.find_first_of("|\r\n"));
        if (word == way.successWord) return ActionResult::Done;
    }
    ReplyStatus status = readReplyStatus(reply);
    if (status.status == "S" || status.status == "I") return ActionResult::Done;
    if (status.code == "45" || status.message.rfind("Access denied", 0) == 0)
        return ActionResult::Denied;
    return ActionResult::Failed;
}

DeviceAnswer actionExchange(const std::string& address, int32_t port, const std::string& command) {
    MinerExchange::Limits limits;
    limits.replyCap = kStatsReplyCap;
    limits.wholeExchange = true;
    std::vector<MinerExchange> exchanges;
    exchanges.emplace_back(address, port, command, "", limits, MinerExchange::Logging::Quiet);
    runMinerExchanges(exchanges, 1, [] { return false; });
    DeviceAnswer answer;
    answer.failure = exchanges[0].failure();
    answer.reply = std::string(exchanges[0].reply());
    answer.localAddress = localAddressFor(address, port);
    return answer;
}

std::string deniedAdvice(const std::string& localAddress) {
    return "the device's API access list does not give rigwarden write access: add W:" +
           (localAddress.empty() ? std::string("<rigwarden's address>") : localAddress);
}
