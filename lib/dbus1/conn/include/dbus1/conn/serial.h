// Serial numbers of outgoing messages.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_set>

namespace dbus1 {

class SerialGenerator {
 public:
  virtual ~SerialGenerator() = default;
  virtual uint32_t GetSerial() = 0;
  virtual void RetireSerial(uint32_t serial) = 0;
};

// Hands out the next serial not in use, wrapping around; 0 is never handed out.
class serialGenerator : public SerialGenerator {
 public:
  serialGenerator() = default;
  // Starting elsewhere than 1 (tests walk the counter to the wrap this way).
  explicit serialGenerator(uint32_t next) : nextSerial(next) {}
  uint32_t GetSerial() override;
  void RetireSerial(uint32_t serial) override;

 private:
  std::mutex lck;
  uint32_t nextSerial = 1;
  std::unordered_set<uint32_t> serialUsed{0};
};

}  // namespace dbus1
