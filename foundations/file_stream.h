// The library's file streams: a standard file buffer inside a standard
// output or input stream, opened on a path in the library's string type.
// The buffer the file buffer works through is part of the stream object, so
// a stream allocated through the library allocator brings its buffer with
// it and opening a file allocates nothing through operator new.
//
// Errors are reported the standard way: a failed open sets the stream's
// fail state. Destroying a stream closes its file. One thread at a time.
#ifndef QUENDALITH_FOUNDATIONS_FILE_STREAM_H_
#define QUENDALITH_FOUNDATIONS_FILE_STREAM_H_

#include <fstream>
#include <istream>
#include <ostream>
#include <string>

#include "foundations/qsl_containers.h"

namespace quendalith::qsl {
namespace detail {

template <typename CharT, typename Traits>
class file_buffer_holder {
 protected:
  static constexpr std::size_t kBufferChars = 4096 / sizeof(CharT);

  file_buffer_holder() {
    // Only effective before the first open; the buffer is kept across
    // close and reopen.
    buffer_.pubsetbuf(storage_, kBufferChars);
  }

  std::basic_filebuf<CharT, Traits> buffer_;
  CharT storage_[kBufferChars];
};

// A standard stream (`Stream`: basic_ostream or basic_istream) over a file
// buffer it holds. `kMode` is always added to the mode given to open.
template <typename Stream, std::ios_base::openmode kMode>
class file_stream
    : private file_buffer_holder<typename Stream::char_type, typename Stream::traits_type>,
      public Stream {
  using filebuf = std::basic_filebuf<typename Stream::char_type, typename Stream::traits_type>;

 public:
  file_stream() : Stream(&this->buffer_) {}
  explicit file_stream(const qsl::string& path, std::ios_base::openmode mode = kMode)
      : file_stream() {
    open(path, mode);
  }
  file_stream(const file_stream&) = delete;
  file_stream& operator=(const file_stream&) = delete;

  // Opens (an output stream truncates unless `mode` says otherwise); clears
  // the state on success, sets the fail state on failure.
  void open(const qsl::string& path, std::ios_base::openmode mode = kMode) {
    if (this->buffer_.open(path.c_str(), mode | kMode) == nullptr) {
      this->setstate(std::ios_base::failbit);
    } else {
      this->clear();
    }
  }
  bool is_open() const { return this->buffer_.is_open(); }
  // Sets the fail state when the final flush or the close fails.
  void close() {
    if (this->buffer_.close() == nullptr) this->setstate(std::ios_base::failbit);
  }
  filebuf* rdbuf() const { return const_cast<filebuf*>(&this->buffer_); }
};

}  // namespace detail

template <typename CharT, typename Traits = std::char_traits<CharT>>
using basic_ofstream = detail::file_stream<std::basic_ostream<CharT, Traits>, std::ios_base::out>;
template <typename CharT, typename Traits = std::char_traits<CharT>>
using basic_ifstream = detail::file_stream<std::basic_istream<CharT, Traits>, std::ios_base::in>;

using ofstream = basic_ofstream<char>;
using ifstream = basic_ifstream<char>;

}  // namespace quendalith::qsl

#endif  // QUENDALITH_FOUNDATIONS_FILE_STREAM_H_
