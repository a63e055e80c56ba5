#include "http/request_reader.h"

#include <algorithm>
#include <cstring>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "http/http.h"

namespace noctwake {

namespace beast = boost::beast;
namespace http = beast::http;

requestReader::requestReader(pooledString& text, std::string& body) : text_(text), body_(body) {
  text_.clear();
  body_.clear();
}

std::optional<std::string_view> requestReader::field(std::string_view name) const {
  std::string_view rest = std::string_view(text_).substr(methodLen_ + targetLen_);
  while (rest.size() >= 2 * sizeof(std::uint32_t)) {
    std::uint32_t nameLen;
    std::uint32_t valueLen;
    std::memcpy(&nameLen, rest.data(), sizeof nameLen);
    std::memcpy(&valueLen, rest.data() + sizeof nameLen, sizeof valueLen);
    rest.remove_prefix(2 * sizeof(std::uint32_t));
    if (beast::iequals(rest.substr(0, nameLen), name)) return rest.substr(nameLen, valueLen);
    rest.remove_prefix(nameLen + valueLen);
  }
  return std::nullopt;
}

std::optional<std::string_view> requestReader::lookup(const void* ctx, std::string_view name) {
  return static_cast<const requestReader*>(ctx)->field(name);
}

void requestReader::on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                                    errorCode&) {
  text_.append(method);
  text_.append(target);
  methodLen_ = method.size();
  targetLen_ = target.size();
  version_ = version;
}

void requestReader::on_response_impl(int, beast::string_view, int, errorCode& ec) { ec = http::error::bad_version; }

void requestReader::on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                                  errorCode& ec) {
  // Trailer fields are read past and never seen as header fields.
  if (is_header_done()) return;
  // Only a lone "chunked" frames a body the way every proxy in front reads
  // it; with any other coding the body could pass for the next request.
  // (A second field after "chunked" is refused by the parser itself.)
  if (name == http::field::transfer_encoding && !beast::iequals(value, "chunked")) {
    unsupportedCoding_ = true;
    ec = http::error::bad_transfer_encoding;
    return;
  }
  // The parser hands over each field as soon as it is whole and limits only
  // what is still unparsed, so the block's size is counted here.
  headerBytes_ += nameText.size() + value.size() + 4;  // ": " and CRLF
  if (headerBytes_ > kHeaderLimit) {
    ec = http::error::header_limit;
    return;
  }
  // Lengths fit: the whole header block is limited to kHeaderLimit.
  const std::uint32_t lens[2] = {static_cast<std::uint32_t>(nameText.size()), static_cast<std::uint32_t>(value.size())};
  text_.append(reinterpret_cast<const char*>(lens), sizeof lens);
  text_.append(nameText);
  text_.append(value);
  if (name == http::field::expect && beast::iequals(value, "100-continue")) expectContinue_ = true;
}

std::size_t requestReader::keep(std::string_view data) {
  if (keep_ && body_.size() < kBodyKeep) body_.append(data.substr(0, kBodyKeep - body_.size()));
  bodySize_ += data.size();
  return data.size();
}

void limitForHeader(pooledBuffer& b) { b.max_size(std::max<std::size_t>(b.size(), kHeaderLimit)); }

// Bytes already read past the header stay; they are parsed before any read.
void limitForBody(pooledBuffer& b) { b.max_size(std::max(b.size(), kBodyLineLimit)); }

bool isParseError(const beast::error_code& ec) {
  static const auto& category = http::make_error_code(http::error::bad_method).category();
  return ec.category() == category && ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace noctwake
