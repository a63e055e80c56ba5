#include "http/request_reader.h"

#include <algorithm>
#include <cstring>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "http/http.h"

namespace noctwake {

namespace beast = boost::beast;
namespace http = beast::http;

requestReader::requestReader(pooledString& text, std::string& body, requestGrant* grant)
    : text_(text), body_(body), grant_(grant) {
  text_.clear();
  body_.clear();
}

std::size_t requestReader::feed(boost::asio::const_buffer bytes, errorCode& ec) {
  const bool inHeader = !is_header_done();
  const std::size_t used = put(bytes, ec);
  if (!inHeader || used == 0 || (ec && ec != http::error::need_more)) return used;
  // In the header the parser takes whole lines only, each with the byte that
  // follows its CRLF, so a fold lies wholly within what it took: any line
  // break followed by a blank. (The header's own end, CRLF CRLF, is not one.)
  const std::string_view taken(static_cast<const char*>(bytes.data()), used);
  for (std::size_t at = taken.find('\n'); at != std::string_view::npos && at + 1 < taken.size();
       at = taken.find('\n', at + 1)) {
    if (taken[at + 1] == ' ' || taken[at + 1] == '\t') {
      ec = http::error::bad_value;
      break;
    }
  }
  return used;
}

bool requestReader::growText(std::size_t n, errorCode& ec) {
  const std::size_t want = text_.size() + n;
  if (want <= text_.capacity()) return true;
  const std::size_t grown = std::max(want, 2 * text_.capacity());
  if (grant_ != nullptr && !grant_->allowText(grown)) {
    overBudget_ = true;
    ec = http::error::buffer_overflow;
    return false;
  }
  text_.reserve(grown);
  return true;
}

void requestReader::on_chunk_header_impl(std::uint64_t, beast::string_view extensions, errorCode& ec) {
  // The parser lets any byte through in a quoted extension value; a bare
  // line break there is read as the line's end elsewhere.
  if (extensions.find_first_of("\r\n") != beast::string_view::npos) ec = http::error::bad_chunk_extension;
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
                                    errorCode& ec) {
  if (!growText(method.size() + target.size(), ec)) return;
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
  if (!growText(sizeof(std::uint32_t) * 2 + nameText.size() + value.size(), ec)) return;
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
