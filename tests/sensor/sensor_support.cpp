/*
 * Gives the sensor tests their temporary directories, template files, encoded prints, simulator
 * commands and child processes. The socket path is set during static initialization, before sim()
 * makes the library open its control socket there, and later commands go to the same path. Prints
 * come from the simulator's own encoder, so the files hold what the library itself reads and
 * writes. in_child runs a function in a forked copy of the process and hands back its exit code.
 */
#include "sensor_support.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "fp_extra.h"
#include "print_data.h"
#include "sim_client.h"

namespace zvtest {
namespace {

// Set before the library's first use, which is when it starts listening.
const std::string g_socket = [] {
  std::string path = "/tmp/zv4471-sensor-test-" + std::to_string(::getpid()) + ".sock";
  ::setenv("ZV4471_SIM_SOCKET", path.c_str(), 1);
  return path;
}();

}  // namespace

TempDir::TempDir() {
  GError* error = nullptr;
  gchar* dir = g_dir_make_tmp("zv4471-test-XXXXXX", &error);
  if (dir == nullptr) throw std::runtime_error(error->message);
  path_ = dir;
  g_free(dir);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable again (tests change modes).
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Done before the walk steps into the directory, which it might not be able to read otherwise.
    if (it->is_directory(ec)) std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, ec);
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(path_, ec);
}

std::vector<unsigned char> print_bytes(uint32_t finger, uint32_t generation) {
  return zvsim::encode_print(fp_print_data{finger, generation});
}

PrintPtr make_print(uint32_t finger, uint32_t generation) {
  auto bytes = print_bytes(finger, generation);
  return PrintPtr(fp_print_data_from_data(bytes.data(), bytes.size()));
}

void write_file(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<unsigned char> read_file(const std::string& path) {
  // A file that cannot be opened reads as empty, so a comparison fails without an exception.
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string sim(const std::string& command) {
  create_zantro_usb_plug_thread();  // the library's first use opens its control socket
  std::string reply, error;
  // A transport error comes back as text other than "OK", so the caller's assertion prints the
  // cause.
  if (!zvsim::send_command(g_socket, command, &reply, &error)) return "SEND FAILED: " + error;
  return reply;
}

int in_child(int (*fn)(void*), void* arg) {
  // Without this the child could print output still buffered in the parent a second time.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) _exit(fn(arg));
  int status = 0;
  // -1 lies outside 0 to 255, so a crash or a failed fork cannot pass for an exit code.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace zvtest
