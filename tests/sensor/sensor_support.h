// Helpers of the sensor layer's tests: temporary directories, template files in the
// simulated library's print format, and the simulator's control socket.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fp_extra.h"

namespace zvtest {

// A fresh directory, removed with its content at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// The byte form of a print of `finger` as the simulated library writes it.
std::vector<unsigned char> print_bytes(uint32_t finger, uint32_t generation = 0);

// A print made from print_bytes, released with fp_print_data_free.
struct PrintFree {
  void operator()(fp_print_data* p) const { fp_print_data_free(p); }
};
using PrintPtr = std::unique_ptr<fp_print_data, PrintFree>;
PrintPtr make_print(uint32_t finger, uint32_t generation = 0);

// Writes `bytes` to `path`, creating missing directories.
void write_file(const std::string& path, const std::vector<unsigned char>& bytes);
std::vector<unsigned char> read_file(const std::string& path);

// Sends one command to the simulated library of this process; returns its reply.
// The first call starts the library (its control socket opens at its first use).
std::string sim(const std::string& command);

// Runs `fn` in a child process and returns its exit status (-1 when it did not exit).
int in_child(int (*fn)(void*), void* arg);

}  // namespace zvtest
