// Fills one datagram packet with as much data as fits after compression.
//
// fill_packet asks a data source for raw content of a guessed size,
// compresses it and, when the guess was wrong, asks again: first from the
// running ratio estimate, then from the ratio just measured, last for
// exactly the budget uncompressed. At most three fills per packet. A body
// is kept compressed only when that is smaller than the raw content.
//
// A data source offers `start` (a mark fill_packet clears before the first
// request) and `fill(max_bytes)` -> Result<small_devector>; every fill of one
// packet starts from the packet's first element, and a source may return
// more than asked when one element alone is larger (that attempt is final).
//
// Runs on the thread that drives its protocol; metric updates are atomic.
#ifndef QUENDALITH_SHUNT_PROTOCOLS_PACKETIZER_H_
#define QUENDALITH_SHUNT_PROTOCOLS_PACKETIZER_H_

#include <cstdint>

#include "foundations/result.h"
#include "foundations/small_devector.h"
#include "shunt/protocols/zstd_compression.h"

namespace quendalith {
class InternalMetrics;
}

namespace quendalith::shunt::protocol {

struct PacketizerMetrics;

namespace detail {
void EnablePacketizerMetrics(InternalMetrics& metrics);
void IncrementBytesSaved(InternalMetrics& metrics, std::uint64_t count);
void SetCompressionRatio(InternalMetrics& metrics, double ratio);
}  // namespace detail

struct compressed_packet {
  bool compressed = false;
  qsl::small_devector<std::uint8_t> bytes;
};

template <typename Compression>
class compressing_packetizer {
 public:
  compressing_packetizer(Compression* compression, InternalMetrics* metrics,
                         std::uint64_t max_message_size)
      : compression_(compression), metrics_(metrics), max_message_size_(max_message_size) {}

  template <typename Source>
  auto fill_packet(Source& source, std::uint64_t budget)
      -> Result<compressed_packet, typename decltype(source.fill(0))::code_type> {
    source.start = {};
    const double x = static_cast<double>(budget);
    double e = 1.0;
    std::uint64_t t1 = ToSize(x / ratio_estimate_);
    if (t1 > max_message_size_ / 2) t1 = max_message_size_ / 2;
    auto raw1 = source.fill(t1);
    if (!raw1.ok()) return raw1.error();
    const std::uint64_t raw1_size = raw1->size();
    auto out1 = Step(std::move(*raw1), e);
    if (!out1.ok()) return Convert<decltype(source.fill(0))>(out1);
    if (out1->bytes.size() <= budget || raw1_size > t1) {
      Saved(raw1_size, *out1);
      return std::move(*out1);
    }
    const std::uint64_t t2 = ToSize(x / e);
    auto raw2 = source.fill(t2);
    if (!raw2.ok()) return raw2.error();
    const std::uint64_t raw2_size = raw2->size();
    auto out2 = Step(std::move(*raw2), e);
    if (!out2.ok()) return Convert<decltype(source.fill(0))>(out2);
    if (raw2_size > t2 || out2->bytes.size() <= budget) {
      Saved(raw2_size, *out2);
      return std::move(*out2);
    }
    auto raw3 = source.fill(budget);
    if (!raw3.ok()) return raw3.error();
    auto out3 = Step(std::move(*raw3), e);
    if (!out3.ok()) return Convert<decltype(source.fill(0))>(out3);
    return std::move(*out3);
  }

  double ratio_estimate() const { return ratio_estimate_; }

 private:
  static std::uint64_t ToSize(double v) {
    if (!(v > 0)) return 0;
    if (v >= 18446744073709551615.0) return ~std::uint64_t{0};
    return static_cast<std::uint64_t>(v);
  }

  template <typename R>
  static ErrorT<typename R::code_type> Convert(const Result<compressed_packet>& failed) {
    if constexpr (std::is_same_v<typename R::code_type, result_detail::PlaceholderT>) {
      return failed.error();
    } else {
      return ErrorT<typename R::code_type>{typename R::code_type{}, failed.message()};
    }
  }

  // Compresses one attempt; e becomes this attempt's ratio.
  Result<compressed_packet> Step(qsl::small_devector<std::uint8_t> raw, double& e) {
    if (raw.empty()) return compressed_packet{false, std::move(raw)};
    auto c = compression_->Compress(raw.span());
    if (!c.ok()) return c.forward_error();
    const bool smaller = c->size() < raw.size();
    e = smaller ? static_cast<double>(c->size()) / static_cast<double>(raw.size()) : 1.0;
    ratio_estimate_ = 7 * ratio_estimate_ * 0.125 + e * 0.125;
    detail::SetCompressionRatio(*metrics_, ratio_estimate_);
    if (smaller) return compressed_packet{true, std::move(*c)};
    return compressed_packet{false, std::move(raw)};
  }

  void Saved(std::uint64_t raw_size, const compressed_packet& out) {
    if (out.compressed && raw_size > out.bytes.size()) {
      detail::IncrementBytesSaved(*metrics_, raw_size - out.bytes.size());
    }
  }

  Compression* compression_;
  InternalMetrics* metrics_;
  std::uint64_t max_message_size_;
  double ratio_estimate_ = 0.5;
};

}  // namespace quendalith::shunt::protocol

#endif  // QUENDALITH_SHUNT_PROTOCOLS_PACKETIZER_H_
