#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace korr::qor {

// Output kind of a URL by its scheme; the numbers are part of the interface.
enum UrlSchemeKind : int32_t {
  UrlSchemeFile = 0,
  UrlSchemeHttp = 1,  // http, https
  UrlSchemeRtmp = 2,  // rtmp, rtmpe
  UrlSchemeRtsp = 3,  // rtsp, rtspt, rtspu, rtsps
  UrlSchemeTcp = 4,
  UrlSchemeUdp = 5,
  UrlSchemeSrt = 6,
  UrlSchemeFake = 7,
  UrlSchemePlay = 8,
  UrlSchemeSnapshot = 9,
  UrlSchemeOther = 10,  // any other scheme, also none
};
UrlSchemeKind urlSchemeKind(const std::string& url);

// The scheme in lower case (letters A to Z only), ending at the first "://"
// or "+", whichever comes first; empty without either.
std::string getUrlScheme(const std::string& url);

inline constexpr size_t noUrlIndex = static_cast<size_t>(-1);
// Where the path begins, or noUrlIndex when the URL has none.
size_t getUrlPathStart(const std::string& url);
std::string getUrlPath(const std::string& url);
// The text after the first "?" of the path.
std::string getUrlQuery(const std::string& url);
// Query parameters split at "&" and ";"; a name given twice keeps its last
// value.
std::map<std::string, std::string> parseUrlQuery(const std::string& url);
std::string addUrlQueryParameter(const std::string& url, const std::string& name, const std::string& value);
std::string removeUrlQueryParameter(const std::string& url, const std::string& name);
// The pieces between runs of delimiter characters; never an empty piece.
std::vector<std::string> splitAtDelimiters(const std::string& text, const std::string& delimiters);

// Why a URL cannot be handed to a streaming peer, or empty when it can. A
// control character (below 0x20) or DEL would reach the server as part of
// a request line, where a line end starts a line of the sender's choosing;
// a port outside 1 to 65535 names no port (and the framework would only
// warn about it on standard error, then try to connect). A port is looked
// for after "://", up to the path, query or fragment, after any user part,
// and after an IPv6 literal's "]"; an empty one means the scheme's own.
std::string streamingUrlProblem(std::string_view url);

// Reads a leading decimal 32-bit integer: white space and a sign may lead,
// reading stops at the first character that is not a digit. False when the
// text does not begin with a number or the value does not fit.
bool readLeadingInt32(std::string_view text, int32_t& value);

// A frame-rate text "N" or "N/D". False (outputs untouched) for a text that
// does not begin with a number, a value outside 32 bits, a zero numerator or
// denominator, or, with rejectNegatives, a negative part.
bool parseFraction(const std::string& text, int32_t& numerator, int32_t& denominator, bool rejectNegatives);

}  // namespace korr::qor
