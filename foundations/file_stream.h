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

}  // namespace detail

template <typename CharT, typename Traits = std::char_traits<CharT>>
class basic_ofstream : private detail::file_buffer_holder<CharT, Traits>,
                       public std::basic_ostream<CharT, Traits> {
  using holder = detail::file_buffer_holder<CharT, Traits>;

 public:
  basic_ofstream() : std::basic_ostream<CharT, Traits>(&this->buffer_) {}
  explicit basic_ofstream(const qsl::string& path,
                          std::ios_base::openmode mode = std::ios_base::out)
      : basic_ofstream() {
    open(path, mode);
  }
  basic_ofstream(const basic_ofstream&) = delete;
  basic_ofstream& operator=(const basic_ofstream&) = delete;

  // Opens for writing (truncating unless `mode` says otherwise); clears the
  // state on success, sets the fail state on failure.
  void open(const qsl::string& path, std::ios_base::openmode mode = std::ios_base::out) {
    if (this->buffer_.open(path.c_str(), mode | std::ios_base::out) == nullptr) {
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
  std::basic_filebuf<CharT, Traits>* rdbuf() const {
    return const_cast<std::basic_filebuf<CharT, Traits>*>(&this->buffer_);
  }
};

template <typename CharT, typename Traits = std::char_traits<CharT>>
class basic_ifstream : private detail::file_buffer_holder<CharT, Traits>,
                       public std::basic_istream<CharT, Traits> {
 public:
  basic_ifstream() : std::basic_istream<CharT, Traits>(&this->buffer_) {}
  explicit basic_ifstream(const qsl::string& path,
                          std::ios_base::openmode mode = std::ios_base::in)
      : basic_ifstream() {
    open(path, mode);
  }
  basic_ifstream(const basic_ifstream&) = delete;
  basic_ifstream& operator=(const basic_ifstream&) = delete;

  void open(const qsl::string& path, std::ios_base::openmode mode = std::ios_base::in) {
    if (this->buffer_.open(path.c_str(), mode | std::ios_base::in) == nullptr) {
      this->setstate(std::ios_base::failbit);
    } else {
      this->clear();
    }
  }
  bool is_open() const { return this->buffer_.is_open(); }
  void close() {
    if (this->buffer_.close() == nullptr) this->setstate(std::ios_base::failbit);
  }
  std::basic_filebuf<CharT, Traits>* rdbuf() const {
    return const_cast<std::basic_filebuf<CharT, Traits>*>(&this->buffer_);
  }
};

using ofstream = basic_ofstream<char>;
using ifstream = basic_ifstream<char>;

}  // namespace quendalith::qsl

#endif  // QUENDALITH_FOUNDATIONS_FILE_STREAM_H_
