#include "foundations/rotating_file_logsink.h"

#include <cstdio>
#include <iostream>
#include <utility>

#include "foundations/isprintf.h"

namespace quendalith::logging {

Result<qsl::unique_ptr<RotatingFileLogsink>> RotatingFileLogsink::Create(
    qsl::string prefix, std::uint32_t max_files, std::uint64_t max_file_size, qsl::string header,
    LogFormatter formatter) {
  if (max_files == 0) {
    return MakeError(qsl::isprintf(
        "cannot create rotating log file sink \"%s\": the maximum number of files must be at "
        "least 1",
        prefix.c_str()));
  }
  auto sink = qsl::make_unique<RotatingFileLogsink>(passkey<RotatingFileLogsink>(),
                                                    std::move(prefix), max_files, max_file_size,
                                                    std::move(header), std::move(formatter));
  if (!sink) return MakeError("cannot create rotating log file sink: out of memory");
  return sink;
}

RotatingFileLogsink::RotatingFileLogsink(passkey<RotatingFileLogsink>, qsl::string prefix,
                                         std::uint32_t max_files, std::uint64_t max_file_size,
                                         qsl::string header, LogFormatter formatter)
    : formatter_(formatter ? std::move(formatter) : LogFormatter(&DefaultLogFormatter)),
      prefix_(std::move(prefix)),
      max_files_(max_files),
      max_file_size_(max_file_size),
      header_(std::move(header)) {}

RotatingFileLogsink::~RotatingFileLogsink() {
  if (file_.is_open()) file_.close();
}

qsl::string RotatingFileLogsink::FileName(std::uint32_t index) const {
  return prefix_ + qsl::isprintf("%u", index) + ".log";
}

void RotatingFileLogsink::Write(const LogData& record) {
  if (failed_) return;
  // The first record opens file 0. A stream still failed here lost its
  // header: that file is given up for the next one, as after a failed write.
  if (files_opened_ == 0 || !file_.good()) {
    if (files_opened_ != 0) file_.close();
    OpenNextFile();
    if (failed_ || !file_.good()) return;
  }
  (void)formatter_(record, file_);
  file_.put(file_.widen('\n'));
  file_.flush();
  const auto position = file_.tellp();
  if (position != std::ostream::pos_type(-1) &&
      static_cast<std::uint64_t>(std::streamoff(position)) < max_file_size_) {
    return;
  }
  // Full, or the write failed: start the next file.
  file_.close();
  OpenNextFile();
}

void RotatingFileLogsink::OpenNextFile() {
  NewLogFile();
  // One more file when the header could not be written; a second failure
  // leaves the stream failed and the next record tries again.
  if (!failed_ && !file_.good()) {
    file_.close();
    NewLogFile();
  }
}

void RotatingFileLogsink::NewLogFile() {
  const std::uint32_t n = files_opened_;
  files_opened_ = n + 1;
  const qsl::string name = FileName(n);
  file_.open(name, std::ios_base::out);
  if (!file_.is_open()) {
    files_opened_ = n;
    failed_ = true;
    std::cerr << "Could not open protocol log file for writing: " << name << "." << std::endl;
    return;
  }
  if (files_opened_ > max_files_) std::remove(FileName(n - max_files_).c_str());
  if (!header_.empty()) {
    file_ << header_;
    file_.put(file_.widen('\n'));
    file_.flush();
    if (!file_.good()) {
      std::cerr << "Could not write the header of protocol log file: " << name << "." << std::endl;
    }
  }
}

}  // namespace quendalith::logging
