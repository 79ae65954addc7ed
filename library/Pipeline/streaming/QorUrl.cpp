/*
 * Takes URLs apart by plain text search and checks them, with no state shared between calls but
 * one constant table. The scheme, cut off at the front, decides where the path starts; the query
 * is cut from that path, and the parameter map from the query. Nothing here decodes or adds
 * percent escapes, so pieces come out as they were written. The check for streaming URLs looks at
 * characters first and then at the port, and the number readers at the end work apart from the URL
 * functions.
 */
#include "streaming/QorUrl.h"

#include <cctype>

namespace korr::qor {

UrlSchemeKind urlSchemeKind(const std::string& url) {
  // Keys must be lower case, since getUrlScheme() lowers what is looked up; an empty scheme has no
  // entry and ends as UrlSchemeOther.
  static const std::map<std::string, UrlSchemeKind> kinds = {
      {"file", UrlSchemeFile},  {"http", UrlSchemeHttp}, {"https", UrlSchemeHttp},       {"rtmp", UrlSchemeRtmp},
      {"rtmpe", UrlSchemeRtmp}, {"rtsp", UrlSchemeRtsp}, {"rtspt", UrlSchemeRtsp},       {"rtspu", UrlSchemeRtsp},
      {"rtsps", UrlSchemeRtsp}, {"tcp", UrlSchemeTcp},   {"udp", UrlSchemeUdp},          {"srt", UrlSchemeSrt},
      {"fake", UrlSchemeFake},  {"play", UrlSchemePlay}, {"snapshot", UrlSchemeSnapshot}};
  auto it = kinds.find(getUrlScheme(url));
  return it == kinds.end() ? UrlSchemeOther : it->second;
}

std::string getUrlScheme(const std::string& url) {
  const size_t separator = url.size() >= 3 ? url.find("://") : std::string::npos;
  const size_t plus = url.find('+');
  const size_t end = separator < plus ? separator : plus;
  if (end == std::string::npos) return "";
  std::string scheme = url.substr(0, end);
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return scheme;
}

size_t getUrlPathStart(const std::string& url) {
  const size_t separator = url.find("://");
  if (separator == std::string::npos) return 0;
  const UrlSchemeKind kind = urlSchemeKind(url);
  if (kind == UrlSchemeFile) return separator + 3;
  // SRT and unknown schemes carry no path of their own: the whole URL counts.
  if ((kind == UrlSchemeOther && !getUrlScheme(url).empty()) || kind == UrlSchemeSrt) return 0;
  const size_t slash = url.find('/', separator + 3);
  return slash == std::string::npos ? noUrlIndex : slash + 1;
}

std::string getUrlPath(const std::string& url) {
  const size_t start = getUrlPathStart(url);
  return start == noUrlIndex ? "" : url.substr(start);
}

// An SRT URL counts as path from 0, so its query is found even with no slash after the host.
std::string getUrlQuery(const std::string& url) {
  const std::string path = getUrlPath(url);
  const size_t mark = path.find('?');
  return mark == std::string::npos ? "" : path.substr(mark + 1);
}

std::map<std::string, std::string> parseUrlQuery(const std::string& url) {
  std::map<std::string, std::string> parameters;
  for (const std::string& piece : splitAtDelimiters(getUrlQuery(url), "&;")) {
    const size_t equals = piece.find('=');
    // A piece without "=" or without a name is dropped, and only the first "=" splits:
    // "a=1;b&c=2=3" gives a as "1" and c as "2=3".
    if (equals == std::string::npos || equals == 0) continue;
    parameters[piece.substr(0, equals)] = piece.substr(equals + 1);
  }
  return parameters;
}

// Name and value go in as given, so the caller escapes them; an empty value adds the bare name
// without "=".
std::string addUrlQueryParameter(const std::string& url, const std::string& name, const std::string& value) {
  std::string result = url + (getUrlQuery(url).empty() ? "?" : "&") + name;
  if (!value.empty()) result += "=" + value;
  return result;
}

std::string removeUrlQueryParameter(const std::string& url, const std::string& name) {
  const size_t mark = url.find('?');
  if (mark == std::string::npos) return url;
  std::string result = url.substr(0, mark);
  std::vector<std::string> pieces = splitAtDelimiters(url.substr(mark + 1), "&");
  // A single piece may mean that ";" is the separator: removing a from "?a=1;b=2;c=3" splits again
  // here and leaves "?b=2&c=3", joined with "&".
  if (pieces.size() == 1) pieces = splitAtDelimiters(pieces.front(), ";");
  const std::string prefix = name + "=";
  bool first = true;
  for (const std::string& piece : pieces) {
    // The "=" in the prefix keeps longer names: removing "key" leaves "keyframe=1" alone, and a
    // bare "key" too.
    if (piece.compare(0, prefix.size(), prefix) == 0) continue;
    result += first ? "?" : "&";
    result += piece;
    first = false;
  }
  return result;
}

std::vector<std::string> splitAtDelimiters(const std::string& text, const std::string& delimiters) {
  std::vector<std::string> pieces;
  size_t from = text.find_first_not_of(delimiters);
  while (from != std::string::npos) {
    const size_t end = text.find_first_of(delimiters, from);
    pieces.push_back(text.substr(from, end == std::string::npos ? std::string::npos : end - from));
    from = end == std::string::npos ? end : text.find_first_not_of(delimiters, end);
  }
  return pieces;
}

std::string streamingUrlProblem(std::string_view url) {
  // Read as unsigned, bytes from 0x80 up, as in UTF-8 text, do not turn negative and pass for
  // control characters.
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7F) return "it holds a control character";
  // No URL holds a blank: the RTMP sink cannot read one that does, and then
  // streams to its own default address instead.
  if (url.find(' ') != std::string_view::npos) return "it holds a blank";
  // The sinks read the escapes of a URL back into bytes: one that is not
  // two hexadecimal digits, or that stands for the zero byte, reads as
  // nothing at all (the SRT sink then reads its settings from no text).
  for (size_t at = url.find('%'); at != std::string_view::npos; at = url.find('%', at + 1)) {
    if (at + 2 >= url.size() || !std::isxdigit(static_cast<unsigned char>(url[at + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(url[at + 2])))
      return "it holds a % that starts no escape";
    if (url[at + 1] == '0' && url[at + 2] == '0') return "it holds an escaped zero byte";
  }
  const size_t separator = url.find("://");
  if (separator == std::string_view::npos) return "";
  std::string_view authority = url.substr(separator + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // The user part goes first, or the colon in "u:p@host" would be taken for the one before a port.
  const size_t user = authority.rfind('@');
  if (user != std::string_view::npos) authority.remove_prefix(user + 1);
  size_t colon = std::string_view::npos;
  // An IPv6 literal holds colons itself, so only one right behind the "]" counts: "[::1]:9000"
  // closes at 4 and has its port colon at 5.
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return "its IPv6 address is not closed";
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return "its address is followed by something other than a port";
      colon = close + 1;
    }
  } else {
    colon = authority.rfind(':');
  }
  if (colon == std::string_view::npos) return "";
  const std::string_view port = authority.substr(colon + 1);
  if (port.empty()) return "";
  uint32_t number = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return "its port is no number";
    number = number * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so number cannot overflow however long the text is.
    if (number > 65535) return "its port is above 65535";
  }
  if (number == 0) return "its port is 0";
  return "";
}

bool readLeadingInt32(std::string_view text, int32_t& value) {
  size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) at++;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  if (at >= text.size() || text[at] < '0' || text[at] > '9') return false;
  // Kept in 64 bits and capped, so that no digit string can wrap back into range.
  int64_t magnitude = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; at++) {
    magnitude = magnitude * 10 + (text[at] - '0');
    if (magnitude > 2147483648LL) return false;
  }
  const int64_t signedValue = negative ? -magnitude : magnitude;
  // The cap lets 2147483648 pass because INT32_MIN needs it: "-2147483648" fits, while the same
  // digits without the sign are refused here.
  if (signedValue > INT32_MAX || signedValue < INT32_MIN) return false;
  value = static_cast<int32_t>(signedValue);
  return true;
}

bool parseFraction(const std::string& text, int32_t& numerator, int32_t& denominator, bool rejectNegatives) {
  int32_t num = 0;
  // Stays 1 when there is no slash, so "25" reads as 25/1; "25/" fails, as nothing follows to
  // read.
  int32_t den = 1;
  const size_t slash = text.find('/');
  if (slash != std::string::npos) {
    if (!readLeadingInt32(std::string_view(text).substr(0, slash), num)) return false;
    if (!readLeadingInt32(std::string_view(text).substr(slash + 1), den)) return false;
    if (den == 0) return false;
  } else if (!readLeadingInt32(text, num)) {
    return false;
  }
  if (num == 0) return false;
  if (rejectNegatives && (num < 0 || den < 0)) return false;
  // Written only after the last check, and not reduced: "50/2" stays 50 and 2.
  numerator = num;
  denominator = den;
  return true;
}

}  // namespace korr::qor
