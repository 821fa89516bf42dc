#include "platform/local_time.h"

namespace platform {

std::tm local_time(std::time_t seconds) {
  std::tm local{};
  localtime_s(&local, &seconds);
  return local;
}

}  // namespace platform
