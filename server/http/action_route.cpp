/*
 * Serves one action request on a connection, from the bytes already received to the last line of
 * the answer. serveActions() completes the request, works out who sent it, checks origin and
 * content type, and signs the operator in before the body is acted on. runRequest() then plans the
 * action against the held snapshot's devices and either returns the plan or runs the batch,
 * streaming its results. Refusals in signIn() and runRequest() are answered there, and
 * auditRefused() records what such a request asked for. Sign-in waits live in the shared action
 * state, keyed by the address that clientOf() picks.
 */
#include "http/action_route.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "actions/action_run.h"
#include "actions/action_state.h"
#include "actions/operators.h"
#include "device/device_config.h"
#include "http/request_head.h"
#include "net/net.h"
#include "poller/snapshot.h"

namespace {

using Json = nlohmann::json;

// Writes one line without indentation, as the line-by-line answer needs. Invalid UTF-8, which a
// client's text may contain, is replaced; the default handler would throw.
std::string dumpJson(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// extra holds complete header lines, each with its own line end, because the blank line that
// closes the head follows directly. No Content-Length is sent, so for the client the body lasts
// until the connection closes; this lets runRequest() append lines after the first respond().
void respond(int connection, int code, std::string_view reason, std::string_view type,
             std::string_view extra, std::string_view body) {
    std::string text = "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) +
                       "\r\nContent-Type: " + std::string(type) +
                       "\r\nCache-Control: no-store\r\n" + std::string(extra) + "\r\n";
    text.append(body);
    net::writeAll(connection, text.data(), text.size());
}

void respondError(int connection, int code, std::string_view reason, std::string_view message,
                  std::string_view extra = "") {
    respond(connection, code, reason, "application/json", extra,
            dumpJson({{"error", reason}, {"message", message}}));
}

// Gives "?" when the peer cannot be told. That text does not start with "127.", so clientOf() then
// ignores X-Forwarded-For.
std::string peerAddress(int connection) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(connection, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return "?";
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    return text;
}

// Who sent the request. A reverse proxy on this host (a loopback peer) names the address it
// took the request from last in X-Forwarded-For: that one is audited and slowed, so that one
// person's wrong tokens do not slow everyone behind the proxy. Another peer's header is
// ignored, since anyone could send it.
ActionClient clientOf(int connection, std::string_view head) {
    ActionClient client;
    client.address = peerAddress(connection);
    std::optional<std::string_view> forwarded = requestHeader(head, "X-Forwarded-For");
    if (client.address.rfind("127.", 0) != 0 || !forwarded) return client;
    // Copied because inet_pton needs a terminated string. If the entry is not a dotted IPv4
    // address, the client stays the loopback peer and proxy stays unset.
    std::string last(lastForwardedFor(*forwarded));
    in_addr parsed{};
    if (::inet_pton(AF_INET, last.c_str(), &parsed) != 1) return client;
    client.proxy = client.address;
    client.address = last;
    return client;
}

// Reads on until the head and the body that Content-Length announces are in, within the
// bounds. Returns the HTTP status that refuses the request, or 0 with *head and *body set.
int readWholeRequest(int connection, std::string& received, std::string_view* head,
                     std::string_view* body) {
    auto deadline = net::Clock::now() + kActionRequestTimeout;
    size_t cap = kMaxActionHead + kMaxActionBody;
    size_t have = received.size();
    // Grown to the limit beforehand because the read writes straight into the string; the resize
    // after it cuts the string back to the bytes that came.
    received.resize(cap);
    size_t headEnd = 0, wanted = 0;
    bool lengthKnown = false, lengthValid = true;
    // Tells whether reading can stop, given more bytes beyond those held at the start. The head's
    // end is looked for until found and then kept: with a head of 200 bytes and a Content-Length
    // of 50, it answers true from 250 bytes on.
    auto enough = [&](size_t more) {
        std::string_view text(received.data(), have + more);
        if (headEnd == 0) {
            std::optional<size_t> end = requestHeadEnd(text);
            if (!end) return text.size() >= kMaxActionHead;
            headEnd = *end;
            std::optional<size_t> length = contentLength(text.substr(0, headEnd), &lengthValid);
            lengthKnown = length.has_value();
            // A missing length counts as 0, so reading stops at the head's end and the 411 below
            // follows without waiting for a body.
            wanted = length.value_or(0);
            // Stops at once on an unreadable or too large length, since the body would be refused
            // anyway; the status is chosen after the read.
            if (!lengthValid || wanted > kMaxActionBody) return true;
        }
        return text.size() >= headEnd + wanted;
    };
    net::ReadResult r{};
    // The request may already be complete in received, and waiting for further bytes would then
    // run into the deadline. r stays zero in that case, so the resize keeps exactly the first
    // bytes.
    if (!enough(0))
        r = net::readUntil(connection, received.data() + have, cap - have, deadline, enough);
    received.resize(have + r.bytes);
    // Without a head end, a full 16 KiB means the head is too long; less means that the bytes
    // stopped coming or the time ran out. The views set from here on point into received, which
    // must stay unchanged while they are used.
    if (headEnd == 0) return received.size() >= kMaxActionHead ? 431 : 408;
    *head = std::string_view(received).substr(0, headEnd);
    // The method is checked before the length, so that a GET, which usually has no Content-Length,
    // gets 405 and not 411.
    if (requestMethod(*head) != "POST") return 405;
    if (!lengthValid) return 400;
    if (!lengthKnown) return 411;
    if (wanted > kMaxActionBody) return 413;
    // The head came but the body is short. Bytes beyond the announced length are left out of body.
    if (received.size() < headEnd + wanted) return 408;
    *body = std::string_view(received).substr(headEnd, wanted);
    return 0;
}

void refuseRequest(int connection, int code) {
    switch (code) {
        case 405:
            // No Access-Control-Allow-* header, ever: a page of another origin gets no
            // preflight through, so its script can never send the Authorization header.
            return respondError(connection, 405, "Method Not Allowed", "actions are POST requests",
                                "Allow: POST\r\n");
        case 408:
            return respondError(connection, 408, "Request Timeout", "the request did not arrive");
        case 411:
            return respondError(connection, 411, "Length Required", "Content-Length is needed");
        case 413:
            return respondError(connection, 413, "Content Too Large", "the body is too long");
        case 431:
            return respondError(connection, 431, "Request Header Fields Too Large",
                                "the head is too long");
        default:
            return respondError(connection, 400, "Bad Request", "the request cannot be read");
    }
}

// The audit of a request refused before its action ran: what it named, as far as it can be read.
void auditRefused(const ActionClient& client, const std::string& operatorName,
                  std::string_view body, std::string_view result, const std::string& reason) {
    // Parsing without exceptions gives a discarded value for bad JSON, which is not an object: the
    // record is still written, with the action "other".
    Json doc = Json::parse(body, nullptr, false);
    AuditRecord record;
    record.time = actionNow();
    record.operatorName = operatorName;
    record.client = client.address;
    record.proxy = client.proxy;
    record.result = std::string(result);
    record.reason = reason;
    record.action = "other";
    if (doc.is_object()) {
        ActionKind kind;
        std::string action =
            doc.value("action", Json()).is_string() ? doc["action"].get<std::string>() : "";
        // Only a known action name is copied; other text from the client leaves "other" in place.
        if (actionByName(action, &kind)) record.action = action;
        if (doc.contains("device") && doc["device"].is_string()) record.device = doc["device"];
        if (doc.contains("devices") && doc["devices"].is_array()) {
            const Json& list = doc["devices"];
            // A list is recorded by its first entry and a count: ["a","b","c"] becomes "a and 2
            // more". It takes precedence over a "device" field.
            if (!list.empty() && list[0].is_string()) record.device = list[0];
            if (list.size() > 1)
                record.device += " and " + std::to_string(list.size() - 1) + " more";
        }
        if (doc.contains("argument") &&
            (doc["argument"].is_string() || doc["argument"].is_number()))
            record.argument = doc["argument"].is_string() ? doc["argument"].get<std::string>()
                                                          : doc["argument"].dump();
    }
    actionAudit(record);
}

// The operator named by the request's token, or nullptr after answering 401 or 429 for it.
const Operator* signIn(int connection, std::string_view head, std::string_view body,
                       const ActionClient& client) {
    double now = actionNow();
    double wait = 0;
    bool warn = false;
    // The wait and whether to warn are determined in the same update of the shared state; the
    // audit and the answer follow outside it.
    actionStateUpdate([&](Json& state) {
        wait = signInWait(state, client.address, now);
        if (wait > 0) warn = signInWaitWarningDue(state, client.address);
    });
    if (wait > 0) {
        // The token is not looked at while the address waits: guessing gets no faster for
        // sending more.
        if (warn) auditRefused(client, "", body, "unauthorized", "too many wrong tokens; slowed");
        // Rounded up, so that a wait of 0.2 seconds is announced as 1 and not as 0, which would
        // invite an immediate retry.
        std::string retry =
            "Retry-After: " + std::to_string(static_cast<long>(std::ceil(wait))) + "\r\n";
        respondError(connection, 429, "Too Many Requests",
                     "too many wrong tokens from this address: try again later", retry);
        return nullptr;
    }
    std::optional<std::string_view> authorization = requestHeader(head, "Authorization");
    std::string_view token = authorization ? bearerToken(*authorization) : std::string_view();
    const Operator* op = operatorForToken(operatorsInstalled(), token);
    // The outcome is stored under the client's address before the answer goes out, so a failure
    // already counts when the client reads its 401.
    actionStateUpdate([&](Json& state) {
        if (op == nullptr)
            signInFailed(state, client.address, now);
        else
            signInSucceeded(state, client.address);
    });
    if (op != nullptr) return op;
    auditRefused(client, "", body, "unauthorized", token.empty() ? "missing token" : "wrong token");
    respondError(connection, 401, "Unauthorized", "a valid operator token is needed",
                 "WWW-Authenticate: Bearer realm=\"rigwarden\"\r\n");
    return nullptr;
}

// A page of another origin is refused whatever it sends; browsers name the page's origin.
bool sameOrigin(std::string_view head) {
    std::optional<std::string_view> origin = requestHeader(head, "Origin");
    // Scripts and command-line clients usually send no Origin and pass here; they still need a
    // token. An Origin without a Host to compare it with is refused.
    if (!origin) return true;
    std::optional<std::string_view> host = requestHeader(head, "Host");
    return host && originHost(*origin) == *host;
}

// Default settings stand in when the configuration cannot be loaded, so the exception does not end
// the request.
ActionSettings currentSettings() {
    try {
        return actionSettingsFrom(loadDeviceConfig());
    } catch (const std::exception&) {
        return ActionSettings{};  // the poller reports a broken configuration
    }
}

// Runs a signed-in operator's request. client is taken by value because the operator's name is
// added to it before the batch.
void runRequest(int connection, const Operator& op, ActionClient client, std::string_view body) {
    ActionSettings settings = currentSettings();
    ActionRequest request;
    std::string error;
    if (!actionRequestParse(body, settings, &request, &error)) {
        auditRefused(client, op.name, body, "refused", error);
        return respondError(connection, 400, "Bad Request", error);
    }
    std::optional<std::string> devices;
    // A negative handle means that there is no snapshot yet. A failed read leaves devices empty
    // too, and both end in the 503 below.
    if (snapshotHeld() >= 0) devices = snapshotRead(snapshotHeld(), SnapshotBody::Devices);
    if (!devices) {
        auditRefused(client, op.name, body, "refused", "no poll has completed yet");
        return respondError(connection, 503, "Service Unavailable", "no poll has completed yet");
    }
    Fleet fleet = fleetFromDevicesJson(*devices);
    Json plan = actionPlan(request, fleet, settings, actionNow());
    // Added before the dry-run branch, so both forms of the answer name the operator.
    plan["operator"] = op.name;
    if (request.dryRun)
        return respond(connection, 200, "OK", "application/json", "", dumpJson({{"plan", plan}}));
    // One JSON line per device as its result comes, so that a staggered batch shows each.
    respond(connection, 200, "OK", "application/x-ndjson", "", dumpJson({{"plan", plan}}) + "\n");
    // The 200 has been sent by now, so failures from here on can be told only in the result lines
    // and this summary. Its keys decide what is counted: two devices done and one failed give done
    // 2, failed 1 and zeros for the rest; a result of another name is sent on but not counted.
    Json summary = {{"done", 0}, {"refused", 0}, {"denied", 0}, {"failed", 0}};
    auto emit = [&](const Json& result) {
        std::string line = dumpJson(result) + "\n";
        std::string name = result.value("result", "");
        if (summary.contains(name)) summary[name] = summary[name].get<int>() + 1;
        // A client that has gone does not stop the batch it asked for; the console has it all.
        net::writeAll(connection, line.data(), line.size());
    };
    client.operatorName = op.name;
    // emit updates summary by reference while the batch runs, so the closing line must be built
    // after this call.
    actionRunBatch(request, fleet, settings, client, emit, connection);
    std::string last = dumpJson({{"summary", summary}}) + "\n";
    net::writeAll(connection, last.data(), last.size());
}

}  // namespace

// received is owned here because head and body are views into it, and they are used until the
// request ends.
void serveActions(int connection, std::string received) {
    std::string_view head, body;
    if (int refusal = readWholeRequest(connection, received, &head, &body); refusal != 0)
        return refuseRequest(connection, refusal);
    ActionClient client = clientOf(connection, head);
    if (!sameOrigin(head)) {
        auditRefused(client, "", body, "refused", "a page of another origin");
        return respondError(connection, 403, "Forbidden", "requests of other origins are refused");
    }
    // Parameters are cut off, so "application/json; charset=utf-8" passes. Requiring this type
    // also means that a browser must send a preflight before a script of another origin can post
    // here, which a form's text/plain would not need.
    std::optional<std::string_view> type = requestHeader(head, "Content-Type");
    if (!type || type->substr(0, type->find(';')) != "application/json")
        return respondError(connection, 415, "Unsupported Media Type",
                            "the body must be application/json");
    const Operator* op = signIn(connection, head, body, client);
    if (op == nullptr) return;
    // whoami lets a client test its token: it is answered after sign-in but before runRequest(),
    // so it needs neither a snapshot nor a device. A missing "action" gives null, which does not
    // equal the name.
    Json doc = Json::parse(body, nullptr, false);
    if (doc.is_object() && doc.value("action", Json()) == "whoami")
        return respond(connection, 200, "OK", "application/json", "",
                       dumpJson({{"operator", op->name}}));
    runRequest(connection, *op, client, body);
}
