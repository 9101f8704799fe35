// Pure helpers of a request's head, for the routes that look past the target: the method, the
// header fields and the body's length. They allocate nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

// The end of the head in text (the offset after its empty line), or nothing while the empty
// line has not arrived.
std::optional<size_t> requestHeadEnd(std::string_view text);

// The method: the text before the first space of the request line.
std::string_view requestMethod(std::string_view head);

// a and b are the same letters without regard to case.
bool equalsIgnoringCase(std::string_view a, std::string_view b);
// text without the blanks (spaces, tabs, a line's carriage return) around it.
std::string_view trimmed(std::string_view text);

// The value of the next header field named name (compared without regard to case) from
// offset from of head, with the blanks around it removed, and from moved past it; nothing
// when no more such field comes before the empty line. Start with from = 0.
std::optional<std::string_view> nextRequestHeader(std::string_view head, std::string_view name,
                                                  size_t& from);
// The value of the first header field named name (compared without regard to case), with the
// blanks around it removed; nothing when there is no such field.
std::optional<std::string_view> requestHeader(std::string_view head, std::string_view name);

// The token of an "Authorization: Bearer TOKEN" value; empty for any other value.
std::string_view bearerToken(std::string_view authorization);

// Content-Length as a number: nothing when absent; false in *valid when it is not plain digits
// or does not fit.
std::optional<size_t> contentLength(std::string_view head, bool* valid);

// The address a reverse proxy added last to an X-Forwarded-For value (the one it saw the
// request come from), with the blanks around it removed.
std::string_view lastForwardedFor(std::string_view value);

// The host[:port] of an Origin value ("http://a:9070" gives "a:9070"); empty when it has no
// scheme.
std::string_view originHost(std::string_view origin);

// Whether an If-None-Match value names the entity tag etag: "*", or one of its comma-separated
// tags, compared weakly (a W/ prefix on either side ignored), as a GET's condition is.
bool ifNoneMatchNames(std::string_view ifNoneMatch, std::string_view etag);
