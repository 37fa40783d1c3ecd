// An ostream over the C standard output, for a caller that holds the
// stdout lock (flockfile) for a whole presentation: writes skip the
// per-call locking, and no iostream objects are set up at start-up. A
// failed write sets the stream's badbit. Not thread-safe by itself.
#pragma once

#include <cstdio>
#include <ostream>
#include <streambuf>

namespace tosk_client {

class LockedStdoutBuf final : public std::streambuf {
 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    return ::fputc_unlocked(c, stdout) == EOF ? traits_type::eof() : c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    return static_cast<std::streamsize>(::fwrite_unlocked(s, 1, static_cast<std::size_t>(n), stdout));
  }
  // A live stream flushes each line: a reader on a pipe sees it at once.
  int sync() override { return ::fflush_unlocked(stdout) == 0 ? 0 : -1; }
};

}  // namespace tosk_client
