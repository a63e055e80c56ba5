// Reads one request on Beast's basic_parser. The method, target and header
// fields are copied into text storage the caller owns, since the read buffer
// moves on while a handler may still wait for the body; of the body only the
// first kBodyKeep bytes are kept. Beast's own message parser is not used:
// its field storage limits one value to 64 KiB and throws beyond that.
#ifndef NOCTWAKE_HTTP_REQUEST_READER_H_
#define NOCTWAKE_HTTP_REQUEST_READER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include "http/buffer_pool.h"
#include "http/request_budget.h"

namespace noctwake {

// What one request may make the server hold. The read buffer keeps only
// the part being parsed, so its largest size bounds the request line and
// the header block (kHeaderLimit, beyond it 431), then each chunk-size line
// with its extensions and the trailers (kBodyLineLimit, beyond it 400). Of
// the body, handlers keep at most kBodyKeep bytes.
constexpr std::uint32_t kHeaderLimit = 1 << 20;
constexpr std::size_t kBodyLineLimit = 64 << 10;

// The read buffer's limit before a request's header, and after it.
void limitForHeader(pooledBuffer& b);
void limitForBody(pooledBuffer& b);

class requestReader final : public boost::beast::http::basic_parser<true> {
 public:
  using errorCode = boost::beast::error_code;

  // grant, when given, must cover the growth of text (a shared budget).
  requestReader(pooledString& text, std::string& body, requestGrant* grant = nullptr);

  // basic_parser::put, and more: a header line folded onto the next
  // (obs-fold) is refused (bad_value), as every proxy may read it otherwise.
  std::size_t feed(boost::asio::const_buffer bytes, errorCode& ec);

  // The request went past the budget of memory shared by all connections.
  bool overBudget() const { return overBudget_; }
  void setOverBudget() { overBudget_ = true; }

  std::string_view method() const { return std::string_view(text_).substr(0, methodLen_); }
  std::string_view target() const { return std::string_view(text_).substr(methodLen_, targetLen_); }
  int version() const { return version_; }
  bool expectContinue() const { return expectContinue_; }
  // The header named a transfer coding other than one "chunked"; reading
  // stopped at that field (error bad_transfer_encoding).
  bool unsupportedCoding() const { return unsupportedCoding_; }
  std::uint64_t bodySize() const { return bodySize_; }
  // From now on the body is only counted.
  void stopKeeping() { keep_ = false; }

  // The first value of a field, by case-insensitive name.
  std::optional<std::string_view> field(std::string_view name) const;

  // request::HeaderLookup for a reader passed as the context.
  static std::optional<std::string_view> lookup(const void* ctx, std::string_view name);

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method, boost::beast::string_view target,
                       int version, errorCode&) override;
  void on_response_impl(int, boost::beast::string_view, int, errorCode& ec) override;
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameText,
                     boost::beast::string_view value, errorCode&) override;
  void on_header_impl(errorCode&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, errorCode&) override {}
  std::size_t on_body_impl(boost::beast::string_view data, errorCode&) override { return keep(data); }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view extensions, errorCode& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view data, errorCode&) override {
    return keep(data);
  }
  void on_finish_impl(errorCode&) override {}

  std::size_t keep(std::string_view data);
  // Room in text_ for n more bytes, within the grant.
  bool growText(std::size_t n, errorCode& ec);

  pooledString& text_;
  std::string& body_;
  std::size_t methodLen_ = 0;
  std::size_t targetLen_ = 0;
  int version_ = 11;
  bool expectContinue_ = false;
  bool unsupportedCoding_ = false;
  std::size_t headerBytes_ = 0;
  bool keep_ = true;
  bool overBudget_ = false;
  requestGrant* grant_ = nullptr;
  std::uint64_t bodySize_ = 0;
};

// An error of the request's form (an answer is due), as opposed to the end
// of the client's input or a failure of the connection.
bool isParseError(const boost::beast::error_code& ec);

}  // namespace noctwake

#endif  // NOCTWAKE_HTTP_REQUEST_READER_H_
