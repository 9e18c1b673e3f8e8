// A sink that writes formatted lines into a rotating set of text files
// named prefix, decimal index and ".log" ("logs/worker-" gives
// logs/worker-0.log, logs/worker-1.log, ...). Indices start at 0 in every
// new sink, and opening a file truncates it.
//
// - The first record opens file 0; no record, no file.
// - Every file starts with the header line, when there is one.
// - A file is closed after the record that brings its size to or past the
//   maximum size (so it may exceed it by one line), or whose write failed;
//   the next file opens at once.
// - Opening file n removes file n - max_files, so the newest max_files
//   files remain.
// - A file that cannot be opened disables the sink for good, with one line
//   on standard error; the logger and its other sinks go on.
// - A file whose header cannot be written is reported with one line on
//   standard error and given up for the next file, like a failed write.
//
// Every line is flushed at once; the size of a file is its put position.
#ifndef QUENDALITH_FOUNDATIONS_ROTATING_FILE_LOGSINK_H_
#define QUENDALITH_FOUNDATIONS_ROTATING_FILE_LOGSINK_H_

#include <cstdint>

#include "foundations/file_stream.h"
#include "foundations/log_formatter.h"
#include "foundations/logsink.h"
#include "foundations/passkey.h"
#include "foundations/qsl_containers.h"
#include "foundations/qsl_memory.h"
#include "foundations/result.h"

namespace quendalith::logging {

class RotatingFileLogsink : public Logsink {
 public:
  // Refuses a maximum of 0 files: every file would be removed as soon as it
  // was opened and nothing would remain on disk. An empty formatter means
  // DefaultLogFormatter; an empty header writes none.
  [[nodiscard]] static Result<qsl::unique_ptr<RotatingFileLogsink>> Create(
      qsl::string prefix, std::uint32_t max_files, std::uint64_t max_file_size,
      qsl::string header = {}, LogFormatter formatter = {});

  RotatingFileLogsink(passkey<RotatingFileLogsink>, qsl::string prefix, std::uint32_t max_files,
                      std::uint64_t max_file_size, qsl::string header, LogFormatter formatter);
  ~RotatingFileLogsink() override;

  void Write(const LogData& record) override;

  // The name of file `index`.
  qsl::string FileName(std::uint32_t index) const;

 private:
  void NewLogFile();
  // NewLogFile, and once more when the new file's header failed.
  void OpenNextFile();

  LogFormatter formatter_;
  qsl::string prefix_;
  std::uint32_t max_files_;
  std::uint64_t max_file_size_;
  qsl::string header_;
  qsl::ofstream file_;
  std::uint32_t files_opened_ = 0;
  bool failed_ = false;
};

}  // namespace quendalith::logging

#endif  // QUENDALITH_FOUNDATIONS_ROTATING_FILE_LOGSINK_H_
