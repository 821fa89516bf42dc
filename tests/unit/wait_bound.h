// The bound of a test's wait for something that ends as soon as it happens, widened by
// NUV_TEST_TIME_SCALE (a whole number, 1 when unset) for builds that run many times slower, the
// sanitizer builds. Never a way to wait for something: only the point at which a wait gives up.
#pragma once

#include <cstdlib>
#include <string>

namespace nuv_test {

template <class Duration>
Duration wait_bound(Duration bound) {
  const char* scale = std::getenv("NUV_TEST_TIME_SCALE");
  const long factor = scale == nullptr ? 1 : std::strtol(scale, nullptr, 10);
  return factor > 1 ? bound * factor : bound;
}

}  // namespace nuv_test
